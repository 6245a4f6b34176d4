// The base synchronizer, the reference transaction manager, the server
// transaction list and the rollback-information writer.
#include "reference/RefSync.h"

#include <atomic>
#include <utility>

#include "foundation/tasks/Tasks.h"
#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"

namespace qx {

namespace {

// The message every receive path of this base synchronizer reports, under kDummySynchronizerCode,
// when asked to read a record or receive collection data.
constexpr const char* kDummySynchronizer = "Dummy synchronizer can not provide collection receiving";
constexpr int32_t kDummySynchronizerCode = 370;
// One channel gates both the SendEvent trace in the synchronizer and every TaskTrace call of the
// transaction manager below.
constexpr int32_t kTraceChannel = 21;

using refErrors::HandledException;
using refErrors::LogHandled;
using refErrors::Refuse;

// Set by TRefSynchronizer::AllReferencesLoaded, read by AllReferencesLoadedFlag and cleared by
// ResetAllReferencesLoaded; being atomic, any task may read it without a lock.
std::atomic<bool> allReferencesLoaded = false;
// One process-wide pointer, written only through TRefServerTransactions::SetCurrent; that method
// only stores it and nothing in this file frees it.
std::atomic<TRefServerTransactions*> currentServerTransactions = nullptr;

// The name of the collection whose synchronizer serves the item's
// collection, or "" for an item without one.
std::string SynchronizerCollectionName(const TReferentItem& item) {
  const TReferentCollection* collection = item.Collection();
  // Each link (collection, its synchronizer, the synchronizer's collection) may be missing, and
  // any gap yields the empty name.
  if (!collection || !collection->Synchronizer() || !collection->Synchronizer()->Collection()) return {};
  return collection->Synchronizer()->Collection()->Name();
}

// Whether the calling task holds the collection's exclusive section (it is
// held, and yet free for the caller).
bool CallerHoldsExclusive(TReferentCollection& collection) {
  // A section nobody holds has a zero count and gives false, so a caller in that state goes
  // through ExclusiveWait rather than adding at once.
  return collection.ExclusiveSection().lockCount.load() > 0 && collection.IsExclusiveFree();
}

// A new item written for a station may name another item of its collection
// (its source ident): the item it was made to replace. Once the new record
// is written, that linked item takes the new item's data. A failure is
// reported, not raised: the write itself has gone through.
void AssignLinkedItem(TReferentItem& item, const std::string& station) {
  TReferentCollection* collection = item.Collection();
  const int32_t linkedIdent = item.ReadSourceIdent();
  // A source ident of 0 means no linked item, and an ident equal to the item's own would assign
  // the item to itself, so both are skipped.
  if (!collection || linkedIdent == 0 || linkedIdent == item.GetIdent()) return;
  try {
    TReferentItem* linked = collection->ItemByIdentRef(linkedIdent);
    if (!linked) return;
    // Keeps a reference to the linked item while AssignFromItem copies the new item's data into
    // it.
    const Ref<IReferentItem> hold(linked);
    linked->AssignFromItem(item, noRemoteEvent, false, station);
  } catch (...) {
    // HandledException yields the class name and message of the exception being handled; the
    // failure is reported under code 360 and then dropped.
    const auto [className, message] = HandledException();
    ProcessFormatError(360, "Server %s daemon raised error %s(%s)", {"ne item assign", className, message});
  }
}

// An action matches an item when the item idents agree and the action's collection name equals
// either the name passed in or the name of the collection serving the item's synchronizer. Callers
// passing {} therefore match only through the synchronizer's collection name (or an action with an
// empty name).
bool ActionMatches(const TActionItem& action, const TReferentItem& item, const std::string& collectionName) {
  if (action.ItemIdent != item.GetIdent()) return false;
  if (action.ColName == collectionName) return true;
  return item.Collection() && action.ColName == SynchronizerCollectionName(item);
}

// The unchecked cast relies on every list built by NewActionList having TActionItem as its item
// class.
TActionItem* ActionAt(TSortCollection& actions, int32_t index) {
  return static_cast<TActionItem*>(actions.GetItem(index));
}

}  // namespace

// ---------------------------------------------------------------------------
// TRefSynchronizer

const TClassInfo& TRefSynchronizer::StaticClassInfo() {
  // Registers the class with a factory that takes the collection the synchronizer serves.
  static const TClassInfo info(TClassDef<TRefSynchronizer>("TRefSynchronizer", TObject::StaticClassInfo())
                                   .Factory<TReferentCollection*>());
  return info;
}

void TRefSynchronizer::SetReceiving(bool enable) {
  // Only enabling reports the error; disabling is a silent no-op.
  if (enable) ProcessError(kDummySynchronizerCode, kDummySynchronizer);
}

void TRefSynchronizer::SendEvent(TRefEventUserInfo& event, const std::string& receivers, bool /*flag*/) {
  // Nothing is traced unless the trace channel is enabled, and events of the ACTIVITY collection
  // are never traced.
  if (!NeedProcessForCode(kTraceChannel) || event.CollectionName == "ACTIVITY") return;
  ProcessFormatError(kTraceChannel,
                     "%s.SendEvent(%s, %s, %d, ChildIdent %d, TargetServer \"%s\", DataVersion %d)",
                     {ClassName(), SynchroEventTypeName(event.EventType), event.CollectionName,
                      event.ItemIdent, event.ChildIdent, receivers, static_cast<int32_t>(event.DataVersion)});
}

bool TRefSynchronizer::RefReadRecord(int32_t, const std::string&, int32_t, int32_t, int32_t) {
  // The base class cannot read remote records: it reports the error and always answers false.
  ProcessError(kDummySynchronizerCode, kDummySynchronizer);
  return false;
}

void TRefSynchronizer::ReceiveCollectionData(TRefDataVersion, bool, uint8_t, bool, bool, const std::string&,
                                             TRefDataVersion& newVersion, std::string&, bool&, bool&) {
  // The out version is zeroed before the error is reported, so a caller that goes on sees version
  // 0.
  newVersion = 0;
  ProcessError(kDummySynchronizerCode, kDummySynchronizer);
}

void TRefSynchronizer::AllReferencesLoaded() {
  allReferencesLoaded = true;
  // Besides setting the process-wide flag, logs a marker line under code 33.
  ProcessError(33, " * AllReferencesLoaded * ");
}

const TClassInfo& TRefSynchronizer::GetEventClass() const {
  return TRefEventUserInfo::StaticClassInfo();
}

bool TRefSynchronizer::CheckRight(int32_t, const std::string&, bool) {
  // The base synchronizer grants every right to every station.
  return true;
}

void TRefSynchronizer::LocalDeleteItem(int32_t ident, const std::string& station, bool unlock) {
  TReferentCollection* collection = collection_;
  // A missing item makes the local delete a no-op.
  TReferentItem* item = collection->FindItemWait(ident, true);
  if (!item) return;
  if (item->IsEditing()) {
    // An item being edited still gets its before-delete notification, and the delete is then
    // refused with code 420.
    collection->NotifyBefore(ident, item, 0, 0, noRemoteDelete, nkItemDeleted);
    Refuse(420, "Error trying locally delete item (are being modified).", {});
  }
  const Ref<IReferentItem> hold(item);
  try {
    collection->CheckDelete(*item, noRemoteEvent, false, 0, true, station);
  } catch (...) {
    LogHandled("CheckDelete %s(%s)");
    if (unlock) {
      // The error state of the CheckDelete failure is saved so that a failing unlock cannot
      // overwrite it; it is restored before the original exception is rethrown.
      std::unique_ptr<TErrorState> state = SaveErrorState();
      try {
        item->UnlockItem(station, 0);
      } catch (...) {
        LogHandled("UnlockRecordBy %s(%s)");
      }
      RestoreErrorState(std::move(state), false);
    }
    // The CheckDelete exception, not any unlock failure, leaves this method.
    throw;
  }
}

// Prepares an item for a write from a station: finds it (waiting for it), puts it into edit,
// checks the record lock, sends the before notification and, when the ident is unknown, creates a
// new item flagged rifNew. The result is either the existing item reread or the new one.
TReferentItem* TRefSynchronizer::RefWriteRecord(int32_t ident, const std::string& station, bool& unlocked,
                                                bool checkLock, int32_t /*extra*/) {
  TReferentCollection* collection = collection_;
  TReferentItem* item = collection->FindItemWait(ident, true);
  if (item) item->Edit(1);
  // A collection with an empty name is refused with code 405 before any lock checks.
  if (collection->Name().empty()) Refuse(405, "Reference collection %s is not found.", {collection->Name()});
  // The lock check: the station holds the item's record lock, or takes it
  // now (`taken`) for this write only.
  bool taken = false;
  const auto stationHoldsLock = [&] { return item->LockOnce(station, taken, 0); };
  if (checkLock) {
    // With checkLock the collection's own station writes without a lock; another station needs the
    // item already locked and LockOnce to succeed. Short-circuiting means LockOnce runs only for a
    // locked item and a foreign station. A missing item or a failed check sets `unlocked` and
    // refuses with 439.
    if (!item || (collection->StationText != station && (!item->IsLocked() || !stationHoldsLock()))) {
      unlocked = true;
      Refuse(439, "Can not write record in collection %s, item was unlocked (due to disconnect)",
             {collection->GetCollectionName()});
    }
  } else if (item) {
    std::string holder;
    item->GetLockHolder(0, holder);
    // Without checkLock a holder other than the station (compared case-insensitively) refuses with
    // 401 before LockOnce is tried; with no holder or the same holder, LockOnce must still
    // succeed.
    if ((!holder.empty() && !SameText(holder, station)) || !stationHoldsLock())
      Refuse(401, "Can not update record of item %s in collection %s, it is locked by station %s (%s)",
             {item->LockText(), collection->GetCollectionName(), holder, StationText(holder)});
  }
  // A lock taken by the check is released again however the write ends:
  // the station did not hold it, and nothing would release it later.
  const auto releaseTakenLock = [&taken, &item, &station] {
    // `taken` is true only when LockOnce acquired the lock during the checks above, so a lock the
    // station held beforehand is never released here.
    if (taken && item) item->UnlockItem(station, 0);
  };
  try {
    if (item && item->IsEditing()) {
      collection->NotifyBefore(ident, item, 0, 0, noServerWrite, nkItemModified);
      Refuse(410, "Error updating item %s in collection %s, item is being edited now",
             {item->LockText(), collection->GetCollectionName()});
    }
    QX_ASSERT(!item || !item->IsNew(), "RefWriteRecordFO: New Item found.");
    // In OneItem mode only the ident OneItemIdent may be created; any other unknown ident is
    // refused with 380.
    if (!item && collection->OneItemIdent != kNoIdent && collection->OneItemIdent != ident)
      Refuse(380, "Can not create new item, collection %s is in OneItem mode", {collection->GetCollectionName()});
    // The notification kind follows the lookup: nkItemInserted for an unknown ident,
    // nkItemModified for an existing item.
    collection->NotifyBefore(ident, item, 0, 0, noRemoteEvent, item ? nkItemModified : nkItemInserted);
    if (!item) {
      // A load or an update of another task ends first; the holder of the
      // exclusive section may add at once.
      if (!CallerHoldsExclusive(*collection))
        collection->ExclusiveWait(false, "TRefSynchronizer.InternalRefWriteRecordFO", -2, false);
      // The new item takes the requested ident and is marked with rifNew.
      item = static_cast<TReferentItem*>(collection->AddNew(ident));
      item->SetFlag(rifNew, true);
    } else {
      // An existing item is reread before the caller fills in the new data.
      item->Reread(false);
    }
  } catch (...) {
    // On failure the lock taken for the check is released before the exception goes on.
    releaseTakenLock();
    throw;
  }
  releaseTakenLock();
  return item;
}

// Posts an item for a station and sends the after notification. A new item additionally passes its
// data to the linked item it was made to replace.
void TRefSynchronizer::InternalRefWriteRecord(TReferentItem& item, const std::string& station) {
  TReferentCollection* collection = item.Collection();
  const int32_t ident = item.GetIdent();
  // Ident and newness are read before PostRecord, so the notification kind reflects the item as it
  // was before the post.
  const bool isNew = item.IsNew();
  try {
    // PostRecord reports failure by returning false; the saved error state is restored first, and
    // then LastError and LastErrorMessage are turned into an exception.
    std::unique_ptr<TErrorState> state = SaveErrorState();
    const bool written = item.PostRecord(station, false, false);
    RestoreErrorState(std::move(state), false);
    if (!written) throw EBaseReferentException(LastError(), LastErrorMessage());
  } catch (...) {
    LogHandled("InternalRefWriteRecord %s(%s)");
    // On failure the after notification still goes out, always as nkItemModified, and the edit is
    // cancelled before rethrowing.
    if (collection) collection->NotifyAfter(ident, &item, 0, 0, noServerWrite, nkItemModified);
    item.CancelEdit(false);
    throw;
  }
  if (!collection) return;
  collection->NotifyAfter(ident, &item, 0, 0, noServerWrite, isNew ? nkItemInserted : nkItemModified);
  // The linked-item assignment runs only after the successful post and the insert notification,
  // and it never raises.
  if (isNew) AssignLinkedItem(item, station);
}

bool AllReferencesLoadedFlag() {
  return allReferencesLoaded;
}

void ResetAllReferencesLoaded() {
  allReferencesLoaded = false;
}

// ---------------------------------------------------------------------------
// TActionItem

const TClassInfo& TActionItem::StaticClassInfo() {
  // Registers the streamed members by name. RollbackText, RollbackInfo, CreatedInTransaction,
  // Moved and Reserved are not registered here.
  static const TClassInfo info(TClassDef<TActionItem>("TActionItem", TIdentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Ident", &TActionItem::GetIdent, &TActionItem::SetIdent)
                                   .Field("ColName", &TActionItem::ColName)
                                   .Field("ColVersion", &TActionItem::ColVersion)
                                   .Field("DomainDataClass", &TActionItem::DomainDataClass)
                                   .Field("Parameter", &TActionItem::Parameter)
                                   .Field("Operation", &TActionItem::Operation)
                                   .Field("ItemIdent", &TActionItem::ItemIdent)
                                   .Field("AutoUnlock", &TActionItem::AutoUnlock)
                                   .Field("NeedUnlock", &TActionItem::NeedUnlock)
                                   .Field("NeedBeLocked", &TActionItem::NeedBeLocked));
  return info;
}

TStringList& TActionItem::Names() {
  // The list is created on first use and freed in BeforeDestruction.
  if (!names_) names_ = new TStringList();
  return *names_;
}

void TActionItem::BeforeDestruction() {
  FreeAndNil(names_);
  TIdentItem::BeforeDestruction();
}

TReferentItem* TActionItem::GetItem(TReferentCollection* collection) {
  // Without a collection the action looks its own up by ColName. A given collection must carry
  // that name (compared case-insensitively), and an unknown collection yields null.
  if (!collection) {
    collection = FindReferentCollection(ColName, true, true);
  } else {
    QX_ASSERT(SameText(collection->Name(), ColName), "standart\\referent");
  }
  return collection ? collection->ItemByIdentRef(ItemIdent) : nullptr;
}

void TActionItem::SetRollbackInformation(TReferentCollection& collection, TReferentItem* item) {
  RollbackInfo = collection.GetRollbackInfo(*this, item);
}

// Action lists are sorted collections of TActionItem. Duplicates are rejected (dupError), so each
// action number must be unique within a list.
TSortCollection* NewActionList() {
  auto* actions = new TSortCollection();
  actions->SetItemClass(&TActionItem::StaticClassInfo());
  actions->SetDuplicates(dupError);
  return actions;
}

// ---------------------------------------------------------------------------
// TRefTransactionManager

const TClassInfo& TRefTransactionManager::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TRefTransactionManager>("TRefTransactionManager", TObject::StaticClassInfo()).Factory<>());
  return info;
}

