#include "BlobCache.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/Files.h"
#include "platform/processes/TickCount.h"
#include "platform/text/DateTime.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {

TErrorDescriptor blobExpired = {
    361, true, false, false, false, {0}, "Blob cache was expired or new blob %s is writing for %d in %s", 0};

struct TBlobCache {
  std::mutex lock;
  // Least recently used first; slots may be empty.
  std::vector<std::unique_ptr<tBlobCacheFile>> slots;
  int32_t version = 0;
  std::function<uint32_t()> tickSource;
  TBlobFiller filler;

  uint32_t Now() const { return tickSource ? tickSource() : GetTickCount(); }
  int32_t NextVersion() { return ++version; }
};

TBlobCache& Cache() {
  static TBlobCache cache;
  // The lock is held across a fork, so that a child forked while another
  // thread uses the cache finds it free and the cache whole.
  static const int watching =
      ::pthread_atfork([] { cache.lock.lock(); }, [] { cache.lock.unlock(); }, [] { cache.lock.unlock(); });
  (void)watching;
  return cache;
}

bool SameBlob(const tBlobCacheFile& entry, const std::string& collectionName, int32_t ident,
              const std::string& blobName, uint8_t kind) {
  return entry.ident == ident && entry.kind == kind && SameText(entry.collectionName, collectionName) &&
         SameText(entry.blobName, blobName);
}

// Removes slot `index`; later entries move up and the last slot is empty.
void RemoveSlot(TBlobCache& cache, size_t index) {
  auto& slots = cache.slots;
  std::move(slots.begin() + static_cast<ptrdiff_t>(index) + 1, slots.end(),
            slots.begin() + static_cast<ptrdiff_t>(index));
  slots.back().reset();
}

// Frees the oldest slot when it is empty or idle for longer than the expiry,
// else adds a slot; either way the last slot is then empty.
void MakeRoom(TBlobCache& cache, uint32_t now) {
  auto& slots = cache.slots;
  const tBlobCacheFile* first = slots.front().get();
  bool evict = !first || TickDifference(first->lastUse, now) > kBlobCacheExpiryMs;
  // A complete file with an older complete sibling stays.
  if (first && first->kind == 0) {
    for (size_t i = 1; i < slots.size(); ++i)
      if (slots[i] && SameBlob(*slots[i], first->collectionName, first->ident, first->blobName, 0) &&
          slots[i]->version < first->version)
        evict = false;
  }
  if (evict)
    RemoveSlot(cache, 0);
  else
    slots.emplace_back();
}

// The newest file of the blob (kind and key as given) made the most
// recently used, or null. Scanning from the oldest, an entry of the blob by
// another writer that is newer than every one before it is dropped, and the
// scan ends there.
std::shared_ptr<TBlobStoreFile> TakeNewest(TBlobCache& cache, const std::string& collectionName,
                                           int32_t ident, const std::string& blobName, const std::string& key,
                                           uint8_t kind) {
  auto& slots = cache.slots;
  std::optional<size_t> candidate;
  for (size_t i = 0; i < slots.size(); ++i) {
    const tBlobCacheFile* entry = slots[i].get();
    if (!entry || !SameBlob(*entry, collectionName, ident, blobName, kind)) continue;
    if (candidate && entry->version <= slots[*candidate]->version) continue;
    // Keys compare exactly, as for later parts: two writers never share a file.
    if (kind != 0 && entry->key != key) {
      RemoveSlot(cache, i);
      break;
    }
    candidate = i;
  }
  if (!candidate) return nullptr;
  std::rotate(slots.begin() + static_cast<ptrdiff_t>(*candidate),
              slots.begin() + static_cast<ptrdiff_t>(*candidate) + 1, slots.end());
  slots.back()->lastUse = cache.Now();
  return slots.back()->file;
}

// Drops the files of the blob that other writers are filling: the writer
// that comes last takes the blob over.
void DropOtherWriters(TBlobCache& cache, const std::string& collectionName, int32_t ident,
                      const std::string& blobName, const std::string& key, uint8_t kind) {
  if (kind == 0) return;
  for (size_t i = cache.slots.size(); i-- > 0;) {
    const tBlobCacheFile* entry = cache.slots[i].get();
    if (entry && SameBlob(*entry, collectionName, ident, blobName, kind) && entry->key != key)
      RemoveSlot(cache, i);
  }
}

