/*
 * Tests the integrity check and the online backup for each driver. Databases are built and closed
 * by MakeDatabase, then checked through a new configuration or backed up from an open connection.
 * The backup's start, step and pause are replaced through seams to inject failures. The destructor
 * resets the seams so later tests use the library.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::Script;

template <class Driver>
class SQLiteMaintenanceTest : public testing::SQLiteDatabaseTest<Driver> {
 protected:
  ~SQLiteMaintenanceTest() override { SetSQLiteBackupSeams({}); }

  // A database `file` of `rows` rows of text and a blob, closed.
  void MakeDatabase(const std::string& file, int rows) {
    this->Open(file);
    this->Run("create table t (a INT32, b CHARACTER(100), c BLOB)");
    this->driver()->InternalStartTransaction("db");
    for (int32_t i = 0; i < rows; ++i)
      this->Run("insert into t values (?, hex(randomblob(40)), randomblob(30))", {i});
    this->driver()->InternalCommit("db");
    this->Run("create index ib on t (b)");
    this->driver()->closeDataBase("db");
  }
  int32_t Check(const std::string& file) {
    // Checks under the alias "check", so the test's own "db" entry is untouched.
    return this->driver()->checkDataBase(CreateDatabaseConfig(this->dir / file, "", 0, ""), "check");
  }
  // Every row of t, as text, in rowid order.
  std::string Rows(const std::string& db) {
    // Rows compared as text, so equal strings mean equal rows in equal order.
    return this->Value("select group_concat(a || b || hex(c), '|') from (select * from t order by rowid)", {}, db);
  }
};
TYPED_TEST_SUITE(SQLiteMaintenanceTest, testing::SQLiteDrivers);

TYPED_TEST(SQLiteMaintenanceTest, ASoundDatabaseChecksZeroAndIsClosed) {
  this->MakeDatabase("a.db", 10);
  EXPECT_EQ(0, this->Check("a.db"));
  // The check closes what it opened, whatever it returned.
  EXPECT_FALSE(FindDataBaseInfo("check", true)->HasConnection());
}

TYPED_TEST(SQLiteMaintenanceTest, AFileThatDoesNotOpenChecks1000) {
  // 4096 bytes of 'x' are not a database, so opening fails and the check returns 1000.
  std::ofstream(this->dir / "garbage.db", std::ios::binary) << std::string(4096, 'x');
  EXPECT_EQ(1000, this->Check("garbage.db"));
  EXPECT_FALSE(FindDataBaseInfo("check", true)->HasConnection());
}

TYPED_TEST(SQLiteMaintenanceTest, TheBackupHoldsTheSameRowsAndReplacesTheTarget) {
  this->MakeDatabase("a.db", 500);
  // An older file at the target must be replaced, not appended to.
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
  // The init seam returns null, so the message comes from the destination, whose code is 0.
  SetSQLiteBackupSeams({[](sqlite3*, sqlite3*) -> sqlite3_backup* { return nullptr; }, nullptr, nullptr});
  EXPECT_EQ(std::string(this->driver()->ClassName()) + ".backupDataBase: sqlite3_backup_init error 0, not an error",
            MessageOf<Exception>([&] { this->driver()->backupDataBase("db", this->dir / "copy.db"); }));
  // The source connection still answers, so the lock was released after the raise.
  EXPECT_EQ("ok", this->Value("select 'ok'"));
}

// A backup onto the database's own file (by any name of it) would delete
// the file under the open connection, and every row written afterwards
// would be lost at close.
TYPED_TEST(SQLiteMaintenanceTest, ABackupOntoTheDatabasesOwnFileIsRefused) {
  this->MakeDatabase("a.db", 3);
  // A hard link has another name but the same inode as a.db.
  ASSERT_EQ(0, link((this->dir / "a.db").c_str(), (this->dir / "hard-link.db").c_str()));
  this->Open("a.db");
  this->driver()->attachDataBase("db", this->dir / "b.db", "other");
  this->Run("create table other.u (a)");
  for (const std::string& target :
       {this->dir / "a.db", this->dir.path() + "/./a.db", this->dir / "hard-link.db", this->dir / "b.db"}) {
    const std::string message = MessageOf<Exception>([&] { this->driver()->backupDataBase("db", target); });
    EXPECT_EQ(std::string(this->driver()->ClassName()) + ".backupDataBase: " + target +
                  " is a file of the database db itself",
              message);
  }
  this->Run("insert into t values (99, 'after', x'00')");
  this->driver()->closeDataBase("db");
  this->Open("a.db");
  // Traced: 3 rows plus the one inserted after the refused backups gives 4, and 1 of them has a =
  // 99, so nothing was lost at close.
  EXPECT_EQ("4 1", this->Value("select count(*) || ' ' || sum(a = 99) from t"));
}

// Step errors pause 1000 ms each; the eleventh in a row raises with its code,
// and any step that gets on resets the count.
TYPED_TEST(SQLiteMaintenanceTest, StepErrorsArePausedAndTheEleventhInARowRaises) {
  this->MakeDatabase("a.db", 200);
  this->Open("a.db");
  struct Run {
    std::deque<int> injected;  // results given before the library's steps
    int pauses = 0;
  };
  const TSQLite3Binding& library = this->driver()->Library();
  auto backupWith = [&](Run& run) {
    SetSQLiteBackupSeams({nullptr,
                          [&](sqlite3_backup* backup, int pages) {
                            // Injected results are used first; after them the real library step
                            // copies the data.
                            if (run.injected.empty()) return library.sqlite3_backup_step(backup, pages);
                            const int result = run.injected.front();
                            run.injected.pop_front();
                            return result;
                          },
                          [&](uint32_t milliseconds) {
                            EXPECT_EQ(1000u, milliseconds);
                            ++run.pauses;
                          }});
    return MessageOf<Exception>([&] { this->driver()->backupDataBase("db", this->dir / "copy.db"); });
  };
  Run recovering;
  for (int i = 0; i < 10; ++i) recovering.injected.push_back(SQLITE_IOERR);
  recovering.injected.push_back(SQLITE_BUSY);
  for (int i = 0; i < 10; ++i) recovering.injected.push_back(SQLITE_NOMEM);
  // Traced: 10 IOERR give 10 pauses without raising, BUSY resets the count, and 10 NOMEM give 10
  // more: 20 pauses and the backup completes.
  EXPECT_EQ("no error", backupWith(recovering));
  EXPECT_EQ(20, recovering.pauses);
  this->Open("copy.db", "copy");
  EXPECT_EQ(this->Rows("db"), this->Rows("copy"));
  this->driver()->closeDataBase("copy");

  Run failing;
  for (int i = 0; i < 11; ++i) failing.injected.push_back(SQLITE_IOERR);
  // Code 10 is SQLITE_IOERR. The 11th failure raises after 10 pauses.
  EXPECT_EQ(std::string(this->driver()->ClassName()) + ".backupDataBase: sqlite3_backup_step error 10",
            backupWith(failing));
  EXPECT_EQ(10, failing.pauses);
  EXPECT_EQ("ok", this->Value("select 'ok'")) << "the source is free again";
}

}  // namespace
}  // namespace qx
