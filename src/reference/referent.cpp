// The unit `referent`: the process-wide settings of the reference
// framework, lookup of collections by name and by well-known number, and
// the unit's start-up and shut-down.
#include "reference/referent.h"

#include <array>
#include <mutex>

#include "foundation/errors/errors.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/processes/TickCount.h"
#include "reference/RefBlobs.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/streaming/custprop.h"

namespace qx {

namespace {

// Matches the well-known range 0..255. Numbers outside it are looked up by scanning every
// collection.
constexpr int32_t kWellKnownCount = 256;
// The pause between checks while FindReferentCollection waits for a load.
constexpr uint32_t kLookupPollMs = 50;

// Atomic so that any thread may read the manager and the synchronizer class while a host sets
// them.
std::atomic<IReferenceManager*> referenceManager = nullptr;
std::atomic<const TClassInfo*> synchronizerClass = nullptr;

// Built on first use, so the settings exist before the unit starts and ResetReferentSettings can
// overwrite them in place.
TReferentSettings& Settings() {
  static TReferentSettings settings;
  return settings;
}

// Well-known names and the collections found by number.
struct NumberTables {
  std::mutex lock;
  std::array<std::string, kWellKnownCount> names;
  // Filled lazily by CollectionByNumber; an entry stays null until a lookup finds the collection
  // for that number.
  std::array<TReferentCollection*, kWellKnownCount> collections{};
};
NumberTables& Numbers() {
  static NumberTables tables;
  return tables;
}

std::mutex notificationNamesLock;
std::vector<std::string>& NotificationNameList() {
  static std::vector<std::string> names;
  return names;
}

std::mutex tickLock;
std::function<uint32_t()>& TickSource() {
  static std::function<uint32_t()> source;
  return source;
}

std::mutex itemHooksLock;
TItemHook itemHooks[2] = {nullptr, nullptr};

std::mutex blobIntfLock;
Ref<IBlobSaveLoadIntf>& BlobIntf() {
  static Ref<IBlobSaveLoadIntf> intf;
  return intf;
}

// Keeps the error library's state of this thread across a call.
class SavedErrorState {
 public:
  // Saves this thread's error-library state on construction and puts it back when the scope ends,
  // on every return path.
  SavedErrorState() : state_(SaveErrorState()) {}
  ~SavedErrorState() { RestoreErrorState(std::move(state_), false); }
  SavedErrorState(const SavedErrorState&) = delete;
  SavedErrorState& operator=(const SavedErrorState&) = delete;

