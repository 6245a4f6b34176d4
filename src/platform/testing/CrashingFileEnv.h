// Test support: a file environment that simulates a crash at a chosen write,
// for proving that a file format survives a process dying mid-operation.
//
// Every `WriteAt` and `Truncate` made through a handle this environment opened
// counts as one write, numbered from 0 across all its handles. With a crash
// armed at write k, writes before k reach the file; write k is either lost
// whole (`kDrop`) or torn (`kTear`: only its first `torn_bytes` bytes reach
// the file; a torn truncate is lost); every write after it is lost. A lost
// write still reports success, as the writes a dying process believes it made:
// the code under test runs on, and the test then throws its objects away and
// opens the file afresh through the default environment. With `kFail` no
// crash is simulated but a failing disk: write k reports an I/O error and
// lands nothing, and the writes after it land as usual, so that a test can
// look at what the same objects make of the failure. Reads, sizes, flushes
// and locks always reach the real file.
//
// The usual sweep: run the operation once unarmed and read `writes()` to
// learn how many writes it makes, then run it again for every k below that
// count, with each fault, against a fresh copy of the file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/files/FileEnv.h"

namespace qx::testing {

class CrashingFileEnv final : public FileEnvWrapper {
 public:
  enum class Fault { kDrop, kTear, kFail };

  explicit CrashingFileEnv(FileEnv* target = FileEnv::Default()) : FileEnvWrapper(target) {}

  // Arms the crash at write `index` (counted from the next reset). A negative
  // index disarms it.
  void CrashAt(int64_t index, Fault fault = Fault::kDrop, size_t torn_bytes = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    crash_index_ = index;
    fault_ = fault;
    torn_bytes_ = torn_bytes;
  }

  // Restarts the write count at 0 and disarms the crash.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_ = 0;
    crash_index_ = -1;
  }

  // The writes counted since the last reset, lost ones included.
  int64_t writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  // Whether the armed write has been reached.
  bool crashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crash_index_ >= 0 && writes_ > crash_index_;
  }

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  // Counts the write being made now and tells how many of its `count` bytes
  // reach the file: all of them, a prefix (only where it can be torn), or
  // none; nothing at all for the write that fails (kFail).
  std::optional<size_t> BytesThatLand(size_t count, bool can_tear) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t index = writes_++;
    if (crash_index_ < 0 || index < crash_index_) return count;
    if (fault_ == Fault::kFail) return index == crash_index_ ? std::nullopt : std::optional<size_t>(count);
    if (index == crash_index_ && fault_ == Fault::kTear && can_tear) return std::min(count, torn_bytes_);
    return 0;
  }

  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, CrashingFileEnv* env) : FileHandleWrapper(std::move(target)), env_(env) {}

    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      const std::optional<size_t> lands = env_->BytesThatLand(count, /*can_tear=*/true);
      if (!lands) return FileResult::Failure(EIO);
      const size_t landing = *lands;
      if (landing > 0) {
        const FileResult written = FileHandleWrapper::WriteAt(offset, buffer, landing);
        if (!written.ok()) return written;
      }
      return FileResult::Success(static_cast<int64_t>(count));
    }

    FileResult Truncate(int64_t size) override {
      // A truncate has no prefix: it lands whole only before the crash.
      const std::optional<size_t> lands = env_->BytesThatLand(1, /*can_tear=*/false);
      if (!lands) return FileResult::Failure(EIO);
      if (*lands == 1) return FileHandleWrapper::Truncate(size);
      return FileResult::Success();
    }

   private:
    CrashingFileEnv* env_;
  };

  mutable std::mutex mutex_;
  int64_t writes_ = 0;
  int64_t crash_index_ = -1;
  Fault fault_ = Fault::kDrop;
  size_t torn_bytes_ = 0;
};

}  // namespace qx::testing
