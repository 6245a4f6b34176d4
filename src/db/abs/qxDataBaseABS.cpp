/*
 * Adapts the ABS engine's database, table and query objects to the driver interface, and is
 * registered under "abs" with its own copier when the unit starts. Each database is looked up by
 * name in the engine's default session: openQXDataBase puts one there, and the transaction and
 * info methods expect it to be there already. The sort index is created by setTableIndexFields,
 * then read back by getTableIndex and selected by findKey, always under one fixed index name. The
 * version manager reads the Version table through executeQuery and writes it through openTable.
 */
#include "qxDataBaseABS.h"

#include <algorithm>

#include "db/abs/qxDataBaseABSCopier.h"
#include "udb/abs/absasudbFindKey.h"
#include "foundation/collections/strLstUT.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"
#include "standins/absdb/ABSFile.h"
#include "standins/absdb/ABSQuery.h"

namespace qx {

using absdb::TABSDatabase;
using absdb::TABSQuery;
using absdb::TABSTable;

namespace {

// setTableIndexFields, getTableIndex and findKey all depend on this one name, so a change here
// hides indexes that were created under the old name.
constexpr const char* kSortIndexName = "UDBSortIndex";
// Used only by createDataBase; databases opened through openQXDataBase keep whatever page size
// they were created with.
constexpr int32_t kCreatedPageSize = 8192;

// Fails the assertion with the caller's message when the session holds no database named db, so a
// transaction call made before openQXDataBase fails here.
TABSDatabase& ExistingDatabase(const std::string& db, std::string_view assertion) {
  TABSDatabase* database = TqxdbABS::FindDatabase(db);
  QX_ASSERT(database != nullptr, assertion);
  return *database;
}

// Any dataset that is not a TABSTable fails the assertion, so these methods only accept datasets
// created by this driver.
TABSTable& CheckedTable(TDataSet* dataSet, std::string_view assertion) {
  auto* table = dynamic_cast<TABSTable*>(dataSet);
  QX_ASSERT(table != nullptr, assertion);
  return *table;
}

// A table object of db, not opened. Its component name is the table name
// where that is a valid component name (a table name need not be one).
TOwned<TABSTable> TableObject(const std::string& db, const std::string& tableName) {
  TOwned<TABSTable> table(new TABSTable(nullptr));
  table->SetDatabaseName(db);
  table->SetTableName(tableName);
  // Not every table name is a valid identifier (for example, one with a space in it), and such
  // tables keep the default component name.
  if (IsValidIdent(tableName)) table->SetName(tableName);
  return table;
}

// A query of db with the lines as its text and the arguments, in order, as
// its parameters.
TOwned<TABSQuery> QueryObject(const std::string& db, const TStringList& lines, ArrayOfConst args) {
  TOwned<TABSQuery> query(new TABSQuery(nullptr));
  query->SetDatabaseName(db);
  query->SetSQL(lines.Text());
  TQXDBIntf::queryParamToParamsCollection(args, query->Params());
  return query;
}

// Starts at piece 1 because piece 0 is the file name: "data.abs,MultiUsers" gives true, but
// "multiusers" on its own is taken as the file name and gives false.
bool HasMultiUserPiece(const TStringList& pieces) {
  for (int32_t i = 1; i < pieces.Count(); ++i)
    if (SameText(pieces.Strings(i), "multiusers")) return true;
  return false;
}

void StartUnit() {
  registerDriver("abs", TqxdbABS::Class());
  registerCopier(TqxdbABS::Class(), TqxdbABS::Class(), TQXDBCopier4ABS::Class());
}

void FinishUnit() {}

}  // namespace

const UnitEntry qxDataBaseABSUnit = {"qxDataBaseABS", StartUnit, FinishUnit};

const TqxdbABS* TqxdbABS::Class() {
  static const TqxdbABS driver;
  return &driver;
}

TABSDatabase* TqxdbABS::FindDatabase(const std::string& db) {
  return absdb::DefaultSession().FindDatabase(db);
}

int32_t TqxdbABS::internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                           ArrayOfConst args) const {
  TOwned<TABSQuery> query = QueryObject(db, lines, args);
  query->ExecSQL();
  return query->RowsAffected();
}

// A database already in the session is reopened, which avoids creating a second one under the same
// name.
void TqxdbABS::openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const {
  if (TABSDatabase* existing = FindDatabase(db)) {
    existing->Open();
    return;
  }
  TStringList pieces;
  // The configured file name is split at commas into the file itself followed by options; an empty
  // name leaves no pieces and an empty file name.
  splitString(pieces, config->FileName(), ',');
  TOwned<TABSDatabase> database(new TABSDatabase(nullptr));
  database->SetDatabaseFileName(pieces.Count() > 0 ? pieces.Strings(0) : std::string());
  database->SetDatabaseName(db);
  database->SetPassword(config->Password());
  database->SetSilentMode(true);
  database->SetMultiUser(HasMultiUserPiece(pieces));
  database->Open();
  // Ownership is released only after Open succeeds; if Open throws, the TOwned still holds the
  // database and frees it.
  database.release();  // the default session holds it from now on
}

