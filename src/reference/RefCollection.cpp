// Reference collections: the object, its names, rights, versions and
// notification lists. Loading, editing, events, blobs and locks belong to
// the units that build them; their slots give neutral answers here.
#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "reference/LockList.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

namespace {

using refErrors::LogChannel;
using refErrors::Refuse;

constexpr int32_t kMaxNameLength = 255;

TErrorDescriptor itemsDeletedOnLoading = {
    359, false, false, false, false, {0}, "Collection %s: %d items deleted on loading", 0};
TErrorDescriptor versionsDiffer = {719,
                                   true,
                                   false,
                                   false,
                                   false,
                                   {0},
                                   "UseBothIntfAndProvider: Data version is different for %s in "
                                   "Intf(DataVersion %d) and Provider(DataVersion %d).",
                                   0};

TErrorDescriptor orderDuplication = {
    400, false, false, false, false, {0}, "%s order duplication for item %s(%s) and %s(%s) in collection %s", 0};
TErrorDescriptor secondaryDuplicate = {399,
                                       false,
                                       false,
                                       false,
                                       false,
                                       {0},
                                       "Secondary order [%s] duplication for item %s(%s) and %s(%s) in collection %s",
                                       0};
TErrorDescriptor notifyProcAdded = {
    356, true, false, false, false, {0}, "tReferentCollection.AddNotifyProc: this notification procedure already added",
    0};
TErrorDescriptor referencedItem = {
    500, true, false, false, false, {0}, "Can not delete %s '%s' while following item(s) reference it: %s.", 0};

// The task signal that ends a WaitDataVersion.
constexpr int32_t kVersionSignal = 16451;
// How far a newer version may be ahead and still satisfy a wait.
constexpr int32_t kVersionWindow = 1000;
// KeyOf cuts stored keys to this length and FindBySecondaryKey cuts the searched key the same way,
// so a longer key still finds its entry.
constexpr size_t kMaxSecondaryKey = 255;

std::string ItemIdentText(const TReferentItem& item) {
  return IntToStr(item.GetIdent());
}

// Wakes the tasks waiting in a section that tasks used; a section nobody
// entered needs nothing, not even the task library.
void DoneSectionIfUsed(TTaskCriticalSection& section) {
  // Under the section's guard, a queued task or a set mutex means some task used it; only then is
  // DoneTCS run.
  section.guard.lock();
  const bool used = section.queueLength > 0 || section.mutex.load() != nullptr;
  section.guard.unlock();
  if (used) DoneTCS(section, false);
}

}  // namespace

const TClassInfo& TReferentCollection::StaticClassInfo() {
  // Properties go through getter and setter, fields are read and written directly.
  static const TClassInfo info(
      TClassDef<TReferentCollection>("TReferentCollection", TFieldedSortCollection::StaticClassInfo())
          .Factory<>()
          .Property("Name", &TReferentCollection::GetName, &TReferentCollection::SetName)
          .Field("MinIdent", &TReferentCollection::MinIdent)
          .Field("MaxIdent", &TReferentCollection::MaxIdent)
          .Property("ViewRight", &TReferentCollection::GetViewRight, &TReferentCollection::SetViewRight)
          .Property("UpdateRight", &TReferentCollection::GetUpdateRight, &TReferentCollection::SetUpdateRight)
          .Property("ChildRight", &TReferentCollection::GetChildRight, &TReferentCollection::SetChildRight)
          .Property("DeleteRight", &TReferentCollection::GetDeleteRight, &TReferentCollection::SetDeleteRight)
          .Field("XMLExport", &TReferentCollection::XMLExport)
          .Field("XMLMask", &TReferentCollection::XMLMask));
  return info;
}

TReferentCollection::TReferentCollection()
    : masterLocks_(NewMasterLockTable()), rpcList_(new TStringList()), editList_(new TStringList()) {
  // Both sections are set up before anything can enter them; OwnerLockLists makes the lock lists
  // only in the server role.
  InitTCS(exclusive_);
  InitTCS(providerSection_);
  OwnerLockLists();
  // Made only when a synchronizer class is set; SetRemoteSource makes one later otherwise.
  if (const TClassInfo* synchronizerClass = SynchronizerClass())
    synchronizer_ = static_cast<TRefSynchronizer*>(synchronizerClass->Create<TReferentCollection*>(this));
}

// A view of the items sorted by a key the order computes (equal keys keep
// their insertion order). Each item's entry is found through the item, so
// an edit takes it out and puts it back without scanning the order.
class TReferentCollection::TSecondaryOrder {
 public:
  explicit TSecondaryOrder(TSecondaryOrderSpec spec) : spec_(std::move(spec)) {}

