// Which function a virtual call reaches, asked of the object, so that a
// class may take a shortcut for an operation only where no descendant has
// overridden the operations the shortcut stands in for.
//
// Built on GCC's extension that turns a pointer to a virtual member, bound to
// an object, into the address of the function the call would run, and a
// member function named as a constant into its address. Other compilers
// answer no, which keeps every call virtual: the shortcut is then never
// taken. Safe from any thread; the object is only read.
#pragma once

// GCC warns where the constant is named, so the callers that name it stand
// between these two lines (at namespace scope).
#if defined(__GNUC__) && !defined(__clang__)
#define QX_BEGIN_VIRTUAL_CALL_CHECKS                                              \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpedantic\"") \
      _Pragma("GCC diagnostic ignored \"-Wpmf-conversions\"")
#define QX_END_VIRTUAL_CALL_CHECKS _Pragma("GCC diagnostic pop")
#else
#define QX_BEGIN_VIRTUAL_CALL_CHECKS
#define QX_END_VIRTUAL_CALL_CHECKS
#endif

namespace qx {

// True when calling `member` (a pointer to a virtual member of one of the
// object's classes) on `object` runs `Implementation` (that member as a
// given class defines it). The implementation is a template argument: only
// a constant names the function itself rather than a slot of the table of
// virtual functions.
template <auto Implementation, class Object, class Member>
bool VirtualCallReaches(Object& object, Member member) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wpmf-conversions"
  using Entry = void (*)();
  return (Entry)(object.*member) == (Entry)(Implementation);
#pragma GCC diagnostic pop
#else
  (void)object;
  (void)member;
  return false;
#endif
}

}  // namespace qx
