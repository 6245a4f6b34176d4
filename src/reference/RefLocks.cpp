// Item locks, RPC mode, editing mode and the collection's exclusive mode,
// and the waits that let other tasks run while one of them is held.
//
// A wait may outlive what it waits on: another task can free the collection
// or delete the item while this one sleeps. Every pause therefore keeps the
// collection's liveness token and the collection's Name, and (for an item) a
// reference on the item; afterwards a dead token or a Name that no longer
// gives the collection ends the wait without touching either.
#include <algorithm>
#include <vector>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "reference/LockList.h"
#include "reference/RefErrors.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

namespace {

using refErrors::LogHandled;
using refErrors::Refuse;

TErrorDescriptor exclusiveTimedOut = {
    445, true, false, false, false, {0}, "Waiting exclusive mode for collection %s for \"%s\" timed out. Task=%s", 0};
TErrorDescriptor exclusiveLong = {363,
                                  false,
                                  false,
                                  false,
                                  false,
                                  {0},
                                  "Waiting exclusive mode for collection %s for \"%s\" has been going on for 5 "
                                  "seconds. Now it busy: %s. Task=%s",
                                  0};
TErrorDescriptor lockedItemDeleted = {
    433, true, false, false, false, {0}, "Can not lock item %s in collection %s (was deleted)", 0};
TErrorDescriptor untrustedRPCMode = {
    465, false, false, false, false, {10}, "EnterRPCMode called from non-trusted thread for item %s, purpose: %s", 0};

constexpr int32_t kDefaultTimeout = -2;
constexpr int32_t kLockPollMs = 50;
constexpr int32_t kRPCPollMs = 20;
constexpr int32_t kLoaderPollMs = 5;
constexpr int32_t kExclusivePollMs = 1;
constexpr const char* kDestroying = "Destroying";

uint32_t ElapsedSince(uint32_t start) {
  return ReferentTickCount() - start;
}

std::string CurrentTaskName() {
  return GetTaskName(GetTaskHandle());
}

// Removes the first entry of `list` whose object is `object`.
void RemoveEntryOf(TStringList& list, const void* object) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.Objects(i) == object) {
      list.Delete(i);
      return;
    }
}

bool ServerTransactionActive() {
  const TRefServerTransactions* transactions = TRefServerTransactions::Current();
  return transactions && transactions->Active;
}

}  // namespace

// ---------------------------------------------------------------------------
// Waits

void TReferentCollection::EndWaitIfGone(const TLivenessToken& token, const std::string& name,
                                        const TReferentCollection* self) {
  if (!token->load() || name.empty() || FindReferentCollection(name, false, false) != self)
    Refuse(437, "Reference collection %s was deleted.", {name});
}

void TReferentCollection::SafeSleep(int32_t ms) {
  const TLivenessToken token = alive_;
  const std::string name = name_;
  try {
    if (ms == 0)
      SwitchTask();
    else
      TaskSleep(static_cast<uint32_t>(ms));
  } catch (...) {
    if (ServerTransactionActive()) throw;
  }
  EndWaitIfGone(token, name, this);
}

void TReferentCollection::SafeIdle(bool force, const std::string& callerText) {
  if (!IsInTrustedThread() || !(force || NeedSwitch())) return;
  const TLivenessToken token = alive_;
  const std::string name = name_;
  const std::string entry = Format("<SafeIdle for %s in %s>", {callerText, CurrentTaskName()});
  {
    std::lock_guard lock(listsLock_);
    rpcList_->AddObject(entry, this);
  }
  const auto checkAndRemove = [&token, &name, this] {
    const bool alive = token->load();
    if (alive) {
      std::lock_guard lock(listsLock_);
      RemoveEntryOf(*rpcList_, this);
    }
    EndWaitIfGone(token, name, this);
  };
  try {
    TaskYield(force);
  } catch (...) {
    checkAndRemove();
    throw;
  }
  checkAndRemove();
}

// ---------------------------------------------------------------------------
// Exclusive mode

