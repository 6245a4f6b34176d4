/*
 * Implements TBCollection's pointer array: items_ holds the slots, count_ the items, and the
 * vector's size is the capacity, grown by GrownCapacity when an insert finds it full. Outside a
 * run, AtInsert and AtDelete shift the later slots at once; inside one they go through
 * InsertIntoGap and RemoveIntoGap, and MoveGap carries the gap from one change to the next while
 * reads map indexes past it with SlotIndex. The other mutators call CloseGap first, so their code
 * may index items_ directly. Each removal clears the slot it vacates, and slotMoves_ tallies every
 * slot a shift, gap move or reallocation touches.
 */
#include "foundation/collections/BCollect.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>

namespace qx {

const TClassInfo& TBCollection::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBCollection>("TBCollection", TPersistent::StaticClassInfo()));
  return info;
}

TBCollection::TBCollection(int32_t capacity, int32_t delta) {
  SetDelta(delta);
  SetCapacity(capacity);
}

// FreeAll leaves the count at 0, so SetCapacity(0) can release the whole array before
// TPersistent's own teardown runs.
void TBCollection::BeforeDestruction() {
  FreeAll();
  SetCapacity(0);
  TPersistent::BeforeDestruction();
}

// At is read first because AtDelete clears the slot; the item is freed only after ItemRemoved has
// seen it.
void TBCollection::AtFree(int32_t index) {
  void* item = At(index);
  AtDelete(index);
  FreeItem(item);
}

void TBCollection::DeleteAll() {
  CloseGap();
  std::fill(items_.begin(), items_.begin() + count_, nullptr);
  count_ = 0;
}

// Example: capacity -5 with count 1 becomes max(-5, 1) = 1, so the array never drops below its
// items. The gap is closed first because resize keeps only the leading slots.
void TBCollection::SetCapacity(int32_t capacity) {
  CloseGap();
  capacity = std::clamp(std::max(capacity, count_), 0, MaxCapacity);
  if (capacity == Capacity()) return;
  items_.resize(static_cast<size_t>(capacity), nullptr);
  items_.shrink_to_fit();
  slotMoves_ += count_;  // copied into the new array
}

void TBCollection::SetCount(int32_t count) {
  CloseGap();
  count = std::clamp(count, 0, MaxCapacity);
  for (int32_t i = count_ - 1; i >= count; --i) {
    try {
      ItemRemoved(items_[static_cast<size_t>(i)]);
    } catch (...) {
      // The slot goes all the same: beyond the count it is never read, and
      // a later growth must find it null.
    }
    items_[static_cast<size_t>(i)] = nullptr;
  }
  // Growth beyond the capacity grows the array to exactly the new count, not by the delta.
  if (count > Capacity()) SetCapacity(count);
  count_ = count;
}

void TBCollection::TakeSlots(const std::vector<void*>& slots) {
  CloseGap();
  const auto count = static_cast<int32_t>(slots.size());
  std::copy(slots.begin(), slots.end(), items_.begin());
  // Nulls the slots from the new count up to the old one, so no pointer is left beyond the count.
  std::fill(items_.begin() + count, items_.begin() + std::max(count, count_), nullptr);
  slotMoves_ += count;
  count_ = count;
}

void TBCollection::EndRun() {
  // An EndRun with no run open is ignored; only the outermost one closes the gap.
  if (runs_ > 0 && --runs_ == 0) CloseGap();
}

void TBCollection::CloseGap() {
  if (gapSize_ == 0) return;
  const auto gap = items_.begin() + gapAt_;
  const auto end = items_.begin() + count_ + gapSize_;
  std::move(gap + gapSize_, end, gap);
  slotMoves_ += count_ - gapAt_;
  std::fill(items_.begin() + count_, end, nullptr);
  gapSize_ = 0;
}

// Example with delta 4: capacity 20 gives 24 (five deltas, 20, are not below 20), 24 gives 28 (24
// * 6 / 5 = 28.8) and 28 gives 33. The fifth is not capped here; SetCapacity clamps it.
int32_t TBCollection::GrownCapacity() const {
  const int32_t capacity = Capacity();
  // Compared in 64 bits: five deltas may not fit 32.
  if (int64_t{delta_} * 5 < capacity) return static_cast<int32_t>(int64_t{capacity} * 6 / 5);
  return static_cast<int32_t>(std::min<int64_t>(int64_t{capacity} + delta_, MaxCapacity));
}

void TBCollection::MoveGap(int32_t index) {
  const auto slots = items_.begin();
  // Moving left, the slots from index up to the gap shift right past it; moving right, the slots
  // after the gap shift down into it. An empty gap only changes position.
  if (gapSize_ > 0 && index < gapAt_)
    std::move_backward(slots + index, slots + gapAt_, slots + gapAt_ + gapSize_);
  else if (gapSize_ > 0 && index > gapAt_)
    std::move(slots + gapAt_ + gapSize_, slots + index + gapSize_, slots + gapAt_);
  if (gapSize_ > 0) slotMoves_ += std::abs(index - gapAt_);
  gapAt_ = index;
}

void TBCollection::RemoveIntoGap(int32_t index) {
  MoveGap(index);
  // After MoveGap the item at index sits just past the gap, in slot index + gapSize_; clearing it
  // and growing the gap by one takes it out.
  void* item = std::exchange(items_[static_cast<size_t>(index + gapSize_)], nullptr);
  ++gapSize_;
  --count_;
  ItemRemoved(item);
}

