/*
 * Supplies the plain SQLite driver: one shared instance, its parent driver, file recognition by
 * header, the library binding, new wrapped connections and its own exception type. The driver is
 * registered when the unit starts.
 */
#include "db/sqlite/qxDataBaseSQLiteCMN.h"

#include "sqlite/SQLite3.h"
#include "sqlite/SQLite3Wrap.h"

namespace qx::qxDataBaseSQLiteCMN {

const TqxdbSQLiteCMN* TqxdbSQLiteCMN::Class() {
  // A function-local static is built once, on the first call, so every caller and the registry
  // share one address.
  static const TqxdbSQLiteCMN driver;
  return &driver;
}

const TQXDBIntf* TqxdbSQLiteCMN::ClassParent() const {
  return TqxdbSQLite::Class();
}

bool TqxdbSQLiteCMN::isDataBaseFile(const std::string& fileName) const {
  return fileStartsWith(fileName, "SQLite format 3");
}

const TSQLite3Binding& TqxdbSQLiteCMN::Library() const {
  return SQLite3();
}

std::unique_ptr<TSQLite3Connection> TqxdbSQLiteCMN::NewConnection() const {
  return std::make_unique<SQLite3Wrap::TSQLite3Database>();
}

void TqxdbSQLiteCMN::RaiseDriverError(std::string message) const {
  throw EqxdbSQLiteError(std::move(message));
}

namespace {

void InitDriverUnit() {
  registerDriver("sql", TqxdbSQLiteCMN::Class());
}

}  // namespace

const UnitEntry qxDataBaseSQLiteCMNUnit = {"qxDataBaseSQLiteCMN", InitDriverUnit, nullptr};

}  // namespace qx::qxDataBaseSQLiteCMN