bool TReferentCollection::IsExclusiveFree() {
  if (exclusive_.lockCount.load() == 0) return true;
  if (!EnterTCS(exclusive_, 0, false, false)) return false;
  LeaveTCS(exclusive_);
  return true;
}

std::string TReferentCollection::BusyText(bool checkEdits) {
  return BusyLines(checkEdits, false);
}

std::string TReferentCollection::BusyLines(bool checkEdits, bool withLoaders) {
  TStringList lines;
  if (!IsExclusiveFree()) lines.Add(Format("is in exclusive mode (%s)", {exclusiveOwnerText_}));
  if (withLoaders && LoadingByOtherTask()) lines.Add("is being loaded");
  if (UpdateDepth > 0) lines.Add(Format("is updating (deep %d)", {UpdateDepth}));
  {
    std::lock_guard lock(listsLock_);
    if (checkEdits && editList_->Count() > 0)
      lines.Add(Format("%d items in editing mode (%s)", {editList_->Count(), editList_->CommaText()}));
    if (rpcList_->Count() > 0)
      lines.Add(Format("has %d records in RPC mode (%s)", {rpcList_->Count(), rpcList_->CommaText()}));
  }
  if (TRefTransactionManager::CollectionInTransaction(*this)) lines.Add("has records in RefTransactionManager");
  std::string text = lines.Text();
  if (text.size() >= 2) text.resize(text.size() - 2);
  return text;
}

// Every item in editing mode, from the last to the first, is marked outdated
// and leaves editing mode: a load is about to replace it.
void TReferentCollection::EditingItemsOutdated() {
  std::vector<TReferentItem*> editing;
  {
    std::lock_guard lock(listsLock_);
    for (int32_t i = editList_->Count() - 1; i >= 0; --i)
      editing.push_back(static_cast<TReferentItem*>(editList_->Objects(i)));
  }
  for (TReferentItem* item : editing) {
    item->SetFlag(rifOutdated, true);
    item->SetEditing(false);
  }
}

void TReferentCollection::ExclusiveWait(bool enter, const std::string& callerText, int32_t timeoutMs,
                                        bool checkEdits) {
  WaitExclusive(enter, callerText, timeoutMs, checkEdits, false);
}

void TReferentCollection::WaitExclusive(bool enter, const std::string& callerText, int32_t timeoutMs,
                                        bool checkEdits, bool waitForLoaders, bool besideHolds) {
  const TReferentSettings& settings = ReferentSettings();
  if (timeoutMs == kDefaultTimeout) timeoutMs = settings.exclusiveWaitTimeoutMs;
  const uint32_t start = ReferentTickCount();
  bool reportedLong = false;
  for (;;) {
    const bool free = IsExclusiveFree() && !(waitForLoaders && LoadingByOtherTask());
    if (free && UpdateDepth == 0) {
      if (!enter) return;
      bool idle = false;
      {
        std::lock_guard lock(listsLock_);
        idle = besideHolds || (editList_->Count() == 0 && rpcList_->Count() == 0);
      }
      if (idle && (besideHolds || !TRefTransactionManager::CollectionInTransaction(*this))) break;
    }
    const uint32_t elapsed = ElapsedSince(start);
    if (static_cast<int64_t>(elapsed) > timeoutMs) {
      if (settings.terminating) throw EAbort("Operation aborted");
      ExclusiveTimedOut(callerText, checkEdits, waitForLoaders);
    }
    if (!reportedLong && static_cast<int64_t>(elapsed) > settings.exclusiveReportAfterMs) {
      reportedLong = true;
      ProcessErrorDescriptor(exclusiveLong,
                             {name_, callerText, BusyLines(checkEdits, waitForLoaders), CurrentTaskName()});
    }
    if (free && checkEdits) {
      bool rpcBusy = false;
      {
        std::lock_guard lock(listsLock_);
        rpcBusy = rpcList_->Count() > 0;
      }
      if (rpcBusy) EditingItemsOutdated();
    }
    if (GetNoSwitchMode())
      ProcessFormatError(372, "Exclusive mode was requested (%s) for collection %s in \"no switch\" mode, Task=%s",
                         {callerText, name_, CurrentTaskName()});
    // A yield lets the other tasks run (a short sleep may not: the task
    // library can sleep without switching); a short sleep after it keeps
    // the wait from busying a core when no other task is ready, as a yield
    // alone then returns at once (and always outside a task).
    if (IsInTrustedThread()) SafeSleep(0);
    SafeSleep(kExclusivePollMs);
  }
  if (!EnterTCS(exclusive_, timeoutMs, true, true)) ExclusiveTimedOut(callerText, checkEdits, waitForLoaders);
  exclusiveOwnerText_ = callerText + "(at " + CurrentTaskName() + ")";
}

