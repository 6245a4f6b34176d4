// Reference collections and their items: named, thread-safe catalogue tables
// of items kept sorted by a 32-bit ident, with versions, rights, lock
// tables, a synchronizer that links them to a reference server, a data
// provider or item save/load interface that stores them, and lookup by name
// and well-known number through a process-wide reference manager.
//
// The unit is split by concept: this header declares the item and
// collection classes and the unit's process-wide settings; RefEvents.h (the
// event record and property lookup), LockList.h, RefSync.h (synchronizer and
// transactions) and refprov.h (providers) declare the rest. The virtual
// operations below are listed in the order the classes define them.
//
// Thread-safety: a collection's search, insertion and removal lock the
// collection (TSortCollection); item use counts are interlocked; the unit's
// settings are set at start-up or by a host before collections are used.
// Lookup by name may be called from any task or thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/collections/SortColl.h"
#include "foundation/tasks/Tasks.h"
#include "platform/classes/Interfaced.h"
#include "platform/files/Streams.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "reference/refTypes.h"
#include "reference/refprov.h"
#include "reference/streaming/NetReader.h"
#include "foundation/tasks/TaskLibrary.h"

namespace qx {

class TLockList;
class TRefEventUserInfo;
class TRefSynchronizer;
class TRefTransactionManager;
class TReferentCollection;
class TReferentItem;

// ---------------------------------------------------------------------------
// Storage interfaces a host gives a collection

// Blob storage {FB4B8922-25C8-435B-83E1-F3AD7A99B72A}: process-wide or a
// collection's own (through IItemSaveLoadIntf).
class IBlobSaveLoadIntf : public virtual IInterface {
 public:
  virtual void ListBlobNames(TReferentCollection& collection, TStringList& names) = 0;
  // True with `data` when the interface has the blob.
  virtual bool LoadBlob(TReferentItem& item, const std::string& blobName, std::string& data) = 0;
  virtual bool SaveBlob(TReferentItem& item, const std::string& blobName, const std::string& data) = 0;
  // -1 when the interface does not have the blob.
  virtual int32_t BlobSize(TReferentItem& item, const std::string& blobName) = 0;
};

// A collection's item storage {5CA863C7-AFCF-4C30-935B-50CED6890DFA}: the
// operations the framework calls.
class IItemSaveLoadIntf : public virtual IBlobSaveLoadIntf {
 public:
  virtual void NewIdent(TReferentCollection& collection, int32_t& ident) = 0;
  virtual void ReadDataVersion(TReferentCollection& collection, TRefDataVersion& version) = 0;
  virtual void WriteDataVersion(TReferentCollection& collection, TRefDataVersion version) = 0;
  virtual void BeginReading(TReferentCollection& collection) = 0;
  virtual void EndReading(TReferentCollection& collection, bool failed) = 0;
  virtual void RereadItem(TReferentItem& item) = 0;
  virtual void SaveItem(TReferentItem& item) = 0;
  virtual void DeleteItem(TReferentItem& item) = 0;
  // True when the interface loaded the whole collection itself.
  virtual bool LoadCollection(TReferentCollection& collection, IInterface* loadContext) = 0;
  virtual void BeginTransaction(int32_t timeoutMs, int32_t a, int32_t b) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

// ---------------------------------------------------------------------------
// Items

// Item hooks 1 and 2 (collection number, value, value) a host may set.
using TItemHook = int32_t (*)(int32_t collectionNumber, int32_t a, int32_t b);
void SetItemHook(int32_t which, TItemHook hook);
TItemHook ItemHook(int32_t which);

// Generated reference property record (see GetGeneratedProps).
struct TRefPropType {
  int16_t collectionNumber = 0;
  const TTypeInfo* typeInfo = nullptr;
  std::function<int64_t(const TObject&, int32_t index)> read;
  std::function<void(TObject&, int32_t index, int64_t value)> write;
  std::function<bool(const TClassInfo& itemClass, TReferentItem& referenced)> filter;
  int16_t secondSourceNumber = 0;
  std::string nameSuffix;  // at most 255 characters
  uint8_t flags = 0;       // bit 4: left out when the caller skips flagged properties
};
using TRefPropTypes = std::vector<TRefPropType>;

struct TRefLinkInfo {
  int32_t collectionNumber = 0;
  std::string propertyName;
};
using TRefLinkInfos = std::vector<TRefLinkInfo>;
using TRefLinkItems = std::vector<std::pair<int32_t, int32_t>>;

// The item interface {C86C3ADC-C752-4595-8532-D9877C9C78DF}, counted by the
// item's use count.
class IReferentCollection;

class IReferentItem : public virtual IInterface {
 public:
  virtual int32_t ItemIdent() = 0;
  // The blob part copied to `target` (at most `count` bytes); its length.
  virtual int32_t ReadBlobPartTo(const std::string& blobName, bool& more, int32_t offset, int32_t count,
                                 char* target) = 0;
  // Texts copied as CopyToBuffer copies them; the count copied.
  virtual int32_t TextToBuffer(char* buffer, int32_t size) = 0;
  virtual IReferentCollection* CollectionIntf() = 0;
  virtual int32_t NameToBuffer(char* buffer, int32_t size) = 0;
  virtual int32_t AltNameToBuffer(char* buffer, int32_t size) = 0;
  virtual int32_t DisplayIdent() = 0;
  virtual int32_t BlobSize(const std::string& blobName) = 0;
  virtual TReferentItem* ItemObject() = 0;
  virtual std::string SecondaryKey(int32_t orderType) = 0;
  virtual bool IsClass(const std::string& className) = 0;
  virtual bool iGetOrdProperty(const std::string& name, int32_t& value) = 0;
  virtual bool iGetInt64Property(const std::string& name, int64_t& value) = 0;
  virtual bool iGetStrProperty(const std::string& name, char* buffer, int32_t& size) = 0;
  virtual bool iGetDoubleProperty(const std::string& name, double& value) = 0;

 protected:
  ~IReferentItem() override = default;
};

class TReferentItem : public TIntegerID, public IReferentItem {
  QX_DECLARE_CLASS()

  // Item classes register `Factory<int32_t>()`.
  explicit TReferentItem(int32_t ident);

  // IInterface: the use count. The last release of an item whose free is
  // pending destroys it.
  int32_t _AddRef() noexcept override;
  int32_t _Release() noexcept override;
  int32_t UseCount() const { return useCount_.load(); }

  // IReferentItem.
  int32_t ItemIdent() override { return GetIdent(); }
  int32_t ReadBlobPartTo(const std::string& blobName, bool& more, int32_t offset, int32_t count,
                         char* target) override;
  int32_t TextToBuffer(char* buffer, int32_t size) override;
  IReferentCollection* CollectionIntf() override;
  int32_t NameToBuffer(char* buffer, int32_t size) override;
  int32_t AltNameToBuffer(char* buffer, int32_t size) override;
  int32_t DisplayIdent() override { return GetDisplayIdent(); }
  int32_t BlobSize(const std::string& blobName) override { return GetBlobSizeAnywhere(blobName); }
  TReferentItem* ItemObject() override { return this; }
  std::string SecondaryKey(int32_t orderType) override { return GetSecondaryKey(orderType); }
  bool IsClass(const std::string& className) override;
  bool iGetOrdProperty(const std::string& name, int32_t& value) override;
  bool iGetInt64Property(const std::string& name, int64_t& value) override;
  bool iGetStrProperty(const std::string& name, char* buffer, int32_t& size) override;
  bool iGetDoubleProperty(const std::string& name, double& value) override;
  // The pointer-sized form: also "*ClassType" and "*ClassParent", which give
  // a class (a TClassInfo address) and do not fit the 32-bit form, where
  // they answer false.
  bool iGetOrdProperty(const std::string& name, intptr_t& value);

  // Reads the item from its collection's table provider: the GUID becomes
  // the zero GUID first, so that a record without one does not keep a stale
  // value, then ReadFromProvider fills the fields.
  void ReadFromTableProvider();

  // Gives the item a fresh GUID when the new-GUID hook asks for one for its
  // class; the collection's AddNew runs it once the item is whole.
  void AssignNewGUID();

  TReferentCollection* Collection() const { return collection_; }
  // The synchronizer of the item's collection; 371 without a collection,
  // 387 when the collection has none (both raise).
  TRefSynchronizer& ItemSynchronizer() const;

