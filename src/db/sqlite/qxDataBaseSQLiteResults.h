// Part of unit `qxDataBaseSQLite`: query results. Rows come back as a memory
// table (executeQuery) or as a row set (executeQueryData); the field type of
// each column follows its declared SQL type:
//
//   INT16 smallint, INT32 integer, INT64 largeint, BLOB blob, DATE date,
//   TIME time, DATETIME date-time, FLOAT float (case ignored, size 0);
//   CHARACTER(n) string, STRING(n) wide string, BINARY VARYING(n) bytes
//   (prefix case counts, size n); anything else a string of 256.
#pragma once

#include <string>

#include "db/sqlite/qxDataBaseSQLite.h"
#include "platform/data/DB.h"

namespace qx {

class TADMemTable;

// The field definition of a column as the text "name,type number,size".
std::string DeclTypeToFieldDef(const std::string& columnName, const std::string& declaredType);
struct TSQLiteFieldDef {
  std::string name;
  TFieldType fieldType = ftUnknown;
  int32_t size = 0;
};
// Cuts the text at its last two commas, so that a name such as
// "COALESCE(a, 0)" stays whole; numbers that do not read are 0.
TSQLiteFieldDef SplitFieldDef(const std::string& text);

// Reads the texts TDateTimeToTXT writes ("YYYY-MM-DDTHH:NN:SS.ZZZ"),
// leniently: a missing date part gives the time alone, a missing time part
// midnight. An invalid date or time raises EConvertError.
TDateTime DBTextToDateTime(std::string_view text);

// Steps the statement to its end into a new open memory table ("SomeUniqueName",
// on its first record); null for a statement without columns. Failures free
// the table and raise through `driver`'s error class.
TADMemTable* LoadStatement2Data(const TqxdbSQLite& driver, TSQLite3Statement& statement);
// The same into a row set; none without columns. A NULL is the empty value
// of the column's kind.
Ref<IQXQueryResult> LoadStatement2Rows(const TqxdbSQLite& driver, TSQLite3Statement& statement);

}  // namespace qx
