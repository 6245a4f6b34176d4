// The framework's side of data providers: the collection base class that
// reports duplicates met while a stream is read, the routing of item reads
// and writes to a provider's node for the item class, the provider's busy
// mark around blob calls and its bulk counter.
//
// Providers and nodes are host objects; these abstract classes are what the
// framework requires of them. An item can give its own key values by
// answering IItemKeys (found with dynamic_cast).
//
// Thread-safety: a provider belongs to its collection, whose provider
// section serialises the items' access to it; the routines below take no
// lock. The busy bit is a mark, not a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Interfaced.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"

namespace qx {

class TDataProvider;
class TReferentCollection;
class TReferentItem;

// Key values of an item for the provider.
using TItemKeys = std::vector<int32_t>;

// The base of reference collections: duplicates raise, except while a stream
// is read, when they are reported (code 381) and the item is ignored.
class TFieldedSortCollection : public TSortCollection {
  QX_DECLARE_CLASS()

  TFieldedSortCollection();

  void DuplicateError(int32_t ident) override;
  // The provider's field name of a property: the name unchanged.
  virtual std::string GetFieldName(const std::string& name) const { return name; }
};

// The callback a provider hands each node it opens.
using TProviderCallback = void (*)(void* data, int32_t event, TObject* sender);

// One node of a provider: serves one item class. Node classes register
// `Factory<>()`.
class TProviderNode : public TObject {
  QX_DECLARE_CLASS()

  TProviderNode() = default;

  const TClassInfo* ItemClass() const { return itemClass_; }
  // Empty until the node is bound to the provider's fields.
  std::vector<int32_t> FieldMap;
  TProviderNode* Next = nullptr;

  // Opens the node for `itemClass`; a node that can serve the class fills
  // FieldMap.
  virtual void Open(const TClassInfo* itemClass, TDataProvider& provider, int32_t flags,
                    TProviderCallback callback, void* callbackData);
  virtual void ReadItem(TReferentItem& item) = 0;
  virtual void WriteItem(TReferentItem& item) = 0;
  // Lets go of the provider's tables (the provider is being closed).
  virtual void Release() {}

 protected:
  ~TProviderNode() override = default;

 private:
  const TClassInfo* itemClass_ = nullptr;
};

class TDataProvider : public TObject {
  QX_DECLARE_CLASS()

  TDataProvider() = default;

  // State bit set by the provider itself: hold its items back, any item may
  // be sent.
  static constexpr uint8_t kHold = 1;
  static constexpr uint8_t kBusy = 2;  // state bit: inside a blob call

  TProviderNode* Nodes = nullptr;  // most recently used first
  int32_t BulkCount = 0;
  uint8_t State = 0;
  TProviderCallback Callback = nullptr;
  void* CallbackData = nullptr;

  // The node class (a TProviderNode descendant with `Factory<>()`) that
  // serves `itemClass`, or null.
  virtual const TClassInfo* NodeClass(const TClassInfo& itemClass) = 0;

  // Operations the collections call.
  virtual bool IsOpen() = 0;
  virtual void SetOpen(bool open) = 0;
  virtual uint32_t ReadDataVersion() = 0;
  virtual void WriteDataVersion(uint32_t version) = 0;
  virtual int32_t NewIdent(TReferentCollection& collection) = 0;
  virtual bool First() = 0;
  virtual bool Next() = 0;
  virtual bool StepRepeatedKey() = 0;
  virtual TItemKeys KeyValues() = 0;
  virtual bool ReadStream(std::string& data) = 0;
  virtual void WriteStream(TReferentCollection& collection, bool full) = 0;
  virtual bool KeepsRecords() = 0;
  virtual void BlobFieldNames(TStringList& names) = 0;
  virtual std::string Name() = 0;

  // Record operations of a table provider (the items' access runs inside
  // the collection's provider section). The base keeps no records: nothing
  // is found, appending and deleting do nothing.
  // Makes the record with these key values current; false when none.
  virtual bool Locate(const TItemKeys& /*keys*/) { return false; }
  // Appends a record with the key values and makes it current.
  virtual void Append(const TItemKeys& /*keys*/) {}
  // Deletes the current record.
  virtual void DeleteRecord() {}
  // Writes the item into the current record (`isNew`: it was just
  // appended); `write` fills the record's fields.
  virtual void WriteRecord(TReferentItem& /*item*/, bool /*isNew*/, const std::function<void()>& write) { write(); }
  // A stream provider is told that its collection changed.
  virtual void CollectionChanged(TReferentCollection& /*collection*/) {}
  // Empties the provider's table (ZapTable).
  virtual void EmptyTable() {}