  // Locks (RefLocks.cpp). Kind 0 is the record lock, 1 the weak lock. Local
  // record locks exist only in the server role, kept per station in the
  // collection's lock lists; a remote source asks the server through its
  // synchronizer. A wait lets other tasks run and gives up after `waitMs`.
  bool TryLock(uint8_t kind, int32_t waitMs);
  bool LockLocal(const std::string& station, bool& acquired, int32_t waitMs, uint8_t kind);
  bool LockOnce(const std::string& station, bool& acquired, uint8_t kind);
  bool LockViaServer(uint8_t kind, int32_t waitMs, bool noRecheck);
  void Unlock(uint8_t kind);
  void UnlockItem(const std::string& station, uint8_t kind);
  // The station holding the lock of `kind`; empty when none (always for a
  // remote source).
  void GetLockHolder(uint8_t kind, std::string& station) const;
  bool IsLocked() const { return HasFlag(rifLocked); }
  // The locked flag kept in step with the collection's counter.
  void SetLockedFlag();
  void ClearLockedFlag();
  // RPC mode marks an item a remote call or a load works on: lookups wait
  // for it to end, and so does a deletion by another task. False when the
  // item was in RPC mode already or has no collection; otherwise the calling
  // task holds it. Any thread may call these; the flag is one atomic word and
  // the RPC list changes under its lock.
  bool EnterRPCMode(bool wait, const std::string& purpose);
  // The wait of EnterRPCMode alone: until the collection's exclusive mode is
  // free. REQUIRES: the item has a collection.
  void WaitForRPCMode(const std::string& purpose);
  void LeaveRPCMode();
  bool IsInRPCMode() const { return HasFlag(rifRPCMode); }
  // In RPC mode held by another task than the calling one (or by an
  // ordinary thread).
  bool IsInRPCModeOfOtherTask() const;
  // The calling task (or thread) is deleting the item and holds it for
  // that deletion: its own lookups find the item at once, its edits are
  // refused and a deletion it starts again leaves the item to the one
  // running.
  bool IsBeingDeletedByThisTask() const;
  // A stream merge that passes over the item while another task holds it
  // takes the hold over as the holder lets go (LeaveRPCMode): no other task
  // comes to the item before the merge has dealt with it. False when the
  // hold has ended meanwhile or another merge awaits it.
  bool AwaitRPCHandOver();
  bool RPCHandedOver() const { return rpcHandOver_.load() == kRPCHandedOver; }
  // The merge is done with the item: the hand-over it awaits is called off,
  // or the hold that passed to it ends.
  void EndRPCHandOver();
  // Not editing and not held by an open transaction.
  bool CanModify() const;

  void EditAndPost();
  // Writes the item for `station`: to the transaction, the server or the
  // storage. False when the server refused it or the item was unlocked.
  virtual bool PostRecord(const std::string& station, bool unlock, bool checkLock);
  // After a write: stored, counted, announced.
  void ItemSaved(const std::string& station);
  void SaveToProvider();
  // Ends editing by reading the item again (only while editing).
  void CancelEdit(bool unlock);
  // Deletes the item from its collection and storage and frees it
  // (CheckDelete).
  void Delete(bool noWait, bool localOnly);
  bool InTransaction() const;
  // The item as lock messages name it: "text(display ident)".
  std::string LockText() const;

  uint16_t Flags() const { return flags_.load(); }
  bool HasFlag(TReferentItemFlag flag) const { return (flags_.load() & flag) != 0; }
  void SetFlag(TReferentItemFlag flag, bool on);
  // Sets or clears the flag; whether it was set before.
  bool ExchangeFlag(TReferentItemFlag flag, bool on);
  bool IsNew() const { return HasFlag(rifNew); }
  bool IsEditing() const { return HasFlag(rifEditing); }
  std::string ReadGUIDString() const;

  // Inherited slots.
  void Assign(const TPersistent* source) override;
  void AssignProperty(const TPersistent& source, const TPropInfo& prop) override;
  TSortCollection* GetOwnerCollection() const override;
  void RemoveFromCollection() override;
  bool CanBeTransfered(TSortCollection* collection, TWriter* writer) const override;
  void SetIdent(int32_t ident) override;

  // New slots, in order; those whose behaviour belongs to loading, editing,
  // blobs and locks give a neutral answer here.
  virtual void WriteGUIDString(const std::string& guid);
  virtual void SetEditing(bool editing);
  // Blobs (RefBlobs.cpp): see the blob section below.
  // A part of at most `count` bytes (-1: all) from `offset` of the item's
  // own storage; `more` when bytes remain.
  virtual void ReadBlobPart(const std::string& blobName, bool& more, std::string& data, int32_t count,
                            int32_t offset);
  // A part from wherever the blob lives: the server for a remote source
  // without the blob at hand (`position` is the server's cursor, -1 at the
  // start), else ReadBlobPart. Nothing for a new item or one without a
  // collection.
  virtual void GetBlobPart(int32_t value, const std::string& blobName, std::string& data, int32_t& position,
                           int32_t count, int32_t offset, bool& more);
  // Stores a part in the collection's storage when the collection knows the
  // blob name (394 otherwise); with `notify` the last part is announced.
  virtual void ServerPutBLOBPart(const std::string& blobName, const std::string& data, bool notify,
                                 uint8_t flags, int32_t offset, const std::string& station, bool prepare);
  // Stores a part of the field in the first storage that serves it: the
  // process-wide blob interface, the collection's item interface, the data
  // provider. A refused store reports 403 and raises.
  virtual void WriteBLOBPartToTable(const std::string& field, const std::string& data, uint8_t flags,
                                    int32_t offset, bool prepare);
  // The field's size in the local storage: 0 when there is none.
  virtual int32_t GetBlobSize(const std::string& field);
  virtual void ReadBlobFromTable(const std::string& field, bool& more, std::string& data, int32_t count,
                                 int32_t offset);
  virtual void OtherModified(const std::string& station);
  virtual bool LocateRecord(bool append, bool mustExist);
  // Editing (RefEdit.cpp). Kind is the change kind CheckEdit is asked
  // about and the notifications' origin.
  virtual void LockForEdit(uint8_t kind);
  // Writes the item (PostRecord for the local station); a refused write
  // raises EBaseReferentException with the error library's last error.
  virtual void Post(uint8_t kind);
  // Reads the item from a memory block in a remote source; false on failure.
  virtual bool RereadFromMem(const void* data, int32_t size);
  // Reads the item from the server (remote sources only); false on failure.
  virtual bool RereadInternal(bool unlock);
  virtual void Edit(int32_t kind);
  virtual void ReadFromProvider();
  virtual void DeleteFromStorage();
  // After the reader loaded the item (new, or marked new): a remote source
  // in mode 1 or 2 with a table provider or an item save/load interface
  // saves it there and announces it when `origin` is set; otherwise the
  // item is no longer outdated.
  virtual void AfterLoad(bool changed, bool origin);
  virtual int32_t ReadSourceIdent() const { return 0; }
  virtual void WriteSourceIdent(int32_t /*ident*/) {}
  virtual bool SourceIdentStored() const { return false; }
  virtual void AssignFromItem(TReferentItem& source, int32_t origin, bool withRefProps,
                              const std::string& station);
  virtual void AssignRefProps(const TReferentItem& source);
  virtual std::string GetText() const;
  virtual void SetCollection(TReferentCollection* collection) { collection_ = collection; }
  virtual const TClassInfo& GetItemClass() const { return ClassType(); }
  virtual std::string GetGeneratedPropName(const TRefPropType& record) const;
  virtual bool CanBeReferencedFrom(bool value) const { return value; }
  virtual TObject* GetReferencingObject(TObject* object) const { return object; }
  virtual bool CanBeTransferedTo(const std::string& /*station*/) const { return true; }
  virtual void AssignKeepGUID(const TPersistent* source, bool post);
  virtual void WriteToProvider();
  virtual void Validate();
  virtual std::string GetTextOfKind(int32_t kind) const;
  virtual bool HasChildren(std::string& childCollectionText) const;
  virtual int32_t GetDisplayIdent() const { return GetIdent(); }
  virtual std::string GetFullText() const;
  virtual std::string GetClassCaption() const;
  virtual void WriteBlobToStream(const std::string& blobName, TStream& stream);
  // A type of 0 or more raises EBaseReferentException "Secondary order type
  // %d for collection %s not implemented."; a negative type gives "".
  virtual std::string GetSecondaryKey(int32_t orderType) const;
  virtual void Reread(bool unlock);
  virtual bool HidesGUID() const;
  virtual void SaveToStorage();
  virtual int32_t GetTextKindCount() const { return 2; }
  virtual std::string GetTextKindName(int32_t kind) const;
  virtual std::string GetTextByKind(int32_t kind) const;
  virtual bool CheckHook1(int32_t a, int32_t b) const;
  virtual bool CheckHook2(int32_t a, int32_t b) const;
  virtual int32_t GetLinks(TRefLinkItems& links) const;
  // Whether the item counts when references to another item are collected
  // without a filter.
  virtual bool CountsAsReference() const { return true; }

