// Loading reference collections: from a table or stream provider, from the
// item save/load interface, from a component stream and from the reference
// server; the hooks the stream reader calls while it reads a collection;
// attaching a data provider; and deferred collections, whose data lives in
// a blob of an item of another collection.
//
// The server's data and its flags (keep locks, read only) are trusted as
// they come: the base synchronizer receives nothing, and a real one must
// authenticate the server and check what it sends before a collection
// loads it.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors/errors.h"
#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"

namespace qx {

namespace {

using refErrors::LogHandled;
using refErrors::ProtocolLevel;
using refErrors::WithSavedErrorState;

TErrorDescriptor providerLoadFailed = {
    354, false, false, false, false, {0}, "LoadFromProvider %s(#%d) %s(%s)", 0};
TErrorDescriptor duplicateRecord = {
    381, false, false, false, false, {100}, "%s: Item with id %d already exists. Item ignored in %s.", 0};

constexpr int32_t kDefaultTimeout = -2;
constexpr const char* kStoreBlob = "Data";

// The framework's progress logs, formatted only when the library wants the
// channel; channel 24 names the task.
void Trace(std::string_view format, ArrayOfConst args) {
  if (NeedProcessForCode(24)) TaskTrace(24, format, args);
}

void Log21(std::string_view format, ArrayOfConst args) {
  if (NeedProcessForCode(21)) ProcessFormatError(21, format, args);
}

int64_t Version(TRefDataVersion version) {
  return static_cast<int64_t>(version);
}

// The collection's exclusive section, entered for a scope.
class ExclusiveScope {
 public:
  ExclusiveScope(TReferentCollection& collection, const std::string& callerText) : collection_(collection) {
    collection_.ExclusiveWait(true, callerText, kDefaultTimeout, false);
  }
  ~ExclusiveScope() { collection_.LeaveExclusive(); }
  ExclusiveScope(const ExclusiveScope&) = delete;
  ExclusiveScope& operator=(const ExclusiveScope&) = delete;

 private:
  TReferentCollection& collection_;
};

// The provider's bulk writing for a scope, when `on`.
class ProviderBulk {
 public:
  ProviderBulk(TDataProvider* provider, bool on) : provider_(on ? provider : nullptr) {
    if (provider_) BeginProviderBulk(*provider_);
  }
  ~ProviderBulk() {
    if (provider_) EndProviderBulk(*provider_);
  }
  ProviderBulk(const ProviderBulk&) = delete;
  ProviderBulk& operator=(const ProviderBulk&) = delete;

