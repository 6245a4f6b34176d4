/*
 * Runs the pack's query text on SQLite. SplitStatements cuts the text into statements, and
 * Translate rewrites the pack's ALTER ... ADD/MODIFY and CREATE INDEX forms with the help of a
 * small tokenizer. Prepare binds the query's named parameters, and Run steps each statement to
 * completion while counting the rows it changed. ExecSQL runs every statement. InternalOpen runs
 * all but the last, builds field definitions from the last statement's columns and copies its rows
 * into the in-memory table; both then tell the database that something changed.
 */
#include "standins/absdb/ABSQuery.h"

#include <algorithm>
#include <memory>

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx::absdb {

namespace {

// A word, a quoted name (its text unquoted) or one other character.
struct Token {
  enum Kind { word, name, other } kind;
  std::string text;
  // Offset of the token's first character in the statement, so Translate can copy original text,
  // such as a column's type or the rest of an index statement, exactly as written.
  size_t begin;
};

// The end of the quoted text that starts at `at` (past its closing quote;
// doubled quotes stay inside).
size_t QuotedEnd(std::string_view sql, size_t at) {
  // Works for ', " and `. Example: starting at 0 in "'it''s' x", the doubled quote is skipped and
  // the result is 7. A quote that never closes runs to the end of the text.
  const char quote = sql[at];
  for (size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) continue;
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

bool IsWordChar(char c) {
  // Bytes of 0x80 and above count as word characters, so multi-byte UTF-8 names stay one word.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    // Whitespace separates tokens and produces none.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '"' || c == '`') {
      const size_t end = QuotedEnd(sql, i);
      std::string text;
      // The loop stops before the closing quote, so the name's text holds neither of its quotes.
      for (size_t j = i + 1; j + 1 < end; ++j) {
        text += sql[j];
        if (sql[j] == c) ++j;  // a doubled quote stands for one
      }
      tokens.push_back({Token::name, text, i});
      i = end;
    } else if (c == '[') {
      // Square-bracket names have no escape; a missing "]" takes the rest of the text as the name.
      const size_t close = std::min(sql.find(']', i), sql.size());
      tokens.push_back({Token::name, std::string(sql.substr(i + 1, close - i - 1)), i});
      i = std::min(close + 1, sql.size());
    } else if (IsWordChar(c)) {
      const size_t begin = i;
      while (i < sql.size() && IsWordChar(sql[i])) ++i;
      tokens.push_back({Token::word, std::string(sql.substr(begin, i - begin)), begin});
    } else if (c == '\'') {
      const size_t end = QuotedEnd(sql, i);
      // A string literal keeps its quotes and is one other token, so it never matches a keyword or
      // a name.
      tokens.push_back({Token::other, std::string(sql.substr(i, end - i)), i});
      i = end;
    } else {
      tokens.push_back({Token::other, std::string(1, c), i});
      ++i;
    }
  }
  return tokens;
}

bool IsKeyword(const std::vector<Token>& tokens, size_t at, std::string_view keyword) {
  return at < tokens.size() && tokens[at].kind == Token::word && SameText(tokens[at].text, keyword);
}

bool IsName(const std::vector<Token>& tokens, size_t at) {
  // Quoted names and bare words both pass, so a keyword in a name's place is accepted as a name.
  return at < tokens.size() && tokens[at].kind != Token::other;
}

bool IsChar(const std::vector<Token>& tokens, size_t at, char c) {
  return at < tokens.size() && tokens[at].kind == Token::other && tokens[at].text == std::string(1, c);
}

}  // namespace

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> statements;
  size_t start = 0;
  // Each piece is trimmed and dropped when empty, so ";;" or a trailing ";" adds nothing.
  auto take = [&statements, sql](size_t begin, size_t end) {
    std::string statement = Trim(sql.substr(begin, end - begin));
    if (!statement.empty()) statements.push_back(std::move(statement));
  };
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text is skipped whole, so a ";" inside it does not split.
      i = QuotedEnd(sql, i);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      // A "--" comment runs to the newline or to the end of the text, and a ";" inside it does not
      // split.
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == ';') {
      take(start, i);
      start = ++i;
    } else {
      ++i;
    }
  }
  // The text after the last ";" is the final statement. Example: "SELECT 1; SELECT ';';" gives
  // "SELECT 1" and "SELECT ';'".
  take(start, sql.size());
  return statements;
}

