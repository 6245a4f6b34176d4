// Windows share modes on Linux, in one place for every file the system opens
// under an open mode (`TFileStream`, the file layer of FileEnv.h).
//
// An open mode is an access mode (read, write, both) or'ed with a share mode
// (what later openers may do: exclusive, deny write, deny read, deny none),
// or fmCreate. A new open is refused while it would do what an open handle
// denies, or would deny what an open handle does: the access-by-share table
// of CreateFile, between handles of one process and between processes.
//
// Each handle announces its access and its denials as shared
// open-file-description locks on four reserved bytes just below the largest
// file offset, far past any data and any byte the storage engine locks, and
// an opener looks for the locks it conflicts with before taking its own. The
// check and the taking are one step under a short whole-file flock, which
// lives in another lock space than the byte locks and so never meets them.
// The locks are advisory: files opened by other means (plain open(2)) take no
// part. Only regular files take part; a device or a folder opened under an
// open mode is opened as it is, and fmCreate empties only a regular file, as
// O_TRUNC does. An open never waits, and a FIFO or a socket in a file's place
// is refused (EINVAL): reading one may wait for ever.
#pragma once

#include <cstdint>
#include <string>

#include "FileDescriptor.h"

namespace qx {

// Open modes, as the platform numbers them: an access mode or'ed with a share
// mode, or fmCreate alone.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  // No share bits: the run time opened such files with no sharing at all,
  // the same as fmShareExclusive.
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// What an open mode asks for and what it denies to later openers.
struct FileAccess {
  bool create = false;  // create the file, or empty an existing one
  bool read = false;
  bool write = false;
  bool denyRead = false;
  bool denyWrite = false;
};

// The access of `mode`; false for a number that is not an open mode.
bool DecodeOpenMode(uint16_t mode, FileAccess* access);

// The first offset of the bytes the share modes lock; no data lies there.
inline constexpr int64_t kShareLockBase = INT64_C(0x7FFFFFFFFFFFFF00);

// A file opened under an open mode: its descriptor, its place in the share
// modes and its byte locks. The share reservation and the byte locks are
// locks of one open file description of the file's own, which this object
// keeps as long as it lives.
//
// The reservation and the byte locks are the opener's, the process that
// opened the file. A child forked while the file is open shares the handle
// with it (its reads, writes and byte locks through its copy are the
// handle's), but keeps neither beyond the opener's close: when the opener
// lets go of the handle, both end at once, so that the opener may open the
// file again whatever its children hold. A child letting go of its copy ends
// neither while the opener holds the file.
class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(SharedFile&&) noexcept = default;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Opens `path` under `mode` (close-on-exec). On success stores the file in
  // `*result` and returns 0. Otherwise returns EINVAL for a number that is
  // not an open mode or for a FIFO or a socket, EBUSY when the share modes
  // of the handles open on the file refuse this one (a file to create is
  // then neither created nor emptied), or the errno of the failing call.
  static int Open(const std::string& path, uint16_t mode, SharedFile* result);

  int fd() const { return fd_.get(); }

  // Byte-range locks of this file, as FileHandle's TryLock and Unlock
  // describe them; 0 or the errno (EAGAIN for a range held elsewhere).
  int TryLock(int64_t offset, int64_t length) const;
  int Unlock(int64_t offset, int64_t length) const;

 private:
  int lockFd() const { return lockFd_ ? lockFd_.get() : fd_.get(); }
  // In the opener, ends the reservation and the byte locks of the handle,
  // which its descriptors' copies in forked children would otherwise keep.
  void ReleaseLocks();

  FileDescriptor fd_;
  // A second descriptor of the same file when `fd_` cannot carry the locks
  // (shared locks need read access, exclusive ones write access); empty when
  // `fd_` carries them itself.
  FileDescriptor lockFd_;
  bool exclusiveLocks_ = false;  // the lock descriptor may write
  uint64_t opener_ = 0;          // the process that took the locks, by its generation; 0: none
};

}  // namespace qx
