// What the SQLite driver core installs on every connection it opens: the
// five SQL functions and the update hook that reports row changes. Part of
// unit `qxDataBaseSQLite`.
#pragma once

#include "db/sqlite/qxDataBaseSQLite.h"

namespace qx {

// Registers the SQL functions; their results are not examined (a function
// that could not be registered fails the statement that calls it).
void RegisterSQLFunctions(TSQLite3Connection& connection);
// Reports the connection's row changes to `entry`, which must outlive the
// connection (an entry closes its connection before it goes).
void InstallUpdateHook(TSQLite3Connection& connection, TSQLiteBaseInfo* entry);

}  // namespace qx