  int32_t Type() const { return spec_.type; }
  const std::string& Name() const { return spec_.name; }
  // An order without a filter accepts every item.
  bool Accepts(TReferentItem& item) const { return !spec_.accepts || spec_.accepts(item); }
  std::string KeyOf(TReferentItem& item) const {
    std::string key = spec_.key(item);
    if (key.size() > kMaxSecondaryKey) key.resize(kMaxSecondaryKey);
    return key;
  }
  bool Holds(const TReferentItem& item) const { return positions_.count(&item) > 0; }
  // After the entries with the same key.
  void Add(TReferentItem& item) {
    // multimap::emplace places the entry after equal keys, and its iterator is kept so Remove
    // needs no search; an item already held is not added twice.
    if (!Holds(item)) positions_.emplace(&item, entries_.emplace(KeyOf(item), &item));
  }
  // Under the key the entry was made with: the item may have changed since.
  void Remove(const TReferentItem& item) {
    const auto found = positions_.find(&item);
    if (found == positions_.end()) return;
    // The stored iterator is erased directly, so the entry goes even if the item's current key no
    // longer matches it.
    entries_.erase(found->second);
    positions_.erase(found);
  }
  void Clear() {
    entries_.clear();
    positions_.clear();
  }
  // The accepted ones of `items`, sorted once (equal keys in the order of
  // `items`).
  void Rebuild(const std::vector<TReferentItem*>& items) {
    Clear();
    std::vector<std::pair<std::string, TReferentItem*>> sorted;
    sorted.reserve(items.size());
    for (TReferentItem* item : items)
      if (Accepts(*item)) sorted.emplace_back(KeyOf(*item), item);
    // Stable sort keeps equal keys in the order of `items`; inserting each at end() then costs
    // constant time, since it lands after every key already present.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    positions_.reserve(sorted.size());
    for (auto& [key, item] : sorted)
      positions_.emplace(item, entries_.emplace_hint(entries_.end(), std::move(key), item));
  }
  // The first item with the key, or null.
  TReferentItem* Find(const std::string& key) const {
    const auto found = entries_.lower_bound(key);
    // lower_bound reaches the earliest inserted entry of equal keys; a different or missing key
    // gives null.
    return found != entries_.end() && found->first == key ? found->second : nullptr;
  }
  // Calls `report` for each pair of neighbours with equal keys.
  template <class Report>
  void ForEachDuplicate(Report report) const {
    // Equal keys sit next to each other, so neighbour pairs cover all duplicates: keys A1, A2, A3
    // report (A2, A1) and (A3, A2), the later item first.
    for (auto previous = entries_.begin(), it = previous; it != entries_.end(); previous = it)
      if (++it != entries_.end() && it->first == previous->first) report(*it->second, *previous->second);
  }

 private:
  // std::string compares its bytes unsigned, a prefix first.
  using Entries = std::multimap<std::string, TReferentItem*>;

  TSecondaryOrderSpec spec_;
  Entries entries_;
  std::unordered_map<const TReferentItem*, Entries::iterator> positions_;
};

// A queued call of an asynchronous notification procedure; its item stays
// alive through the reference until the call ran or was cancelled.
struct TReferentCollection::AsyncNotification {
  TRefNotifyProc proc;
  void* owner;
  int32_t ident;
  // Holding the item through Ref keeps it alive even if the collection frees it before the call
  // runs.
  Ref<IReferentItem> item;
  int32_t a, b, origin, kind;
};

TReferentCollection::~TReferentCollection() {
  // Anyone holding the liveness token, like a version waiter, sees the collection gone.
  alive_->store(false);
}

void TReferentCollection::BeforeDestruction() {
  // Refused while the collection is still whole.
  RefuseDestroyingDuringOthersLoad();
  // From here on GetDataVersion and SetDataVersion no longer touch the interface or provider.
  destroying_ = true;
  NotifyBefore(kNoIdent, nullptr, 0, 0, noLocal, nkCollectionDestroyed);
  // Also when not loaded: every load clears the flag while it runs.
  CheckExclusiveMode();
  // Leaving the manager also drops the reference its entry held.
  SetName({});
  saveLoadIntf_.reset();
  DoneSectionIfUsed(providerSection_);
  LogChannel(4, "Destroy collection #%d, ItemClassName=%s", {static_cast<int32_t>(number_), GetItemClassName()});
  dependents_.clear();
  // Queued calls are dropped before the items they reference are freed below.
  CancelAsyncNotifications();
  ForgetCollectionNumber(this);
  SetDataProvider(nullptr, false);
  FreeAndNil(synchronizer_);
  FreeAll();
  ClearSecondaryOrders();
  // Not reached: every waiter is marked failed and signalled; outside an exception handler the
  // failure is null, so those waits report 376 and return false without a rethrow.
  SignalVersionWaiters(false, true);
  LogChannel(4, "Inherited destroy #%d, ItemClassName=%s", {static_cast<int32_t>(number_), GetItemClassName()});
  TFieldedSortCollection::BeforeDestruction();
  // Freeing a station's lock list releases its share of the master table,
  // which is freed after them.
  if (ownerLockLists_) {
    for (int32_t i = 0; i < ownerLockLists_->Count(); ++i) FreeObject(ownerLockLists_->Objects(i));
    ownerLockLists_.reset();
  }
  // The exclusive section is the last thing used, so it is finished last.
  DoneSectionIfUsed(exclusive_);
}

int32_t TReferentCollection::_AddRef() noexcept {
  // Returns the count after the increment.
  return refCount_.fetch_add(1) + 1;
}

int32_t TReferentCollection::_Release() noexcept {
  const int32_t left = refCount_.fetch_sub(1) - 1;
  // The collection frees itself at zero only when FreeOnLastRelease is set.
  if (left <= 0 && FreeOnLastRelease) Free();
  return left;
}

int32_t TReferentCollection::CopyName(char* buffer, int32_t size) {
  return CopyToBuffer(name_, buffer, size);
}

void TReferentCollection::SetLoaded(bool loaded) {
  if (loaded) {
    loaded_ = true;
    // Loading clears the unloading task and builds every secondary order from the current items.
    unloadedBy_ = -1;
    ResortSecondaryOrders();
    return;
  }
  int32_t none = -1;
  // Only the first unloading task is kept: the exchange succeeds only while the value is -1.
  unloadedBy_.compare_exchange_strong(none, GetTaskHandle());
  loaded_ = false;
  ClearSecondaryOrders();
}

void TReferentCollection::SetSourceMode(uint8_t mode) {
  if (mode == sourceMode_) return;
  const bool remote = mode != smLocal;
  // SetRemoteSource runs only when locality changes; moving between two remote modes just stores
  // the mode, and the mode set here overrides the smRemote that SetRemoteSource leaves.
  if (remote != (sourceMode_ != smLocal)) SetRemoteSource(remote);
  sourceMode_ = mode;
}