void TReferentCollection::ExclusiveTimedOut(const std::string& callerText, bool checkEdits,
                                            bool withLoaders) {
  LogString(0, BusyLines(checkEdits, withLoaders));
  ProcessErrorDescriptor(exclusiveTimedOut, {name_, callerText, CurrentTaskName()});
  throw EBaseReferentException(445, "exclusive wait timed out");  // not reached: 445 raises
}

void TReferentCollection::WaitForOtherLoaders(const std::string& callerText) {
  const TReferentSettings& settings = ReferentSettings();
  uint32_t start = ReferentTickCount();
  while (LoadingByOtherTask()) {
    if (static_cast<int64_t>(ElapsedSince(start)) > settings.exclusiveWaitTimeoutMs) {
      if (!settings.terminating) {
        try {
          ExclusiveTimedOut(callerText, true, true);
        } catch (const Exception&) {
          LogHandled("CheckExclusiveMode %s(%s)");
        }
      }
      start = ReferentTickCount();
    }
    // The loader needs to run to leave: a switch lets it, also where the
    // task library's short sleeps keep the task's turn. A sleep that
    // raises, as when this task is being ended, does not end the wait.
    try {
      if (IsInTrustedThread()) SwitchTask();
      TaskSleep(kLoaderPollMs);
    } catch (...) {
    }
  }
}

void TReferentCollection::RefuseDestroyingDuringOthersLoad() {
  if (LoadingByOtherTask() && GetNoSwitchMode())
    Refuse(372, "Exclusive mode was requested (%s) for collection %s in \"no switch\" mode, Task=%s",
           {std::string(kDestroying), name_, CurrentTaskName()});
}

void TReferentCollection::LeaveExclusive() {
  exclusiveOwnerText_.clear();
  LeaveTCS(exclusive_);
}

void TReferentCollection::CheckExclusiveMode() {
  RefuseDestroyingDuringOthersLoad();
  destroying_ = true;
  RemoveNotifyProcs(this);
  // A load clears the loaded flag while it runs, and leaves the exclusive
  // section before it ends: a loader of another task is waited for too.
  if (Loaded() || LoadingByOtherTask()) {
    try {
      WaitExclusive(true, kDestroying, kDefaultTimeout, true, true);
    } catch (const Exception&) {
      LogHandled("CheckExclusiveMode %s(%s)");
      // Past the time-out the collection is destroyed whatever else keeps
      // it busy, but never under a loader: a load works on the collection's
      // memory to its end, so it is waited for however long it takes.
      WaitForOtherLoaders(kDestroying);
    }
  }
  // After the wait: a loader that ended meanwhile has listed the collection.
  if (TCollectionList* loaded = ReferentSettings().loadedCollections) loaded->Remove(this);
  if (synchronizer_) synchronizer_->Disconnect();
  loaded_ = false;
}

// ---------------------------------------------------------------------------
// Lookups that wait