  // Blobs (RefBlobs.cpp). A blob moves in parts of at most kBlobPartSize
  // bytes flagged with TBlobPartFlag; a blob written in one piece is one
  // part flagged bpfWhole.
  //
  // Writes a part for `station` ("" is the local station): through the
  // server for a remote source, else under the station's record lock into
  // the storage, collecting the parts of a long blob in the blob cache.
  // `locked` tells what the server said of the lock. A lock that another
  // station holds raises EBaseReferentException 390.
  void PutBlobPart(const std::string& blobName, const std::string& data, const std::string& station,
                   bool& locked, uint8_t flags, int32_t offset);
  // Writes a whole blob as the local station (nothing for ident 0).
  void PutBlob(const std::string& blobName, const std::string& data);
  // Writes the stream from its start in parts: straight into the storage
  // with `direct`, else through PutBlobPart. 418 for a new item.
  void StreamToBlob(const std::string& blobName, TStream& stream, bool direct);
  // The whole blob, read part after part; empty (after a record on channel
  // 33) when a read raised.
  void GetServBLOB(int32_t value, const std::string& blobName, std::string& data);
  std::string ReadBlob(const std::string& blobName);
  // The whole blob written to `stream` from its position; the stream ends
  // there.
  void BlobToStream(const std::string& blobName, TStream& stream);
  // The size in the local storage, or of a published string property; -1
  // (after 394) for anything else.
  int32_t GetLocalBlobSize(const std::string& blobName);
  // The size locally, or from the server when the blob is only there.
  int32_t GetBlobSizeAnywhere(const std::string& blobName);
  // A blob the local storage holds, or a string (list) property.
  bool IsLocalBlob(const std::string& blobName);
  // Fetches the blob from the server into the local storage (server role),
  // then takes the data version `version`.
  void PutBlobFromServer(const std::string& blobName, const std::string& station, TRefDataVersion version);
  // Copies every blob of `source` into this item as `station`; on the
  // server for a remote source (457 when refused).
  void AssignBlobs(TReferentItem& source, const std::string& station);
  // AssignBlobs between blob-changed notifications of `origin`.
  void AssignBlobsFrom(TReferentItem& source, int32_t origin, const std::string& station);
  // Announces a changed blob to the other stations (server role).
  void SendBlobEvent(const std::string& blobName, const std::string& station, const std::string& receivers);
  // Saves a whole blob through a blob interface; false when it refused.
  bool Try2SaveBlobWithIntf(IBlobSaveLoadIntf& intf, const std::string& field, const std::string& blob);

  // The objects that refer to this item, with the referring property's name,
  // at most the reference list limit of them (see CollectReferencing).
  using TReferenceFilter = bool (*)(TObject& object, void* data);
  bool CollectReferencing(TStringList& list, TReferenceFilter filter, void* filterData) const;

  // The class-level reference records and links of an item class (none
  // unless a class registers them).
  static void RegisterRefPropTypes(const TClassInfo& itemClass, TRefPropTypes records);
  static const TRefPropTypes* RefPropTypes(const TClassInfo& itemClass);
  // The collections whose items refer to items of a class, and the
  // referring (ordinal) property of each.
  static void RegisterRefLinks(const TClassInfo& itemClass, TRefLinkInfos links);
  static TRefLinkInfos RefLinks(const TClassInfo& itemClass);

 protected:
  // Raises "Attempt to destroy referent item in use." while in use.
  void BeforeDestruction() override;
  ~TReferentItem() override = default;

 private:
  // StreamToBlob for the station whose write it completes, so that the
  // blob event names the writer.
  void StreamToBlobAs(const std::string& blobName, TStream& stream, bool direct, const std::string& station);
  // A part of a local collection's blob written under the writer's lock.
  void WritePartLocked(const std::string& blobName, const std::string& data, const std::string& writer,
                       uint8_t flags, int32_t offset);

  int32_t SourceIdentProperty() const { return ReadSourceIdent(); }
  void SetSourceIdentProperty(int32_t ident) { WriteSourceIdent(ident); }
  std::string GUIDProperty() const { return ReadGUIDString(); }
  void SetGUIDProperty(std::string guid) { WriteGUIDString(guid); }

  std::atomic<int32_t> useCount_{0};
  TReferentCollection* collection_ = nullptr;
  std::atomic<uint16_t> flags_{0};
  // The task that took the item into RPC mode (tasklib::kNoTask: an ordinary
  // thread); it tells only while the item is in RPC mode.
  std::atomic<int32_t> rpcHolder_{tasklib::kNoTask};
  // Whether a merge awaits the hold or has it, and the merge's task.
  static constexpr uint8_t kRPCAwaited = 1;
  static constexpr uint8_t kRPCHandedOver = 2;
  std::atomic<uint8_t> rpcHandOver_{0};
  std::atomic<int32_t> rpcHeir_{tasklib::kNoTask};
  std::string guid_;
};

// The generated reference properties of an item class appended to `list`
// from `startIndex` on; returns how many.
// Per record (bit 4 of its flags left out with `skipFlagged`, records
// without read and write passed over): one property for the referenced
// collection ("<name>^0<suffix>") and one per item of it that passes the
// record's filter (with `useFilter`), sorted by item text. The property
// records live as long as the process and are filled again on each call.
int32_t GetGeneratedProps(const TClassInfo& itemClass, std::vector<const TPropInfo*>& list,
                          int32_t startIndex, bool skipFlagged, bool useFilter);
// The referenced ident of a generated property (0: the collection-level
// one); -1 for any other property.
int32_t GeneratedPropIndex(const TPropInfo& prop);

// What a deferred collection needs of the item that keeps its data in
// another collection (the store item): an application item class answers
// it (found with dynamic_cast). The data itself is the item's blob "Data".
class IDeferredStoreItem {
 public:
  // The Name of the collection whose data the item keeps.
  virtual std::string StoreName() const = 0;
  virtual void SetStoreName(const std::string& name) = 0;
  // The data version of the kept data; 0: none.
  virtual TRefDataVersion StoreVersion() const = 0;
  virtual void SetStoreVersion(TRefDataVersion version) = 0;
  // When the data was last received from the server.
  virtual void SetReceiptTime(double time) = 0;
  // Marked: the collection is loaded from the item at the next
  // actualisation even when the versions agree.
  virtual bool ActualizeMarked() const = 0;
  virtual void SetActualizeMarked(bool marked) = 0;

 protected:
  virtual ~IDeferredStoreItem() = default;
};

// ---------------------------------------------------------------------------
// Collections

// The collection interfaces {D27460E3-5838-4D56-9DD2-D0BD4124A7CF} and
// {606BBFF1-B078-4E90-87B9-1D36C2817293}, counted by the collection.
class IReferentCollection : public virtual IInterface {
 public:
  virtual TReferentCollection* CollectionObject() = 0;
  virtual TRefDataVersion CollectionDataVersion() = 0;
  virtual int32_t CollectionNumber() = 0;
  virtual int32_t CopyName(char* buffer, int32_t size) = 0;
  // Null outside 0..Count-1.
  virtual IReferentItem* ItemIntfAt(int32_t index) = 0;
  virtual int32_t SecondaryOrderCount() = 0;
  virtual IReferentItem* ItemIntfByIdent(int32_t ident) = 0;
  virtual IReferentItem* ItemIntfByIdentWait(int32_t ident, bool wait) = 0;
  virtual IReferentItem* ItemIntfBySecondaryKey(const std::string& key, int32_t orderType,
                                                int32_t skipIdent) = 0;
  // The server name in upper case.
  virtual int32_t CopyServerName(char* buffer, int32_t size) = 0;