void TReferentCollection::SetRemoteSource(bool on) {
  if (on == (sourceMode_ != smLocal)) return;
  if (on) {
    if (Count() > 0)
      Refuse(429, "Can not set RemoteSource for collection %s, items exist.", {GetCollectionName()});
    if (!synchronizer_ && SynchronizerClass())
      synchronizer_ = static_cast<TRefSynchronizer*>(SynchronizerClass()->Create<TReferentCollection*>(this));
    // A remote collection starts read-only and unloaded, to be filled from the server.
    readOnly_ = true;
    SetLoaded(false);
    sourceMode_ = smRemote;
    return;
  }
  // Locked items or a set StationText keep the collection remote (385).
  if (lockedItems_ > 0 || !StationText.empty())
    Refuse(385, "Can not clear RemoteSource for collection %s, locked items exist.", {GetCollectionName()});
  switchSync(false);
  readOnly_ = false;
  sourceMode_ = smLocal;
}

void TReferentCollection::switchSync(bool on) {
  if (!IsRemoteSource() || on == synchronised_) return;
  // Turning sync on means loading from the server; nothing below runs.
  if (on) return LoadFromServer(false, "switchSync(true)");
  Lock();
  // Every item is cleared of rifSent under the collection lock before the synchronizer stops.
  for (int32_t i = 0; i < Count(); ++i) static_cast<TReferentItem*>(GetItem(i))->SetFlag(rifSent, false);
  Unlock();
  synchronised_ = false;
  synchronizer_->StopSync();
}

void TReferentCollection::SetDataProvider(TDataProvider* provider, bool owned) {
  // Only a replaced provider is released; setting the same one again changes nothing but the owned
  // flag.
  if (provider_ && provider_ != provider) {
    // An owned provider goes; a foreign one gets its callback back.
    if (providerOwned_) {
      provider_->Free();
    } else {
      provider_->Callback = savedProviderCallback_;
      provider_->CallbackData = savedProviderCallbackData_;
    }
  }
  if (provider && provider != provider_) {
    // The new provider's callback is saved so it can be restored when the collection lets go of
    // the provider.
    savedProviderCallback_ = provider->Callback;
    savedProviderCallbackData_ = provider->CallbackData;
    providerName_ = provider->Name();
  }
  provider_ = provider;
  providerOwned_ = owned;
}

TStringList* TReferentCollection::OwnerLockLists() {
  // Made only in the server role, once; case-insensitive and sorted.
  if (!ownerLockLists_ && ReferentSettings().serverRole) {
    ownerLockLists_.reset(new TStringList());
    ownerLockLists_->SetCaseSensitive(false);
    ownerLockLists_->SetSorted(true);
  }
  return ownerLockLists_.get();
}

TStringList& TReferentCollection::BlobNames() {
  if (!blobNames_) {
    blobNames_.reset(new TStringList());
    blobNames_->SetCaseSensitive(false);
    blobNames_->SetSorted(true);
    // Names are case-insensitive and sorted, and adding an existing name keeps one entry.
    blobNames_->SetDuplicates(dupIgnore);
  }
  return *blobNames_;
}

IReferentItem* TReferentCollection::ItemIntfAt(int32_t index) {
  Lock();
  // An index out of range gives null instead of raising.
  TReferentItem* item = index >= 0 && index < Count() ? static_cast<TReferentItem*>(GetItem(index)) : nullptr;
  Unlock();
  return item;
}

IReferentItem* TReferentCollection::ItemIntfByIdentWait(int32_t ident, bool wait) {
  return FindItemWait(ident, wait);
}

IReferentItem* TReferentCollection::ItemIntfBySecondaryKey(const std::string& key, int32_t orderType,
                                                           int32_t skipIdent) {
  return FindBySecondaryKey(key, orderType, skipIdent);
}

int32_t TReferentCollection::CopyServerName(char* buffer, int32_t size) {
  std::string server;
  if (synchronizer_) synchronizer_->GetServerName(server);
  // Empty when there is no synchronizer; the name is copied upper-cased.
  return CopyToBuffer(UpperCase(server), buffer, size);
}

TReferentItem* TReferentCollection::ItemByIdentRef(int32_t ident) const {
  return static_cast<TReferentItem*>(ItemByIdent(ident));
}

// ---------------------------------------------------------------------------
// Notification lists

void TReferentCollection::AddNotifyEntry(int32_t list, TRefNotifyProc proc, void* owner,
                                         TOwnerClassName ownerClassName) {
  // Lists 0, 1 and 2 are the before, after and asynchronous lists used below.
  QX_ASSERT(list >= 0 && list < 3, "standart\\referent");
  // Each list has a fixed capacity of kNotifyListSize entries; adding past it raises.
  if (notifyCounts_[list] >= kNotifyListSize)
    throw EBaseReferentException(
        Format("Too many Notify procs on collection %s(#%d)", {name_, static_cast<int32_t>(number_)}));
  const NotifyEntry* first = notifyLists_[list];
  if (std::any_of(first, first + notifyCounts_[list],
                  [&](const NotifyEntry& e) { return e.proc == proc && e.owner == owner; }))
    ProcessErrorDescriptor(notifyProcAdded);
  notifyLists_[list][notifyCounts_[list]++] = {proc, owner, ownerClassName};
}

void TReferentCollection::RemoveNotifyProcs(void* owner) {
  for (int32_t list = 0; list < 3; ++list) {
    NotifyEntry* first = notifyLists_[list];
    NotifyEntry* last = std::remove_if(first, first + notifyCounts_[list],
                                       [owner](const NotifyEntry& entry) { return entry.owner == owner; });
    // remove_if keeps the remaining entries in order at the front; the count shrinks to match.
    notifyCounts_[list] = static_cast<int32_t>(last - first);
  }
}

