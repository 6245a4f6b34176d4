// Unit `CSQLite3`: the binding of the encrypting SQLite library (SQLCipher).
//
// The library's file name is a setting, "libsqlcipher.so.0" by default, the
// build that scripts/setup.sh makes and the build places beside the program.
// It loads beside the plain library without meeting it (both are loaded
// RTLD_LOCAL, and the cipher library binds its own symbols to itself).
#pragma once

#include <string>

#include "sqlite/SQLite3Binding.h"

namespace qx {

inline constexpr const char* kCSQLite3DefaultLibraryName = "libsqlcipher.so.0";

TCSQLite3Binding& CSQLite3();

// REQUIRES: called before the library is loaded.
void SetCSQLite3LibraryName(std::string fileName);
std::string CSQLite3LibraryName();

}  // namespace qx