void TqxdbABS::closeQXDataBase(const std::string& db) const {
  FreeObject(FindDatabase(db));
}

void TqxdbABS::InternalStartTransaction(const std::string& db) const {
  ExistingDatabase(db, "TqxdbABS.InternalStartTransaction: database not found").StartTransaction();
}

void TqxdbABS::InternalCommit(const std::string& db) const {
  ExistingDatabase(db, "TqxdbABS.InternalCommit: database not found").Commit(true);
}

void TqxdbABS::InternalRollback(const std::string& db) const {
  ExistingDatabase(db, "TqxdbABS.InternalRollback: database not found").Rollback();
}

bool TqxdbABS::InternalIsInTransaction(const std::string& db) const {
  return ExistingDatabase(db, "TqxdbABS.InternalIsInTransaction: database not found").InTransaction();
}

Ref<IQXDatabaseConfig> TqxdbABS::getDataBaseConfig(const std::string&) const {
  return nullptr;
}

void TqxdbABS::setDataBaseConfig(const std::string&, const Ref<IInterface>&) const {}

bool TqxdbABS::isDataBaseFile(const std::string& fileName) const {
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  // The file must be longer than the signature; for an n-byte signature it needs at least n+1
  // bytes, so shorter files are refused before any read.
  if (file.GetSize() <= static_cast<int64_t>(absdb::kABSSignature.size())) return false;
  std::string head(absdb::kABSSignature.size(), '\0');
  file.ReadBuffer(head.data(), static_cast<int32_t>(head.size()));
  return head == absdb::kABSSignature;
}

void TqxdbABS::createDataBase(const std::string& fileName, const std::string& password) const {
  TOwned<TABSDatabase> database(new TABSDatabase(nullptr));
  database->SetDatabaseFileName(fileName);
  database->SetDatabaseName(fileName);
  database->SetPassword(password);
  database->SetPageSize(kCreatedPageSize);
  database->SetSilentMode(true);
  database->CreateDatabase();
}

void TqxdbABS::createTable(const std::string& db, const std::string& tableName,
                           const TFieldDefs& fieldDefs) const {
  TOwned<TABSTable> table = TableObject(db, tableName);
  for (int32_t i = 0; i < fieldDefs.Count(); ++i) {
    const TFieldDef& def = fieldDefs.Items(i);
    table->FieldDefs().Add(def.Name, def.DataType, def.Size);
  }
  table->CreateTable();
}

void TqxdbABS::setTableIndexFields(const std::string&, TDataSet* dataSet, const TStringList& fields) const {
  TABSTable& table = CheckedTable(dataSet, "TqxdbABS.setTableIndexFields: invalid dataset type");
  table.Open();
  // With an empty field list the table is still opened, but no index is added, so getTableIndex
  // then returns no fields.
  if (fields.Count() > 0) table.AddIndex(kSortIndexName, joinStrings(fields, ";"));
}

void TqxdbABS::getTableIndex(const std::string&, TDataSet* dataSet, TStringList& fields) const {
  TABSTable& table = CheckedTable(dataSet, "TqxdbABS.getTableIndex: invalid dataset type");
  fields.Clear();
  table.Open();
  const int32_t index = table.IndexDefs().IndexOf(kSortIndexName);
  // The fields were joined with ';' in setTableIndexFields and are split back here; the list stays
  // empty when the index is missing.
  if (index >= 0) splitString(fields, table.IndexDefs().Items(index).Fields, ';');
}

void TqxdbABS::qxDataBaseInfo(const std::string& db, TStringList& info) const {
  TABSDatabase* database = FindDatabase(db);
  if (!database) throw Exception("TqxdbABS.qxDataBaseInfo: unable to find database (%S)", {db});
  info.SetValue("filename", database->DatabaseFileName());
  info.SetValue("password", database->Password());
  info.SetValue("multiusr", database->MultiUser() ? "-1" : "0");
  info.SetValue("crypto_algorithm", database->CryptoAlgorithm());
  info.SetValue("page_size", IntToStr(database->PageSize()));
  info.SetValue("page_count_in_extent", IntToStr(database->PageCountInExtent()));
  info.SetValue("max_connections", IntToStr(database->MaxConnections()));
}

Ref<IQXDBVersionManager> TqxdbABS::getVersionManager(const std::string& db) const {
  return MakeRef<TqxdbABSVersionManager>(db);
}

