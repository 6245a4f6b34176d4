#include "XmlPool.h"

#include <cstdlib>
#include <mutex>

namespace qx::xml_pool {

thread_local ThreadCache tCache = {};

namespace {

constexpr size_t kSlabSize = 64 * 1024;

// Grows a stack; false when no memory could be had.
bool Grow(FreeStack& stack) {
  const size_t capacity = stack.capacity ? stack.capacity * 2 : 256;
  void* items = std::realloc(static_cast<void*>(stack.items), capacity * sizeof(void*));
  if (!items) return false;
  stack.items = static_cast<void**>(items);
  stack.capacity = capacity;
  return true;
}

// Blocks of ended threads.
struct SharedStacks {
  std::mutex lock;
  FreeStack stacks[kClasses] = {};
};

SharedStacks& Shared() {
  static SharedStacks* shared = new SharedStacks();  // lives until the process ends
  return *shared;
}

// Made on a thread's first refill or free: when the thread ends, its free
// blocks go to the shared stacks.
struct ThreadExitHandOff {
  ~ThreadExitHandOff() {
    SharedStacks& shared = Shared();
    std::lock_guard guard(shared.lock);
    for (size_t c = 0; c < kClasses; ++c) {
      FreeStack& mine = tCache.stacks[c];
      FreeStack& theirs = shared.stacks[c];
      while (mine.count > 0 && (theirs.count < theirs.capacity || Grow(theirs)))
        theirs.items[theirs.count++] = mine.items[--mine.count];
      std::free(static_cast<void*>(mine.items));  // what did not fit is lost, not corrupted
      mine = {};
    }
  }
};

// Makes the thread's hand-off (once per thread; later calls only check).
[[gnu::noinline]] void ArmHandOff() {
  thread_local ThreadExitHandOff handOff;
  (void)handOff;
}

}  // namespace

void* Refill(size_t c) {
  ArmHandOff();
  {
    SharedStacks& shared = Shared();
    std::lock_guard guard(shared.lock);
    if (FreeStack& theirs = shared.stacks[c]; theirs.count > 0) return theirs.items[--theirs.count];
  }
  ThreadCache& cache = tCache;
  const size_t blockSize = (c + 1) * kGranule;
  if (cache.slabLeft < blockSize) {
    cache.slab = static_cast<char*>(::operator new(kSlabSize));
    cache.slabLeft = kSlabSize;
  }
  void* block = cache.slab;
  cache.slab += blockSize;
  cache.slabLeft -= blockSize;
  return block;
}

// A stack that is full: grown, or (without memory) the block is kept
// nowhere and stays with the process.
void PushSlow(FreeStack& stack, void* block) noexcept {
  ArmHandOff();
  if (Grow(stack)) stack.items[stack.count++] = block;
}

}  // namespace qx::xml_pool
