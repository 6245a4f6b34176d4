#include "standins/absdb/ABSSchema.h"

#include <memory>

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "sqlite/SQLite3Utils.h"

namespace qx::absdb {

namespace {

// The coarse kinds by which values are read and bound; unknown makes the caller fall back to the
// stored or given value's own type.
enum class ValueKind { text, wideText, whole, boolean, number, date, bytes, unknown };

ValueKind KindOf(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftMemo:
    case ftFmtMemo:
    case ftGuid:
      return ValueKind::text;
    case ftWideString:
    case ftFixedWideChar:
    case ftWideMemo:
      return ValueKind::wideText;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
      return ValueKind::whole;
    case ftBoolean:
      return ValueKind::boolean;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
      return ValueKind::number;
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
      return ValueKind::date;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftTypedBinary:
      return ValueKind::bytes;
    default:
      return ValueKind::unknown;
  }
}

// An array is bytes whatever its element type; every variant type not listed, integers included,
// counts as whole.
ValueKind KindOfValue(const Variant& value) {
  if (value.IsArray()) return ValueKind::bytes;
  switch (value.VarType()) {
    case varString:
      return ValueKind::text;
    case varOleStr:
      return ValueKind::wideText;
    case varBoolean:
      return ValueKind::boolean;
    case varSingle:
    case varDouble:
    case varCurrency:
      return ValueKind::number;
    case varDate:
      return ValueKind::date;
    default:
      return ValueKind::whole;
  }
}

// A null blob pointer gives an empty string; otherwise ColumnBytes bytes are copied, so embedded
// zero bytes are kept.
std::string ColumnBytes(const TSQLite3Statement& statement, int column) {
  const auto* data = static_cast<const char*>(statement.ColumnBlob(column));
  return data ? std::string(data, static_cast<size_t>(statement.ColumnBytes(column))) : std::string();
}

// The column's UTF-8 text is converted to UTF-16 using the byte count, not a terminating zero.
std::u16string ColumnWideText(const TSQLite3Statement& statement, int column) {
  const TSQLite3Binding& library = statement.Database().Library();
  const auto* text = reinterpret_cast<const char*>(library.sqlite3_column_text(statement.Handle(), column));
  return WideFromUTF8(text, statement.ColumnBytes(column));
}

// The index's options are applied to each column: a descending case-insensitive index on NAME
// gives "\"NAME\" COLLATE NOCASE DESC".
std::string IndexColumnSQL(const std::string& field, const TIndexOptions& options) {
  std::string text = QuoteIdentifier(field);
  if (options.Contains(ixCaseInsensitive)) text += " COLLATE NOCASE";
  if (options.Contains(ixDescending)) text += " DESC";
  return text;
}

void ReadIndexes(TABSConnection& connection, std::string_view table, TIndexDefs& indexes) {
  const std::string prefix = std::string(table) + ".";
  std::unique_ptr<TSQLite3Statement> list(connection.Prepare(
      "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY seq DESC"));
  list->BindText(1, table);
  while (connection.StepRow(*list)) {
    const std::string name = list->ColumnText(0);
    // Only indexes named "T." plus something, with ASCII case ignored, belong to the pack; a name
    // equal to the bare prefix is skipped too.
    if (name.size() <= prefix.size() || !SameText(name.substr(0, prefix.size()), prefix)) continue;
    TIndexOptions options;
    if (list->ColumnInt(1)) options.Include(ixUnique);
    std::unique_ptr<TSQLite3Statement> columns(connection.Prepare(
        "SELECT name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno"));
    columns->BindText(1, name);
    std::string fields;
    while (connection.StepRow(*columns)) {
      // Fields are joined with ";", so an index on G and K reads as "G;K".
      fields += (fields.empty() ? "" : ";") + columns->ColumnText(0);
      // The options are per index, so one descending or NOCASE column marks the whole index.
      if (columns->ColumnInt(1)) options.Include(ixDescending);
      if (SameText(columns->ColumnText(2), "NOCASE")) options.Include(ixCaseInsensitive);
    }
    // "T.ByName" is added as "ByName".
    indexes.Add(name.substr(prefix.size()), fields, options);
  }
}

}  // namespace

