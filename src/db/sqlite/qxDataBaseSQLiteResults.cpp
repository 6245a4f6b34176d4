/*
 * Turns a prepared SQLite statement into query results. Each column's declared type becomes a
 * field definition through DeclTypeToFieldDef, read back by SplitFieldDef. The rows are then
 * stepped either into a new memory table (LoadStatement2Data, where a NULL leaves the field NULL)
 * or into a row set (LoadStatement2Rows, where a NULL becomes the zero or empty value of its
 * kind). Values are read by the field's type, not by SQLite's storage class, so integer fields
 * also accept integral floats and texts, and date fields parse the stored text. executeQuery and
 * executeQueryData share RunQuery, which holds the entry's BaseLock across prepare, bind and load,
 * and logs the failed stage before rethrowing.
 */
#include "db/sqlite/qxDataBaseSQLiteResults.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "foundation/errors/errors.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "platform/classes/TypInfo.h"
#include "platform/data/MemTable.h"
#include "sqlite/SQLite3Utils.h"

namespace qx {

namespace {

// One declared type matched as a whole word, ignoring case; its field always gets size 0.
struct TExactType {
  const char* declared;
  TFieldType fieldType;
};
// Searched alongside kSizedTypes, but a match here wins over any prefix match.
const TExactType kExactTypes[] = {
    {"INT16", ftSmallint}, {"INT32", ftInteger}, {"INT64", ftLargeint}, {"BLOB", ftBlob},
    {"DATE", ftDate},      {"TIME", ftTime},     {"DATETIME", ftDateTime}, {"FLOAT", ftFloat},
};

// A declared-type prefix, matched case-sensitively, whose parenthesised rest gives the size:
// "CHARACTER(20)" gives a string of 20.
struct TSizedType {
  const char* prefix;
  TFieldType fieldType;
};
const TSizedType kSizedTypes[] = {
    {"CHARACTER", ftString},
    {"STRING", ftWideString},
    {"BINARY VARYING", ftBytes},
};

// The size of the string field given to any declared type that neither table matches, including a
// column with no declared type, such as count(*).
constexpr int32_t kDefaultStringSize = 256;

// ---------------------------------------------------------------------------
// Column values

// The column as text: a blob's raw bytes, else the text in the ANSI code
// page.
std::string ColumnText(const TSQLite3Statement& statement, int column, int storageClass) {
  // ColumnBlob is read before ColumnBytes, the order SQLite asks for. A zero-length blob may give
  // a null pointer, so the length alone builds the string, and embedded zero bytes survive, as
  // with x'00ff' in the tests.
  if (storageClass == SQLITE_BLOB) {
    const auto* bytes = static_cast<const char*>(statement.ColumnBlob(column));
    return std::string(bytes ? bytes : "", static_cast<size_t>(statement.ColumnBytes(column)));
  }
  return statement.ColumnText(column);
}

std::u16string ColumnWideText(const TSQLite3Statement& statement, int column, int storageClass) {
  // A blob is widened one byte per UTF-16 unit, with no decoding.
  if (storageClass == SQLITE_BLOB) {
    const std::string bytes = ColumnText(statement, column, storageClass);
    return std::u16string(bytes.begin(), bytes.end());
  }
  const TSQLite3Binding& library = statement.Database().Library();
  // The value is read straight from the library as UTF-8. ColumnBytes then gives its byte length,
  // so WideFromUTF8 decodes exactly those bytes. A null pointer reads as an empty text.
  const auto* text = reinterpret_cast<const char*>(library.sqlite3_column_text(statement.Handle(), column));
  return WideFromUTF8(text ? text : "", statement.ColumnBytes(column));
}

// A text, float or blob value of an integer column: "5.0" reads as 5, "5.5"
// is refused. Empty for an empty text.
std::string IntegerText(const TqxdbSQLite& driver, const std::string& fieldName, std::string text) {
  // Only one trailing ".0" is cut: "5.0" gives "5" and "7.0" gives "7". Any '.' still left raises
  // through the driver, as in "5.5", or "5.00", whose last two characters are not ".0".
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  if (text.find('.') != std::string::npos)
    driver.RaiseDriverError(
        Format("TqxdbSQLite.loadStatement2Data: invalid integer data (%s, %s)", {fieldName, text}));
  return text;
}

void RaiseUnsupportedColumn(const TqxdbSQLite& driver, const std::string& fieldName, int storageClass,
                            const std::string& text) {
  driver.RaiseDriverError(Format("TqxdbSQLite.loadStatement2Data: unsupported column %s type %d (%s)",
                                 {fieldName, storageClass, text}));
}

void RaiseUnsupportedField(const TqxdbSQLite& driver, const std::string& fieldName, TFieldType type,
                           const std::string& text) {
  driver.RaiseDriverError(Format("TqxdbSQLite.loadStatement2Data: unsupported field %s type %d (%s)",
                                 {fieldName, static_cast<int32_t>(type), text}));
}

// The integer of a column of an integer field; nullopt for an empty text.
template <class Int>
std::optional<Int> ColumnInteger(const TqxdbSQLite& driver, const TSQLite3Statement& statement, int column,
                                 int storageClass, const std::string& fieldName) {
  // An integer storage class is read natively, at 64 or 32 bits by the size of Int, without going
  // through text.
  if (storageClass == SQLITE_INTEGER) {
    if constexpr (sizeof(Int) == 8)
      return statement.ColumnInt64(column);
    else
      return statement.ColumnInt(column);
  }
  // Only the float, text and blob storage classes go on to the text path; any other class raises.
  // Both callers deal with NULL before calling.
  if (storageClass < SQLITE_FLOAT || storageClass > SQLITE_BLOB)
    RaiseUnsupportedColumn(driver, fieldName, storageClass, ColumnText(statement, column, storageClass));
  // A float arrives here as its text form, so a REAL 7.0 reads as "7.0" and then as 7.
  const std::string text = IntegerText(driver, fieldName, ColumnText(statement, column, storageClass));
  // An empty text gives no value rather than 0.
  if (text.empty()) return std::nullopt;
  if constexpr (sizeof(Int) == 8)
    return StrToInt64(text);
  else
    return StrToInt(text);
}

// The columns' field definitions.
std::vector<TSQLiteFieldDef> ColumnDefs(const TSQLite3Statement& statement) {
  const TSQLite3Binding& library = statement.Database().Library();
  std::vector<TSQLiteFieldDef> defs;
  for (int i = 0; i < statement.ColumnCount(); ++i) {
    // sqlite3_column_decltype gives null for a result column that is an expression rather than a
    // table column, such as count(*). Such a column maps as an empty type, which becomes a string
    // of 256.
    const char* declared = library.sqlite3_column_decltype(statement.Handle(), i);
    // Each definition goes to its text form and back, so a name containing commas stays whole (see
    // SplitFieldDef).
    defs.push_back(SplitFieldDef(
        DeclTypeToFieldDef(statement.ColumnName(i), declared ? AnsiFromUTF8(declared, -1) : std::string())));
  }
  return defs;
}

// A number read from the text up to `terminator`: the digits from `at`
// (0 without any); `at` moves past the terminator when it follows the
// digits, else to the end.
int ReadNumberUpTo(std::string_view text, size_t& at, char terminator) {
  // Example: "2024-05-17" read from 0 with '-' gives 2024 and leaves at on 5, the first digit of
  // the month.
  int value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value * 10 + (text[at] - '0');
    if (value > 100000) value = 100000;  // far beyond any part; keeps the number bounded
    ++at;
  }
  // at moves past the terminator only when it directly follows the digits. Any other next
  // character sends at to the end, so every later read on this text gives 0.
  at = at < text.size() && text[at] == terminator ? at + 1 : text.size();
  return value;
}

// ---------------------------------------------------------------------------
// Loaders

// The value a memory-table field gets from a non-NULL column; none when the
// field stays NULL (an empty text in an integer field).
std::optional<Variant> FieldValueOfColumn(const TqxdbSQLite& driver, const TField& field,
                                          const TSQLite3Statement& statement, int column, int storageClass) {
  // Dispatch is on the field's type, which comes from the declared type. The row's storage class
  // can differ from row to row in SQLite.
  switch (field.DataType()) {
    case ftString:
    case ftBytes:
    case ftBlob:
      // String, bytes and blob fields all take the raw text or blob bytes as a narrow string.
      return Variant(ColumnText(statement, column, storageClass));
    case ftSmallint:
    case ftInteger:
      // A nullopt from an empty text leaves the field NULL in the record.
      if (auto value = ColumnInteger<int32_t>(driver, statement, column, storageClass, field.FieldName()))
        return Variant(*value);
      return std::nullopt;
    case ftLargeint:
      if (auto value = ColumnInteger<int64_t>(driver, statement, column, storageClass, field.FieldName()))
        return Variant(*value);
      return std::nullopt;
    case ftFloat:
      // ColumnDouble lets SQLite convert whatever is stored, such as the text '2.5', to a double.
      return Variant(statement.ColumnDouble(column));
    case ftDate:
    case ftTime:
    case ftDateTime:
      // The stored text goes through DBTextToDateTime, so a malformed date raises EConvertError
      // from there.
      return Variant::FromDate(DBTextToDateTime(ColumnText(statement, column, storageClass)));
    case ftWideString:
      return Variant(ColumnWideText(statement, column, storageClass));
    default:
      break;
  }
  RaiseUnsupportedField(driver, field.FieldName(), field.DataType(),
                        ColumnText(statement, column, storageClass));
  return std::nullopt;  // not reached: the driver raises
}

// Steps the statement through its rows into the open table, one record per
// row, straight into the table's records.
void AppendRows(const TqxdbSQLite& driver, TSQLite3Statement& statement, TADMemTable& table) {
  // Field pointers are taken once. Column i fills field i, which holds because the table's fields
  // were created from these same columns.
  std::vector<const TField*> fields;
  for (int32_t i = 0; i < table.FieldCount(); ++i) fields.push_back(&table.Fields()[i]);
  // BeginRecord and EndRecord bracket each row in the appender.
  TADMemTable::TBulkAppender appender(table);
  while (statement.NextRow()) {  // a step that fails raises, never passes for the end
    appender.BeginRecord();
    for (int column = 0; column < static_cast<int>(fields.size()); ++column) {
      const int storageClass = statement.ColumnType(column);
      // A NULL column is skipped, so the field stays NULL in the new record.
      if (storageClass == SQLITE_NULL) continue;
      if (std::optional<Variant> value =
              FieldValueOfColumn(driver, *fields[column], statement, column, storageClass))
        appender.SetValue(*fields[column], *value);
    }
    appender.EndRecord();
  }
}

// The row-set value of a column; `storageClass` SQLITE_NULL for NULL.
void StoreRowValue(const TqxdbSQLite& driver, IQXQueryResult& rows, int32_t row, const TSQLiteFieldDef& def,
                   const TSQLite3Statement& statement, int column, int storageClass) {
  // Unlike AppendRows, a NULL still stores a value: the zero or empty value of the field's kind,
  // so each row gets a value in every column.
  const bool isNull = storageClass == SQLITE_NULL;
  switch (def.fieldType) {
    case ftString:
    case ftBytes:
    case ftBlob: {
      const std::string text = isNull ? std::string() : ColumnText(statement, column, storageClass);
      rows.SetRowValue(row, column, {text});
      break;
    }
    case ftSmallint:
    case ftInteger: {
      if (isNull) {
        rows.SetRowValue(row, column, {int32_t{0}});
      } else if (auto value = ColumnInteger<int32_t>(driver, statement, column, storageClass, def.name)) {
        rows.SetRowValue(row, column, {*value});
      }
      break;
    }
    case ftLargeint: {
      int64_t value = 0;
      // value_or turns an empty text into 0 as well.
      if (!isNull) value = ColumnInteger<int64_t>(driver, statement, column, storageClass, def.name).value_or(0);
      rows.SetRowValue(row, column, {value});
      break;
    }
    case ftFloat: {
      const double value = isNull ? 0.0 : statement.ColumnDouble(column);
      rows.SetRowValue(row, column, {value});
      break;
    }
    case ftDate:
    case ftTime:
    case ftDateTime: {
      // A NULL date is 0, the moment that TDateTimeToTXT writes as 1899-12-30T00:00:00.000.
      const double value = isNull ? 0.0 : DBTextToDateTime(ColumnText(statement, column, storageClass));
      rows.SetRowValue(row, column, {value});
      break;
    }
    case ftWideString: {
      // As a Variant: the row store keeps no wide texts of their own.
      const Variant text(isNull ? std::u16string() : ColumnWideText(statement, column, storageClass));
      rows.SetRowValue(row, column, {text});
      break;
    }
    default:
      RaiseUnsupportedField(driver, def.name, def.fieldType,
                            isNull ? std::string() : ColumnText(statement, column, storageClass));
  }
}

// ---------------------------------------------------------------------------
// The query operations

// The step of a query in progress, named in the trace of its failure.
enum class TQueryStep { FindEntry, Connection, Lock, Prepare, Bind, Load, Free };
// Indexed by TQueryStep, so these texts must stay in the enum's order.
const char* const kQueryStepTexts[] = {
    "TBaseInfo.FindDataBaseInfo",
    "SqlBaseInfo.dbObject as TSQLite3Database",
    "SqlBaseInfo.BaseLock.Enter",
    "SQLDataBase.Prepare(AScript.Text)",
    "SaveStatementParam(dbStatement, AQueryParam)",
    "LoadStatement2Data(dbStatement, Result)",
    "dbStatement.Free",
};

// Runs the query's steps with `load` as the loading one; a failure is traced
// in the error library's log and goes on.
template <class Result, class Load>
Result RunQuery(const TqxdbSQLite& driver, const std::string& db, const TStringList& lines, ArrayOfConst args,
                Result noConnection, Load load) {
  // step moves forward before each stage, so the catch names the stage that raised.
  TQueryStep step = TQueryStep::FindEntry;
  try {
    Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
    step = TQueryStep::Connection;
    // With no connection, the caller's noConnection value is returned without taking the lock or
    // raising.
    if (!entry->HasConnection()) return noConnection;
    step = TQueryStep::Lock;
    // The lock is held through prepare, bind and load. The statement is declared after the guard,
    // so it is destroyed first: the statement is freed before the lock is released, also when a
    // stage raises.
    std::lock_guard guard(entry->BaseLock());
    TSQLite3Connection& connection = entry->dbObject();
    step = TQueryStep::Prepare;
    std::unique_ptr<TSQLite3Statement> statement(connection.Prepare(lines.Text()));
    step = TQueryStep::Bind;
    // The arguments are bound to the statement's parameters before any row is stepped.
    driver.SaveStatementParam(*statement, args);
    step = TQueryStep::Load;
    Result result = load(*statement);
    step = TQueryStep::Free;
    return result;
  } catch (const Exception& e) {
    // Only Exception-derived errors are caught. The first log line gives the error's class, its
    // message and the stage; the second gives the database name, the SQL and the arguments. The
    // original exception is then rethrown.
    LogString(0, std::string(e.ClassName()) + "(" + e.Message() + ") on " + kQueryStepTexts[static_cast<int>(step)]);
    LogString(0, db + ": " + lines.Text() + "\r\n" + ArrayOfConstToStr(args));
    throw;
  }
}

}  // namespace

