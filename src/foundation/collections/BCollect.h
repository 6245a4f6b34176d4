// The base pointer collection of the libraries: an array of item pointers
// with a capacity that grows by a step, overridable hooks for freeing,
// comparing and insert/remove notification, linear and binary search,
// sorting and sorted insertion.
//
// What an item pointer means (an object, an integer held in the slot, a
// block of integers) is up to the descendant; the base frees nothing and
// compares pointer values. Out-of-range indexes give null or are ignored;
// nothing here raises. Not thread-safe: TSortCollection adds a lock.
//
// A run of changes (BeginRun .. EndRun) puts each item in and takes each
// out at once, as AtInsert and AtDelete always do, but keeps the free slots
// as one gap in the array (a gap buffer) that travels from one change to
// the next: the slots between two changes move once, not every later slot
// once per change, so m changes in index order (either way) cost O(n + m)
// slot moves where one by one they cost O(n * m). Reads (At, Count, the
// searches, IndexOf) see past the gap; any other change closes it first.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "platform/classes/Classes.h"

namespace qx {

// The probing of TBCollection::Search over `count` slots kept in order,
// where compareAt(i) compares slot i with the key as Compare does: true with
// the first equal slot's index, or false with the index where the key would
// go. Descendants that can compare their slots without calling Compare probe
// through it too, so that they find the very same index.
template <class CompareAt>
bool SearchProbe(int32_t count, CompareAt compareAt, int32_t& index) {
  // Worked on a local: through the caller's reference, which could alias
  // the slots, the index would be stored and reloaded at every probe.
  int32_t at = 0;
  int32_t c = 1;
  if (count > 0) {
    // Steps halve from the smallest power of two above count / 2, so the
    // probe can reach every slot from index 0.
    auto step = static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(count / 2 + 1)));
    c = compareAt(0);
    const int32_t last = count - 1;
    while (step > 0) {
      // Clamped to 0 .. last: a step right cannot go below 0, nor a step
      // left beyond the last slot.
      if (c < 0) at = std::min(at + step, last);
      else if (c > 0) at = std::max(at - step, 0);
      else break;
      step >>= 1;
      c = compareAt(at);
    }
    if (c < 0) {
      ++at;
    } else if (c == 0) {
      while (at > 0 && compareAt(at - 1) == 0) --at;
    }
  }
  index = at;
  return c == 0;
}

class TBCollection : public TPersistent {
  QX_DECLARE_CLASS()

  static constexpr int32_t MaxCapacity = 536870908;

  // Sets the delta, then the capacity.
  TBCollection(int32_t capacity, int32_t delta);

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  int32_t Delta() const { return delta_; }
  // The item at `index`, or null outside 0 to Count - 1. Inline: lookups
  // read a slot through it.
  void* At(int32_t index) const { return index < 0 || index >= count_ ? nullptr : items_[SlotIndex(index)]; }
  // Takes the item out (AtDelete), then frees it (FreeItem).
  void AtFree(int32_t index);
  // Empties the collection without freeing. The slots it vacates are
  // cleared, as every removal clears them: a later growth of the count shows
  // null, never an item the caller may have freed since.
  void DeleteAll();
  // Clamped to Count .. MaxCapacity (and 0); new slots are null.
  void SetCapacity(int32_t capacity);
  // Below 1 gives 1.
  void SetDelta(int32_t delta) { delta_ = delta > 0 ? delta : 1; }
  // Shrinking notifies ItemRemoved for each dropped slot (last first; a
  // hook's exception is swallowed) without freeing, and clears the dropped
  // slots; growing exposes null slots, never beyond MaxCapacity. Whatever
  // lowered the count before, the slots that growing exposes are null.
  void SetCount(int32_t count);
  // The first slot holding that very pointer, or -1.
  int32_t IndexOf(const void* item) const;
  void Exchange(int32_t index1, int32_t index2);
  // Slots moved or copied by insertions, removals, their gap and the
  // array's growth since the collection was made: what those changes cost,
  // in a measure that does not depend on the machine. Read it where the
  // collection's changes are (under TSortCollection's lock).
  int64_t SlotMoves() const { return slotMoves_; }