TReferentItem* TReferentCollection::FindItemWait(int32_t ident, bool wait) {
  if (name_.empty()) return nullptr;
  if (wait) {
    ExclusiveWait(false, "TReferentCollection.FindItemWait", kDefaultTimeout, false);
    if (name_.empty()) return nullptr;
  }
  TReferentItem* item = ItemByIdentRef(ident);
  const uint32_t start = ReferentTickCount();
  // The calling task's own deletion of the item cannot end while it waits
  // here (a deletion's announcement looks its item up): that hold is not
  // waited for. Any other hold ends on its own, also one of this task (a
  // reload's, a merge's, an edit's), whose item may change meanwhile.
  while (item && item->IsInRPCMode() && !item->IsBeingDeletedByThisTask()) {
    SafeSleep(kRPCPollMs);
    if (static_cast<int64_t>(ElapsedSince(start)) > ReferentSettings().rpcWaitTimeoutMs)
      Refuse(447, "FindItemWait: isInRPC waiting timed out for item %d in %s.", {ident, GetCollectionName()});
    item = name_.empty() ? nullptr : ItemByIdentRef(ident);
  }
  return item;
}

bool TReferentCollection::AwaitDeletionTurn(TReferentItem& item, bool noWait) {
  const uint32_t start = ReferentTickCount();
  // Tasks take turns only inside waits: nothing changes between the last
  // look and the return.
  for (;;) {
    if (!noWait && item.Collection() == this) item.WaitForRPCMode("CheckDelete");
    if (item.Collection() != this) return false;
    if (!item.IsInRPCModeOfOtherTask()) return true;
    if (noWait) Refuse(420, "Error trying locally delete item (are being modified).", {});
    if (static_cast<int64_t>(ElapsedSince(start)) > ReferentSettings().rpcWaitTimeoutMs)
      Refuse(447, "FindItemWait: isInRPC waiting timed out for item %d in %s.",
             {item.GetIdent(), GetCollectionName()});
    SafeSleep(kRPCPollMs);
  }
}

bool TReferentCollection::RPCHandOverEnded(const TReferentItem& item) const {
  return item.Collection() != this || !item.IsInRPCMode() || item.RPCHandedOver();
}

void TReferentCollection::AwaitAnyRPCHandOver(const std::vector<TReferentItem*>& items, uint32_t start) {
  while (std::none_of(items.begin(), items.end(),
                      [this](const TReferentItem* item) { return RPCHandOverEnded(*item); })) {
    if (static_cast<int64_t>(ElapsedSince(start)) > ReferentSettings().rpcWaitTimeoutMs)
      Refuse(447, "FindItemWait: isInRPC waiting timed out for item %d in %s.",
             {items.front()->GetIdent(), GetCollectionName()});
    SafeSleep(kRPCPollMs);
  }
}

void TReferentCollection::AwaitDeletionTurnOfAll() {
  for (;;) {
    // The RPC list names every item in RPC mode (and the safe idles, whose
    // object is the collection). Held across the waits: a holder may
    // delete its item meanwhile.
    std::vector<Ref<IReferentItem>> holds;
    std::vector<TReferentItem*> marked;
    {
      std::lock_guard lock(listsLock_);
      for (int32_t i = 0; i < rpcList_->Count(); ++i)
        if (auto* item = dynamic_cast<TReferentItem*>(rpcList_->Objects(i)); item && item->IsInRPCMode()) {
          holds.emplace_back(item);
          marked.push_back(item);
        }
    }
    const auto busy = std::find_if(marked.begin(), marked.end(),
                                   [](const TReferentItem* item) { return item->IsInRPCModeOfOtherTask(); });
    if (busy == marked.end()) return;
    AwaitDeletionTurn(**busy, false);
  }
}

TReferentItem* TReferentCollection::ItemByIdentOrError(int32_t ident, bool notify, uint8_t kind) {
  if (ident == kNoIdent) {
    ProcessFormatError(406, "Item <IllegalID> in collection %s is not found.", {GetCollectionName()});
    return nullptr;
  }
  TReferentItem* item = FindItemWait(ident, true);
  if (!item && kind != 2) {
    if (notify) NotifyBefore(ident, nullptr, 0, 0, noRemoteDelete, kind);
    ProcessFormatError(406, "Item %d in collection %s is not found.", {ident, GetCollectionName()});
  }
  return item;
}

