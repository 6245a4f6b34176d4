// The synchronizer that links a collection to a reference server, the
// reference transaction manager that records the actions of a transaction
// with what is needed to roll them back, the server-side transaction list
// and the writer of rollback information.
//
// TRefSynchronizer, the class this system sets, connects to nothing: it
// sends and receives nothing and answers every question with a fixed value.
// In particular CheckRight grants every right to every station, and
// RefWriteRecord and LocalDeleteItem trust the station they are given. A
// networked synchronizer must authenticate the stations it hands to these
// operations and check their rights; it must not inherit these answers.
// Likewise the collections load whatever ReceiveCollectionData hands them
// and obey its keep-locks and read-only flags, and take the sender of an
// event at its word: a networked synchronizer must authenticate the server
// and the event senders, and check what they send, before passing it on.
//
// Thread-safety: a synchronizer belongs to its collection. The transaction
// manager and the server transaction list belong to the host that made them
// and are used from the task that runs the transaction.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/collections/SortColl.h"
#include "platform/classes/StringList.h"
#include "reference/streaming/NetWriter.h"
#include "reference/refTypes.h"

namespace qx {

class TRefEventUserInfo;
class TReferentCollection;
class TReferentItem;

// Synchronizer classes register `Factory<TReferentCollection*>()`.
class TRefSynchronizer : public TObject {
  QX_DECLARE_CLASS()

  explicit TRefSynchronizer(TReferentCollection* collection) : collection_(collection) {}

  TReferentCollection* Collection() const { return collection_; }
  TRefDataVersion LastVersion() const { return lastVersion_; }

