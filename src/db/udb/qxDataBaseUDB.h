// The driver of UDB files (registered as "udb"), with its version manager.
//
// The driver has no SQL. It opens UDB files as TUdbFile components whose
// alias is the database name (the engine's list of files is its registry)
// and hands tables out as datasets. Its one "query" is the creation script
// of a database announced with createDataBase: such a database stays
// pending (no file is opened) from createDataBase until it is closed, and
// executeQuery on it writes the file the script describes.
//
// The pending list is process-wide and guarded by a lock; open files and
// tables belong to the thread that uses them.
#pragma once

#include <string>

#include "db/qxDataBaseIntf.h"
#include "db/udb/qxdbCopier.h"
#include "platform/classes/Interfaced.h"
#include "udb/script/UpgdInt.h"

namespace qx {

class TqxdbUDB final : public TQXDBIntf {
 public:
  static const TqxdbUDB* Class();

  const char* ClassName() const override { return "TqxdbUDB"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  // Only records the file and password as pending; writes nothing.
  void createDataBase(const std::string& fileName, const std::string& password) const override;
  // A pending file gets the database name (the passwords must agree);
  // any other file is opened under the alias db. A failing open leaves
  // nothing behind.
  void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const override;
  // Forgets a pending db; otherwise frees (closes) the file of alias db.
  void closeQXDataBase(const std::string& db) const override;
  // Writes the pending database's file from the creation script `lines`;
  // any script error raises with the script's message. Always a nil link.
  Ref<IDataSetLink> executeQuery(const std::string& db, const TStringList& lines,
                                 ArrayOfConst args) const override;
  // Whether the file is longer than 4 bytes and starts with the UDB magic.
  bool isDataBaseFile(const std::string& fileName) const override;
  // The table, opened at its first record, in a dataset that owns it, in a
  // link that owns the dataset.
  Ref<IDataSetLink> openTable(const std::string& db, const std::string& tableName) const override;
  // The names of the table's key fields, in order.
  void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const override;
  // The file's table names in table order; empty when db is not open.
  void getTableList(const std::string& db, const std::string& schema, TStringList& names) const override;
  bool findKey(const std::string& db, TDataSet* dataSet, std::span<const int32_t> keyValues) const override;
  Ref<IQXDBVersionManager> getVersionManager(const std::string& db) const override;

  // The console hook of creation runs: the answer is the filled message;
  // errors (kind 6) and fatal messages (kind 7) raise Exception with it.
  static void RaisingConsoleHook(int32_t kind, std::string_view format, ArrayOfConst args,
                                 std::string& answer);

 private:
  TqxdbUDB() = default;
  ~TqxdbUDB() = default;
};

// Versions of references database files, kept in the table "Version"
// (UDBName, NUMBER, MINCOMPATIBLE, CRC) of one UDB database. Only the two
// file-version operations are offered; the others fail the assertion
// "Not implemented; use SQLite databases".
class TqxdbUDBVersionManager final : public TFileVersionManager {
 public:
  using TFileVersionManager::TFileVersionManager;

  // (-1, 0, 0) when the name has no record or anything fails; never raises.
  // Without a field "UDBName" the first record answers for every name.
  void getRefsDataBaseFileVersion(const std::string& name, TQXDBVersion& version) override;
  // Edits the name's record or appends one; a failure cancels and raises.
  void setRefsDataBaseFileVersion(const std::string& name, const TQXDBVersion& version) override;
};

// The copier between two UDB files (registered for TqxdbUDB->TqxdbUDB):
// copies the named tables into the destination's tables of those names.
class TQXDBCopier4UDB final : public TQXDBCopierPlus {
 public:
  static const TQXDBCopier4UDB* Class();

  const char* ClassName() const override { return "TQXDBCopier4UDB"; }

  // False, touching nothing, when either file is not a UDB file; raises
  // EQXDBIntfUnsupportedDbFormat for a file of no registered format and
  // passes on failures of opening or copying.
  bool Copy(const std::string& sourceFile, const std::string& sourcePassword, const TStringList* tables,
            const std::string& destinationPassword, const std::string& destinationFile) const override;

 private:
  TQXDBCopier4UDB() = default;
  ~TQXDBCopier4UDB() = default;
};

// Registers the driver ("udb") and its copier and makes the pending list. Starts after
// the database interface's unit.
extern const UnitEntry qxDataBaseUDBUnit;

}  // namespace qx