std::string DeclTypeToFieldDef(const std::string& columnName, const std::string& declaredType) {
  // These defaults stand for any declared type that neither table matches: a string of
  // kDefaultStringSize.
  TFieldType fieldType = ftString;
  int64_t size = kDefaultStringSize;
  const auto exact = std::find_if(std::begin(kExactTypes), std::end(kExactTypes),
                                  [&](const TExactType& t) { return SameText(declaredType, t.declared); });
  // starts_with is case-sensitive, so "character(10)" misses and falls back to a string of 256.
  const auto sized = std::find_if(std::begin(kSizedTypes), std::end(kSizedTypes), [&](const TSizedType& t) {
    return declaredType.starts_with(t.prefix);
  });
  if (exact != std::end(kExactTypes)) {
    fieldType = exact->fieldType;
    size = 0;
  } else if (sized != std::end(kSizedTypes)) {
    fieldType = sized->fieldType;
    // Everything after the prefix, with parentheses removed: "BINARY VARYING(16)" leaves "16". A
    // bare "STRING" leaves "" and "CHARACTER(x)" leaves "x", and both give size 0.
    std::string rest = declaredType.substr(std::string_view(sized->prefix).size());
    std::erase_if(rest, [](char c) { return c == '(' || c == ')'; });
    size = TryStrToInt64(rest).value_or(0);
  }
  // The type is written as its enum number, the form that SplitFieldDef reads back.
  return Format("%S,%D,%D", {columnName, static_cast<int32_t>(fieldType), size});
}