bool ReadTableStructure(TABSConnection& connection, std::string_view table, TABSTableStructure& structure) {
  structure.Fields.clear();
  structure.Indexes.Clear();
  if (SameText(table, kSettingsTableName)) return false;
  std::unique_ptr<TSQLite3Statement> columns(
      connection.Prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?) ORDER BY cid"));
  columns->BindText(1, table);
  while (connection.StepRow(*columns)) {
    // The declared type text gives the type and size; the name and NOT NULL flag come from the
    // other columns.
    TABSAdvFieldDef def = ParseTypeText(columns->ColumnText(1));
    def.Name = columns->ColumnText(0);
    def.Required = columns->ColumnInt(2) != 0;
    structure.Fields.push_back(def);
  }
  if (structure.Fields.empty()) return false;
  ReadIndexes(connection, table, structure.Indexes);
  return true;
}

std::string CreateTableSQL(std::string_view table, const std::vector<TABSAdvFieldDef>& fields) {
  std::string sql = "CREATE TABLE " + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < fields.size(); ++i) {
    const TABSAdvFieldDef& field = fields[i];
    // Raises before any text is returned, so no partial statement reaches SQLite.
    if (field.DataType == aftUnknown)
      throw EABSException(Format("Field '%s' has a type the database cannot store", {field.Name}));
    // Two fields give "CREATE TABLE \"T\" (\n  \"A\" INTEGER,\n  \"B\" VARCHAR (40)\n)".
    sql += (i == 0 ? "\n  " : ",\n  ") + QuoteIdentifier(field.Name) + " " +
           TypeText(field.DataType, field.Size);
    if (field.Required) sql += " NOT NULL";
  }
  return sql + "\n)";
}

std::string SQLiteIndexName(std::string_view table, std::string_view index) {
  return std::string(table) + "." + std::string(index);
}

std::string CreateIndexSQL(std::string_view table, const TIndexDef& index, bool sqliteName) {
  // A primary index is written as a unique index, because SQLite's CREATE INDEX has no primary
  // form.
  std::string sql = index.Options.Contains(ixUnique) || index.Options.Contains(ixPrimary)
                        ? "CREATE UNIQUE INDEX "
                        : "CREATE INDEX ";
  sql += QuoteIdentifier(sqliteName ? SQLiteIndexName(table, index.Name) : index.Name);
  sql += " ON " + QuoteIdentifier(table) + " (";
  const std::vector<std::string> fields = SplitFieldNames(index.Fields);
  for (size_t i = 0; i < fields.size(); ++i)
    sql += (i == 0 ? "" : ", ") + IndexColumnSQL(fields[i], index.Options);
  return sql + ")";
}

std::string StructureSQL(std::string_view table, const TABSTableStructure& structure) {
  std::string sql = CreateTableSQL(table, structure.Fields) + ";\n";
  for (int32_t i = 0; i < structure.Indexes.Count(); ++i)
    sql += CreateIndexSQL(table, structure.Indexes.Items(i), false) + ";\n";
  return sql;
}

void ModifyColumn(TABSConnection& connection, std::string_view table, std::string_view column,
                  std::string_view typeText) {
  TABSTableStructure structure;
  // RaiseError never returns, so the checks below run only on an existing table.
  if (!ReadTableStructure(connection, table, structure))
    connection.RaiseError(Format("Table '%s' not found", {std::string(table)}));
  const TABSAdvFieldDef type = ParseTypeText(typeText);
  // The type is checked before the column is looked up, and both checks raise before anything is
  // written.
  if (type.DataType == aftUnknown)
    connection.RaiseError(Format("Unknown type '%s'", {std::string(typeText)}));
  bool found = false;
  std::string columns;
  for (TABSAdvFieldDef& field : structure.Fields) {
    // The list names every column, the changed one included, so the copy moves all values by the
    // same names.
    columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(field.Name);
    // Every field whose name matches with ASCII case ignored gets the new type and size.
    if (!SameText(field.Name, column)) continue;
    field.DataType = type.DataType;
    field.Size = type.Size;
    found = true;
  }
  if (!found)
    connection.RaiseError(
        Format("Field '%s' not found in table '%s'", {std::string(column), std::string(table)}));
  const std::string name = QuoteIdentifier(table);
  // The rebuilt table is made beside the original as "T$modify" and takes T's name after T is
  // dropped.
  const std::string rebuilt = std::string(table) + "$modify";
  connection.Run("SAVEPOINT absdb_modify");
  try {
    connection.Run(CreateTableSQL(rebuilt, structure.Fields));
    connection.Run("INSERT INTO " + QuoteIdentifier(rebuilt) + " (" + columns + ") SELECT " + columns +
                   " FROM " + name);
    connection.Run("DROP TABLE " + name);
    connection.Run("ALTER TABLE " + QuoteIdentifier(rebuilt) + " RENAME TO " + name);
    // Dropping T also dropped its indexes; they are made again under their "T.I" names so that
    // ReadIndexes finds them.
    for (int32_t i = 0; i < structure.Indexes.Count(); ++i)
      connection.Run(CreateIndexSQL(table, structure.Indexes.Items(i), true));
  } catch (...) {
    // ROLLBACK TO undoes the rebuild but keeps the savepoint open; RELEASE then ends it before the
    // error is raised again.
    connection.Run("ROLLBACK TO absdb_modify");
    connection.Run("RELEASE absdb_modify");
    throw;
  }
  connection.Run("RELEASE absdb_modify");
}

