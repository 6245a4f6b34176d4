/*
 * Binds the plain connection class to the plain SQLite library and makes its errors raise
 * ESQLite3Error.
 */
#include "sqlite/SQLite3Wrap.h"

#include "sqlite/SQLite3.h"

namespace qx::SQLite3Wrap {

TSQLite3Database::TSQLite3Database(sqlite3* handle) : TSQLite3Connection(SQLite3(), handle) {}

void TSQLite3Database::RaiseError(std::string message) const {
  throw ESQLite3Error(std::move(message));
}

}  // namespace qx::SQLite3Wrap
