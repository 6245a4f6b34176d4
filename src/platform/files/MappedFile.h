// A read-only view of a range of a file that follows the file's content as
// any handle, of this process or another, writes it: reading the view makes
// no system call, so a caller can watch a few bytes of a shared file (a
// header, a change counter) as often as it likes.
//
// The view maps the file (shared, read only). Where another program cuts
// the file below the range while the view exists, the view reads as zeros
// from the first read that meets the cut on, and Truncated() tells it; the
// read does not fault (MappedViewGuard.h). A view that meets a cut never
// follows the file again: a caller that wants the file's bytes maps anew.
//
// Reading the view is safe from any thread; the bytes may change under the
// reader at any time, so a caller compares them, it does not trust them,
// and asks Truncated() after reading them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qx {

struct MappedViewGuardSlot;

class MappedFileRange {
 public:
  // The view of [offset, offset + length) of the file at `path`; null when
  // the file cannot be opened or mapped, is not a regular file, or is
  // shorter than offset + length, or where a cut could not be guarded.
  // REQUIRES: offset >= 0, length > 0.
  static std::unique_ptr<MappedFileRange> Open(const std::string& path, int64_t offset, size_t length);
  // The view of [offset, offset + length) of the file open on descriptor
  // `fd` (which the caller keeps): of that very file, even when its name
  // now names another or none. Null as for Open.
  static std::unique_ptr<MappedFileRange> Map(int fd, int64_t offset, size_t length);

  MappedFileRange(const MappedFileRange&) = delete;
  MappedFileRange& operator=(const MappedFileRange&) = delete;
  ~MappedFileRange();

  std::span<const uint8_t> Bytes() const { return {data_, length_}; }
  // True once a read of the view met the file cut below the range: the
  // bytes read then and since are zeros, not the file's.
  bool Truncated() const { return truncated_.load(std::memory_order_acquire); }

 private:
  MappedFileRange(void* mapping, size_t mappingLength, const uint8_t* data, size_t length)
      : mapping_(mapping), mappingLength_(mappingLength), data_(data), length_(length) {}

  void* mapping_;
  size_t mappingLength_;
  const uint8_t* data_;
  size_t length_;
  std::atomic<bool> truncated_{false};
  MappedViewGuardSlot* guard_ = nullptr;
};

}  // namespace qx