  virtual void GetServerName(std::string& name) { name.clear(); }
  // Enabling reports code 370.
  virtual void SetReceiving(bool enable);
  virtual void Disconnect() {}
  // Traces the event on channel 21 (not for the collection "ACTIVITY").
  virtual void SendEvent(TRefEventUserInfo& event, const std::string& receivers, bool flag);
  virtual void EventProcessed(TRefEventUserInfo& /*event*/) {}
  virtual void GetEventReceivers(uint8_t /*eventType*/, int32_t /*ident*/, std::string& receivers) {
    receivers.clear();
  }
  // Reports code 370; false.
  virtual bool RefReadRecord(int32_t ident, const std::string& station, int32_t a, int32_t b, int32_t c);
  virtual bool RefDeleteRecord(TReferentItem& /*item*/, bool& /*done*/) { return false; }
  // Locks the item's record on the server (kind 0 record, 1 weak), waiting
  // at most `waitMs`; `version` is the data version the lock was given at.
  // The base has no server: it refuses.
  virtual bool RefLockRecord(TReferentItem& /*item*/, uint8_t /*kind*/, int32_t /*waitMs*/,
                             TRefDataVersion& /*version*/) {
    return false;
  }
  virtual void RefUnlockRecord(TReferentItem& /*item*/, uint8_t /*kind*/) {}
  // Writes the item on the server; `unlocked` tells whether the server
  // dropped its lock. The base has no server: it refuses.
  virtual bool RefPostRecord(TReferentItem& /*item*/, bool /*unlock*/, bool& /*unlocked*/, bool /*holdsLock*/) {
    return false;
  }
  // Blob traffic with the server. The base has no server: it writes,
  // reads and copies nothing.
  // Writes a part of the item's blob on the server for `station`;
  // `locked` tells whether the server holds the record for it.
  virtual bool RefPutBlobPart(TReferentItem& /*item*/, const std::string& /*blobName*/,
                              const std::string& /*station*/, bool& locked, uint8_t /*flags*/,
                              int32_t /*offset*/, const std::string& /*data*/) {
    locked = false;
    return false;
  }
  // A part of the item's blob from the server; `position` is the server's
  // cursor (-1 before the first part).
  virtual void RefReadBlobPart(TReferentItem& /*item*/, int32_t /*value*/, const std::string& /*blobName*/,
                               std::string& data, int32_t& /*position*/, int32_t /*count*/, int32_t /*offset*/,
                               bool& more) {
    data.clear();
    more = false;
  }
  virtual int32_t RefBlobSize(TReferentItem& /*item*/, const std::string& /*blobName*/) { return 0; }
  // Copies the blobs of the item `sourceIdent` to `item` on the server.
  virtual bool RefAssignBlobs(TReferentItem& /*item*/, int32_t /*sourceIdent*/) { return false; }
  // The next stream of blob records of `blobName` after a load: `last` ends
  // the hand-over, `done` says the server finished the field itself.
  virtual void ReceiveBlobRecords(const std::string& /*blobName*/, std::string& data, bool& done, bool& last) {
    data.clear();
    done = false;
    last = true;
  }
  // Runs a replication procedure on the server; `version` is the data
  // version it results in.
  virtual bool RefRunReplicationProc(int32_t /*procNumber*/, int32_t /*ident*/, int32_t /*length*/,
                                     const void* /*data*/, TRefDataVersion& version) {
    version = 0;
    return false;
  }
  virtual void StopSync() {}
  // The collection's data from the server: sent the local version, whether
  // the collection's station text is this station, the full byte, the
  // blob-mirror flag, whether all data is wanted and the locked idents (4
  // bytes little-endian each); answered with the new version, the data (a
  // component stream; empty when unchanged) and the keep-locks and
  // read-only flags. The base: `newVersion` 0, code 370.
  virtual void ReceiveCollectionData(TRefDataVersion localVersion, bool ownStation, uint8_t full,
                                     bool blobMirror, bool wantFull, const std::string& lockedIdents,
                                     TRefDataVersion& newVersion, std::string& data, bool& keepLocks,
                                     bool& readOnly);
  virtual void SendRunProc(const std::string& /*name*/, int16_t /*procNumber*/, int32_t /*a*/,
                           const void* /*data*/, int32_t /*size*/) {}
  // Events of changed items carry the item (seItemModifiedWithProps).
  virtual bool WantsItemProps(TReferentItem& /*item*/) { return true; }
  virtual void VersionChanged(TRefDataVersion version) { lastVersion_ = version; }
  // Sets the process-wide "all references loaded" flag.
  virtual void AllReferencesLoaded();
  virtual bool IsConnected() { return true; }
  virtual const TClassInfo& GetEventClass() const;
  // Every right for every station: see the header.
  virtual bool CheckRight(int32_t right, const std::string& station, bool flag);
  virtual int32_t NewIdent(TReferentItem* /*item*/) { return 0; }
  // The station an item is being sent to; "" when none is named.
  virtual std::string TransferStation(const TReferentItem& /*item*/) { return {}; }
  // A remote station deleted an item; built with the collections' deletion.
  virtual void LocalDeleteItem(int32_t ident, const std::string& station, bool unlock);
  // The server writes a record for a station; built with posting.
  virtual TReferentItem* RefWriteRecord(int32_t ident, const std::string& station, bool& unlocked,
                                        bool checkLock, int32_t extra);
  virtual void InternalRefWriteRecord(TReferentItem& item, const std::string& station);
  // Loads a deferred collection from its store item; built with loading.
  virtual void ActualizeFromStore(TReferentItem& storeItem, bool force);

 protected:
  ~TRefSynchronizer() override = default;

 private:
  TReferentCollection* collection_;
  TRefDataVersion lastVersion_ = 0;
};

// Whether a synchronizer said that all references are loaded.
bool AllReferencesLoadedFlag();
void ResetAllReferencesLoaded();

// One action of a transaction.
class TActionItem : public TIdentItem {
  QX_DECLARE_CLASS()

  explicit TActionItem(int32_t number) : number_(number) {}
  ~TActionItem() override = default;

  int32_t GetIdent() const override { return number_; }
  void SetIdent(int32_t number) { number_ = number; }

  std::string ColName;
  TRefDataVersion ColVersion = 0;
  std::string DomainDataClass;
  bool CreatedInTransaction = false;
  std::string Parameter;
  std::string SecondText;
  uint8_t Operation = otNone;
  int32_t ItemIdent = 0;
  bool Moved = false;
  bool AutoUnlock = false;
  bool NeedUnlock = false;
  bool NeedBeLocked = false;
  std::string RollbackText;
  uint8_t Reserved = 0;
  std::string RollbackInfo;
  // Set by the server side: the action's item was missing, or the item
  // the action was applied to.
  bool NotFound = false;
  TReferentItem* BoundItem = nullptr;