 protected:
  ~IReferentCollection() override = default;
};

// A notification procedure: collection, ident, item, three values, origin
// and kind as NotifyBefore and NotifyAfter pass them, and its owner.
using TRefNotifyProc = void (*)(TReferentCollection& collection, int32_t ident, TReferentItem* item,
                                int32_t a, int32_t b, int32_t origin, int32_t kind, void* owner);

class TReferentCollection : public TFieldedSortCollection, public IReferentCollection {
  QX_DECLARE_CLASS()

  // Collections are made through their class (`Factory<>()`); the
  // synchronizer comes from the process-wide synchronizer class.
  TReferentCollection();

  // IInterface: the collection's own counter; a collection frees itself on
  // the last release only when FreeOnLastRelease is set.
  int32_t _AddRef() noexcept override;
  int32_t _Release() noexcept override;
  bool FreeOnLastRelease = false;
  TReferentCollection* CollectionObject() override { return this; }
  TRefDataVersion CollectionDataVersion() override { return GetDataVersion(); }
  int32_t CollectionNumber() override { return number_; }
  int32_t CopyName(char* buffer, int32_t size) override;
  IReferentItem* ItemIntfAt(int32_t index) override;
  int32_t SecondaryOrderCount() override { return static_cast<int32_t>(secondaryOrders_.size()); }
  IReferentItem* ItemIntfByIdent(int32_t ident) override { return ItemByIdentRef(ident); }
  IReferentItem* ItemIntfByIdentWait(int32_t ident, bool wait) override;
  IReferentItem* ItemIntfBySecondaryKey(const std::string& key, int32_t orderType,
                                        int32_t skipIdent) override;
  int32_t CopyServerName(char* buffer, int32_t size) override;

  // Fields.
  const std::string& Name() const { return name_; }
  int16_t Number() const { return number_; }
  int32_t MinIdent = 1;
  int32_t MaxIdent = 0;
  int32_t UpdateRight = 0, ChildRight = 0, DeleteRight = 0, ViewRight = 0;
  bool XMLExport = false;
  std::string XMLMask;
  int32_t OneItemIdent = kNoIdent;
  int32_t UpdateDepth = 0;
  bool LockOnEdit = false;
  bool NoChecks = false;
  bool BlobMirror = false;
  bool GeneratedProperties = false;
  bool DeletionForbidden = false;
  bool OpenProviderOnAttach = true;
  bool BracketStreamLoads = true;
  std::string StationText;

  bool Loaded() const { return loaded_.load(); }
  void SetLoaded(bool loaded);
  // The task that cleared the loaded flag (the loader); -1 while loaded or
  // never loaded.
  int32_t UnloadedBy() const { return unloadedBy_.load(); }
  bool Synchronised() const { return synchronised_; }
  bool ReadOnly() const { return readOnly_; }
  // Set for a remote source; the server may clear it.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool Destroying() const { return destroying_; }
  uint8_t SourceMode() const { return sourceMode_; }
  void SetSourceMode(uint8_t mode);
  // Source mode not 0 and a synchronizer present.
  bool IsRemoteSource() const { return sourceMode_ != smLocal && synchronizer_ != nullptr; }
  TRefSynchronizer* Synchronizer() const { return synchronizer_; }
  TDataProvider* DataProvider() const { return provider_; }
  void SetDataProvider(TDataProvider* provider, bool owned);
  IItemSaveLoadIntf* SaveLoadIntf() const { return saveLoadIntf_.get(); }
  void SetSaveLoadIntf(Ref<IItemSaveLoadIntf> intf) { saveLoadIntf_ = std::move(intf); }
  TSortCollection& MasterLockTable() { return *masterLocks_; }
  TStringList& RPCList() { return *rpcList_; }
  TStringList& EditList() { return *editList_; }
  int32_t LockedItems() const { return lockedItems_.load(); }
  // The last ident given out or loaded: where the next search starts.
  int32_t LastIdent() const { return lastIdent_; }
  void SetLastIdent(int32_t ident) { lastIdent_ = ident; }
  TRefDataVersion LastBroadcastVersion() const { return lastBroadcastVersion_; }
  // The collection whose item keeps this one's data (deferred), or null.
  TReferentCollection* DeferredStore() const { return deferredStore_; }
  bool LoadingFromProvider() const { return loadingFromProvider_; }
  const std::string& ProviderName() const { return providerName_; }
  const std::string& ExclusiveOwnerText() const { return exclusiveOwnerText_; }
  // Held while the collection is (re)loaded, and around the items' access
  // to the provider's tables.
  TTaskCriticalSection& ExclusiveSection() { return exclusive_; }
  TTaskCriticalSection& ProviderSection() { return providerSection_; }
  // Holds the provider section for a scope: an item's access to the
  // provider's tables.
  class ProviderLock {
   public:
    explicit ProviderLock(TReferentCollection& collection) : section_(collection.ProviderSection()) {
      EnterTCS(section_, -1, false, false);
    }
    ~ProviderLock() { LeaveTCS(section_); }
    ProviderLock(const ProviderLock&) = delete;
    ProviderLock& operator=(const ProviderLock&) = delete;

   private:
    TTaskCriticalSection& section_;
  };
  // One lock list per owner station (server role only), upper-case keys;
  // made on first use, as the server role may be taken after construction.
  // Null outside the server role.
  TStringList* OwnerLockLists();
  // The blob field names of the items, made on first use.
  TStringList& BlobNames();
  const std::vector<TReferentCollection*>& Dependents() const { return dependents_; }
  // The item with `ident`, or null. The lookups by ident of the
  // collection's interface, FindItemWait and FindReferentItem find through
  // it.
  TReferentItem* ItemByIdentRef(int32_t ident) const;

  // Exclusive mode and waits (RefLocks.cpp).
  //
  // Waits until the exclusive section is free (or held by the caller) and
  // the collection is not updating; with `enter` also until no item is in
  // editing or RPC mode and no transaction holds records of the collection,
  // then enters the section. `timeoutMs` -2 is the exclusive wait setting.
  // A time-out raises 445 with the busy text in the log. Other tasks run
  // meanwhile; the waiter sleeps a millisecond a round.
  void ExclusiveWait(bool enter, const std::string& callerText, int32_t timeoutMs, bool checkEdits);
  void LeaveExclusive();
  // True when nobody but the calling task holds the exclusive section.
  bool IsExclusiveFree();
  // Why an exclusive wait cannot go on: one line per cause.
  std::string BusyText(bool checkEdits);
  // The item with `ident` once it has left RPC mode (a hold for the calling
  // task's own deletion of the item is not waited for: it cannot end while
  // the task waits here); with `wait` after the exclusive section is free.
  // Null without a Name or an item. A hold that outlasts the RPC wait
  // setting raises 447.
  TReferentItem* FindItemWait(int32_t ident, bool wait);
  // As FindItemWait (waiting); a missing item reports 406 unless `kind` is 2.
  TReferentItem* ItemByIdentOrError(int32_t ident, bool notify, uint8_t kind);
  // For work that takes every item out at once (ZapTable, a reload that
  // starts from an empty collection): waits until no other task holds an
  // item of the collection in RPC mode, each hold as an item's own deletion
  // waits for it (AwaitDeletionTurn: 447 past the RPC wait time-out, 445 or
  // 437 from the exclusive wait; raised). Nothing changes between its last
  // look and its return.
  void AwaitDeletionTurnOfAll();
  // Lets other tasks run once (in a task, when forced or a switch is due).
  void SafeIdle(bool force, const std::string& callerText);
  // Sleeps (yields for 0), letting other tasks run.
  void SafeSleep(int32_t ms);
  // Both raise 437 afterwards when the collection was freed or no longer
  // answers to its Name; a freed collection is not touched.

  // A remote source forgets its locks: every locked item is unlocked and
  // announced (kind 6).
  void UnlockAll(int32_t origin);
  // The lock list of a station, made on first use; null outside the server
  // role (or when missing and `create` is off).
  TLockList* GetLockList(const std::string& station, bool create = true);
  // The RPC and edit lists change under this lock.
  std::mutex& ListsLock() const { return listsLock_; }

  // Shared with waiters: cleared when the collection is destroyed, so that a
  // task that paused can tell without touching the collection.
  using TLivenessToken = std::shared_ptr<const std::atomic<bool>>;
  TLivenessToken LivenessToken() const { return alive_; }

