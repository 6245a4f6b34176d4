#include "XmlPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

namespace qx::xml_pool {

thread_local ThreadCache tCache = {};

namespace {

constexpr size_t kSlabSize = 64 * 1024;

// The most a thread keeps on one free stack, in bytes of blocks. Beyond it
// most of the stack spills to the shared stacks, so that blocks freed by a
// thread that does not make them (a consumer of another thread's
// documents) reach the thread that does.
constexpr size_t kLocalStackBytes = 256 * 1024;

std::atomic<size_t> gSlabBytes{0};

constexpr size_t BlockSize(size_t c) {
  return (c + 1) * kGranule;
}

constexpr size_t LocalLimit(size_t c) {
  return kLocalStackBytes / BlockSize(c);
}

// Gives a stack room for `capacity` items; false when no memory could be
// had.
bool Resize(FreeStack& stack, size_t capacity) {
  void* items = std::realloc(static_cast<void*>(stack.items), capacity * sizeof(void*));
  if (!items) return false;
  stack.items = static_cast<void**>(items);
  stack.capacity = capacity;
  return true;
}

// Grows a stack (at least doubling) to hold `needed` items.
bool Reserve(FreeStack& stack, size_t needed) {
  return needed <= stack.capacity || Resize(stack, std::max({needed, stack.capacity * 2, size_t{256}}));
}

// Moves `count` blocks from the bottom of `from` (the longest unused) to
// the top of `to`; false, moving none, when `to` cannot grow.
bool MoveBottom(FreeStack& from, FreeStack& to, size_t count) {
  if (!Reserve(to, to.count + count)) return false;
  std::memcpy(static_cast<void*>(to.items + to.count), from.items, count * sizeof(void*));
  to.count += count;
  from.count -= count;
  std::memmove(static_cast<void*>(from.items), from.items + count, from.count * sizeof(void*));
  return true;
}

// Moves up to `count` blocks from the top of `from` to the top of `to`
// (which has room for them).
void MoveTop(FreeStack& from, FreeStack& to, size_t count) {
  count = std::min(count, from.count);
  from.count -= count;
  std::memcpy(static_cast<void*>(to.items + to.count), from.items + from.count, count * sizeof(void*));
  to.count += count;
}

// What every thread gives back: free blocks spilled or left by threads,
// and the unused tails of the slabs of ended threads.
struct SharedStacks {
  std::mutex lock;
  FreeStack stacks[kClasses] = {};
  std::vector<std::pair<char*, size_t>> slabTails;
};

SharedStacks& Shared() {
  static SharedStacks* shared = new SharedStacks();  // lives until the process ends
  return *shared;
}

// Turns the unused tail of a slab into one block of its own size (a slab
// is cut in multiples of the granule) and pushes it on `stacks`, so that
// no part of a slab is lost when a thread moves on to another.
void KeepAsBlock(char* tail, size_t size, FreeStack* stacks) {
  if (size == 0) return;
  FreeStack& stack = stacks[ClassOf(size)];
  if (Reserve(stack, stack.count + 1)) stack.items[stack.count++] = tail;
}

// Made on a thread's first refill or free: when the thread ends, its free
// blocks and the rest of its slab go to the shared stacks, and blocks it
// frees afterwards (in later thread-exit code) go there directly.
struct ThreadExitHandOff {
  ~ThreadExitHandOff() {
    ThreadCache& cache = tCache;
    SharedStacks& shared = Shared();
    std::lock_guard guard(shared.lock);
    for (size_t c = 0; c < kClasses; ++c) {
      FreeStack& mine = cache.stacks[c];
      // What cannot be moved is lost, not corrupted.
      MoveBottom(mine, shared.stacks[c], mine.count);
      std::free(static_cast<void*>(mine.items));
      mine = {};
    }
    // A tail that can hold a block of any size serves another thread as
    // its slab.
    if (cache.slabLeft >= kXmlPoolMaxBlock)
      shared.slabTails.emplace_back(cache.slab, cache.slabLeft);
    else
      KeepAsBlock(cache.slab, cache.slabLeft, shared.stacks);
    cache.slab = nullptr;
    cache.slabLeft = 0;
    cache.ended = true;
  }
};

// Makes the thread's hand-off (once per thread; later calls only check).
[[gnu::noinline]] void ArmHandOff() {
  thread_local ThreadExitHandOff handOff;
  (void)handOff;
}

// A fresh slab for the thread: the tail an ended thread left, else new
// memory. The rest of the old one becomes a block.
void NextSlab(ThreadCache& cache, SharedStacks& shared) {
  KeepAsBlock(cache.slab, cache.slabLeft, cache.stacks);
  if (!shared.slabTails.empty()) {
    std::tie(cache.slab, cache.slabLeft) = shared.slabTails.back();
    shared.slabTails.pop_back();
    return;
  }
  cache.slab = static_cast<char*>(::operator new(kSlabSize));
  cache.slabLeft = kSlabSize;
  gSlabBytes.fetch_add(kSlabSize, std::memory_order_relaxed);
}

// After the thread's hand-off: a block from the shared stacks, else from
// the global allocator (it joins the pool when freed).
void* AllocateAfterExit(size_t c) {
  SharedStacks& shared = Shared();
  {
    std::lock_guard guard(shared.lock);
    if (FreeStack& theirs = shared.stacks[c]; theirs.count > 0) return theirs.items[--theirs.count];
  }
  return ::operator new(BlockSize(c));
}

}  // namespace

// The thread's stack of the class is empty: a batch from the shared stack,
// else a block carved from the thread's slab. Blocks are carved one at a
// time, so that the blocks of one node (the node, its attribute and child
// arrays) lie side by side whatever their sizes, as do those of the nodes
// made one after the other.
void* Refill(size_t c) {
  ThreadCache& cache = tCache;
  if (cache.ended) return AllocateAfterExit(c);
  ArmHandOff();
  FreeStack& mine = cache.stacks[c];
  const size_t batch = LocalLimit(c) / 2;
  if (!Reserve(mine, batch)) throw std::bad_alloc();
  SharedStacks& shared = Shared();
  std::lock_guard guard(shared.lock);
  if (FreeStack& theirs = shared.stacks[c]; theirs.count > 0) {
    MoveTop(theirs, mine, batch);
    return mine.items[--mine.count];
  }
  const size_t blockSize = BlockSize(c);
  if (cache.slabLeft < blockSize) NextSlab(cache, shared);
  void* block = cache.slab;
  cache.slab += blockSize;
  cache.slabLeft -= blockSize;
  return block;
}

// The thread's stack of the class is full: grown up to its limit, else
// all but its newest eighth goes to the shared stack. Blocks then come
// back in the reverse order of their freeing, wherever they were kept,
// which keeps a tree made after one was freed as compact as that one was.
// Without memory to grow either, the block stays with the process.
void PushSlow(size_t c, void* block) noexcept {
  ThreadCache& cache = tCache;
  SharedStacks& shared = Shared();
  if (cache.ended) {
    std::lock_guard guard(shared.lock);
    FreeStack& theirs = shared.stacks[c];
    if (Reserve(theirs, theirs.count + 1)) theirs.items[theirs.count++] = block;
    return;
  }
  ArmHandOff();
  FreeStack& mine = cache.stacks[c];
  const size_t limit = LocalLimit(c);
  if (mine.capacity < limit && Resize(mine, std::min(limit, std::max(mine.capacity * 2, size_t{256})))) {
    mine.items[mine.count++] = block;
    return;
  }
  {
    std::lock_guard guard(shared.lock);
    MoveBottom(mine, shared.stacks[c], mine.count - mine.count / 8);
  }
  if (mine.count < mine.capacity) mine.items[mine.count++] = block;
}

namespace {

// Chunks given back, linked through their first bytes.
struct FreeChunks {
  std::mutex lock;
  void* first = nullptr;
};

FreeChunks& SharedChunks() {
  static FreeChunks* chunks = new FreeChunks();  // lives until the process ends
  return *chunks;
}

}  // namespace

}  // namespace qx::xml_pool

namespace qx {

void* XmlPoolAllocChunk() {
  using namespace xml_pool;
  constexpr std::align_val_t alignment{kXmlPoolChunkSize};
  if (!kPooled) return ::operator new(kXmlPoolChunkSize, alignment);
  FreeChunks& chunks = SharedChunks();
  {
    std::lock_guard guard(chunks.lock);
    if (void* chunk = chunks.first) {
      chunks.first = *static_cast<void**>(chunk);
      return chunk;
    }
  }
  void* chunk = ::operator new(kXmlPoolChunkSize, alignment);
  gSlabBytes.fetch_add(kXmlPoolChunkSize, std::memory_order_relaxed);
  return chunk;
}

void XmlPoolFreeChunk(void* chunk) noexcept {
  using namespace xml_pool;
  if (!kPooled) return ::operator delete (chunk, std::align_val_t{kXmlPoolChunkSize});
  FreeChunks& chunks = SharedChunks();
  std::lock_guard guard(chunks.lock);
  *static_cast<void**>(chunk) = chunks.first;
  chunks.first = chunk;
}

size_t XmlPoolSlabBytes() noexcept {
  return xml_pool::gSlabBytes.load(std::memory_order_relaxed);
}

}  // namespace qx
