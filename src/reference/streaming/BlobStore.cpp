#include "BlobStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/helpers/qxFileUt.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/OSError.h"

namespace qx {

namespace {

// A new file of the temporary folder that no other process can open, gone
// when its descriptor closes; an invalid one with `error` set when the
// system refuses.
FileDescriptor MakeUnnamedFile(int& error) {
  const std::string folder = GetTempFolder();
  FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  error = errno;
  if (fd || (error != EOPNOTSUPP && error != EISDIR && error != EINVAL)) return fd;
  // File systems without unnamed files: a name in a private folder (mode
  // 0700), removed with the folder at once.
  std::string privateFolder = folder + "qx7blobs-XXXXXX";
  if (!::mkdtemp(privateFolder.data())) {
    error = errno;
    return fd;
  }
  std::string name = privateFolder + "/blbXXXXXX";
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  error = errno;
  if (fd) ::unlink(name.c_str());
  ::rmdir(privateFolder.c_str());
  return fd;
}

// Makes `length` bytes at `offset` zeros, releasing their disk space where
// the file system can; false when the system refuses.
bool ClearBytes(int fd, int64_t offset, int64_t length) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return true;
  static const char zeros[64 * 1024] = {};
  while (length > 0) {
    const ssize_t written =
        ::pwrite(fd, zeros, static_cast<size_t>(std::min<int64_t>(length, sizeof zeros)), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    offset += written;
    length -= written;
  }
  return true;
}

// Copies `length` bytes at `from` + `fromOffset` to `to` + `toOffset`.
// Bytes past the end of `from` were never written: the target keeps its
// zeros there. False when the system refuses (errno tells why). It takes no
// memory from the heap: a forked child of a process with threads copies
// with it.
bool CopyBytes(int from, int64_t fromOffset, int to, int64_t toOffset, int64_t length) {
  char buffer[16 * 1024];
  for (int64_t done = 0; done < length;) {
    const ssize_t got =
        ::pread(from, buffer, static_cast<size_t>(std::min<int64_t>(length - done, sizeof buffer)),
                fromOffset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t put = 0; put < got;) {
      const ssize_t written =
          ::pwrite(to, buffer + put, static_cast<size_t>(got - put), toOffset + done + put);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return false;
      put += written;
    }
    done += got;
  }
  return true;
}

// Forks made by this process since its first store. A child reads the
// chunks of the files it inherited from its parent's store until it first
// changes them (then it copies them into its own store): a chunk handed out
// before a fork is cleared when it comes back, but never handed out again,
// so that a child never reads another blob's bytes in it.
std::atomic<uint64_t> forksMade{0};

// Which process this is: a forked child counts one more than its parent.
// A store belongs to the process that made it.
std::atomic<uint64_t> processGeneration{0};

// The open store of the process, under its lock. The lock is held across a
// fork, so that a child forked while another thread makes a store finds it
// free and the record whole.
std::mutex openLock;
std::weak_ptr<TBlobStore> openStore;

// The locks of the files. Each file takes one, in turn as files are made,
// and holds it for each of its operations; files that share one only wait
// for each other's. A thread holding one may take the open store's lock (a
// child's first change of an inherited file makes its own store), never
// another file's. A fork holds them all, few enough for a thread to hold at
// once (the thread sanitizer follows at most 64 locks a thread holds), so a
// child finds every file free and as the operation it interrupted left it.
constexpr size_t kFileLocks = 32;
std::mutex fileLocks[kFileLocks];
std::atomic<size_t> filesMade{0};

std::mutex& NextFileLock() {
  return fileLocks[filesMade.fetch_add(1, std::memory_order_relaxed) % kFileLocks];
}

void HoldForFork() {
  for (std::mutex& lock : fileLocks) lock.lock();
  openLock.lock();
}

void ReleaseAfterFork() {
  openLock.unlock();
  for (std::mutex& lock : fileLocks) lock.unlock();
}

void WatchForks() {
  static const int watching = ::pthread_atfork(
      [] {
        HoldForFork();
        forksMade.fetch_add(1);
      },
      [] { ReleaseAfterFork(); },
      [] {
        processGeneration.fetch_add(1);
        ReleaseAfterFork();
      });
  (void)watching;
}

}  // namespace

// The process's store: its unnamed file and the chunks it holds. A chunk
// handed out is all zeros.
class TBlobStore {
 public:
  // The open store, or a new one when none is open; null, with `error` set,
  // when none can be made. A child process that a fork left holding its
  // parent's store makes its own: the two would hand out the same chunks.
  static std::shared_ptr<TBlobStore> Here(int& error) {
    WatchForks();
    std::lock_guard guard(openLock);
    std::shared_ptr<TBlobStore> store = openStore.lock();
    if (!store || !store->OwnedHere()) {
      FileDescriptor fd = MakeUnnamedFile(error);
      if (!fd) return nullptr;
      store = std::make_shared<TBlobStore>(std::move(fd));
      openStore = store;
    }
    return store;
  }