  // Notification procedures: list 0 before, 1 after, 2 asynchronous.
  static constexpr int32_t kNotifyListSize = 100;
  // The report of a procedure that raised names its owner's class when the
  // owner is an object (a TObject); for any other owner the name is empty.
  template <class Owner>
  void AddNotifyProc(int32_t list, TRefNotifyProc proc, Owner* owner) {
    if constexpr (std::is_base_of_v<TObject, Owner>)
      AddNotifyEntry(list, proc, owner,
                     [](const void* o) -> std::string { return static_cast<const Owner*>(o)->ClassName(); });
    else
      AddNotifyEntry(list, proc, owner, nullptr);
  }
  void AddNotifyProc(int32_t list, TRefNotifyProc proc, std::nullptr_t) {
    AddNotifyEntry(list, proc, nullptr, nullptr);
  }
  // Removes every procedure of `owner` from the three lists.
  void RemoveNotifyProcs(void* owner);
  int32_t NotifyCount(int32_t list) const { return notifyCounts_[list]; }
  // Dependent collections get the master's insertions and deletions as
  // kinds 19 and 20 (a host fills the list).
  void AddDependent(TReferentCollection& dependent);
  void RemoveDependent(TReferentCollection& dependent);

  // Rights: storing a changed value while the collection is read from a
  // stream, outside a remote source, is audited with 476 (and stored).
  void SetUpdateRight(int32_t value) { StoreRight(UpdateRight, value); }
  void SetChildRight(int32_t value) { StoreRight(ChildRight, value); }
  void SetDeleteRight(int32_t value) { StoreRight(DeleteRight, value); }
  void SetViewRight(int32_t value) { StoreRight(ViewRight, value); }
  int32_t GetUpdateRight() const { return UpdateRight; }
  int32_t GetChildRight() const { return ChildRight; }
  int32_t GetDeleteRight() const { return DeleteRight; }
  int32_t GetViewRight() const { return ViewRight; }

  // The next free ident of MinIdent..MaxIdent after the last one, searched
  // round robin in 64 bits; kNoIdent (after code 453) when all are taken.
  // MaxIdent 0 or less asks the provider or the item save/load interface.
  int32_t NextFreeIdent();

  // Versions run 1..$FFFFFFFF and wrap to 1. A difference of two versions is
  // their 32-bit wrap-around difference read as signed.
  static int32_t VersionDifference(TRefDataVersion a, TRefDataVersion b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a - b));
  }
  void IncrementVersion();
  // After a provider write of items or blobs: while both storages are in use
  // (UseBothIntfAndProvider, a source mode other than 3) the item save/load
  // interface takes the provider's version when they differ.
  void CopyProviderVersionToIntf();
  void BroadcastModified(bool flag);
  // True once the data version reached `version` (a newer one within 1000
  // versions, any newer one in source mode 3), waiting at most `timeoutMs`
  // for task signal 16451 while other tasks run. A time-out gives code 407,
  // a failed event or load 376 or the failure that was signalled.
  bool WaitDataVersion(TRefDataVersion version, int32_t timeoutMs, const std::string& callerText);
  // Marks the waiters: all failed, or those whose version equals the data
  // version reached; with `release` each marked one is signalled and
  // dropped. A failure signalled from inside a handler carries the
  // exception being handled.
  void SignalVersionWaiters(bool reached, bool release);
  int32_t VersionWaiterCount() const;

  // Remote source on: read only, not loaded, a synchronizer made when
  // missing (429 with items); off: 385 with locked items or a station text,
  // synchronisation stopped. A refusal raises and changes nothing.
  void SetRemoteSource(bool on);
  void switchSync(bool on);

  // Secondary orders: sorted views of the items by a key of at most 255
  // bytes (longer keys are cut), registered by an item class's collection.
  // `accepts` null takes every item. Keys compare as byte strings.
  struct TSecondaryOrderSpec {
    int32_t type = 0;
    std::string name;
    std::function<bool(TReferentItem&)> accepts;
    std::function<std::string(TReferentItem&)> key;
  };
  void AddSecondaryOrder(TSecondaryOrderSpec spec);
  // The item of the order with type `orderType` (the last one registered)
  // whose key is `key`; null when none or when it has `skipIdent`.
  TReferentItem* FindBySecondaryKey(const std::string& key, int32_t orderType, int32_t skipIdent);

  // Inherited slots.
  void Assign(const TPersistent* source) override;
  void AtInsert(int32_t index, void* item) override;
  void AtDelete(int32_t index) override;
  void FreeAll() override;
  // An item still in use is only detached; its last release frees it.
  void FreeItem(void* item) override;
  // Frees an item of the collection with its notifications (kind 3): taken
  // out of the collection, destroyed unless someone else holds it. While
  // the framework terminates or the collection is cleared, as above.
  void FreeItem(TReferentItem& item);
  TIdentItem* AddNew(int32_t ident) override;
  std::string GetCollectionName() const override;
  std::string GetDisplayText() const override;
  bool CheckChangesOnLoad(TReader* reader) override;
  void EndRead(TReader* reader, int32_t deletedCount) override;

  // Loading (RefLoad.cpp). Every load runs between BeginLoading and
  // EndLoading; the part that changes the item set runs in the exclusive
  // section, so lookups that wait see the collection before or after it.
  // A task (or an ordinary thread) loads the collection from its
  // BeginLoading to its EndLoading, and while it holds a LoadSpan: a task
  // that frees the collection waits until no other loader is inside (see
  // CheckExclusiveMode). Loads nest; EndLoading ends a load that its own
  // task began, and nothing else; a loader whose task or thread has ended
  // loads nothing any more.
  //
  // From the provider or the item save/load interface. A failure is
  // reported (354); with `raise` it passes on and the load does not end,
  // otherwise the load ends as failed (kind 3), loaded, version 0 when it
  // had none.
  void LoadFromProvider(bool raise);
  // From the server for a remote source (from the provider for others and
  // in source mode 3), unless the bulk-preload hook did the work.
  void LoadFromServer(bool full, const std::string& callerText);
  // From the server only: a deferred collection rereads its store item;
  // others load when `full`, when not synchronised in mode 1, or when not
  // loaded. A failure reports 398 and passes on (after a reload from the
  // provider when the server's data had arrived).
  void LoadFromServerOnly(bool full, const std::string& callerText, bool blobFlag);
  // The reader's hooks: an item it changes is held in RPC mode from
  // LoadingCanModify to ItemLoaded; an item that is being edited is not
  // changed (417) and is marked outdated.
  void ItemLoaded(TIdentItem* item, bool changed, bool isNew) override;
  void LoadingException(TIdentItem* item, bool isNew, bool& reRaise) override;
  bool LoadingCanModify(TIdentItem*& item, bool deleting) override;
  // Within a load that postpones held items (from the provider's stream or
  // the server): an item another task holds in RPC mode is passed over and
  // noted, to be read once the hold has passed to the loading task as the
  // holder lets go (AwaitRPCHandOver), outside the exclusive section
  // (nothing waits for a hold inside it, where the holder may need it for a
  // waiting lookup). Elsewhere nothing is postponed.
  bool LoadingPostpones(TIdentItem* item, size_t place) override;
  // An item the loaded data no longer holds: announced (kind 2), held in
  // RPC mode, deleted from storage, taken out and freed, with its
  // notifications. Within a load that postpones held items, one that another
  // task holds in RPC mode is noted instead, before anything is announced,
  // and deleted once the hold has passed to the load, as LoadingPostpones
  // tells. Many at once (DeleteIdents, as a stream's reader deletes what the
  // stream lacks) are deleted one after another through DeleteIdent, as one
  // by one, with the slots moved once for all of them: an item deleted is
  // gone from every lookup and walk before the next one is announced.
  void DeleteNotLoadedItem(int32_t ident);
  void DeleteIdent(int32_t ident) override { DeleteNotLoadedItem(ident); }
  // The idents of the items that hold a record lock, 4 bytes each
  // (little-endian), as the server is told them; empty for a read-only or
  // local collection, one with a station text or without locked items.
  std::string LockedIdents() const;
  // Whether a task (or ordinary thread) other than the calling one loads
  // the collection (between its BeginLoading and EndLoading, or holding a
  // LoadSpan) and still exists.
  bool LoadingByOtherTask() const;
  // The calling task loads the collection while a LoadSpan lives. The
  // framework's loads hold one from before their BeginLoading to their last
  // touch of the collection, so that every way out of the load, a start that
  // fails or a failure that skips EndLoading included, ends it: its end also
  // ends the loads begun within it that were not ended.
  class LoadSpan {
   public:
    explicit LoadSpan(TReferentCollection& collection);
    ~LoadSpan();
    LoadSpan(const LoadSpan&) = delete;
    LoadSpan& operator=(const LoadSpan&) = delete;

