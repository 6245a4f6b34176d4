#include "FileSharing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace qx {

bool DecodeOpenMode(uint16_t mode, FileAccess* access) {
  FileAccess result;
  if (mode == fmCreate) {
    result = {.create = true, .read = true, .write = true, .denyRead = true, .denyWrite = true};
  } else {
    const unsigned accessBits = mode & 0x0F;
    const unsigned shareBits = mode & 0xF0;
    if ((mode & ~0xFFu) != 0 || accessBits > fmOpenReadWrite || shareBits > fmShareDenyNone) return false;
    result.read = accessBits != fmOpenWrite;
    result.write = accessBits != fmOpenRead;
    result.denyRead = shareBits == fmShareCompat || shareBits == fmShareExclusive || shareBits == fmShareDenyRead;
    result.denyWrite = shareBits == fmShareCompat || shareBits == fmShareExclusive || shareBits == fmShareDenyWrite;
  }
  *access = result;
  return true;
}

namespace {

// The reserved bytes, one per thing a handle can do or deny.
enum ShareByte : int64_t { kReadsByte, kWritesByte, kDeniesReadByte, kDeniesWriteByte };

struct flock ByteRange(short type, int64_t offset, int64_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = length;
  return range;
}

// True when a handle other than `fd`'s holds a lock on the share byte.
bool OthersHold(int fd, ShareByte byte, int* error) {
  struct flock probe = ByteRange(F_WRLCK, kShareLockBase + byte, 1);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    *error = errno;
    return false;
  }
  return probe.l_type != F_UNLCK;
}

// A share byte, and what a handle does or denies that makes it concern it.
struct ShareRule {
  bool FileAccess::*when;
  ShareByte byte;
};

// The access-by-share table: what a new handle does must not be denied by an
// open one, and what it denies must not be done by an open one.
constexpr ShareRule kConflicts[] = {
    {&FileAccess::read, kDeniesReadByte},
    {&FileAccess::write, kDeniesWriteByte},
    {&FileAccess::denyRead, kReadsByte},
    {&FileAccess::denyWrite, kWritesByte},
};

// What a handle announces about itself for later openers to check.
constexpr ShareRule kClaims[] = {
    {&FileAccess::read, kReadsByte},
    {&FileAccess::write, kWritesByte},
    {&FileAccess::denyRead, kDeniesReadByte},
    {&FileAccess::denyWrite, kDeniesWriteByte},
};

int CheckAndClaim(int fd, const FileAccess& access) {
  for (const ShareRule& rule : kConflicts) {
    if (!(access.*rule.when)) continue;
    int error = 0;
    if (OthersHold(fd, rule.byte, &error)) return EBUSY;
    if (error != 0) return error;
  }
  for (const ShareRule& claim : kClaims) {
    if (!(access.*claim.when)) continue;
    struct flock mark = ByteRange(F_RDLCK, kShareLockBase + claim.byte, 1);
    if (fcntl(fd, F_OFD_SETLK, &mark) != 0) return errno;
  }
  return 0;
}

// Takes the share reservation of `access` on `fd`. The whole-file flock keeps
// two openers from both checking before either has claimed; it is held only
// for that instant.
int Reserve(int fd, const FileAccess& access) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  const int result = CheckAndClaim(fd, access);
  flock(fd, LOCK_UN);
  return result;
}

// Another open file description of the file behind `fd`, reached through
// /proc so that it is the same file even when its name has moved on.
FileDescriptor Reopen(int fd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return FileDescriptor(open(self.c_str(), flags | O_CLOEXEC));
}

int OpenFlags(const FileAccess& access) {
  if (access.create) return O_RDWR | O_CREAT;
  if (access.read && access.write) return O_RDWR;
  return access.write ? O_WRONLY : O_RDONLY;
}

bool InShareBytes(int64_t offset, int64_t length) { return offset >= kShareLockBase - length + 1; }

// The generation of this process among its forks: a forked child counts one
// more than its parent at the fork, so no process has the generation of one
// it inherited a handle from. An atomic read where asking the system for the
// process id would cost a system call at every open and close. (Children
// made without fork's handlers, by posix_spawn or vfork, run nothing of ours
// before they exec.)
std::atomic<uint64_t> processGeneration{1};

