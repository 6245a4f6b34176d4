// Part of unit `qxDataBaseSQLite`: statements that return no rows (through
// the per-database statement cache), parameter binding, transactions,
// attached databases, table lists and new database files.
#include <memory>

#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteNames.h"
#include "foundation/helpers/VarRecUt.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"

namespace qx {

namespace {

// The statement of `text` on the entry's connection: the cached one, or a
// new one the caller caches once it has run. REQUIRES: BaseLock held.
struct TCachedStatement {
  TSQLite3Statement* statement;
  bool cached;
};

TCachedStatement StatementFor(ISQLiteBaseInfo& entry, const std::string& text) {
  if (TSQLite3Statement* statement = entry.FindStatement(text)) return {statement, true};
  return {entry.dbObject().Prepare(text), false};
}

// The script's text (each line followed by CR LF) in a buffer of the thread
// that is reused, so that finding a cached statement allocates nothing.
// Valid until the thread's next call: a statement run from inside a step
// (by a notifier) makes its own.
const std::string& ScriptTextForLookup(const TStringList& lines) {
  thread_local std::string text;
  text.clear();
  for (int32_t i = 0; i < lines.Count(); ++i) {
    text += lines.Strings(i);
    text += "\r\n";
  }
  return text;
}

// Resets the statement whatever happens to the run.
class TResetOnExit {
 public:
  explicit TResetOnExit(TSQLite3Statement& statement) : statement_(statement) {}
  TResetOnExit(const TResetOnExit&) = delete;
  TResetOnExit& operator=(const TResetOnExit&) = delete;
  ~TResetOnExit() { statement_.Reset(); }

 private:
  TSQLite3Statement& statement_;
};

bool IsStepSuccess(int result) {
  return result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE;
}

}  // namespace

void TqxdbSQLite::SaveStatementParam(TSQLite3Statement& statement, ArrayOfConst args) const {
  for (size_t i = 0; i < args.size(); ++i) {
    const TVarRec& argument = args[i];
    const int index = static_cast<int>(i) + 1;
    switch (VarRecValueKind(argument)) {
      case vkString:
        if (argument.VType == vtAnsiString)  // the common case, without a copy
          statement.BindText(index, *argument.VAnsiString);
        else
          statement.BindText(index, VarRecToStr(argument));
        break;
      case vkWideString:
        statement.BindText(index, WideToAnsi(VarRecToWideStr(argument)));
        break;
      case vkInteger:
        if (argument.VType == vtInt64)
          statement.BindInt64(index, *argument.VInt64);
        else
          statement.BindInt(index, static_cast<int32_t>(VarRecToInt64(argument)));
        break;
      case vkExtended:
        statement.BindDouble(index, VarRecToExtended(argument));
        break;
      case vkInterface:
        if (IInterface* value = VarRecInterfaceValue(argument)) {
          auto* blob = dynamic_cast<IQXBlobData*>(value);
          if (!blob) RaiseDriverError(Format("TqxdbSQLite.saveStatementParam: unknown interface kind at param %d",
                                             {static_cast<int32_t>(i)}));
          statement.BindBlob(index, blob->Data(), blob->Size());
        } else {
          statement.BindNull(index);
        }
        break;
      default:
        RaiseDriverError(
            Format("TqxdbSQLite.saveStatementParam: unknown param type (%d)", {static_cast<int32_t>(argument.VType)}));
    }
  }
}

int32_t TqxdbSQLite::internalExecuteQueryText(const std::string& db, const TStringList& lines,
                                              ArrayOfConst args) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  TSQLite3Connection& connection = entry->dbObject();
  TSQLite3Statement* statement = entry->FindStatement(ScriptTextForLookup(lines));
  // A new statement is cached after its first successful run only; one
  // whose run fails is freed here rather than kept by the connection.
  std::unique_ptr<TSQLite3Statement> prepared;
  std::string text;  // kept for a new statement only; a failure makes it again
  if (!statement) {
    text = lines.Text();
    prepared.reset(connection.Prepare(text));
    statement = prepared.get();
  }
  int32_t changes;
  {
    TResetOnExit reset(*statement);
    SaveStatementParam(*statement, args);
    const int result = statement->Step();
    if (!IsStepSuccess(result)) {
      std::string className, message;
      try {
        connection.Check(result, lines.Text());
      } catch (const Exception& e) {
        className = e.ClassName();
        message = e.Message();
      }
      throw EqxdbIOintf("Unable (%d, %s: %s) to execute queries on DB %s:\r\n%s\r\n%s",
                        {result, className, message, db, lines.Text(), ArrayOfConstToStr(args)});
    }
    changes = connection.Library().sqlite3_changes(connection.Handle());
  }
  if (prepared) entry->setLastStatement(text, prepared.release());
  return changes;
}

