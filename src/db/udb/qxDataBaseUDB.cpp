/*
 * Serves UDB files as a database driver with no SQL, plus a copier between two UDB files and a
 * version manager that keeps versions in a "Version" table. A database announced by createDataBase
 * gets a row (db, file, password) in a process-wide pending list. openQXDataBase fills in the
 * row's db name, executeQuery runs the creation script for that row, and closeQXDataBase deletes
 * the row. Other databases are TUdbFile components found by alias through FindUdbFile. The pending
 * list exists only between StartUnit and FinishUnit, so the driver's pending operations need the
 * unit started.
 */
#include "qxDataBaseUDB.h"

#include <memory>
#include <mutex>

#include "db/udb/strCont.h"
#include "foundation/helpers/dbutils.h"
#include "platform/classes/Assert.h"
#include "platform/classes/Classes.h"
#include "platform/files/FileSharing.h"
#include "platform/files/Streams.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"
#include "udb/script/CreatInt.h"
#include "udb/dataset/UdbDataTable.h"
#include "udb/storage/UdbLow.h"

namespace qx {

namespace {

// Columns of the pending list.
constexpr int32_t kPendingDb = 0;
// Column order matches the three values that createDataBase adds; the db column stays empty until
// openQXDataBase fills it.
constexpr int32_t kPendingFile = 1;
constexpr int32_t kPendingPassword = 2;

struct PendingCreations {
  std::mutex lock;
  std::unique_ptr<TStringValuesList> rows;
};

// A function-local static, so the mutex exists before StartUnit runs and outlives FinishUnit.
PendingCreations& Pending() {
  static PendingCreations pending;
  return pending;
}

// A row of the pending list, copied out under the lock.
struct PendingRow {
  std::string file;
  std::string password;
};

// A null dataSet also fails the assertion, because dynamic_cast of a null pointer yields null.
TUdbDataTable& CheckedTable(TDataSet* dataSet, std::string_view assertion) {
  auto* table = dynamic_cast<TUdbDataTable*>(dataSet);
  QX_ASSERT(table != nullptr, assertion);
  return *table;
}

// Table `tableName` of db, opened at its first record.
TOwned<TUdbTable> OpenUdbTable(const std::string& db, const std::string& tableName) {
  // Until the caller takes it, the table is owned here, so a throwing Open or First does not leave
  // it behind.
  TOwned<TUdbTable> table(new TUdbTable(nullptr));
  table->SetAlias(db);
  table->SetTableName(tableName);
  table->Open();
  table->First();
  return table;
}

// The driver and copier are registered before the three-column pending list is made.
void StartUnit() {
  registerDriver("udb", TqxdbUDB::Class());
  registerCopier(TqxdbUDB::Class(), TqxdbUDB::Class(), TQXDBCopier4UDB::Class());
  std::lock_guard guard(Pending().lock);
  Pending().rows = std::make_unique<TStringValuesList>(3);
}

void FinishUnit() {
  std::lock_guard guard(Pending().lock);
  Pending().rows.reset();
}

}  // namespace

const UnitEntry qxDataBaseUDBUnit = {"qxDataBaseUDB", StartUnit, FinishUnit};

const TqxdbUDB* TqxdbUDB::Class() {
  static const TqxdbUDB driver;
  return &driver;
}

void TqxdbUDB::createDataBase(const std::string& fileName, const std::string& password) const {
  // Each call adds a row, even for a file that is already pending.
  std::lock_guard guard(Pending().lock);
  Pending().rows->addValue({std::string(), fileName, password});
}

void TqxdbUDB::openQXDataBase(const std::string& db, const Ref<IQXDatabaseConfig>& config) const {
  {
    std::lock_guard guard(Pending().lock);
    TStringValuesList& rows = *Pending().rows;
    // Pending rows are matched by file name here, but by db name in closeQXDataBase and
    // executeQuery.
    const int32_t row = rows.indexOf(kPendingFile, config->FileName());
    if (row >= 0) {
      QX_ASSERT(config->Password() == rows.getValue(row, kPendingPassword),
                "TqxdbUDB.openQXDataBase: password mistmatchs");
      // No file is opened for a pending database; after closing it, the row is gone and the next
      // open takes the TUdbFile path below.
      rows.setValue(row, kPendingDb, db);
      return;
    }
  }
  // The lock is already released here, so opening a file does not hold up other threads' pending
  // operations.
  TOwned<TUdbFile> file(new TUdbFile(nullptr));
  file->SetAlias(db);
  file->SetFileName(config->FileName());
  file->SetPassword(config->Password());
  file->Open();
  // release comes only after Open returns, so a throwing Open leaves the component with the owner
  // here.
  file.release();  // found again by its alias from now on
}

void TqxdbUDB::closeQXDataBase(const std::string& db) const {
  {
    std::lock_guard guard(Pending().lock);
    const int32_t row = Pending().rows->indexOf(kPendingDb, db);
    if (row >= 0) {
      Pending().rows->deleteRow(row);
      return;
    }
  }
  // Reached for any db that is not pending.
  FreeObject(FindUdbFile(db));
}

void TqxdbUDB::RaisingConsoleHook(int32_t kind, std::string_view format, ArrayOfConst args,
                                  std::string& answer) {
  answer = Format(format, args);
  // Other kinds only fill the answer and let the run continue.
  if (kind == 6 || kind == 7) throw Exception(answer);
}

Ref<IDataSetLink> TqxdbUDB::executeQuery(const std::string& db, const TStringList& lines, ArrayOfConst) const {
  // The file and password are copied out under the lock, so the lock is not held while the script
  // writes the file.
  PendingRow pending;
  {
    std::lock_guard guard(Pending().lock);
    TStringValuesList& rows = *Pending().rows;
    // An empty db is refused outright; otherwise it would match a row whose db column is still
    // empty because it was created but never opened.
    const int32_t row = db.empty() ? -1 : rows.indexOf(kPendingDb, db);
    QX_ASSERT(row >= 0, "TqxdbUDB.executeQuery: allows only create requests");
    pending = {rows.getValue(row, kPendingFile), rows.getValue(row, kPendingPassword)};
  }
  // The header is added to a copy because the caller's lines are const.
  TStringList script;
  script.Assign(&lines);
  SetCreateScriptHeader(script, pending.file, pending.password);
  // The pending row is kept, so the name stays pending until closeQXDataBase deletes it.
  CreateDatabaseFromScript(script, 0, pending.file, pending.password, std::string(), &RaisingConsoleHook);
  return nullptr;
}

bool TqxdbUDB::isDataBaseFile(const std::string& fileName) const {
  TFileStream file(fileName, fmOpenRead | fmShareDenyNone);
  // A file of exactly 4 bytes is refused, even if those bytes are the magic.
  if (file.GetSize() <= 4) return false;
  uint8_t head[4];
  file.ReadBuffer(head, 4);
  // The bytes are read little-endian: head[0] is the low byte and head[3] the high one.
  const uint32_t word = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  return word == kUdbMagic;
}

Ref<IDataSetLink> TqxdbUDB::openTable(const std::string& db, const std::string& tableName) const {
  TOwned<TUdbTable> table = OpenUdbTable(db, tableName);
  TOwned<TUdbDataTable> dataSet(new TUdbDataTable(nullptr));
  dataSet->SetUdbTable(table.get());
  // The dataset owns the table before table gives it up. If the dataset cannot be made, table
  // still frees the table.
  dataSet->SetOwnsTable(true);
  table.release();
  return Ref<IDataSetLink>(new TDataSetOwnerLink(dataSet.release()));
}

void TqxdbUDB::getTableIndex(const std::string&, TDataSet* dataSet, TStringList& fields) const {
  TUdbDataTable& table = CheckedTable(dataSet, "TqxdbUDB.getTableIndex: invalid dataset type");
  fields.Clear();
  table.Open();
  // The key fields are taken to be the first KeyFieldCount fields, in field order. For Orders with
  // one key, that gives only "ID".
  for (int32_t i = 0; i < table.KeyFieldCount(); ++i) fields.Add(table.Fields()[i].FieldName());
}

void TqxdbUDB::getTableList(const std::string& db, const std::string&, TStringList& names) const {
  names.Clear();
  TUdbFile* file = FindUdbFile(db);
  if (!file) return;
  for (int32_t i = 0; i < file->GetTableCount(); ++i) {
    std::string name;
    uint16_t pageSize = 0;
    uint8_t keyFieldCount = 0;
    // Only the name is used; the page size and key count are read and dropped.
    file->GetTableInfo(i, name, pageSize, keyFieldCount);
    names.Add(name);
  }
}

bool TqxdbUDB::findKey(const std::string&, TDataSet* dataSet, std::span<const int32_t> keyValues) const {
  TUdbDataTable& table = CheckedTable(dataSet, "TqxdbUDB.findKey: invalid dataset type");
  return table.FindKey(std::vector<int32_t>(keyValues.begin(), keyValues.end()));
}

Ref<IQXDBVersionManager> TqxdbUDB::getVersionManager(const std::string& db) const {
  return MakeRef<TqxdbUDBVersionManager>(db);
}

// ---------------------------------------------------------------------------
// TQXDBCopier4UDB

const TQXDBCopier4UDB* TQXDBCopier4UDB::Class() {
  static const TQXDBCopier4UDB copier;
  return &copier;
}

bool TQXDBCopier4UDB::Copy(const std::string& sourceFile, const std::string& sourcePassword,
                           const TStringList* tables, const std::string& destinationPassword,
                           const std::string& destinationFile) const {
  // The check short-circuits, so the destination's format is not looked up when the source is not
  // a UDB file.
  const bool handled = TQXDBIntf::findQXDBFormat(sourceFile) == TqxdbUDB::Class() &&
                       TQXDBIntf::findQXDBFormat(destinationFile) == TqxdbUDB::Class();
  if (!handled) return false;
  auto openDatabase = [](const std::string& file, const std::string& password) {
    auto database = std::make_unique<TUdbDatabase>();
    database->SetFileName(file);
    // Each database is aliased by its own file name, so the source and destination are told apart
    // by path.
    database->SetAlias(file);
    database->SetPassword(password);
    database->Open();
    return database;
  };
  const std::unique_ptr<TUdbDatabase> source = openDatabase(sourceFile, sourcePassword);
  const std::unique_ptr<TUdbDatabase> destination = openDatabase(destinationFile, destinationPassword);
  const TStringList none;
  // A null table list is passed on as an empty list.
  CopyTables(source.get(), destination.get(), tables ? *tables : none);
  return true;
}

// ---------------------------------------------------------------------------
// TqxdbUDBVersionManager

namespace {

// Puts the table on the name's record (ASCII case ignored); without a field
// "UDBName" it stays on the first record. False when none was found.
bool GoToVersionRecord(TUdbTable& table, const std::string& name) {
  // The scan starts at the current record, which OpenUdbTable has set to the first one.
  if (TUdbField* nameField = table.FindField("UDBName")) {
    while (!table.Eof() && !SameText(nameField->GetAsString(), name)) table.Next();
  }
  // Without a "UDBName" field, this is true exactly when the table has any record.
  return !table.Eof();
}

void ReadIfPresent(TUdbTable& table, std::string_view fieldName, int32_t& value) {
  if (TUdbField* field = table.FindField(fieldName)) value = field->GetAsInteger();
}

void WriteIgnoringFailure(TUdbTable& table, std::string_view fieldName, int32_t value) {
  try {
    table.FieldByName(fieldName)->SetAsInteger(value);
  } catch (const Exception&) {
    // An older "Version" table lacks the column: the number alone counts.
  }
}

}  // namespace

void TqxdbUDBVersionManager::getRefsDataBaseFileVersion(const std::string& name, TQXDBVersion& version) {
  version = {-1, 0, 0};
  try {
    TOwned<TUdbTable> table = OpenUdbTable(Db(), "Version");
    if (!GoToVersionRecord(*table, name)) return;
    // found starts from (-1, 0, 0), so a missing field keeps that default. For example, with only
    // NUMBER 12 present, the result is (12, 0, 0).
    TQXDBVersion found = version;
    ReadIfPresent(*table, "NUMBER", found.number);
    ReadIfPresent(*table, "MINCOMPATIBLE", found.minCompatible);
    ReadIfPresent(*table, "CRC", found.crc);
    // version is written only after all reads succeed.
    version = found;
  } catch (const Exception&) {
    version = {-1, 0, 0};  // a missing table or record reads as no version
  }
}

void TqxdbUDBVersionManager::setRefsDataBaseFileVersion(const std::string& name, const TQXDBVersion& version) {
  TOwned<TUdbTable> table = OpenUdbTable(Db(), "Version");
  // The assertion is outside the try, so a table without "UDBName" raises without Cancel.
  QX_ASSERT(table->FindField("UDBName") != nullptr,
            "TqxdbUDBVersionManager.setRefsDataBaseFileVersion: illegal database structure");
  try {
    // A name differing only in ASCII case edits the existing record, so "goods" after "Goods" does
    // not add a second one.
    if (GoToVersionRecord(*table, name))
      table->Edit();
    else
      table->Append();
    table->FieldByName("UDBName")->SetAsString(name);
    // NUMBER is required: if it is missing, FieldByName raises, the edit is cancelled and the
    // error is passed on.
    table->FieldByName("NUMBER")->SetAsInteger(version.number);
    WriteIgnoringFailure(*table, "MINCOMPATIBLE", version.minCompatible);
    WriteIgnoringFailure(*table, "CRC", version.crc);
    table->Post();
  } catch (...) {
    table->Cancel();
    throw;
  }
}

}  // namespace qx
