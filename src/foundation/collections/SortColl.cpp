/*
 * Keeps ident items sorted in a TSortCollection and integer tuples sorted in a TIntValuesList, and
 * compares or copies persistent objects through their published properties. Inserts, deletes and
 * lookups in TSortCollection go through Search, which runs a binary probe over the slots or,
 * during a change run, a galloping SearchNear that starts from runHint_. All of them share the
 * collection's recursive mutex, so methods that already hold it can call Search, SortedInsert or
 * AddNew again. TIntegerID::SetIdent leaves the collection, changes its ident and inserts itself
 * again, all under that mutex. TIntValuesList keeps a width-1 tuple inside the slot pointer itself
 * and a wider tuple as a heap block, and converts both to and from a little-endian byte string.
 */
#include "foundation/collections/SortColl.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/classes/Assert.h"
#include "platform/classes/Filer.h"
#include "platform/text/Format.h"

namespace qx {
namespace {

// Sets an atomic flag for the lifetime of the guard.
class FlagGuard {
 public:
  // The flag is set for the guard's whole scope and cleared in the destructor, so it goes back to
  // false even when the guarded call throws.
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// tkInt64 is left out here; every caller tests it next to this check.
bool IsOrdinalKind(TTypeKind kind) {
  return kind == tkInteger || kind == tkChar || kind == tkEnumeration || kind == tkSet || kind == tkWChar;
}

bool IsStringKind(TTypeKind kind) { return kind == tkString || kind == tkLString || kind == tkWString; }

// Two nulls are equal and one null differs from anything. Because the classes must match before
// any cast, the static_cast of b to a's dynamic type is valid. The most specific kind is tried
// first; objects of any other kind count as equal.
bool ObjectsDiffer(const TObject* a, const TObject* b) {
  if (!a || !b) return a != b;
  if (&a->ClassType() != &b->ClassType()) return true;
  if (const auto* sa = dynamic_cast<const TSortCollection*>(a))
    return sa->IsDifferent(*static_cast<const TSortCollection*>(b));
  if (const auto* ca = dynamic_cast<const TCollection*>(a))
    return CollectionsDiffer(*ca, *static_cast<const TCollection*>(b));
  if (const auto* pa = dynamic_cast<const TPersistent*>(a))
    return PropertiesDiffer(*pa, *static_cast<const TPersistent*>(b));
  return false;
}

// A property without a getter never counts as different. tkWString is tested before IsStringKind,
// which also accepts it, so wide strings are compared as wide strings.
bool PropertyDiffers(const TPersistent& a, const TPersistent& b, const TPropInfo& prop) {
  if (!prop.HasGetter()) return false;
  const TTypeKind kind = prop.PropType->Kind();
  if (IsOrdinalKind(kind) || kind == tkInt64) return GetOrdProp(a, prop) != GetOrdProp(b, prop);
  if (kind == tkWString) return GetWideStrProp(a, prop) != GetWideStrProp(b, prop);
  if (IsStringKind(kind)) return GetStrProp(a, prop) != GetStrProp(b, prop);
  if (kind == tkClass) return ObjectsDiffer(GetObjectProp(a, prop), GetObjectProp(b, prop));
  return false;
}

}  // namespace

// Once the classes match, a's property list also describes b.
bool PropertiesDiffer(const TPersistent& a, const TPersistent& b) {
  if (&a.ClassType() != &b.ClassType()) return true;
  for (const TPropInfo* prop : a.ClassType().Properties())
    if (PropertyDiffers(a, b, *prop)) return true;
  return false;
}

bool CollectionsDiffer(const TCollection& a, const TCollection& b) {
  // Differences are checked from cheapest to costliest: collection properties, item class, count,
  // and only then the items, pair by pair at the same index.
  if (PropertiesDiffer(a, b) || &a.ItemClass() != &b.ItemClass() || a.Count() != b.Count()) return true;
  for (int32_t i = 0; i < a.Count(); ++i)
    if (PropertiesDiffer(*a.Items(i), *b.Items(i))) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TIdentItem

const TClassInfo& TIdentItem::StaticClassInfo() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe.
  static const TClassInfo info(TClassDef<TIdentItem>("TIdentItem", TPersistent::StaticClassInfo()));
  return info;
}

void TIdentItem::BeforeDestruction() {
  const TSortCollection* owner = GetOwnerCollection();
  // While the owner is clearing, FreeAll is already discarding the slots, and Search returns false
  // during that time in any case.
  if (owner && !owner->Clearing()) RemoveFromCollection();
  TPersistent::BeforeDestruction();
}

void TIdentItem::RemoveFromCollection() {
  // Passing true makes the owner report Deleting() while the slot is removed.
  if (TSortCollection* owner = GetOwnerCollection()) owner->RemoveItem(this, true);
}

std::string TIdentItem::GetDisplayText() const { return ClassName() + " #" + std::to_string(GetIdent()); }

bool TIdentItem::CanBeTransfered(TSortCollection*, TWriter*) const { return true; }

bool TIdentItem::IsDifferent(const TPersistent* other) const {
  // A null other always counts as different.
  return !other || PropertiesDiffer(*this, *other);
}

TPersistent* TIdentItem::GetOwner() const { return GetOwnerCollection(); }

std::string TIdentItem::GetNamePath() const {
  // For example, ident 7 in a collection whose path is "Coll" gives "Coll[7]"; an item of class
  // TIntegerID with no collection gives "TIntegerID(7)".
  if (const TSortCollection* owner = GetOwnerCollection())
    return Format("%s[%d]", {owner->GetNamePath(), GetIdent()});
  return Format("%s(%d)", {ClassName(), GetIdent()});
}

void TIdentItem::Assign(const TPersistent* source) {
  // Sources that are not ident items, null included, fall through to the base Assign.
  if (dynamic_cast<const TIdentItem*>(source)) return AssignFiltered(source, nullptr);
  TPersistent::Assign(source);
}

void TIdentItem::AssignFiltered(const TPersistent* source, const TStringList* names) {
  const TClassInfo* common = nullptr;
  if (source) {
    // When both sides have the same class, both tests pass and the second one sets common to that
    // same class.
    if (ClassType().InheritsFrom(source->ClassType())) common = &source->ClassType();
    if (source->ClassType().InheritsFrom(ClassType())) common = &ClassType();
  }
  // Both a null source and unrelated classes end up in the base Assign.
  if (!common) return TPersistent::Assign(source);
  for (const TPropInfo* prop : common->Properties())
    if (!names || names->IndexOf(prop->Name) >= 0) AssignProperty(*source, *prop);
}

void TIdentItem::AssignProperty(const TPersistent& source, const TPropInfo& prop) {
  const TTypeKind kind = prop.PropType->Kind();
  // A class-typed property with no setter still passes, because its object is assigned in place
  // instead of being replaced.
  if ((!prop.HasSetter() && kind != tkClass) || !prop.HasGetter() || !IsStoredProp(source, prop)) return;
  // tkSet, tkChar, tkWChar and tkInt64 all travel as ordinal values.
  if (IsOrdinalKind(kind) || kind == tkInt64) return SetOrdProp(*this, prop, GetOrdProp(source, prop));
  switch (kind) {
    case tkFloat: return SetFloatProp(*this, prop, GetFloatProp(source, prop));
    case tkString:
    case tkLString: return SetStrProp(*this, prop, GetStrProp(source, prop));
    case tkWString: return SetWideStrProp(*this, prop, GetWideStrProp(source, prop));
    case tkMethod: return SetMethodProp(*this, prop, GetMethodProp(source, prop));
    case tkVariant: return SetVariantProp(*this, prop, GetVariantProp(source, prop));
    case tkClass: {
      auto* target = dynamic_cast<TPersistent*>(GetObjectProp(*this, prop));
      const auto* from = dynamic_cast<const TPersistent*>(GetObjectProp(source, prop));
      // When either side's object is null or is not persistent, nothing is copied.
      if (!target || !from) return;
      try {
        target->Assign(from);
      } catch (const EConvertError&) {
        // Objects that cannot take each other's values keep their own.
      }
      return;
    }
    default: return;
  }
}

// ---------------------------------------------------------------------------
// TIntegerID

const TClassInfo& TIntegerID::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TIntegerID>("TIntegerID", TIdentItem::StaticClassInfo()).Factory<int32_t>());
  return info;
}