// The transaction manager owns two collections: actions_ holds the recorded TActionItem list and
// owned_ is a plain sorted collection.
TRefTransactionManager::TRefTransactionManager() : actions_(NewActionList()), owned_(new TSortCollection()) {}

void TRefTransactionManager::BeforeDestruction() {
  // Both collections are released before the base destruction runs.
  actions_.reset();
  owned_.reset();
  TObject::BeforeDestruction();
}

void TRefTransactionManager::SetActive(bool active) {
  // Only a switch from inactive to active clears the fixed synchronizer class and server, so the
  // next accepted item fixes them again. Setting true while already active keeps them.
  if (active && !active_) {
    fixedSyncClass_ = nullptr;
    fixedServer_.clear();
  }
  active_ = active;
}

bool TRefTransactionManager::AcceptItem(TReferentItem& item) {
  TReferentCollection* collection = item.Collection();
  // Items outside a remote-source collection are not recorded at all.
  if (!collection || !collection->IsRemoteSource()) return false;
  TRefSynchronizer* synchronizer = collection->Synchronizer();
  std::string server;
  synchronizer->GetServerName(server);
  // The first accepted item fixes the synchronizer class and server name; every later item must
  // match both or the manager throws.
  if (!fixedSyncClass_) {
    fixedSyncClass_ = &synchronizer->ClassType();
    fixedServer_ = server;
    return true;
  }
  if (&synchronizer->ClassType() != fixedSyncClass_ || server != fixedServer_)
    throw EBaseReferentException("Not supported synchronizer type in transaction manager");
  return true;
}