std::shared_ptr<TBlobStoreFile> AcquireForWrite(const std::string& collectionName, int32_t ident,
                                                const std::string& blobName, const std::string& key,
                                                uint8_t kind) {
  TBlobCache& cache = Cache();
  std::shared_ptr<TBlobStoreFile> file;
  TBlobFiller filler;
  {
    std::lock_guard guard(cache.lock);
    if (auto found = TakeNewest(cache, collectionName, ident, blobName, key, kind)) return found;
    filler = cache.filler;
  }
  // Made outside the cache's lock: the store's lock is never taken inside
  // it, so that a fork may hold both.
  file = std::make_shared<TBlobStoreFile>();
  // The filler may wait for the collection to load, letting other tasks
  // run: they must find the cache free meanwhile.
  if (filler) {
    tBlobCacheStream content(file);
    filler(collectionName, ident, blobName, content);
  }
  std::lock_guard guard(cache.lock);
  DropOtherWriters(cache, collectionName, ident, blobName, key, kind);
  const uint32_t now = cache.Now();
  if (cache.slots.size() < kBlobCacheCapacity)
    cache.slots.resize(kBlobCacheCapacity);
  else
    MakeRoom(cache, now);
  auto entry = std::make_unique<tBlobCacheFile>();
  entry->collectionName = collectionName;
  entry->ident = ident;
  entry->blobName = blobName;
  entry->key = key;
  entry->kind = kind;
  entry->file = file;
  entry->version = cache.NextVersion();
  entry->lastUse = now;
  cache.slots.back() = std::move(entry);
  return file;
}

}  // namespace

void SetBlobCacheFiller(TBlobFiller filler) {
  std::lock_guard guard(Cache().lock);
  Cache().filler = std::move(filler);
}

void SetBlobCacheTickSource(std::function<uint32_t()> tickSource) {
  std::lock_guard guard(Cache().lock);
  Cache().tickSource = std::move(tickSource);
}

tBlobCacheStream::tBlobCacheStream(const std::string& collectionName, const std::string& key,
                                   const std::string& blobName, int32_t ident)
    : file_(AcquireForWrite(collectionName, ident, blobName, key, 1)) {}

std::unique_ptr<tBlobCacheStream> tBlobCacheStream::CreateForNextPart(const std::string& collectionName,
                                                                      const std::string& key,
                                                                      const std::string& blobName,
                                                                      int32_t ident) {
  {
    TBlobCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    auto& slots = cache.slots;
    std::optional<size_t> found;
    for (size_t i = 0; i < slots.size(); ++i) {
      const tBlobCacheFile* entry = slots[i].get();
      if (entry && SameBlob(*entry, collectionName, ident, blobName, 1) && entry->key == key &&
          (!found || entry->version > slots[*found]->version))
        found = i;
    }
    if (found) {
      std::rotate(slots.begin() + static_cast<ptrdiff_t>(*found),
                  slots.begin() + static_cast<ptrdiff_t>(*found) + 1, slots.end());
      slots.back()->lastUse = cache.Now();
      return std::unique_ptr<tBlobCacheStream>(new tBlobCacheStream(slots.back()->file));
    }
  }
  ProcessErrorDescriptor(blobExpired, {blobName, ident, collectionName});
  // 361 is registered to raise; this is reached only if that changed.
  throw ProcessErrorException(361, "Blob cache was expired or new blob " + blobName + " is writing");
}

void tBlobCacheStream::SetComplete() {
  TBlobCache& cache = Cache();
  std::lock_guard guard(cache.lock);
  for (auto& entry : cache.slots) {
    if (!entry || entry->file != file_) continue;
    entry->kind = 0;
    entry->version = cache.NextVersion();
    entry->key.clear();
    return;
  }
}

int tBlobCacheStream::Handle() const {
  return file_->Handle();
}

int32_t tBlobCacheStream::Read(void* buffer, int32_t count) {
  const int32_t done = file_->ReadAt(position_, buffer, count);
  position_ += done;
  return done;
}

int32_t tBlobCacheStream::Write(const void* buffer, int32_t count) {
  const int32_t done = file_->WriteAt(position_, buffer, count);
  const int error = errno;
  position_ += done;
  // The platform's stream write error, with the system's reason (a full
  // disk, a size limit), as the other file errors give theirs.
  if (done < count) throw EWriteError("Stream write error. %s", {SysErrorMessage(error)});
  return done;
}

int64_t tBlobCacheStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = GetSize() + offset;
      break;
  }
  return position_;
}

int64_t tBlobCacheStream::GetSize() {
  return file_->Size();
}

void tBlobCacheStream::SetSize(int64_t newSize) {
  file_->SetSize(newSize);
  position_ = std::min(position_, newSize);
}

int32_t BlobCacheSlotCount() {
  std::lock_guard guard(Cache().lock);
  return static_cast<int32_t>(Cache().slots.size());
}

std::vector<tBlobCacheFile> BlobCacheEntries() {
  std::lock_guard guard(Cache().lock);
  std::vector<tBlobCacheFile> entries;
  for (const auto& entry : Cache().slots)
    if (entry) entries.push_back(*entry);
  return entries;
}

namespace {

void InitBlobCache() {
  ExceptErrors({361});
}

void FinalizeBlobCache() {
  TBlobCache& cache = Cache();
  std::lock_guard guard(cache.lock);
  cache.slots.clear();
  cache.version = 0;
}

}  // namespace

const UnitEntry BlobCacheUnit = {"BlobCache", InitBlobCache, FinalizeBlobCache};

}  // namespace qx