void TIntegerID::SetIdent(int32_t ident) {
  TSortCollection* owner = GetOwnerCollection();
  // An item with no owner has no sorted position to keep up, so the field is simply stored.
  if (!owner) {
    ident_ = ident;
    return;
  }
  // The lock is held across the removal and the re-insert, so any locked lookup sees the item
  // either at its old place or at its new one. Because the mutex is recursive, RemoveItem and
  // SortedInsert can lock it again.
  std::lock_guard lock(owner->mutex_);
  // Removal has to come first: RemoveItem searches by the current ident, and after the exchange it
  // would look under the new ident and miss the item.
  RemoveFromCollection();
  const int32_t old = std::exchange(ident_, ident);
  // A collection that refuses the new ident (a duplicate) would otherwise
  // lose the item: it goes back under its old ident, and the refusal
  // (DuplicateError) passes on.
  const auto restore = [&] {
    ident_ = old;
    owner->SortedInsert(this);
  };
  try {
    // Under dupIgnore the refusal comes back as -1 with no exception. For example, with idents 3
    // and 5 under dupError, SetIdent(5) on item 3 throws inside SortedInsert; the catch puts 3
    // back, re-inserts the item and rethrows.
    if (owner->SortedInsert(this) < 0) restore();
  } catch (...) {
    restore();
    throw;
  }
}

