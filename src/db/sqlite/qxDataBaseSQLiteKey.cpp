/*
 * Installs the encrypting wrapper's database key from a non-empty environment variable, or else
 * from an INI file, the one beside the program by default. A malformed key is wiped in place
 * before it is dropped and logged by its source only.
 */
#include "db/sqlite/qxDataBaseSQLiteKey.h"

#include <string.h>

#include <cstdlib>

#include "foundation/errors/errors.h"
#include "platform/files/Files.h"
#include "platform/files/IniFiles.h"
#include "platform/files/Paths.h"
#include "sqlite/CSQLite3Wrap.h"

namespace qx {

namespace {

// The key and where it came from; an empty key means none was found.
struct TKeySetting {
  std::string key;
  std::string source;  // where it came from, for the log
};

TKeySetting ReadKeySetting(const std::string& settingsFile) {
  // An empty environment value counts as unset and falls through to the file.
  if (const char* fromEnvironment = std::getenv(kDatabaseKeyVariable); fromEnvironment && *fromEnvironment)
    return {fromEnvironment, kDatabaseKeyVariable};
  const std::string file =
      settingsFile.empty() ? ExtractFilePath(ProgramPath()) + kDatabaseKeySettingsFile : settingsFile;
  // No file gives an empty key, which the caller treats as no key.
  if (!FileExists(file)) return {};
  return {TIniFile(file).ReadString(kDatabaseKeySection, kDatabaseKeyName, ""), file};
}

}  // namespace

void LoadDatabaseKeySetting(const std::string& settingsFile) {
  // Cleared first, so a key from an earlier call does not outlive a missing or malformed new one.
  CSQLite3Wrap::ClearDatabaseKey();
  TKeySetting setting = ReadKeySetting(settingsFile);
  if (setting.key.empty()) return;
  if (!CSQLite3Wrap::IsDatabaseKeyForm(setting.key)) {
    // Zeroed before the string frees its buffer, so the rejected key leaves no copy in freed
    // memory.
    explicit_bzero(setting.key.data(), setting.key.size());
    LogString(0, setting.source + ": the database key is malformed");
    return;
  }
  // Moved rather than copied, so no second buffer holds the key.
  CSQLite3Wrap::SetDatabaseKey(std::move(setting.key));
}

}  // namespace qx