void TReferentCollection::AddDependent(TReferentCollection& dependent) {
  // A dependent is held once, and only if AcceptsDependent allows it.
  if (AcceptsDependent(dependent) &&
      std::find(dependents_.begin(), dependents_.end(), &dependent) == dependents_.end())
    dependents_.push_back(&dependent);
}

void TReferentCollection::RemoveDependent(TReferentCollection& dependent) {
  std::erase(dependents_, &dependent);
}

void TReferentCollection::RunNotifyProcs(int32_t list, int32_t ident, TReferentItem* item, int32_t a,
                                         int32_t b, int32_t origin, int32_t kind) {
  if (notifyCounts_[list] == 0) return;
  // The procedures may not let other tasks run, except around a load.
  const bool noSwitch = kind != nkCollectionLoaded;
  // The previous no-switch state is read only when it is going to be changed, and is restored
  // afterwards.
  const bool wasNoSwitch = noSwitch && GetNoSwitchMode();
  if (noSwitch) SetNoSwitchMode(true);
  for (int32_t i = 0; i < notifyCounts_[list]; ++i) {
    // The entry is copied and the count reread each pass, so a procedure that removes entries
    // shortens the loop instead of calling a stale slot.
    const NotifyEntry entry = notifyLists_[list][i];
    if (!entry.proc) continue;
    try {
      entry.proc(*this, ident, item, a, b, origin, kind, entry.owner);
    } catch (const Exception& e) {
      // A failing procedure is reported with 452 and the rest still run.
      ProcessFormatError(452,
                         list == 0 ? "NotifyBefore: Notification procedure %s of collection %s: %s(%s)"
                                   : "NotifyAfter: Notification procedure %s of collection %s: %s(%s)",
                         {entry.ownerClassName ? entry.ownerClassName(entry.owner) : std::string(),
                          GetCollectionName(), e.ClassName(), e.Message()});
    }
  }
  if (noSwitch) SetNoSwitchMode(wasNoSwitch);
}

void TReferentCollection::NotifyBefore(int32_t ident, TReferentItem* item, int32_t a, int32_t b,
                                       int32_t origin, int32_t kind) {
  // Kinds from nkMasterChanged upward reach dependents only; a deletion is also passed to each
  // dependent as nkMasterChangedOther with a and b zeroed.
  if (kind < nkMasterChanged) RunNotifyProcs(0, ident, item, a, b, origin, kind);
  if (kind == nkItemDeleted)
    for (TReferentCollection* dependent : dependents_)
      dependent->NotifyBefore(ident, item, 0, 0, origin, nkMasterChangedOther);
}

void TReferentCollection::NotifyAfter(int32_t ident, TReferentItem* item, int32_t a, int32_t b,
                                      int32_t origin, int32_t kind) {
  // An inserted item stops being new, except when the origin is noRemoteDelete.
  if (kind == nkItemInserted && item && origin != noRemoteDelete) item->SetFlag(rifNew, false);
  if (kind < nkMasterChanged) RunNotifyProcs(1, ident, item, a, b, origin, kind);
  QueueAsyncNotifications(ident, item, a, b, origin, kind);
  if (kind == nkItemInserted || kind == nkItemDeleted)
    for (TReferentCollection* dependent : dependents_)
      dependent->NotifyAfter(ident, item, 0, 0, origin,
                             kind == nkItemInserted ? nkMasterChanged : nkMasterChangedOther);
}

void TReferentCollection::QueueAsyncNotifications(int32_t ident, TReferentItem* item, int32_t a, int32_t b,
                                                  int32_t origin, int32_t kind) {
  for (int32_t i = 0; i < notifyCounts_[2]; ++i) {
    const NotifyEntry entry = notifyLists_[2][i];
    if (!entry.proc) continue;
    auto record = std::make_unique<AsyncNotification>(
        AsyncNotification{entry.proc, entry.owner, ident, Ref<IReferentItem>(item), a, b, origin, kind});
    // The record's address is what RunAsyncNotification later looks up, so a cancelled record is
    // simply not found.
    void* data = record.get();
    {
      std::lock_guard lock(asyncLock_);
      pendingAsync_.push_back(std::move(record));
      // Marks that a call was queued, so cancelling has work to do.
      asyncQueued_ = true;
    }
    RunSynchroProc(this, 0, false, false, &TReferentCollection::RunAsyncNotification, data);
  }
}

void TReferentCollection::RunAsyncNotification(void* collection, int32_t /*value*/, void* data) {
  auto& self = *static_cast<TReferentCollection*>(collection);
  std::unique_ptr<AsyncNotification> record;
  {
    std::lock_guard lock(self.asyncLock_);
    auto found = std::find_if(self.pendingAsync_.begin(), self.pendingAsync_.end(),
                              [data](const auto& pending) { return pending.get() == data; });
    // A record already run or cancelled is gone from the list, and nothing happens.
    if (found == self.pendingAsync_.end()) return;
    record = std::move(*found);
    self.pendingAsync_.erase(found);
  }
  // A procedure removed meanwhile is not called.
  const NotifyEntry* first = self.notifyLists_[2];
  if (std::none_of(first, first + self.notifyCounts_[2],
                   [&](const NotifyEntry& e) { return e.proc == record->proc && e.owner == record->owner; }))
    return;
  try {
    // The item comes from the held reference, or null when the notification had none.
    record->proc(self, record->ident, record->item ? record->item->ItemObject() : nullptr, record->a, record->b,
                 record->origin, record->kind, record->owner);
  } catch (const Exception& e) {
    ProcessFormatError(452, "NotifyAfter: Notification procedure %s of collection %s: %s(%s)",
                       {std::string(), self.GetCollectionName(), e.ClassName(), e.Message()});
  }
}

