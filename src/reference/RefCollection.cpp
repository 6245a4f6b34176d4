// Reference collections: the object, its names, rights, versions and
// notification lists. Loading, editing, events, blobs and locks belong to
// the units that build them; their slots give neutral answers here.
#include <algorithm>

#include "foundation/errors.h"
#include "platform/Assert.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "reference/LockList.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

namespace {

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

// Wakes the tasks waiting in a section that tasks used; a section nobody
// entered needs nothing, not even the task library.
void DoneSectionIfUsed(TTaskCriticalSection& section) {
  section.guard.lock();
  const bool used = section.queueLength > 0 || section.mutex.load() != nullptr;
  section.guard.unlock();
  if (used) DoneTCS(section, false);
}

}  // namespace

const TClassInfo& TReferentCollection::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TReferentCollection>("TReferentCollection", TFieldedSortCollection::StaticClassInfo())
          .Factory<>()
          .Property("Name", &TReferentCollection::GetName, &TReferentCollection::SetName)
          .Field("MinIdent", &TReferentCollection::MinIdent)
          .Field("MaxIdent", &TReferentCollection::MaxIdent)
          .Field("ViewRight", &TReferentCollection::ViewRight)
          .Field("UpdateRight", &TReferentCollection::UpdateRight)
          .Field("ChildRight", &TReferentCollection::ChildRight)
          .Field("DeleteRight", &TReferentCollection::DeleteRight)
          .Field("XMLExport", &TReferentCollection::XMLExport)
          .Field("XMLMask", &TReferentCollection::XMLMask));
  return info;
}

TReferentCollection::TReferentCollection()
    : masterLocks_(NewMasterLockTable()), rpcList_(new TStringList()), editList_(new TStringList()) {
  InitTCS(exclusive_);
  InitTCS(providerSection_);
  if (ReferentSettings().serverRole) {
    ownerLockLists_.reset(new TStringList());
    ownerLockLists_->SetCaseSensitive(false);
    ownerLockLists_->SetSorted(true);
  }
  if (const TClassInfo* synchronizerClass = SynchronizerClass())
    synchronizer_ = static_cast<TRefSynchronizer*>(synchronizerClass->Create<TReferentCollection*>(this));
}

TReferentCollection::~TReferentCollection() = default;

void TReferentCollection::BeforeDestruction() {
  destroying_ = true;
  NotifyBefore(kNoIdent, nullptr, 0, 0, noLocal, nkCollectionDestroyed);
  SetName({});
  saveLoadIntf_.reset();
  DoneSectionIfUsed(providerSection_);
  ForgetCollectionNumber(this);
  SetDataProvider(nullptr, false);
  FreeAndNil(synchronizer_);
  TFieldedSortCollection::BeforeDestruction();
  // Freeing a station's lock list releases its share of the master table,
  // which is freed after them.
  if (ownerLockLists_) {
    for (int32_t i = 0; i < ownerLockLists_->Count(); ++i) FreeObject(ownerLockLists_->Objects(i));
    ownerLockLists_.reset();
  }
  DoneSectionIfUsed(exclusive_);
}

int32_t TReferentCollection::_AddRef() noexcept {
  return refCount_.fetch_add(1) + 1;
}

int32_t TReferentCollection::_Release() noexcept {
  const int32_t left = refCount_.fetch_sub(1) - 1;
  if (left <= 0 && FreeOnLastRelease) Free();
  return left;
}

int32_t TReferentCollection::CopyName(char* buffer, int32_t size) {
  return CopyToBuffer(name_, buffer, size);
}

void TReferentCollection::SetLoaded(bool loaded) {
  if (loaded) {
    loaded_ = true;
    unloadedBy_ = -1;
    ResortSecondaryOrders();
    return;
  }
  int32_t none = -1;
  unloadedBy_.compare_exchange_strong(none, GetTaskHandle());
  loaded_ = false;
}

