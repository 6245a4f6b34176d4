#include "XmlPool.h"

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

struct FreeBlock {
  FreeBlock* next;
};

size_t ClassOf(size_t size) {
  return size == 0 ? 0 : (size - 1) / kGranule;
}

// Blocks of ended threads.
struct SharedLists {
  std::mutex lock;
  FreeBlock* lists[kClasses] = {};
};

SharedLists& Shared() {
  static SharedLists shared;
  return shared;
}

// A thread's free lists and the rest of its current slab. Plain data, so
// that the allocation path reads it without a guard.
struct ThreadCache {
  FreeBlock* lists[kClasses];
  char* slab;
  size_t slabLeft;
};

// The library is linked into programs, never loaded later, so the cache
// can use the fastest thread-local access.
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache tCache = {};

// Made on a thread's first refill or free: when the thread ends, its free blocks go
// to the shared lists.
struct ThreadExitHandOff {
  ~ThreadExitHandOff() {
    SharedLists& shared = Shared();
    std::lock_guard guard(shared.lock);
    for (size_t c = 0; c < kClasses; ++c)
      while (FreeBlock* b = tCache.lists[c]) {
        tCache.lists[c] = b->next;
        b->next = shared.lists[c];
        shared.lists[c] = b;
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
    SharedLists& shared = Shared();
    std::lock_guard guard(shared.lock);
    if (FreeBlock* b = shared.lists[c]) {
      shared.lists[c] = b->next;
      return b;
    }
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

}  // namespace

void* XmlPoolAlloc(size_t size) {
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator new(size);
  const size_t c = ClassOf(size);
  ThreadCache& cache = tCache;
  if (FreeBlock* b = cache.lists[c]) {
    cache.lists[c] = b->next;
    return b;
  }
  return Refill(c);
}

void XmlPoolFree(void* block, size_t size) noexcept {
  if (!block) return;
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator delete(block);
  const size_t c = ClassOf(size);
  ThreadCache& cache = tCache;
  if (!cache.lists[c]) ArmHandOff();  // a thread that only frees hands its blocks on too
  auto* b = static_cast<FreeBlock*>(block);
  b->next = cache.lists[c];
  cache.lists[c] = b;
}

}  // namespace qx
