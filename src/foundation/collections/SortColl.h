// Sorted keyed collections and their items.
//
// `TSortCollection` keeps `TIdentItem`s sorted by their integer ident, with a
// duplicates policy, and owns them: clearing or freeing the collection, or
// deleting by ident, frees the items; Remove only detaches. Items that know
// their collection (GetOwnerCollection) leave it when they are freed and
// re-insert themselves when their ident changes (TIntegerID::SetIdent).
// `TIntValuesList` is a sorted list of integer tuples streamed as one string
// property. Items are copied and compared property by property through the
// published-property registry (AssignFiltered, PropertiesDiffer).
//
// Thread-safety: each TSortCollection has its own re-entrant lock, held by
// its search, insert, delete, clear and assign operations; At and AtDelete
// take no lock (hold Lock() around them). TIntValuesList is not locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/collections/BCollect.h"
#include "platform/classes/StringList.h"

namespace qx {

class TReader;
class TSortCollection;
class TWriter;

class TIdentItem : public TPersistent {
  QX_DECLARE_CLASS()

  // Item classes register a factory taking the ident
  // (`Factory<int32_t>()`): the collection creates its items with it.
  TIdentItem() = default;

  virtual int32_t GetIdent() const = 0;
  // Copies one published property from `source` (Assign does it for every
  // one): only a property with a setter or of a class type, and only when the
  // source stores it. Ordinals, floats, strings, methods, variants and 64-bit
  // integers are copied as values; persistent objects are assigned (a
  // conversion error there is ignored); other kinds are not copied.
  virtual void AssignProperty(const TPersistent& source, const TPropInfo& prop);
  // PropertiesDiffer (this, other).
  virtual bool IsDifferent(const TPersistent* other) const;
  // The collection the item belongs to; the base knows none.
  virtual TSortCollection* GetOwnerCollection() const { return nullptr; }
  // Takes the item out of its owning collection, without freeing it.
  virtual void RemoveFromCollection();
  // Class name, " #", ident.
  virtual std::string GetDisplayText() const;
  // Whether a stream writer may transfer the item.
  virtual bool CanBeTransfered(TSortCollection* collection, TWriter* writer) const;

  // From another ident item: AssignFiltered (source, no list).
  void Assign(const TPersistent* source) override;
  // Copies the published properties of the class the two share (the more
  // general of the two classes, when one inherits from the other), skipping
  // names that `names` (when given) lacks; unrelated classes raise the
  // platform's assign error.
  void AssignFiltered(const TPersistent* source, const TStringList* names);

  TPersistent* GetOwner() const override;
  // "<collection path>[<ident>]", or "<class name>(<ident>)" without one.
  std::string GetNamePath() const override;

 protected:
  // Leaves the owning collection unless it is clearing.
  void BeforeDestruction() override;

 private:
  friend class TIntegerID;
  friend class TSortCollection;
  // Set by TIntegerID, whose ident is its field (GetIdent is final there):
  // collections compare such items without calling GetIdent.
  bool identIsField_ = false;
};

class TIntegerID : public TIdentItem {
  QX_DECLARE_CLASS()

  explicit TIntegerID(int32_t ident) : ident_(ident) { identIsField_ = true; }

  // Final: collections read the field itself (TIdentItem::identIsField_).
  // An item that computes its ident derives from TIdentItem.
  int32_t GetIdent() const final { return ident_; }
  // Leaves the owning collection, stores the ident and is inserted again at
  // its new sorted place. When the collection refuses the new ident as a
  // duplicate, the item keeps its old ident and place (and DuplicateError
  // passes on).
  virtual void SetIdent(int32_t ident);

 private:
  friend class TSortCollection;
  int32_t ident_;
};

class TSortCollection : public TBCollection {
  QX_DECLARE_CLASS()

  // Capacity 128, delta 384, duplicates accepted.
  TSortCollection();

  void Lock() const { mutex_.lock(); }
  void Unlock() const { mutex_.unlock(); }

  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  // REQUIRES: null or a class inheriting from TIdentItem.
  virtual void SetItemClass(const TClassInfo* itemClass);
  const TClassInfo* ItemClass() const { return itemClass_; }
  std::string GetItemClassName() const { return itemClass_ ? itemClass_->Name() : std::string(); }

  // The item at `index`, or null.
  TIdentItem* GetItem(int32_t index) const { return ItemOf(At(index)); }
  bool SearchIdent(int32_t ident, int32_t& index) const;
  // The first item with that ident, or null (found and read under the lock).
  TIdentItem* ItemByIdent(int32_t ident) const;
  // The last index whose item has that ident, or -1.
  int32_t IndexOfIdent(int32_t ident) const;
  // ItemByIdent, looked for outwards from `index`, a guess of any value,
  // which is then set to where the item is or would go: a walk over idents
  // in order, each found near the one before, takes a few steps each where
  // a search from scratch takes log n.
  TIdentItem* ItemByIdentNear(int32_t ident, int32_t& index) const;

