// Lock lists of the reference collections.
#include "reference/LockList.h"

#include <mutex>

#include "platform/classes/Assert.h"
#include "reference/referent.h"

namespace qx {

namespace {

// Holds a sorted collection's own lock for a scope.
class TableLock {
 public:
  // The lock is released in the destructor, so an early return or an exception inside an operation
  // still frees it. Every method takes the master table's lock before the list's own.
  explicit TableLock(const TSortCollection& table) : table_(table) { table_.Lock(); }
  ~TableLock() { table_.Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  const TSortCollection& table_;
};

// The master tables and the station lists share this setup. dupError makes a second entry for the
// same ident raise, and the item class makes AddNew create TLockItem objects.
void PrepareTable(TSortCollection& table) {
  table.SetCapacity(10);
  table.SetDelta(10);
  table.SetDuplicates(dupError);
  table.SetItemClass(&TLockItem::StaticClassInfo());
}

}  // namespace

const TClassInfo& TLockItem::StaticClassInfo() {
  // The factory takes an int32_t ident; NewEntry relies on it when it casts AddNew's result to
  // TLockItem*.
  static const TClassInfo info(
      TClassDef<TLockItem>("TLockItem", TIntegerID::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// The caller owns the returned table.
TSortCollection* NewMasterLockTable() {
  auto* table = new TSortCollection();
  PrepareTable(*table);
  return table;
}

const TClassInfo& TLockList::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TLockList>("TLockList", TSortCollection::StaticClassInfo()));
  return info;
}

TLockList::TLockList(TReferentCollection& collection) : TLockList(collection.MasterLockTable()) {}

TLockList::TLockList(TSortCollection& masterTable) : master_(masterTable) {
  PrepareTable(*this);
}

TLockItem* TLockList::NewEntry(TSortCollection& table, int32_t ident, uint8_t mode) {
  // Because duplicates raise, each caller checks with Own or Master that the ident is absent
  // before calling this.
  auto* entry = static_cast<TLockItem*>(table.AddNew(ident));
  entry->Mode = mode;
  return entry;
}

bool TLockList::AddWeakLock(int32_t ident) {
  TableLock masterLock(master_);
  TableLock ownLock(*this);
  // There are three cases. If both entries exist, the counts are raised; this also applies while
  // this station holds the record lock. If only the master exists, another station holds the lock,
  // and it is shared only if it is weak. If neither exists, both entries are created weak.
  TLockItem* master = Master(ident);
  TLockItem* own = Own(ident);
  if (master && own) {
    QX_ASSERT(master->Mode == own->Mode, "standart\\referent");
  } else if (master) {
    if (!master->IsWeak()) return false;
    own = NewEntry(*this, ident, TLockItem::kWeak);
  } else {
    master = NewEntry(master_, ident, TLockItem::kWeak);
    own = NewEntry(*this, ident, TLockItem::kWeak);
  }
  ++master->WeakCount;
  ++own->WeakCount;
  return true;
}

bool TLockList::AddRecordLock(int32_t ident, bool& acquired) {
  TableLock masterLock(master_);
  TableLock ownLock(*this);
  TLockItem* master = Master(ident);
  // With no master entry, nobody holds the ident, so record entries are created in both tables.
  if (!master) {
    NewEntry(master_, ident, TLockItem::kRecord);
    NewEntry(*this, ident, TLockItem::kRecord);
    acquired = true;
    return true;
  }
  TLockItem* own = Own(ident);
  // A master entry without one of our own means another station holds the lock.
  if (!own) return false;
  acquired = master->IsWeak();
  if (!master->IsWeak()) return true;
  // An upgrade is allowed only when every weak lock on the ident is this station's. For example, a
  // master count of 3 against our count of 2 is refused.
  if (own->WeakCount != master->WeakCount) return false;
  master->Mode = TLockItem::kRecord;
  own->Mode = TLockItem::kRecord;
  return true;
}

bool TLockList::UnlockWeak(int32_t ident) {
  TableLock masterLock(master_);
  TableLock ownLock(*this);
  TLockItem* own = Own(ident);
  if (!own || own->WeakCount == 0) return false;
  // While other weak locks remain, or the record lock is still held, only the counts go down.
  // Freeing the entry on its last weak lock also updates the master through FreeItem.
  if (own->WeakCount > 1 || !own->IsWeak()) {
    --own->WeakCount;
    if (TLockItem* master = Master(ident)) --master->WeakCount;
  } else {
    FreeOwn(own);
  }
  return true;
}

bool TLockList::UnlockRecord(int32_t ident) {
  TableLock masterLock(master_);
  TableLock ownLock(*this);
  TLockItem* own = Own(ident);
  if (!own || own->IsWeak()) return false;
  // A record lock taken over outstanding weak locks falls back to weak in both tables, and the
  // counts are kept.
  if (own->WeakCount > 0) {
    own->Mode = TLockItem::kWeak;
    if (TLockItem* master = Master(ident)) master->Mode = TLockItem::kWeak;
  } else {
    FreeOwn(own);
  }
  return true;
}

bool TLockList::IsRecordWriteLock(int32_t ident) const {
  // Only this station's entry is consulted.
  const TLockItem* own = Own(ident);
  return own && own->Mode == TLockItem::kRecord;
}

bool TLockList::IsRecordWeakLock(int32_t ident) const {
  const TLockItem* own = Own(ident);
  return own && own->Mode == TLockItem::kWeak;
}

void TLockList::FreeOwn(TLockItem* own) {
  // The entry is taken out of this list first; FreeItem then settles the master entry and destroys
  // the item.
  Remove(own);
  FreeItem(static_cast<TObject*>(own));
}

void TLockList::FreeItem(void* item) {
  auto* own = static_cast<TLockItem*>(static_cast<TObject*>(item));
  {
    TableLock masterLock(master_);
    if (TLockItem* master = Master(own->GetIdent())) {
      // The station's whole share is subtracted. For example, a master count of 3 with our count
      // of 2 leaves 1, and the master entry stays while it is weak and that count is above zero.
      master->WeakCount -= own->WeakCount;
      if (!master->IsWeak() || master->WeakCount <= 0) {
        master_.Remove(master);
        master->Free();
      }
    }
  }
  // The base class destroys the item only after the master entry has been adjusted.
  TSortCollection::FreeItem(item);
}

void TLockList::FreeAll() {
  // The master table's lock first, as every operation takes it.
  TableLock masterLock(master_);
  // With the master lock held for the whole clear, other threads see all of this station's master
  // shares released in one step.
  TSortCollection::FreeAll();
}

}  // namespace qx
