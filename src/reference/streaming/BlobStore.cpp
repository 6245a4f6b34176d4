#include "BlobStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/helpers/qxFileUt.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/OSError.h"

namespace qx {

namespace {

// A new file of the temporary folder that no other process can open, gone
// when its descriptor closes.
FileDescriptor MakeUnnamedFile() {
  const std::string folder = GetTempFolder();
  FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RaiseOSError(errno);
  // File systems without unnamed files: a name in a private folder (mode
  // 0700), removed with the folder at once.
  std::string privateFolder = folder + "qx7blobs-XXXXXX";
  if (!::mkdtemp(privateFolder.data())) RaiseOSError(errno);
  std::string name = privateFolder + "/blbXXXXXX";
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  const int error = errno;
  if (fd) ::unlink(name.c_str());
  ::rmdir(privateFolder.c_str());
  if (!fd) RaiseOSError(error);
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

}  // namespace

// The process's store: its unnamed file and the chunks it holds. A chunk
// handed out is all zeros.
class TBlobStore {
 public:
  // The open store, or a new one when none is open. A child process that
  // a fork left holding its parent's store makes its own: the two would
  // hand out the same chunks.
  static std::shared_ptr<TBlobStore> Shared() {
    static std::mutex lock;
    static std::weak_ptr<TBlobStore> open;
    std::lock_guard guard(lock);
    std::shared_ptr<TBlobStore> store = open.lock();
    if (!store || store->owner_ != ::getpid()) {
      store = std::make_shared<TBlobStore>(MakeUnnamedFile());
      open = store;
    }
    return store;
  }

  explicit TBlobStore(FileDescriptor fd) : fd_(std::move(fd)), owner_(::getpid()) {}

  int Handle() const { return fd_.get(); }

  // The offset of a chunk to write into.
  int64_t Take() {
    std::lock_guard guard(lock_);
    if (free_.empty()) return std::exchange(end_, end_ + kBlobStoreChunk);
    const int64_t offset = free_.back();
    free_.pop_back();
    return offset;
  }

  // Takes a chunk back; one that cannot be cleared is not handed out again.
  // A forked child that lets go of its parent's files leaves the parent's
  // store as it is.
  void GiveBack(int64_t offset) {
    if (owner_ != ::getpid() || !Clear(offset, kBlobStoreChunk)) return;
    std::lock_guard guard(lock_);
    free_.push_back(offset);
  }

  bool Clear(int64_t offset, int64_t length) const { return ClearBytes(fd_.get(), offset, length); }

 private:
  const FileDescriptor fd_;
  const pid_t owner_;
  std::mutex lock_;
  std::vector<int64_t> free_;
  int64_t end_ = 0;  // past the last chunk ever handed out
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

TBlobStoreFile::TBlobStoreFile() : store_(TBlobStore::Shared()) {}

TBlobStoreFile::~TBlobStoreFile() {
  for (const int64_t chunk : chunks_)
    if (chunk >= 0) store_->GiveBack(chunk);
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
  std::lock_guard guard(lock_);
  if (count <= 0 || position < 0) return 0;
  const char* bytes = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const TChunkPlace place(position + done);
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(count - done, kBlobStoreChunk - place.within));
    if (chunks_.size() <= place.index) chunks_.resize(place.index + 1, -1);
    int64_t& chunk = chunks_[place.index];
    if (chunk < 0) chunk = store_->Take();
    const ssize_t written =
        ::pwrite(store_->Handle(), bytes + done, static_cast<size_t>(length), chunk + place.within);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<int32_t>(written);
  }
  // Bytes skipped between the old end and `position` are zeros already.
  if (done > 0) size_ = std::max(size_, position + done);
  return done;
}

int64_t TBlobStoreFile::Size() const {
  std::lock_guard guard(lock_);
  return size_;
}

void TBlobStoreFile::SetSize(int64_t newSize) {
  if (newSize < 0) RaiseOSError(EINVAL);
  std::lock_guard guard(lock_);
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
  return store_->Handle();
}

}  // namespace qx