  // Inserts a new item of the item class with that ident: appended when its
  // ident is above the last one, else at its sorted place. Null without an
  // item class, or when the duplicates policy refuses it (the new item is
  // freed); a DuplicateError passes on after the new item is freed.
  virtual TIdentItem* AddNew(int32_t ident);
  // Mode ignore: refuses an item whose ident is present (-1, nothing
  // inserted; the caller keeps the item). Mode error: DuplicateError, -1.
  // Mode accept: before the equal ones. Returns the index.
  int32_t SortedInsert(void* item) override;
  // Raises EListError "Item with key <ident> already exists in collection
  // <collection name>".
  virtual void DuplicateError(int32_t ident);
  // Frees every item with `item`'s ident except `item` itself, takes `item`
  // out, then frees it.
  void FreeWithKey(TIdentItem* item);
  // Takes the very item out without freeing it; nothing when absent.
  void Remove(TIdentItem* item);
  // Deletes and frees every item with that ident that LoadingCanModify lets
  // go.
  virtual void DeleteIdent(int32_t ident);
  // DeleteIdent for each of the ascending, distinct `idents`, from the last
  // to the first, each call whole before the next: every override is
  // called, and every lookup and walk, from any task, sees what it sees
  // when DeleteIdent is called for each ident in turn. The removals are one
  // run of changes (TChangeRun): O(n + m) slot moves for m idents and n
  // items.
  virtual void DeleteIdents(std::span<const int32_t> idents);

  // A run of changes (TBCollection::BeginRun) from construction to
  // destruction, for work that adds or deletes many items one after
  // another, in or near ident order either way (a stream merge, a deletion
  // of many): each item goes in or out at once, through the same calls
  // (AddNew, DeleteIdent and their overrides), so that every lookup and
  // walk, from any task or thread, sees what it sees one by one, while the
  // slots between two changes move once. Searches during a run look from
  // where the last one ended. Runs nest, and the changes of other tasks and
  // threads meanwhile go through the gap too. Begins and ends under the
  // lock, from any thread.
  class TChangeRun {
   public:
    explicit TChangeRun(TSortCollection& collection);
    ~TChangeRun();
    TChangeRun(const TChangeRun&) = delete;
    TChangeRun& operator=(const TChangeRun&) = delete;

   private:
    TSortCollection& collection_;
  };

  virtual std::string GetCollectionName() const { return ClassName(); }
  // GetCollectionName, "(", count, " items)".
  virtual std::string GetDisplayText() const;
  // Copies the item class and the duplicates mode.
  virtual void AssignProperties(const TSortCollection& source);
  // Properties that differ, another count, or a pair of items that differ.
  virtual bool IsDifferent(const TSortCollection& other) const;

  // From another collection: its properties, then a new item per source item
  // assigned from it; from null: no item class and no items.
  void Assign(const TPersistent* source) override;

  // Hooks of the component-stream reader and the reference collections.
  virtual void ItemLoaded(TIdentItem* item, bool changed, bool isNew);
  virtual bool CheckChangesOnLoad(TReader* reader);
  virtual void LoadingException(TIdentItem* item, bool isNew, bool& reRaise);
  // May replace the item; false refuses the change (deleting: its removal).
  virtual bool LoadingCanModify(TIdentItem*& item, bool deleting);
  // Asked by a merge for each present item before LoadingCanModify: true
  // passes over the item for now; the reader keeps its part of the stream
  // as place `place`, for its reader to read it later
  // (TNetReader::ReadPostponedItem). The base collection postpones nothing.
  virtual bool LoadingPostpones(TIdentItem* item, size_t place);
  // Clears the reading flag.
  virtual void EndRead(TReader* reader, int32_t deletedCount);

  bool Clearing() const { return clearing_; }
  bool Reading() const { return reading_; }
  void SetReading(bool reading) { reading_ = reading; }
  bool Deleting() const { return deleting_; }
  // Stream writers working on the collection (kept by the writers).
  std::atomic<int32_t>& WritersCount() { return writersCount_; }

  // Overrides of TBCollection.
  void FreeItem(void* item) override;
  // Compares the idents of two items as signed integers.
  int32_t Compare(const void* item, const void* key) const override;
  void AtInsert(int32_t index, void* item) override;
  void FreeAll() override;
  void Insert(void* item) override { SortedInsert(item); }
  // A key that is not an ident item, or a search while clearing, gives false
  // with index 0. Every probe calls Compare. During a run of changes
  // (TChangeRun) searches, lookups by ident included, look from where the
  // last one ended, a few probes each: on a collection in Compare order
  // they find what the probe from index 0 finds.
  bool Search(const void* key, int32_t& index) const override;