// ---------------------------------------------------------------------------
// TSortCollection

const TClassInfo& TSortCollection::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TSortCollection>("TSortCollection", TBCollection::StaticClassInfo()).Factory<>());
  return info;
}

// searchKey_ is an ownerless item that is reused as the key for every ident lookup, so a lookup
// allocates nothing.
TSortCollection::TSortCollection() : TBCollection(128, 384), searchKey_(new TIntegerID(0)) {}

void TSortCollection::SetItemClass(const TClassInfo* itemClass) {
  QX_ASSERT(!itemClass || itemClass->InheritsFrom(TIdentItem::StaticClassInfo()),
            "TSortCollection.SetItemClass: not an ident item class");
  itemClass_ = itemClass;
}

// A slot holds a TObject pointer, and ItemOf turns it back into the item before freeing it.
void TSortCollection::FreeItem(void* item) { FreeObject(ItemOf(item)); }

int32_t TSortCollection::Compare(const void* item, const void* key) const {
  const int32_t a = IdentOf(ItemOf(item));
  const int32_t b = IdentOf(ItemOf(key));
  // Comparing instead of subtracting avoids overflow; for example INT32_MIN - 1 would wrap around.
  return a < b ? -1 : b < a ? 1 : 0;
}

void TSortCollection::AtInsert(int32_t index, void* item) {
  std::lock_guard lock(mutex_);
  TBCollection::AtInsert(index, item);
}

void TSortCollection::FreeAll() {
  std::lock_guard lock(mutex_);
  // For the length of the clear, Search and the ident lookups return false, and items that are
  // being freed skip removing themselves.
  FlagGuard clearing(clearing_);
  TBCollection::FreeAll();
}

bool TSortCollection::Search(const void* key, int32_t& index) const {
  std::lock_guard lock(mutex_);
  // Index 0 is set first, so every failure path reports 0.
  index = 0;
  const auto* item = dynamic_cast<const TIdentItem*>(static_cast<const TObject*>(key));
  if (!item || clearing_) return false;
  return SearchLocked(key, index);
}

