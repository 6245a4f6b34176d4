// Reference-counted interface objects.
//
// The platform's interfaced objects carry an intrusive reference count: no
// control block, so any raw pointer to a live object can be adopted by a new
// handle again. `Ref<T>` is the owning handle; an object is destroyed when the
// last handle lets go. Counting is atomic, so handles may be copied and dropped
// on different threads; the object itself gives no further thread-safety.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qx {

// The base interface: every interface derives from it virtually, so that one
// object implementing several interfaces keeps one count. Interfaces whose
// owner frees the object answer the two calls without counting.
class IInterface {
 public:
  // Both return the count after the change, as the platform's _AddRef and
  // _Release do.
  virtual int32_t _AddRef() noexcept = 0;
  virtual int32_t _Release() noexcept = 0;

 protected:
  virtual ~IInterface() = default;
};

// Base of every reference-counted object: `_Release` destroys the object when
// the count reaches 0. Copying would copy the count, so identity objects are
// neither copyable nor movable.
class TInterfacedObject : public virtual IInterface {
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;

  int32_t _AddRef() noexcept override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t _Release() noexcept override {
    const int32_t left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  int32_t RefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }

 protected:
  ~TInterfacedObject() override = default;

 private:
  std::atomic<int32_t> refCount_{0};
};

// Owning handle to a reference-counted object. T is any class with _AddRef and
// _Release (an interface implemented by a TInterfacedObject descendant).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Adopts `p`, adding one reference.
  Ref(T* p) noexcept : p_(p) {
    if (p_) p_->_AddRef();
  }
  Ref(const Ref& other) noexcept : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& other) noexcept : Ref(other.get()) {}
  ~Ref() { reset(); }

  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->_Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

// Creates a T and hands it out under its first reference.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qx
