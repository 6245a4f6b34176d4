// The pack's column types ("advanced" field types), their SQL names, and the
// quoting of names in the SQL the pack writes.
//
// A column is declared in the database under the first SQL name of its type,
// followed by " (size)" for a type that takes a size: that declaration is
// also the column's type text. Every SQL name of a type is chosen so that
// SQLite gives the column the affinity that keeps its values as they were
// stored (texts stay texts).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/DB.h"

namespace qx::absdb {

enum TABSAdvancedFieldType : uint8_t {
  aftUnknown,
  aftChar,
  aftString,
  aftWideChar,
  aftWideString,
  aftSmallint,
  aftInteger,
  aftLargeint,
  aftWord,
  aftBoolean,
  aftDouble,
  aftCurrency,
  aftDate,
  aftTime,
  aftDateTime,
  aftBytes,
  aftVarBytes,
  aftBlob,
  aftMemo,
  aftWideMemo,
};

// One column as the pack describes it.
struct TABSAdvFieldDef {
  std::string Name;
  TABSAdvancedFieldType DataType = aftUnknown;
  int32_t Size = 0;
  bool Required = false;
};

// The SQL names the pack knows for a type, the first being the one it
// writes; empty for aftUnknown.
const std::vector<std::string_view>& SQLNamesOf(TABSAdvancedFieldType type);
// The first SQL name, or "Unknown".
std::string SQLNameOf(TABSAdvancedFieldType type);
// Whether a declaration of the type carries a size.
bool TakesSize(TABSAdvancedFieldType type);
// The type an SQL name (any of its names, ASCII case ignored) stands for;
// aftUnknown for a name the pack does not know.
TABSAdvancedFieldType TypeOfSQLName(std::string_view name);

// The declaration of a column type: "VARCHAR (20)", "INTEGER".
std::string TypeText(TABSAdvancedFieldType type, int32_t size);
// A declaration back to type and size: "name", "name(size)" or "name (size)"
// (blanks and case aside). aftUnknown for anything else.
TABSAdvFieldDef ParseTypeText(std::string_view text);

// The dataset's field type of a column type, and back (aftUnknown for a
// field type the pack cannot store).
TFieldType FieldTypeOf(TABSAdvancedFieldType type);
TABSAdvancedFieldType AdvancedTypeOf(TFieldType type);

// A name as an SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace qx::absdb