bool TSortCollection::SearchLocked(const void* key, int32_t& index) const {
  // Outside a run, the slots are probed directly through items_.
  if (!InRun()) {
    // TBCollection::Search's probe, written where the compiler knows the
    // collection for a sort collection: it may guess this class's Compare
    // (and check the guess at each call). Outside a run of changes the
    // slots have no gap.
    return SearchProbe(
        Count(), [this, key](int32_t i) { return Compare(items_[static_cast<size_t>(i)], key); }, index);
  }
  // The hint moves with each search. Because TChangeRun starts it at Count(), a descending series
  // of lookups finds each key close to the previous one.
  index = runHint_;
  const bool found = SearchNear(key, index);
  runHint_ = index;
  return found;
}

// Worked example with idents [1,3,5,7,9,11,13,15], key 11 and index 0: lo moves to 1, then 2, then
// 4 while step doubles to 4. The probe at 7 (15) is not below the key, so hi=7. The binary search
// narrows [4,7] to 5, which equals the key.
bool TSortCollection::SearchNear(const void* key, int32_t& index) const {
  const int32_t count = Count();
  const auto below = [&](int32_t i) { return Compare(At(i), key) < 0; };
  // Steps that double, from the guess towards the key, bracket the first
  // item not below it in [lo, hi]; a binary search finds it there.
  int32_t lo = std::clamp(index, 0, count);
  int32_t hi = lo;
  int32_t step = 1;
  if (lo < count && below(lo)) {
    ++lo;
    while (lo + step - 1 < count && below(lo + step - 1)) {
      lo += step;
      step *= 2;
    }
    hi = std::min(lo + step - 1, count);
  } else {
    // When the guess is not below the key, the walk goes backwards instead, doubling its step
    // while the items stay at or above the key.
    while (hi - step >= 0 && !below(hi - step)) {
      hi -= step;
      step *= 2;
    }
    lo = std::max(hi - step + 1, 0);
  }
  // Throughout the search, the items before lo are below the key and the item at hi is not.
  while (lo < hi) {
    const int32_t middle = lo + (hi - lo) / 2;
    if (below(middle))
      lo = middle + 1;
    else
      hi = middle;
  }
  index = lo;
  // lo == count means every item is below the key.
  return lo < count && Compare(At(lo), key) == 0;
}

int32_t TSortCollection::SortedInsert(void* item) {
  std::lock_guard lock(mutex_);
  int32_t index = 0;
  // Search locks the mutex again, which the recursive mutex allows. In accept mode it stops at the
  // first equal item, and the new item goes in at that index.
  if (Search(item, index)) {
    if (duplicates_ == dupIgnore) return -1;
    if (duplicates_ == dupError) {
      DuplicateError(ItemOf(item)->GetIdent());
      // This return is reached only when an override of DuplicateError does not throw.
      return -1;
    }
  }
  // The base AtInsert is called directly because the lock is already held.
  TBCollection::AtInsert(index, item);
  return index;
}

void TSortCollection::DuplicateError(int32_t ident) {
  throw EListError("Item with key " + std::to_string(ident) + " already exists in collection " +
                   GetCollectionName());
}

bool TSortCollection::SearchIdent(int32_t ident, int32_t& index) const {
  std::lock_guard lock(mutex_);
  return SearchIdentLocked(ident, index);
}

bool TSortCollection::SearchIdentLocked(int32_t ident, int32_t& index) const {
  index = 0;
  if (clearing_) return false;
  // The key belongs to no collection, so its ident is set in place.
  searchKey_->ident_ = ident;
  return SearchLocked(SlotOf(searchKey_.get()), index);
}

TIdentItem* TSortCollection::ItemByIdent(int32_t ident) const {
  std::lock_guard lock(mutex_);
  int32_t index = 0;
  // The lock covers both the search and GetItem, so the index cannot go stale between them.
  return SearchIdentLocked(ident, index) ? GetItem(index) : nullptr;
}

