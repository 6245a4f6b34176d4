// The platform file layer: how the storage engine reaches its files.
//
// A `FileEnv` opens files; a `FileHandle` is one open file with positioned
// reads and writes, its size, flushing and byte-range locks. The engine holds
// a `FileEnv*` instead of calling the operating system, so that a test can
// put a wrapper between the engine and the disk (`FileEnvWrapper`,
// `FileHandleWrapper`) that fails, drops or tears the calls it chooses while
// forwarding the rest.
//
// Every file opened through the default environment takes part in the
// platform's share modes (FileSharing.h), with every other file the system
// opens under an open mode, in this process and in others. Byte locks are
// open-file-description locks: they belong to the handle, as the locks of
// Windows' LockFile do, so two handles of one process exclude each other,
// two threads using one handle do not, and closing some other descriptor of
// the same file releases nothing.
//
// No operation raises. Each one returns a `FileResult` whose error is 0 on
// success and the operating system's errno on failure (never 0, never folded
// into a short count), so that callers can tell a busy lock from a full disk.
//
// A FileEnv and a FileHandle are safe for concurrent access from multiple
// threads without any external synchronization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "MappedFile.h"

namespace qx {

// The outcome of a file operation: `error` is 0 on success and the errno of
// the failure otherwise; `value` is what the operation yields (the bytes
// moved, the size), as its comment says.
struct [[nodiscard]] FileResult {
  int error = 0;
  int64_t value = 0;

  bool ok() const { return error == 0; }
  static FileResult Success(int64_t value = 0) { return {0, value}; }
  static FileResult Failure(int error, int64_t value = 0) { return {error, value}; }
};

// One open file. Destroying the handle closes the file and releases its byte
// locks and its share reservation, also where a child forked meanwhile still
// holds a copy of it (FileSharing.h: the locks are the opener's).
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  virtual ~FileHandle() = default;

  // Reads up to `count` bytes from `offset` into `buffer`. On success the
  // value is the number of bytes read: `count`, or fewer only where the file
  // ends (0 at or past its end). On failure the error is the errno and the
  // content of `buffer` is unspecified.
  // REQUIRES: offset >= 0.
  virtual FileResult ReadAt(int64_t offset, void* buffer, size_t count) = 0;

  // Writes `count` bytes from `buffer` at `offset`, extending the file when
  // it is shorter (a gap reads as zeros). On success every byte was written
  // and the value is `count`. On failure the error is the errno and the value
  // is the number of leading bytes that did reach the file.
  // REQUIRES: offset >= 0; the handle was opened with write access.
  virtual FileResult WriteAt(int64_t offset, const void* buffer, size_t count) = 0;

  // The value is the file's current size in bytes, as every handle of the
  // file sees it.
  virtual FileResult Size() = 0;

  // Sets the file's size to `size`: a longer file is cut, a shorter one
  // grows with zeros.
  // REQUIRES: size >= 0; the handle was opened with write access.
  virtual FileResult Truncate(int64_t size) = 0;

  // Returns once the file's data and size written so far, through any
  // handle, are on stable storage (Windows' FlushFileBuffers).
  virtual FileResult Flush() = 0;

  // Locks the `length` bytes from `offset` for this handle without waiting.
  // Fails with EAGAIN while another handle, of this process or another,
  // holds a lock on any byte of the range; locking a range this handle
  // already holds succeeds and does not nest. The range may lie past the end
  // of the file. Locks are advisory: reads and writes never look at them.
  // On a handle to a file this process may not write, the lock is shared
  // with the other such handles (the system ties exclusive locks to write
  // access) and still excludes every writable handle. Fails with EINVAL for
  // a range that reaches the bytes the share modes reserve (FileSharing.h).
  // REQUIRES: offset >= 0, length > 0.
  virtual FileResult TryLock(int64_t offset, int64_t length) = 0;

  // Releases this handle's locks on the `length` bytes from `offset`; bytes
  // it does not hold are left as they are, without an error.
  // REQUIRES: offset >= 0, length > 0.
  virtual FileResult Unlock(int64_t offset, int64_t length) = 0;

  // A read-only view of the `length` bytes from `offset` of the file this
  // handle has open, whatever its name names now (MappedFile.h): it follows
  // the writes of every handle of that file. Null where the handle cannot
  // give one (a file shorter than the range, a handle that reaches no file
  // of the system, a process where a cut of the file could not be guarded).
  // REQUIRES: offset >= 0, length > 0.
  virtual std::unique_ptr<MappedFileRange> MapRange(int64_t /*offset*/, size_t /*length*/) { return nullptr; }
};

// Opens files. The default environment lives as long as the process.
class FileEnv {
 public:
  FileEnv() = default;
  FileEnv(const FileEnv&) = delete;
  FileEnv& operator=(const FileEnv&) = delete;
  virtual ~FileEnv() = default;

  // The environment of the local file system. Never deleted.
  static FileEnv* Default();

  // Opens `path` under an open mode (FileSharing.h): an access mode or'ed
  // with a share mode opens an existing file; fmCreate creates the file, or
  // empties an existing one, for reading and writing with no sharing. On
  // success stores the new handle in `*result`. Fails with EINVAL for a mode
  // that is neither, ENOENT when an existing file is wanted and there is
  // none, EBUSY when the share modes of the handles already open on the file
  // refuse this one (nothing is then created or emptied), or the errno of
  // the open; `*result` is left untouched on failure.
  virtual FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) = 0;
};

// Forwards every call to another handle, which it owns. A test derives from
// it and overrides the calls it wants to break.
class FileHandleWrapper : public FileHandle {
 public:
  explicit FileHandleWrapper(std::unique_ptr<FileHandle> target) : target_(std::move(target)) {}

  FileHandle* target() const { return target_.get(); }

  FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
    return target_->ReadAt(offset, buffer, count);
  }
  FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
    return target_->WriteAt(offset, buffer, count);
  }
  FileResult Size() override { return target_->Size(); }
  FileResult Truncate(int64_t size) override { return target_->Truncate(size); }
  FileResult Flush() override { return target_->Flush(); }
  FileResult TryLock(int64_t offset, int64_t length) override { return target_->TryLock(offset, length); }
  FileResult Unlock(int64_t offset, int64_t length) override { return target_->Unlock(offset, length); }
  std::unique_ptr<MappedFileRange> MapRange(int64_t offset, size_t length) override {
    return target_->MapRange(offset, length);
  }

 private:
  std::unique_ptr<FileHandle> target_;
};

// Forwards every call to another environment, which it does not own and
// which must outlive it. A test derives from it and overrides the calls it
// wants to break, typically `Open`, to wrap the handles it hands out.
class FileEnvWrapper : public FileEnv {
 public:
  explicit FileEnvWrapper(FileEnv* target) : target_(target) {}

  FileEnv* target() const { return target_; }

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return target_->Open(path, mode, result);
  }

 private:
  FileEnv* target_;
};

// Opens `path` through `target` and hands back the handle wrapped in a
// `Handle` made from it and `args`: the Open of an environment (a test's,
// mostly) that breaks or watches the calls of the handles it gives out.
template <class Handle, class... Args>
FileResult OpenWrapped(FileEnv& target, const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result,
                       Args&&... args) {
  std::unique_ptr<FileHandle> inner;
  const FileResult opened = target.Open(path, mode, &inner);
  if (opened.ok()) *result = std::make_unique<Handle>(std::move(inner), std::forward<Args>(args)...);
  return opened;
}

}  // namespace qx