bool TRefTransactionManager::IsCreatedInTransaction(TReferentItem& item) {
  const TActionItem* action = Find(item, {});
  return action && action->CreatedInTransaction;
}

bool TRefTransactionManager::HasTransaction() {
  const TRefTransactionManager* manager = GetTransactionManager();
  return manager && manager->Active();
}

bool TRefTransactionManager::RecordAction(TReferentItem* item, uint8_t operation) {
  TRefTransactionManager* manager = GetTransactionManager();
  // Recording is skipped, returning false, when there is no manager, it is inactive or disabled,
  // or the item is null.
  if (!manager || !manager->Active() || !item || manager->Disabled) return false;
  return manager->Record(*item, operation);
}

bool TRefTransactionManager::Record(TReferentItem& item, uint8_t operation) {
  // The numbering restarts with an empty list; the synchronizer stays fixed
  // for the transaction.
  if (actions_->Count() == 0) lastNumber_ = 0;
  if (!AcceptItem(item)) return false;
  TReferentCollection& collection = *item.Collection();
  // TOwned frees the action if anything throws before it is released into the list.
  TOwned<TActionItem> action(new TActionItem(++lastNumber_));
  action->ColName = collection.Name();
  action->ColVersion = collection.GetDataVersion();
  action->Operation = operation;
  action->ItemIdent = item.GetIdent();
  action->Reserved = 0;
  // The snapshot of the item's current state becomes the rollback text unless an earlier action
  // for the item supplies one.
  std::string text = NetObjectToString(item);
  bool keep = true;
  if (operation == otRefWriteRecord) {
    // Example: item X is written twice in one transaction. The first write records action 1 with
    // snapshot A. The second finds action 1, takes its text A, removes it (every action for X if X
    // was created in the transaction), and records action 2 with A, so rollback still restores the
    // state before the transaction.
    action->CreatedInTransaction = item.IsNew() || (IsCreatedInTransaction(item) && !KeepsEarlierActions());
    if (const TActionItem* earlier = Find(item, {})) text = earlier->RollbackText;
    Remove(item, {}, action->CreatedInTransaction ? otAny : otRefWriteRecord);
  } else if (operation == otRefDeleteRecord) {
    if (const TActionItem* earlier = Find(item, {})) {
      text = earlier->RollbackText;
      // Deleting an item created in this transaction removes its actions and records nothing, and
      // the method returns false.
      keep = !earlier->CreatedInTransaction;
    }
    Remove(item, {}, otAny);
  }
  action->RollbackText = std::move(text);
  if (!keep) return false;
  TaskTrace(kTraceChannel, "Action added(%s %s %d)",
            {OperationTypeName(operation), action->ColName, action->ItemIdent});
  // When earlier actions are kept, Parameter carries the item's current state next to the rollback
  // text.
  if (KeepsEarlierActions()) action->Parameter = NetObjectToString(item);
  actions_->Insert(static_cast<TObject*>(action.get()));
  // Ownership passes to the list only after Insert succeeds.
  action.release();
  return true;
}

