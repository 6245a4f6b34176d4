// The driver of client-dataset container files (registered as "xml"). Opening
// a database reads its whole file into a container (clibase.h) and closes the
// file; tables are handed out as dataset links over the container's tables.
// Nothing is ever written back: changes live until the database is closed.
// Queries are not supported, and the index operations serve client-dataset
// tables only.
//
// The driver's registry holds one line "db=file name" per open database with
// its container. A name that is open already cannot be opened again until it
// is closed: its tables may still be in use. Operations on a name that is not
// open (other than closing, which raises the list's index error) raise
// EClientDataBaseException.
//
// Nothing is locked: the registry and the containers are for one thread at a
// time.
#pragma once

#include "clibase.h"
#include "db/qxDataBaseIntf.h"

namespace qx {

class TqxdbXML final : public TQXDBIntf {
 public:
  static const TqxdbXML* Class();

  const char* ClassName() const override { return "TqxdbXML"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }

  int32_t internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                   ArrayOfConst args) const override;
  int32_t internalListdbQueryParam(const std::string& db, const TStringList& lines,
                                   TStringList& names) const override;
  void openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const override;
  void closeQXDataBase(const std::string& db) const override;
  // Whether the file is longer than 19 bytes and starts with
  // '<?xml version="1.0"'.
  bool isDataBaseFile(const std::string& fileName) const override;
  // Creates (or overwrites) the file with an empty container in the default
  // table kind's format; the password is ignored.
  void createDataBase(const std::string& fileName, const std::string& password) const override;
  void createTable(const std::string& db, const std::string& tableName,
                   const TFieldDefs& fieldDefs) const override;
  void setTableIndexFields(const std::string& db, TDataSet* dataSet,
                           const TStringList& fields) const override;
  void getTableIndex(const std::string& db, TDataSet* dataSet, TStringList& fields) const override;
  // Appends the table names in order; the schema is ignored.
  void getTableList(const std::string& db, const std::string& schema, TStringList& names) const override;
  // A link (not owning) over the table's dataset; nil when there is none.
  Ref<IDataSetLink> openTable(const std::string& db, const std::string& tableName) const override;

  // The container of an open database.
  static TClientDataBase& Container(const std::string& db);

 private:
  TqxdbXML() = default;
  ~TqxdbXML() = default;
};

// Registers the driver and makes its registry; the shut-down frees the
// registry but not the containers still open. Starts after the database
// interface's unit.
extern const UnitEntry qxDataBaseXMLUnit;

}  // namespace qx