TIdentItem* TSortCollection::ItemByIdentNear(int32_t ident, int32_t& index) const {
  std::lock_guard lock(mutex_);
  if (clearing_) {
    index = 0;
    return nullptr;
  }
  searchKey_->ident_ = ident;
  // SearchNear is used even outside a run, and it starts from the caller's guess.
  return SearchNear(SlotOf(searchKey_.get()), index) ? GetItem(index) : nullptr;
}

int32_t TSortCollection::IndexOfIdent(int32_t ident) const {
  std::lock_guard lock(mutex_);
  // The scan runs backwards from the end and does not rely on sort order, so it costs O(n).
  for (int32_t i = Count() - 1; i >= 0; --i)
    if (GetItem(i)->GetIdent() == ident) return i;
  return -1;
}

TIdentItem* TSortCollection::AddNew(int32_t ident) {
  if (!itemClass_) return nullptr;
  // The item is created before the lock is taken, so the factory runs unlocked.
  auto* item = static_cast<TIdentItem*>(itemClass_->Create<int32_t>(ident));
  try {
    std::lock_guard lock(mutex_);
    // An ident above the last one is appended with no search. An ident equal to the last one goes
    // through SortedInsert, so the duplicates policy applies to it.
    if (Count() == 0 || GetItem(Count() - 1)->GetIdent() < ident) {
      TBCollection::AtInsert(Count(), SlotOf(item));
    } else if (SortedInsert(SlotOf(item)) < 0) {
      item->Free();
      return nullptr;
    }
  } catch (...) {
    // If anything throws, whether the insert or DuplicateError, the new item is freed before the
    // exception passes on.
    item->Free();
    throw;
  }
  return item;
}

TSortCollection::TChangeRun::TChangeRun(TSortCollection& collection) : collection_(collection) {
  std::lock_guard lock(collection_.mutex_);
  // Only the outermost run resets the hint; a nested run keeps the hint where it is.
  if (!collection_.InRun()) collection_.runHint_ = collection_.Count();
  collection_.BeginRun();
}

TSortCollection::TChangeRun::~TChangeRun() {
  std::lock_guard lock(collection_.mutex_);
  collection_.EndRun();
}

void TSortCollection::DeleteIdents(std::span<const int32_t> idents) {
  const TChangeRun run(*this);
  // Going from last to first, each ident is found just below the one before, starting from the
  // hint at Count().
  for (size_t i = idents.size(); i-- > 0;) DeleteIdent(idents[i]);
}

int32_t TSortCollection::FindAmongEqual(int32_t index, int32_t ident, const TIdentItem* item) const {
  for (; index < Count(); ++index) {
    const TIdentItem* at = GetItem(index);
    // Items are matched by address only, so the pointer is never dereferenced for the match.
    if (at == item) return index;
    if (at->GetIdent() != ident) break;
  }
  return -1;
}

void TSortCollection::FreeWithKey(TIdentItem* item) {
  if (!item) return;
  {
    std::lock_guard lock(mutex_);
    int32_t index = 0;
    // Each pass finds the first item with the ident and removes it. For example, with [4,4,4] and
    // the middle item as the argument, all three slots go, and only the first and third items are
    // freed here.
    while (Search(SlotOf(item), index)) {
      TIdentItem* found = GetItem(index);
      AtDelete(index);
      if (found != item) FreeItem(SlotOf(found));
    }
  }
  // The item is freed after the lock is released. By then its slot is gone, so its own removal
  // finds nothing.
  item->Free();
}

void TSortCollection::Remove(TIdentItem* item) { RemoveItem(item, false); }

void TSortCollection::RemoveItem(TIdentItem* item, bool markDeleting) {
  std::lock_guard lock(mutex_);
  int32_t index = 0;
  if (!item || !Search(SlotOf(item), index)) return;
  // Under dupAccept several items can share the ident, so the exact one is found by address. Under
  // the other modes, the ident's single slot must hold this item.
  if (duplicates_ == dupAccept) {
    index = FindAmongEqual(index, item->GetIdent(), item);
    if (index < 0) return;
  } else {
    QX_ASSERT(GetItem(index) == item, "TSortCollection.Remove: another item holds the ident");
  }
  // The guard clears deleting_ even when AtDelete throws.
  if (!markDeleting) return AtDelete(index);
  FlagGuard deleting(deleting_);
  AtDelete(index);
}