 private:
  friend class TIdentItem;
  friend class TIntegerID;
  // Slots hold items as TObject pointers. Inline: every lookup converts a
  // slot.
  static TIdentItem* ItemOf(const void* slot) {
    return static_cast<TIdentItem*>(static_cast<TObject*>(const_cast<void*>(slot)));
  }
  static void* SlotOf(TIdentItem* item) { return static_cast<TObject*>(item); }
  // GetIdent, read from the field of a TIntegerID without a call.
  static int32_t IdentOf(const TIdentItem* item) {
    return item->identIsField_ ? static_cast<const TIntegerID*>(item)->ident_ : item->GetIdent();
  }
  // SearchIdent. REQUIRES: the lock is held (lookups take it once).
  bool SearchIdentLocked(int32_t ident, int32_t& index) const;
  // Search of a key that is an ident item. REQUIRES: the lock is held.
  bool SearchLocked(const void* key, int32_t& index) const;
  // The first item not below the key in Compare order, looked for outwards
  // from `index` (any value), which is set to it; whether it equals the
  // key. REQUIRES: the lock is held.
  bool SearchNear(const void* key, int32_t& index) const;
  // Remove, with the deleting flag set around it when asked.
  void RemoveItem(TIdentItem* item, bool markDeleting);
  // From `index`, the first of the items with `ident`: the slot holding
  // `item` itself, or -1. `item` is compared by address only, so it may be
  // one that another thread has freed.
  int32_t FindAmongEqual(int32_t index, int32_t ident, const TIdentItem* item) const;

  mutable std::recursive_mutex mutex_;
  TDuplicates duplicates_ = dupAccept;
  const TClassInfo* itemClass_ = nullptr;
  TOwned<TIntegerID> searchKey_;
  // Where the last search of a run of changes ended (under the lock).
  mutable int32_t runHint_ = 0;
  std::atomic<bool> clearing_ = false;
  std::atomic<bool> reading_ = false;
  std::atomic<bool> deleting_ = false;
  std::atomic<int32_t> writersCount_ = 0;
};

// Sorted, unique tuples of `width` 32-bit integers compared element by
// element. A tuple given with fewer values is padded with zeros; extra
// values are ignored. Streamed as the string property "Data": every integer
// of every tuple in order, 32-bit little-endian.
class TIntValuesList : public TBCollection {
  QX_DECLARE_CLASS()

  // Capacity 20, delta 100. REQUIRES: width >= 1.
  explicit TIntValuesList(int32_t width);

  int32_t Width() const { return width_; }
  // Inserts the tuple at its sorted place unless present.
  void AddValues(std::span<const int32_t> values);
  // AddValues for each tuple of `tuples` (Width() integers each; a short
  // last tuple is padded with zeros), in O((n + m) + m log m) for m tuples
  // added to n: sorted and merged in one pass, where adding them one by one
  // moves the list's later items for each.
  void AddManyValues(std::span<const int32_t> tuples);
  // Appends without sorting.
  void AppendValues(std::span<const int32_t> values);
  // Removes and frees the tuple when present.
  void RemoveValues(std::span<const int32_t> values);
  bool FindValues(std::span<const int32_t> values, int32_t& index) const;
  bool HasValues(std::span<const int32_t> values) const;
  void AddValues(std::initializer_list<int32_t> values) {
    AddValues(std::span(values.begin(), values.size()));
  }
  void AppendValues(std::initializer_list<int32_t> values) {
    AppendValues(std::span(values.begin(), values.size()));
  }
  void RemoveValues(std::initializer_list<int32_t> values) {
    RemoveValues(std::span(values.begin(), values.size()));
  }
  bool HasValues(std::initializer_list<int32_t> values) const {
    return HasValues(std::span(values.begin(), values.size()));
  }
  // The integer at that column of that row, or 0 outside them.
  int32_t GetValue(int32_t column, int32_t row) const;

  virtual std::string GetDataString() const;
  // Replaces the tuples with those of `data` in order (no re-sorting); bytes
  // short of a whole tuple are ignored.
  virtual void SetDataString(const std::string& data);

  // From another list: its data string (the width stays).
  void Assign(const TPersistent* source) override;
  void DefineProperties(TFiler& filer) override;

  void FreeItem(void* item) override;
  int32_t Compare(const void* item, const void* key) const override;

 private:
  // `values` cut or padded with zeros to the width.
  std::vector<int32_t> Normalized(std::span<const int32_t> values) const;
  // A new item of `values`: for width 1 the integer itself, else a block.
  void* NewItem(std::span<const int32_t> values) const;
  const int32_t* Tuple(const void* item, int32_t& single) const;

  int32_t width_;
};

// Persistent objects of the same class whose published properties differ:
// ordinals, strings (byte for byte) and 64-bit integers by value; objects by
// class, then as sort collections (IsDifferent), platform collections
// (CollectionsDiffer) or persistent objects (recursively); objects of other
// classes count as equal, and so do two null objects. Floats, methods and
// variants are not compared. Objects of different classes differ.
bool PropertiesDiffer(const TPersistent& a, const TPersistent& b);
// PropertiesDiffer, or other item classes, or other counts, or a pair of
// items that differ.
bool CollectionsDiffer(const TCollection& a, const TCollection& b);

}  // namespace qx