 private:
  std::unique_ptr<TErrorState> state_;
};

// Gives custom-property enumerators the class of a reference item.
class TReferentItemToDataType : public TInterfacedObject, public IDataTypeConverter {
 public:
  // Items report their item class rather than their own class type. Any other object gets false,
  // with dataType left untouched.
  bool Convert(TObject* object, const TClassInfo*& dataType) override {
    const auto* item = dynamic_cast<const TReferentItem*>(object);
    if (!item) return false;
    dataType = &item->GetItemClass();
    return true;
  }
};

void ClearNumberTables() {
  NumberTables& tables = Numbers();
  std::lock_guard lock(tables.lock);
  tables.names.fill({});
  tables.collections.fill(nullptr);
}

// Start-up order: blob support first, then the error library's code lists, an empty number cache
// and the default synchronizer class, and finally the item converter.
void InitReferent() {
  StartItemBlobs();
  ExceptErrors({404, 424});
  IgnoreErrors({4, 21, 22, 24, 25});
  ClearNumberTables();
  SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  RegisterDataTypeConverter(MakeRef<TReferentItemToDataType>());
}

void FinalizeReferent() {
  TGeneratedPropsNotifier::FreeInstance();
  EndItemBlobs();
  // The current server transactions are unregistered before they are freed, so Current never hands
  // out an object that is being destroyed.
  if (TRefServerTransactions* server = TRefServerTransactions::Current()) {
    TRefServerTransactions::SetCurrent(nullptr);
    server->Free();
  }
  // The remaining steps return the shared state to its start-up values, so a later start-up begins
  // from empty state.
  Settings().localStationName.clear();
  SetNotificationNames({});
  SetBlobSaveLoadIntf(nullptr);
  ClearNumberTables();
  SetSynchronizerClass(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void SetReferenceManager(IReferenceManager* manager) {
  referenceManager = manager;
}

IReferenceManager* ReferenceManager() {
  return referenceManager;
}

TReferentSettings& ReferentSettings() {
  return Settings();
}

void ResetReferentSettings() {
  Settings() = TReferentSettings();
}

void SetSynchronizerClass(const TClassInfo* classInfo) {
  synchronizerClass = classInfo;
}

const TClassInfo* SynchronizerClass() {
  return synchronizerClass;
}

void SetWellKnownName(int32_t number, const std::string& name) {
  QX_ASSERT(number >= 0 && number < kWellKnownCount, "standart\\referent");
  NumberTables& tables = Numbers();
  std::lock_guard lock(tables.lock);
  tables.names[static_cast<size_t>(number)] = name;
}

std::string WellKnownName(int32_t number) {
  if (number < 0 || number >= kWellKnownCount) return {};
  NumberTables& tables = Numbers();
  std::lock_guard lock(tables.lock);
  return tables.names[static_cast<size_t>(number)];
}

void SetReferentTickSource(std::function<uint32_t()> tickSource) {
  std::lock_guard lock(tickLock);
  TickSource() = std::move(tickSource);
}

// The source is copied out under the lock and called after the lock is released. A slow source
// then never blocks setters, and a source may itself call SetReferentTickSource.
uint32_t ReferentTickCount() {
  std::function<uint32_t()> source;
  {
    std::lock_guard lock(tickLock);
    source = TickSource();
  }
  return source ? source() : GetTickCount();
}

void SetItemHook(int32_t which, TItemHook hook) {
  QX_ASSERT(which == 1 || which == 2, "standart\\referent");
  std::lock_guard lock(itemHooksLock);
  // Hook numbers 1 and 2 map to slots 0 and 1; ItemHook answers null for any other number.
  itemHooks[which - 1] = hook;
}

TItemHook ItemHook(int32_t which) {
  std::lock_guard lock(itemHooksLock);
  return which == 1 || which == 2 ? itemHooks[which - 1] : nullptr;
}

void SetBlobSaveLoadIntf(Ref<IBlobSaveLoadIntf> intf) {
  std::lock_guard lock(blobIntfLock);
  BlobIntf() = std::move(intf);
}

Ref<IBlobSaveLoadIntf> BlobSaveLoadIntf() {
  std::lock_guard lock(blobIntfLock);
  return BlobIntf();
}

// ---------------------------------------------------------------------------
// Lookup

TReferentCollection* FindReferentCollection(const std::string& name, bool waitLoaded, bool raiseIfMissing) {
  // The time-out is measured from this first call, across every polling round.
  const uint32_t start = ReferentTickCount();
  // Restores this thread's error state when the lookup returns, whichever report it made.
  SavedErrorState savedState;
  // Each round looks up the manager and the name again, so a manager replaced or a collection
  // unregistered during the wait is noticed.
  for (bool firstPass = true;; firstPass = false) {
    IReferenceManager* manager = ReferenceManager();
    if (!manager) {
      ProcessError(404, "Reference manager was not started");
      return nullptr;
    }
    int32_t index = 0;
    if (!manager->Find(name, index)) {
      if (raiseIfMissing) ProcessFormatError(405, "Reference collection %s is not found.", {name});
      return nullptr;
    }
    TReferentCollection* collection = manager->Collection(index);
    if (!waitLoaded || collection->Loaded()) return collection;
    const int32_t task = GetTaskHandle();
    // A task waiting for a load that it started itself would only wait until the time-out, so that
    // case is asserted.
    if (task != tasklib::kNoTask && collection->UnloadedBy() == task)
      AssertFailed(Format("Loading task %d \"%s\" waiting for loaded", {task, GetTaskName(task)}),
                   "standart\\referent", __LINE__);
    // On the first round only: a remote source with no local storage and a disconnected
    // synchronizer is reported once (426), and the wait goes on. The inner saved state puts the
    // error state back as it was before that report.
    if (firstPass && collection->IsRemoteSource() && !collection->DataProvider() &&
        !collection->SaveLoadIntf() && !collection->Synchronizer()->IsConnected()) {
      SavedErrorState disconnected;
      ProcessFormatError(426, "Collection %s was not loaded, server disconnected.", {name});
    }
    TaskSleep(kLookupPollMs);
    // With the default 120000 ms and 50 ms rounds, this gives up after at most about 2400 rounds.
    // The unloaded collection is still returned after 440.
    if (TimeoutPassed(start, ReferentTickCount(), ReferentSettings().loadWaitTimeoutMs)) {
      ProcessFormatError(440, "Waiting for collection %s to load timed out.", {name});
      return collection;
    }
  }
}

TReferentCollection* CollectionByNumber(int32_t number) {
  IReferenceManager* manager = ReferenceManager();
  if (!manager) return nullptr;
  // Numbers outside the well-known range are not cached; every collection is scanned for a
  // matching Number.
  if (number < 0 || number >= kWellKnownCount) {
    for (int32_t i = 0; i < manager->Count(); ++i)
      if (TReferentCollection* collection = manager->Collection(i);
          collection && collection->Number() == number)
        return collection;
    return nullptr;
  }
  NumberTables& tables = Numbers();
  // The table lock is held across the manager's Find, so two lookups of one number cannot fill the
  // entry at the same time.
  std::lock_guard lock(tables.lock);
  // A reference into the cache, so a successful Find below fills it for later calls. A failed Find
  // or an empty name leaves it null, and the next call tries again.
  TReferentCollection*& cached = tables.collections[static_cast<size_t>(number)];
  if (!cached && !tables.names[static_cast<size_t>(number)].empty()) {
    if (int32_t index = 0; manager->Find(tables.names[static_cast<size_t>(number)], index))
      cached = manager->Collection(index);
  }
  return cached;
}

void ForgetCollectionNumber(TReferentCollection* collection) {
  NumberTables& tables = Numbers();
  std::lock_guard lock(tables.lock);
  // Clears every cache entry that points at the collection, so CollectionByNumber no longer
  // returns it. A later lookup finds whatever then answers to the name.
  for (TReferentCollection*& cached : tables.collections)
    if (cached == collection) cached = nullptr;
}

TRefTransactionManager* GetTransactionManager() {
  IReferenceManager* manager = ReferenceManager();
  return manager ? manager->TransactionManager() : nullptr;
}

void SetNotificationNames(const std::vector<std::string>& names) {
  std::lock_guard lock(notificationNamesLock);
  NotificationNameList() = names;
}

void SetNotificationNamesFrom(const TReferentCollection& collection) {
  std::vector<std::string> names;
  // Texts are collected under the collection's lock and stored after that lock is released, so the
  // two locks are never held together. Every item is taken to be a TReferentItem.
  collection.Lock();
  for (int32_t i = 0; i < collection.Count(); ++i)
    names.push_back(static_cast<TReferentItem*>(collection.GetItem(i))->GetText());
  collection.Unlock();
  SetNotificationNames(names);
}

std::vector<std::string> NotificationNames() {
  std::lock_guard lock(notificationNamesLock);
  return NotificationNameList();
}

// Registers start-up and shut-down with the unit system under the name "referent".
const UnitEntry referentUnit = {"referent", InitReferent, FinalizeReferent};

}  // namespace qx
