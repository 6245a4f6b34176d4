#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FileDescriptor.h"
#include "FileSharing.h"

namespace qx {

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return false;
  if (DirectoryExists(trimmed)) return true;
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(trimmed.substr(0, slash))) return false;
  return mkdir(trimmed.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(trimmed));
}

namespace {
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

bool CopyFile(const std::string& source, const std::string& target, bool failIfExists) {
  // Opened without blocking: a FIFO would otherwise hold us until a writer
  // came. Only a regular file is copied; a FIFO or a device (which may never
  // end, as /dev/zero) is refused after the open.
  FileDescriptor in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
  FileDescriptor out(open(target.c_str(), flags, st.st_mode & 0777));
  if (!out) return false;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if ((n < 0 && errno != EINTR) || (n > 0 && !WriteAll(out.get(), buf, static_cast<size_t>(n)))) {
      const int saved = errno;
      out.reset();
      unlink(target.c_str());
      errno = saved;
      return false;
    }
  }
  return out.close() == 0;
}

std::string CreateUniqueFile(const std::string& prefix, const std::string& suffix) {
  std::string path = prefix + "XXXXXX" + suffix;
  FileDescriptor fd(mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return {};
  if (fd.close() != 0) {
    const int saved = errno;
    unlink(path.c_str());
    errno = saved;
    return {};
  }
  return path;
}

namespace {
// The folder that holds `path`, as open(2) takes it.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

bool ReplaceFile(const std::string& source, const std::string& target) {
  FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat old;
  if (stat(target.c_str(), &old) == 0 && fchmod(in.get(), old.st_mode & 07777) != 0) return false;
  if (fsync(in.get()) != 0 || in.close() != 0) return false;
  if (rename(source.c_str(), target.c_str()) != 0) return false;
  // The rename is done; a folder whose entry cannot be flushed (some file
  // systems refuse fsync on folders) still holds the new file.
  FileDescriptor folder(open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
  return true;
}

namespace {

// What a whole-file read takes beyond the size the file had when it was
// opened.
constexpr size_t kGrowthAllowance = 64 * 1024;

// Grows `text` to `capacity` bytes of room, wiping the buffer it leaves.
void GrowWiping(std::string& text, size_t used, size_t capacity) {
  std::string larger(capacity, '\0');
  memcpy(larger.data(), text.data(), used);
  explicit_bzero(text.data(), text.size());
  text.swap(larger);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, std::optional<uint16_t> mode) {
  SharedFile shared;
  FileDescriptor plain;
  if (mode) {
    if (const int error = SharedFile::Open(path, *mode, &shared); error != 0) {
      errno = error;
      return std::nullopt;
    }
  } else {
    plain.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!plain) return std::nullopt;
  }
  const int fd = mode ? shared.fd() : plain.get();
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  if (!mode && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return std::nullopt;
  // The file as it was at the open: its size then, and what a writer adds
  // while the read runs (or a file that tells no size, as in /proc, holds),
  // up to kGrowthAllowance more. A file that another process keeps growing
  // would otherwise keep the reader going for as long as it grows.
  const size_t limit = static_cast<size_t>(st.st_size) + kGrowthAllowance;
  // Read straight into the text, one byte more than the size so that the end
  // is seen; a file that grew meanwhile gets more room.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  while (used < limit) {
    if (used == text.size()) GrowWiping(text, used, std::min(text.size() * 2, limit));
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      explicit_bzero(text.data(), text.size());
      errno = saved;
      return std::nullopt;
    }
    used += static_cast<size_t>(n);
  }
  explicit_bzero(text.data() + used, text.size() - used);
  text.resize(used);  // shrinking keeps the buffer
  return std::optional<std::string>(std::move(text));
}

std::string SysErrorMessage(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may not be in buf.
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace qx