void TReferentCollection::CancelAsyncNotifications() {
  std::vector<std::unique_ptr<AsyncNotification>> cancelled;
  {
    std::lock_guard lock(asyncLock_);
    // Nothing was ever queued: nothing to cancel.
    if (!asyncQueued_) return;
    cancelled.swap(pendingAsync_);
  }
  ObjectDestroied(this);
  // Releasing the references may free items whose free was pending.
  cancelled.clear();
}

// ---------------------------------------------------------------------------
// Inherited slots

void TReferentCollection::Assign(const TPersistent* source) {
  TFieldedSortCollection::Assign(source);
  // Secondary orders are rebuilt from the items the copy brought.
  ResortSecondaryOrders();
}

void TReferentCollection::AtDelete(int32_t index) {
  // Only referent items go through ItemLeaves before the inherited delete.
  if (auto* item = dynamic_cast<TReferentItem*>(static_cast<TObject*>(GetItem(index)))) ItemLeaves(*item);
  TFieldedSortCollection::AtDelete(index);
}

void TReferentCollection::ItemLeaves(TReferentItem& item) {
  // Editing ends before the item leaves.
  if (item.IsEditing()) item.SetEditing(false);
  // The count of locked items holds members only.
  item.ClearLockedFlag();
  // The item is taken out of every secondary order.
  RemoveFromSecondaryOrders(item, true);
}

void TReferentCollection::FreeAll() {
  // Entries go first so no order keeps pointing at a freed item.
  for (auto& order : secondaryOrders_) order->Clear();
  TFieldedSortCollection::FreeAll();
  editList_->Clear();
  rpcList_->Clear();
}

void TReferentCollection::AtInsert(int32_t index, void* item) {
  TFieldedSortCollection::AtInsert(index, item);
  // A referent item inserted at an index also gets this collection as its owner.
  if (auto* referent = dynamic_cast<TReferentItem*>(static_cast<TObject*>(item)))
    referent->SetCollection(this);
}

TIdentItem* TReferentCollection::AddNew(int32_t ident) {
  TIdentItem* item = TFieldedSortCollection::AddNew(ident);
  if (auto* referent = dynamic_cast<TReferentItem*>(item)) {
    referent->SetCollection(this);
    // Items have no after-construction step: the new-GUID hook is asked here,
    // where every item is made.
    referent->AssignNewGUID();
  }
  return item;
}

void TReferentCollection::FreeItem(void* item) {
  auto* referent = dynamic_cast<TReferentItem*>(static_cast<TObject*>(item));
  // An item still in use is marked free-pending and detached instead of being freed now.
  if (referent && referent->UseCount() > 0) {
    referent->SetFlag(rifFreePending, true);
    referent->SetCollection(nullptr);
    return;
  }
  TFieldedSortCollection::FreeItem(item);
}

std::string TReferentCollection::GetCollectionName() const {
  std::string caption = CollectionCaption(ItemClass());
  // The item class's caption is preferred; the collection's name is the fallback when it is empty.
  return caption.empty() ? name_ : caption;
}

std::string TReferentCollection::GetDisplayText() const {
  return Format("%s(#%d, %d items, v%d)",
                {name_, static_cast<int32_t>(number_), Count(), static_cast<int64_t>(dataVersion_)});
}

bool TReferentCollection::CheckChangesOnLoad(TReader* /*reader*/) {
  // Changes are checked on load only when the provider keeps records or a save/load interface is
  // set.
  return (provider_ && provider_->KeepsRecords()) || saveLoadIntf_;
}

void TReferentCollection::EndRead(TReader* reader, int32_t deletedCount) {
  TFieldedSortCollection::EndRead(reader, deletedCount);
  ResortSecondaryOrders();
  // Items dropped while reading are reported with 359 and their count.
  if (deletedCount > 0) ProcessErrorDescriptor(itemsDeletedOnLoading, {name_, deletedCount});
}

// ---------------------------------------------------------------------------
// Names, rights and versions

void TReferentCollection::SetName(const std::string& name) {
  IReferenceManager* manager = ReferenceManager();
  if (!manager) {
    // Without a manager, clearing the name is accepted silently; setting one reports 404.
    if (!name.empty()) ProcessError(404, "Reference manager was not started");
    return;
  }
  if (name == name_) return;
  // Event records carry at most 255 characters of a name.
  if (name.size() > static_cast<size_t>(kMaxNameLength))
    Refuse(448, "Illegal name for collection: \"%s\", max length=%d", {name, kMaxNameLength});
  // The manager's entry holds one reference; it is taken before the old entry is released, so a
  // rename (count up, then down) never drops the count to zero.
  if (!name.empty()) _AddRef();
  if (!name_.empty()) {
    if (int32_t index = 0; manager->Find(name_, index)) {
      ForgetCollectionNumber(this);
      const bool ours = manager->Collection(index) == this;
      manager->Delete(index);
      // The reference is released only when the entry found under the old name was this
      // collection.
      if (ours) _Release();
    }
    number_ = 0;
  }
  name_ = name;
  if (name_.empty()) return;
  manager->AddObject(name_, this);
  // The number is the first well-known name from 1 to 255 that matches, ignoring case; a name
  // matching none leaves number_ as it was.
  for (int32_t n = 1; n <= 255; ++n) {
    if (SameText(WellKnownName(n), name_)) {
      number_ = static_cast<int16_t>(n);
      break;
    }
  }
}

int32_t TReferentCollection::GetRight(uint8_t kind) const {
  // Kind 2 maps to DeleteRight, 3 to 5 to ChildRight, 8 to ViewRight, and every other kind, e.g.
  // 0, to UpdateRight.
  if (kind == 2) return DeleteRight;
  if (kind >= 3 && kind <= 5) return ChildRight;
  if (kind == 8) return ViewRight;
  return UpdateRight;
}