  virtual void FreeItem(void* item);
  // Negative, zero or positive as the item orders before, equal to or after
  // the key. The base compares the pointer values.
  virtual int32_t Compare(const void* item, const void* key) const;
  virtual void ItemInserted(void* item);
  virtual void ItemRemoved(void* item);
  // Takes the item out without freeing it and notifies ItemRemoved. In a
  // run of changes, the later slots move when the run goes past them.
  virtual void AtDelete(int32_t index);
  // Inserts at 0 to Count (other indexes are ignored), growing the capacity
  // by the delta, or by a fifth once the capacity exceeds five deltas. At
  // MaxCapacity the item is dropped. In a run of changes, the later slots
  // move when the run goes past them.
  virtual void AtInsert(int32_t index, void* item);
  // From the last item to the first: ItemRemoved, then FreeItem; exceptions
  // of either are swallowed (an item whose ItemRemoved raises is not freed,
  // but leaves the collection all the same).
  virtual void FreeAll();
  // Appends.
  virtual void Insert(void* item);
  // The first index whose item compares equal, or false with Count.
  virtual bool LinearSearch(const void* key, int32_t& index) const;
  virtual bool FindLinear(const void* key, void*& item) const;
  // Quicksort by Compare; not stable.
  virtual void Sort();
  // Binary search of a collection kept in Compare order: true with the first
  // equal item's index, or false with the index where the key would go.
  virtual bool Search(const void* key, int32_t& index) const;
  virtual bool Find(const void* key, void*& item) const;
  // Inserts at the Search position (before equal items); returns it.
  virtual int32_t SortedInsert(void* item);

 protected:
  // Frees every item, then releases the array.
  void BeforeDestruction() override;
  void QuickSort(int32_t left, int32_t right);
  // The collection holds `slots` in that order from now on, without any
  // hook: for descendants that rebuild their order in one pass (a merge of
  // many). Slots beyond them become null. REQUIRES: the capacity holds them
  // (SetCapacity first: it may fail, this does not).
  void TakeSlots(const std::vector<void*>& slots);
  // A run of changes, for an operation that inserts or takes out many items
  // one after another (best in index order, either way): until the
  // matching EndRun, AtInsert and AtDelete keep a gap (see above). Runs may
  // nest; the gap closes when the outermost one ends.
  void BeginRun() { ++runs_; }
  void EndRun();
  bool InRun() const { return runs_ > 0; }
  // Moves the later slots over the gap, if any. Descendants that touch
  // items_ themselves call it first.
  void CloseGap();

  // size() is the capacity. Slots [gapAt_, gapAt_ + gapSize_) are the gap
  // of a run of changes: item i is in slot i before it, i + gapSize_ from it
  // on. Outside a run the gap is empty.
  std::vector<void*> items_;

 private:
  size_t SlotIndex(int32_t index) const {
    return static_cast<size_t>(index) + (index >= gapAt_ ? static_cast<size_t>(gapSize_) : 0);
  }
  // The capacity that a full collection grows to: the delta more, or a
  // fifth more once the capacity exceeds five deltas; never beyond
  // MaxCapacity.
  int32_t GrownCapacity() const;
  // The gap goes to `index`: the slots in between cross it.
  void MoveGap(int32_t index);
  // AtDelete in a run: the gap goes to `index` and takes in its slot.
  void RemoveIntoGap(int32_t index);
  // AtInsert in a run: the gap goes to `index` and gives up its first slot.
  // An empty gap first takes in every free slot of the array (grown as
  // AtInsert grows it), the slots from `index` on moving to its end.
  void InsertIntoGap(int32_t index, void* item);

  int32_t count_ = 0;
  int32_t delta_ = 1;
  int32_t gapAt_ = 0;
  int32_t gapSize_ = 0;
  int32_t runs_ = 0;
  int64_t slotMoves_ = 0;
};

}  // namespace qx