const TClassInfo& TABSQuery::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TABSQuery>("TABSQuery", TABSDataSet::StaticClassInfo()).Factory<TComponent*>());
  return info;
}

TABSQuery::TABSQuery(TComponent* owner) : TABSDataSet(owner), params_(new TParams(this)) {}

void TABSQuery::SetSQL(std::string text) {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
  sql_ = std::move(text);
  params_->ParseSQL(sql_, true);
}

std::string TABSQuery::Translate(TABSConnection& connection, const std::string& statement) {
  const std::vector<Token> tokens = Tokenize(statement);
  // ALTER TABLE t ADD|MODIFY ( c type )
  if (IsKeyword(tokens, 0, "ALTER") && IsKeyword(tokens, 1, "TABLE") && IsName(tokens, 2) &&
      (IsKeyword(tokens, 3, "ADD") || IsKeyword(tokens, 3, "MODIFY")) && IsChar(tokens, 4, '(') &&
      IsName(tokens, 5) && tokens.size() > 7 && IsChar(tokens, tokens.size() - 1, ')')) {
    // Example: "ALTER TABLE T ADD (B VARCHAR(20))" gives the tokens ALTER TABLE T ADD ( B VARCHAR
    // ( 20 ) ), and the type is the text from VARCHAR to just before the last ")", which is
    // "VARCHAR(20)". The check tokens.size() > 7 requires at least one type token between the
    // column and that ")".
    const std::string& table = tokens[2].text;
    const std::string& column = tokens[5].text;
    const std::string type = Trim(statement.substr(tokens[6].begin, tokens.back().begin - tokens[6].begin));
    if (IsKeyword(tokens, 3, "ADD"))
      return "ALTER TABLE " + QuoteIdentifier(table) + " ADD COLUMN " + QuoteIdentifier(column) + " " + type;
    // MODIFY is carried out here through ModifyColumn; the empty result tells Prepare there is
    // nothing left to run.
    ModifyColumn(connection, table, column, type);
    return {};
  }
  // CREATE [UNIQUE] INDEX i ON t ...
  const size_t unique = IsKeyword(tokens, 1, "UNIQUE") ? 1 : 0;
  if (IsKeyword(tokens, 0, "CREATE") && IsKeyword(tokens, 1 + unique, "INDEX") &&
      IsName(tokens, 2 + unique) && IsKeyword(tokens, 3 + unique, "ON") && IsName(tokens, 4 + unique) &&
      tokens.size() > 5 + unique) {
    // The index name SQLite gets comes from SQLiteIndexName, built from both table and index;
    // everything from the token after the table name on, such as "(A, B)", is copied as written.
    const std::string& index = tokens[2 + unique].text;
    const std::string& table = tokens[4 + unique].text;
    return std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
           QuoteIdentifier(SQLiteIndexName(table, index)) + " ON " + QuoteIdentifier(table) + " " +
           statement.substr(tokens[5 + unique].begin);
  }
  // Any other statement goes to SQLite unchanged.
  return statement;
}

std::unique_ptr<TSQLite3Statement> TABSQuery::Prepare(TABSConnection& connection,
                                                      const std::string& statement) {
  const std::string translated = Translate(connection, statement);
  // Empty only for a MODIFY that Translate already carried out.
  if (translated.empty()) return nullptr;
  TOwned<TParams> placeholders(new TParams(this));
  // The translated text is parsed again for placeholders; the text that ParseSQL returns is what
  // gets prepared, and the placeholder list gives their order.
  std::unique_ptr<TSQLite3Statement> prepared(connection.Prepare(placeholders->ParseSQL(translated, true)));
  for (int32_t i = 0; i < placeholders->Count(); ++i) {
    // Each placeholder binds at SQLite index i + 1 with the value of the query's parameter of the
    // same name, so repeated names share one value; a name that Params() lacks raises.
    const TParam& param = params_->ParamByName(placeholders->Items(i)->Name());
    BindValue(*prepared, i + 1, param.Value(), param.DataType());
  }
  return prepared;
}

