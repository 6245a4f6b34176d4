// Part of unit `qxDataBaseSQLite`: the journal of change periods kept in the
// tables TRANSACTIONS, TRANDBSTRUCT and TRANDBTABLES of every database, and
// the version record in VERSION. The schema that makes these tables lies
// elsewhere; the journal only reads and writes rows.
//
// A period (a journal transaction) is a numbered record with a GUID. A
// client asking for the current GUID gets the current record's while it is
// younger than 15 s or changed nothing but TRANSACTIONS and VERSION;
// otherwise the current record is closed (end time, touched tables) and a
// new one starts. The first record of a database (number 0) is closed at
// once, so clients always see numbers from 1.
#include <chrono>

#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteResults.h"
#include "foundation/helpers/makeGUID.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"

namespace qx {

namespace {

// The age below which the current period is reused.
constexpr int64_t kActualTransactionIntervalMs = 15000;
constexpr double kMillisecondsPerDay = 86400000.0;

constexpr const char* kReadOnlyAssertion = "TSQLiteBaseInfo.saveTranDBTablesLst: Database is read only";

std::function<TDateTime()>& JournalClock() {
  static std::function<TDateTime()> clock;
  return clock;
}

TDateTime JournalNow() {
  const std::function<TDateTime()>& clock = JournalClock();
  return clock ? clock() : Now();
}

// A script of the given lines.
class Lines final : public TStringList {
 public:
  Lines(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) Add(line);
  }
};

// The first row's field, or null when there is no result, no row or no
// such field.
TField* FirstRowField(const Ref<IDataSetLink>& result, std::string_view name) {
  TDataSet* dataSet = result ? result->DataSet() : nullptr;
  if (!dataSet || dataSet->IsEmpty()) return nullptr;
  dataSet->First();
  return dataSet->FindField(name);
}

}  // namespace

void SetSQLiteJournalClock(std::function<TDateTime()> now) {
  JournalClock() = std::move(now);
}

int32_t LoadTransactions(const TqxdbSQLite* driver, const std::string& db) {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  entry->SetCurrentTransaction(nullptr);
  auto& records = entry->TransactionList();
  records.clear();
  TStringList tables;
  driver->getTableList(db, "", tables);
  bool hasJournal = false;
  for (int32_t i = 0; i < tables.Count() && !hasJournal; ++i) hasJournal = SameText(tables.Strings(i), "TRANSACTIONS");
  if (!hasJournal) return -1;
  Ref<IDataSetLink> rows =
      driver->openQueryText(db, "SELECT * FROM [TRANSACTIONS] WHERE IFNULL([DBSTATUS], 0) <> -1", {});
  TDataSet* dataSet = rows->DataSet();
  if (dataSet) {
    TField* number = dataSet->FindField("TRANSIFR");
    TField& guid = dataSet->FieldByName("TRANGUID");
    TField& till = dataSet->FieldByName("TRANTILL");
    for (dataSet->First(); !dataSet->Eof(); dataSet->Next()) {
      auto record = std::make_unique<TSQliteTranInfo>();
      record->TranSIFR = number ? number->AsInteger() : 0;
      record->TranGUID = guid.AsString();
      // The schema may declare the column as text (as written) or as a date.
      const TFieldType tillType = till.DataType();
      record->TranTill = tillType == ftDate || tillType == ftTime || tillType == ftDateTime
                             ? till.AsDateTime()
                             : DBTextToDateTime(till.AsString());
      records.push_back(std::move(record));
    }
  }
  if (!records.empty()) entry->SetCurrentTransaction(records.back().get());
  return static_cast<int32_t>(records.size());
}

// ---------------------------------------------------------------------------
// Change periods

void TSQLiteBaseInfo::CurrentTransactionGUID(std::string& guid) {
  {
    std::lock_guard guard(baseLock_);
    if (GetReadOnly() || isActualTransaction(current_)) {
      guid = current_ ? current_->TranGUID : std::string();
      return;
    }
  }
  // A new period is written inside a level of the database's transaction
  // manager, taken before BaseLock as every thread takes them: a commit
  // holds the manager while it waits for BaseLock, so waiting for the
  // manager while holding BaseLock would lock both threads for good.
  Ref<ITransactionManager> manager = Driver()->getTransactionManager(DataBaseName());
  manager->StartTransaction(true, "TSQLiteBaseInfo.dbActualTransaction", true);
  try {
    std::lock_guard guard(baseLock_);
    TSQliteTranInfo* record = dbActualTransaction();  // another thread may have started one meanwhile
    guid = record ? record->TranGUID : std::string();
  } catch (...) {
    manager->Rollback();
    throw;
  }
  manager->Commit();
}

bool TSQLiteBaseInfo::touchesOnlyJournal(const TSQliteTranInfo& record) {
  const int32_t touched = record.TouchedCount();
  if (touched >= 3) return false;
  if (touched <= 0) return true;
  std::lock_guard guard(baseLock_);
  for (const std::string& table : *record.TouchedTables())
    if (!SameText(table, "TRANSACTIONS") && !SameText(table, "VERSION")) return false;
  return true;
}

