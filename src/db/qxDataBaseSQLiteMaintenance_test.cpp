/*
 * Typed tests, run for every SQLite driver, cover the driver's integrity check and online backup.
 * MakeDatabase builds a filled database file and closes it. Check then opens that file through
 * checkDataBase under the name "check". Rows turns table t into one string so that two open
 * databases can be compared. A test may replace the backup's start, step or pause, and the
 * fixture's destructor puts the library calls back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::Script;

template <class Driver>
class SQLiteMaintenanceTest : public testing::SQLiteDatabaseTest<Driver> {
 protected:
  // Empty seams restore the real init, step and sleep, so one test's fake backup start does not
  // reach later tests.
  ~SQLiteMaintenanceTest() override { SetSQLiteBackupSeams({}); }

  // A database `file` of `rows` rows of text and a blob, closed.
  void MakeDatabase(const std::string& file, int rows) {
    this->Open(file);
    this->Run("create table t (a INT32, b CHARACTER(100), c BLOB)");
    // One transaction around all inserts; the file is closed only after the commit.
    this->driver()->InternalStartTransaction("db");
    for (int32_t i = 0; i < rows; ++i)
      this->Run("insert into t values (?, hex(randomblob(40)), randomblob(30))", {i});
    this->driver()->InternalCommit("db");
    this->Run("create index ib on t (b)");
    // Closed so that Check and backupDataBase each open the file afresh.
    this->driver()->closeDataBase("db");
  }
  int32_t Check(const std::string& file) {
    return this->driver()->checkDataBase(CreateDatabaseConfig(this->dir / file, "", 0, ""), "check");
  }
  // Every row of t, as text, in rowid order.
  std::string Rows(const std::string& db) {
    return this->Value("select group_concat(a || b || hex(c), '|') from (select * from t order by rowid)", {}, db);
  }
};
TYPED_TEST_SUITE(SQLiteMaintenanceTest, testing::SQLiteDrivers);

TYPED_TEST(SQLiteMaintenanceTest, ASoundDatabaseChecksZeroAndIsClosed) {
  this->MakeDatabase("a.db", 10);
  EXPECT_EQ(0, this->Check("a.db"));
  // The check leaves its "check" entry registered but without a connection.
  EXPECT_FALSE(FindDataBaseInfo("check", true)->HasConnection());
}

TYPED_TEST(SQLiteMaintenanceTest, AFileThatDoesNotOpenChecks1000) {
  // Bytes that are no database make the open fail, which checkDataBase reports as 1000.
  std::ofstream(this->dir / "garbage.db", std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(1000, this->Check("garbage.db"));
  EXPECT_FALSE(FindDataBaseInfo("check", true)->HasConnection());
}

TYPED_TEST(SQLiteMaintenanceTest, TheBackupHoldsTheSameRowsAndReplacesTheTarget) {
  this->MakeDatabase("a.db", 500);
  // The target already exists with other contents, so the comparison shows the backup replaces it.
  std::ofstream(this->dir / "copy.db", std::ios::binary) << "an older file";
  this->Open("a.db");
  this->driver()->backupDataBase("db", this->dir / "copy.db");
  this->Open("copy.db", "copy");
  EXPECT_EQ(this->Rows("db"), this->Rows("copy"));
  EXPECT_NE("<no row>", this->Rows("copy"));
  EXPECT_EQ(0, this->Check("copy.db"));
  EXPECT_TRUE(this->driver()->isDataBaseFile(this->dir / "copy.db"));
}

TYPED_TEST(SQLiteMaintenanceTest, AFailedStartRaisesWithTheDestinationsMessage) {
  this->MakeDatabase("a.db", 1);
  this->Open("a.db");
  // A null backup handle fakes a failed start; step and sleep stay the library's.
  SetSQLiteBackupSeams({[](sqlite3*, sqlite3*) -> sqlite3_backup* { return nullptr; }, nullptr, nullptr});
  // Error 0 and its text come from the destination's state, since the fake start set no error.
  EXPECT_EQ(std::string(this->driver()->ClassName()) + ".backupDataBase: sqlite3_backup_init error 0, not an error",
            MessageOf<Exception>([&] { this->driver()->backupDataBase("db", this->dir / "copy.db"); }));
  // The source connection is still usable after the failed backup.
  EXPECT_EQ("ok", this->Value("select 'ok'"));
}

}  // namespace
}  // namespace qx
