// The growable arrays inside nodes and lists: a node's children, its
// attributes, the nodes of a selection. A pointer and two 32-bit counts,
// storage from the library's pool, and the library's growth steps (by 4
// while below 9, by 16 up to 64, then by a quarter), so that a node carries
// 16 bytes per array and no separate object. An array of pointers keeps a
// single item in place of the storage pointer: most elements have one
// child or none, and their child list then costs no block of its own (it
// counts as the first step's capacity all the same). An array may also use
// storage it does not own (a load's arena, XmlArena.h), which it leaves
// alone when it grows or goes away.
//
// Plain storage: it moves elements but holds no references; the owners
// decide what an element's arrival and departure mean.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "XmlPool.h"

namespace qx {

// The next capacity of a full child list or attribute array: by 4 while
// below 9, by 16 up to 64, then by a quarter (0, 4, 8, 12, 28, 44, 60, 76, 95).
constexpr int32_t XmlGrowCapacity(int32_t capacity) {
  if (capacity > 64) return capacity + capacity / 4;
  return capacity + (capacity < 9 ? 4 : 16);
}

// Whether a T may be moved to another address by copying its bytes (and
// not destroying the original): true for trivially copyable types; a type
// that owns memory through plain pointers, with no pointer into itself,
// may say so too.
template <class T>
inline constexpr bool kXmlBitwiseMovable = std::is_trivially_copyable_v<T>;

// T must be bitwise movable (see above).
template <class T>
class XmlArray {
  static_assert(kXmlBitwiseMovable<T>);

 public:
  XmlArray() = default;
  XmlArray(const XmlArray&) = delete;
  XmlArray& operator=(const XmlArray&) = delete;
  ~XmlArray() {
    DestroyRange(0, count_);
    if (capacity_ > 0) Deallocate(storage_.items, capacity_);
  }

  int32_t Count() const { return count_; }
  // The capacity in the library's steps; an item kept in place counts as
  // the first step.
  int32_t Capacity() const { return capacity_ != 0 || count_ == 0 ? Owned(capacity_) : XmlGrowCapacity(0); }
  bool Empty() const { return count_ == 0; }
  // Whether the array frees storage of its own when it goes.
  bool OwnsStorage() const { return capacity_ > 0; }
  T& operator[](int32_t index) { return Items()[index]; }
  const T& operator[](int32_t index) const { return Items()[index]; }
  T* begin() { return Items(); }
  T* end() { return Items() + count_; }
  const T* begin() const { return Items(); }
  const T* end() const { return Items() + count_; }

  // Makes room for `capacity` items at once (never shrinks).
  void Reserve(int32_t capacity) {
    if (capacity > Room()) Reallocate(capacity);
  }
  // Uses `items`, room for `capacity` items that the array does not own
  // and never frees. REQUIRES: no items and no storage yet.
  void AdoptStorage(T* items, int32_t capacity) {
    storage_.items = items;
    capacity_ = -capacity;
  }
  // Appends, growing in the library's steps when full.
  template <class... Args>
  T& Append(Args&&... args) {
    if (count_ == Room()) Grow();
    T* slot = new (Items() + count_) T(std::forward<Args>(args)...);
    ++count_;
    return *slot;
  }
  // REQUIRES 0 <= index <= Count().
  void Insert(int32_t index, T value) {
    if (index == count_) {
      Append(std::move(value));
      return;
    }
    if (count_ == Room()) Grow();
    MoveBytes(index + 1, index, count_ - index);
    new (Items() + index) T(std::move(value));
    ++count_;
  }
  // Removes the item at `index` and closes the gap. REQUIRES 0 <= index < Count().
  void Erase(int32_t index) {
    Items()[index].~T();
    MoveBytes(index, index + 1, count_ - index - 1);
    --count_;
  }
  // Moves the items of `other` to the end of this array, allocating
  // exactly the room they need; `other` is left empty with its capacity.
  void TakeAll(XmlArray& other) {
    if (other.count_ == 0) return;
    Reserve(count_ + other.count_);
    if (other.count_ == 1)  // the usual case, copied without a library call
      std::memcpy(static_cast<void*>(Items() + count_), other.Items(), sizeof(T));
    else
      std::memcpy(static_cast<void*>(Items() + count_), other.Items(),
                  static_cast<size_t>(other.count_) * sizeof(T));
    count_ += other.count_;
    other.count_ = 0;
  }
  // Count 0 without running the items' destructors: for items known to
  // own nothing.
  void ForgetAll() { count_ = 0; }
  // Count 0; the capacity stays.
  void Clear() {
    DestroyRange(0, count_);
    count_ = 0;
  }

 private:
  // Pointers and the like: one is kept in place of the storage pointer
  // while no storage is allocated.
  static constexpr bool kOneInPlace =
      sizeof(T) <= sizeof(T*) && alignof(T) <= alignof(T*) && std::is_trivially_copyable_v<T>;

  T* Items() {
    return kOneInPlace && capacity_ == 0 ? reinterpret_cast<T*>(storage_.inPlace) : storage_.items;
  }
  const T* Items() const {
    return kOneInPlace && capacity_ == 0 ? reinterpret_cast<const T*>(storage_.inPlace) : storage_.items;
  }
  // A capacity as stored: negative for storage the array does not own.
  static int32_t Owned(int32_t capacity) { return capacity < 0 ? -capacity : capacity; }
  // The items there is room for now.
  int32_t Room() const { return kOneInPlace && capacity_ == 0 ? 1 : Owned(capacity_); }
  // The next step; an item kept in place moves to the first step's storage.
  void Grow() {
    Reallocate(capacity_ == 0 && count_ > 0 ? XmlGrowCapacity(0) : XmlGrowCapacity(Owned(capacity_)));
  }

  void DestroyRange(int32_t from, int32_t to) {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (int32_t i = from; i < to; ++i) Items()[i].~T();
  }

  static T* Allocate(int32_t capacity) {
    return static_cast<T*>(XmlPoolAlloc(static_cast<size_t>(capacity) * sizeof(T)));
  }
  static void Deallocate(T* items, int32_t capacity) {
    if (items) XmlPoolFree(items, static_cast<size_t>(capacity) * sizeof(T));
  }

  void MoveBytes(int32_t to, int32_t from, int32_t count) {
    if (count > 0)
      std::memmove(static_cast<void*>(Items() + to), Items() + from, static_cast<size_t>(count) * sizeof(T));
  }

  void Reallocate(int32_t capacity) {
    T* fresh = Allocate(capacity);
    if (count_ > 0) std::memcpy(static_cast<void*>(fresh), Items(), static_cast<size_t>(count_) * sizeof(T));
    if (capacity_ > 0) Deallocate(storage_.items, capacity_);
    storage_.items = fresh;
    capacity_ = capacity;
  }

  // The allocated storage (capacity_ > 0), storage not owned (capacity_ <
  // 0, the capacity negated), or the item kept in place.
  union Storage {
    T* items;
    alignas(T*) unsigned char inPlace[sizeof(T*)];
  } storage_ = {nullptr};
  int32_t count_ = 0;
  int32_t capacity_ = 0;
};

}  // namespace qx