void TRefTransactionManager::RemoveActions(TReferentItem& item, const std::string& collectionName,
                                           uint8_t operation) {
  if (TRefTransactionManager* manager = GetTransactionManager())
    manager->Remove(item, collectionName, operation);
}

void TRefTransactionManager::Remove(TReferentItem& item, const std::string& collectionName,
                                    uint8_t operation) {
  // When earlier actions are kept, nothing is ever removed.
  if (KeepsEarlierActions()) return;
  // Walking backwards keeps the indexes of unvisited actions valid while matches are removed.
  for (int32_t i = actions_->Count(); i-- > 0;) {
    TActionItem* action = ActionAt(*actions_, i);
    if (!ActionMatches(*action, item, collectionName)) continue;
    if (operation != otAny && operation != action->Operation) continue;
    TaskTrace(kTraceChannel, "Action removed(%s %s %d)",
              {OperationTypeName(action->Operation), action->ColName, action->ItemIdent});
    // Local-delete actions stay in the list whatever the requested operation.
    if (action->Operation == otRefLocalDeleteRecord) continue;
    actions_->Remove(action);
    // Removing from the list does not free the action, so it is freed here.
    action->Free();
  }
}

TActionItem* TRefTransactionManager::FindAction(TReferentItem& item, const std::string& collectionName) {
  TRefTransactionManager* manager = GetTransactionManager();
  return manager ? manager->Find(item, collectionName) : nullptr;
}

