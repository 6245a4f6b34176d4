// How the pack keeps tables in a file: a table is the SQLite table of the
// same name, its columns declared with the pack's type texts (ABSTypes.h);
// an index named I of table T is the SQLite index "T.I", since the pack's
// index names belong to their table while SQLite's belong to the file. Every
// name reaches SQL text quoted as an identifier.
//
// Also the values' way in and out of SQLite, by the dataset's field type.
//
// The functions use the connection they are given and keep nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/data/DB.h"
#include "standins/absdb/ABSSession.h"
#include "standins/absdb/ABSTypes.h"

namespace qx::absdb {

struct TABSTableStructure {
  std::vector<TABSAdvFieldDef> Fields;
  TIndexDefs Indexes;
};

// False when the file has no table of that name (names as SQLite compares
// them: ASCII case ignored).
bool ReadTableStructure(TABSConnection& connection, std::string_view table, TABSTableStructure& structure);

// CREATE TABLE of the pack (and of SQLite): "CREATE TABLE "T" ("A" VARCHAR
// (20) NOT NULL, ...)". Raises EABSException "Field '%s' has a type the
// database cannot store" for a field of unknown type.
std::string CreateTableSQL(std::string_view table, const std::vector<TABSAdvFieldDef>& fields);
// CREATE INDEX under the pack's index name (`sqliteName` false), which the
// pack's queries take, or under the SQLite index name.
std::string CreateIndexSQL(std::string_view table, const TIndexDef& index, bool sqliteName);
std::string SQLiteIndexName(std::string_view table, std::string_view index);
// The structure of a table as the pack's SQL: its CREATE TABLE and CREATE
// INDEX statements, each ending with ";" and a line break.
std::string StructureSQL(std::string_view table, const TABSTableStructure& structure);

// Gives a column another declared type, keeping the values, the other
// columns and the indexes (SQLite has no statement for it: the table is
// made again).
void ModifyColumn(TABSConnection& connection, std::string_view table, std::string_view column,
                  std::string_view typeText);

// A column of the current row as a value of that field type (ftUnknown: by
// SQLite's storage class).
Variant ReadColumn(const TSQLite3Statement& statement, int column, TFieldType type);
// Binds a value as a field of that type stores it (ftUnknown: by the
// value's own type).
void BindValue(TSQLite3Statement& statement, int index, const Variant& value, TFieldType type);

}  // namespace qx::absdb
