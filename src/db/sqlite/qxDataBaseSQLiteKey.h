// The database key of the encrypted SQLite files as a setting: read from the
// settings file beside the program (qxDataBaseSQLite.ini, section
// [SQLCipher], value Key), or from the environment variable QX_SQLCIPHER_KEY,
// which wins when set. The encrypting driver's unit reads it at start-up.
//
// The key is checked to be 32 hexadecimal characters before it is used. It
// is never logged, shown or put into an exception message: a key of the
// wrong form is reported by where it came from only.
#pragma once

#include <string>

namespace qx {

inline constexpr const char* kDatabaseKeySettingsFile = "qxDataBaseSQLite.ini";
inline constexpr const char* kDatabaseKeySection = "SQLCipher";
inline constexpr const char* kDatabaseKeyName = "Key";
inline constexpr const char* kDatabaseKeyVariable = "QX_SQLCIPHER_KEY";

// Sets the encrypting wrapper's key from the setting. A missing or malformed
// key leaves none set, so encrypted opens are refused; a malformed one is
// logged ("<source>: the database key is malformed"). `settingsFile`: the
// file to read, the one beside the program when empty.
void LoadDatabaseKeySetting(const std::string& settingsFile = "");

}  // namespace qx
