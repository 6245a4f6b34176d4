// Unit `qxDataBaseSQLiteOrvel`: the driver "qx7" over the encrypting SQLite
// library ("sqlcipher.dll", CSQLite3Wrap) for encrypted database files,
// which begin with "7DB3". Every connection it opens is keyed with the
// database key; attaching a file keys the connection again first. Commit and
// rollback work from any thread.
#pragma once

#include "db/sqlite/qxDataBaseSQLite.h"
#include "platform/processes/Units.h"

namespace qx::qxDataBaseSQLiteOrvel {

QX_DECLARE_EXCEPTION(EqxdbSQLiteError, Exception);

class TqxdbSQLiteOrvel final : public TqxdbSQLite {
 public:
  static const TqxdbSQLiteOrvel* Class();

  const char* ClassName() const override { return "TqxdbSQLiteOrvel"; }
  const TQXDBIntf* ClassParent() const override { return TqxdbSQLite::Class(); }
  // Files that begin with "7DB3".
  bool isDataBaseFile(const std::string& fileName) const override;
  // Run "pragma key" with the database key first (through
  // executeQueryDirect, or executeQueryText for the checked form).
  void attachDataBase(const std::string& db, const std::string& fileName, const std::string& alias) const override;
  void attachDataBaseChecked(const std::string& db, const std::string& fileName,
                             const std::string& alias) const override;

  const char* LibraryLabel() const override { return "sqlcipher.dll"; }
  const TSQLite3Binding& Library() const override;
  std::unique_ptr<TSQLite3Connection> NewConnection() const override;
  [[noreturn]] void RaiseDriverError(std::string message) const override;

 private:
  TqxdbSQLiteOrvel() = default;
};

// Start-up sets the database key from its setting, then registers the driver
// under "qx7".
extern const UnitEntry qxDataBaseSQLiteOrvelUnit;

}  // namespace qx::qxDataBaseSQLiteOrvel