  explicit TBlobStore(FileDescriptor fd) : fd_(std::move(fd)), owner_(processGeneration.load()) {}

  int Handle() const { return fd_.get(); }
  // False in a forked child for its parent's store, which it only reads.
  bool OwnedHere() const { return owner_ == processGeneration.load(); }

  // The offset of a chunk to write into.
  int64_t Take() {
    std::lock_guard guard(lock_);
    int64_t offset;
    if (free_.empty()) {
      offset = std::exchange(end_, end_ + kBlobStoreChunk);
      forksWhenTaken_.push_back(0);
    } else {
      offset = free_.back();
      free_.pop_back();
    }
    forksWhenTaken_[Index(offset)] = forksMade.load();
    return offset;
  }

  // Takes a chunk back; one that cannot be cleared, or that a child forked
  // since it was handed out may still read, is not handed out again. A
  // forked child that lets go of its parent's files leaves the parent's
  // store as it is.
  void GiveBack(int64_t offset) {
    if (!OwnedHere() || !Clear(offset, kBlobStoreChunk)) return;
    std::lock_guard guard(lock_);
    if (forksWhenTaken_[Index(offset)] == forksMade.load()) free_.push_back(offset);
  }

  bool Clear(int64_t offset, int64_t length) const { return ClearBytes(fd_.get(), offset, length); }

 private:
  static size_t Index(int64_t offset) { return static_cast<size_t>(offset / kBlobStoreChunk); }

  const FileDescriptor fd_;
  const uint64_t owner_;  // the process generation that made it
  std::mutex lock_;
  std::vector<int64_t> free_;
  int64_t end_ = 0;  // past the last chunk ever handed out
  // For each chunk, the number of forks made when it was last handed out.
  std::vector<uint64_t> forksWhenTaken_;
};

namespace {

// Where `position` lies: its chunk's index and its offset within it.
struct TChunkPlace {
  explicit TChunkPlace(int64_t position)
      : index(static_cast<size_t>(position / kBlobStoreChunk)), within(position % kBlobStoreChunk) {}
  size_t index;
  int64_t within;
};

}  // namespace

TBlobStoreFile::TBlobStoreFile() : lock_(NextFileLock()) {
  int error = 0;
  store_ = TBlobStore::Here(error);
  if (!store_) RaiseOSError(error);
}

TBlobStoreFile::~TBlobStoreFile() {
  for (const int64_t chunk : chunks_)
    if (chunk >= 0) store_->GiveBack(chunk);
}

bool TBlobStoreFile::OwnChunks(int64_t kept) {
  if (store_->OwnedHere()) return true;
  int error = 0;
  std::shared_ptr<TBlobStore> own = TBlobStore::Here(error);
  std::vector<int64_t> copies;
  for (size_t i = 0; own && i < chunks_.size(); ++i) {
    const int64_t start = static_cast<int64_t>(i) * kBlobStoreChunk;
    if (chunks_[i] < 0 || start >= kept) continue;
    copies.resize(i + 1, -1);
    copies[i] = own->Take();
    if (!CopyBytes(store_->Handle(), chunks_[i], own->Handle(), copies[i],
                   std::min(kBlobStoreChunk, kept - start))) {
      error = errno;
      for (const int64_t copy : copies)
        if (copy >= 0) own->GiveBack(copy);
      own.reset();
    }
  }
  if (!own) {
    errno = error;
    return false;
  }
  // The parent's chunks stay the parent's: they are not given back.
  store_ = std::move(own);
  chunks_ = std::move(copies);
  return true;
}

int32_t TBlobStoreFile::ReadAt(int64_t position, void* buffer, int32_t count) const {
  std::lock_guard guard(lock_);
  if (count <= 0 || position < 0 || position >= size_) return 0;
  const int32_t total = static_cast<int32_t>(std::min<int64_t>(count, size_ - position));
  char* bytes = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < total) {
    const TChunkPlace place(position + done);
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(total - done, kBlobStoreChunk - place.within));
    const int64_t chunk = place.index < chunks_.size() ? chunks_[place.index] : -1;
    ssize_t got = 0;
    if (chunk >= 0) {
      got = ::pread(store_->Handle(), bytes + done, static_cast<size_t>(length), chunk + place.within);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
    }
    // Bytes the store never received (a chunk not written to its end, or
    // none at all) are zeros.
    std::memset(bytes + done + got, 0, static_cast<size_t>(length - got));
    done += length;
  }
  return done;
}

