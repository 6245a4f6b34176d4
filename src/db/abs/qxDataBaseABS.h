// The driver of the embedded database pack's files (registered as "abs"),
// with its version manager.
//
// Every database the driver opens is a database object of the pack's
// default session, found again by its database name (ASCII case ignored):
// the session is the driver's only registry, and the driver keeps no state
// of its own. A table's UDB key is its index "UDBSortIndex". Queries are the
// pack's SQL with named parameters, filled in order from the arguments.
//
// The driver takes no locks: transactions are serialised per database by
// the transaction manager, and database objects may be shared by threads as
// the pack allows. Tables and queries handed out belong to one thread.
#pragma once

#include <string>

#include "db/qxDataBaseIntf.h"
#include "platform/classes/Interfaced.h"

namespace qx {

namespace absdb {
class TABSDatabase;
}

class TqxdbABS final : public TQXDBIntf {
 public:
  static const TqxdbABS* Class();

  const char* ClassName() const override { return "TqxdbABS"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  // Runs the lines as one query with the arguments as its parameters;
  // returns the rows it changed.
  int32_t internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                   ArrayOfConst args) const override;
  // An open database name is only connected again, whatever the
  // configuration says. Otherwise the configuration's file text is "path" or
  // "path,multiusers" (pieces split at "," and not trimmed; a piece equal to
  // "multiusers", case ignored, opens the file multi-user). A failing open
  // leaves nothing behind.
  void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const override;
  // Frees the database object; nothing when there is none.
  void closeQXDataBase(const std::string& db) const override;
  // Operations 6 to 9 fail an assertion when db is not a database object of
  // the default session. Commits reach the disk.
  void InternalStartTransaction(const std::string& db) const override;
  void InternalCommit(const std::string& db) const override;
  void InternalRollback(const std::string& db) const override;
  bool InternalIsInTransaction(const std::string& db) const override;
  Ref<IQXDatabaseConfig> getDataBaseConfig(const std::string& db) const override;
  void setDataBaseConfig(const std::string& db, const Ref<IInterface>& config) const override;
  // Whether the file is longer than 16 bytes and starts with the pack's
  // signature. A file that cannot be opened raises EFOpenError.
  bool isDataBaseFile(const std::string& fileName) const override;
  // Makes the file with the password and a page size of 8192 bytes.
  void createDataBase(const std::string& fileName, const std::string& password) const override;
  // Makes the table with the definitions' names, types and sizes, in order.
  void createTable(const std::string& db, const std::string& tableName,
                   const TFieldDefs& fieldDefs) const override;
  // Opens the table (of the pack; an assertion otherwise) and adds the index
  // "UDBSortIndex" over the fields; an empty list adds none.
  void setTableIndexFields(const std::string& db, TDataSet* dataSet,
                           const TStringList& fields) const override;
  // The list := the fields of the table's "UDBSortIndex", empty without one.
  void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const override;
  // Name=value lines: filename, password, multiusr ("-1"/"0"),
  // crypto_algorithm, page_size, page_count_in_extent, max_connections.
  // Raises Exception for a database name that is not open.
  void qxDataBaseInfo(const std::string& db, TStringList& info) const override;
  Ref<IQXDBVersionManager> getVersionManager(const std::string& db) const override;
  // Not available for these files: always raises Exception.
  void backupDataBase(const std::string& db, const std::string& fileName) const override;
  // The query's rows, opened, in a link that owns the query.
  Ref<IDataSetLink> executeQuery(const std::string& db, const TStringList& lines,
                                 ArrayOfConst args) const override;
  // The list := the database's table names; empty when it is not open.
  void getTableList(const std::string& db, const std::string& schema, TStringList& names) const override;
  // The table, not opened, in a link that owns it.
  Ref<IDataSetLink> openTable(const std::string& db, const std::string& tableName) const override;
  // The UDB key search (findKeyLikeUDB) under "UDBSortIndex".
  bool findKey(const std::string& db, TDataSet* dataSet, std::span<const int32_t> keyValues) const override;
  // Deletes every row of the table.
  void ClearTable(const std::string& db, const std::string& tableName) const override;

  // The default session's database object of that name, or null.
  static absdb::TABSDatabase* FindDatabase(const std::string& db);

 private:
  TqxdbABS() = default;
  ~TqxdbABS() = default;
};

// Versions of references database files, kept in the table "VERSION"
// (UDBName, NUMBER, MINCOMPATIBLE and an optional CRC) of one database.
// Only the two file-version operations are offered; the others fail the
// assertion "Not implemented; use SQLite databases".
class TqxdbABSVersionManager final : public TFileVersionManager {
 public:
  using TFileVersionManager::TFileVersionManager;

  // (-1, 0, 0) when no row has the name (ASCII case ignored); the minimum
  // and the CRC stay 0 when the table lacks their columns.
  void getRefsDataBaseFileVersion(const std::string& name, TQXDBVersion& version) override;
  // Writes the name's row: its own row when there is one, else the last row
  // when that has an empty name, else a new row. A failure cancels the
  // change and is raised again.
  void setRefsDataBaseFileVersion(const std::string& name, const TQXDBVersion& version) override;
};

// Registers the driver ("abs") and its copier for copies between two of the
// pack's files. Starts after the database interface's unit.
extern const UnitEntry qxDataBaseABSUnit;

}  // namespace qx