 private:
  TDataProvider* provider_;
};

IDeferredStoreItem* StoreOf(TReferentItem* item) {
  return dynamic_cast<IDeferredStoreItem*>(item);
}

void AppendLE32(std::string& bytes, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string ServerNameOf(TRefSynchronizer* synchronizer) {
  std::string server;
  if (synchronizer) synchronizer->GetServerName(server);
  return server;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCollectionList

void TCollectionList::Add(TReferentCollection* collection) {
  std::lock_guard lock(lock_);
  if (std::find(collections_.begin(), collections_.end(), collection) == collections_.end())
    collections_.push_back(collection);
}

void TCollectionList::Remove(const TReferentCollection* collection) {
  std::lock_guard lock(lock_);
  std::erase(collections_, collection);
}

bool TCollectionList::Contains(const TReferentCollection* collection) const {
  std::lock_guard lock(lock_);
  return std::find(collections_.begin(), collections_.end(), collection) != collections_.end();
}

int32_t TCollectionList::Count() const {
  std::lock_guard lock(lock_);
  return static_cast<int32_t>(collections_.size());
}

// ---------------------------------------------------------------------------
// Who loads a collection

namespace {

// The calling thread's token: it lives as long as the thread, and its
// control block as long as any loader entry names it, so no later thread
// has the same one, whatever thread id it gets.
const std::shared_ptr<const void>& CallingThread() {
  thread_local const std::shared_ptr<const void> token = std::make_shared<const int>(0);
  return token;
}

}  // namespace

bool TReferentCollection::Loader::StillRuns() const {
  // A task the library no longer knows loads nothing any more.
  return task != tasklib::kNoTask ? GetTaskInfo(task) != nullptr : !thread.expired();
}

TReferentCollection::Loader* TReferentCollection::FindCallingLoader() {
  const int32_t task = GetTaskHandle();
  const std::shared_ptr<const void>& thread = CallingThread();
  for (Loader& loader : loaders_)
    if (loader.IsCaller(task, thread)) return &loader;
  return nullptr;
}

TReferentCollection::Loader& TReferentCollection::CallingLoader() {
  if (Loader* loader = FindCallingLoader()) return *loader;
  // Threads that ended inside a load they did not end load nothing.
  std::erase_if(loaders_,
                [](const Loader& entry) { return entry.task == tasklib::kNoTask && entry.thread.expired(); });
  const int32_t task = GetTaskHandle();
  return loaders_.emplace_back(
      Loader{task, task == tasklib::kNoTask ? CallingThread() : std::weak_ptr<const void>(), 0, 0});
}

void TReferentCollection::ForgetLoaderIfIdle(const Loader& loader) {
  if (loader.spans > 0 || loader.begun > 0) return;
  std::erase_if(loaders_, [&loader](const Loader& entry) { return &entry == &loader; });
}

void TReferentCollection::NoteLoadBegun() {
  std::lock_guard lock(listsLock_);
  ++CallingLoader().begun;
}

void TReferentCollection::NoteLoadEnded() {
  std::lock_guard lock(listsLock_);
  Loader* loader = FindCallingLoader();
  if (!loader || loader->begun == 0) return;
  --loader->begun;
  ForgetLoaderIfIdle(*loader);
}

TReferentCollection::LoadSpan::LoadSpan(TReferentCollection& collection) : collection_(collection) {
  std::lock_guard lock(collection_.listsLock_);
  Loader& loader = collection_.CallingLoader();
  ++loader.spans;
  begunBefore_ = loader.begun;
}

TReferentCollection::LoadSpan::~LoadSpan() {
  std::lock_guard lock(collection_.listsLock_);
  Loader& loader = *collection_.FindCallingLoader();  // the span's own entry
  --loader.spans;
  // A load begun within the span that a failure kept from its EndLoading
  // is over with the span.
  loader.begun = std::min(loader.begun, begunBefore_);
  collection_.ForgetLoaderIfIdle(loader);
}

bool TReferentCollection::LoadingByOtherTask() const {
  std::vector<Loader> loaders;
  {
    std::lock_guard lock(listsLock_);
    // Without a load running, the task library is not asked (nor loaded):
    // a collection freed where no task ever ran needs none.
    if (loaders_.empty()) return false;
    loaders = loaders_;
  }
  const int32_t task = GetTaskHandle();
  const std::shared_ptr<const void>& thread = CallingThread();
  return std::any_of(loaders.begin(), loaders.end(), [task, &thread](const Loader& loader) {
    return !loader.IsCaller(task, thread) && loader.StillRuns();
  });
}

void TReferentCollection::BeginLoading(uint8_t kind) {
  // The load counts from here; a start that fails has begun nothing.
  NoteLoadBegun();
  try {
    if (name_.empty()) ProcessError(384, "An attempt to load collection without name was executed");
    if (const Ref<IBlobSaveLoadIntf> intf = BlobSaveLoadIntf()) {
      intf->ListBlobNames(*this, BlobNames());
      CheckDeferredBlobs();
    }
    NotifyBefore(kNoIdent, nullptr, 0, 0, kind, nkCollectionLoaded);
    if (kind != lkServer) SetLoaded(false);
  } catch (...) {
    NoteLoadEnded();
    throw;
  }
}

void TReferentCollection::EndLoading(uint8_t kind) {
  // However the end goes, the load is over once it returns.
  struct LoadEnds {
    TReferentCollection& collection;
    ~LoadEnds() { collection.NoteLoadEnded(); }
  } ends{*this};
  SetLoaded(false);
  if (kind == lkLocal && dataVersion_ == 0 && (!provider_ || provider_->KeepsRecords())) SetDataVersion(1);
  if (TCollectionList* loaded = ReferentSettings().loadedCollections) loaded->Add(this);
  if (synchronizer_ && kind != lkLocalFailed) {
    std::string receivers;
    synchronizer_->GetEventReceivers(seCollectionLoaded, kNoIdent, receivers);
    BroadcastCollectionEvent(seCollectionLoaded, receivers, false);
  }
  CheckSecondaryOrders();
  SetLoaded(true);
  if (GeneratedProperties && ItemClass() && ItemClass()->InheritsFrom(TReferentItem::StaticClassInfo())) {
    TGeneratedPropsNotifier& notifier = TGeneratedPropsNotifier::Instance();
    notifier.RemoveDependent(number_);
    if (const TRefPropTypes* records = TReferentItem::RefPropTypes(*ItemClass()))
      for (const TRefPropType& record : *records)
        notifier.AddDependency(number_, record.collectionNumber, record.secondSourceNumber);
  }
  NotifyAfter(kNoIdent, nullptr, 0, 0, kind, nkCollectionLoaded);
}

// ---------------------------------------------------------------------------
// Loading from the provider

class TReferentCollection::PostponingScope {
 public:
  PostponingScope(TReferentCollection& collection, HeldMerge* TReferentCollection::*slot, HeldMerge* held)
      : collection_(collection), slot_(slot), saved_(std::exchange(collection.*slot, held)) {}
  ~PostponingScope() { collection_.*slot_ = saved_; }
  PostponingScope(const PostponingScope&) = delete;
  PostponingScope& operator=(const PostponingScope&) = delete;

 private:
  TReferentCollection& collection_;
  HeldMerge* TReferentCollection::*slot_;
  HeldMerge* saved_;
};

void TReferentCollection::LoadFromProvider(bool raise) {
  const LoadSpan span(*this);
  const bool wasLoaded = Loaded();
  Trace("LoadFromProvider %s(#%d)", {name_, static_cast<int32_t>(number_)});
  const uint32_t start = ReferentTickCount();
  BeginLoading(lkLocal);
  // Raised so that a failed first load can tell it had no version (1 -> 0).
  ++dataVersion_;
  struct FromProvider {
    bool& flag;
    explicit FromProvider(bool& f) : flag(f) { flag = true; }
    ~FromProvider() { flag = false; }
  } fromProvider(loadingFromProvider_);
  uint8_t kind = lkLocal;
  try {
    InternalLoadFromProvider(wasLoaded);
  } catch (...) {
    ReferentSettings().providerLoadFailed = true;
    const refErrors::HandledFailure failure = refErrors::HandledException();
    ProcessErrorDescriptor(providerLoadFailed,
                           {name_, static_cast<int32_t>(number_), failure.className, failure.message});
    if (raise) throw;
    kind = lkLocalFailed;
    if (dataVersion_ == 1) dataVersion_ = 0;
  }
  EndLoading(kind);
  Trace("LoadFromProvider %s(#%d) finished (%d items, v%d, %d msecs)",
        {name_, static_cast<int32_t>(number_), Count(), Version(dataVersion_),
         static_cast<int64_t>(ReferentTickCount() - start)});
}

void TReferentCollection::InternalLoadFromProvider(bool wasLoaded) {
  if (saveLoadIntf_ && saveLoadIntf_->LoadCollection(*this, GetLoadContext())) return;
  if (!provider_) return;
  CheckDataProvider();
  std::vector<NotedItem> noted;
  std::vector<HeldUnseenItem> held;
  std::optional<TStringStream> stream;  // read again for the items the merge postponed
  HeldMerge merged;
  {
    ExclusiveScope exclusive(*this, "InternalLoadFromProvider");
    // A table's new items go in, and the items it lacks go out, through
    // AddNew and FreeItem as one by one, in one run of changes: the slots
    // between two changes move once, whatever the reading lets other tasks
    // do meanwhile. Ended before the section is left.
    const TChangeRun run(*this);
    if (provider_->KeepsRecords()) {
      if (!provider_->IsOpen()) return;
      LoadProviderRecords(noted);
    } else {
      LoadProviderStream(stream, merged);
    }
    Trace("InternalLoadFromProvider finished for %s, WasLoaded=%s",
          {GetDisplayText(), std::string(wasLoaded ? "True" : "False")});
    // Still inside the section: no lookup may take an item that goes.
    FreeUnseenItems(noted, held);
  }
  if (!held.empty()) FreeHeldUnseenItems(held);
  FinishHeldMerge(merged, "InternalLoadFromProvider", nullptr);
  StoreVersionFromProvider();
}

void TReferentCollection::LoadProviderRecords(std::vector<NotedItem>& noted) {
  Lock();
  noted.reserve(static_cast<size_t>(Count()));
  for (int32_t i = 0; i < Count(); ++i) noted.push_back({GetItem(i)->GetIdent(), false});
  Unlock();
  Trace("InternalLoadFromProvider %s(#%d, v%d)",
        {name_, static_cast<int32_t>(number_), Version(provider_->ReadDataVersion())});
  if (!provider_->First()) return;
  const auto byIdent = [](const NotedItem& item, int32_t ident) { return item.ident < ident; };
  for (int32_t previous = kNoIdent;;) {
    const int32_t id = GetProviderIdent();
    const bool repeated = id == previous;
    previous = id;
    if (id == 0 || id == kNoIdent) {
      if (!provider_->Next()) return;
      continue;
    }
    if (MaxIdent != 0 && (id < MinIdent || id > MaxIdent)) {
      ProcessFormatError(454,
                         "Item ident %d is not valid for collection %s, because it is not in range [%d..%d]",
                         {id, GetCollectionName(), MinIdent, MaxIdent});
      if (!provider_->Next()) return;
      continue;
    }
    TReferentItem* item = nullptr;
    bool duplicate = false;
    const auto found = std::lower_bound(noted.begin(), noted.end(), id, byIdent);
    // A noted item read once already is a duplicate as much as one this
    // load made.
    if (found != noted.end() && found->ident == id && !found->seen) {
      found->seen = true;
      item = ItemByIdentRef(id);
    } else if (ItemByIdentRef(id)) {
      duplicate = true;
    } else if (OneItemIdent == kNoIdent || id == OneItemIdent) {
      item = static_cast<TReferentItem*>(AddNew(id));
      if (id > lastIdent_) lastIdent_ = id;
    }
    if (item) item->ReadFromTableProvider();
    if (duplicate) {
      static const std::string where = "TReferentCollection.InternalLoadFromProvider";
      ProcessErrorDescriptor(duplicateRecord, {where, id, GetDisplayText()});
      if (repeated) {
        if (provider_->StepRepeatedKey()) return;
        continue;
      }
    }
    if (!provider_->Next()) return;
  }
}

void TReferentCollection::LoadProviderStream(std::optional<TStringStream>& stream, HeldMerge& merged) {
  SetLoaded(false);
  std::string data;
  if (!provider_->ReadStream(data)) return;
  Trace("Internal loading collection %s", {name_});
  try {
    const PostponingScope postponing(*this, &TReferentCollection::nextHeldMerge_, &merged);
    LoadFromStream(stream.emplace(std::move(data)), false);
  } catch (...) {
    LogHandled("LoadFromStream %s(%s)");
    throw;
  }
}

void TReferentCollection::FreeUnseenItems(const std::vector<NotedItem>& noted,
                                          std::vector<HeldUnseenItem>& held) {
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    if (it->seen) continue;
    TReferentItem* item = ItemByIdentRef(it->ident);
    if (!item) continue;
    // Another task's hold, taken while the reading of the table let it run,
    // is waited for once the section is left. Nothing lets other tasks run
    // from this look until the item is freed (notification procedures
    // cannot).
    if (item->IsInRPCModeOfOtherTask()) {
      held.push_back({Ref<IReferentItem>(item), item, it->ident});
      continue;
    }
    DropUnseenItem(*item, it->ident);
  }
}

void TReferentCollection::FreeHeldUnseenItems(const std::vector<HeldUnseenItem>& held) {
  for (const HeldUnseenItem& entry : held)
    if (entry.item->Collection() == this) AwaitDeletionTurn(*entry.item, false);
  // Entered once no item is in RPC mode. The items still the collection's
  // are taken into RPC mode as it enters, before anything lets other tasks
  // run: a task that comes to one from here on waits for it.
  ExclusiveScope exclusive(*this, "InternalLoadFromProvider");
  std::vector<const HeldUnseenItem*> taken;
  for (const HeldUnseenItem& entry : held)
    if (ItemByIdentRef(entry.ident) == entry.item &&
        entry.item->EnterRPCMode(false, "InternalLoadFromProvider"))
      taken.push_back(&entry);
  size_t next = 0;
  try {
    for (; next < taken.size(); ++next) {
      const HeldUnseenItem& entry = *taken[next];
      // Written back meanwhile (as its holder may post it): the table has
      // it again. The look may let other tasks run.
      bool inTable = false;
      {
        ProviderLock section(*this);
        inTable = entry.item->LocateRecord(false, false);
      }
      if (inTable)
        entry.item->LeaveRPCMode();
      else
        DropUnseenItem(*entry.item, entry.ident);  // its removal ends its RPC mode
    }
  } catch (...) {
    for (; next < taken.size(); ++next)
      if (taken[next]->item->IsInRPCMode()) taken[next]->item->LeaveRPCMode();
    throw;
  }
}

void TReferentCollection::DropUnseenItem(TReferentItem& item, int32_t ident) {
  NotifyBefore(ident, &item, 0, 0, noRemoteEvent, nkItemDeleted);
  RemoveFromSecondaryOrders(item, true);
  NotifyAfter(ident, &item, 0, 0, noRemoteEvent, nkItemDeleted);
  FreeItem(item);
}

TReferentCollection::PostponedItem::PostponedItem(TReferentItem* item, size_t place)
    : hold(item), item(item), ident(item->GetIdent()), place(place) {}

TReferentCollection::PostponedItem::PostponedItem(PostponedItem&& other) noexcept
    : hold(std::move(other.hold)),
      item(std::exchange(other.item, nullptr)),
      ident(other.ident),
      place(other.place) {}

TReferentCollection::PostponedItem::~PostponedItem() {
  EndHandOver();
}

void TReferentCollection::PostponedItem::EndHandOver() {
  if (item) std::exchange(item, nullptr)->EndRPCHandOver();
}

void TReferentCollection::FinishHeldMerge(HeldMerge& held, const std::string& callerText,
                                          const std::function<void()>& end) {
  std::vector<PostponedItem*> pending;  // items to modify first, as the merge has them
  for (auto* list : {&held.modified, &held.deleted})
    for (PostponedItem& entry : *list) pending.push_back(&entry);
  if (pending.empty()) return;
  const uint32_t start = ReferentTickCount();
  for (;;) {
    std::vector<TReferentItem*> awaited;
    for (const PostponedItem* entry : pending) awaited.push_back(entry->item);
    AwaitAnyRPCHandOver(awaited, start);
    // No other load enters while the merge holds items; edits of other
    // items begun meanwhile go on beside it.
    WaitExclusive(true, callerText, kDefaultTimeout, false, false, true);
    struct Leave {
      TReferentCollection& collection;
      ~Leave() { collection.LeaveExclusive(); }
    } leave{*this};
    {
      // The deletions are one run of changes, as the merge's are.
      const TChangeRun run(*this);
      ReadBracketed(held.throughProvider, [&] {
        std::erase_if(pending, [&](PostponedItem* entry) {
          TReferentItem* item = entry->item;
          if (!RPCHandOverEnded(*item)) return false;
          const bool deleting = entry->place == PostponedItem::kDeletion;
          entry->EndHandOver();
          if (ItemByIdentRef(entry->ident) != item) return true;  // the holder deleted it
          if (deleting)
            DeleteNotLoadedItem(entry->ident);
          else
            held.reader->ReadPostponedItem(*this, *item, entry->place);
          return true;
        });
      });
    }
    if (pending.empty()) {
      if (end) end();
      return;
    }
  }
}

void TReferentCollection::StoreVersionFromProvider() {
  dataVersion_ = provider_->ReadDataVersion();
  if (!deferredStore_) return;
  TReferentItem* storeItem = DeferredStoreItem();
  IDeferredStoreItem* store = StoreOf(storeItem);
  if (!store || store->StoreVersion() != 0) return;
  store->SetStoreVersion(dataVersion_);
  storeItem->SaveToStorage();
  deferredStore_->IncrementVersion();
}

// ---------------------------------------------------------------------------
// Loading from a stream

void TReferentCollection::ReadBracketed(bool throughProvider, const std::function<void()>& read) {
  if (throughProvider && provider_) {
    CheckDataProvider();
    ProviderBulk bulk(provider_, BracketStreamLoads);
    read();
    return;
  }
  IItemSaveLoadIntf* intf = saveLoadIntf_.get();
  if (intf) intf->BeginReading(*this);
  try {
    read();
  } catch (...) {
    if (intf) intf->EndReading(*this, true);
    throw;
  }
  if (intf) intf->EndReading(*this, false);
}

void TReferentCollection::LoadFromStream(TStream& stream, bool throughProvider) {
  const TRefDataVersion before = GetDataVersion();
  // Only the load the caller meant postpones: one that its reading starts
  // in this task (as a version wait may) waits for the holds it meets.
  HeldMerge* held = std::exchange(nextHeldMerge_, nullptr);
  if (held) {
    held->task = GetTaskHandle();
    held->thread = std::this_thread::get_id();
  }
  const PostponingScope postponing(*this, &TReferentCollection::heldMerge_, held);
  try {
    ReadBracketed(throughProvider, [&] {
      if (!held) {
        NetReadObject(this, nullptr, stream);
        return;
      }
      // The reader is kept for reading the postponed items later.
      held->reader = std::make_unique<TNetReader>(stream);
      held->throughProvider = throughProvider;
      NetReadObject(*held->reader, this);
    });
  } catch (...) {
    LogHandled("TReferentCollection.LoadFromStream %s(%s)");
    SetDataVersion(before);
    throw;
  }
}

// ---------------------------------------------------------------------------
// The reader's hooks

bool TReferentCollection::LoadingCanModify(TIdentItem*& item, bool deleting) {
  auto* referent = dynamic_cast<TReferentItem*>(item);
  if (!referent) return item != nullptr;
  const int32_t ident = referent->GetIdent();
  if (referent->IsInRPCMode()) {
    referent = FindItemWait(ident, false);
    item = referent;
    if (!referent) return false;
  }
  if (name_.empty()) return true;
  if (referent->CanModify()) {
    if (deleting) {
      NotifyBefore(ident, referent, 0, 0, noRemoteEvent, nkItemDeleted);
    } else {
      referent->EnterRPCMode(false, "LoadingCanModify");
      referent->SetFlag(rifGUIDSettable, true);
    }
    return true;
  }
  referent->SetFlag(rifOutdated, true);
  ProcessFormatError(417,
                     "Update notification received in collection %s, while item %s(%s) was being updated",
                     {GetCollectionName(), referent->GetDisplayText(), IntToStr(ident)});
  NotifyBefore(ident, referent, 0, 0, noServerWrite, deleting ? nkItemDeleted : nkItemModified);
  return false;
}

TReferentCollection::HeldMerge* TReferentCollection::HeldMergeOfCallingTask() const {
  HeldMerge* held = heldMerge_;
  if (!held || name_.empty() || held->task != GetTaskHandle() || held->thread != std::this_thread::get_id())
    return nullptr;
  return held;
}

bool TReferentCollection::LoadingPostpones(TIdentItem* item, size_t place) {
  auto* referent = dynamic_cast<TReferentItem*>(item);
  HeldMerge* held = HeldMergeOfCallingTask();
  if (!held || !referent || !referent->IsInRPCModeOfOtherTask() || !referent->AwaitRPCHandOver())
    return false;
  held->modified.emplace_back(referent, place);
  return true;
}

void TReferentCollection::ItemLoaded(TIdentItem* item, bool changed, bool isNew) {
  auto* referent = dynamic_cast<TReferentItem*>(item);
  if (!referent) return;
  if (!name_.empty()) {
    referent->SetFlag(rifGUIDSettable, false);
    if (referent->IsInRPCMode()) referent->LeaveRPCMode();
  }
  if (isNew || referent->IsNew()) {
    const bool origin = !(loadingFromProvider_ && sourceMode_ != smRemoteWithLocalData);
    referent->AfterLoad(changed || isNew, origin);
  } else {
    referent->SetFlag(rifOutdated, false);
  }
  SafeIdle(false, "ItemLoaded " + referent->GetDisplayText());
  const TReferentSettings& settings = ReferentSettings();
  if (settings.dependentsBookkeeping > 0 && settings.collectionsBeingLoaded)
    for (TReferentCollection* dependent : dependents_)
      if (AcceptsDependent(*dependent)) settings.collectionsBeingLoaded->Add(dependent);
}

void TReferentItem::AfterLoad(bool /*changed*/, bool origin) {
  TReferentCollection* collection = collection_;
  const uint8_t mode = collection ? collection->SourceMode() : uint8_t{smLocal};
  const bool storesLocally =
      collection && ((collection->DataProvider() && collection->DataProvider()->KeepsRecords()) ||
                     collection->SaveLoadIntf());
  if (collection && collection->IsRemoteSource() && (mode == smRemote || mode == smRemote2) && origin &&
      storesLocally)
    return ItemSaved(ReferentSettings().localStationName);
  SetFlag(rifOutdated, false);
}

void TReferentCollection::LoadingException(TIdentItem* item, bool /*isNew*/, bool& reRaise) {
  SaveExceptionErrorInfo(0, false);
  try {
    if (ReferentSettings().tolerateLoadingErrors && std::current_exception()) {
      try {
        throw;
      } catch (const ProcessErrorException& e) {
        if (e.GetErrorCode() != 442 && e.GetErrorCode() != 447) reRaise = false;
      } catch (...) {
      }
    }
    auto* referent = dynamic_cast<TReferentItem*>(item);
    if (referent && !name_.empty() && referent->IsInRPCMode()) {
      referent->SetFlag(rifGUIDSettable, false);
      referent->LeaveRPCMode();
    }
    const std::string server = ServerNameOf(synchronizer_);
    const int32_t rearaise = reRaise ? 1 : 0;
    if (!referent) {
      ProcessFormatError(436, "Error loading item from server %s in collection %s, to rearaise=%d",
                         {server, GetCollectionName(), rearaise});
    } else if (sourceMode_ == smRemote || sourceMode_ == smRemote2) {
      ProcessFormatError(436, "Error loading item %s(%s) from server %s in collection %s, to rearaise=%d",
                         {referent->GetDisplayText(), IntToStr(referent->GetIdent()), server,
                          GetCollectionName(), rearaise});
    } else {
      WithSavedErrorState([referent] { referent->Reread(false); });
    }
  } catch (...) {
    LogHandled("LoadingException %s(%s)");
  }
}

void TReferentCollection::DeleteNotLoadedItem(int32_t ident) {
  while (TIdentItem* found = ItemByIdent(ident)) {
    if (HeldMerge* merge = HeldMergeOfCallingTask())
      if (auto* held = dynamic_cast<TReferentItem*>(found);
          held && held->IsInRPCModeOfOtherTask() && held->AwaitRPCHandOver()) {
        merge->deleted.emplace_back(held, PostponedItem::kDeletion);
        return;
      }
    if (!LoadingCanModify(found, true)) return;
    auto* item = dynamic_cast<TReferentItem*>(found);
    if (!item || item->Collection() != this) return;
    const Ref<IReferentItem> hold(item);
    // Held in RPC mode from before its storage deletion, which may let other
    // tasks run: a reader that comes to the item then waits for it to go,
    // rather than taking it into RPC mode itself and having it freed under
    // it.
    const bool entered = item->EnterRPCMode(false, "DeleteNotLoadedItem");
    try {
      item->DeleteFromStorage();
    } catch (...) {
      if (entered) item->LeaveRPCMode();
      throw;
    }
    try {
      ProtocolLevel protocol;
      item->RemoveFromCollection();
    } catch (...) {
      LogHandled("DeleteNotLoadedItem %s(%s)");
      refErrors::PassOnTaskTermination();
      WithSavedErrorState([&] {
        ProcessFormatError(446, "Can not delete item %d in collection %s (Internal error).",
                           {ident, GetCollectionName()});
        item->ItemSaved(ReferentSettings().localStationName);
      });
      throw;
    }
    // The item has left the collection, whose RPC list still names it.
    LeaveRPCModeOf(*item);
    RemoveFromSecondaryOrders(*item, true);
    NotifyAfter(ident, item, 0, 0, noRemoteEvent, nkItemDeleted);
    FreeItem(*item);
  }
}

// ---------------------------------------------------------------------------
// Attaching a provider

void TReferentCollection::ProviderEvent(void* /*collection*/, int32_t /*event*/, TObject* /*sender*/) {
  // The base collection has nothing to do for its provider's events; the
  // slot keeps the provider from calling the callback it had before.
}

void TReferentCollection::OpenDataProvider(TDataProvider* provider) {
  if (provider == provider_) return;
  if (provider_ && ItemClass())
    if (TProviderNode* node = FindNode(*provider_, *ItemClass())) node->Release();
  if (provider && name_.empty()) SetName(provider->Name());
  SetDataProvider(provider, true);
  preparedProvider_ = nullptr;
  if (!provider) return;
  provider->Callback = &TReferentCollection::ProviderEvent;
  provider->CallbackData = this;
  if (!OpenProviderOnAttach) return;
  try {
    CheckDataProvider();
  } catch (...) {
    LogHandled("OpenDataProvider %s(%s)");
    provider->SetOpen(false);
  }
}

void TReferentCollection::CheckDataProvider() {
  if (!provider_) return;
  bool opened = false;
  if (!provider_->IsOpen()) {
    provider_->SetOpen(true);
    opened = provider_->IsOpen();
  }
  // The blob names and the node are prepared once per provider, and again
  // whenever the collection had to open it.
  if (!provider_->IsOpen() || (!opened && preparedProvider_ == provider_)) return;
  preparedProvider_ = provider_;
  provider_->BlobFieldNames(BlobNames());
  DropPropertyBlobNames();
  if (ItemClass()) BindNode(*provider_, *ItemClass());
  CheckDeferredBlobs();
}

void TReferentCollection::DropPropertyBlobNames() {
  TStringList& names = BlobNames();
  const TClassInfo* itemClass = ItemClass();
  for (int32_t i = names.Count() - 1; itemClass && i >= 0; --i) {
    const TPropInfo* prop = itemClass->FindProperty(names.Strings(i));  // ASCII case ignored
    if (!prop) continue;
    // A constant "stored" answer does not look at the object.
    const bool stored = !prop->Stored.IsConstant() || prop->Stored.Stored(*this);
    if (stored && (prop->HasSetter() || prop->PropType->Kind() == tkClass)) names.Delete(i);
  }
  if (names.Count() == 0) blobNames_.reset();
}

void TReferentCollection::CheckDeferredBlobs() {
  if (deferredStore_ && blobNames_ && blobNames_->Count() > 0)
    ProcessFormatError(373, "Can not use Blobs with deffered collection %s", {GetCollectionName()});
}

void TReferentCollection::ForceCollectionWrite(bool full) {
  if (provider_) {
    Log21("Force write collection %s", {name_});
    CheckDataProvider();
    provider_->WriteStream(*this, full);
    return;
  }
  QX_ASSERT(sourceMode_ == smRemoteWithLocalData, "No data provider for ForceCollectionWrite");
}

// ---------------------------------------------------------------------------
// Loading from the server

void TReferentCollection::LoadFromServer(bool full, const std::string& callerText) {
  Trace("Col.LoadFromServer for %s(#%d), v%d, called from %s",
        {name_, static_cast<int32_t>(number_), Version(dataVersion_), callerText});
  if (!IsRemoteSource() || sourceMode_ == smRemoteWithLocalData) return LoadFromProvider(true);
  TReferentSettings& settings = ReferentSettings();
  if (settings.bulkPreloadHook && !settings.bulkPreloadRunning && GetDataVersion() != 0) {
    const uint8_t mode = sourceMode_;
    settings.bulkPreloadHook(ServerNameOf(synchronizer_), {this}, settings.bulkPreloadRunning);
    sourceMode_ = mode;
    if (!settings.bulkPreloadRunning && sourceMode_ != smRemote) return;
    synchronised_ = false;
  }
  LoadFromServerOnly(full, callerText, false);
}

void TReferentCollection::LoadFromServerOnly(bool full, const std::string& callerText, bool blobFlag) {
  QX_ASSERT(IsRemoteSource(), "LoadFromServerOnly: Remote source must be true");
  const LoadSpan span(*this);
  const bool wasLoaded = Loaded();
  bool received = false;
  EnterProtocolStack();
  try {
    if (deferredStore_) {
      RereadDeffered(0, 1, full);
    } else if (full || (sourceMode_ == smRemote && !synchronised_) || !Loaded()) {
      Trace("LoadFromServerOnly %s(#%d) from server (caller=%s)",
            {name_, static_cast<int32_t>(number_), callerText});
      BeginLoading(lkServer);
      InternalLoadFromServer(received, static_cast<uint8_t>(blobFlag));
      synchronised_ = true;
      Trace("LoadFromServerOnly finished for %s", {GetDisplayText()});
      EndLoading(lkServer);
    }
  } catch (...) {
    LogHandled("InternalLoadFromServer %s(%s)");
    LeaveProtocolStack();
    const std::string server = ServerNameOf(synchronizer_);
    if (!received) {
      if (!Terminated())
        ProcessFormatError(398, "Error loading collection %s from server %s", {GetCollectionName(), server});
      if (wasLoaded) {
        Trace("Exception on InternalLoadFromServer, restore WasLoaded and raise", {});
        SetLoaded(true);
      } else {
        Trace("Exception on InternalLoadFromServer, was not loaded, raise", {});
      }
      throw;
    }
    const std::exception_ptr first = std::current_exception();
    try {
      ProcessFormatError(398, "Error loading collection %s from server %s", {GetCollectionName(), server});
    } catch (...) {
      LogHandled("InternalLoadFromServer 398 + %s(%s)");
    }
    // What the server sent did not load: the local data is the next best;
    // its own failure has been reported, the server's failure passes on.
    try {
      WithSavedErrorState([this] { LoadFromProvider(true); });
    } catch (...) {
    }
    std::rethrow_exception(first);
  }
  LeaveProtocolStack();
}

std::string TReferentCollection::LockedIdents() const {
  std::string idents;
  if (readOnly_ || !IsRemoteSource() || !StationText.empty() || lockedItems_ <= 0) return idents;
  Lock();
  for (int32_t i = 0; i < Count(); ++i)
    if (auto* item = static_cast<TReferentItem*>(GetItem(i)); item->IsLocked())
      AppendLE32(idents, item->GetIdent());
  Unlock();
  return idents;
}

void TReferentCollection::InternalLoadFromServer(bool& received, uint8_t full) {
  received = false;
  if (sourceMode_ != smRemote && sourceMode_ != smRemote2) return;
  const TReferentSettings& settings = ReferentSettings();
  if (!Loaded() && (provider_ || saveLoadIntf_)) LoadFromProvider(false);
  const bool hadData = Loaded() && dataVersion_ != 0;
  const bool reloading = settings.collectionsBeingLoaded && settings.collectionsBeingLoaded->Contains(this);
  TRefDataVersion localVersion = reloading ? 0 : GetDataVersion();
  const std::string server = ServerNameOf(synchronizer_);
  Log21("TReferentCollection.InternalLoadFromServer %s(#%d): receiving from %s (local data version: %d)",
        {name_, static_cast<int32_t>(number_), server, Version(localVersion)});
  TRefDataVersion newVersion = 0;
  std::string data;
  bool keepLocks = false;
  bool readOnly = readOnly_;
  synchronizer_->ReceiveCollectionData(localVersion, StationText == settings.localStationName, full,
                                       BlobMirror, sourceMode_ == smRemote && !synchronised_, LockedIdents(),
                                       newVersion, data, keepLocks, readOnly);
  Log21("TReferentCollection.InternalLoadFromServer %s(#%d) received %d bytes for v%d, processing...",
        {name_, static_cast<int32_t>(number_), static_cast<int32_t>(data.size()), Version(newVersion)});
  if (BlobMirror && blobNames_ && blobNames_->Count() == 0) blobNames_.reset();
  received = true;
  TStringStream stream(data);  // read again for the items the merge postponed
  HeldMerge merged;
  TRefDataVersion versionLeft = 0;  // as the merge left the section
  // The server's version, announced once every item is as the data says:
  // after the items the merge postponed, when it postponed any. A change
  // applied while the merge waited for them (an item event, which comes
  // with a later version) has moved the version on: that version stays.
  const auto announce = [&] {
    if (dataVersion_ == versionLeft) SetDataVersion(newVersion);
    if (hadData && newVersion != versionLeft) BroadcastModified(false);
  };
  {
    ExclusiveScope exclusive(*this, "InternalLoadFromServer");
    SetLoaded(false);
    if (!data.empty()) {
      localVersion = GetDataVersion();
      try {
        const auto readStream = [this, &stream, &merged] {
          stream.SetPosition(0);
          ProviderBulk bulk(provider_, BracketStreamLoads);
          merged = HeldMerge();
          const PostponingScope postponing(*this, &TReferentCollection::nextHeldMerge_, &merged);
          LoadFromStream(stream, true);
        };
        readStream();
        Log21("TReferentCollection.InternalLoadFromServer loaded %s", {GetDisplayText()});
        if (settings.serverRole) ReceiveBlobs();
        if (settings.postLoadVerifier && !settings.postLoadVerifier(*this, data, "first check", newVersion)) {
          readStream();
          settings.postLoadVerifier(*this, data, "second check", newVersion);
        }
      } catch (...) {
        LogHandled("InternalLoadFromServer %s(%s)");
        SetDataVersion(localVersion);
        throw;
      }
    }
    versionLeft = dataVersion_;
    if (merged.modified.empty() && merged.deleted.empty()) announce();
  }
  try {
    FinishHeldMerge(merged, "InternalLoadFromServer", announce);
  } catch (...) {
    LogHandled("InternalLoadFromServer %s(%s)");
    if (dataVersion_ == versionLeft || dataVersion_ == newVersion) SetDataVersion(localVersion);
    throw;
  }
  readOnly_ = readOnly;
  if (!readOnly_ && !keepLocks) UnlockAll(noRemoteEvent);
  Log21("TReferentCollection.InternalLoadFromServer finished for %s(#%d)",
        {name_, static_cast<int32_t>(number_)});
}

// ---------------------------------------------------------------------------
// Deferred collections

TReferentItem* TReferentCollection::DeferredStoreItem() {
  TReferentCollection* store = deferredStore_;
  if (!store) return nullptr;
  const std::string key = UpperCase(name_);
  store->Lock();
  TReferentItem* found = nullptr;
  for (int32_t i = 0; i < store->Count() && !found; ++i) {
    auto* item = static_cast<TReferentItem*>(store->GetItem(i));
    if (const IDeferredStoreItem* kept = StoreOf(item); kept && UpperCase(kept->StoreName()) == key)
      found = item;
  }
  store->Unlock();
  if (found) return found;
  auto* item = static_cast<TReferentItem*>(store->AddNew(number_));
  if (IDeferredStoreItem* kept = StoreOf(item)) kept->SetStoreName(name_);
  return item;
}

void TReferentCollection::SetDeferredStore(TReferentCollection* store) {
  deferredStore_ = store;
  CheckDeferredBlobs();
  if (store) {
    if (IDeferredStoreItem* kept = StoreOf(DeferredStoreItem()); kept && kept->StoreVersion() == 0)
      kept->SetStoreVersion(GetDataVersion());
  }
  synchronised_ = false;
}

void TReferentCollection::RereadDeffered(int32_t /*value1*/, int32_t /*value2*/, bool full) {
  if (!IsRemoteSource() || !deferredStore_) return;
  TReferentItem* storeItem = DeferredStoreItem();
  IDeferredStoreItem* kept = StoreOf(storeItem);
  QX_ASSERT(kept != nullptr, "The store item of a deferred collection must keep its data");
  const Ref<IReferentItem> hold(storeItem);
  TRefDataVersion newVersion = 0;
  std::string data;
  bool keepLocks = false;
  bool readOnly = readOnly_;
  synchronizer_->ReceiveCollectionData(full ? 0 : kept->StoreVersion(),
                                       StationText == ReferentSettings().localStationName, full ? 1 : 0,
                                       BlobMirror, sourceMode_ == smRemote && !synchronised_, LockedIdents(),
                                       newVersion, data, keepLocks, readOnly);
  try {
    if (!data.empty()) {
      kept->SetStoreVersion(newVersion);
      kept->SetReceiptTime(Now());
      storeItem->SaveToStorage();
      storeItem->PutBlob(kStoreBlob, data);
    }
    if (full) kept->SetActualizeMarked(true);
  } catch (...) {
    LogHandled("TReferentCollection.RereadDeffered SetBlob %s(%s)");
    kept->SetStoreVersion(0);
    storeItem->SaveToStorage();
  }
  deferredStore_->IncrementVersion();
}

void TReferentCollection::ActualizeDeferred(bool force) {
  if (!IsRemoteSource() || !deferredStore_) return;
  synchronizer_->ActualizeFromStore(*DeferredStoreItem(), force);
}

void TRefSynchronizer::ActualizeFromStore(TReferentItem& storeItem, bool force) {
  IDeferredStoreItem* kept = StoreOf(&storeItem);
  QX_ASSERT(kept != nullptr, "The store item of a deferred collection must keep its data");
  // Looked up without waiting for it to be loaded: this call is what
  // loads it.
  TReferentCollection* collection = FindReferentCollection(kept->StoreName(), false, true);
  if (!collection) return;
  // The actualisation loads the collection up to its last touch of it (the
  // store item's save lets other tasks run before that).
  const TReferentCollection::LoadSpan span(*collection);
  const Ref<IReferentItem> hold(&storeItem);
  const TRefDataVersion storeVersion = kept->StoreVersion();
  TStringStream data;
  if ((collection->GetDataVersion() != storeVersion || kept->ActualizeMarked()) && storeVersion != 0 &&
      collection->SourceMode() != smRemoteWithLocalData)
    storeItem.BlobToStream(kStoreBlob, data);
  const bool load = data.GetSize() > 0;
  if (!load && !force) return;
  {
    if (load) {
      // The load starts from no items. Its announcement may let other tasks
      // run and take items into RPC mode: each such hold is waited for
      // before the section is entered, where the holder may need it for a
      // waiting lookup (447 past the RPC wait time-out, with the items
      // kept).
      collection->BeginLoading(lkServer);
      collection->AwaitDeletionTurnOfAll();
    }
    // Entered once no item is in RPC mode; from the entry nothing lets
    // other tasks run until the items are freed.
    ExclusiveScope exclusive(*collection, "Actualize");
    if (load) {
      const TRefDataVersion previous = collection->GetDataVersion();
      try {
        collection->FreeAll();
        data.SetPosition(0);
        collection->LoadFromStream(data, false);
      } catch (...) {
        LogHandled("BlobToStream/LoadFromStream %s(%s)");
        collection->SetDataVersion(previous);
        // The items are gone: the collection must not claim the old
        // version's data. Lookups wait for it, the next actualisation
        // loads it again.
        collection->SetLoaded(false);
        throw;
      }
      collection->SetDataVersion(storeVersion);
      collection->EndLoading(lkServer);
      kept->SetReceiptTime(Now());
      kept->SetActualizeMarked(false);
    }
    if (force) {
      kept->SetStoreVersion(0);
      storeItem.PutBlob(kStoreBlob, {});
      collection->SetDeferredStore(nullptr);
    }
  }
  storeItem.SaveToStorage();
  collection->BroadcastModified(false);
}

}  // namespace qx