void TReferentCollection::StoreRight(int32_t& right, int32_t value) {
  if (right == value) return;
  // A local collection read from a stream gets its rights from the stream:
  // the change is audited, and stored.
  if (Reading() && !IsRemoteSource()) ProcessError(476, "Privileged operation.");
  right = value;
}

void TReferentCollection::CheckEdit(uint8_t kind, TReferentItem* item) {
  // Kinds 0, 2, 4, 6 and 7 change data and are refused while read-only or storing is deferred;
  // other kinds such as 8 pass to the hooks.
  const bool changesData = kind == 0 || kind == 2 || kind == 4 || kind == 6 || kind == 7;
  if ((readOnly_ || deferredStore_) && changesData)
    Refuse(430, "Can not edit, collection %s is read only.", {GetCollectionName()});
  if (const auto hook = ReferentSettings().editCheckHook1) hook(*this, GetRight(kind));
  if (const auto hook = ReferentSettings().editCheckHook2) hook(kind, item);
}

TRefDataVersion TReferentCollection::GetDataVersion() {
  // While destroying, or loaded in smRemoteWithLocalData, the held version is returned without
  // asking any storage.
  if (destroying_ || (Loaded() && sourceMode_ == smRemoteWithLocalData)) return dataVersion_;
  if (saveLoadIntf_) saveLoadIntf_->ReadDataVersion(*this, dataVersion_);
  if (provider_) {
    CheckDataProvider();
    const TRefDataVersion providerVersion = provider_->ReadDataVersion();
    // With only a provider, its version is taken as is.
    if (!saveLoadIntf_) {
      dataVersion_ = providerVersion;
    } else {
      const int64_t difference = static_cast<int64_t>(providerVersion) - static_cast<int64_t>(dataVersion_);
      // With both, the interface's version is kept and a gap of 3 or more either way is reported:
      // interface 10 and provider 13 report 719 and return 10.
      if (difference >= 3 || difference <= -3)
        ProcessErrorDescriptor(versionsDiffer, {name_, static_cast<int64_t>(dataVersion_),
                                                static_cast<int64_t>(providerVersion)});
    }
  }
  return dataVersion_;
}

void TReferentCollection::SetDataVersion(TRefDataVersion version) {
  dataVersion_ = version;
  if (destroying_) return;
  // The interface gets the version unless in smRemoteWithLocalData, and when a provider is also
  // set only with useBothIntfAndProvider.
  if (saveLoadIntf_ && sourceMode_ != smRemoteWithLocalData &&
      (!provider_ || ReferentSettings().useBothIntfAndProvider))
    saveLoadIntf_->WriteDataVersion(*this, version);
  if (provider_) provider_->WriteDataVersion(version);
  // Waiters whose version is now exactly reached are woken.
  SignalVersionWaiters(true, true);
}

void TReferentCollection::CopyProviderVersionToIntf() {
  // Only when both storages are set, both are to be used, and the mode is not
  // smRemoteWithLocalData.
  if (!saveLoadIntf_ || !provider_ || !ReferentSettings().useBothIntfAndProvider ||
      sourceMode_ == smRemoteWithLocalData)
    return;
  TRefDataVersion intfVersion = 0;
  saveLoadIntf_->ReadDataVersion(*this, intfVersion);
  if (const TRefDataVersion providerVersion = provider_->ReadDataVersion(); providerVersion != intfVersion)
    saveLoadIntf_->WriteDataVersion(*this, providerVersion);
}

void TReferentCollection::IncrementVersion() {
  if (IsRemoteSource()) {
    // A remote collection asks its synchronizer instead of counting itself, and the last broadcast
    // version is reset to 0.
    synchronizer_->VersionChanged(GetDataVersion());
    lastBroadcastVersion_ = 0;
    return;
  }
  const TRefDataVersion current = GetDataVersion();
  // The version wraps from UINT32_MAX to 1, skipping 0.
  SetDataVersion(current == UINT32_MAX ? 1 : current + 1);
}

void TReferentCollection::BroadcastModified(bool flag) {
  BroadcastCollectionEvent(seCollectionModified, "", flag);
  // Remembers the version the broadcast carried.
  lastBroadcastVersion_ = dataVersion_;
}

int32_t TReferentCollection::VersionWaiterCount() const {
  std::lock_guard lock(versionWaitersLock_);
  return static_cast<int32_t>(versionWaiters_.size());
}

bool TReferentCollection::WaitDataVersion(TRefDataVersion version, int32_t timeoutMs,
                                          const std::string& callerText) {
  // Reached, or passed by at most the window (by any amount in mode 3).
  const auto satisfied = [&](int32_t d) {
    // The difference from VersionDifference counts when it is 0 to kVersionWindow, or any
    // non-negative amount in smRemoteWithLocalData.
    return d >= 0 && (sourceMode_ == smRemoteWithLocalData || d <= kVersionWindow);
  };
  if (satisfied(VersionDifference(GetDataVersion(), version))) return true;
  LogChannel(21, "Collection %s. WaitDataVersion %d for %s. Timeout=%d",
                     {name_, static_cast<int64_t>(version), callerText, timeoutMs});
  auto waiter = std::make_shared<VersionWaiter>();
  waiter->task = GetTaskHandle();
  waiter->version = version;
  // Each wait gets its own token, carried by the signal that ends it, so signals for different
  // waits cannot be confused.
  waiter->token = NextVersionWaiterToken();
  {
    std::lock_guard lock(versionWaitersLock_);
    versionWaiters_.push_back(waiter);
  }
  // Another task may free the collection while this one waits.
  const TLivenessToken token = alive_;
  const std::string name = name_;
  const bool signalled = AwaitVersionSignal(waiter->token, timeoutMs);
  if (!name.empty() || !token->load()) EndWaitIfGone(token, name, this);
  LogChannel(21, "Collection %s. WaitDataVersion: waiting finished", {name_});
  if (!signalled) {
    {
      std::lock_guard lock(versionWaitersLock_);
      // The timed-out waiter leaves the list so no later signal is sent for it.
      std::erase(versionWaiters_, waiter);
    }
    // A local collection has no server to ask, and reloading it from its
    // provider would move the version the wait is about.
    if (IsRemoteSource()) LoadFromServer(false, "WaitDataVersion timed out");
    const TRefDataVersion now = GetDataVersion();
    // The version may have been reached without a signal; only a still-unsatisfied wait reports
    // 407 and returns false.
    if (satisfied(VersionDifference(now, version))) return true;
    ProcessFormatError(407, "Version waiting timed out (wait %d, now %d) for collection %s after \"%s\"",
                       {static_cast<int64_t>(version), static_cast<int64_t>(now), GetCollectionName(), callerText});
    return false;
  }
  if (!waiter->failed) return true;
  ProcessFormatError(376, "Synchronization failed for collection %s after \"%s\"", {GetCollectionName(), callerText});
  // A failure captured while an exception was being handled is raised in this task; otherwise
  // false is returned after the 376 report.
  if (waiter->failure) std::rethrow_exception(waiter->failure);
  return false;
}

