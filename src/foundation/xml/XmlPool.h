// Memory for the XML library's many small objects (nodes, child arrays,
// attribute arrays): blocks of a few size classes, kept on per-thread stacks
// of free addresses and carved from 64 KB slabs that are never given back. A
// parse of a large document then costs a pop per object instead of a call
// into malloc, freeing one costs a push that leaves the block's memory
// untouched, and a document loaded again reuses the memory of the one
// before without faulting fresh pages in.
//
// Thread-safety: any thread may allocate and free, also a block another
// thread allocated (it joins the freeing thread's stack). A thread keeps a
// bounded number of free blocks and passes the rest to shared stacks that
// the others draw from before they carve new memory; a thread that ends
// passes them all, with the rest of its slab. So the pool never holds much
// more than the most its blocks were in use at once, whichever threads make
// and free them. Builds with AddressSanitizer use the global allocator
// instead, so that the sanitizer sees every object's lifetime.
#pragma once

#include <cstddef>
#include <new>

namespace qx {

// Blocks above this size come from the global allocator.
inline constexpr size_t kXmlPoolMaxBlock = 512;

namespace xml_pool {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPooled = false;
#else
inline constexpr bool kPooled = true;
#endif
#else
inline constexpr bool kPooled = true;
#endif

inline constexpr size_t kGranule = 16;
inline constexpr size_t kClasses = kXmlPoolMaxBlock / kGranule;

constexpr size_t ClassOf(size_t size) {
  return size == 0 ? 0 : (size - 1) / kGranule;
}

// The free blocks of one size class: a stack of their addresses. Freeing a
// block only writes its address here, so freeing a large document does not
// touch the memory of every block it gives back.
struct FreeStack {
  void** items;
  size_t count;
  size_t capacity;
};

// A thread's free stacks and the rest of its current slab. Plain data, so
// that the allocation path reads it without a guard.
struct ThreadCache {
  FreeStack stacks[kClasses];
  char* slab;
  size_t slabLeft;
  bool ended;  // the thread has handed its blocks back and is ending
};

// The library is linked into programs, never loaded later, so the cache
// can use the fastest thread-local access.
extern thread_local ThreadCache tCache [[gnu::tls_model("initial-exec")]];

void* Refill(size_t sizeClass);
void PushSlow(size_t sizeClass, void* block) noexcept;

}  // namespace xml_pool

// Bytes the pool has taken from the global allocator for its slabs and
// chunks. Neither is given back, so this is the most memory the pool's
// blocks and chunks have ever needed; it grows only while no free block of a
// size (or no free chunk) is to be had. Any thread may call it.
size_t XmlPoolSlabBytes() noexcept;

// Chunks of this size, aligned to it, for the arenas of loads (XmlArena.h).
// A freed chunk is kept for the next one asked for, on any thread. Raise
// std::bad_alloc when no memory is to be had.
inline constexpr size_t kXmlPoolChunkSize = 64 * 1024;
void* XmlPoolAllocChunk();
void XmlPoolFreeChunk(void* chunk) noexcept;

// The fast paths are inline: a parse makes and frees a few blocks per node.
inline void* XmlPoolAlloc(size_t size) {
  using namespace xml_pool;
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator new(size);
  const size_t c = ClassOf(size);
  FreeStack& stack = tCache.stacks[c];
  if (stack.count > 0) return stack.items[--stack.count];
  return Refill(c);
}

// REQUIRES: `size` is the size the block was allocated with.
inline void XmlPoolFree(void* block, size_t size) noexcept {
  using namespace xml_pool;
  if (!block) return;
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator delete(block);
  const size_t c = ClassOf(size);
  FreeStack& stack = tCache.stacks[c];
  if (stack.count < stack.capacity)
    stack.items[stack.count++] = block;
  else
    PushSlow(c, block);
}

}  // namespace qx
