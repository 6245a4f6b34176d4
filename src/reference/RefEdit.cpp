// Editing, posting, rereading and deleting reference items, the storage
// behind them (the item save/load interface and the data provider), and the
// rollback and server execution of recorded transaction actions.
//
// Refusals that the error library lets return still stop the operation:
// a deletion that is forbidden or an edit whose lock is refused must not go
// on as if nothing had been said.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "reference/LockList.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"

namespace qx {

namespace {

using refErrors::LogHandled;
using refErrors::ProtocolLevel;
using refErrors::Refuse;
using refErrors::WithSavedErrorState;

// Raises what the error library holds as its last error.
[[noreturn]] void RaiseLastError() {
  throw EBaseReferentException(LastError(), LastErrorMessage());
}

const std::string& LocalStation() {
  return ReferentSettings().localStationName;
}

bool ServerTransactionActive() {
  const TRefServerTransactions* transactions = TRefServerTransactions::Current();
  return transactions && transactions->Active;
}

// A published property of `object` set from its text form.
void SetPropValueText(TObject& object, const std::string& name, const std::string& text) {
  const TPropInfo* prop = object.ClassType().FindProperty(name);
  if (!prop) throw EBaseReferentException("Property " + name + " not found");
  switch (prop->PropType->Kind()) {
    case tkInteger:
    case tkChar:
    case tkWChar:
    case tkEnumeration:
    case tkSet:
    case tkInt64:
      return SetOrdProp(object, *prop, StrToInt64(text));
    case tkFloat:
      return SetFloatProp(object, *prop, StrToFloat(text));
    default:
      return SetStrProp(object, *prop, text);
  }
}

bool InServerTransactionState24(TReferentItem& item) {
  return !TRefServerTransactions::ValidationAllowed() && TRefServerTransactions::ItemInServerTransaction(item);
}

// The collection's provider section, held by table access of the items.
using ProviderSection = TReferentCollection::ProviderLock;

// The interface's transaction around a storage change: committed when the
// change went through, rolled back when it raised.
template <class Body>
void InIntfTransaction(IItemSaveLoadIntf& intf, Body body) {
  intf.BeginTransaction(ReferentSettings().intfTransactionTimeoutMs, 0, 0);
  try {
    body();
  } catch (...) {
    intf.Rollback();
    throw;
  }
  intf.Commit();
}

// What an item's deletion took of the item's record lock.
struct TakenLock {
  bool server = false;  // the server's lock (a remote source)
  bool local = false;   // the station's record lock in its lock list
};

// The record lock an item's deletion needs: the server's for a remote
// source, unless the item or the station holds it already or a server
// transaction runs; the station's local lock otherwise. False when refused.
// `taken` tells what was taken, also on a refusal or an exception (a
// server's lock whose version wait failed).
bool TakeDeletionLock(TReferentCollection& collection, TReferentItem& item, const std::string& station,
                      TakenLock& taken) {
  if (!collection.IsRemoteSource()) {
    bool acquired = false;
    const bool locked = item.LockLocal(station, acquired, 0, 0);
    taken.local = locked && acquired;
    return locked;
  }
  if (item.IsLocked() || collection.StationText == LocalStation() || ServerTransactionActive()) return true;
  if (collection.ReadOnly()) return false;
  // The version wait may reload the collection, whose server can drop every
  // lock: what stands afterwards is what this deletion holds.
  try {
    const bool locked = item.LockViaServer(0, 0, true);
    taken.server = item.IsLocked();
    return locked;
  } catch (...) {
    taken.server = item.IsLocked();
    throw;
  }
}

// Gives back what an item's deletion took of the record lock, also once the
// item has left the collection; the error state stays as it was, and a
// failure to give back is logged.
void GiveBackQuietly(TReferentCollection& collection, TReferentItem& item, const std::string& station,
                     const TakenLock& taken) {
  WithSavedErrorState([&] {
    try {
      const bool member = item.Collection() == &collection;
      // A server's lock that went with its record (the item was deleted
      // meanwhile) or that a reload dropped is no longer held.
      if (taken.server && item.IsLocked()) {
        if (member) {
          item.Unlock(0);
        } else {
          item.ClearLockedFlag();
          if (TRefSynchronizer* synchronizer = collection.Synchronizer())
            synchronizer->RefUnlockRecord(item, 0);
        }
      }
      if (taken.local) {
        if (member)
          item.UnlockItem(station, 0);
        else if (TLockList* list = collection.GetLockList(station, false))
          list->UnlockRecord(item.GetIdent());
      }
    } catch (...) {
      LogHandled("CheckDelete UnlockRecord %s(%s)");
    }
  });
}

// The items whose deletion the calling task runs, innermost last (each
// task runs on a thread of its own; an ordinary thread is apart from all).
thread_local std::vector<const TReferentItem*> tItemsBeingDeleted;

// Marks an item as being deleted by the calling task while the deletion
// holds it.
class DeletionMark {
 public:
  explicit DeletionMark(const TReferentItem& item) { tItemsBeingDeleted.push_back(&item); }
  ~DeletionMark() { tItemsBeingDeleted.pop_back(); }
  DeletionMark(const DeletionMark&) = delete;
  DeletionMark& operator=(const DeletionMark&) = delete;
};

// Refuses an edit of an item the calling task is deleting: the deletion
// holds the record's lock for itself, and a post would give it up.
void RefuseEditOfItemBeingDeleted(const TReferentItem& item) {
  if (item.IsBeingDeletedByThisTask()) Refuse(425, "Can not edit, item was deleted.", {});
}

// A rollback writer's target that keeps the writer's own answers.
class KeepStored : public IRollbackInfoTarget {
 public:
  void IsStored(const TObject&, const std::string&, bool&) override {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Editing and posting

void TReferentItem::Edit(int32_t kind) {
  TReferentCollection* collection = collection_;
  if (!collection) Refuse(424, "Can not edit, collection was not defined", {});
  if (!(kind == 2 && IsNew())) collection->CheckEdit(static_cast<uint8_t>(kind), this);
  if (kind == 2) return;
  RefuseEditOfItemBeingDeleted(*this);
  if ((!IsInRPCMode() || HasFlag(rifGUIDSettable)) && collection->IsExclusiveFree()) return;
  if (collection->FindItemWait(GetIdent(), true) != this) Refuse(425, "Can not edit, item was deleted.", {});
}

void TReferentItem::LockForEdit(uint8_t kind) {
  RefuseEditOfItemBeingDeleted(*this);
  TReferentCollection* collection = collection_;
  if (collection && collection->LockOnEdit) {
    if (InTransaction()) {
      SetLockedFlag();
    } else if (!TryLock(0, 0)) {
      std::string holder;
      GetLockHolder(0, holder);
      Refuse(428, "Can not lock item %s(%s) in collection %s for editing: item locked by %s (%s)",
             {GetText(), IntToStr(GetIdent()), collection->GetCollectionName(), holder, holder});
    }
  }
  if (collection) collection->NotifyBefore(GetIdent(), this, 0, 0, kind, nkItemModified);
  if (GetTransactionManager()) TRefTransactionManager::RecordAction(this, otRefWriteRecord);
  if (collection) collection->RemoveFromSecondaryOrders(*this, false);
  SetEditing(true);
}

void TReferentItem::Post(uint8_t kind) {
  TReferentCollection* collection = collection_;
  if (!collection) return SetEditing(false);
  const bool lockOnEdit = collection->LockOnEdit;
  if (!PostRecord(LocalStation(), lockOnEdit, lockOnEdit)) RaiseLastError();
  const bool wasNew = IsNew();
  SetEditing(false);
  collection->NotifyAfter(GetIdent(), this, 0, 0, kind, wasNew ? nkItemInserted : nkItemModified);
}

void TReferentItem::EditAndPost() {
  Edit(0);
  Post(0);
}

bool TReferentItem::PostRecord(const std::string& station, bool unlock, bool checkLock) {
  TReferentCollection* collection = collection_;
  if (!(collection && collection->NoChecks) && !InServerTransactionState24(*this)) Validate();
  if (!collection) return false;
  const bool remote = collection->IsRemoteSource();
  const bool stationHolds = collection->StationText == LocalStation();
  if (remote && checkLock && !IsLocked() && !stationHolds && !IsNew()) {
    // A write that goes on after this report would overwrite another
    // station's change: the post fails.
    ProcessFormatError(439, "Can not write record in collection %s, item was unlocked (due to disconnect)",
                       {collection->GetCollectionName()});
    return false;
  }
  const bool holdsLock = !IsNew() && (IsLocked() || stationHolds);
  if (InTransaction()) {
    collection->AddToSecondaryOrders(*this);
    ItemSaved(station);
    TRefTransactionManager::SetActionLockFlags(*this, unlock, holdsLock);
    TRefTransactionManager::MoveActionsToEnd(*this, collection->Name());
    if (unlock) ClearLockedFlag();
    return true;
  }
  if (remote) {
    bool unlocked = false;
    if (!collection->Synchronizer()->RefPostRecord(*this, unlock, unlocked, holdsLock)) {
      SetFlag(rifOutdated, true);
      if (unlocked) ClearLockedFlag();
      return false;
    }
    collection->AddToSecondaryOrders(*this);
    if (unlock) ClearLockedFlag();
    ItemSaved(station);
    SetFlag(rifSent, true);
    return true;
  }
  ItemSaved(station);
  collection->AddToSecondaryOrders(*this);
  if (unlock) UnlockItem(station, 0);
  return true;
}

void TReferentItem::ItemSaved(const std::string& station) {
  TReferentCollection* collection = collection_;
  SaveToStorage();
  if (!collection) return;
  collection->ItemPosted(*this);
  if (collection->Destroying()) collection->IncrementVersion();
  SetFlag(rifOutdated, false);
  TRefSynchronizer* synchronizer = collection->Synchronizer();
  if (collection->IsRemoteSource() || !ReferentSettings().serverRole || !synchronizer) return;
  if (collection->UpdateDepth > 0) return;
  collection->SendItemModifiedEvent(GetIdent(), seItemModifiedWithProps, this, 0, "", station);
}

// ---------------------------------------------------------------------------
// Storage

void TReferentItem::SaveToStorage() {
  TReferentCollection* collection = collection_;
  if (GetIdent() == 0 || !collection) return;
  IItemSaveLoadIntf* intf = collection->SaveLoadIntf();
  TDataProvider* provider = collection->DataProvider();
  const bool both = ReferentSettings().useBothIntfAndProvider;
  // With local data of a remote source (mode 3) the interface holds what the
  // server sends: an item's own save does not write it there.
  const bool intfTransaction = intf && collection->SourceMode() != smRemoteWithLocalData;
  const auto steps = [&] {
    if (intfTransaction && (!provider || both)) intf->SaveItem(*this);
    if (provider) {
      SaveToProvider();
      collection->CopyProviderVersionToIntf();
      if (!(intf && both && collection->SourceMode() != smRemoteWithLocalData)) return;
    }
    if (!intf || (!provider && !collection->IsRemoteSource() && !collection->Destroying()))
      collection->IncrementVersion();
  };
  if (intfTransaction)
    InIntfTransaction(*intf, steps);
  else
    steps();
}

void TReferentItem::SaveToProvider() {
  TReferentCollection* collection = collection_;
  TDataProvider* provider = collection ? collection->DataProvider() : nullptr;
  if (!provider) return;
  collection->CheckDataProvider();
  if (!provider->KeepsRecords()) return provider->CollectionChanged(*collection);
  ProviderSection section(*collection);
  const bool existed = LocateRecord(true, true);
  provider->WriteRecord(*this, !existed, [this] { WriteToProvider(); });
}

void TReferentItem::DeleteFromStorage() {
  TReferentCollection* collection = collection_;
  if (!collection) return;
  IItemSaveLoadIntf* intf = collection->SaveLoadIntf();
  TDataProvider* provider = collection->DataProvider();
  const bool both = ReferentSettings().useBothIntfAndProvider;
  if (intf && (!provider || both)) {
    intf->DeleteItem(*this);
    if (!both) return;
  }
  if (!provider) return;
  if (!provider->KeepsRecords()) return provider->CollectionChanged(*collection);
  ProviderSection section(*collection);
  if (!LocateRecord(false, false)) return;
  provider->DeleteRecord();
  collection->CopyProviderVersionToIntf();
}

bool TReferentItem::LocateRecord(bool append, bool mustExist) {
  TReferentCollection* collection = collection_;
  TDataProvider* provider = collection ? collection->DataProvider() : nullptr;
  if (!provider) {
    if (append)
      ProcessFormatError(423, "Can not append record to collection %s",
                         {collection ? collection->GetCollectionName() : std::string()});
    return false;
  }
  const TItemKeys keys = collection->GetItemKeys(*this);
  if (GetIdent() != 0) {
    collection->CheckDataProvider();
    if (provider->Locate(keys)) return true;
  }
  if (append) {
    // Every load skips a record with key 0: appending one would only leave
    // a record nobody reads.
    if (GetIdent() == 0) {
      ProcessFormatError(377, "Can not append record with id 0 to collection %s", {collection->GetCollectionName()});
      return false;
    }
    provider->Append(keys);
  } else if (mustExist) {
    ProcessFormatError(412, "Can not find record %d in table of collection %s",
                       {GetIdent(), collection->GetCollectionName()});
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading again

void TReferentItem::Reread(bool unlock) {
  TReferentCollection* collection = collection_;
  if (!collection) return;
  if (IsNew()) return Delete(unlock, collection->ReadOnly());
  const uint8_t mode = collection->SourceMode();
  if (mode == smRemote || mode == smRemote2) {
    const bool wasEditing = IsEditing();
    SetEditing(false);
    try {
      if (!RereadInternal(collection->LockOnEdit)) {
        collection->SetDataVersion(1);
        RaiseLastError();
      }
    } catch (const Exception& e) {
      ProcessFormatError(360, "Server %s daemon raised error %s(%s)", {"Reread", e.ClassName(), e.Message()});
      if (wasEditing) SetEditing(true);
      throw;
    }
    return;
  }
  if (IItemSaveLoadIntf* intf = collection->SaveLoadIntf()) {
    intf->RereadItem(*this);
    if (InTransaction()) TRefTransactionManager::MoveActionsToEnd(*this, collection->Name());
    return SetEditing(false);
  }
  if (TDataProvider* provider = collection->DataProvider()) {
    ProviderSection section(*collection);
    const uint8_t state = provider->State;
    provider->State |= TDataProvider::kBusy;
    try {
      if (LocateRecord(false, true)) ReadFromTableProvider();
    } catch (...) {
      provider->State = state;
      throw;
    }
    provider->State = state;
  }
  SetEditing(false);
}

bool TReferentItem::RereadInternal(bool unlock) {
  TReferentCollection* collection = collection_;
  QX_ASSERT(collection && collection->IsRemoteSource(), "RereadInternal: Remote source must be true");
  const bool wasOutdated = ExchangeFlag(rifOutdated, false);
  collection->RemoveFromSecondaryOrders(*this, false);
  bool read = false;
  {
    ProtocolLevel protocol;
    try {
      if (!collection->DeferredStore()) {
        read = collection->Synchronizer()->RefReadRecord(GetIdent(), LocalStation(), unlock ? 1 : 0, 0, 0);
        if (read && unlock) ClearLockedFlag();
      }
      collection->AddToSecondaryOrders(*this);
      if (read && collection->Loaded()) collection->NotifyAfter(GetIdent(), this, 0, 0, noRemoteEvent, nkItemModified);
    } catch (...) {
      LogHandled("TReferentItem.RereadInternal %s(%s)");
      refErrors::PassOnTaskTermination();
      if (unlock) {
        try {
          Unlock(0);
        } catch (...) {
          LogHandled("TReferentItem.RereadInternal UnlockRecord %s(%s)");
        }
      }
      ProcessError(421, "Exception during execution of RPC function RefReadRecord");
      read = false;
    }
  }
  if (!read && wasOutdated) SetFlag(rifOutdated, true);
  return read;
}

bool TReferentItem::RereadFromMem(const void* data, int32_t size) {
  TReferentCollection* collection = collection_;
  QX_ASSERT(collection && collection->IsRemoteSource(), "RereadInternal: Remote source must be true");
  const bool wasOutdated = ExchangeFlag(rifOutdated, false);
  if (collection->Loaded()) collection->NotifyBefore(GetIdent(), this, 0, 0, noRemoteEvent, nkItemModified);
  collection->RemoveFromSecondaryOrders(*this, false);
  bool read = false;
  try {
    TStringStream stream(std::string(static_cast<const char*>(data), static_cast<size_t>(size)));
    NetReadObject(this, nullptr, stream);
    read = true;
    collection->AddToSecondaryOrders(*this);
    if (collection->Loaded()) collection->NotifyAfter(GetIdent(), this, 0, 0, noRemoteEvent, nkItemModified);
  } catch (...) {
    LogHandled("TReferentItem.RereadFromMem %s(%s)");
    collection->AddToSecondaryOrders(*this);
    refErrors::PassOnTaskTermination();
  }
  if (!read && wasOutdated) SetFlag(rifOutdated, true);
  return read;
}

void TReferentItem::CancelEdit(bool unlock) {
  if (!IsEditing()) return;
  if (std::current_exception()) {
    const bool force = collection_ && collection_->UpdateDepth > 0;
    WithSavedErrorState([&] { Reread(unlock || force); });
    return;
  }
  Reread(unlock);
}

void TReferentItem::AssignFromItem(TReferentItem& source, int32_t origin, bool withRefProps,
                                   const std::string& station) {
  AssignBlobsFrom(source, origin, station);
  if (withRefProps) AssignRefProps(source);
}

// ---------------------------------------------------------------------------
// Deleting

bool TReferentItem::IsBeingDeletedByThisTask() const {
  return std::find(tItemsBeingDeleted.begin(), tItemsBeingDeleted.end(), this) != tItemsBeingDeleted.end();
}

void TReferentItem::Delete(bool noWait, bool localOnly) {
  TReferentCollection* collection = collection_;
  // The deletion this task runs of the item deletes it once.
  if (!collection || IsBeingDeletedByThisTask()) return;
  if (!localOnly) Edit(2);
  const Ref<IReferentItem> hold(this);
  TRefTransactionManager* transactions = GetTransactionManager();
  if (transactions && !transactions->Active() && TRefTransactionManager::ItemInTransaction(*this))
    localOnly = true;
  const std::string name = collection->Name();
  collection->CheckDelete(*this, noLocal, noWait, 0, localOnly, LocalStation());
  if (transactions && localOnly) TRefTransactionManager::RemoveActions(*this, name, otAny);
}

void TReferentCollection::CheckDelete(TReferentItem& item, int32_t origin, bool noWait, TRefDataVersion version,
                                      bool localOnly, const std::string& station) {
  QX_ASSERT(IsInTrustedThread(), "standart\\referent");
  // The item's deletion this task runs already (re-entered from its
  // announcement, a cascade coming back to it, the server's deletion event
  // applied during its server call) announces, deletes and removes it once.
  // The data version a local-only deletion brings (the server's event for
  // the record) is taken all the same.
  if (item.IsBeingDeletedByThisTask()) {
    if (localOnly && version != 0 && IsRemoteSource()) SetDataVersion(version);
    return;
  }
  if (OneItemIdent != kNoIdent && item.GetIdent() == OneItemIdent)
    Refuse(379, "Can not delete item, collection %s is in OneItem mode", {GetCollectionName()});
  const bool deferredDelete = localOnly && loadingFromProvider_ && sourceMode_ == smRemoteWithLocalData;
  const bool isNew = item.IsNew();
  if (!isNew && synchronizer_ && origin != noLocal && !NoChecks && !InServerTransactionState24(item) &&
      !synchronizer_->CheckRight(DeleteRight, station, false) && !deferredDelete)
    RaiseLastError();
  if (std::string children; item.HasChildren(children) && !deferredDelete)
    Refuse(414, "Error trying locally delete item %s(%s) in %s (childs exist in %s).",
           {item.GetText(), IntToStr(item.GetIdent()), name_, children});
  const TRefDataVersion versionBefore = dataVersion_;
  const bool remote = IsRemoteSource();
  if (!remote && !deferredDelete) CheckReferences(item);
  const int32_t ident = item.GetIdent();
  const TLivenessToken alive = LivenessToken();
  // The waits below let other tasks run, one of which may delete the item.
  const Ref<IReferentItem> hold(&item);
  // A wait that fails (445, 437, 447, an abort) or a refusal (420) comes
  // before anything is taken: the item stays with its record.
  if (!AwaitDeletionTurn(item, noWait)) return;
  // What the deletion takes of the record lock goes back when it does not
  // go on, announced by nothing.
  TakenLock taken;
  const auto giveBack = [&] {
    if (alive->load()) GiveBackQuietly(*this, item, station, taken);  // unless the collection went
  };
  if (!isNew && !localOnly) {
    // Outside the server role no local record lock can be taken: a local
    // collection then refuses every deletion that is not local only.
    bool locked = false;
    try {
      locked = TakeDeletionLock(*this, item, station, taken);
    } catch (...) {
      giveBack();
      throw;
    }
    if (!locked) {
      giveBack();
      Refuse(409, "Error trying locally delete item (locked).", {});
    }
  }
  // The lock may have let other tasks run (its version wait may even reload
  // the collection, which a hold taken before it would keep out): the turn
  // is awaited again, and the item taken into RPC mode in the same step,
  // before anything is announced. From here on a task that comes to the
  // item waits for it to go, rather than taking it into RPC mode itself and
  // having it freed under it, and nothing is refused for another task's
  // hold.
  bool turn = false;
  try {
    turn = AwaitDeletionTurn(item, noWait);
  } catch (...) {
    giveBack();
    throw;
  }
  if (!turn) {
    giveBack();
    return;
  }
  const bool held = item.EnterRPCMode(false, "CheckDelete");
  const DeletionMark mark(item);
  // A deletion of the item started again by this task leaves it to this one;
  // but a server's or a storage's call may let other tasks run: after each
  // step the item is looked at again, and a deletion whose item has left
  // the collection stops there, as a refusal does.
  const auto stillHere = [&] { return alive->load() && item.Collection() == this; };
  bool deletedFromStorage = false;
  bool deletedOnServer = false;
  bool sendEvent = false;
  std::string receivers;
  if (!isNew) {
    try {
      NotifyBefore(ident, &item, 0, 0, origin, nkItemDeleted);
      if (!stillHere()) {
        giveBack();
        return;
      }
      if (!remote) {
        item.UnlockItem(LocalStation(), 0);
        item.UnlockItem(station, 0);
      }
      if (!localOnly) {
        if (!TRefTransactionManager::RecordAction(&item, otRefDeleteRecord) && remote) {
          bool done = false;
          if (!synchronizer_->RefDeleteRecord(item, done)) RaiseLastError();
          deletedOnServer = true;
          if (!alive->load()) return;
          // The record's lock went with the record: no unlock is owed, and
          // the item no longer counts as locked.
          item.ClearLockedFlag();
          if (!stillHere()) return;
        }
      } else if (GetTransactionManager()) {
        TRefTransactionManager::RecordAction(&item, otRefLocalDeleteRecord);
      }
      if (sourceMode_ != smRemoteWithLocalData) {
        item.DeleteFromStorage();
        deletedFromStorage = true;
        if (!stillHere()) return;
      }
      sendEvent = (localOnly && remote) || !remote;
      if (sendEvent && synchronizer_) synchronizer_->GetEventReceivers(seItemDeleted, ident, receivers);
    } catch (...) {
      // Once the server has deleted the record the item goes too: a kept
      // item would name a record the server no longer has.
      if (!deletedOnServer || !alive->load()) {
        // The record lock this deletion took for the server goes back.
        if (remote) giveBack();
        if (held) item.LeaveRPCMode();
        throw;
      }
      LogHandled("CheckDelete %s(%s)");
      if (!stillHere()) return;
    }
  }
  // The removal ends the item's RPC mode, whoever marked it.
  try {
    // Waits again when the steps above let other tasks run: an update begun
    // meanwhile ends first (no load begins while the item is held). Once
    // the server has deleted the record the item goes too, also when that
    // wait fails: a kept item would name a record the server no longer has.
    if (!noWait) {
      try {
        item.WaitForRPCMode("CheckDelete");
      } catch (...) {
        if (!deletedOnServer || !alive->load()) throw;
        LogHandled("CheckDelete %s(%s)");
      }
      if (!stillHere()) return;
    }
    ProtocolLevel protocol;
    item.RemoveFromCollection();
  } catch (...) {
    if (!alive->load()) throw;  // the collection went while this task waited
    LogHandled("DeleteFromParent %s(%s)");
    const std::exception_ptr failure = std::current_exception();
    WithSavedErrorState([&] {
      ProcessFormatError(446, "Can not delete item %d in %s (Internal error).", {ident, name_});
      if (deletedFromStorage && !readOnly_) item.ItemSaved(station);
    });
    dataVersion_ = versionBefore;
    if (held) item.LeaveRPCMode();
    std::rethrow_exception(failure);
  }
  RemoveFromSecondaryOrders(item, true);
  NotifyAfter(ident, &item, 0, 0, origin, nkItemDeleted);
  if (localOnly && remote && version != 0) SetDataVersion(version);
  if (sendEvent && ReferentSettings().serverRole && synchronizer_ && UpdateDepth == 0)
    SendItemModifiedEvent(ident, seItemDeleted, nullptr, 0, receivers, station);
  FreeItem(item);
}

void TReferentCollection::LeaveRPCModeOf(TReferentItem& item) {
  item.SetFlag(rifRPCMode, false);
  std::lock_guard lock(listsLock_);
  for (int32_t i = 0; i < rpcList_->Count(); ++i)
    if (rpcList_->Objects(i) == &item) {
      rpcList_->Delete(i);
      return;
    }
}

void TReferentCollection::FreeItem(TReferentItem& item) {
  if (ReferentSettings().terminating || Clearing() || zapping_) {
    if (item.Collection() == this) item.RemoveFromCollection();
    return FreeItem(static_cast<void*>(static_cast<TObject*>(&item)));
  }
  const int32_t ident = item.GetIdent();
  NotifyBefore(ident, &item, 0, 0, noLocal, nkItemFreed);
  if (item.IsInRPCMode()) LeaveRPCModeOf(item);
  Ref<IReferentItem> hold(&item);
  item.SetFlag(rifFreePending, true);
  if (item.Collection() == this) item.RemoveFromCollection();
  NotifyAfter(ident, &item, 0, 0, noLocal, nkItemFreed);
  hold.reset();
}

void TReferentCollection::ZapTable(uint8_t origin) {
  // Before anything is done; from here on nothing lets other tasks run
  // until every item is out of the collection.
  AwaitDeletionTurnOfAll();
  zapping_ = true;
  std::vector<TReferentItem*> items;
  Lock();
  for (int32_t i = 0; i < Count(); ++i) items.push_back(static_cast<TReferentItem*>(GetItem(i)));
  Unlock();
  std::vector<int32_t> idents;
  for (TReferentItem* item : items) idents.push_back(item->GetIdent());
  ClearSecondaryOrders();
  Lock();
  DeleteAll();
  Unlock();
  // Every item leaves at once, as a removal takes it out: out of editing
  // mode and the calling task's RPC mode, so that no list of the
  // collection names an item that is freed below.
  for (TReferentItem* item : items) {
    ItemLeaves(*item);
    if (item->IsInRPCMode()) LeaveRPCModeOf(*item);
    item->SetCollection(nullptr);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    TReferentItem* item = items[i];
    // A failing notification must not keep the item alive, nor stop the
    // items after it.
    try {
      NotifyAfter(idents[i], item, 0, 0, origin, nkItemDeleted);
    } catch (...) {
      LogHandled("ZapTable %s(%s)");
    }
    try {
      FreeItem(*item);
    } catch (...) {
      LogHandled("ZapTable %s(%s)");
    }
  }
  zapping_ = false;
  if (provider_) provider_->EmptyTable();
}

// ---------------------------------------------------------------------------
// Transaction actions

std::string TReferentCollection::GetRollbackInfo(TObject& action, TReferentItem* item) {
  const auto& actionItem = static_cast<const TActionItem&>(action);
  if (actionItem.Operation != otRefWriteRecord && actionItem.Operation != otRefDeleteRecord)
    throw EBaseReferentException("TReferentCollection.GetRollbackInfo: not supported operation " +
                                 OperationTypeName(actionItem.Operation));
  TStringStream stream;
  if (item) {
    KeepStored target;
    TActionRollbackInfoWriter writer(target, stream);
    writer.WriteRootObject(*item);
    writer.Finish();
  }
  return stream.DataString();
}

void TReferentCollection::InternalRollbackActionItem(TObject& object, const std::string& station, int32_t phase) {
  auto& action = static_cast<TActionItem&>(object);
  try {
    TReferentItem* item = action.GetItem(this);
    if (phase == 0) {
      if (item) NotifyAfter(item->GetIdent(), item, 0, 0, noRemoteDelete, nkItemModified);
      if (action.Operation == otRefWriteRecord && action.CreatedInTransaction && synchronizer_)
        synchronizer_->LocalDeleteItem(action.ItemIdent, station, action.NeedUnlock);
      return;
    }
    if (phase != 1 || action.RollbackText.empty()) return;
    if (action.Operation == otRefWriteRecord || action.Operation == otRefDeleteRecord) {
      bool unlocked = false;
      if (synchronizer_) synchronizer_->RefWriteRecord(action.ItemIdent, station, unlocked, false, 0);
      item = action.GetItem(this);
      if (!item) return;
      if (action.NeedBeLocked) {
        bool acquired = false;
        item->LockLocal(station, acquired, 0, 0);
      }
      NetObjectFromString(item, action.RollbackText);
      if (synchronizer_) synchronizer_->InternalRefWriteRecord(*item, station);
    } else if (action.Operation == otMoveBeforePriorityItem) {
      const int32_t position = static_cast<int32_t>(StrToInt64(action.RollbackText));
      const uint8_t bytes[4] = {static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
                                static_cast<uint8_t>(position >> 16), static_cast<uint8_t>(position >> 24)};
      RunReplicationProc(1, action.ItemIdent, sizeof bytes, bytes);
    }
  } catch (...) {
    LogHandled("InternalRollbackActionItem %s(%s)");
  }
}

void TReferentCollection::ServerCheckAction(TObject& object, const std::string& station) {
  auto& action = static_cast<TActionItem&>(object);
  TRefServerTransactions* transactions = TRefServerTransactions::Current();
  QX_ASSERT(ReferentSettings().serverRole && transactions != nullptr, "standart\\referent");
  if (action.Operation == otRefWriteRecord) {
    TReferentItem* item = action.GetItem(this);
    QX_ASSERT(item != nullptr, "standart\\referent");
    const Ref<IReferentItem> hold(item);
    try {
      // The write path checks its right as the delete path does.
      if (synchronizer_ && !synchronizer_->CheckRight(GetRight(0), station, false)) RaiseLastError();
      item->SetIdent(action.ItemIdent);
      TStringList& values = action.Names();
      for (int32_t i = 0; i < values.Count(); ++i)
        SetPropValueText(*item, values.Names(i), values.ValueFromIndex(i));
      SetDataVersion(action.ColVersion);
      if (synchronizer_) synchronizer_->InternalRefWriteRecord(*item, station);
      SetDataVersion(action.ColVersion);
    } catch (...) {
      LogHandled("InternalRefWriteRecordExecute %s(%s)");
      if (item->Collection()) item->CancelEdit(false);
      throw;
    }
    return;
  }
  if (action.Operation != otRefDeleteRecord) return;
  TReferentItem* item = action.GetItem(this);
  if (!item) return;
  try {
    CheckDelete(*item, noRemoteEvent, false, 0, false, station);
  } catch (...) {
    LogHandled("CheckDelete %s(%s)");
    if (action.AutoUnlock) {
      WithSavedErrorState([&] {
        try {
          item->UnlockItem(station, 0);
        } catch (...) {
          LogHandled("UnlockRecordBy %s(%s)");
        }
      });
    }
    throw;
  }
}

void TReferentCollection::ServerApplyAction(TObject& object, const std::string& station) {
  auto& action = static_cast<TActionItem&>(object);
  QX_ASSERT(ReferentSettings().serverRole, "standart\\referent");
  TReferentItem* item = action.GetItem(this);
  switch (action.Operation) {
    case otRefWriteRecord:
      QX_ASSERT(TRefServerTransactions::Current() != nullptr, "standart\\referent");
      if (!item) action.NotFound = true;
      action.NeedBeLocked = action.NeedBeLocked && !action.NotFound;
      break;
    case otRefDeleteRecord:
      if (synchronizer_ && !synchronizer_->CheckRight(DeleteRight, station, false)) RaiseLastError();
      action.NeedBeLocked = action.NeedBeLocked && item != nullptr;
      if (item && item->IsEditing()) {
        NotifyBefore(action.ItemIdent, item, 0, 0, noRemoteDelete, nkItemDeleted);
        Refuse(420, "Error trying locally delete item (are being modified).", {});
      }
      break;
    case otMoveBeforePriorityItem:
      if (synchronizer_ && !synchronizer_->CheckRight(DeleteRight, station, false)) RaiseLastError();
      break;
    default:
      return;
  }
  action.BoundItem = item;
}

}  // namespace qx
