// Test support: the two SQLite drivers under the names the tests use, and a
// scope that starts the units the drivers need.
#pragma once

#include <memory>

#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteCMN.h"
#include "db/sqlite/qxDataBaseSQLiteOrvel.h"
#include "foundation/errors/errors.h"
#include "platform/processes/Units.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/CSQLite3Wrap.h"
#include "sqlite/SQLite3.h"
#include "sqlite/SQLite3Wrap.h"

namespace qx::testing {

using PlainSQLiteDriver = qxDataBaseSQLiteCMN::TqxdbSQLiteCMN;
using CipherSQLiteDriver = qxDataBaseSQLiteOrvel::TqxdbSQLiteOrvel;

// The units the drivers need, started for one test. The drivers themselves
// are not registered: a test that needs the registry starts
// SQLiteDriverUnits.
class SQLiteCoreUnits {
 public:
  SQLiteCoreUnits() : runner_(Units()) {}

 private:
  static std::span<const UnitEntry> Units() {
    static const UnitEntry units[] = {errorsUnit, qxDataBaseIntfUnit, CSQLite3Wrap::CSQLite3WrapUnit,
                                      qxDataBaseSQLiteUnit};
    return units;
  }
  UnitRunner runner_;
};

// The units as the program starts them, with both drivers registered.
class SQLiteDriverUnits {
 public:
  SQLiteDriverUnits() : runner_(Units()) {}

 private:
  static std::span<const UnitEntry> Units() {
    static const UnitEntry units[] = {errorsUnit,
                                      qxDataBaseIntfUnit,
                                      qxDataBaseSQLiteUnit,
                                      CSQLite3Wrap::CSQLite3WrapUnit,
                                      qxDataBaseSQLiteCMN::qxDataBaseSQLiteCMNUnit,
                                      qxDataBaseSQLiteOrvel::qxDataBaseSQLiteOrvelUnit};
    return units;
  }
  UnitRunner runner_;
};

}  // namespace qx::testing
