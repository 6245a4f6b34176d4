// Test support for the UDB driver and the copiers over it: the units they
// need, a folder of the test's own, and UDB files made from creation
// scripts through the driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/udb/qxDataBaseUDB.h"
#include "foundation/helpers/dbutils.h"
#include "foundation/errors/errors.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "platform/testing/TempDir.h"

namespace qx::testing {

class UdbDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const UnitEntry units[] = {errorsUnit, dbutilsUnit, qxDataBaseIntfUnit, qxDataBaseUDBUnit};
    runner_ = std::make_unique<UnitRunner>(units);
  }
  static void TearDownTestSuite() { runner_.reset(); }

  // Closes what a test left open, so that no file outlives its folder.
  void TearDown() override {
    for (const std::string& db : opened_) driver_.closeDataBase(db);
  }

  class Lines : public TStringList {
   public:
    explicit Lines(const std::vector<std::string>& texts) {
      for (const std::string& text : texts) Add(text);
    }
  };

  // Writes file `name` of the test's folder from the script's table and
  // field lines, through the driver's create sequence; answers its path.
  std::string Create(const std::string& name, const std::vector<std::string>& script,
                     const std::string& password = "pw") {
    const std::string file = dir_ / name;
    driver_.createDataBase(file, password);
    driver_.openDataBase(file, password, "Creating");
    try {
      driver_.executeQuery("Creating", Lines(script), {});
    } catch (...) {
      driver_.closeDataBase("Creating");
      throw;
    }
    driver_.closeDataBase("Creating");
    return file;
  }

  void Open(const std::string& file, const std::string& db, const std::string& password = "pw") {
    driver_.openDataBase(file, password, db);
    opened_.push_back(db);
  }

  // The rows of a table, field texts joined by ",".
  std::vector<std::string> Rows(const std::string& db, const std::string& table) {
    Ref<IDataSetLink> rows = driver_.openTable(db, table);
    rows->Open();
    std::vector<std::string> texts;
    for (rows->First(); !rows->Eof(); rows->Next()) {
      std::string row;
      for (int32_t i = 0; i < rows->FieldCount(); ++i) row += (i ? "," : "") + (*rows->Fields())[i].AsString();
      texts.push_back(row);
    }
    return texts;
  }

  const TqxdbUDB& driver_ = *TqxdbUDB::Class();
  ScopedTempDir dir_;
  std::vector<std::string> opened_;

 private:
  static inline std::unique_ptr<UnitRunner> runner_;
};

}  // namespace qx::testing
