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

struct ThreadCache {
  FreeBlock* lists[kClasses] = {};
  char* slab = nullptr;
  size_t slabLeft = 0;

  ~ThreadCache() {
    SharedLists& shared = Shared();
    std::lock_guard guard(shared.lock);
    for (size_t c = 0; c < kClasses; ++c)
      while (FreeBlock* b = lists[c]) {
        lists[c] = b->next;
        b->next = shared.lists[c];
        shared.lists[c] = b;
      }
  }

  void* Refill(size_t c) {
    {
      SharedLists& shared = Shared();
      std::lock_guard guard(shared.lock);
      if (FreeBlock* b = shared.lists[c]) {
        shared.lists[c] = b->next;
        return b;
      }
    }
    const size_t blockSize = (c + 1) * kGranule;
    if (slabLeft < blockSize) {
      slab = static_cast<char*>(::operator new(kSlabSize));
      slabLeft = kSlabSize;
    }
    void* block = slab;
    slab += blockSize;
    slabLeft -= blockSize;
    return block;
  }
};

thread_local ThreadCache tCache;

}  // namespace

void* XmlPoolAlloc(size_t size) {
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator new(size);
  const size_t c = ClassOf(size);
  ThreadCache& cache = tCache;
  if (FreeBlock* b = cache.lists[c]) {
    cache.lists[c] = b->next;
    return b;
  }
  return cache.Refill(c);
}

void XmlPoolFree(void* block, size_t size) noexcept {
  if (!block) return;
  if (!kPooled || size > kXmlPoolMaxBlock) return ::operator delete(block);
  const size_t c = ClassOf(size);
  ThreadCache& cache = tCache;
  auto* b = static_cast<FreeBlock*>(block);
  b->next = cache.lists[c];
  cache.lists[c] = b;
}

}  // namespace qx