TReferentItem* FindReferentItem(TReferentCollection* collection, int32_t ident, bool raiseIfMissing) {
  if (!collection) return nullptr;
  if (ident == kNoIdent) {
    if (raiseIfMissing)
      Refuse(406, "Item <IllegalID> in collection %s is not found.", {collection->GetCollectionName()});
    return nullptr;
  }
  TReferentItem* item = collection->FindItemWait(ident, true);
  if (!item && raiseIfMissing)
    Refuse(406, "Item %d in collection %s is not found.", {ident, collection->GetCollectionName()});
  return item;
}

TReferentItem* FindReferentItem(const std::string& collectionName, int32_t ident, bool raiseIfMissing) {
  TReferentCollection* collection = FindReferentCollection(collectionName, true, true);
  // The lookup has reported 405; the error library may have let it return.
  if (!collection)
    throw EBaseReferentException(405, Format("Reference collection %s is not found.", {collectionName}));
  return FindReferentItem(collection, ident, raiseIfMissing);
}

// ---------------------------------------------------------------------------
// Lock lists

TLockList* TReferentCollection::GetLockList(const std::string& station, bool create) {
  TStringList* lists = OwnerLockLists();
  if (!lists) return nullptr;
  const std::string key = UpperCase(station);
  std::lock_guard lock(listsLock_);
  int32_t index = 0;
  if (lists->Find(key, index)) return static_cast<TLockList*>(lists->Objects(index));
  if (!create) return nullptr;
  auto* list = new TLockList(*this);
  lists->AddObject(key, list);
  return list;
}

void TReferentCollection::UnlockAll(int32_t origin) {
  if (!IsRemoteSource() || ReadOnly()) return;
  StationText.clear();
  if (lockedItems_ <= 0) return;
  std::vector<TReferentItem*> locked;
  Lock();
  for (int32_t i = 0; i < Count(); ++i)
    if (auto* item = static_cast<TReferentItem*>(GetItem(i)); item->IsLocked()) locked.push_back(item);
  Unlock();
  for (TReferentItem* item : locked) {
    item->ClearLockedFlag();
    if (LockOnEdit) item->SetEditing(false);
    NotifyAfter(item->GetIdent(), item, 0, 0, origin, nkItemUnlocked);
  }
}

// ---------------------------------------------------------------------------
// Item locks

std::string TReferentItem::LockText() const {
  return Format("%s(%d)", {GetText(), GetDisplayIdent()});
}

void TReferentItem::SetLockedFlag() {
  if (!ExchangeFlag(rifLocked, true) && collection_) ++collection_->lockedItems_;
}

void TReferentItem::ClearLockedFlag() {
  if (ExchangeFlag(rifLocked, false) && collection_) --collection_->lockedItems_;
}

bool TReferentItem::InTransaction() const {
  return GetTransactionManager() && TRefTransactionManager::ItemInTransaction(const_cast<TReferentItem&>(*this));
}

bool TReferentItem::CanModify() const {
  return !IsEditing() && !InTransaction();
}

bool TReferentItem::LockOnce(const std::string& station, bool& acquired, uint8_t kind) {
  TReferentCollection* collection = collection_;
  if (!collection || !ReferentSettings().serverRole) return false;
  if (kind == 1) return collection->GetLockList(station)->AddWeakLock(GetIdent());
  if (kind != 0 || collection->IsRemoteSource()) return false;
  if (!collection->StationText.empty()) return SameText(station, collection->StationText);
  if (!collection->GetLockList(station)->AddRecordLock(GetIdent(), acquired)) return false;
  SetLockedFlag();
  return true;
}

bool TReferentItem::LockLocal(const std::string& station, bool& acquired, int32_t waitMs, uint8_t kind) {
  if (LockOnce(station, acquired, kind)) return true;
  if (waitMs <= 0) return false;
  // The collection may delete (and free) the item while this task sleeps.
  const Ref<IReferentItem> hold(this);
  TReferentCollection* collection = collection_;
  const std::string text = LockText();
  const int32_t ident = GetIdent();
  const uint32_t start = ReferentTickCount();
  for (;;) {
    collection->SafeSleep(kLockPollMs);
    if (collection->ItemByIdentRef(ident) != this)
      ProcessErrorDescriptor(lockedItemDeleted, {text, collection->GetCollectionName()});
    if (LockOnce(station, acquired, kind)) return true;
    if (static_cast<int64_t>(ElapsedSince(start)) >= waitMs) return false;
  }
}

