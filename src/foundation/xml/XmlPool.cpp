#include "XmlPool.h"

#include <cstdlib>
#include <mutex>

namespace qx {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kXmlPoolMaxBlock / kGranule;
constexpr size_t kSlabSize = 64 * 1024;

size_t ClassOf(size_t size) {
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

// A thread's free stacks and the rest of its current slab. Plain data, so
// that the allocation path reads it without a guard.
struct ThreadCache {
  FreeStack stacks[kClasses];
  char* slab;
  size_t slabLeft;
};

// The library is linked into programs, never loaded later, so the cache
// can use the fastest thread-local access.
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache tCache = {};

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

[[gnu::noinline]] void* Refill(size_t c) {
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
[[gnu::noinline]] void PushSlow(FreeStack& stack, void* block) noexcept {
  ArmHandOff();
  if (Grow(stack)) stack.items[stack.count++] = block;
}

}  // namespace

void* XmlPoolAlloc(size_t size) {
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator new(size);
  const size_t c = ClassOf(size);
  FreeStack& stack = tCache.stacks[c];
  if (stack.count > 0) return stack.items[--stack.count];
  return Refill(c);
}

void XmlPoolFree(void* block, size_t size) noexcept {
  if (!block) return;
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator delete(block);
  FreeStack& stack = tCache.stacks[ClassOf(size)];
  if (stack.count < stack.capacity)
    stack.items[stack.count++] = block;
  else
    PushSlow(stack, block);
}

}  // namespace qx