   private:
    TReferentCollection& collection_;
    int32_t begunBefore_ = 0;
  };

  // Deferred collections: the data lives in the blob "Data" of an item of
  // the store collection (373 when the collection has blobs of its own).
  void SetDeferredStore(TReferentCollection* store);
  // The store's item for this collection, made (ident: the collection's
  // number) when missing; null without a store.
  TReferentItem* DeferredStoreItem();
  // Receives the data from the server into the store item (its version
  // sent, 0 when `full`). The two values are passed on by callers and
  // not used here.
  void RereadDeffered(int32_t value1, int32_t value2, bool full);

  // New slots, in order.
  virtual void BeginLoading(uint8_t kind);
  virtual void EndLoading(uint8_t kind);
  virtual void CheckSecondaryOrders();
  virtual void SetProviderActive(uint8_t state);
  virtual void CheckReferences(TReferentItem& item);
  virtual std::string GetExportMask(int32_t kind) const;
  // Deletes the item from the storage (unless local only) and the
  // collection and frees it; never while another task holds it in RPC mode:
  // that hold is waited for (447 past the RPC wait time-out) or, with
  // `noWait`, refused (420). A refusal (447, 420, 409) leaves the item, its
  // record and every list as they were, gives back the record lock it took
  // (one unlock for each lock) and comes before any announcement. A
  // deletion of the item that its own task starts again while this one runs
  // (from its announcement, a cascade) returns at once; an item that leaves
  // the collection otherwise meanwhile ends the deletion quietly; a server's
  // deletion of the record takes the item's lock with it. Once the server
  // has deleted the record the item goes too, also when its storage
  // deletion or the wait before its removal fails; a server that refuses
  // the deletion gets back the record lock the deletion took.
  virtual void CheckDelete(TReferentItem& item, int32_t origin, bool noWait, TRefDataVersion version,
                           bool localOnly, const std::string& station);
  virtual void ItemPosted(TReferentItem& item);
  virtual int32_t GetRight(uint8_t kind) const;
  virtual void CheckEdit(uint8_t kind, TReferentItem* item);
  virtual void CheckExclusiveMode();
  virtual IInterface* GetLoadContext() { return nullptr; }
  virtual void InternalLoadFromProvider(bool wasLoaded);
  virtual void InternalLoadFromServer(bool& received, uint8_t full);
  virtual void LoadFromStream(TStream& stream, bool throughProvider);
  virtual void ActualizeDeferred(bool force);
  virtual void SecondaryOrderDuplicate(const std::string& orderName, const std::string& key,
                                       TReferentItem& item, TReferentItem& other);
  virtual void OpenDataProvider(TDataProvider* provider);
  virtual void ZapTable(uint8_t notifyKind);
  virtual void CheckDataProvider();
  virtual void SetDataVersion(TRefDataVersion version);
  virtual TRefDataVersion GetDataVersion();
  virtual void InternalProcessEvent(const std::string& station, TRefEventUserInfo& event);
  virtual void RunProc(const std::string& station, int16_t procNumber, bool remote, int32_t length,
                       const void* data, int32_t ident);
  virtual void SetName(const std::string& name);
  virtual void ResortSecondaryOrders();
  virtual void AddToSecondaryOrders(TReferentItem& item);
  virtual void RemoveFromSecondaryOrders(TReferentItem& item, bool force);
  virtual std::vector<int32_t> GetItemKeys(TReferentItem& item);
  virtual int32_t GetProviderIdent();
  virtual bool IsPropertyAssignable(const TPropInfo& prop) const;
  virtual void InternalRollbackActionItem(TObject& action, const std::string& station, int32_t phase);
  virtual std::string GetRollbackInfo(TObject& action, TReferentItem* item);
  virtual void ServerApplyAction(TObject& action, const std::string& station);
  virtual void ServerCheckAction(TObject& action, const std::string& station);
  virtual std::string GetName() const { return name_; }
  virtual void NotifyBefore(int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin,
                            int32_t kind);
  virtual void NotifyAfter(int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin,
                           int32_t kind);
  virtual bool AcceptsDependent(TReferentCollection& /*dependent*/) const { return true; }
  virtual bool IsIdentFree(int32_t ident) const;
  virtual int32_t GenerateIdent(int32_t value);
  virtual void CheckSecondaryOrderDuplicates(TReferentItem& item);
  virtual void AddItemClasses(std::vector<const TClassInfo*>& list) const;
  virtual void ForceCollectionWrite(bool full);

  // Blobs (RefBlobs.cpp).
  //
  // After a load from the server in the server role: the server's blob
  // records of every blob name, written into the local storage.
  void ReceiveBlobs();
  // Applies a stream of blob records of `blobName` (ident, offset, flags,
  // length and data, little-endian) to the items that exist. The stream is
  // outside input: a record whose length or offset cannot be right ends it
  // (recorded on channel 33), keeping the records before it. With `idle`
  // other tasks run after each record.
  void LoadBlobs(const std::string& blobName, TStream& stream, bool idle);

  // Events between stations (RefEventsApply.cpp, RefEventsSend.cpp). Event
  // senders, the server's data and its flags are trusted here: a networked
  // synchronizer must authenticate them before it hands them over.
  //
  // A collection event of this station (server role).
  void BroadcastCollectionEvent(uint8_t eventType, const std::string& receivers, bool flag);
  // An item event for `station` (server role). seItemModifiedWithProps
  // carries the item, or becomes seItemModified when the synchronizer does
  // not want it; while the collection updates nobody ("**NOBODY**") gets it.
  // Empty `receivers`: the synchronizer's receivers of the type and ident.
  void SendItemModifiedEvent(int32_t ident, uint8_t eventType, TReferentItem* item, int32_t childIdent,
                             const std::string& receivers, const std::string& station);
  // Sends a received event on to the receivers of its type and ident.
  void ForwardEvent(TRefEventUserInfo& event);
  // A new item read from the server; false (after 421) when that failed.
  bool ReadNewItemFromServer(int32_t ident);
  // A new item read from the serialised form an event carried; false (after
  // 421) when that failed.
  bool ReadItemFromMem(int32_t ident, const void* data, int32_t length);
  // Runs a collection procedure here (RunProc), counts it and, in the server
  // role, sends it to the other stations.
  void RunCollectionProc(const std::string& station, int16_t procNumber, int32_t length, const void* data,
                         int32_t ident);
  // Runs a replication procedure: a remote source has the server run it and
  // waits for the version it results in; a local one runs it here. Nothing
  // for a read-only collection.
  virtual void RunReplicationProc(int32_t procNumber, int32_t ident, int32_t length, const void* data);

 protected:
  void BeforeDestruction() override;
  ~TReferentCollection() override;
  // Runs the procedures of one list.
  void RunNotifyProcs(int32_t list, int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin,
                      int32_t kind);
  // Queues the asynchronous list's procedures for the task library's
  // synchronised-procedure service.
  void QueueAsyncNotifications(int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin,
                               int32_t kind);