void TReferentCollection::SetSourceMode(uint8_t mode) {
  if (mode == sourceMode_) return;
  const bool remote = mode != smLocal;
  if (remote != (sourceMode_ != smLocal)) {
    if (remote) {
      if (!synchronizer_)
        synchronizer_ =
            static_cast<TRefSynchronizer*>(SynchronizerClass()->Create<TReferentCollection*>(this));
      if (Count() > 0)
        ProcessFormatError(429, "Can not set RemoteSource for collection %s, items exist.",
                           {GetCollectionName()});
      readOnly_ = true;
      SetLoaded(false);
    } else {
      if (lockedItems_ > 0 || !StationText.empty())
        ProcessFormatError(385, "Can not clear RemoteSource for collection %s, locked items exist.",
                           {GetCollectionName()});
      readOnly_ = false;
    }
  }
  sourceMode_ = mode;
}

void TReferentCollection::SetDataProvider(TDataProvider* provider, bool owned) {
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
    savedProviderCallback_ = provider->Callback;
    savedProviderCallbackData_ = provider->CallbackData;
    providerName_ = provider->Name();
  }
  provider_ = provider;
  providerOwned_ = owned;
}

TStringList& TReferentCollection::BlobNames() {
  if (!blobNames_) {
    blobNames_.reset(new TStringList());
    blobNames_->SetCaseSensitive(false);
    blobNames_->SetSorted(true);
    blobNames_->SetDuplicates(dupIgnore);
  }
  return *blobNames_;
}

IReferentItem* TReferentCollection::ItemIntfAt(int32_t index) {
  Lock();
  TReferentItem* item = index >= 0 && index < Count() ? static_cast<TReferentItem*>(GetItem(index)) : nullptr;
  Unlock();
  return item;
}

IReferentItem* TReferentCollection::ItemIntfByIdentWait(int32_t ident, bool /*wait*/) {
  return ItemByIdentRef(ident);
}

IReferentItem* TReferentCollection::ItemIntfBySecondaryKey(const std::string&, int32_t, int32_t) {
  return nullptr;
}

int32_t TReferentCollection::CopyServerName(char* buffer, int32_t size) {
  std::string server;
  if (synchronizer_) synchronizer_->GetServerName(server);
  return CopyToBuffer(UpperCase(server), buffer, size);
}

TReferentItem* TReferentCollection::ItemByIdentRef(int32_t ident) const {
  return static_cast<TReferentItem*>(ItemByIdent(ident));
}

// ---------------------------------------------------------------------------
// Notification lists

void TReferentCollection::AddNotifyProc(int32_t list, TRefNotifyProc proc, void* owner) {
  QX_ASSERT(list >= 0 && list < 3 && notifyCounts_[list] < kNotifyListSize, "standart\\referent");
  notifyLists_[list][notifyCounts_[list]++] = {proc, owner};
}

void TReferentCollection::RemoveNotifyProcs(void* owner) {
  for (int32_t list = 0; list < 3; ++list) {
    NotifyEntry* first = notifyLists_[list];
    NotifyEntry* last = std::remove_if(first, first + notifyCounts_[list],
                                       [owner](const NotifyEntry& entry) { return entry.owner == owner; });
    notifyCounts_[list] = static_cast<int32_t>(last - first);
  }
}

void TReferentCollection::RunNotifyProcs(int32_t list, int32_t ident, TReferentItem* item, int32_t a,
                                         int32_t b, int32_t origin, int32_t kind) {
  for (int32_t i = 0; i < notifyCounts_[list]; ++i) {
    const NotifyEntry entry = notifyLists_[list][i];
    entry.proc(*this, ident, item, a, b, origin, kind, entry.owner);
  }
}

void TReferentCollection::NotifyBefore(int32_t ident, TReferentItem* item, int32_t a, int32_t b,
                                       int32_t origin, int32_t kind) {
  RunNotifyProcs(0, ident, item, a, b, origin, kind);
}