void TSortCollection::DeleteIdent(int32_t ident) {
  // The loop repeats until no item with the ident remains, or until the hook refuses.
  while (true) {
    TIdentItem* item = nullptr;
    {
      std::lock_guard lock(mutex_);
      int32_t index = 0;
      if (!SearchIdent(ident, index)) return;
      item = GetItem(index);
    }
    // The hook may wait for other tasks, so it runs without the lock; by
    // then another thread may have freed the item, so it is looked for
    // again by address only.
    if (!LoadingCanModify(item, true)) return;
    std::lock_guard lock(mutex_);
    int32_t index = 0;
    if (!SearchIdent(ident, index)) return;
    index = FindAmongEqual(index, ident, item);
    if (index < 0) return;
    {
      FlagGuard deleting(deleting_);
      AtDelete(index);
    }
    // The item is freed after deleting_ is cleared, while the lock is still held; its
    // BeforeDestruction no longer finds a slot.
    FreeItem(SlotOf(item));
  }
}

std::string TSortCollection::GetDisplayText() const {
  return GetCollectionName() + "(" + std::to_string(Count()) + " items)";
}

void TSortCollection::AssignProperties(const TSortCollection& source) {
  SetItemClass(source.itemClass_);
  duplicates_ = source.duplicates_;
}

bool TSortCollection::IsDifferent(const TSortCollection& other) const {
  if (PropertiesDiffer(*this, other) || Count() != other.Count()) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->IsDifferent(other.GetItem(i))) return true;
  return false;
}

void TSortCollection::Assign(const TPersistent* source) {
  if (source == this) return;
  if (!source) {
    itemClass_ = nullptr;
    // A null source clears the item class and then frees every item.
    return FreeAll();
  }
  const auto* other = dynamic_cast<const TSortCollection*>(source);
  if (!other) return TBCollection::Assign(source);
  // The properties are copied first, so that AddNew creates items of the source's item class.
  // Source items that the duplicates policy refuses are skipped. The source's lock is not taken.
  AssignProperties(*other);
  FreeAll();
  std::lock_guard lock(mutex_);
  for (int32_t i = 0; i < other->Count(); ++i) {
    const TIdentItem* from = other->GetItem(i);
    if (TIdentItem* item = AddNew(from->GetIdent())) item->Assign(from);
  }
}

// These default hooks record nothing and allow every change.
void TSortCollection::ItemLoaded(TIdentItem*, bool, bool) {}
bool TSortCollection::CheckChangesOnLoad(TReader*) { return false; }
void TSortCollection::LoadingException(TIdentItem*, bool, bool&) {}
bool TSortCollection::LoadingCanModify(TIdentItem*&, bool) { return true; }
bool TSortCollection::LoadingPostpones(TIdentItem*, size_t) {
  return false;
}
void TSortCollection::EndRead(TReader*, int32_t) { reading_ = false; }

// ---------------------------------------------------------------------------
// TIntValuesList

const TClassInfo& TIntValuesList::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TIntValuesList>("TIntValuesList", TBCollection::StaticClassInfo()).Factory<int32_t>());
  return info;
}

TIntValuesList::TIntValuesList(int32_t width) : TBCollection(20, 100), width_(width) {
  QX_ASSERT(width >= 1, "TIntValuesList.Create: width must be at least 1");
}

// For example, with width 3, {7} becomes {7,0,0} and {1,2,3,4} becomes {1,2,3}.
std::vector<int32_t> TIntValuesList::Normalized(std::span<const int32_t> values) const {
  std::vector<int32_t> tuple(static_cast<size_t>(width_));
  std::copy_n(values.begin(), std::min(values.size(), tuple.size()), tuple.begin());
  return tuple;
}