TSQLiteFieldDef SplitFieldDef(const std::string& text) {
  TSQLiteFieldDef def;
  const size_t sizeComma = text.rfind(',');
  // A last comma at 0 would make sizeComma - 1 wrap, so that case counts as having no type comma.
  const size_t typeComma = sizeComma == std::string::npos || sizeComma == 0 ? std::string::npos
                                                                             : text.rfind(',', sizeComma - 1);
  // With fewer than two commas there is no type. One comma cuts the name there; no comma keeps the
  // whole text. Type and size keep their defaults.
  if (typeComma == std::string::npos) {
    def.name = sizeComma == std::string::npos ? text : text.substr(0, sizeComma);
    return def;
  }
  // Example: "COALESCE(a, 0),1,256" has its last two commas before 1 and 256, so the name keeps
  // its inner comma.
  def.name = text.substr(0, typeComma);
  // Unreadable numbers become 0: "A,x,y" gives name A, type 0 and size 0, and the tests expect
  // type 0 to be ftUnknown.
  def.fieldType = static_cast<TFieldType>(StrToIntDef(text.substr(typeComma + 1, sizeComma - typeComma - 1), 0));
  def.size = StrToIntDef(text.substr(sizeComma + 1), 0);
  return def;
}

TDateTime DBTextToDateTime(std::string_view text) {
  size_t at = 0;
  const int year = ReadNumberUpTo(text, at, '-');
  const int month = ReadNumberUpTo(text, at, '-');
  // For "T08:00:00.000", the year read finds no digits and 'T' is not '-', so at jumps to the end.
  // Resetting at to 0 lets the day read stop at 'T' with 0, and the time parts are read from
  // there.
  if (year == 0) at = 0;
  const int day = ReadNumberUpTo(text, at, 'T');
  const int hour = ReadNumberUpTo(text, at, ':');
  const int minute = ReadNumberUpTo(text, at, ':');
  const int second = ReadNumberUpTo(text, at, '.');
  const int millisecond = ReadNumberUpTo(text, at, '-');
  // Year 0 means there is no date part, so the result is the time alone on day 0.
  const TDateTime date = year != 0 ? EncodeDate(year, month, day) : 0;
  // Before 1899-12-30 the time counts forwards from the day's midnight, as
  // TDateTimeToTXT takes it apart: a plain sum would go back from the day
  // after.
  return ComposeDateTime(date, EncodeTime(hour, minute, second, millisecond));
}