bool TReferentItem::LockViaServer(uint8_t kind, int32_t waitMs, bool noRecheck) {
  TRefSynchronizer& synchronizer = ItemSynchronizer();
  TReferentCollection* collection = collection_;
  if (InTransaction()) {
    ProcessFormatError(366, "Item %s in collection %s can not be locked (it is in open transaction)",
                       {LockText(), collection->GetCollectionName()});
    return false;
  }
  TRefDataVersion version = 0;
  if (!synchronizer.RefLockRecord(*this, kind, waitMs, version)) return false;
  SetLockedFlag();
  const Ref<IReferentItem> hold(this);
  const bool current =
      collection->WaitDataVersion(version, ReferentSettings().versionWaitTimeoutMs, "lock record");
  if (noRecheck) return current && IsLocked();
  if (current) {
    if (collection->FindItemWait(GetIdent(), true) != this)
      ProcessErrorDescriptor(lockedItemDeleted, {LockText(), collection->GetCollectionName()});
    if (!IsLocked()) TryLock(kind, 0);
    return IsLocked();
  }
  std::unique_ptr<TErrorState> state = SaveErrorState();
  Unlock(0);
  RestoreErrorState(std::move(state), false);
  return false;
}

bool TReferentItem::TryLock(uint8_t kind, int32_t waitMs) {
  TReferentCollection* collection = collection_;
  if (!collection || collection->ReadOnly()) return false;
  if (!collection->IsRemoteSource()) {
    bool acquired = false;
    return LockLocal(ReferentSettings().localStationName, acquired, waitMs, kind);
  }
  if (IsLocked() || collection->StationText == ReferentSettings().localStationName) return true;
  if (IsNew()) {
    ProcessFormatError(411, "Can not lock new item %s(%s) in collection %s",
                       {LockText(), IntToStr(GetIdent()), collection->GetCollectionName()});
    return false;
  }
  return LockViaServer(kind, waitMs, false);
}

void TReferentItem::UnlockItem(const std::string& station, uint8_t kind) {
  TReferentCollection* collection = collection_;
  if (!collection || !ReferentSettings().serverRole) return;
  if (kind == 1) {
    if (TLockList* list = collection->GetLockList(station, false)) list->UnlockWeak(GetIdent());
    return;
  }
  if (kind != 0 || collection->IsRemoteSource() || !IsLocked()) return;
  if (TLockList* list = collection->GetLockList(station, false); list && list->UnlockRecord(GetIdent()))
    ClearLockedFlag();
}

void TReferentItem::Unlock(uint8_t kind) {
  TReferentCollection* collection = collection_;
  if (!collection || collection->ReadOnly()) return;
  if (!collection->IsRemoteSource()) return UnlockItem(ReferentSettings().localStationName, kind);
  ClearLockedFlag();
  if (InTransaction())
    TRefTransactionManager::SetActionLockFlags(*this, true, false);
  else
    collection->Synchronizer()->RefUnlockRecord(*this, kind);
}

