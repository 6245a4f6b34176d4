// Lock lists: which station holds which lock on which item of a collection.
//
// A weak (shared) lock may be held by many stations at once, a record
// (exclusive) lock by one. Every lock is kept twice: in the collection's
// master lock table (one entry per locked item with the total weak count)
// and in the lock list of the owning station (its own count). The two stay
// in step: an ident has a station entry only while it has a master entry of
// the same mode, the master's weak count is the sum of the stations' counts,
// and one station at most holds a record lock.
//
// Thread-safety: every operation runs under the master table's lock (taken
// before the list's own), so the two updates of one operation are one step
// for any other thread; stations may lock from different threads at once.
// Refused locks are told by a false result only; the callers report them.
#pragma once

#include <cstdint>

#include "foundation/collections/SortColl.h"

namespace qx {

class TReferentCollection;

class TLockItem : public TIntegerID {
  QX_DECLARE_CLASS()

  static constexpr uint8_t kRecord = 0;
  static constexpr uint8_t kWeak = 1;

  explicit TLockItem(int32_t ident) : TIntegerID(ident) {}

  uint8_t Mode = kWeak;
  int32_t WeakCount = 0;

  bool IsWeak() const { return Mode == kWeak; }
};

// A master lock table: sorted TLockItems, capacity 10, growth 10, duplicates
// raise.
TSortCollection* NewMasterLockTable();

class TLockList : public TSortCollection {
  QX_DECLARE_CLASS()

  // The list of one station of `collection`, or over a master table of its
  // own (which must outlive the list).
  explicit TLockList(TReferentCollection& collection);
  explicit TLockList(TSortCollection& masterTable);

  bool AddWeakLock(int32_t ident);
  // False when another station holds a lock that keeps the record lock
  // away; `acquired` tells whether the entry was weak (or missing) before.
  bool AddRecordLock(int32_t ident, bool& acquired);
  bool UnlockWeak(int32_t ident);
  bool UnlockRecord(int32_t ident);
  bool IsRecordWriteLock(int32_t ident) const;
  bool IsRecordWeakLock(int32_t ident) const;

  // Releases the master entry's share of a freed entry (also when the list
  // is cleared or freed).
  void FreeItem(void* item) override;
  void FreeAll() override;

 private:
  TLockItem* Own(int32_t ident) const { return static_cast<TLockItem*>(ItemByIdent(ident)); }
  TLockItem* Master(int32_t ident) const { return static_cast<TLockItem*>(master_.ItemByIdent(ident)); }
  static TLockItem* NewEntry(TSortCollection& table, int32_t ident, uint8_t mode);
  // Frees this list's entry, which releases the master's share.
  void FreeOwn(TLockItem* own);

  TSortCollection& master_;
};

}  // namespace qx