void TqxdbABS::backupDataBase(const std::string& db, const std::string&) const {
  throw Exception("TqxdbABS.backupDataBase(%s): not implemented ", {db});
}

Ref<IDataSetLink> TqxdbABS::executeQuery(const std::string& db, const TStringList& lines,
                                         ArrayOfConst args) const {
  TABSQuery* query = new TABSQuery(nullptr);
  // The link takes the query before Open is called, so a failing Open leaves the query with the
  // link.
  Ref<IDataSetLink> link(new TDataSetOwnerLink(query));
  query->SetDatabaseName(db);
  query->SetSQL(lines.Text());
  queryParamToParamsCollection(args, query->Params());
  query->Open();
  return link;
}

void TqxdbABS::getTableList(const std::string& db, const std::string&, TStringList& names) const {
  names.Clear();
  TABSDatabase* database = FindDatabase(db);
  // An unknown or disconnected database gives an empty list rather than an error.
  if (!database || !database->Connected()) return;
  for (const std::string& name : database->TableNames()) names.Add(name);
}

Ref<IDataSetLink> TqxdbABS::openTable(const std::string& db, const std::string& tableName) const {
  // The table is handed over unopened, and the link holds it from this point on.
  return Ref<IDataSetLink>(new TDataSetOwnerLink(TableObject(db, tableName).release()));
}

bool TqxdbABS::findKey(const std::string&, TDataSet* dataSet, std::span<const int32_t> keyValues) const {
  TABSTable& table = CheckedTable(dataSet, "");
  table.SetIndexName(kSortIndexName);
  return findKeyLikeUDB(table, keyValues);
}

void TqxdbABS::ClearTable(const std::string& db, const std::string& tableName) const {
  TableObject(db, tableName)->EmptyTable();
}

// ---------------------------------------------------------------------------
// TqxdbABSVersionManager

namespace {

// The field's integer value when the dataset has it; `fallback` otherwise.
int32_t IntegerOr(IDataSetLink& link, std::string_view fieldName, int32_t fallback) {
  const TField* field = link.FindField(fieldName);
  return field ? field->AsInteger() : fallback;
}

}  // namespace

void TqxdbABSVersionManager::getRefsDataBaseFileVersion(const std::string& name, TQXDBVersion& version) {
  // The number stays -1 when no row matches, which tells the caller that no version is stored.
  version = {-1, 0, 0};
  TStringList lines;
  lines.Add("SELECT * FROM VERSION WHERE upper(UDBNAME) = :UDBNAME");
  const std::string upperName = UpperCase(name);
  // Both sides are upper-cased, so "Refs" matches a stored "REFS".
  Ref<IDataSetLink> rows = TqxdbABS::Class()->executeQuery(Db(), lines, {upperName});
  if (rows->RecordCount() == 0) return;
  rows->First();
  version.number = rows->FieldByName("NUMBER").AsInteger();
  // These columns are optional, and absent ones keep the defaults set above.
  version.minCompatible = IntegerOr(*rows, "MINCOMPATIBLE", version.minCompatible);
  version.crc = IntegerOr(*rows, "CRC", version.crc);
}

void TqxdbABSVersionManager::setRefsDataBaseFileVersion(const std::string& name,
                                                        const TQXDBVersion& version) {
  Ref<IDataSetLink> table = TqxdbABS::Class()->openTable(Db(), "Version");
  table->Open();
  table->First();
  // Next past the last row sets Eof and stays on that row.
  while (!SameText(table->FieldByName("UDBName").AsString(), name)) {
    table->Next();
    if (table->Eof()) break;
  }
  try {
    // Chooses the row to write: if the table is empty, a new one is appended; if the current row
    // has this name or an empty name, that row is edited; otherwise a row is appended. Example:
    // with rows "A" and "B" and name "C", the loop ends on "B", which neither matches nor is
    // empty, so a row is appended.
    if (table->RecordCount() == 0) {
      table->Append();
    } else if (SameText(table->FieldByName("UDBName").AsString(), name) ||
               table->FieldByName("UDBName").AsString().empty()) {
      table->Edit();  // the name's own row, or an empty one reused
    } else {
      table->Append();
    }
    table->FieldByName("UDBName").SetAsString(name);
    table->FieldByName("NUMBER").SetAsInteger(version.number);
    table->FieldByName("MINCOMPATIBLE").SetAsInteger(version.minCompatible);
    if (TField* crc = table->FindField("CRC")) crc->SetAsInteger(version.crc);
    table->Post();
  } catch (...) {
    // Drops the half-set fields so the table does not stay in edit or insert state, then rethrows
    // the original error.
    table->Cancel();
    throw;
  }
}

}  // namespace qx
