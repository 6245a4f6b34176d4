// The base of every object of the XML library (name tables, node lists,
// nodes): an intrusive, atomic reference count behind the library's
// interfaces.
//
// An object derives from its interface alone, without virtual bases, so
// that it carries one table pointer, stored once when the object is made:
// a large document holds millions of nodes. TXmlBase itself has no virtual
// operations; `TXmlObject<Interface>` joins it to the interface.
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
class TXmlNodeList;
class TXmlNameTable;

class TXmlBase {
 public:
  // What the object is, so that it is freed and reached as what it is
  // without virtual operations of its own.
  enum class Kind : uint8_t { Node, NodeList, NameTable };

  TXmlBase(const TXmlBase&) = delete;
  TXmlBase& operator=(const TXmlBase&) = delete;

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
  int32_t RefCount() const { return refCount_.load(std::memory_order_relaxed); }

  // The node or name table behind this object; nil when it is not one.
  TXmlNode* AsNodeObject();
  TXmlNameTable* AsNameTableObject();

  // Objects of the library live in its pool (XmlPool.h).
  static void* operator new(size_t size) { return XmlPoolAlloc(size); }
  static void operator delete(void* block, size_t size) noexcept { XmlPoolFree(block, size); }

 protected:
  explicit TXmlBase(Kind kind) : kind_(kind) {}
  ~TXmlBase() = default;

  int32_t AddReference() noexcept { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The first reference to an object nobody else has seen yet, taken
  // without a locked instruction. REQUIRES: the count is 0 and no other
  // thread can reach the object.
  void TakeFirstReference() noexcept { refCount_.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> refCount_{0};
  const Kind kind_;
};

// An object of the library behind `Interface`.
template <class Interface>
class TXmlObject : public Interface, public TXmlBase {
 public:
  int32_t _AddRef() noexcept override { return AddReference(); }
  int32_t _Release() noexcept override { return ReleaseReferences(1); }
  TXmlBase* GetObject() override { return this; }

  using TXmlBase::operator new;
  using TXmlBase::operator delete;

 protected:
  explicit TXmlObject(Kind kind) : TXmlBase(kind) {}
  ~TXmlObject() override = default;
};

}  // namespace qx
