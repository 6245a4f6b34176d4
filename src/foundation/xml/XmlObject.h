// The base of every object of the XML library (name tables, node lists,
// nodes): an intrusive, atomic reference count behind the library's
// interfaces.
//
// Objects live in the library's pool (XmlPool.h); the nodes of a load of
// some size in an arena of that load (XmlArena.h).
//
// Nodes are not freed inside the release that drops their last reference
// when another node of the same thread is being freed: they wait on a
// per-thread stack that the outermost release works off depth first.
// Freeing a tree of any depth therefore uses a constant amount of stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "XmlLib.h"
#include "XmlPool.h"

namespace qx {

class TXmlNode;

class TXmlBase : public virtual IXmlBase {
 public:
  TXmlBase(const TXmlBase&) = delete;
  TXmlBase& operator=(const TXmlBase&) = delete;

  int32_t _AddRef() noexcept override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t _Release() noexcept override { return ReleaseReferences(1); }
  // Adds or drops `count` references in one step (for objects referred to
  // by many nodes made or freed together).
  void AddReferences(int32_t count) noexcept { refCount_.fetch_add(count, std::memory_order_relaxed); }
  int32_t ReleaseReferences(int32_t count) noexcept;
  // Drops `count` references without freeing; true when they were the
  // last ones (the caller then frees the object).
  bool DropReferences(int32_t count) noexcept {
    if (refCount_.load(std::memory_order_acquire) == count) {
      // The caller holds every reference, so no other thread can take or
      // drop one: the last release needs no locked instruction.
      refCount_.store(0, std::memory_order_relaxed);
      return true;
    }
    return refCount_.fetch_sub(count, std::memory_order_acq_rel) == count;
  }
  TXmlBase* GetObject() override { return this; }
  int32_t RefCount() const { return refCount_.load(std::memory_order_relaxed); }

  // The node behind this object; nil for a list or a name table.
  virtual TXmlNode* AsNodeObject() { return nullptr; }

  // Objects of the library live in its pool (XmlPool.h).
  static void* operator new(size_t size) { return XmlPoolAlloc(size); }
  static void operator delete(void* block, size_t size) noexcept { XmlPoolFree(block, size); }

 protected:
  TXmlBase() = default;
  ~TXmlBase() override = default;

  // The first reference to an object nobody else has seen yet, taken
  // without a locked instruction. REQUIRES: the count is 0 and no other
  // thread can reach the object.
  void TakeFirstReference() noexcept { refCount_.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> refCount_{0};
};

}  // namespace qx
