// Test support: a fresh database file in a folder of its own, connected
// through a database object of the default session, and small helpers to
// make tables and read their rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/absdb/ABSQuery.h"
#include "standins/absdb/ABSTable.h"

namespace qx::absdb::testing {

using qx::testing::MessageOf;
using qx::testing::ScopedTempDir;

class ABSTest : public ::testing::Test {
 protected:
  static constexpr const char* kDatabaseName = "TestDB";

  void SetUp() override { database = Connect(kDatabaseName, true); }

  // A database object of `name` on the test's file (made first when
  // `create`), connected multi-user.
  TOwned<TABSDatabase> Connect(const std::string& name, bool create = false,
                               const std::string& password = "") {
    TOwned<TABSDatabase> made(new TABSDatabase(nullptr));
    made->SetDatabaseName(name);
    made->SetDatabaseFileName(FileName());
    made->SetPassword(password);
    made->SetSilentMode(true);
    made->SetMultiUser(true);
    if (create) made->CreateDatabase();
    made->Open();
    return made;
  }

  std::string FileName() const { return dir / "test.abs"; }

  TOwned<TABSTable> Table(const std::string& name, const std::string& databaseName = kDatabaseName) {
    TOwned<TABSTable> table(new TABSTable(nullptr));
    table->SetDatabaseName(databaseName);
    table->SetTableName(name);
    return table;
  }

  // Runs SQL on the test's database; returns the rows it changed.
  int32_t Exec(const std::string& sql, const std::vector<std::pair<std::string, Variant>>& params = {}) {
    TOwned<TABSQuery> query(new TABSQuery(nullptr));
    query->SetDatabaseName(kDatabaseName);
    query->SetSQL(sql);
    for (const auto& [name, value] : params) query->ParamByName(name).SetValue(value);
    query->ExecSQL();
    return query->RowsAffected();
  }

  // The table (G INTEGER, K INTEGER, NAME VARCHAR (10)) with the index
  // "UDBSortIndex" on G;K, holding `rows`.
  TOwned<TABSTable> KeyedTable(const std::string& name, const std::vector<std::vector<Variant>>& rows) {
    TOwned<TABSTable> table = Table(name);
    table->FieldDefs().Add("G", ftInteger);
    table->FieldDefs().Add("K", ftInteger);
    table->FieldDefs().Add("NAME", ftString, 10);
    table->IndexDefs().Add("UDBSortIndex", "G;K");
    table->CreateTable();
    table->SetIndexName("UDBSortIndex");
    table->Open();
    for (const auto& row : rows) table->AppendRecord(row);
    table->First();
    return table;
  }

  // Every row of the dataset from the first, its fields' texts joined by ",".
  static std::vector<std::string> Rows(TDataSet& dataSet) {
    std::vector<std::string> rows;
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
      std::string row;
      for (int32_t i = 0; i < dataSet.FieldCount(); ++i)
        row += (i ? "," : "") + dataSet.Fields()[i].AsString();
      rows.push_back(row);
    }
    return rows;
  }

  ScopedTempDir dir;
  TOwned<TABSDatabase> database;
};

}  // namespace qx::absdb::testing