int32_t TReferentCollection::NextVersionWaiterToken() {
  static std::atomic<int32_t> last{0};
  // Tokens count up process-wide across all collections.
  int32_t token = last.fetch_add(1) + 1;
  while (token == 0) token = last.fetch_add(1) + 1;  // 0 is no wait's token
  return token;
}

bool TReferentCollection::AwaitVersionSignal(int32_t token, int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a dropped stale signal does not extend the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    int32_t left = timeoutMs;
    if (timeoutMs >= 0) {
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The wait left is recomputed each pass: a 100 ms wait that drops a stale signal at 30 ms
      // waits about 70 ms more. A negative timeout is passed on unchanged.
      left = static_cast<int32_t>(std::max<int64_t>(remaining, 0));
    }
    tasklib::TSignalRecord record{};
    if (!WaitSignal(kVersionSignal, record, left) || record.status != tasklib::kSignalStatusReceived)
      return false;
    // A signal meant for an earlier wait of this task, sent as that wait
    // gave up, is dropped.
    if (record.param2 == token) return true;
  }
}

void TReferentCollection::SignalVersionWaiters(bool reached, bool release) {
  // When not reached, the exception being handled, if any, is stored in each failed waiter.
  const std::exception_ptr failure = reached ? nullptr : std::current_exception();
  std::vector<std::shared_ptr<VersionWaiter>> marked;
  {
    std::lock_guard lock(versionWaitersLock_);
    for (auto it = versionWaiters_.rbegin(); it != versionWaiters_.rend(); ++it) {
      VersionWaiter& waiter = **it;
      if (!reached) {
        waiter.failed = true;
        waiter.failure = failure;
      } else if (waiter.version == dataVersion_) {
        waiter.reached = true;
      }
    }
    // Without release, waiters are only marked and stay listed.
    if (!release) return;
    for (auto it = versionWaiters_.rbegin(); it != versionWaiters_.rend(); ++it)
      if ((*it)->failed || (*it)->reached) marked.push_back(*it);
    std::erase_if(versionWaiters_, [](const auto& w) { return w->failed || w->reached; });
  }
  // Signals go out after the lock is dropped; the first value tells failure (1) from reached (0),
  // and the token lets the waiter match its own signal.
  for (const auto& waiter : marked)
    SendSignal(waiter->task, kVersionSignal, waiter->failed ? 1 : 0, 0, waiter->token);
}

bool TReferentCollection::IsIdentFree(int32_t ident) const {
  return ItemByIdent(ident) == nullptr;
}

int32_t TReferentCollection::GenerateIdent(int32_t /*value*/) {
  // A remote collection gets its idents from the server.
  if (IsRemoteSource()) return synchronizer_->NewIdent(nullptr);
  const int32_t ident = NextFreeIdent();
  // The "no ident" answer never becomes an item's ident.
  if (ident == kNoIdent)
    throw EBaseReferentException(MaxIdent <= 0 ? 415 : 453, "No ident for a new item in " + GetCollectionName());
  return ident;
}

int32_t TReferentCollection::NextFreeIdent() {
  if (MaxIdent <= 0) {
    if (provider_) {
      CheckDataProvider();
      // The provider is asked again until it returns an ident no item holds.
      for (;;)
        if (const int32_t ident = provider_->NewIdent(*this); IsIdentFree(ident)) return ident;
    }
    if (saveLoadIntf_) {
      for (;;) {
        int32_t ident = 0;
        // The same retry through the save/load interface.
        saveLoadIntf_->NewIdent(*this, ident);
        if (IsIdentFree(ident)) return ident;
      }
    }
    ProcessError(415, "Can not generate new SIFR without mirror table.");
    return kNoIdent;
  }
  // In 64 bits, so that the ident after INT32_MAX is not negative.
  const int64_t first = MinIdent, last = MaxIdent;
  int64_t candidate = int64_t{lastIdent_} + 1;
  // The search starts after the last ident given and wraps: MinIdent 1, MaxIdent 3, lastIdent_ 3
  // and ident 1 taken start at 1 and return 2.
  if (candidate > last || candidate < first) candidate = first;
  const int64_t start = candidate;
  // A range with MinIdent above MaxIdent tries nothing and reports 453.
  if (first <= last) {
    do {
      if (IsIdentFree(static_cast<int32_t>(candidate))) {
        lastIdent_ = static_cast<int32_t>(candidate);
        return lastIdent_;
      }
      // Each ident in the range is tried once before giving up.
      candidate = candidate >= last ? first : candidate + 1;
    } while (candidate != start);
  }
  ProcessFormatError(453, "Can not generate ident for new item in %s. All values are in use.", {GetCollectionName()});
  return kNoIdent;
}