int32_t TBlobStoreFile::WriteAt(int64_t position, const void* buffer, int32_t count) {
  int error = 0;
  int32_t done = 0;
  {
    std::lock_guard guard(lock_);
    if (count <= 0) return 0;
    if (position < 0) error = EINVAL;
    if (error == 0 && !OwnChunks(size_)) error = errno;
    const char* bytes = static_cast<const char*>(buffer);
    while (error == 0 && done < count) {
      const TChunkPlace place(position + done);
      const int32_t length =
          static_cast<int32_t>(std::min<int64_t>(count - done, kBlobStoreChunk - place.within));
      if (chunks_.size() <= place.index) chunks_.resize(place.index + 1, -1);
      int64_t& chunk = chunks_[place.index];
      if (chunk < 0) chunk = store_->Take();
      const ssize_t written =
          ::pwrite(store_->Handle(), bytes + done, static_cast<size_t>(length), chunk + place.within);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) error = errno;
      if (written == 0) error = EIO;
      if (written > 0) done += static_cast<int32_t>(written);
    }
    // Bytes skipped between the old end and `position` are zeros already.
    if (done > 0) size_ = std::max(size_, position + done);
  }
  if (done < count) errno = error;
  return done;
}

int64_t TBlobStoreFile::Size() const {
  std::lock_guard guard(lock_);
  return size_;
}

void TBlobStoreFile::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseOSError(EINVAL);
  std::lock_guard guard(lock_);
  // Bytes past the size read as zeros here, whatever a parent has since
  // written to its own copy.
  if (!OwnChunks(std::min(size_, newSize))) RaiseOSError(errno);
  if (newSize < size_) Cut(newSize);
  // Bytes past the old size are zeros already.
  size_ = newSize;
}

void TBlobStoreFile::Cut(int64_t size) {
  const size_t kept = static_cast<size_t>((size + kBlobStoreChunk - 1) / kBlobStoreChunk);
  const TChunkPlace end(size);
  if (end.within != 0 && end.index < chunks_.size() && chunks_[end.index] >= 0) {
    const int64_t oldEnd =
        std::min(size_ - static_cast<int64_t>(end.index) * kBlobStoreChunk, kBlobStoreChunk);
    if (!store_->Clear(chunks_[end.index] + end.within, oldEnd - end.within)) RaiseOSError(errno);
  }
  for (size_t i = kept; i < chunks_.size(); ++i)
    if (chunks_[i] >= 0) store_->GiveBack(chunks_[i]);
  if (kept < chunks_.size()) chunks_.resize(kept);
}

int TBlobStoreFile::Handle() const {
  std::lock_guard guard(lock_);
  return store_->Handle();
}

}  // namespace qx