 private:
  using TOwnerClassName = std::string (*)(const void* owner);
  struct NotifyEntry {
    TRefNotifyProc proc = nullptr;
    void* owner = nullptr;
    TOwnerClassName ownerClassName = nullptr;  // null: the owner is no object
  };
  void AddNotifyEntry(int32_t list, TRefNotifyProc proc, void* owner, TOwnerClassName ownerClassName);
  // A task waiting in WaitDataVersion.
  struct VersionWaiter {
    int32_t task = 0;
    TRefDataVersion version = 0;
    int32_t token = 0;  // sent with its signal: only it ends this wait
    bool reached = false;
    bool failed = false;
    std::exception_ptr failure;  // what failed, when a handler signalled it
  };
  static int32_t NextVersionWaiterToken();
  // Waits for the version signal that carries `token`; false on a time-out.
  static bool AwaitVersionSignal(int32_t token, int32_t timeoutMs);
  // Raises 437 when the collection a wait began on is gone: its token is
  // dead or its Name (when it had one) no longer gives it. `self` is only
  // compared, never used.
  static void EndWaitIfGone(const TLivenessToken& token, const std::string& name,
                            const TReferentCollection* self);
  class TSecondaryOrder;
  struct AsyncNotification;
  static void RunAsyncNotification(void* collection, int32_t value, void* data);
  void StoreRight(int32_t& right, int32_t value);
  void CancelAsyncNotifications();
  void ClearSecondaryOrders();
  friend class TReferentItem;  // the locked-items counter
  void EditingItemsOutdated();
  // The exclusive wait; `waitForLoaders` also waits until no other task
  // loads the collection; `besideHolds`: the entry does not wait for items
  // in RPC mode or edited (nor for transactions).
  void WaitExclusive(bool enter, const std::string& callerText, int32_t timeoutMs, bool checkEdits,
                     bool waitForLoaders, bool besideHolds = false);
  std::string BusyLines(bool checkEdits, bool withLoaders);
  // The busy text to the error library's log, then 445 (always raised).
  [[noreturn]] void ExclusiveTimedOut(const std::string& callerText, bool checkEdits, bool withLoaders);
  // After a destroyer's exclusive wait timed out: waits, letting other tasks
  // run, for as long as another task that still exists loads the
  // collection; each exclusive wait time-out that passes meanwhile is
  // reported (445, logged and not raised) unless the framework is
  // terminating.
  void WaitForOtherLoaders(const std::string& callerText);
  // A destroyer in the task library's no-switch mode cannot let another
  // task's load end: 372, raised, before anything of the collection changes.
  void RefuseDestroyingDuringOthersLoad();
  // The collection's callback while a provider is attached.
  static void ProviderEvent(void* collection, int32_t event, TObject* sender);
  // Blob names that are stored properties of the item class are no blobs.
  void DropPropertyBlobNames();
  void CheckDeferredBlobs();
  // InternalLoadFromProvider's part for each kind of provider.
  struct NotedItem {
    int32_t ident;
    bool seen;
  };
  // An item the table lacks that another task held as the load came to it.
  struct HeldUnseenItem {
    Ref<IReferentItem> hold;
    TReferentItem* item;
    int32_t ident;
  };
  // What a stream merge passed over because another task held it in RPC
  // mode: the reader, which reads a postponed item's part of the stream
  // again, the items to modify (in stream order, each with its reader's
  // place) and the items to delete (from the last ident to the first). The
  // stream the reader reads outlives it. The merge awaits an item's hold
  // (AwaitRPCHandOver) from when the item is noted until its entry ends.
  struct PostponedItem {
    PostponedItem(TReferentItem* item, size_t place);
    PostponedItem(PostponedItem&& other) noexcept;
    PostponedItem& operator=(PostponedItem&&) = delete;
    PostponedItem(const PostponedItem&) = delete;
    ~PostponedItem();
    // Calls the hand-over off, or ends the hold the merge took over: the
    // merge's own steps hold the item from here.
    void EndHandOver();
    Ref<IReferentItem> hold;
    TReferentItem* item;
    int32_t ident;
    size_t place;  // an item to modify: its part of the stream
    static constexpr size_t kDeletion = SIZE_MAX;  // the place of an item to delete
  };
  struct HeldMerge {
    std::unique_ptr<TNetReader> reader;
    bool throughProvider = false;
    std::vector<PostponedItem> modified;
    std::vector<PostponedItem> deleted;
    // The loading task (and thread, which tells ordinary threads apart):
    // only its merge notes items, not a deletion another task makes
    // meanwhile.
    int32_t task = tasklib::kNoTask;
    std::thread::id thread;
  };
  // The running merge that notes the held items it postpones, when the
  // calling task runs it; null otherwise.
  HeldMerge* HeldMergeOfCallingTask() const;
  void LoadProviderRecords(std::vector<NotedItem>& noted);
  // The stream, read from the provider's data, lives in `stream`; the held
  // items its merge postpones go to `merged`.
  void LoadProviderStream(std::optional<TStringStream>& stream, HeldMerge& merged);
  // Inside the exclusive section: frees each noted item that was not seen,
  // unless another task holds it in RPC mode, which goes to `held` instead
  // (nothing waits for a hold inside the section, where the holder may need
  // it for a waiting lookup).
  void FreeUnseenItems(const std::vector<NotedItem>& noted, std::vector<HeldUnseenItem>& held);
  // Outside the exclusive section: waits for each hold of `held` as an
  // item's own deletion waits for it (447 past the RPC wait time-out,
  // raised, with the items kept); then, in the section again, takes the
  // items that are still the collection's into RPC mode as it enters and
  // frees each one whose record the table still lacks.
  void FreeHeldUnseenItems(const std::vector<HeldUnseenItem>& held);
  // Announces and frees an item a load drops.
  void DropUnseenItem(TReferentItem& item, int32_t ident);
  void StoreVersionFromProvider();
  // Sets nextHeldMerge_ or heldMerge_ for its life.
  class PostponingScope;
  // The provider's bulk writing (through the provider) or the item
  // save/load interface's reading around `read`, as a stream load has them.
  void ReadBracketed(bool throughProvider, const std::function<void()>& read);
  // Outside the exclusive section: waits until holds of `held` have passed
  // to the merge's task (447 past the RPC wait time-out, raised, with the
  // items as they are and nothing announced); then, in the section again,
  // modifies or deletes each item whose hold has passed, as the merge would
  // have, and so on until every item is done, when it runs `end`, the
  // load's end that waited for them. An item is dealt with as soon as it is
  // handed over: a holder that looks up an item it let go before it lets
  // go of another waits only for that item. The merge's holds keep every
  // other load out meanwhile (they enter only a collection without holds),
  // so its entries do not wait for holds or edits.
  void FinishHeldMerge(HeldMerge& held, const std::string& callerText, const std::function<void()>& end);
  // The hold of an item a merge postponed has passed to it, or ended
  // otherwise (the holder deleted the item).
  bool RPCHandOverEnded(const TReferentItem& item) const;
  // Waits until that is so for any of `items` (not empty); 447 past the RPC
  // wait time-out counted from `start`.
  void AwaitAnyRPCHandOver(const std::vector<TReferentItem*>& items, uint32_t start);
  // Ends an item's RPC mode in this collection, also once it has left it.
  void LeaveRPCModeOf(TReferentItem& item);
  // Waits for the item's deletion to go on: until the collection's
  // exclusive mode is free, unless `noWait`, and no other task holds the
  // item in RPC mode. Another task's hold is waited for, letting other tasks
  // run (447 past the RPC wait time-out), or, with `noWait`, refused (420);
  // both raise. False when the item left the collection meanwhile. Nothing
  // changes between its last look and its return.
  bool AwaitDeletionTurn(TReferentItem& item, bool noWait);
  // What the collection does with an item that is taken out (AtDelete):
  // its editing mode ends and it leaves the secondary orders.
  void ItemLeaves(TReferentItem& item);
  // A task, or an ordinary thread, that loads the collection: the LoadSpans
  // it holds and the loads it began and has not ended.
  // An ordinary thread is told by its token, which expires when the thread
  // ends and which no later thread shares, whatever thread id it gets.
  struct Loader {
    int32_t task;                      // tasklib::kNoTask for an ordinary thread
    std::weak_ptr<const void> thread;  // an ordinary thread's token
    int32_t spans = 0;
    int32_t begun = 0;
    bool IsCaller(int32_t callerTask, const std::shared_ptr<const void>& callerThread) const {
      return task == callerTask && (task != tasklib::kNoTask || (!thread.owner_before(callerThread) &&
                                                                 !callerThread.owner_before(thread)));
    }
    bool StillRuns() const;
  };
  // The calling task's or thread's entry: null when it has none; made when
  // it has none. REQUIRES: listsLock_ held.
  Loader* FindCallingLoader();
  Loader& CallingLoader();
  // Drops the entry when it no longer loads. REQUIRES: listsLock_ held.
  void ForgetLoaderIfIdle(const Loader& loader);
  // The calling task begins a load (BeginLoading) or ends one it began
  // (EndLoading; nothing when it began none).
  void NoteLoadBegun();
  void NoteLoadEnded();

