// Unit `SQLite3`: the binding of the plain SQLite library.
//
// The library's file name is a setting, "libsqlite3.so.0" by default (the
// system's own SQLite). Every entry is bound on its first call, as
// SQLite3Binding.h describes; nothing is loaded before.
#pragma once

#include <string>

#include "sqlite/SQLite3Binding.h"

namespace qx {

inline constexpr const char* kSQLite3DefaultLibraryName = "libsqlite3.so.0";

TSQLite3Binding& SQLite3();

// REQUIRES: called before the library is loaded.
void SetSQLite3LibraryName(std::string fileName);
std::string SQLite3LibraryName();

}  // namespace qx