void TBCollection::InsertIntoGap(int32_t index, void* item) {
  // Example: capacity 8, count 3, index 1: items 1 and 2 move to slots 6 and 7 and the gap becomes
  // slots 1..5; the new item then takes slot 1, leaving the gap at 2..5.
  if (gapSize_ == 0) {
    if (count_ == Capacity()) {
      SetCapacity(GrownCapacity());  // the gap is empty: nothing to close
      // At MaxCapacity the item is dropped and ItemInserted is not called.
      if (count_ == Capacity()) return;
    }
    std::move_backward(items_.begin() + index, items_.begin() + count_, items_.end());
    slotMoves_ += count_ - index;
    gapAt_ = index;
    gapSize_ = Capacity() - count_;
  } else {
    MoveGap(index);
  }
  items_[static_cast<size_t>(gapAt_)] = item;
  ++gapAt_;
  --gapSize_;
  ++count_;
  ItemInserted(item);
}

int32_t TBCollection::IndexOf(const void* item) const {
  for (int32_t index = 0; index < count_; ++index)
    if (items_[SlotIndex(index)] == item) return index;
  return -1;
}

void TBCollection::Exchange(int32_t index1, int32_t index2) {
  if (index1 < 0 || index1 >= count_ || index2 < 0 || index2 >= count_) return;
  // With the gap closed, indexes are slot positions, so the swap can use them directly.
  CloseGap();
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

void TBCollection::FreeItem(void*) {}

int32_t TBCollection::Compare(const void* item, const void* key) const {
  // Addresses are ordered as unsigned values; subtracting them could wrap.
  const std::less<const void*> less;
  return less(item, key) ? -1 : less(key, item) ? 1 : 0;
}

void TBCollection::ItemInserted(void*) {}
void TBCollection::ItemRemoved(void*) {}

void TBCollection::AtDelete(int32_t index) {
  if (index < 0 || index >= count_) return;
  if (runs_ > 0) return RemoveIntoGap(index);
  void* item = items_[static_cast<size_t>(index)];
  std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
  slotMoves_ += count_ - index - 1;
  // Clearing the last old slot keeps every slot beyond the count null.
  items_[static_cast<size_t>(--count_)] = nullptr;
  ItemRemoved(item);
}

void TBCollection::AtInsert(int32_t index, void* item) {
  if (index < 0 || index > count_) return;
  if (runs_ > 0) return InsertIntoGap(index, item);
  if (count_ == Capacity()) {
    SetCapacity(GrownCapacity());
    if (count_ == Capacity()) return;
  }
  std::move_backward(items_.begin() + index, items_.begin() + count_, items_.begin() + count_ + 1);
  slotMoves_ += count_ - index;
  items_[static_cast<size_t>(index)] = item;
  ++count_;
  ItemInserted(item);
}

void TBCollection::FreeAll() {
  CloseGap();
  // The count stays unchanged while the hooks run; DeleteAll zeroes it after the loop.
  for (int32_t i = count_ - 1; i >= 0; --i) {
    void* item = items_[static_cast<size_t>(i)];
    try {
      ItemRemoved(item);
    } catch (...) {
      continue;  // the item stays unfreed; DeleteAll clears its slot
    }
    try {
      FreeItem(item);
    } catch (...) {
    }
    items_[static_cast<size_t>(i)] = nullptr;
  }
  DeleteAll();
}

void TBCollection::Insert(void* item) { AtInsert(count_, item); }

bool TBCollection::LinearSearch(const void* key, int32_t& index) const {
  for (index = 0; index < count_; ++index)
    if (Compare(items_[SlotIndex(index)], key) == 0) return true;
  return false;
}

bool TBCollection::FindLinear(const void* key, void*& item) const {
  int32_t index = 0;
  const bool found = LinearSearch(key, index);
  item = found ? At(index) : nullptr;
  return found;
}

bool TBCollection::Search(const void* key, int32_t& index) const {
  // Reads through SlotIndex, so it works inside a run without closing the gap.
  return SearchProbe(
      count_, [&](int32_t i) { return Compare(items_[SlotIndex(i)], key); }, index);
}

bool TBCollection::Find(const void* key, void*& item) const {
  int32_t index = 0;
  const bool found = Search(key, index);
  item = found ? At(index) : nullptr;
  return found;
}

int32_t TBCollection::SortedInsert(void* item) {
  int32_t index = 0;
  // Search returns the first equal item or the insertion point, so the item goes before its
  // equals; the collection must already be in Compare order.
  Search(item, index);
  AtInsert(index, item);
  return index;
}

void TBCollection::Sort() {
  CloseGap();
  if (count_ > 1) QuickSort(0, count_ - 1);
}

void TBCollection::QuickSort(int32_t left, int32_t right) {
  while (left < right) {
    // Hoare partition around the middle item; pivot is an index into items_, not a copied value.
    int32_t i = left, j = right, pivot = (left + right) >> 1;
    do {
      while (Compare(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(pivot)]) < 0) ++i;
      while (Compare(items_[static_cast<size_t>(j)], items_[static_cast<size_t>(pivot)]) > 0) --j;
      if (i <= j) {
        std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
        // A swap can move the pivot item; its index follows it, so later comparisons still use the
        // same item.
        if (pivot == i) pivot = j;
        else if (pivot == j) pivot = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // The parts are independent, so recursing into the smaller one and
    // looping on the other gives the same order with a bounded stack.
    if (j - left < right - i) {
      if (left < j) QuickSort(left, j);
      left = i;
    } else {
      if (i < right) QuickSort(i, right);
      right = j;
    }
  }
}

}  // namespace qx