// Returns the first match in list order, or null.
TActionItem* TRefTransactionManager::Find(TReferentItem& item, const std::string& collectionName) {
  for (int32_t i = 0; i < actions_->Count(); ++i) {
    TActionItem* action = ActionAt(*actions_, i);
    if (ActionMatches(*action, item, collectionName)) return action;
  }
  return nullptr;
}

// Renumbers an item's matching action with the next number so it sorts after every other action.
// Example: actions 1 (item X), 2 and 3 with lastNumber_ 3; action 1 becomes 4. The next Find
// returns the same action, already marked Moved, and the loop stops.
void TRefTransactionManager::MoveActionsToEnd(TReferentItem& item, const std::string& collectionName) {
  TRefTransactionManager* manager = GetTransactionManager();
  if (!manager || manager->Disabled) return;
  while (TActionItem* action = manager->Find(item, collectionName)) {
    if (action->Moved) break;
    action->Moved = true;
    // An action already holding the highest number is only marked.
    if (action->GetIdent() >= manager->lastNumber_) continue;
    TaskTrace(kTraceChannel, "Action moved to end (%s %s %d)",
              {OperationTypeName(action->Operation), action->ColName, action->ItemIdent});
    manager->actions_->Remove(action);
    action->SetIdent(++manager->lastNumber_);
    manager->actions_->Insert(static_cast<TObject*>(action));
  }
}

