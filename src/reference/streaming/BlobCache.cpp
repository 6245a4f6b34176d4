#include "BlobCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "foundation/errors/errors.h"
#include "platform/text/DateTime.h"
#include "platform/files/OSError.h"
#include "platform/text/StrUtils.h"
#include "platform/processes/TickCount.h"

namespace qx {

namespace {

// Cache files with an open descriptor, in the cache or held by streams.
std::atomic<int32_t> openBlobFiles{0};
// Names given to parked files, unique within the private folder.
std::atomic<uint32_t> parkedNames{0};

}  // namespace

// A cache file: open without a name, or parked (closed, with a name in the
// private folder) while nothing uses it. Parking and reopening happen under
// the cache's lock, and only to a file that no stream holds.
class TBlobFileHandle {
 public:
  explicit TBlobFileHandle(int fd) : fd_(fd) { ++openBlobFiles; }
  TBlobFileHandle(const TBlobFileHandle&) = delete;
  TBlobFileHandle& operator=(const TBlobFileHandle&) = delete;
  ~TBlobFileHandle() {
    if (fd_ >= 0) Close();
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  int fd() const { return fd_; }
  bool Parked() const { return fd_ < 0; }

  // Links the open file into `folder` and closes it; false, and still open,
  // when the file cannot have a name (a file system without unnamed files).
  bool Park(const std::string& folder) {
    std::string name = folder + "/parked-" + std::to_string(++parkedNames);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    name_ = std::move(name);
    Close();
    return true;
  }
  // Opens a parked file again and takes its name away. Raises EOSError when
  // it cannot be opened (it then stays parked).
  void Reopen() {
    const int fd = ::open(name_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) RaiseOSError(errno);
    fd_ = fd;
    ++openBlobFiles;
    ::unlink(name_.c_str());
    name_.clear();
  }

 private:
  void Close() {
    ::close(fd_);
    fd_ = -1;
    --openBlobFiles;
  }

  int fd_;
  std::string name_;
};

namespace {

TErrorDescriptor blobExpired = {361, true, false, false, false, {0},
                                "Blob cache was expired or new blob %s is writing for %d in %s", 0};

struct TBlobCache {
  std::mutex lock;
  // Least recently used first; slots may be empty.
  std::vector<std::unique_ptr<tBlobCacheFile>> slots;
  int32_t version = 0;
  std::function<uint32_t()> tickSource;
  TBlobFiller filler;
  std::string folder;