  // Blob fields: prepared before parts are written into one, and opened
  // and closed around the records a server sends for one. The base needs
  // nothing.
  virtual void PrepareBlobField(TReferentCollection& /*collection*/, const std::string& /*field*/) {}
  virtual void BeginBlobField(TReferentCollection& /*collection*/, const std::string& /*field*/) {}
  virtual void EndBlobField(TReferentCollection& /*collection*/, const std::string& /*field*/) {}

  // Blob operations, for the record with the key values: a read gives
  // `count` bytes (-1: all) from `offset` and whether more follow, false
  // when the record is missing; the size is -1 when the record is missing;
  // a part write is false when the provider refused it.
  virtual bool ReadBlob(TReferentCollection& collection, const TItemKeys& keys, const std::string& field,
                        int32_t offset, int32_t count, std::string& data, bool& more, int32_t flags) = 0;
  virtual int32_t BlobSize(TReferentCollection& collection, const TItemKeys& keys, const std::string& field,
                           int32_t flags) = 0;
  virtual bool WriteBlobPart(TReferentCollection& collection, const TItemKeys& keys, const std::string& field,
                             int32_t offset, const std::string& data, int32_t flags) = 0;

 protected:
  // Frees the nodes.
  void BeforeDestruction() override;
  ~TDataProvider() override = default;
};

// The key interface {2337F649-E64A-46C9-987D-B8D9D2E46D9D} an item may answer.
class IItemKeys {
 public:
  virtual void FillKeys(void* context, TItemKeys& keys) = 0;

 protected:
  virtual ~IItemKeys() = default;
};

// The node of `itemClass` in the provider's chain, or null.
TProviderNode* FindNode(TDataProvider& provider, const TClassInfo& itemClass);
// The node of `itemClass` at the front of the chain, opened when it has no
// field map; a node is made of the provider's node class when missing. Null
// when the provider names no node class.
TProviderNode* BindNode(TDataProvider& provider, const TClassInfo& itemClass);
// The provider's current record into `item`, and `item` into it, through the
// node of the item's class. REQUIRES: item is not null (an assertion).
void ReadItemFromProvider(TDataProvider& provider, TReferentItem* item);
void WriteItemToProvider(TDataProvider& provider, TReferentItem* item);
// Frees every node of the chain.
void FreeNodes(TDataProvider& provider);

// The provider's blob calls with the busy bit set while they run.
bool ProviderReadBlob(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                      const std::string& field, int32_t offset, int32_t count, std::string& data, bool& more,
                      int32_t flags);
int32_t ProviderBlobSize(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                         const std::string& field, int32_t flags);
bool ProviderWriteBlobPart(TDataProvider& provider, TReferentCollection& collection, const TItemKeys& keys,
                           const std::string& field, int32_t offset, const std::string& data, int32_t flags);
void BeginProviderBulk(TDataProvider& provider);
// Never below 0.
void EndProviderBulk(TDataProvider& provider);

// The routine that gives an item's key values; the default asks IItemKeys,
// else the ident alone.
using TItemKeysRoutine = void (*)(void* context, TReferentItem& item, TItemKeys& keys);
void DefaultItemKeys(void* context, TReferentItem& item, TItemKeys& keys);
void SetItemKeysRoutine(TItemKeysRoutine routine);
TItemKeysRoutine ItemKeysRoutine();

// Providers a host keeps for the whole process (nothing in this system
// adds one); shut-down frees the list's providers from the last to the
// first, then the process provider.
void AddProcessProvider(TDataProvider* provider);
void SetProcessProvider(TDataProvider* provider);
int32_t ProcessProviderCount();

// Unit `refprov`: the default key routine and code 4123 raising; shut-down
// frees the process's providers.
extern const UnitEntry refprovUnit;

}  // namespace qx