void* TIntValuesList::NewItem(std::span<const int32_t> values) const {
  const std::vector<int32_t> tuple = Normalized(values);
  // A width-1 tuple lives in the pointer value itself and allocates nothing, which is why FreeItem
  // frees only when the width is above 1.
  if (width_ == 1) return reinterpret_cast<void*>(static_cast<intptr_t>(tuple[0]));
  auto* block = new int32_t[tuple.size()];
  std::copy(tuple.begin(), tuple.end(), block);
  return block;
}

const int32_t* TIntValuesList::Tuple(const void* item, int32_t& single) const {
  if (width_ > 1) return static_cast<const int32_t*>(item);
  // single holds the unpacked integer, so callers get a pointer for any width. It must outlive
  // every use of the returned pointer.
  single = static_cast<int32_t>(reinterpret_cast<intptr_t>(item));
  return &single;
}

void TIntValuesList::FreeItem(void* item) {
  if (width_ > 1) delete[] static_cast<int32_t*>(item);
}

// Column by column, the first column that differs decides: (1,5) sorts before (2,0).
int32_t TIntValuesList::Compare(const void* item, const void* key) const {
  int32_t a1 = 0, b1 = 0;
  const int32_t* a = Tuple(item, a1);
  const int32_t* b = Tuple(key, b1);
  for (int32_t i = 0; i < width_; ++i) {
    if (a[i] < b[i]) return -1;
    if (b[i] < a[i]) return 1;
  }
  return 0;
}

bool TIntValuesList::FindValues(std::span<const int32_t> values, int32_t& index) const {
  // key stays alive until Search returns, because for wider lists Search reads its data.
  std::vector<int32_t> key = Normalized(values);
  // The key takes an item's form: the integer itself for width 1.
  return Search(width_ == 1 ? reinterpret_cast<void*>(static_cast<intptr_t>(key[0])) : key.data(), index);
}

bool TIntValuesList::HasValues(std::span<const int32_t> values) const {
  int32_t index = 0;
  return FindValues(values, index);
}

void TIntValuesList::AddValues(std::span<const int32_t> values) {
  if (!HasValues(values)) SortedInsert(NewItem(values));
}

void TIntValuesList::AppendValues(std::span<const int32_t> values) { Insert(NewItem(values)); }

void TIntValuesList::AddManyValues(std::span<const int32_t> tuples) {
  const auto width = static_cast<size_t>(width_);
  std::vector<int32_t> flat(tuples.begin(), tuples.end());
  // The input is rounded up to whole tuples: 5 integers at width 2 make 6, so {3,1,1,2,3} gives
  // the rows (3,1), (1,2) and (3,0).
  flat.resize((flat.size() + width - 1) / width * width, 0);
  const auto row = [&flat, width](size_t index) { return flat.data() + index * width; };
  const auto less = [width, &row](size_t a, size_t b) {
    return std::lexicographical_compare(row(a), row(a) + width, row(b), row(b) + width);
  };
  std::vector<size_t> order(flat.size() / width);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Row indices are sorted instead of the rows themselves. For the example above the order is 1,
  // 2, 0.
  std::sort(order.begin(), order.end(), less);
  // The key form of a new tuple, as Compare takes it.
  const auto key = [this, &row](size_t index) -> const void* {
    return width_ == 1 ? reinterpret_cast<const void*>(static_cast<intptr_t>(*row(index))) : row(index);
  };

  std::vector<void*> merged;
  merged.reserve(static_cast<size_t>(Count()) + order.size());
  std::vector<void*> added;
  try {
    int32_t existing = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      // In a sorted order, a row that is not less than the row before it is equal to it.
      if (k > 0 && !less(order[k - 1], order[k])) continue;  // a duplicate among the new ones
      int order0 = 1;
      // Existing items below the new tuple are copied to merged in passing. order0 stays at 1 once
      // the list is used up.
      while (existing < Count() && (order0 = Compare(At(existing), key(order[k]))) < 0)
        merged.push_back(At(existing++));
      if (existing < Count() && order0 == 0) continue;  // already present
      added.push_back(NewItem(std::span(row(order[k]), width)));
      merged.push_back(added.back());
    }
    while (existing < Count()) merged.push_back(At(existing++));
    // Every new item is allocated before any slot changes, so a throw frees those items and leaves
    // the list untouched.
    QX_ASSERT(merged.size() <= static_cast<size_t>(MaxCapacity),
              "TIntValuesList.AddManyValues: too many tuples");
    SetCapacity(static_cast<int32_t>(merged.size()));
  } catch (...) {
    for (void* item : added) FreeItem(item);
    throw;
  }
  // The slots are replaced in one step, and only then is each new item reported as inserted.
  TakeSlots(merged);
  for (void* item : added) ItemInserted(item);
}

