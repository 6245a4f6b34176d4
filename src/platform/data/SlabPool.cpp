#include "SlabPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace qx {

namespace {

constexpr size_t kFirstBlockSize = 4 * 1024;
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// Huge blocks given back by pools, kept for the next pool: a fresh block
// costs the kernel a cleared 2 MB page, which would dominate loading a
// query's rows into a new table. At most kSpareHugeBlocks are kept.
constexpr size_t kSpareHugeBlocks = 32;

struct TSpareBlocks {
  std::mutex lock;
  std::vector<void*> blocks;
};

TSpareBlocks& SpareBlocks() {
  static TSpareBlocks* spares = new TSpareBlocks;  // blocks kept until the process ends
  return *spares;
}

void* TakeSpareHugeBlock() {
  TSpareBlocks& spares = SpareBlocks();
  std::lock_guard guard(spares.lock);
  if (spares.blocks.empty()) return nullptr;
  void* block = spares.blocks.back();
  spares.blocks.pop_back();
  return block;
}

void FreeBlock(void* block, size_t size) {
  if (size == kHugePageSize) {
    TSpareBlocks& spares = SpareBlocks();
    std::lock_guard guard(spares.lock);
    if (spares.blocks.size() < kSpareHugeBlocks) {
      spares.blocks.push_back(block);
      return;
    }
  }
  std::free(block);
}

void* AllocateBlock(size_t size) {
  if (size == kHugePageSize)
    if (void* spare = TakeSpareHugeBlock()) return spare;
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
  // Blocks were made of doubling sizes up to a huge page, in order.
  size_t size = kFirstBlockSize;
  for (void* block : blocks_) {
    FreeBlock(block, std::max(size, slotSize_));
    size = std::min(size * 2, kHugePageSize);
  }
  blocks_.clear();
  nextBlockSize_ = kFirstBlockSize;
  next_ = end_ = nullptr;
  free_ = nullptr;
}

}  // namespace qx
