/*
 * Maps the pack's column types to their SQL names, to whether they take a size, and to dataset
 * field types, all from one static table with a row per enum value. Lookups by enum index the
 * table directly, while lookups by name or by field type scan it and take the first match.
 * TypeText and ParseTypeText convert between a type and size and the declaration text "NAME
 * (size)".
 */
#include "standins/absdb/ABSTypes.h"

#include "platform/text/StrUtils.h"

namespace qx::absdb {

namespace {

// One row of the table: the enum value, the matching dataset type, whether a size is written, and
// the SQL names with the written name first.
struct TypeInfo {
  TABSAdvancedFieldType type;
  TFieldType fieldType;
  bool takesSize;
  std::vector<std::string_view> names;
};

// One row per type, in the order of TABSAdvancedFieldType.
const std::vector<TypeInfo>& Types() {
  // InfoOf indexes this table by enum value, so the rows must stay in enum order. A function-local
  // static is built once, on the first call.
  static const std::vector<TypeInfo> types = {
      {aftUnknown, ftUnknown, false, {}},
      {aftChar, ftFixedChar, true, {"CHAR", "CHARACTER"}},
      {aftString, ftString, true, {"VARCHAR", "STRING"}},
      {aftWideChar, ftFixedWideChar, true, {"NCHAR", "WIDECHAR"}},
      {aftWideString, ftWideString, true, {"NVARCHAR", "WIDESTRING"}},
      {aftSmallint, ftSmallint, false, {"SMALLINT", "SHORTINT"}},
      {aftInteger, ftInteger, false, {"INTEGER", "INT"}},
      {aftLargeint, ftLargeint, false, {"BIGINT", "LARGEINT"}},
      {aftWord, ftWord, false, {"WORD"}},
      {aftBoolean, ftBoolean, false, {"LOGICAL", "BOOLEAN", "BOOL"}},
      {aftDouble, ftFloat, false, {"FLOAT", "DOUBLE", "REAL"}},
      {aftCurrency, ftCurrency, false, {"CURRENCY", "MONEY"}},
      {aftDate, ftDate, false, {"DATE"}},
      {aftTime, ftTime, false, {"TIME"}},
      {aftDateTime, ftDateTime, false, {"DATETIME", "TIMESTAMP"}},
      {aftBytes, ftBytes, true, {"BYTES", "BINARY"}},
      {aftVarBytes, ftVarBytes, true, {"VARBYTES", "VARBINARY"}},
      {aftBlob, ftBlob, false, {"BLOB"}},
      {aftMemo, ftMemo, false, {"CLOB", "MEMO"}},
      {aftWideMemo, ftWideMemo, false, {"NCLOB", "WIDEMEMO"}},
  };
  return types;
}

const TypeInfo& InfoOf(TABSAdvancedFieldType type) {
  const auto& types = Types();
  // A value past the last row falls back to the aftUnknown row, which has no names and ftUnknown.
  return type < types.size() ? types[type] : types.front();
}

}  // namespace

const std::vector<std::string_view>& SQLNamesOf(TABSAdvancedFieldType type) {
  return InfoOf(type).names;
}

std::string SQLNameOf(TABSAdvancedFieldType type) {
  const auto& names = SQLNamesOf(type);
  return names.empty() ? "Unknown" : std::string(names.front());
}

bool TakesSize(TABSAdvancedFieldType type) {
  return InfoOf(type).takesSize;
}

// No SQL name appears in two rows, so the first match is the only match; a name found nowhere
// gives aftUnknown.
TABSAdvancedFieldType TypeOfSQLName(std::string_view name) {
  for (const TypeInfo& info : Types())
    for (std::string_view known : info.names)
      if (SameText(known, name)) return info.type;
  return aftUnknown;
}

std::string TypeText(TABSAdvancedFieldType type, int32_t size) {
  std::string text = SQLNameOf(type);
  if (TakesSize(type)) text += " (" + IntToStr(size) + ")";
  return text;
}

TABSAdvFieldDef ParseTypeText(std::string_view text) {
  TABSAdvFieldDef def;
  const size_t open = text.find('(');
  // The text before "(" is trimmed and looked up; with no parenthesis the whole text is the name
  // and Size stays 0.
  def.DataType = TypeOfSQLName(Trim(text.substr(0, open)));
  if (open == std::string_view::npos) return def;
  const size_t close = text.find(')', open);
  const auto size = close == std::string_view::npos
                        ? std::nullopt
                        : TryStrToInt(Trim(text.substr(open + 1, close - open - 1)));
  // Because of the short-circuit, close+1 is only used once a close parenthesis was found. The
  // type becomes unknown for a missing ")", a size that is not an integer, or trailing text:
  // "VARCHAR (5) NOT NULL" gives aftUnknown with Size 5.
  if (!size || !Trim(text.substr(close + 1)).empty()) def.DataType = aftUnknown;
  def.Size = size.value_or(0);
  return def;
}

TFieldType FieldTypeOf(TABSAdvancedFieldType type) {
  return InfoOf(type).fieldType;
}

// This is the first row with that field type; ftUnknown maps to aftUnknown, and so does any type
// the table lacks.
TABSAdvancedFieldType AdvancedTypeOf(TFieldType type) {
  for (const TypeInfo& info : Types())
    if (info.fieldType == type) return info.type;
  return aftUnknown;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  // Each '"' is written twice: say "hi" becomes "say ""hi""" inside the outer quotes.
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace qx::absdb
