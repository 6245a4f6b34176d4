// Item blobs: writing and reading them in parts, the routing between the
// storages that keep them, the server's blob traffic and copying blobs
// between items.
//
// Storages, in the order a part looks for one: the process-wide blob
// interface when it lists the field, the collection's item interface
// (FSaveLoadIntf), the data provider. The two interfaces take whole blobs,
// so the parts of a long blob are collected in the part cache first; the
// provider takes each part as it comes.
#include "reference/RefBlobs.h"

#include <algorithm>
#include <memory>

#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "reference/streaming/BlobCache.h"
#include "reference/RefErrors.h"
#include "reference/RefEvents.h"
#include "reference/RefSync.h"
#include "reference/referent.h"

namespace qx {

using refErrors::LogChannel;
using ProviderSection = TReferentCollection::ProviderLock;

namespace {

// partCacheLock guards only the partCache pointer. StartItemBlobs swaps it in and EndItemBlobs
// swaps it out. The cache's own lock_ guards the collected parts.
std::mutex partCacheLock;
TBlobPartCache* partCache = nullptr;

std::mutex changedNamesLock;
// The list is a function-local static, so it exists from its first use. Every read or write of it
// goes through changedNamesLock.
std::vector<std::string>& ChangedNames() {
  static std::vector<std::string> names;
  return names;
}

// Indexed by the numeric value of a TTypeKind, only to name the kind in the loadBlobPropData
// error. A value past the table's end prints as "?".
const char* const kTypeKindNames[] = {"tkUnknown",   "tkInteger", "tkChar",    "tkEnumeration", "tkFloat",
                                      "tkString",    "tkSet",     "tkClass",   "tkMethod",      "tkWChar",
                                      "tkLString",   "tkWString", "tkVariant", "tkArray",       "tkRecord",
                                      "tkInterface", "tkInt64",   "tkDynArray"};

// Only these three kinds count as strings; tkChar and tkWChar do not.
bool IsStringKind(TTypeKind kind) {
  return kind == tkString || kind == tkLString || kind == tkWString;
}

// The string list an object property holds, or null.
TStringList* StringListProperty(const TReferentItem& item, const TPropInfo& prop) {
  if (prop.PropType->Kind() != tkClass) return nullptr;
  // dynamic_cast gives null for an object that is not a TStringList, so such a property counts as
  // no list, the same as a property that is not a class.
  return dynamic_cast<TStringList*>(GetObjectProp(item, prop));
}

// The whole value of a published property read as a blob: a string
// property's value or the text of a string list.
std::string loadBlobPropData(const TReferentItem& item, const TPropInfo& prop) {
  const TTypeKind kind = prop.PropType->Kind();
  if (IsStringKind(kind)) return GetStrProp(item, prop);
  if (const TStringList* list = StringListProperty(item, prop)) return list->Text();
  // The index is checked against the table size before use, so an unlisted kind still yields a
  // message rather than an out-of-range read.
  const size_t index = static_cast<size_t>(kind);
  throw EReferentError(Format("TReferentItem.loadBlobPropData: unable to load data from kind %s",
                              {index < std::size(kTypeKindNames) ? kTypeKindNames[index] : "?"}));
}

// `count` bytes (-1: all) of `whole` from `offset`; `more` when bytes remain.
void CutPart(const std::string& whole, int32_t offset, int32_t count, std::string& data, bool& more) {
  // The start is clamped into the string. For example, with 10 bytes, offset 4 and count 3: start
  // 4, rest 6, length 3, data is bytes 4..6, and more is true because 7 < 10. Offset -2 reads from
  // 0. Offset 15 gives empty data with more false.
  const size_t start = std::min(whole.size(), static_cast<size_t>(std::max(offset, 0)));
  const size_t rest = whole.size() - start;
  const size_t length = count < 0 ? rest : std::min(rest, static_cast<size_t>(count));
  data = whole.substr(start, length);
  more = start + length < whole.size();
}

bool IsBlobName(TReferentCollection* collection, const std::string& blobName) {
  int32_t index = 0;
  // Find writes the position into index, which is not used. A null collection has no blob names.
  return collection && collection->BlobNames().Find(blobName, index);
}

// The process-wide blob interface when it keeps `field` for the collection.
Ref<IBlobSaveLoadIntf> ProcessIntfFor(TReferentCollection& collection, const std::string& field) {
  // The name list is rebuilt on every call and matched without regard to case. The result is null
  // when there is no process-wide interface or it does not list the field.
  Ref<IBlobSaveLoadIntf> intf = BlobSaveLoadIntf();
  if (!intf) return nullptr;
  TOwned<TStringList> names(new TStringList());
  names->SetCaseSensitive(false);
  intf->ListBlobNames(collection, *names);
  return names->IndexOf(field) >= 0 ? intf : nullptr;
}

// The collection's item interface when it keeps the blobs: alone, or beside
// the provider when both are used.
IItemSaveLoadIntf* OwnIntfOf(TReferentCollection& collection) {
  IItemSaveLoadIntf* intf = collection.SaveLoadIntf();
  // With a provider present and useBothIntfAndProvider off, this gives null even when the
  // collection has an item interface, so the provider alone keeps the blobs.
  return intf && (!collection.DataProvider() || ReferentSettings().useBothIntfAndProvider) ? intf : nullptr;
}

std::vector<std::string> ListStrings(const TStringList& list) {
  std::vector<std::string> strings;
  for (int32_t i = 0; i < list.Count(); ++i) strings.push_back(list.Strings(i));
  return strings;
}

// The station a write runs for: "" is the local station.
std::string WriterStation(const std::string& station) {
  return station.empty() ? ReferentSettings().localStationName : station;
}

// The item's blob cache stream for a part of a long blob: a new one for a
// first part, the one being written for a later part; none for a blob in
// one part.
std::unique_ptr<tBlobCacheStream> CacheStreamForPart(TReferentItem& item, const std::string& station,
                                                     const std::string& blobName, uint8_t flags) {
  const std::string& collectionName = item.Collection()->Name();
  // A blob that fits one part (first and last both set) needs no cache file; the caller writes it
  // straight through.
  if ((flags & bpfFirst) && (flags & bpfLast)) return nullptr;
  if (flags & bpfFirst)
    return std::make_unique<tBlobCacheStream>(collectionName, station, blobName, item.GetIdent());
  // A later part reopens the stream the first part started for the same collection, station, blob
  // and ident.
  return tBlobCacheStream::CreateForNextPart(collectionName, station, blobName, item.GetIdent());
}

}  // namespace

// ---------------------------------------------------------------------------
// The part cache and the unit's state

bool TBlobPartCache::Collect(const std::string& key, const std::string& blobName, const std::string& part,
                             uint8_t flags, int32_t offset, std::string& blob) {
  // A blob in one part skips both the lock and the map.
  if ((flags & bpfFirst) && (flags & bpfLast)) {
    blob = part;
    return true;
  }
  std::lock_guard guard(lock_);
  // A first part restarts the key's bytes, dropping anything left by an earlier write that never
  // sent its last part. operator[] also creates the entry.
  if (flags & bpfFirst) parts_[key].clear();
  // Without a first part, the key must already be collecting. A part that arrives after the last
  // part ended the blob, or without any first part, throws here.
  const auto found = parts_.find(key);
  if (found == parts_.end())
    throw EReferentError(
        Format("TReferentItem.findBlobCachedStream: unable to find cached blob data (%S)", {blobName}));
  std::string& collected = found->second;
  // A gap would leave bytes nobody wrote.
  if (offset < 0 || static_cast<size_t>(offset) > collected.size())
    throw EReferentError(
        Format("TReferentItem.isBlobDataBufferFull (%S): unable to lookup data position", {blobName}));
  const size_t start = static_cast<size_t>(offset);
  // The part overwrites in place and may grow the buffer. For example, with 10 collected bytes,
  // offset 6 and an 8-byte part, the buffer grows to 14 and bytes 6..13 are replaced. Offset 10
  // appends; offset 11 throws above.
  if (collected.size() < start + part.size()) collected.resize(start + part.size());
  collected.replace(start, part.size(), part);
  // Truncation drops whatever lay past this part's end. For example, 20 collected bytes with
  // offset 6 and an 8-byte part leave 14 bytes.
  if (flags & bpfTruncate) collected.resize(start + part.size());
  // Until the last part arrives, the caller gets false and blob is left untouched.
  if (!(flags & bpfLast)) return false;
  blob = std::move(collected);
  // Erasing the entry means the next write for this key must start with a first part.
  parts_.erase(found);
  return true;
}

bool TBlobPartCache::Holds(const std::string& key) const {
  std::lock_guard guard(lock_);
  return parts_.count(key) != 0;
}

TBlobPartCache& BlobPartCache() {
  std::lock_guard guard(partCacheLock);
  // The assertion fails when StartItemBlobs has not run, or EndItemBlobs has already run.
  QX_ASSERT(partCache != nullptr, "standart\\referent");
  return *partCache;
}

std::string BlobPartKey(const TReferentItem& item, const std::string& blobName) {
  const TReferentCollection* collection = item.Collection();
  const int32_t number = collection ? collection->Number() : 0;
  // The key joins the collection number, the item ident and the blob name, so the parts of
  // different items or fields never share a buffer.
  if (number != 0) return Format("%D-%D-%S", {number, item.GetIdent(), blobName});
  // Collections without a well-known number all have number 0: their Name
  // keeps the parts of one from mixing with another's.
  return Format("%s-%D-%S", {collection ? collection->Name() : std::string(), item.GetIdent(), blobName});
}

void SetChangedBlobNames(std::vector<std::string> names) {
  std::lock_guard guard(changedNamesLock);
  // The list is replaced as a whole, never appended to.
  ChangedNames() = std::move(names);
}

std::vector<std::string> ChangedBlobNames() {
  std::lock_guard guard(changedNamesLock);
  // A copy is returned under the lock, so a later SetChangedBlobNames cannot change what the
  // caller holds.
  return ChangedNames();
}

namespace {

// A new blob cache file starts with the item's current blob, so that a
// writer may change a part of it.
void FillBlobCacheFile(const std::string& collectionName, int32_t ident, const std::string& blobName,
                       TStream& stream) {
  TReferentCollection* collection = FindReferentCollection(collectionName, true, false);
  TReferentItem* item = collection ? collection->ItemByIdentRef(ident) : nullptr;
  // When the collection or the item is not found, the new cache file is left as it came.
  if (!item) return;
  // hold keeps a reference on the item while BlobToStream reads it.
  const Ref<IReferentItem> hold(item);
  item->BlobToStream(blobName, stream);
}

}  // namespace

void StartItemBlobs() {
  {
    std::lock_guard guard(partCacheLock);
    // Any earlier cache is deleted along with every part it was still collecting.
    delete std::exchange(partCache, new TBlobPartCache());
  }
  // The cache exists before the filler is registered, so a filled cache file can already route
  // writes.
  SetBlobCacheFiller(FillBlobCacheFile);
}

void EndItemBlobs() {
  // Teardown runs in reverse order: the filler goes first so no new cache file is filled, then the
  // shared names are cleared, then the cache is deleted. After this, BlobPartCache asserts.
  SetBlobCacheFiller(nullptr);
  SetChangedBlobNames({});
  std::lock_guard guard(partCacheLock);
  delete std::exchange(partCache, nullptr);
}

// ---------------------------------------------------------------------------
// Writing

void TReferentItem::PutBlob(const std::string& blobName, const std::string& data) {
  // An item without an ident stores nothing. Data shorter than kBlobPartSize goes out as one whole
  // part. Data of kBlobPartSize bytes or more is split by StreamToBlob, through PutBlobPart and
  // not direct.
  if (GetIdent() == 0) return;
  if (static_cast<int64_t>(data.size()) < kBlobPartSize) {
    bool locked = false;
    PutBlobPart(blobName, data, ReferentSettings().localStationName, locked, bpfWhole, 0);
    return;
  }
  TStringStream stream(data);
  StreamToBlob(blobName, stream, false);
}

void TReferentItem::StreamToBlob(const std::string& blobName, TStream& stream, bool direct) {
  StreamToBlobAs(blobName, stream, direct, ReferentSettings().localStationName);
}

void TReferentItem::StreamToBlobAs(const std::string& blobName, TStream& stream, bool direct,
                                   const std::string& station) {
  Edit(7);
  if (IsNew()) {
    ProcessError(418, "Can not store Blob of the new item before post.");
    return;
  }
  // For example, a stream of 2.5 parts is sent as parts at offsets 0, P and 2P, where P is
  // kBlobPartSize, and only the third carries bpfLast. bpfTruncate stays set on every part, so
  // each part cuts the blob at its end and the last one fixes the final size.
  const int64_t size = stream.GetSize();
  stream.SetPosition(0);
  int32_t offset = 0;
  uint8_t flags = bpfFirst | bpfTruncate;
  for (;;) {
    const int64_t left = size - offset;
    if (left <= kBlobPartSize) flags |= bpfLast;
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(left, kBlobPartSize));
    // An empty stream still sends one empty part marked first, truncate and last, which empties
    // the blob. After that, an empty remainder ends the loop.
    if (length <= 0 && !(flags & bpfFirst)) break;
    std::string part(static_cast<size_t>(std::max(length, 0)), '\0');
    if (length > 0) stream.ReadBuffer(part.data(), length);
    // A direct write goes to ServerPutBLOBPart without taking the item lock. Otherwise PutBlobPart
    // locks, caches and notifies.
    if (direct) {
      ServerPutBLOBPart(blobName, part, true, flags, offset, station, false);
    } else {
      bool locked = false;
      PutBlobPart(blobName, part, station, locked, flags, offset);
    }
    offset += length;
    flags &= static_cast<uint8_t>(~bpfFirst);
  }
}

