/*
 * Creates and names temporary files atomically with mkostemps, deletes files while treating
 * absence as success, and builds OS error texts by adding the system message after the caller's
 * arguments.
 */
#include "qxFileUt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files/Files.h"
#include "platform/text/Format.h"
#include "platform/files/OSError.h"
#include "platform/files/Paths.h"

namespace qx {

namespace {
constexpr std::string_view kTempSuffix = ".tmp";
}

std::string GetTempFolder() {
  const char* folder = std::getenv("TMPDIR");
  return IncludeTrailingPathDelimiter(folder && *folder ? folder : "/tmp");
}

std::string MakeTempFileName(std::string_view folder, std::string_view subFolder, std::string_view prefix) {
  std::string path = folder.empty() ? GetTempFolder() : ToSystemPath(folder);
  if (!subFolder.empty()) {
    path = IncludeTrailingPathDelimiter(path) + ToSystemPath(subFolder);
    ForceDirectories(path);
  }
  std::string name =
      IncludeTrailingPathDelimiter(path) + std::string(prefix) + "XXXXXX" + std::string(kTempSuffix);
  // mkostemps replaces the six X characters, keeps the 4-character suffix and creates the file
  // exclusively; the descriptor is closed at once, so only the name is returned.
  const int fd = mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) RaiseOSError(errno);
  close(fd);
  return name;
}

bool SafeDeleteFile(const std::string& fileName, bool silent) {
  struct stat st;
  // An absent file counts as deleted, also when it disappears between lstat and unlink.
  if (lstat(fileName.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (unlink(fileName.c_str()) == 0 || errno == ENOENT) return true;
  if (silent) return false;
  RaiseLastOSErrorFmt<EqxFileUtError>("Can not delete file %s due to error %s", {fileName});
}

std::string OSErrorText(int code, std::string_view format, ArrayOfConst args) {
  const std::string message = OSErrorMessage(code);
  // The system message becomes the last argument and fills the format's final %s in a single
  // formatting pass.
  std::vector<TVarRec> all(args.begin(), args.end());
  all.emplace_back(message);
  return Format(format, all);
}

}  // namespace qx
