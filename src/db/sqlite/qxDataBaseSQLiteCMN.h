// Unit `qxDataBaseSQLiteCMN`: the driver "sql" over the plain SQLite library
// ("sqlite3.dll", SQLite3Wrap) for plain SQLite database files. Commit and
// rollback are refused on a thread other than the one that began the
// transaction.
#pragma once

#include "db/sqlite/qxDataBaseSQLite.h"
#include "platform/processes/Units.h"

namespace qx::qxDataBaseSQLiteCMN {

QX_DECLARE_EXCEPTION(EqxdbSQLiteError, Exception);

class TqxdbSQLiteCMN final : public TqxdbSQLite {
 public:
  static const TqxdbSQLiteCMN* Class();

  const char* ClassName() const override { return "TqxdbSQLiteCMN"; }
  const TQXDBIntf* ClassParent() const override;
  // Files that begin with "SQLite format 3".
  bool isDataBaseFile(const std::string& fileName) const override;

  const char* LibraryLabel() const override { return "sqlite3.dll"; }
  const TSQLite3Binding& Library() const override;
  std::unique_ptr<TSQLite3Connection> NewConnection() const override;
  [[noreturn]] void RaiseDriverError(std::string message) const override;

 private:
  TqxdbSQLiteCMN() = default;
};

// Start-up registers the driver under "sql".
extern const UnitEntry qxDataBaseSQLiteCMNUnit;

}  // namespace qx::qxDataBaseSQLiteCMN