std::vector<int32_t> TReferentCollection::GetItemKeys(TReferentItem& item) {
  return {item.GetIdent()};
}

int32_t TReferentCollection::GetProviderIdent() {
  if (!provider_) return 0;
  const TItemKeys keys = provider_->KeyValues();
  // The provider's first key value, or 0 when there is none or no provider.
  return keys.empty() ? 0 : keys[0];
}

bool TReferentCollection::IsPropertyAssignable(const TPropInfo& /*prop*/) const {
  return true;
}

void TReferentCollection::AddItemClasses(std::vector<const TClassInfo*>& list) const {
  list.push_back(ItemClass());
}

std::string TReferentCollection::GetExportMask(int32_t /*kind*/) const {
  return "*";
}

// ---------------------------------------------------------------------------
// Slots whose behaviour the loading, editing, event and lock units give

void TReferentCollection::SetProviderActive(uint8_t) {}
void TReferentCollection::ItemPosted(TReferentItem&) {}
void TReferentCollection::RunProc(const std::string&, int16_t, bool, int32_t, const void*, int32_t) {}

}  // namespace qx

namespace qx {

// ---------------------------------------------------------------------------
// Secondary orders

void TReferentCollection::AddSecondaryOrder(TSecondaryOrderSpec spec) {
  QX_ASSERT(spec.key != nullptr, "standart\\referent");
  // An order added before loading is filled when SetLoaded(true) resorts.
  secondaryOrders_.push_back(std::make_unique<TSecondaryOrder>(std::move(spec)));
  if (Loaded()) ResortSecondaryOrders();
}

void TReferentCollection::ClearSecondaryOrders() {
  for (auto& order : secondaryOrders_) order->Clear();
}

void TReferentCollection::ResortSecondaryOrders() {
  if (secondaryOrders_.empty()) return;
  std::vector<TReferentItem*> items;
  Lock();
  // The collection lock is released whether or not a rebuild raises.
  try {
    items.reserve(static_cast<size_t>(Count()));
    for (int32_t i = 0; i < Count(); ++i) items.push_back(static_cast<TReferentItem*>(GetItem(i)));
    for (auto& order : secondaryOrders_) order->Rebuild(items);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

void TReferentCollection::AddToSecondaryOrders(TReferentItem& item) {
  // Items an order already holds or does not accept are skipped.
  for (auto& order : secondaryOrders_)
    if (!order->Holds(item) && order->Accepts(item)) order->Add(item);
}

void TReferentCollection::RemoveFromSecondaryOrders(TReferentItem& item, bool /*force*/) {
  for (auto& order : secondaryOrders_) order->Remove(item);
}

TReferentItem* TReferentCollection::FindBySecondaryKey(const std::string& key, int32_t orderType,
                                                       int32_t skipIdent) {
  QX_ASSERT(Loaded(), "Collection " + name_ + " was not loaded, can not use secondary key");
  // The newest order of the type answers, and only that one is asked.
  for (auto it = secondaryOrders_.rbegin(); it != secondaryOrders_.rend(); ++it) {
    if ((*it)->Type() != orderType) continue;
    TReferentItem* item = (*it)->Find(key.substr(0, kMaxSecondaryKey));
    // Only the first item with the key is checked, so a match with skipIdent gives null even if
    // another item shares the key.
    return item && item->GetIdent() == skipIdent ? nullptr : item;
  }
  return nullptr;
}

void TReferentCollection::CheckSecondaryOrders() {
  for (auto& order : secondaryOrders_)
    order->ForEachDuplicate([&](TReferentItem& item, TReferentItem& previous) {
      // Each neighbour pair with equal keys is reported with 400, naming the order and both items.
      ProcessErrorDescriptor(orderDuplication, {order->Name(), item.GetDisplayText(), ItemIdentText(item),
                                                previous.GetDisplayText(), ItemIdentText(previous),
                                                GetCollectionName()});
    });
}

void TReferentCollection::CheckSecondaryOrderDuplicates(TReferentItem& item) {
  for (auto& order : secondaryOrders_) {
    if (!order->Accepts(item)) continue;
    const std::string key = order->KeyOf(item);
    // The item being checked is not a duplicate of itself.
    TReferentItem* other = order->Find(key);
    if (other && other != &item) SecondaryOrderDuplicate(order->Name(), key, item, *other);
  }
}

void TReferentCollection::SecondaryOrderDuplicate(const std::string& orderName, const std::string& /*key*/,
                                                  TReferentItem& item, TReferentItem& other) {
  ProcessErrorDescriptor(secondaryDuplicate, {orderName, item.GetDisplayText(), ItemIdentText(item),
                                              other.GetDisplayText(), ItemIdentText(other), GetCollectionName()});
}

// ---------------------------------------------------------------------------
// References

void TReferentCollection::CheckReferences(TReferentItem& item) {
  // A new item has nothing stored to be referenced, so it passes.
  if (item.IsNew()) return;
  if (DeletionForbidden) Refuse(460, "Deletion in collection %s is forbidden", {GetCollectionName()});
  TOwned<TStringList> referencing(new TStringList());
  // With nothing referencing the item, deletion may go on.
  if (!item.CollectReferencing(*referencing, nullptr, nullptr)) return;
  std::string names;
  for (int32_t i = 0; i < referencing->Count(); ++i) {
    TObject* object = referencing->Objects(i);
    const auto* other = dynamic_cast<const TReferentItem*>(object);
    if (!names.empty()) names += ", ";
    // Referent items are listed by full text and ident, other objects by class name, separated by
    // commas.
    names += other ? other->GetFullText() + "(ID: " + ItemIdentText(*other) + ")" : object->ClassName();
  }
  ProcessErrorDescriptor(referencedItem, {item.GetClassCaption(), item.GetText(), names});
}

}  // namespace qx
