// Memory for the XML library's many small objects (nodes, child lists,
// attribute arrays): blocks of a few size classes, kept on per-thread free
// lists and carved from 64 KB slabs that are never given back. A parse of a
// large document then costs a list pop per object instead of a call into
// malloc, and a document loaded again reuses the memory of the one before
// without faulting fresh pages in.
//
// Thread-safety: any thread may allocate and free, also a block another
// thread allocated (it joins the freeing thread's list). A thread that ends
// hands its free blocks to a shared list that the others draw from. Builds
// with AddressSanitizer use the global allocator instead, so that the
// sanitizer sees every object's lifetime.
#pragma once

#include <cstddef>
#include <new>

namespace qx {

// Blocks above this size come from the global allocator.
inline constexpr size_t kXmlPoolMaxBlock = 512;

void* XmlPoolAlloc(size_t size);
// REQUIRES: `size` is the size the block was allocated with.
void XmlPoolFree(void* block, size_t size) noexcept;

// A standard allocator over the pool, for the library's arrays.
template <class T>
struct XmlPoolAllocator {
  using value_type = T;
  XmlPoolAllocator() = default;
  template <class U>
  XmlPoolAllocator(const XmlPoolAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(XmlPoolAlloc(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { XmlPoolFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const XmlPoolAllocator<U>&) const {
    return true;
  }
};

}  // namespace qx