void TReferentItem::PutBlobPart(const std::string& blobName, const std::string& data,
                                const std::string& station, bool& locked, uint8_t flags, int32_t offset) {
  LogChannel(22, "PutBlobPart: begin");
  Edit(7);
  if (IsNew()) {
    ProcessError(418, "Can not store Blob of the new item before post.");
    return;
  }
  TReferentCollection* collection = collection_;
  const std::string writer = WriterStation(station);
  // A foreign writer's change is announced with noRemoteEvent, and a local one with noLocal.
  const bool foreign = !SameText(writer, ReferentSettings().localStationName);
  if (collection->IsRemoteSource()) {
    // For a remote source the synchronizer takes the part as it is, with the writer station. The
    // ident check below applies only to local storage.
    collection->Synchronizer()->RefPutBlobPart(*this, blobName, writer, locked, flags, offset, data);
  } else {
    if (GetIdent() == 0) return;
    LogChannel(22, "PutBlobPart %s.%s (%d:%d, eof=%d)",
               {collection->Name(), blobName, offset, static_cast<int32_t>(data.size()),
                static_cast<int32_t>((flags & bpfLast) != 0)});
    WritePartLocked(blobName, data, writer, flags, offset);
  }
  // Only the last part marks the blob changed and fires the after-notice, so a blob written in
  // several parts gives a single notice.
  if (!(flags & bpfLast)) return;
  SetChangedBlobNames({blobName});
  collection->NotifyAfter(GetIdent(), this, 0, 0, foreign ? noRemoteEvent : noLocal, nkBlobChanged);
}