bool TSQLiteBaseInfo::isActualTransaction(TSQliteTranInfo* record) {
  if (!record || record->TranSIFR == 0) return false;
  const TDateTime now = JournalNow();
  if ((now - record->TranFrom) * kMillisecondsPerDay < kActualTransactionIntervalMs) return true;
  if (!touchesOnlyJournal(*record)) return false;
  record->TranFrom = now;
  return true;
}

TSQliteTranInfo* TSQLiteBaseInfo::dbActualTransaction() {
  TSQliteTranInfo* current = current_;
  if (GetReadOnly() || isActualTransaction(current)) return current;
  if (current) {
    current->TranTill = JournalNow();
    saveTransactionRecord(*current);
    saveTranDBTablesLst(*current);
  }
  auto record = std::make_unique<TSQliteTranInfo>();
  record->TranSIFR = transactions_.empty() ? 0 : transactions_.back()->TranSIFR + 1;
  record->TranGUID = TMakeGUID::NewGUIDString();
  record->TranFrom = JournalNow();
  TSQliteTranInfo* next = record.get();
  transactions_.push_back(std::move(record));
  current_ = next;
  saveTransactionRecord(*next);
  if (next->TranSIFR == 0) next = dbActualTransaction();
  return next;
}

int32_t TSQLiteBaseInfo::saveTransactionRecord(const TSQliteTranInfo& record) {
  QX_ASSERT(!GetReadOnly(), kReadOnlyAssertion);
  const TqxdbSQLite* driver = Driver();
  const std::string db = DataBaseName();
  const double till = record.TranTill;
  const int32_t touched = record.TouchedCount();
  const int64_t number = record.TranSIFR;
  int32_t changes = driver->executeQueryText(
      db,
      Lines({"UPDATE TRANSACTIONS SET TRANGUID = :TRANGUID, TRANTILL = TDateTimeToTXT(:TRANTILL), DBTABLES = "
             ":DBTABLES WHERE TRANSIFR = :TRANSIFR"}),
      {record.TranGUID, till, touched, number});
  if (changes <= 0)
    changes = driver->executeQueryText(db,
                                       Lines({"INSERT INTO TRANSACTIONS ( TRANSIFR, TRANGUID, TRANTILL,             "
                                              "      DBTABLES) VALUES (:TRANSIFR,:TRANGUID, "
                                              "TDateTimeToTXT(:TRANTILL), :DBTABLES)"}),
                                       {number, record.TranGUID, till, touched});
  return changes;
}

int32_t TSQLiteBaseInfo::saveTranDBTablesLst(const TSQliteTranInfo& record) {
  QX_ASSERT(!GetReadOnly(), kReadOnlyAssertion);
  checkTablesCodes();
  int32_t changes = 0;
  if (!record.TouchedTables()) return changes;
  const TqxdbSQLite* driver = Driver();
  const std::string db = DataBaseName();
  const int64_t number = record.TranSIFR;
  const Lines insert({"INSERT INTO [TRANDBTABLES] ([TRANDBCODE], [STRUCTVERS], [TABLESCODE]) VALUES (:TRANDBCODE, 0, "
             ":TABLESCODE)"});
  for (const std::string& table : *record.TouchedTables()) {
    const auto found = tablesMap_.find(table);
    const int32_t code = StrToInt(found == tablesMap_.end() ? std::string() : found->second);
    changes += driver->executeQueryText(db, insert, {number, code});
  }
  return changes;
}

void TSQLiteBaseInfo::checkTablesCodes() {
  if (tablesMap_.empty()) loadTablesCodes();
  if (!tablesMap_.empty()) return;
  QX_ASSERT(!GetReadOnly(), kReadOnlyAssertion);
  const int32_t changes = Driver()->executeQueryText(DataBaseName(),
                                                     Lines({"INSERT INTO [TRANDBSTRUCT] (STRUCTVERS, TABLESCODE, TABLESNAME)",
                                                            "SELECT 0 AS [STRUCTVERS], ROWID AS [TABLESCODE], NAME AS [TABLESNAME]",
                                                            "FROM SQLITE_MASTER", "WHERE TYPE='table'"}),
                                                     {});
  if (changes == 0) throw EqxdbIOintf("Unable to save TRANDBSTRUCT data");
  loadTablesCodes();
}

int32_t TSQLiteBaseInfo::loadTablesCodes() {
  Ref<IDataSetLink> rows = Driver()->openQueryText(
      DataBaseName(), "SELECT [TABLESCODE], [TABLESNAME] FROM [TRANDBSTRUCT] WHERE [STRUCTVERS] = :STRUCTVERS",
      {int32_t{0}});
  TDataSet* dataSet = rows->DataSet();
  if (!dataSet) return 0;
  int32_t count = 0;
  TField& code = dataSet->FieldByName("TABLESCODE");
  TField& name = dataSet->FieldByName("TABLESNAME");
  for (dataSet->First(); !dataSet->Eof(); dataSet->Next(), ++count)
    tablesMap_.insert_or_assign(name.AsString(), code.AsString());
  return count;
}

