// File-system helpers: existence tests, folder creation, copying, whole-file
// reads. Paths are Linux paths (see Paths.h for texts in the Windows form).
// Every descriptor is opened close-on-exec.
#pragma once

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

// The whole content, or nullopt when the file cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// The operating system's message for an error code (strerror).
std::string SysErrorMessage(int code);

}  // namespace qx