uint64_t ThisProcess() {
  static const int counting =
      pthread_atfork(nullptr, nullptr, [] { processGeneration.fetch_add(1, std::memory_order_relaxed); });
  (void)counting;
  return processGeneration.load(std::memory_order_relaxed);
}

}  // namespace

int SharedFile::Open(const std::string& path, uint16_t mode, SharedFile* result) {
  FileAccess access;
  if (!DecodeOpenMode(mode, &access)) return EINVAL;
  const int flags = OpenFlags(access);
  SharedFile file;
  // A file to create is emptied only after the share modes allowed the open,
  // so that a refused creation leaves the file as it was. The open never
  // waits: a FIFO in a file's place would hold it until a writer came.
  file.fd_.reset(open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!file.fd_) return errno;
  file.exclusiveLocks_ = (flags & O_ACCMODE) == O_RDWR;
  struct stat status;
  if (fstat(file.fd_.get(), &status) != 0) return errno;
  // No file of the system is a FIFO or a socket, and reading one may wait
  // for ever.
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return EINVAL;
  if (fcntl(file.fd_.get(), F_SETFL, fcntl(file.fd_.get(), F_GETFL) & ~O_NONBLOCK) != 0) return errno;
  if (!S_ISREG(status.st_mode)) {
    // Devices, pipes and folders are not shared files: nothing is reserved,
    // and, as with O_TRUNC, nothing is emptied.
    *result = std::move(file);
    return 0;
  }
  // The locks need a descriptor that can read (the shared share locks) and
  // preferably write (exclusive byte locks); a handle opened with less gets
  // a second descriptor of the file for them.
  if (!file.exclusiveLocks_) {
    file.lockFd_ = Reopen(file.fd_.get(), O_RDWR);
    file.exclusiveLocks_ = static_cast<bool>(file.lockFd_);
    if (!file.lockFd_ && (flags & O_ACCMODE) == O_WRONLY) {
      file.lockFd_ = Reopen(file.fd_.get(), O_RDONLY);
      if (!file.lockFd_) return errno;
    }
  }
  file.opener_ = ThisProcess();
  if (const int error = Reserve(file.lockFd(), access); error != 0) return error;
  if (access.create && ftruncate(file.fd_.get(), 0) != 0) return errno;
  *result = std::move(file);
  return 0;
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    ReleaseLocks();
    fd_ = std::move(other.fd_);
    lockFd_ = std::move(other.lockFd_);
    exclusiveLocks_ = other.exclusiveLocks_;
    opener_ = std::exchange(other.opener_, 0);
  }
  return *this;
}

SharedFile::~SharedFile() {
  ReleaseLocks();
}

void SharedFile::ReleaseLocks() {
  // Closing the descriptors ends the locks only with the open file
  // description, which a forked child's copies keep. A child's own release
  // would end its opener's locks, so only the opener releases.
  if (opener_ == 0 || !fd_ || opener_ != ThisProcess()) return;
  struct flock whole = ByteRange(F_UNLCK, 0, 0);
  fcntl(lockFd(), F_OFD_SETLK, &whole);
}

int SharedFile::TryLock(int64_t offset, int64_t length) const {
  if (offset < 0 || length <= 0 || InShareBytes(offset, length)) return EINVAL;
  struct flock range = ByteRange(exclusiveLocks_ ? F_WRLCK : F_RDLCK, offset, length);
  if (fcntl(lockFd(), F_OFD_SETLK, &range) == 0) return 0;
  // POSIX lets a held range answer EACCES as well as EAGAIN; callers get one.
  return errno == EACCES ? EAGAIN : errno;
}

int SharedFile::Unlock(int64_t offset, int64_t length) const {
  if (offset < 0 || length <= 0 || InShareBytes(offset, length)) return EINVAL;
  struct flock range = ByteRange(F_UNLCK, offset, length);
  return fcntl(lockFd(), F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

}  // namespace qx
