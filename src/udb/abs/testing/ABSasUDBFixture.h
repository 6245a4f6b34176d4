// Test support: a UDB file in a database of the pack, with its version
// table and a table T (G, K: the UDB key in "UDBSortIndex"; NAME; BLST_BODY;
// NOTES with its length companion BLEN_NOTES), the units of UDB tables in
// the pack started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/processes/Units.h"
#include "platform/testing/TempDir.h"
#include "standins/absdb/ABSQuery.h"
#include "udb/abs/UPropFld.h"
#include "udb/abs/absasudb.h"

namespace qx::testing {

class ABSasUDBTest : public ::testing::Test {
 protected:
  static constexpr const char* kDatabase = "UDB";
  static constexpr const char* kTableFields =
      "(G INTEGER, K INTEGER, NAME VARCHAR (10), BLST_BODY INTEGER, NOTES BLOB, BLEN_NOTES INTEGER)";

  void SetUp() override {
    file_ = new TABSasUDBFile(nullptr);
    file_->Database().SetDatabaseName(kDatabase);
    file_->Database().SetDatabaseFileName(dir_ / "data.abs");
    file_->Database().CreateDatabase();
    file_->Database().Open();
    Exec("CREATE TABLE UPDATEVERSIONS (TableName VARCHAR (40), TableVers INTEGER)");
    Exec(std::string("CREATE TABLE T ") + kTableFields);
    Exec("CREATE INDEX UDBSortIndex ON T (G, K)");
  }
  // The unit frees the file object.

  void Exec(const std::string& sql) {
    TOwned<absdb::TABSQuery> query(new absdb::TABSQuery(nullptr));
    query->SetDatabaseName(kDatabase);
    query->SetSQL(sql);
    query->ExecSQL();
  }

  // A table of the file, open; T under "UDBSortIndex".
  TOwned<absdb::TABSTable> OpenFileTable(const std::string& name = "T") {
    TOwned<absdb::TABSTable> table(new absdb::TABSTable(nullptr));
    table->SetDatabaseName(kDatabase);
    table->SetTableName(name);
    if (name == "T") table->SetIndexName("UDBSortIndex");
    table->Open();
    return table;
  }

  // An in-memory table T with the file table's fields and key.
  TOwned<absdb::TABSTable> MakeMemoryTable() {
    TOwned<absdb::TABSTable> source = OpenFileTable();
    TOwned<absdb::TABSTable> table(new absdb::TABSTable(nullptr));
    table->SetDatabaseName("MEMORY");
    table->SetTableName("T");
    table->AdvFieldDefs() = source->AdvFieldDefs();
    table->CreateTable();
    table->AddIndex("UDBSortIndex", "G;K");
    table->SetIndexName("UDBSortIndex");
    return table;
  }

  static void AddRow(absdb::TABSTable& table, int32_t g, int32_t k, const std::string& name) {
    table.Append();
    table.FieldByName("G").SetAsInteger(g);
    table.FieldByName("K").SetAsInteger(k);
    table.FieldByName("NAME").SetAsString(name);
    table.Post();
  }

  inline static const UnitEntry kUnits[] = {absasudbUnit, UPropFldUnit};
  const ScopedTempDir dir_;
  UnitRunner units_{kUnits};
  TABSasUDBFile* file_ = nullptr;
};

}  // namespace qx::testing