void TIntValuesList::RemoveValues(std::span<const int32_t> values) {
  int32_t index = 0;
  // AtFree removes the slot and also frees the item.
  if (FindValues(values, index)) AtFree(index);
}

int32_t TIntValuesList::GetValue(int32_t column, int32_t row) const {
  // Any column or row outside the list gives 0 rather than an error.
  if (column < 0 || column >= width_ || row < 0 || row >= Count()) return 0;
  int32_t single = 0;
  return Tuple(At(row), single)[column];
}

std::string TIntValuesList::GetDataString() const {
  std::string data;
  data.reserve(static_cast<size_t>(Count()) * static_cast<size_t>(width_) * 4);
  for (int32_t row = 0; row < Count(); ++row) {
    int32_t single = 0;
    const int32_t* tuple = Tuple(At(row), single);
    for (int32_t column = 0; column < width_; ++column) {
      const auto v = static_cast<uint32_t>(tuple[column]);
      // The low byte is written first, so 0x01020304 becomes the bytes 04 03 02 01.
      for (int shift = 0; shift < 32; shift += 8) data += static_cast<char>(v >> shift);
    }
  }
  return data;
}

void TIntValuesList::SetDataString(const std::string& data) {
  const auto read = [&data](size_t at) {
    uint32_t v = 0;
    // The bytes are read from at+3 down to at, which rebuilds the value that GetDataString wrote.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    return static_cast<int32_t>(v);
  };
  const size_t tupleBytes = static_cast<size_t>(width_) * 4;
  // The row count is rounded down, so trailing bytes short of a whole tuple are dropped, and it is
  // capped at MaxCapacity.
  const auto rows = static_cast<int32_t>(std::min<size_t>(data.size() / tupleBytes, MaxCapacity));
  if (width_ == 1) {
    // At width 1 the slots are written directly. The old items need no freeing because FreeItem
    // frees nothing at this width.
    SetCount(rows);
    for (int32_t row = 0; row < rows; ++row)
      items_[static_cast<size_t>(row)] =
          reinterpret_cast<void*>(static_cast<intptr_t>(read(static_cast<size_t>(row) * 4)));
    return;
  }
  // At larger widths the old blocks are freed and each row is added in stream order.
  FreeAll();
  SetCapacity(rows);
  std::vector<int32_t> tuple(static_cast<size_t>(width_));
  for (int32_t row = 0; row < rows; ++row) {
    for (int32_t column = 0; column < width_; ++column)
      tuple[static_cast<size_t>(column)] =
          read(static_cast<size_t>(row) * tupleBytes + static_cast<size_t>(column) * 4);
    Insert(NewItem(tuple));
  }
}

void TIntValuesList::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TIntValuesList*>(source);
  if (!other) return TBCollection::Assign(source);
  // A source with another width has its bytes cut again by this list's width.
  if (other != this) SetDataString(other->GetDataString());
}

void TIntValuesList::DefineProperties(TFiler& filer) {
  TBCollection::DefineProperties(filer);
  // The tuples are streamed as the single string property "Data", through SetDataString on reading
  // and GetDataString on writing.
  filer.DefineProperty(
      "Data", [this](TReader& reader) { SetDataString(reader.ReadString()); },
      [this](TWriter& writer) { writer.WriteString(GetDataString()); }, true);
}

}  // namespace qx