// ---------------------------------------------------------------------------
// Version record. Names are matched with "=" in ASCII upper case: as LIKE
// patterns, "_" and "%" in a name would match other rows.

void TSQLiteBaseInfo::getRefsDataBaseFileVersion(const std::string& db, TQXDBVersion& version) {
  version = {};
  const std::string name = UpperCase(db);
  const TqxdbSQLite* driver = Driver();
  Ref<IDataSetLink> rows;
  try {
    rows = driver->openQueryText(DataBaseName(), "SELECT * FROM VERSION WHERE UPPER(UDBNAME) = :BASENAME", {name});
  } catch (...) {
    Ref<IDataSetLink> numbers = driver->openQueryText(
        DataBaseName(), "SELECT NUMBER FROM VERSION WHERE UPPER(UDBNAME) = :BASENAME", {name});
    if (TField* number = FirstRowField(numbers, "NUMBER")) version.number = number->AsInteger();
    return;
  }
  TField* number = FirstRowField(rows, "NUMBER");
  if (!number) return;
  version.number = number->AsInteger();
  version.minCompatible = rows->FieldByName("MINCOMPATIBLE").AsInteger();
  if (TField* crc = rows->FindField("CRC")) version.crc = crc->AsInteger();
}

void TSQLiteBaseInfo::setRefsDataBaseFileVersion(const std::string& db, const TQXDBVersion& version) {
  const std::string name = UpperCase(db);
  const TqxdbSQLite* driver = Driver();
  const std::string base = DataBaseName();
  const std::vector<TVarRec> values = {version.number, version.minCompatible, version.crc, name};
  const Lines update({Format("UPDATE [%0:S] SET %1:S = :BASEVERS, %2:S = :MINCOMPVERS, %3:S = :CRC WHERE UPPER([%4:S]) = :BASENAME",
                           {"VERSION", "NUMBER", "MINCOMPATIBLE", "CRC", "UDBNAME"})});
  if (driver->executeQueryText(base, update, values) > 0) return;
  const Lines insert({Format("INSERT INTO [%0:S] (%1:S, %2:S, %3:S, %4:S) VALUES (:BASEVERS, :MINCOMPVERS, :CRC, :BASENAME)",
                           {"VERSION", "NUMBER", "MINCOMPATIBLE", "CRC", "UDBNAME"})});
  if (driver->executeQueryText(base, insert, values) > 0) return;
  throw EqxSQLLiteError("setRefsDataBaseFileVersion: unable to save db versions (%S, %S)", {base, db});
}

int64_t TSQLiteBaseInfo::getDataVersion(const std::string& db) {
  Ref<IDataSetLink> rows = Driver()->openQueryText(
      DataBaseName(), "select DataVersion from Version where UPPER(UDBName) = :DataBase", {UpperCase(db)});
  TDataSet* dataSet = rows->DataSet();
  if (!dataSet || dataSet->IsEmpty()) return 0;
  dataSet->First();
  TField& field = dataSet->Fields()[0];
  if (field.IsNull()) return 0;
  return field.DataType() == ftLargeint ? field.AsLargeInt() : int64_t{field.AsInteger()};
}

void TSQLiteBaseInfo::getTransactionGUID(const std::string& db, std::string& guid) {
  Ref<IDataSetLink> rows = Driver()->openQueryText(
      DataBaseName(), "select TransactionGUID from Version where UPPER(UDBName) = :DataBase", {UpperCase(db)});
  TField* field = FirstRowField(rows, "TransactionGUID");
  guid = field && !field->IsNull() ? field->AsString() : std::string();
}

void TSQLiteBaseInfo::setTransactionIdent(const std::string& db, int64_t ident) {
  const std::string guid = TMakeGUID::NewGUIDString();
  const std::string name = UpperCase(db);
  const TqxdbSQLite* driver = Driver();
  const std::string base = DataBaseName();
  // The update matches names case-insensitively; a new row keeps the name
  // as given.
  if (driver->executeQueryText(base,
                               Lines({"update Version set DataVersion = :TransactionIdent, TransactionGUID = "
                                      ":TransactionGUID where UPPER(UDBName) = :DataBase"}),
                               {ident, guid, name}) > 0)
    return;
  if (driver->executeQueryText(base,
                               Lines({"insert into Version (DataVersion, TransactionGUID, UDBName) values "
                                      "(:TransactionIdent, :TransactionGUID, :DataBase)"}),
                               {ident, guid, db}) > 0)
    return;
  throw EqxSQLLiteError("Can not write transaction ident for %s", {db});
}

}  // namespace qx
