// File-system helpers: existence tests, folder creation, copying, whole-file
// reads. Paths are Linux paths (see Paths.h for texts in the Windows form).
// Every descriptor is opened close-on-exec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx {

// True for an existing file that is not a folder.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Creates the folder with every missing parent; true when it exists after.
bool ForceDirectories(const std::string& path);

// Copies the regular file `source` to `target`. With `failIfExists` an
// existing target is left untouched and the copy fails. Anything else than a
// regular file (a folder, a FIFO, a device) fails at once with EISDIR or
// EINVAL, never waiting for a FIFO's writer. On failure errno tells why and
// no partial target is left behind.
bool CopyFile(const std::string& source, const std::string& target, bool failIfExists);

// Creates a new, empty file named `prefix`, six random characters and
// `suffix` (in the folder that `prefix` names) and returns its path. The
// name is never one that existed: the file is created exclusively. Empty on
// failure, with errno telling why.
std::string CreateUniqueFile(const std::string& prefix, const std::string& suffix);

// Puts the file `source` in the place of `target` in one step, so that a
// crash leaves either the old target or the whole new one, never a part:
// the source's content reaches the disk first, then it is renamed over the
// target, then the folder's entry reaches the disk. The new target keeps
// the old one's permission bits. Both must be on one file system (EXDEV
// otherwise). On failure errno tells why and the target is untouched.
bool ReplaceFile(const std::string& source, const std::string& target);

// The whole content of the regular file `path`; the one way the system
// reads a whole file. Nothing but a regular file is read: a FIFO, a socket,
// a device or a folder in its place is refused at once (EINVAL, EISDIR),
// never waited for. The read takes what the file held when it was opened,
// and at most 64 KB that a writer adds meanwhile: a file that another
// process keeps growing does not keep the reader going. With `mode` (a read access with a share mode,
// FileSharing.h) the read takes part in the share modes as an open under
// that mode does (EBUSY when refused); without, it takes no part. No copy of
// the content is left in freed memory, so a caller that wipes the returned
// text leaves none behind. nullopt when the file cannot be read, with errno
// telling why.
std::optional<std::string> ReadWholeFile(const std::string& path,
                                         std::optional<uint16_t> mode = std::nullopt);

// The operating system's message for an error code (strerror).
std::string SysErrorMessage(int code);

}  // namespace qx