  uint32_t Now() const { return tickSource ? tickSource() : GetTickCount(); }
  int32_t NextVersion() { return ++version; }
};

TBlobCache& Cache() {
  static TBlobCache cache;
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

const std::string& PrivateFolder(TBlobCache& cache) {
  if (!cache.folder.empty()) return cache.folder;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx7blobs-XXXXXX";
  if (!::mkdtemp(pattern.data())) RaiseOSError(errno);  // mkdtemp makes it mode 0700
  cache.folder = std::move(pattern);
  return cache.folder;
}

// A new file without a name in the private folder.
std::shared_ptr<TBlobFileHandle> NewBlobFile(TBlobCache& cache) {
  const std::string& folder = PrivateFolder(cache);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // File systems without O_TMPFILE: a unique name, unlinked at once.
    std::string name = folder + "/blbXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) RaiseOSError(errno);
  return std::make_shared<TBlobFileHandle>(fd);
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
  if (evict) RemoveSlot(cache, 0);
  else slots.emplace_back();
}

// An entry whose file only the cache holds: no stream writes into it.
bool Idle(const tBlobCacheFile* entry) {
  return entry && entry->file.use_count() == 1 && !entry->file->Parked();
}

// Makes room for one more open file: complete files no stream uses are
// dropped first (no writer asks for them again), then idle files of blobs
// being written are parked, oldest first; one that cannot be parked is
// dropped (its writer's next part gets code 361). Files that streams hold
// stay open.
void KeepOpenFilesBounded(TBlobCache& cache) {
  auto& slots = cache.slots;
  for (size_t i = 0; i < slots.size() && openBlobFiles >= kBlobCacheOpenFiles;) {
    if (Idle(slots[i].get()) && slots[i]->kind == 0) RemoveSlot(cache, i);
    else ++i;
  }
  for (size_t i = 0; i < slots.size() && openBlobFiles >= kBlobCacheOpenFiles;) {
    if (Idle(slots[i].get()) && !slots[i]->file->Park(cache.folder)) RemoveSlot(cache, i);
    else ++i;
  }
}

// The file of `entry`, open.
std::shared_ptr<TBlobFileHandle> OpenFileOf(TBlobCache& cache, const tBlobCacheFile& entry) {
  if (entry.file->Parked()) {
    const std::shared_ptr<TBlobFileHandle> hold = entry.file;  // not idle while making room
    KeepOpenFilesBounded(cache);
    hold->Reopen();
  }
  return entry.file;
}

// The newest file of the blob (kind and key as given) made the most
// recently used, or null. Scanning from the oldest, an entry of the blob by
// another writer that is newer than every one before it is dropped, and the
// scan ends there.
std::shared_ptr<TBlobFileHandle> TakeNewest(TBlobCache& cache, const std::string& collectionName, int32_t ident,
                                            const std::string& blobName, const std::string& key, uint8_t kind) {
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
  return OpenFileOf(cache, *slots.back());
}

// Drops the files of the blob that other writers are filling: the writer
// that comes last takes the blob over.
void DropOtherWriters(TBlobCache& cache, const std::string& collectionName, int32_t ident,
                      const std::string& blobName, const std::string& key, uint8_t kind) {
  if (kind == 0) return;
  for (size_t i = cache.slots.size(); i-- > 0;) {
    const tBlobCacheFile* entry = cache.slots[i].get();
    if (entry && SameBlob(*entry, collectionName, ident, blobName, kind) && entry->key != key) RemoveSlot(cache, i);
  }
}

std::shared_ptr<TBlobFileHandle> AcquireForWrite(const std::string& collectionName, int32_t ident,
                                                 const std::string& blobName, const std::string& key, uint8_t kind) {
  TBlobCache& cache = Cache();
  std::shared_ptr<TBlobFileHandle> file;
  TBlobFiller filler;
  {
    std::lock_guard guard(cache.lock);
    if (auto found = TakeNewest(cache, collectionName, ident, blobName, key, kind)) return found;
    KeepOpenFilesBounded(cache);
    file = NewBlobFile(cache);
    filler = cache.filler;
  }
  // The filler may wait for the collection to load, letting other tasks
  // run: they must find the cache free meanwhile.
  if (filler) {
    tBlobCacheStream content(file);
    filler(collectionName, ident, blobName, content);
  }
  std::lock_guard guard(cache.lock);
  DropOtherWriters(cache, collectionName, ident, blobName, key, kind);
  const uint32_t now = cache.Now();
  if (cache.slots.size() < kBlobCacheCapacity) cache.slots.resize(kBlobCacheCapacity);
  else MakeRoom(cache, now);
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
                                                                       const std::string& blobName, int32_t ident) {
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
      std::rotate(slots.begin() + static_cast<ptrdiff_t>(*found), slots.begin() + static_cast<ptrdiff_t>(*found) + 1,
                  slots.end());
      slots.back()->lastUse = cache.Now();
      return std::unique_ptr<tBlobCacheStream>(new tBlobCacheStream(OpenFileOf(cache, *slots.back())));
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

int tBlobCacheStream::Handle() const { return file_->fd(); }

int32_t tBlobCacheStream::Read(void* buffer, int32_t count) {
  const ssize_t done = ::pread(file_->fd(), buffer, static_cast<size_t>(std::max(count, 0)), position_);
  if (done <= 0) return 0;
  position_ += done;
  return static_cast<int32_t>(done);
}

int32_t tBlobCacheStream::Write(const void* buffer, int32_t count) {
  const ssize_t done = ::pwrite(file_->fd(), buffer, static_cast<size_t>(std::max(count, 0)), position_);
  if (done <= 0) return 0;
  position_ += done;
  return static_cast<int32_t>(done);
}

int64_t tBlobCacheStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = GetSize() + offset; break;
  }
  return position_;
}

int64_t tBlobCacheStream::GetSize() {
  struct stat st {};
  return ::fstat(file_->fd(), &st) == 0 ? st.st_size : 0;
}

void tBlobCacheStream::SetSize(int64_t newSize) {
  if (::ftruncate(file_->fd(), newSize) != 0) RaiseOSError(errno);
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

std::string BlobCacheFolder() {
  std::lock_guard guard(Cache().lock);
  return Cache().folder;
}

namespace {

void InitBlobCache() { ExceptErrors({361}); }

void FinalizeBlobCache() {
  TBlobCache& cache = Cache();
  std::lock_guard guard(cache.lock);
  cache.slots.clear();
  cache.version = 0;
  if (!cache.folder.empty()) ::rmdir(cache.folder.c_str());
  cache.folder.clear();
}

}  // namespace

const UnitEntry BlobCacheUnit = {"BlobCache", InitBlobCache, FinalizeBlobCache};

}  // namespace qx
