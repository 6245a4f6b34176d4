#include "db/sqlite/qxDataBaseSQLiteOrvel.h"

#include "db/sqlite/qxDataBaseSQLiteKey.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/CSQLite3Wrap.h"

namespace qx::qxDataBaseSQLiteOrvel {

namespace {

// Keys db's connection again before an ATTACH. The key statement runs on
// the connection itself rather than through the statement cache, so that
// the key is never kept with the cached texts nor echoed by an error.
void KeyConnection(const std::string& db) {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  auto* connection = dynamic_cast<CSQLite3Wrap::TSQLite3Database*>(&entry->dbObject());
  if (!connection) throw EqxdbSQLiteError("TqxdbSQLiteOrvel: the database is not an encrypted one");
  connection->Key();
}

}  // namespace

const TqxdbSQLiteOrvel* TqxdbSQLiteOrvel::Class() {
  static const TqxdbSQLiteOrvel driver;
  return &driver;
}

bool TqxdbSQLiteOrvel::isDataBaseFile(const std::string& fileName) const {
  return fileStartsWith(fileName, "7DB3");
}

void TqxdbSQLiteOrvel::attachDataBase(const std::string& db, const std::string& fileName,
                                      const std::string& alias) const {
  KeyConnection(db);
  TqxdbSQLite::attachDataBase(db, fileName, alias);
}

void TqxdbSQLiteOrvel::attachDataBaseChecked(const std::string& db, const std::string& fileName,
                                             const std::string& alias) const {
  getTransactionManager(db)->CheckOtherThread(true);  // as executeQueryText checks
  KeyConnection(db);
  TqxdbSQLite::attachDataBaseChecked(db, fileName, alias);
}

const TSQLite3Binding& TqxdbSQLiteOrvel::Library() const {
  return CSQLite3();
}

std::unique_ptr<TSQLite3Connection> TqxdbSQLiteOrvel::NewConnection() const {
  return std::make_unique<CSQLite3Wrap::TSQLite3Database>();
}

void TqxdbSQLiteOrvel::RaiseDriverError(std::string message) const {
  throw EqxdbSQLiteError(std::move(message));
}

namespace {

void InitDriverUnit() {
  LoadDatabaseKeySetting();
  registerDriver("qx7", TqxdbSQLiteOrvel::Class());
}

}  // namespace

const UnitEntry qxDataBaseSQLiteOrvelUnit = {"qxDataBaseSQLiteOrvel", InitDriverUnit, nullptr};

}  // namespace qx::qxDataBaseSQLiteOrvel
