// A pool of slots of one size, cut out of blocks that the pool allocates:
// the records of a memory table and the nodes of its order tree. Allocating
// and releasing a slot costs no call to the heap; a released slot is reused
// first. Blocks start small (a table of a few rows stays small) and double
// up to 2 MB; blocks of 2 MB are aligned to 2 MB and offered to the kernel as
// transparent huge pages, so a table of a million rows is reached through a
// few hundred TLB entries instead of tens of thousands.
//
// The pool hands out raw memory: constructing and destroying what lives in a
// slot is the caller's business, as is destroying it before the pool goes.
// Belongs to one thread.
#pragma once

#include <cstddef>
#include <vector>

namespace qx {

class TSlabPool {
 public:
  explicit TSlabPool(size_t slotSize);
  TSlabPool(const TSlabPool&) = delete;
  TSlabPool& operator=(const TSlabPool&) = delete;
  ~TSlabPool() { Clear(); }

  size_t SlotSize() const { return slotSize_; }
  // A slot of SlotSize() bytes, aligned for any fundamental type.
  void* Allocate();
  // REQUIRES: the slot came from this pool and is not in use.
  void Release(void* slot);
  // Gives every block back. REQUIRES: no slot is in use.
  void Clear();

 private:
  void AddBlock();

  size_t slotSize_;
  std::vector<void*> blocks_;
  size_t nextBlockSize_;
  char* next_ = nullptr;  // unused room in the last block
  char* end_ = nullptr;
  void* free_ = nullptr;  // released slots, each holding the next
};

}  // namespace qx