bool TRefTransactionManager::SetActionLockFlags(TReferentItem& item, bool autoUnlock, bool needBeLocked) {
  // Only the first matching action gets the flags.
  if (TActionItem* action = FindAction(item, {})) {
    action->AutoUnlock = autoUnlock;
    action->NeedBeLocked = needBeLocked;
  }
  return false;
}

bool TRefTransactionManager::CollectionInTransaction(const TReferentCollection& collection) {
  TRefTransactionManager* manager = GetTransactionManager();
  if (!manager) return false;
  for (int32_t i = 0; i < manager->actions_->Count(); ++i)
    if (ActionAt(*manager->actions_, i)->ColName == collection.Name()) return true;
  return false;
}

bool TRefTransactionManager::ItemInTransaction(TReferentItem& item) {
  return FindAction(item, {}) != nullptr;
}

bool TRefTransactionManager::IsDisabled() {
  const TRefTransactionManager* manager = GetTransactionManager();
  return manager && manager->Disabled;
}

// ---------------------------------------------------------------------------
// TRefServerTransactions

const TClassInfo& TRefServerTransactions::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TRefServerTransactions>("TRefServerTransactions", TObject::StaticClassInfo()).Factory<>());
  return info;
}

// Server transactions keep their own action list and a list of the collection names that have
// joined.
TRefServerTransactions::TRefServerTransactions() : actions_(NewActionList()), names_(new TStringList()) {}