  void GetText(std::string& text) const { text = SecondText; }
  TStringList& Names();
  // The action's item: in `collection`, whose name must equal ColName (ASCII
  // case ignored), or in the collection named ColName (found waiting,
  // raising). Null when it has no item of that ident.
  TReferentItem* GetItem(TReferentCollection* collection);
  void SetRollbackInformation(TReferentCollection& collection, TReferentItem* item);

 protected:
  void BeforeDestruction() override;

 private:
  int32_t number_;
  TStringList* names_ = nullptr;
};

// The actions of a transaction in number order.
TSortCollection* NewActionList();

// Records the actions of the process's current transaction. Made by a host
// and handed out by the reference manager; the class operations below act on
// the current one and do nothing (or answer false) without one.
class TRefTransactionManager : public TObject {
  QX_DECLARE_CLASS()

  TRefTransactionManager();

  // Actions are recorded while the manager is active. A host starts a
  // transaction by making it active: the synchronizer the previous
  // transaction fixed is forgotten then, and only then.
  bool Active() const { return active_; }
  void SetActive(bool active);
  bool Disabled = false;
  TSortCollection& Actions() { return *actions_; }
  int32_t LastNumber() const { return lastNumber_; }

  // False unless the item's collection is a remote source; the first
  // accepted item fixes the synchronizer for the transaction (its class and
  // server name: the collection may go before the transaction ends), and an
  // item of another synchronizer class or server raises "Not supported
  // synchronizer type in transaction manager", also after the actions have
  // all been removed again.
  virtual bool AcceptItem(TReferentItem& item);
  virtual bool KeepsEarlierActions() const { return false; }
  virtual bool IsCreatedInTransaction(TReferentItem& item);

  static bool HasTransaction();
  static bool RecordAction(TReferentItem* item, uint8_t operation);
  static void RemoveActions(TReferentItem& item, const std::string& collectionName, uint8_t operation);
  static TActionItem* FindAction(TReferentItem& item, const std::string& collectionName);
  static void MoveActionsToEnd(TReferentItem& item, const std::string& collectionName);
  static bool SetActionLockFlags(TReferentItem& item, bool autoUnlock, bool needBeLocked);
  static bool CollectionInTransaction(const TReferentCollection& collection);
  static bool ItemInTransaction(TReferentItem& item);
  static bool IsDisabled();

 protected:
  void BeforeDestruction() override;
  ~TRefTransactionManager() override = default;

 private:
  bool Record(TReferentItem& item, uint8_t operation);
  void Remove(TReferentItem& item, const std::string& collectionName, uint8_t operation);
  TActionItem* Find(TReferentItem& item, const std::string& collectionName);

  TOwned<TSortCollection> actions_;
  TOwned<TSortCollection> owned_;
  int32_t lastNumber_ = 0;
  bool active_ = false;
  const TClassInfo* fixedSyncClass_ = nullptr;  // null: nothing fixed yet
  std::string fixedServer_;
};

// The server side of transactions; the process-wide current one is a host's.
class TRefServerTransactions : public TObject {
  QX_DECLARE_CLASS()

  TRefServerTransactions();

  TSortCollection& Actions() { return *actions_; }
  TStringList& CollectionNames() { return *names_; }
  uint8_t State = 0;
  int32_t Task = 0;
  bool Active = false;

  static void SetCurrent(TRefServerTransactions* current);
  static TRefServerTransactions* Current();
  // False only while an active transaction in state 2 or 4 runs in the
  // calling task.
  static bool ValidationAllowed();
  static bool ItemInServerTransaction(TReferentItem& item);
  static void JoinCollection(TReferentCollection& collection);

 protected:
  ~TRefServerTransactions() override = default;

 private:
  TOwned<TSortCollection> actions_;
  TOwned<TStringList> names_;
};

// Asks the target whether each property is stored, after the writer's own
// answer.
class IRollbackInfoTarget {
 public:
  virtual void IsStored(const TObject& instance, const std::string& propertyName, bool& stored) = 0;

 protected:
  virtual ~IRollbackInfoTarget() = default;
};

// A single-output writer with the mask "*" whose stored test the target
// may change.
class TActionRollbackInfoWriter : public TNetWriter {
 public:
  TActionRollbackInfoWriter(IRollbackInfoTarget& target, TStream& stream);

 protected:
  bool IsStoredProperty(const TObject& object, const TPropInfo& prop) override;

 private:
  IRollbackInfoTarget& target_;
};

}  // namespace qx