void TReferentCollection::NotifyAfter(int32_t ident, TReferentItem* item, int32_t a, int32_t b,
                                      int32_t origin, int32_t kind) {
  RunNotifyProcs(1, ident, item, a, b, origin, kind);
}

// ---------------------------------------------------------------------------
// Inherited slots

void TReferentCollection::Assign(const TPersistent* source) {
  TFieldedSortCollection::Assign(source);
  ResortSecondaryOrders();
}

void TReferentCollection::AtInsert(int32_t index, void* item) {
  TFieldedSortCollection::AtInsert(index, item);
  if (auto* referent = dynamic_cast<TReferentItem*>(static_cast<TObject*>(item)))
    referent->SetCollection(this);
}

TIdentItem* TReferentCollection::AddNew(int32_t ident) {
  TIdentItem* item = TFieldedSortCollection::AddNew(ident);
  if (auto* referent = dynamic_cast<TReferentItem*>(item)) referent->SetCollection(this);
  return item;
}

void TReferentCollection::FreeItem(void* item) {
  auto* referent = dynamic_cast<TReferentItem*>(static_cast<TObject*>(item));
  if (referent && referent->UseCount() > 0) {
    referent->SetFlag(rifFreePending, true);
    referent->SetCollection(nullptr);
    return;
  }
  TFieldedSortCollection::FreeItem(item);
}

std::string TReferentCollection::GetCollectionName() const {
  std::string caption = CollectionCaption(ItemClass());
  return caption.empty() ? name_ : caption;
}

std::string TReferentCollection::GetDisplayText() const {
  return Format("%s(#%d, %d items, v%d)",
                {name_, static_cast<int32_t>(number_), Count(), static_cast<int64_t>(dataVersion_)});
}

bool TReferentCollection::CheckChangesOnLoad(TReader* /*reader*/) {
  return (provider_ && provider_->KeepsRecords()) || saveLoadIntf_;
}

void TReferentCollection::EndRead(TReader* reader, int32_t deletedCount) {
  TFieldedSortCollection::EndRead(reader, deletedCount);
  ResortSecondaryOrders();
  if (deletedCount > 0) ProcessErrorDescriptor(itemsDeletedOnLoading, {name_, deletedCount});
}

// ---------------------------------------------------------------------------
// Names, rights and versions

void TReferentCollection::SetName(const std::string& name) {
  IReferenceManager* manager = ReferenceManager();
  if (!manager) {
    if (!name.empty()) ProcessError(404, "Reference manager was not started");
    return;
  }
  if (name == name_) return;
  if (name.size() > static_cast<size_t>(kMaxNameLength)) {
    ProcessFormatError(448, "Illegal name for collection: \"%s\", max length=%d", {name, kMaxNameLength});
    return;
  }
  if (!name.empty()) _AddRef();
  if (!name_.empty()) {
    if (int32_t index = 0; manager->Find(name_, index)) {
      ForgetCollectionNumber(this);
      const bool ours = manager->Collection(index) == this;
      manager->Delete(index);
      if (ours) _Release();
    }
    number_ = 0;
  }
  name_ = name;
  if (name_.empty()) return;
  manager->AddObject(name_, this);
  for (int32_t n = 1; n <= 255; ++n) {
    if (SameText(WellKnownName(n), name_)) {
      number_ = static_cast<int16_t>(n);
      break;
    }
  }
}

int32_t TReferentCollection::GetRight(uint8_t kind) const {
  if (kind == 2) return DeleteRight;
  if (kind >= 3 && kind <= 5) return ChildRight;
  if (kind == 8) return ViewRight;
  return UpdateRight;
}

void TReferentCollection::CheckEdit(uint8_t kind, TReferentItem* /*item*/) {
  if (readOnly_ && (kind == 0 || kind == 2 || kind == 4 || kind == 6 || kind == 7))
    ProcessFormatError(430, "Can not edit, collection %s is read only.", {GetCollectionName()});
}