void TRefServerTransactions::SetCurrent(TRefServerTransactions* current) {
  currentServerTransactions = current;
}

TRefServerTransactions* TRefServerTransactions::Current() {
  return currentServerTransactions;
}

bool TRefServerTransactions::ValidationAllowed() {
  const TRefServerTransactions* current = Current();
  // Validation is refused only when the current server transactions are active, in state 2 or 4,
  // and the caller is the task recorded in Task.
  if (!current || !current->Active || (current->State != 2 && current->State != 4)) return true;
  return current->Task != GetTaskHandle();
}

bool TRefServerTransactions::ItemInServerTransaction(TReferentItem& item) {
  TRefServerTransactions* current = Current();
  if (!current) return false;
  // An item without a collection is looked up under the empty name; the name is compared
  // case-insensitively.
  const std::string name = item.Collection() ? item.Collection()->Name() : std::string();
  for (int32_t i = 0; i < current->actions_->Count(); ++i) {
    const TActionItem* action = ActionAt(*current->actions_, i);
    if (action->ItemIdent == item.GetIdent() && SameText(action->ColName, name)) return true;
  }
  return false;
}

void TRefServerTransactions::JoinCollection(TReferentCollection& collection) {
  TRefServerTransactions* current = Current();
  // Each collection joins at most once per current transaction set, and only when it has a
  // synchronizer.
  if (!current || !collection.Synchronizer() || current->names_->IndexOf(collection.Name()) >= 0) return;
  // The RPC list entry is labelled with the calling task's name and points back at the collection.
  collection.RPCList().AddObject(Format("<Transaction in %s>", {GetTaskName(GetTaskHandle())}), &collection);
  current->names_->Add(collection.Name());
}

// ---------------------------------------------------------------------------
// TActionRollbackInfoWriter

TActionRollbackInfoWriter::TActionRollbackInfoWriter(IRollbackInfoTarget& target, TStream& stream)
    : TNetWriter(stream, "*"), target_(target) {}

bool TActionRollbackInfoWriter::IsStoredProperty(const TObject& object, const TPropInfo& prop) {
  // The base writer decides first; the target then receives the decision by reference and may
  // change it.
  bool stored = TNetWriter::IsStoredProperty(object, prop);
  target_.IsStored(object, prop.Name, stored);
  return stored;
}

}  // namespace qx
