// Test support: the SQLite driver core over each library, as the two
// registered drivers will use it, and a scope that starts the units the core
// needs.
#pragma once

#include <memory>

#include "db/qxDataBaseSQLite.h"
#include "foundation/errors.h"
#include "platform/Units.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/CSQLite3Wrap.h"
#include "sqlite/SQLite3.h"
#include "sqlite/SQLite3Wrap.h"

namespace qx::testing {

class PlainSQLiteDriver final : public TqxdbSQLite {
 public:
  static const PlainSQLiteDriver* Class() {
    static const PlainSQLiteDriver driver;
    return &driver;
  }
  const char* ClassName() const override { return "TPlainSQLiteDriver"; }
  const char* LibraryLabel() const override { return "sqlite3.dll"; }
  const TSQLite3Binding& Library() const override { return SQLite3(); }
  std::unique_ptr<TSQLite3Connection> NewConnection() const override {
    return std::make_unique<SQLite3Wrap::TSQLite3Database>();
  }
};

class CipherSQLiteDriver final : public TqxdbSQLite {
 public:
  static const CipherSQLiteDriver* Class() {
    static const CipherSQLiteDriver driver;
    return &driver;
  }
  const char* ClassName() const override { return "TCipherSQLiteDriver"; }
  const char* LibraryLabel() const override { return "sqlcipher.dll"; }
  const TSQLite3Binding& Library() const override { return CSQLite3(); }
  std::unique_ptr<TSQLite3Connection> NewConnection() const override {
    return std::make_unique<CSQLite3Wrap::TSQLite3Database>();
  }
};

// The units the core needs, started for one test.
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

}  // namespace qx::testing