void TReferentItem::GetLockHolder(uint8_t kind, std::string& station) const {
  station.clear();
  TReferentCollection* collection = collection_;
  if (!collection || collection->IsRemoteSource()) return;
  if (kind == 0 && !collection->StationText.empty()) {
    station = collection->StationText;
    return;
  }
  TStringList* lists = collection->OwnerLockLists();
  if (!lists) return;
  std::lock_guard lock(collection->ListsLock());
  for (int32_t i = 0; i < lists->Count(); ++i) {
    const auto* list = static_cast<const TLockList*>(lists->Objects(i));
    if (kind == 0 ? list->IsRecordWriteLock(GetIdent()) : list->IsRecordWeakLock(GetIdent())) {
      station = lists->Strings(i);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// RPC mode and editing mode

void TReferentItem::WaitForRPCMode(const std::string& purpose) {
  QX_ASSERT(collection_ != nullptr, "standart\\referent");
  // The exclusive wait's own first look, without making the caller text
  // for a wait that does not wait: deletions of many items ask per item.
  if (collection_->UpdateDepth == 0 && collection_->IsExclusiveFree()) return;
  collection_->ExclusiveWait(false, Format("EnterRPCMode for %s from %s", {GetDisplayText(), purpose}),
                             kDefaultTimeout, false);
}

bool TReferentItem::EnterRPCMode(bool wait, const std::string& purpose) {
  // Plain threads may use collections: reported, not refused.
  if (!IsInTrustedThread()) ProcessErrorDescriptor(untrustedRPCMode, {GetDisplayText(), purpose});
  if (wait) WaitForRPCMode(purpose);
  TReferentCollection* collection = collection_;
  if (!collection || ExchangeFlag(rifRPCMode, true)) return false;
  rpcHolder_.store(GetTaskHandle());
  std::lock_guard lock(collection->ListsLock());
  collection->RPCList().AddObject(GetDisplayText() + " from " + purpose, this);
  return true;
}

bool TReferentItem::IsInRPCModeOfOtherTask() const {
  if (!IsInRPCMode()) return false;
  // Ordinary threads share one id: a hold by any of them is another's.
  const int32_t holder = rpcHolder_.load();
  return holder == tasklib::kNoTask || holder != GetTaskHandle();
}

bool TReferentItem::AwaitRPCHandOver() {
  rpcHeir_.store(GetTaskHandle());
  uint8_t none = 0;
  if (!rpcHandOver_.compare_exchange_strong(none, kRPCAwaited)) return false;
  // A holder that let go before it could see the note hands nothing over.
  if (IsInRPCMode()) return true;
  uint8_t awaited = kRPCAwaited;
  return !rpcHandOver_.compare_exchange_strong(awaited, 0);
}

void TReferentItem::EndRPCHandOver() {
  uint8_t awaited = kRPCAwaited;
  if (rpcHandOver_.compare_exchange_strong(awaited, 0) || awaited != kRPCHandedOver) return;
  rpcHandOver_.store(0);
  ExchangeFlag(rifRPCMode, false);
  if (TReferentCollection* collection = collection_) {
    std::lock_guard lock(collection->ListsLock());
    RemoveEntryOf(collection->RPCList(), this);
  }
}

void TReferentItem::LeaveRPCMode() {
  TReferentCollection* collection = collection_;
  if (collection && rpcHandOver_.load() == kRPCAwaited) {
    // The merge that awaits the hold takes it over, with its RPC list entry.
    rpcHolder_.store(rpcHeir_.load());
    uint8_t awaited = kRPCAwaited;
    if (rpcHandOver_.compare_exchange_strong(awaited, kRPCHandedOver)) return;
  }
  const bool wasInRPCMode = ExchangeFlag(rifRPCMode, false);
  if (!collection) return;
  {
    std::lock_guard lock(collection->ListsLock());
    RemoveEntryOf(collection->RPCList(), this);
  }
  if (!wasInRPCMode) ProcessFormatError(362, "Extra LeaveRPCMode for item of item %s", {GetDisplayText()});
}

void TReferentItem::SetEditing(bool editing) {
  TReferentCollection* collection = collection_;
  if (editing == IsEditing() || !collection) return;
  if (editing) {
    QX_ASSERT(IsInTrustedThread(), "standart\\referent");
    SetFlag(rifEditing, true);
    std::lock_guard lock(collection->ListsLock());
    collection->RPCList().AddObject(GetDisplayText(), this);
    collection->EditList().AddObject(GetDisplayText(), this);
    return;
  }
  SetFlag(rifEditing, false);
  std::lock_guard lock(collection->ListsLock());
  RemoveEntryOf(collection->EditList(), this);
  RemoveEntryOf(collection->RPCList(), this);
}

}  // namespace qx
