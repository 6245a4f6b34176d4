// Unit `DBCheckUtils`: the external database-check library. A database's
// configuration may name the library (IQXDBCheckLibrary); the SQLite drivers
// load it once, by that absolute path only, and call its
// "CheckDatabaseByHandle" with the database's connection handle. The library
// stays loaded until the process ends and serves every database.
//
// The library's entry (C calling convention):
//   int32_t CheckDatabaseByHandle(sqlite3* db, const char* options /* always "" */,
//                                 int32_t* failedIndex, const char** message, const char** sql);
// 0 when the database passed; otherwise the index, message and SQL of the
// failing check, which stay valid until the next call.
//
// Thread-safety: loading is serialised; the entries may be called from any
// thread once loaded.
#pragma once

#include <cstdint>
#include <string>

#include "platform/classes/Interfaced.h"

struct sqlite3;

namespace qx {

// What a database configuration answers to name its check library.
class IQXDBCheckLibrary : public virtual IInterface {
 public:
  virtual void CheckLibraryPath(std::string& path) = 0;
};

using TCheckDatabaseByHandle = int32_t (*)(sqlite3* db, const char* options, int32_t* failedIndex,
                                           const char** message, const char** sql);

// Loads the library at `path` and binds "CheckDataBase", "CheckDatabaseByHandle"
// and "DONEDLL" (a missing one stays null). A path that is not absolute is
// never loaded, so that no search can substitute another library. False
// when nothing loaded; `error` then says why.
bool LoadCheckLibrary(const std::string& path, std::string* error = nullptr);
bool IsCheckLibraryLoaded();
// The bound "CheckDatabaseByHandle", or null.
TCheckDatabaseByHandle CheckDatabaseByHandleEntry();

}  // namespace qx