void TReferentItem::WritePartLocked(const std::string& blobName, const std::string& data,
                                    const std::string& writer, uint8_t flags, int32_t offset) {
  TReferentCollection* collection = collection_;
  bool acquired = false;
  // acquired records whether this call took the lock, so that only a lock taken here is released
  // in cleanUp.
  if (!LockLocal(writer, acquired, 0, 0)) {
    constexpr std::string_view format =
        "Can not store Blob to collection %s, record %s(%s) was locked by another server";
    const std::string caption = collection->GetCollectionName(), text = GetText(),
                      ident = IntToStr(GetIdent());
    ProcessFormatError(390, format, {caption, text, ident});
    // Outside the server role no station can take the lock, and every local
    // write goes on; a lock another station holds stops the write.
    std::string holder;
    GetLockHolder(0, holder);
    if (!holder.empty() && !SameText(holder, writer))
      throw EBaseReferentException(390, Format(format, {caption, text, ident}));
  }
  std::unique_ptr<tBlobCacheStream> cache;
  // The cache stream is freed before the item is unlocked. The same cleanup runs on success and,
  // before rethrowing, on any exception.
  const auto cleanUp = [&] {
    LogChannel(22, "PutBlobPart: f.free");
    cache.reset();
    if (acquired) UnlockItem(writer, 0);
    LogChannel(22, "PutBlobPart: exit");
  };
  try {
    // A first part's new cache file is filled with the item's current blob by the filler that
    // StartItemBlobs registers, so a part may change a stretch of the blob in place.
    cache = CacheStreamForPart(*this, writer, blobName, flags);
    LogChannel(22, "PutBlobPart: after notification");
    if (cache) {
      const int64_t position = cache->Seek(offset, TSeekOrigin::soBeginning);
      // The cache must reach the offset exactly. A part that starts past the bytes already written
      // would leave a gap.
      QX_ASSERT(position == offset, "standart\\referent");
      cache->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
      if (flags & bpfTruncate) cache->SetSize(cache->GetPosition());
      if (flags & bpfLast) {
        LogChannel(22, "PutBlobPart: before StreamToBlob");
        // The complete cache file is replayed through StreamToBlobAs as a direct write, so it
        // reaches ServerPutBLOBPart in parts without locking the item again.
        StreamToBlobAs(blobName, *cache, true, writer);
        LogChannel(22, "PutBlobPart: after StreamToBlob");
        // The stream is marked complete only after the replay returns without an exception.
        cache->SetComplete();
      }
    } else {
      ServerPutBLOBPart(blobName, data, true, flags, offset, writer, false);
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

void TReferentItem::ServerPutBLOBPart(const std::string& blobName, const std::string& data, bool notify,
                                      uint8_t flags, int32_t offset, const std::string& station,
                                      bool prepare) {
  TReferentCollection* collection = collection_;
  // An unknown blob name is reported as error 394 and nothing is written.
  if (!IsBlobName(collection, blobName)) {
    ProcessFormatError(394, "There is no Blob field with name %s in collection %s",
                       {blobName, collection ? collection->GetCollectionName() : std::string()});
    return;
  }
  WriteBLOBPartToTable(collection->GetFieldName(blobName), data, flags, offset, prepare);
  LogChannel(22, "ServerPutBLOBPart: after WriteBLOBPartToTable");
  // An event goes out only when the caller asks for one and this is the last part.
  // PutBlobFromServer and LoadBlobs pass false.
  if (notify && (flags & bpfLast)) SendBlobEvent(blobName, station, "");
}

void TReferentItem::WriteBLOBPartToTable(const std::string& field, const std::string& data, uint8_t flags,
                                         int32_t offset, bool prepare) {
  TReferentCollection* collection = collection_;
  if (!collection) return;
  LogChannel(22, "WriteBLOBPartToTable for %s.%s, id=%d, offset=%d, length=%d",
             {collection->Name(), field, GetIdent(), offset, static_cast<int32_t>(data.size())});
  const auto refuse = [&](std::string_view format) {
    refErrors::Refuse(403, format, {field, collection->GetCollectionName(), GetText(), IntToStr(GetIdent())});
  };
  // Order of storages: the process-wide interface when it lists the field; else the collection's
  // item interface; and the provider when there is no such interface or both are to be used.
  const bool both = ReferentSettings().useBothIntfAndProvider;
  std::string blob;
  if (const Ref<IBlobSaveLoadIntf> intf = ProcessIntfFor(*collection, field)) {
    // Collect returns false until the last part has arrived, so earlier parts return with nothing
    // saved yet. The provider is never reached in this branch.
    if (!BlobPartCache().Collect(BlobPartKey(*this, field), field, data, flags, offset, blob)) return;
    LogChannel(22, "IsBlobDataBufferFull");
    if (!Try2SaveBlobWithIntf(*intf, field, blob))
      refuse("Can not store Blob %s in collection %s for item %s(%s) through fBlobSaveLoadIntf");
    collection->IncrementVersion();
    return;
  }
  TDataProvider* provider = collection->DataProvider();
  if (IItemSaveLoadIntf* intf = OwnIntfOf(*collection)) {
    // The collection's interface saves only once the whole blob is collected. When both storages
    // are used, every part also falls through to the provider below.
    if (BlobPartCache().Collect(BlobPartKey(*this, field), field, data, flags, offset, blob) &&
        !Try2SaveBlobWithIntf(*intf, field, blob))
      refuse("Can not store Blob %s in collection %s for item %s(%s) through FSaveLoadIntf");
    if (!both) return;
  }
  if (provider) {
    // The provider section stays held while the provider is checked, prepared and written.
    ProviderSection section(*collection);
    collection->CheckDataProvider();
    // prepare is true only for parts loaded from a blob record stream by LoadBlobs.
    if (prepare) provider->PrepareBlobField(*collection, field);
    LogChannel(22, "before DataProvider.WriteItemBlobPart for %s.%s", {collection->Name(), field});
    if (!ProviderWriteBlobPart(*provider, *collection, collection->GetItemKeys(*this), field, offset, data,
                               flags))
      refuse("Can not store Blob %s in collection %s for item %s(%s) through provider");
    collection->CopyProviderVersionToIntf();
    return;
  }
  // With no storage at all, the data is dropped, but the last part still raises the collection
  // version.
  if (flags & bpfLast) collection->IncrementVersion();
}

bool TReferentItem::Try2SaveBlobWithIntf(IBlobSaveLoadIntf& intf, const std::string& field,
                                         const std::string& blob) {
  LogChannel(22, "Try2SaveBlobWithIntf");
  return intf.SaveBlob(*this, field, blob);
}

void TReferentItem::SendBlobEvent(const std::string& blobName, const std::string& station,
                                  const std::string& receivers) {
  TReferentCollection* collection = collection_;
  TRefSynchronizer* synchronizer = collection ? collection->Synchronizer() : nullptr;
  // Events are sent only in the server role, and only for a collection with a synchronizer.
  if (!ReferentSettings().serverRole || !synchronizer) return;
  TOwned<TRefEventUserInfo> event(TRefEventUserInfo::CreateBlobModified(
      synchronizer->GetEventClass(), collection, WriterStation(station), GetIdent(), blobName));
  std::string to = receivers;
  // When no receivers are given, the synchronizer picks those registered for seItemBlobModified on
  // this ident.
  if (to.empty()) synchronizer->GetEventReceivers(seItemBlobModified, GetIdent(), to);
  synchronizer->SendEvent(*event, to, false);
}

// ---------------------------------------------------------------------------
// Reading

void TReferentItem::GetBlobPart(int32_t value, const std::string& blobName, std::string& data,
                                int32_t& position, int32_t count, int32_t offset, bool& more) {
  // Outputs are cleared first, so every early return leaves empty data with more false.
  data.clear();
  more = false;
  TReferentCollection* collection = collection_;
  if (!collection || IsNew()) return;
  const bool localStorage = collection->DataProvider() || collection->SaveLoadIntf();
  TRefSynchronizer* synchronizer = collection->Synchronizer();
  // A remote collection reads through the synchronizer when it has no local storage. It also does
  // so when it is writable, has a synchronizer and holds the blob elsewhere. A read-only remote
  // collection with a provider reads locally.
  if (collection->IsRemoteSource() &&
      (!localStorage || (synchronizer && !collection->ReadOnly() && !IsLocalBlob(blobName)))) {
    synchronizer->RefReadBlobPart(*this, value, blobName, data, position, count, offset, more);
    return;
  }
  // value and position are used only by the remote read. A local read ignores them.
  if (GetIdent() != 0) ReadBlobPart(blobName, more, data, count, offset);
}

void TReferentItem::ReadBlobPart(const std::string& blobName, bool& more, std::string& data, int32_t count,
                                 int32_t offset) {
  data.clear();
  more = false;
  TReferentCollection* collection = collection_;
  // Blob fields read from storage. Otherwise a published string or string-list property is read
  // whole and cut to the requested part.
  if (IsBlobName(collection, blobName))
    return ReadBlobFromTable(collection->GetFieldName(blobName), more, data, count, offset);
  if (const TPropInfo* prop = FindItemProperty(this, blobName, {}))
    return CutPart(loadBlobPropData(*this, *prop), offset, count, data, more);
  ProcessFormatError(394, "There is no Blob field with name %s in collection %s",
                     {blobName, collection ? collection->GetCollectionName() : std::string()});
}

void TReferentItem::ReadBlobFromTable(const std::string& field, bool& more, std::string& data, int32_t count,
                                      int32_t offset) {
  data.clear();
  more = false;
  TReferentCollection* collection = collection_;
  if (!collection) return;
  const Ref<IBlobSaveLoadIntf> processIntf = ProcessIntfFor(*collection, field);
  IItemSaveLoadIntf* ownIntf = OwnIntfOf(*collection);
  if (processIntf || ownIntf) {
    std::string whole;
    // The process interface is tried first. On failure, the collection's SaveLoadIntf is asked
    // directly, even when OwnIntfOf gave null because a provider is also present.
    const bool loaded =
        (processIntf && processIntf->LoadBlob(*this, field, whole)) ||
        (collection->SaveLoadIntf() && collection->SaveLoadIntf()->LoadBlob(*this, field, whole));
    // Each call loads the whole blob and cuts one part from it. A failed load leaves data empty
    // with more false and reports no error.
    if (loaded) CutPart(whole, offset, count, data, more);
    return;
  }
  TDataProvider* provider = collection->DataProvider();
  if (!provider) return;
  ProviderSection section(*collection);
  collection->CheckDataProvider();
  // The provider reads only the requested part. A failure clears both outputs and reports error
  // 402.
  if (ProviderReadBlob(*provider, *collection, collection->GetItemKeys(*this), field, offset, count, data,
                       more, 0))
    return;
  data.clear();
  more = false;
  ProcessFormatError(402, "Can not load Blob from collection %s, record for item %s(%s) is not found",
                     {collection->GetCollectionName(), GetText(), IntToStr(GetIdent())});
}

int32_t TReferentItem::GetBlobSize(const std::string& field) {
  TReferentCollection* collection = collection_;
  if (!collection) return 0;
  const Ref<IBlobSaveLoadIntf> processIntf = ProcessIntfFor(*collection, field);
  IItemSaveLoadIntf* ownIntf = OwnIntfOf(*collection);
  if (processIntf || ownIntf) {
    // -1 from the process interface means it does not know the size, so the collection's interface
    // is asked next.
    if (processIntf)
      if (const int32_t size = processIntf->BlobSize(*this, field); size != -1) return size;
    if (IItemSaveLoadIntf* intf = collection->SaveLoadIntf()) return intf->BlobSize(*this, field);
    return -1;
  }
  TDataProvider* provider = collection->DataProvider();
  // A collection with no storage reports size 0.
  if (!provider) return 0;
  ProviderSection section(*collection);
  collection->CheckDataProvider();
  const int32_t size = ProviderBlobSize(*provider, *collection, collection->GetItemKeys(*this), field, 0);
  if (size >= 0) return size;
  // An item without an ident has no record, so a missing size counts as 0 and no error is
  // reported.
  if (GetIdent() == 0) return 0;
  ProcessFormatError(402, "Can not load Blob from collection %s, record for item %s(%s) is not found",
                     {collection->GetCollectionName(), GetText(), IntToStr(GetIdent())});
  return -1;
}

int32_t TReferentItem::GetLocalBlobSize(const std::string& blobName) {
  TReferentCollection* collection = collection_;
  if (IsBlobName(collection, blobName)) return GetBlobSize(collection->GetFieldName(blobName));
  if (const TPropInfo* prop = FindItemProperty(this, blobName, {});
      prop && (IsStringKind(prop->PropType->Kind()) || StringListProperty(*this, *prop)))
    return static_cast<int32_t>(loadBlobPropData(*this, *prop).size());
  ProcessFormatError(394, "There is no Blob field with name %s in collection %s",
                     {blobName, collection ? collection->GetCollectionName() : std::string()});
  return -1;
}

int32_t TReferentItem::GetBlobSizeAnywhere(const std::string& blobName) {
  TReferentCollection* collection = collection_;
  // The synchronizer is asked only for a remote collection with no local storage. A null
  // collection falls to GetLocalBlobSize, which reports error 394 with an empty collection name.
  if (!collection || !collection->IsRemoteSource() || collection->DataProvider() ||
      collection->SaveLoadIntf())
    return GetLocalBlobSize(blobName);
  return collection->Synchronizer()->RefBlobSize(*this, blobName);
}

bool TReferentItem::IsLocalBlob(const std::string& blobName) {
  TReferentCollection* collection = collection_;
  // A blob field counts as local unless its size comes back -1. Since a collection with no storage
  // reports 0, its blob fields count as local.
  if (IsBlobName(collection, blobName)) return GetBlobSize(collection->GetFieldName(blobName)) != -1;
  const TPropInfo* prop = FindItemProperty(this, blobName, {});
  return prop && (IsStringKind(prop->PropType->Kind()) || StringListProperty(*this, *prop));
}

void TReferentItem::GetServBLOB(int32_t value, const std::string& blobName, std::string& data) {
  data.clear();
  try {
    // position starts at -1 and is carried across the calls of one read.
    int32_t position = -1;
    for (bool more = true; more;) {
      std::string part;
      // Count -1 asks for everything from the current offset, which is the length read so far.
      GetBlobPart(value, blobName, part, position, -1, static_cast<int32_t>(data.size()), more);
      // A source that promises more and gives nothing would never end.
      if (part.empty()) break;
      data += part;
    }
  } catch (...) {
    // Any failure is logged and gives an empty blob, so the caller cannot tell a failed read from
    // an empty one.
    refErrors::LogHandled("GetServBLOB \"%s\" \"%s\" %s(%s)", {IntToStr(value), blobName});
    data.clear();
  }
}

std::string TReferentItem::ReadBlob(const std::string& blobName) {
  std::string data;
  GetServBLOB(0, blobName, data);
  return data;
}

void TReferentItem::BlobToStream(const std::string& blobName, TStream& stream) {
  // Reading goes part by part in chunks of kBlobPartSize. Exceptions reach the caller here, unlike
  // in ReadBlob.
  int32_t position = -1;
  int32_t offset = 0;
  for (bool more = true; more;) {
    std::string part;
    GetBlobPart(0, blobName, part, position, kBlobPartSize, offset, more);
    if (part.empty()) break;
    stream.WriteBuffer(part.data(), static_cast<int32_t>(part.size()));
    offset += static_cast<int32_t>(part.size());
  }
  // Writing starts at the stream's current position, and the stream is then cut there, so older
  // bytes past the blob's end do not survive.
  stream.SetSize(stream.GetPosition());
}

void TReferentItem::WriteBlobToStream(const std::string& blobName, TStream& stream) {
  // ReadBlob turns a failed read into an empty blob, so nothing is written and the stream keeps
  // its former size.
  const std::string blob = ReadBlob(blobName);
  stream.WriteBuffer(blob.data(), static_cast<int32_t>(blob.size()));
}

// ---------------------------------------------------------------------------
// Server traffic

void TReferentItem::PutBlobFromServer(const std::string& blobName, const std::string& station,
                                      TRefDataVersion version) {
  TReferentCollection* collection = collection_;
  // Nothing is done without an ident or a synchronizer.
  if (!collection || GetIdent() == 0 || !collection->Synchronizer()) return;
  // The provider section is held for the whole transfer, from the record check to the
  // after-notice.
  ProviderSection section(*collection);
  if (TDataProvider* provider = collection->DataProvider();
      provider && provider->KeepsRecords() && !LocateRecord(false, true)) {
    ProcessFormatError(403, "Can not store Blob in collection %s, entry is not found",
                       {collection->GetCollectionName()});
    return;
  }
  SetChangedBlobNames({blobName});
  collection->NotifyBefore(GetIdent(), this, 0, 0, noRemoteEvent, nkBlobChanged);
  int32_t position = -1;
  int32_t offset = 0;
  // The first part carries bpfFirst, every part carries bpfTruncate, and the part after which the
  // server has no more carries bpfLast. An empty blob therefore arrives as one empty part with all
  // three flags set, which empties it.
  uint8_t flags = bpfFirst;
  for (bool more = true; more;) {
    std::string part;
    collection->Synchronizer()->RefReadBlobPart(*this, 0, blobName, part, position, kBlobPartSize, offset,
                                                more);
    // A server that promises more and sends nothing has ended the blob.
    if (part.empty()) more = false;
    flags |= bpfTruncate;
    if (!more) flags |= bpfLast;
    // notify is false, so this received blob is not announced again as an event.
    ServerPutBLOBPart(blobName, part, false, flags, offset, station, false);
    offset += static_cast<int32_t>(part.size());
    flags &= static_cast<uint8_t>(~bpfFirst);
  }
  // The data version is set only after every part is stored.
  collection->SetDataVersion(version);
  // The names are set again just before NotifyAfter, so the list names this blob whatever was
  // stored there in between.
  SetChangedBlobNames({blobName});
  collection->NotifyAfter(GetIdent(), this, 0, 0, noRemoteEvent, nkBlobChanged);
}

void TReferentCollection::ReceiveBlobs() {
  TRefSynchronizer* synchronizer = synchronizer_;
  // Nothing is received without a synchronizer, local storage or any blob field.
  if (!synchronizer || !(provider_ || saveLoadIntf_) || BlobNames().Count() == 0) return;
  std::string server;
  synchronizer->GetServerName(server);
  LogChannel(21, "Receiving blobs for collection %s from server %s", {name_, server});
  int64_t received = 0;
  for (const std::string& blobName : ListStrings(BlobNames())) {
    const std::string field = GetFieldName(blobName);
    bool done = false;
    bool last = false;
    // Batches are received until the synchronizer reports last. The provider's BeginBlobField runs
    // before the first batch is loaded.
    for (bool first = true; !last; first = false) {
      std::string data;
      synchronizer->ReceiveBlobRecords(blobName, data, done, last);
      if (first && provider_) provider_->BeginBlobField(*this, field);
      received += static_cast<int64_t>(data.size());
      TStringStream stream(std::move(data));
      LoadBlobs(blobName, stream, true);
    }
    // EndBlobField runs only when the synchronizer left done false.
    if (!done && provider_) provider_->EndBlobField(*this, field);
  }
  LogChannel(21, "Blobs for collection %s loaded from %s (data size: %d) and writed to local database",
             {name_, server, received});
}

namespace {

// One record of a blob record stream.
struct TBlobRecord {
  int32_t ident = 0;
  int32_t offset = 0;
  uint8_t flags = 0;
  int32_t length = 0;
  std::string data;
};

int32_t ReadInt32LE(TStream& stream) {
  uint8_t bytes[4];
  stream.ReadBuffer(bytes, 4);
  // The first byte is the lowest, so bytes 01 00 00 00 give 1.
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

constexpr int64_t kRecordHeaderAfterIdent = 9;

// The next record; false at the end of the stream (fewer than 4 bytes for
// an ident) or at a record that cannot be right, which is recorded on
// channel 33.
bool ReadBlobRecord(TStream& stream, const std::string& where, TBlobRecord& record) {
  const int64_t size = stream.GetSize();
  // One to three trailing bytes end the stream silently, without a log entry.
  if (size - stream.GetPosition() < 4) return false;
  record = TBlobRecord();
  record.ident = ReadInt32LE(stream);
  bool sound = size - stream.GetPosition() >= kRecordHeaderAfterIdent;
  if (sound) {
    record.offset = ReadInt32LE(stream);
    stream.ReadBuffer(&record.flags, 1);
    record.length = ReadInt32LE(stream);
    // A negative offset or length, or a length larger than the bytes left in the stream, marks the
    // record as bad.
    sound = record.offset >= 0 && record.length >= 0 && record.length <= size - stream.GetPosition();
  }
  if (!sound) {
    LogChannel(33,
               "LoadBlobs %s: blob record of item %d ignored with the rest (offset %d, flags %d, length %d)",
               {where, record.ident, record.offset, int32_t{record.flags}, record.length});
    // Returning false at a bad record stops LoadBlobs, so every record after it is dropped too.
    return false;
  }
  record.data.resize(static_cast<size_t>(record.length));
  if (record.length > 0) stream.ReadBuffer(record.data.data(), record.length);
  return true;
}

}  // namespace

void TReferentCollection::LoadBlobs(const std::string& blobName, TStream& stream, bool idle) {
  // A collection with no blob fields reads nothing from the stream.
  if (BlobNames().Count() == 0) return;
  TDataProvider* provider = provider_;
  // The provider's bulk bracket is always closed, on the exception path as well as on the normal
  // one.
  if (provider) BeginProviderBulk(*provider);
  try {
    stream.SetPosition(0);
    const std::string where = name_ + "." + blobName;
    for (TBlobRecord record; ReadBlobRecord(stream, where, record);) {
      // Records for ident 0, or for an item the collection lacks, are skipped. Their bytes have
      // already been consumed, so the next record still lines up.
      if (TReferentItem* item = record.ident != 0 ? ItemByIdentRef(record.ident) : nullptr) {
        const Ref<IReferentItem> hold(item);
        // Each record goes in as a part with its own flags and offset, with prepare set and no
        // event, for the local station.
        item->ServerPutBLOBPart(blobName, record.data, false, record.flags, record.offset, "", true);
      }
      // Idling runs after every record, including skipped ones.
      if (idle) SafeIdle(false, "LoadBlobs");
    }
  } catch (...) {
    if (provider) EndProviderBulk(*provider);
    throw;
  }
  if (provider) EndProviderBulk(*provider);
}

// ---------------------------------------------------------------------------
// Copying

void TReferentItem::AssignBlobsFrom(TReferentItem& source, int32_t origin, const std::string& /*station*/) {
  TReferentCollection* collection = collection_;
  // A remote collection is left alone here and gets no notifications.
  if (!collection || collection->IsRemoteSource()) return;
  // Every blob field is marked changed, both before and after the copy. The station argument is
  // ignored and the local station writes.
  SetChangedBlobNames(ListStrings(collection->BlobNames()));
  collection->NotifyBefore(GetIdent(), this, 0, 0, origin, nkBlobChanged);
  AssignBlobs(source, ReferentSettings().localStationName);
  SetChangedBlobNames(ListStrings(collection->BlobNames()));
  collection->NotifyAfter(GetIdent(), this, 0, 0, origin, nkBlobChanged);
}

void TReferentItem::AssignBlobs(TReferentItem& source, const std::string& station) {
  TReferentCollection* collection = collection_;
  if (!collection || GetIdent() == 0 || IsNew()) return;
  if (collection->IsRemoteSource()) {
    // A remote collection copies on the synchronizer's side, identified by the source's ident. A
    // failure is reported as error 457.
    if (!collection->Synchronizer()->RefAssignBlobs(*this, source.GetIdent()))
      ProcessFormatError(457, "Error assigning Blob to item %s(%s) from item %s(%s) in collection %s",
                         {GetText(), IntToStr(GetIdent()), source.GetText(), IntToStr(source.GetIdent()),
                          collection->GetCollectionName()});
    return;
  }
  // Each blob is read whole from the source and written as one whole part. A source blob that
  // fails to read comes back empty, so that blob is written empty.
  for (const std::string& blobName : ListStrings(collection->BlobNames())) {
    try {
      bool locked = false;
      PutBlobPart(blobName, source.ReadBlob(blobName), station, locked, bpfWhole, 0);
    } catch (...) {
      // An exception while writing one blob is reported, and the remaining blobs are still copied.
      refErrors::ReportDaemonError("AssignBlobs");
    }
  }
}

}  // namespace qx
