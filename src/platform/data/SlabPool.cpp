#include "SlabPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qx {

namespace {

constexpr size_t kFirstBlockSize = 4 * 1024;
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

void* AllocateBlock(size_t size) {
  void* block = size == kHugePageSize ? std::aligned_alloc(kHugePageSize, size) : std::malloc(size);
  if (!block) throw std::bad_alloc();
  // Only advice: a kernel without transparent huge pages keeps small pages.
  if (size == kHugePageSize) madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace

TSlabPool::TSlabPool(size_t slotSize)
    : slotSize_((std::max(slotSize, sizeof(void*)) + alignof(std::max_align_t) - 1) &
                ~(alignof(std::max_align_t) - 1)),
      nextBlockSize_(kFirstBlockSize) {}

void TSlabPool::AddBlock() {
  // A slot larger than a huge page gets a block of its own size.
  const size_t size = std::max(nextBlockSize_, slotSize_);
  blocks_.reserve(blocks_.size() + 1);
  void* block = AllocateBlock(size);
  blocks_.push_back(block);
  next_ = static_cast<char*>(block);
  end_ = next_ + size / slotSize_ * slotSize_;
  nextBlockSize_ = std::min(nextBlockSize_ * 2, kHugePageSize);
}

void* TSlabPool::Allocate() {
  if (free_) {
    void* slot = free_;
    std::memcpy(&free_, slot, sizeof free_);
    return slot;
  }
  if (next_ == end_) AddBlock();
  void* slot = next_;
  next_ += slotSize_;
  return slot;
}

void TSlabPool::Release(void* slot) {
  std::memcpy(slot, &free_, sizeof free_);
  free_ = slot;
}

void TSlabPool::Clear() {
  for (void* block : blocks_) std::free(block);
  blocks_.clear();
  nextBlockSize_ = kFirstBlockSize;
  next_ = end_ = nullptr;
  free_ = nullptr;
}

}  // namespace qx