void TABSQuery::Run(TABSConnection& connection, const std::string& statement) {
  // The change counter is read before Prepare, so rows changed by a MODIFY in Translate count too.
  const int before = connection.Library().sqlite3_total_changes(connection.Handle());
  // Stepping until no row is left runs the statement to completion, even when it returns rows.
  if (std::unique_ptr<TSQLite3Statement> prepared = Prepare(connection, statement))
    while (connection.StepRow(*prepared)) {
    }
  // Example: a counter that goes from 10 to 13 adds 3.
  rowsAffected_ += connection.Library().sqlite3_total_changes(connection.Handle()) - before;
}

void TABSQuery::ExecSQL() {
  TABSDatabase& database = Database();
  TABSConnection& connection = database.Connection();
  // Reset first, so after a failure RowsAffected counts only the statements that completed.
  rowsAffected_ = 0;
  try {
    for (const std::string& statement : SplitStatements(sql_)) Run(connection, statement);
  } catch (...) {
    // Statements before the failure stay done, so the database is told of a change before the
    // error goes on.
    database.NoteChange();
    throw;
  }
  database.NoteChange();
}

void TABSQuery::InternalOpen() {
  TABSConnection& connection = Database().Connection();
  const std::vector<std::string> statements = SplitStatements(sql_);
  // Text with nothing but blanks and ";" gives no statements and raises here.
  if (statements.empty()) DatabaseError("No SQL statement available", this);
  for (size_t i = 0; i + 1 < statements.size(); ++i) Run(connection, statements[i]);
  std::unique_ptr<TSQLite3Statement> rows = Prepare(connection, statements.back());
  // A final ALTER ... MODIFY leaves nothing to read rows from.
  if (!rows) DatabaseError("The statement gives no rows", this);
  // The first row is stepped before the field definitions are made, because an expression column's
  // type comes from its first value.
  bool row = connection.StepRow(*rows);
  FieldDefs().Clear();
  for (int i = 0; i < rows->ColumnCount(); ++i) {
    const char* declared = connection.Library().sqlite3_column_decltype(rows->Handle(), i);
    const TABSAdvFieldDef def = ParseTypeText(declared ? declared : "");
    TFieldType type = FieldTypeOf(def.DataType);
    // Only types that take a size keep the declared size; the others get 0.
    int32_t size = TakesSize(def.DataType) ? def.Size : 0;
    if (type == ftUnknown) {
      // An expression: its type is the first row's value's.
      switch (row ? rows->ColumnType(i) : SQLITE_NULL) {
        case SQLITE_INTEGER:
          type = ftLargeint;
          break;
        case SQLITE_FLOAT:
          type = ftFloat;
          break;
        case SQLITE_BLOB:
          type = ftBlob;
          break;
        // With no row, or with a NULL or text first value, the column becomes a string of size
        // 255.
        default:
          type = ftString;
          size = 255;
          break;
      }
    }
    FieldDefs().Add(rows->ColumnName(i), type, size);
  }
  // The in-memory table opens only after all field definitions exist, and the rows are added
  // afterwards.
  TADMemTable::InternalOpen();
  // Starts from the row that was already stepped, so the first row is not lost.
  for (; row; row = connection.StepRow(*rows)) {
    std::vector<Variant> values;
    for (int32_t i = 0; i < FieldDefs().Count(); ++i)
      values.push_back(ReadColumn(*rows, i, FieldDefs().Items(i).DataType));
    AddStoredRecord(std::move(values));
  }
  // Only earlier statements can have changed data, so a lone SELECT reports no change.
  if (statements.size() > 1) Database().NoteChange();
}

}  // namespace qx::absdb
