// Test support for the embedded database pack's driver and copier: the
// units they need, a folder of the test's own, and databases made, opened
// and filled through the driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/abs/qxDataBaseABS.h"
#include "foundation/errors/errors.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"

namespace qx::testing {

class ABSDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const UnitEntry units[] = {errorsUnit, dbutilsUnit, qxDataBaseIntfUnit, qxDataBaseABSUnit};
    runner_ = std::make_unique<UnitRunner>(units);
  }
  static void TearDownTestSuite() { runner_.reset(); }

  // Closes what a test left open, so that no database object outlives its
  // folder.
  void TearDown() override {
    for (const std::string& db : opened_) driver_.closeDataBase(db);
  }

  // A new file `name` in the test's folder, opened under `db`.
  std::string CreateAndOpen(const std::string& name, const std::string& db,
                            const std::string& password = "") {
    const std::string file = dir_ / name;
    driver_.createDataBase(file, password);
    Open(file, db, password);
    return file;
  }

  void Open(const std::string& fileText, const std::string& db, const std::string& password = "") {
    driver_.openDataBase(fileText, password, db);
    opened_.push_back(db);
  }

  int32_t Exec(const std::string& db, const std::string& sql, ArrayOfConst args = {}) {
    TStringList lines;
    lines.SetText(sql);
    return driver_.executeQueryText(db, lines, args);
  }

  // The rows of a query, fields joined by ",".
  std::vector<std::string> Rows(const std::string& db, const std::string& sql) {
    TStringList lines;
    lines.SetText(sql);
    Ref<IDataSetLink> rows = driver_.executeQuery(db, lines, {});
    std::vector<std::string> texts;
    for (rows->First(); !rows->Eof(); rows->Next()) {
      std::string row;
      for (int32_t i = 0; i < rows->FieldCount(); ++i)
        row += (i ? "," : "") + (*rows->Fields())[i].AsString();
      texts.push_back(row);
    }
    return texts;
  }

  static std::vector<std::string> Lines(const TStringList& list) {
    std::vector<std::string> lines;
    for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
    return lines;
  }

  const TqxdbABS& driver_ = *TqxdbABS::Class();
  ScopedTempDir dir_;
  std::vector<std::string> opened_;

 private:
  static inline std::unique_ptr<UnitRunner> runner_;
};

}  // namespace qx::testing