TADMemTable* LoadStatement2Data(const TqxdbSQLite& driver, TSQLite3Statement& statement) {
  // Without columns the statement is never stepped, so an UPDATE handed here does not run; the
  // tests check that the value stays.
  if (statement.ColumnCount() == 0) return nullptr;
  // TOwned frees the table if a later stage raises; release hands the table to the caller only
  // once loading has succeeded.
  TOwned<TADMemTable> table(new TADMemTable(nullptr));
  table->SetName("SomeUniqueName");
  const std::vector<TSQLiteFieldDef> defs = ColumnDefs(statement);
  for (const TSQLiteFieldDef& def : defs) table->FieldDefs().Add(def.name, def.fieldType, def.size);
  // All fields are defined before CreateDataSet opens the table for rows.
  table->CreateDataSet();
  AppendRows(driver, statement, *table);  // loaded rows are the result, not changes to it
  // Leaves the table on its first record.
  table->First();
  return table.release();
}

Ref<IQXQueryResult> LoadStatement2Rows(const TqxdbSQLite& driver, TSQLite3Statement& statement) {
  // Null, the same result that executeQueryData gives for a database without a connection.
  if (statement.ColumnCount() == 0) return nullptr;
  const std::vector<TSQLiteFieldDef> defs = ColumnDefs(statement);
  std::vector<std::string> names;
  for (const TSQLiteFieldDef& def : defs) names.push_back(def.name);
  Ref<IQXQueryResult> rows = createVarRecStorage(names);
  // The storage class is read for each row and column, since SQLite may store different classes in
  // one column.
  while (statement.NextRow()) {
    const int32_t row = rows->AddRow();
    for (int column = 0; column < static_cast<int>(defs.size()); ++column)
      StoreRowValue(driver, *rows, row, defs[column], statement, column, statement.ColumnType(column));
  }
  return rows;
}

Ref<IDataSetLink> TqxdbSQLite::executeQuery(const std::string& db, const TStringList& lines,
                                            ArrayOfConst args) const {
  // The answer for a database without a connection: a link over no dataset rather than a null
  // link.
  Ref<IDataSetLink> none(new TDataSetOwnerLink(nullptr));
  return RunQuery<Ref<IDataSetLink>>(*this, db, lines, args, none, [&](TSQLite3Statement& statement) {
    // A statement without columns also gives a link over null, since LoadStatement2Data returns
    // null for it.
    return Ref<IDataSetLink>(new TDataSetOwnerLink(LoadStatement2Data(*this, statement)));
  });
}

Ref<IQXQueryResult> TqxdbSQLite::executeQueryData(const std::string& db, const TStringList& lines,
                                                  ArrayOfConst args) const {
  // A missing connection and a statement without columns both give a null result.
  return RunQuery<Ref<IQXQueryResult>>(*this, db, lines, args, nullptr, [&](TSQLite3Statement& statement) {
    return LoadStatement2Rows(*this, statement);
  });
}

}  // namespace qx