int32_t TqxdbSQLite::internalListdbQueryParam(const std::string& db, const TStringList& lines,
                                              TStringList& names) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  TSQLite3Connection& connection = entry->dbObject();
  const std::string text = lines.Text();
  const TCachedStatement found = StatementFor(*entry, text);
  const int count = connection.Library().sqlite3_bind_parameter_count(found.statement->Handle());
  for (int i = 1; i <= count; ++i) {
    const char* name = connection.Library().sqlite3_bind_parameter_name(found.statement->Handle(), i);
    names.Add(name && *name ? std::string(name + 1) : std::string());
  }
  if (!found.cached) entry->setLastStatement(text, found.statement);
  return count;
}

int32_t TqxdbSQLite::executeQueryDirect(const std::string& db, const TStringList& lines, ArrayOfConst args) const {
  return internalExecuteQueryText(db, lines, args);
}

void TqxdbSQLite::InternalStartTransaction(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  entry->dbObject().BeginTransaction();
}

void TqxdbSQLite::InternalCommit(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  entry->dbObject().Commit();
}

void TqxdbSQLite::InternalRollback(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  entry->dbObject().Rollback(true);  // a flavour without the thread check ignores it
}

bool TqxdbSQLite::InternalIsInTransaction(const std::string& db) const {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());  // the flag lives with the connection
  return entry->dbObject().InTransaction();
}

void TqxdbSQLite::createDataBase(const std::string& fileName, const std::string&) const {
  std::unique_ptr<TSQLite3Connection> connection = NewConnection();
  connection->Open(fileName);
  connection->Close();
}

void TqxdbSQLite::Attach(const std::string& db, const std::string& fileName, const std::string& alias,
                         bool checked) const {
  TStringList lines;
  const std::string statement = "ATTACH DATABASE " + QuoteSQLText(fileName) + " AS " + QuoteSQLName(alias);
  if (checked) {
    lines.Add(statement);
    executeQueryText(db, lines, {});
  } else {
    lines.Add(statement + " ;");
    executeQueryDirect(db, lines, {});
  }
}

void TqxdbSQLite::attachDataBase(const std::string& db, const std::string& fileName,
                                 const std::string& alias) const {
  Attach(db, fileName, alias, false);
}

void TqxdbSQLite::attachDataBaseChecked(const std::string& db, const std::string& fileName,
                                        const std::string& alias) const {
  Attach(db, fileName, alias, true);
}

void TqxdbSQLite::getTableList(const std::string& db, const std::string& schema, TStringList& names) const {
  names.Clear();
  const std::string master = schema.empty() ? "sqlite_master" : QuoteSQLName(schema) + ".sqlite_master";
  TStringList lines;
  lines.Add("SELECT * FROM " + master + " WHERE type = 'table'");
  Ref<IDataSetLink> tables = executeQuery(db, lines, {});
  TDataSet* dataSet = tables->DataSet();
  if (!dataSet) return;
  TField& name = dataSet->FieldByName("name");
  for (dataSet->First(); !dataSet->Eof(); dataSet->Next()) names.Add(name.AsString());
}

Ref<IDataSetLink> TqxdbSQLite::openTable(const std::string& db, const std::string& tableName) const {
  const std::string table = QuoteSQLName(tableName);
  try {
    return openQueryText(db, "select * from " + table + " where IFNULL([DBSTATUS], 0) <> -1", {});
  } catch (...) {
    // A table without DBSTATUS is opened whole.
  }
  return openQueryText(db, "select * from " + table, {});
}

}  // namespace qx