Variant ReadColumn(const TSQLite3Statement& statement, int column, TFieldType type) {
  // A NULL is returned as Null whatever the field type.
  const int storage = statement.ColumnType(column);
  if (storage == SQLITE_NULL) return Variant::Null();
  ValueKind kind = KindOf(type);
  // For ftUnknown the storage class decides: integer, float, blob, and anything else as text.
  if (kind == ValueKind::unknown)
    kind = storage == SQLITE_INTEGER ? ValueKind::whole
           : storage == SQLITE_FLOAT ? ValueKind::number
           : storage == SQLITE_BLOB  ? ValueKind::bytes
                                     : ValueKind::text;
  switch (kind) {
    case ValueKind::text:
      return statement.ColumnText(column);
    case ValueKind::wideText:
      return ColumnWideText(statement, column);
    case ValueKind::boolean:
      // Any nonzero integer reads as true.
      return statement.ColumnInt64(column) != 0;
    case ValueKind::number:
      return statement.ColumnDouble(column);
    case ValueKind::date:
      // Dates are stored as doubles and wrapped as date variants.
      return Variant::FromDate(statement.ColumnDouble(column));
    case ValueKind::bytes:
      return Variant::ByteArray(ColumnBytes(statement, column));
    default:
      break;
  }
  const int64_t whole = statement.ColumnInt64(column);
  // Only ftLargeint and ftUnknown keep 64 bits; the other whole types come back as 32-bit values.
  if (type == ftLargeint || type == ftUnknown) return whole;
  return static_cast<int32_t>(whole);
}

void BindValue(TSQLite3Statement& statement, int index, const Variant& value, TFieldType type) {
  // Null and Empty values both bind as SQL NULL, before any type is looked at.
  if (value.IsNull() || value.IsEmpty()) return statement.BindNull(index);
  ValueKind kind = KindOf(type);
  if (kind == ValueKind::unknown) kind = KindOfValue(value);
  switch (kind) {
    case ValueKind::text:
      return statement.BindText(index, value.AsString());
    case ValueKind::wideText: {
      // The UTF-16 value is bound as UTF-8 with SQLITE_TRANSIENT, so SQLite copies the local
      // buffer before it is freed.
      const std::string utf8 = UTF8FromWide(value.AsWideString());
      const TSQLite3Binding& library = statement.Database().Library();
      return statement.Database().Check(
          library.sqlite3_bind_text(statement.Handle(), index, utf8.data(), static_cast<int>(utf8.size()),
                                    SQLITE_TRANSIENT),
          "BindText");
    }
    case ValueKind::number:
    case ValueKind::date:
      return statement.BindDouble(index, value.AsFloat());
    case ValueKind::bytes: {
      // A non-array value given for a bytes field is bound from its string form.
      const std::string bytes = value.IsArray() ? value.Bytes() : value.AsString();
      return statement.BindBlob(index, bytes.data(), static_cast<int>(bytes.size()));
    }
    case ValueKind::boolean:
      // Booleans are stored as 1 or 0.
      return statement.BindInt(index, value.AsBoolean() ? 1 : 0);
    default:
      // Whole values, and kinds not handled above, are bound as 64-bit integers.
      return statement.BindInt64(index, value.AsInt64());
  }
}

}  // namespace qx::absdb
