// Test support: a fixture over one SQLite driver with a database opened the
// way clients open it (openDataBase, so it has a transaction manager), and
// short forms of the driver's statement operations.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "db/sqlite/testing/SQLiteTestDrivers.h"
#include "platform/classes/StringList.h"
#include "platform/testing/TempDir.h"

namespace qx::testing {

inline constexpr const char* kTestDatabaseKey = "00112233445566778899aabbccddeeff";

// The lines of a script.
class Script final : public TStringList {
 public:
  Script(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) Add(line);
  }
};

template <class Driver>
class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  SQLiteDatabaseTest() { CSQLite3Wrap::SetDatabaseKey(kTestDatabaseKey); }

  static const TqxdbSQLite* driver() { return Driver::Class(); }
  // Opens `file` in the test's folder under `db`.
  void Open(const std::string& file = "a.db", const std::string& db = "db") {
    driver()->openDataBase(dir / file, "", db);
  }
  int32_t Run(const std::string& sql, ArrayOfConst args = {}, const std::string& db = "db") {
    return driver()->executeQueryText(db, Script{sql}, args);
  }
  Ref<IDataSetLink> Query(const std::string& sql, ArrayOfConst args = {}, const std::string& db = "db") {
    return driver()->executeQuery(db, Script{sql}, args);
  }
  // The first field of the first row, as text.
  std::string Value(const std::string& sql, ArrayOfConst args = {}, const std::string& db = "db") {
    Ref<IDataSetLink> rows = Query(sql, args, db);
    if (!rows->DataSet() || rows->DataSet()->IsEmpty()) return "<no row>";
    return (*rows->Fields())[0].AsString();
  }

  SQLiteCoreUnits units;
  ScopedTempDir dir;
};

using SQLiteDrivers = ::testing::Types<PlainSQLiteDriver, CipherSQLiteDriver>;

}  // namespace qx::testing
