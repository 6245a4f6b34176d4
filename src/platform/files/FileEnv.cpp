/*
 * Implements FileEnv on the local file system. LocalFileEnv opens through SharedFile::Open, which
 * applies the share modes, and wraps the result in a LocalFileHandle that owns it. The handle
 * reads and writes with pread and pwrite at explicit offsets, and passes locks and mapping on to
 * SharedFile and MappedFileRange. Each call turns the system's result into a FileResult that
 * carries errno as its error.
 */
#include "FileEnv.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "FileSharing.h"

namespace qx {

namespace {

// A handle on the local file system: positioned calls on the descriptor, so
// that threads sharing the handle never race for a file position.
class LocalFileHandle final : public FileHandle {
 public:
  explicit LocalFileHandle(SharedFile file) : file_(std::move(file)) {}

  FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    // pread may return fewer bytes than asked, so it is repeated until count is reached or it
    // returns 0 at end of file: with 100 bytes asked and 60 left, the result is Success(60).
    while (done < count) {
      const ssize_t n = pread(file_.fd(), bytes + done, count - done, offset + static_cast<int64_t>(done));
      if (n == 0) break;
      if (n < 0) {
        // A call cut short by a signal is retried; any other failure reports the bytes already
        // read.
        if (errno == EINTR) continue;
        return FileResult::Failure(errno, static_cast<int64_t>(done));
      }
      done += static_cast<size_t>(n);
    }
    return FileResult::Success(static_cast<int64_t>(done));
  }

  FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
    const auto* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    // Repeated until every byte is written, since pwrite may write only part; a failure reports
    // how many leading bytes reached the file.
    while (done < count) {
      const ssize_t n = pwrite(file_.fd(), bytes + done, count - done, offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileResult::Failure(errno, static_cast<int64_t>(done));
      }
      done += static_cast<size_t>(n);
    }
    return FileResult::Success(static_cast<int64_t>(done));
  }

  FileResult Size() override {
    // lseek moves the descriptor's file position, which reads and writes here never use because
    // they pass their own offsets.
    const off_t end = lseek(file_.fd(), 0, SEEK_END);
    return end < 0 ? FileResult::Failure(errno) : FileResult::Success(end);
  }

  FileResult Truncate(int64_t size) override { return Outcome(ftruncate(file_.fd(), size) == 0 ? 0 : errno); }

  FileResult Flush() override { return Outcome(fsync(file_.fd()) == 0 ? 0 : errno); }

  FileResult TryLock(int64_t offset, int64_t length) override { return Outcome(file_.TryLock(offset, length)); }

  FileResult Unlock(int64_t offset, int64_t length) override { return Outcome(file_.Unlock(offset, length)); }

  std::unique_ptr<MappedFileRange> MapRange(int64_t offset, size_t length) override {
    return MappedFileRange::Map(file_.fd(), offset, length);
  }

 private:
  static FileResult Outcome(int error) { return error == 0 ? FileResult::Success() : FileResult::Failure(error); }

  SharedFile file_;
};

class LocalFileEnv final : public FileEnv {
 public:
  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    SharedFile file;
    // On failure the function returns before *result is assigned, so it is left untouched.
    if (const int error = SharedFile::Open(path, mode, &file); error != 0) return FileResult::Failure(error);
    *result = std::make_unique<LocalFileHandle>(std::move(file));
    return FileResult::Success();
  }
};

}  // namespace

FileEnv* FileEnv::Default() {
  // Never destroyed, so that handles may outlive static destruction.
  static FileEnv* const env = new LocalFileEnv;
  return env;
}

}  // namespace qx