  std::atomic<int32_t> refCount_{0};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  mutable std::mutex listsLock_;
  NotifyEntry notifyLists_[3][kNotifyListSize];
  int32_t notifyCounts_[3] = {};
  TOwned<TSortCollection> masterLocks_;
  TOwned<TStringList> rpcList_;
  TOwned<TStringList> editList_;
  std::atomic<bool> loaded_ = false;
  std::atomic<int32_t> unloadedBy_ = -1;
  bool synchronised_ = false;
  bool readOnly_ = false;
  bool destroying_ = false;
  bool providerOwned_ = false;
  uint8_t sourceMode_ = smLocal;
  TDataProvider* provider_ = nullptr;
  TRefSynchronizer* synchronizer_ = nullptr;
  Ref<IItemSaveLoadIntf> saveLoadIntf_;
  std::string name_;
  int16_t number_ = 0;
  TRefDataVersion dataVersion_ = 0;
  int32_t lastIdent_ = 0;
  std::atomic<int32_t> lockedItems_ = 0;
  std::vector<std::shared_ptr<VersionWaiter>> versionWaiters_;
  mutable std::mutex versionWaitersLock_;
  std::vector<std::unique_ptr<TSecondaryOrder>> secondaryOrders_;
  std::mutex asyncLock_;
  std::vector<std::unique_ptr<AsyncNotification>> pendingAsync_;
  bool asyncQueued_ = false;  // guarded by asyncLock_
  TTaskCriticalSection exclusive_;
  std::string exclusiveOwnerText_;
  TReferentCollection* deferredStore_ = nullptr;
  TProviderCallback savedProviderCallback_ = nullptr;
  void* savedProviderCallbackData_ = nullptr;
  TTaskCriticalSection providerSection_;
  bool loadingFromProvider_ = false;
  std::string providerName_;
  TOwned<TStringList> ownerLockLists_;
  TRefDataVersion lastBroadcastVersion_ = 0;
  TOwned<TStringList> blobNames_;
  bool zapping_ = false;
  std::vector<TReferentCollection*> dependents_;
  std::vector<Loader> loaders_;  // guarded by listsLock_
  TDataProvider* preparedProvider_ = nullptr;
  // Set by the loading task in the section: where the next stream load it
  // starts notes the held items it postpones, and where the running one
  // notes them.
  HeldMerge* nextHeldMerge_ = nullptr;
  HeldMerge* heldMerge_ = nullptr;
};

// ---------------------------------------------------------------------------
// Process-wide settings and lookup

// A list of collections a host keeps for the process; safe to use from any
// thread. A collection is in it at most once.
class TCollectionList {
 public:
  TCollectionList() = default;
  TCollectionList(const TCollectionList&) = delete;
  TCollectionList& operator=(const TCollectionList&) = delete;

  void Add(TReferentCollection* collection);
  void Remove(const TReferentCollection* collection);
  bool Contains(const TReferentCollection* collection) const;
  int32_t Count() const;

 private:
  mutable std::mutex lock_;
  std::vector<TReferentCollection*> collections_;
};

// What the host's reference manager gives the framework: the collections by
// name (ASCII case ignored; Find gives the lowest index of equal names) and
// the process's current transaction manager.
class IReferenceManager {
 public:
  virtual ~IReferenceManager() = default;
  virtual bool Find(const std::string& name, int32_t& index) const = 0;
  virtual void AddObject(const std::string& name, TReferentCollection* collection) = 0;
  virtual void Delete(int32_t index) = 0;
  virtual int32_t Count() const = 0;
  virtual TReferentCollection* Collection(int32_t index) const = 0;
  virtual TRefTransactionManager* TransactionManager() const = 0;
};
// The manager is the host's; the framework never frees it. Null: none.
void SetReferenceManager(IReferenceManager* manager);
IReferenceManager* ReferenceManager();

struct TReferentSettings {
  bool serverRole = false;
  bool useBothIntfAndProvider = false;
  std::string localStationName;
  bool terminating = false;
  int32_t loadWaitTimeoutMs = 120000;
  int32_t rpcWaitTimeoutMs = 30000;
  int32_t versionWaitTimeoutMs = 20000;
  int32_t exclusiveWaitTimeoutMs = 60000;
  // When a long exclusive wait reports what keeps it waiting (363).
  int32_t exclusiveReportAfterMs = 5000;
  int32_t intfTransactionTimeoutMs = 20000;
  int32_t referenceListLimit = 5;
  bool tolerateLoadingErrors = false;
  // The host's lists, null when it keeps none: the collections EndLoading
  // loaded (destruction takes a collection out), and the collections being
  // loaded (one in it asks the server for all its data).
  TCollectionList* loadedCollections = nullptr;
  TCollectionList* collectionsBeingLoaded = nullptr;
  // Above 0: ItemLoaded adds the dependents of the loading collection to
  // the collections being loaded.
  int32_t dependentsBookkeeping = 0;
  // Set once a load from a provider failed.
  bool providerLoadFailed = false;
  // A host's loader of several collections of a server at once; it sets
  // `running` while it works.
  void (*bulkPreloadHook)(const std::string& serverName, const std::vector<TReferentCollection*>& collections,
                          bool& running) = nullptr;
  bool bulkPreloadRunning = false;
  // Checks what a server sent ("first check"); false has the data read
  // once more and checked again ("second check").
  bool (*postLoadVerifier)(TReferentCollection& collection, const std::string& data, const std::string& check,
                           TRefDataVersion newVersion) = nullptr;
  // True for an item class whose new items get a fresh GUID.
  bool (*newGUIDHook)(const TClassInfo& itemClass) = nullptr;
  // Asked for each collected reference; clearing `keep` drops it.
  void (*referenceFilterHook)(TObject& object, const std::string& propertyName, bool& keep) = nullptr;
  // The only enforcement of named rights: CheckEdit calls hook 1 with the
  // right its kind needs and hook 2 with the kind and the item; without
  // hooks nothing is enforced. A hook refuses by raising.
  void (*editCheckHook1)(TReferentCollection& collection, int32_t right) = nullptr;
  void (*editCheckHook2)(uint8_t kind, TReferentItem* item) = nullptr;
};
// The settings in force; a host changes them before collections are used.
TReferentSettings& ReferentSettings();
// Puts back the values in force when nothing sets them.
void ResetReferentSettings();

// The class whose constructor (`Factory<TReferentCollection*>()`) makes each
// collection's synchronizer; TRefSynchronizer after start-up.
void SetSynchronizerClass(const TClassInfo* synchronizerClass);
const TClassInfo* SynchronizerClass();

// Well-known collection names 0..255; a collection whose name matches entry
// N (1..255) gets number N.
void SetWellKnownName(int32_t number, const std::string& name);
std::string WellKnownName(int32_t number);

// The process-wide blob storage consulted before a collection's own
// ("fBlobSaveLoadIntf"); released at shut-down.
void SetBlobSaveLoadIntf(Ref<IBlobSaveLoadIntf> intf);
Ref<IBlobSaveLoadIntf> BlobSaveLoadIntf();

// The millisecond tick count the framework measures its waits with; tests
// replace it. Null restores GetTickCount.
void SetReferentTickSource(std::function<uint32_t()> tickSource);
uint32_t ReferentTickCount();

// The collection registered under `name` (see the unit's documentation of
// the wait): waits, letting other tasks run, until it is loaded when
// `waitLoaded` is set, at most the load wait time-out (code 440, then the
// unloaded collection). Code 404 without a manager; 405 for an unknown name
// with `raiseIfMissing`, else null.
TReferentCollection* FindReferentCollection(const std::string& name, bool waitLoaded, bool raiseIfMissing);
// The item with `ident` of `collection` (null gives null), found as
// FindItemWait finds it (waiting). Null for kNoIdent or a missing item; with
// `raiseIfMissing` both report 406 and raise instead.
TReferentItem* FindReferentItem(TReferentCollection* collection, int32_t ident, bool raiseIfMissing);
// As above in the collection registered under `collectionName`, looked up
// waiting until it is loaded; a name nobody registered raises 405.
TReferentItem* FindReferentItem(const std::string& collectionName, int32_t ident, bool raiseIfMissing);
// The collection with well-known number `number`, or null.
TReferentCollection* CollectionByNumber(int32_t number);
// Forgets the number cache entries that point to `collection`.
void ForgetCollectionNumber(TReferentCollection* collection);
TRefTransactionManager* GetTransactionManager();

void SetNotificationNames(const std::vector<std::string>& names);
void SetNotificationNamesFrom(const TReferentCollection& collection);
std::vector<std::string> NotificationNames();

// Unit `referent`: start-up and shut-down of the framework's own state.
extern const UnitEntry referentUnit;

}  // namespace qx