TRefDataVersion TReferentCollection::GetDataVersion() {
  if (destroying_ || (Loaded() && sourceMode_ == smRemoteWithLocalData)) return dataVersion_;
  if (saveLoadIntf_) saveLoadIntf_->ReadDataVersion(*this, dataVersion_);
  if (provider_) {
    CheckDataProvider();
    const TRefDataVersion providerVersion = provider_->ReadDataVersion();
    if (!saveLoadIntf_) {
      dataVersion_ = providerVersion;
    } else {
      const int64_t difference = static_cast<int64_t>(providerVersion) - static_cast<int64_t>(dataVersion_);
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
  if (saveLoadIntf_ && sourceMode_ != smRemoteWithLocalData &&
      (!provider_ || ReferentSettings().useBothIntfAndProvider))
    saveLoadIntf_->WriteDataVersion(*this, version);
  if (provider_) provider_->WriteDataVersion(version);
}

bool TReferentCollection::IsIdentFree(int32_t ident) const {
  return ItemByIdent(ident) == nullptr;
}

int32_t TReferentCollection::GenerateIdent(int32_t /*value*/) {
  if (IsRemoteSource()) return synchronizer_->NewIdent(nullptr);
  return kNoIdent;
}

std::vector<int32_t> TReferentCollection::GetItemKeys(TReferentItem& item) {
  return {item.GetIdent()};
}

int32_t TReferentCollection::GetProviderIdent() {
  if (!provider_) return 0;
  const TItemKeys keys = provider_->KeyValues();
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

void TReferentCollection::BeginLoading(uint8_t) {}
void TReferentCollection::EndLoading(uint8_t) {}
void TReferentCollection::CheckSecondaryOrders() {}
void TReferentCollection::SetProviderActive(uint8_t) {}
void TReferentCollection::CheckReferences(TReferentItem&) {}
void TReferentCollection::CheckDelete(TReferentItem&, int32_t, bool, TRefDataVersion, bool,
                                      const std::string&) {}
void TReferentCollection::ItemPosted(TReferentItem&) {}
void TReferentCollection::CheckExclusiveMode() {}
void TReferentCollection::InternalLoadFromProvider(bool) {}
void TReferentCollection::InternalLoadFromServer(bool& received, uint8_t) {
  received = false;
}
void TReferentCollection::LoadFromStream(TStream&, bool) {}
void TReferentCollection::ActualizeDeferred(bool) {}
void TReferentCollection::SecondaryOrderDuplicate(const std::string&, const std::string&, TReferentItem&,
                                                  TReferentItem&) {}
void TReferentCollection::OpenDataProvider(TDataProvider* provider) {
  SetDataProvider(provider, true);
}
void TReferentCollection::ZapTable(uint8_t) {}
void TReferentCollection::CheckDataProvider() {}
void TReferentCollection::InternalProcessEvent(const std::string&, TRefEventUserInfo&) {}
void TReferentCollection::RunProc(const std::string&, int16_t, bool, int32_t, const void*, int32_t) {}
void TReferentCollection::ResortSecondaryOrders() {}
void TReferentCollection::AddToSecondaryOrders(TReferentItem&) {}
void TReferentCollection::RemoveFromSecondaryOrders(TReferentItem&, bool) {}
void TReferentCollection::InternalRollbackActionItem(TObject&, const std::string&, int32_t) {}
std::string TReferentCollection::GetRollbackInfo(TObject&, TReferentItem*) {
  return {};
}
void TReferentCollection::ServerApplyAction(TObject&, const std::string&) {}
void TReferentCollection::ServerCheckAction(TObject&, const std::string&) {}
void TReferentCollection::CheckSecondaryOrderDuplicates(TReferentItem&) {}
void TReferentCollection::ForceCollectionWrite(bool) {}

}  // namespace qx
