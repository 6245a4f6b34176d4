/*
 * Tests the SQLite drivers' transaction journal. Each test runs once per driver, against a
 * database holding the journal tables, with a clock the test moves by hand. The tests cover how
 * journal records are handed out by GUID, reused within a period and closed with the tables they
 * touched. They also cover how records are loaded on open and how the version manager reads and
 * writes VERSION rows by name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"
#include "platform/testing/Watchdog.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::Watchdog;

// Four journal tables plus one user table, t. The TRANDBSTRUCT count of 5 below matches these five
// tables.
constexpr const char* kJournalSchema[] = {
    "create table TRANSACTIONS (TRANSIFR INT64, TRANGUID CHARACTER(38), TRANTILL CHARACTER(23), DBTABLES INT32, "
    "DBSTATUS INT32)",
    "create table TRANDBSTRUCT (STRUCTVERS INT32, TABLESCODE INT32, TABLESNAME CHARACTER(64))",
    "create table TRANDBTABLES (TRANDBCODE INT64, STRUCTVERS INT32, TABLESCODE INT32)",
    "create table VERSION (UDBNAME CHARACTER(64), NUMBER INT32, MINCOMPATIBLE INT32, CRC INT32, DataVersion INT64, "
    "TransactionGUID CHARACTER(38))",
    "create table t (a)",
};

// TDateTime counts in days, so one second is 1/86400 of a day, and `now += 20 * kSecond` moves the
// clock 20 seconds.
constexpr double kSecond = 1.0 / 86400;

template <class Driver>
class SQLiteJournalTest : public testing::SQLiteDatabaseTest<Driver> {
 protected:
  SQLiteJournalTest() {
    // The journal takes its time from `now`, so a test ages a period by adding to `now`. The
    // destructor removes the clock so that nothing calls into a fixture that is gone.
    SetSQLiteJournalClock([this] { return now; });
    this->Open();
    // The tables are created after Open, so the journal loaded at open saw none of them. Tests
    // that need a loaded journal call Reopen first.
    for (const char* statement : kJournalSchema) this->Run(statement);
  }
  ~SQLiteJournalTest() override { SetSQLiteJournalClock(nullptr); }

  std::string CurrentGUID() {
    std::string guid;
    // Asking for the current GUID is what starts a record or reuses the open one, as the tests
    // below rely on.
    this->driver()->getTransactionInfo("db")->CurrentTransactionGUID(guid);
    return guid;
  }
  // Reopens the database, which reloads the journal.
  void Reopen() {
    this->driver()->closeDataBase("db");
    this->Open();
  }

  // Start time of every test, which is where the "2024-05-17T12:00:00.000" closing time expected
  // below comes from.
  TDateTime now = EncodeDate(2024, 5, 17) + EncodeTime(12, 0, 0, 0);
};
// Instantiates every test once for each driver type in testing::SQLiteDrivers.
TYPED_TEST_SUITE(SQLiteJournalTest, testing::SQLiteDrivers);

TYPED_TEST(SQLiteJournalTest, AnEmptyJournalClosesRecordZeroAndHandsOutRecordOne) {
  this->Reopen();  // opened with the tables in place
  const std::string guid = this->CurrentGUID();
  // 38 characters, the width of the TRANGUID CHARACTER(38) column.
  EXPECT_EQ(38u, guid.size());
  // Record 0 touched TRANSACTIONS (its own row); record 1 has no end yet.
  EXPECT_EQ("0 2024-05-17T12:00:00.000 1|1 1899-12-30T00:00:00.000 -1", this->Value(
      "select group_concat(TRANSIFR || ' ' || IFNULL(TRANTILL, '') || ' ' || DBTABLES, '|') from TRANSACTIONS"));
  EXPECT_EQ(guid, this->Value("select TRANGUID from TRANSACTIONS where TRANSIFR = 1"));
}

// Traced: at +5 s the same GUID is returned. After an insert into t and +20 s more, a new record
// (TRANSIFR 2) starts. Record 1 closes at 12:00:25 with DBTABLES 2, for TRANSACTIONS and t.
TYPED_TEST(SQLiteJournalTest, APeriodIsReusedFor15SecondsThenClosedWithItsTables) {
  const std::string first = this->CurrentGUID();
  this->now += 5 * kSecond;
  EXPECT_EQ(first, this->CurrentGUID());
  this->Run("insert into t values (1)");
  this->now += 20 * kSecond;
  const std::string second = this->CurrentGUID();
  EXPECT_NE(first, second);
  EXPECT_EQ("2", this->Value("select TRANSIFR from TRANSACTIONS where TRANGUID = ?", {second}));
  EXPECT_EQ("2 2024-05-17T12:00:25.000",
            this->Value("select DBTABLES || ' ' || TRANTILL from TRANSACTIONS where TRANSIFR = 1"));
  EXPECT_EQ("0 TRANSACTIONS|1 TRANSACTIONS|1 t",
            this->Value("select group_concat(x, '|') from (select TRANDBCODE || ' ' || s.TABLESNAME as x from "
                        "TRANDBTABLES b join TRANDBSTRUCT s on s.TABLESCODE = b.TABLESCODE order by 1)"));
  // The table codes come from the schema once; closing a period does not add to them.
  EXPECT_EQ("5", this->Value("select count(*) from TRANDBSTRUCT")) << "filled once from the schema";
}

// A thread asking for the GUID while another thread's transaction runs
// waits for that transaction, which commits meanwhile: neither holds what
// the other waits for.
TYPED_TEST(SQLiteJournalTest, AGUIDRequestBesideAnotherThreadsTransactionWaitsForItsCommit) {
  // Reopen loads the journal, so the GUID request below has a current record to ask about.
  this->Reopen();
  // Fails the test after 20 s instead of hanging if the two threads block each other.
  Watchdog watchdog(std::chrono::seconds(20), "two threads wait for each other");
  Ref<ITransactionManager> manager = this->driver()->getTransactionManager("db");
  manager->StartTransaction(false, "writer", false);
  this->Run("insert into t values (1)");
  // Runs the request on another thread while this thread's transaction is still open.
  auto guid = std::async(std::launch::async, [this] { return this->CurrentGUID(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request waits for the transaction
  // Committing releases the waiting request, so `guid.get()` returns instead of blocking.
  manager->Commit();
  EXPECT_EQ(38u, guid.get().size());
  EXPECT_EQ("1", this->Value("select count(*) from t"));
}

// Only the VERSION table is written, which does not end the period. An hour later the same GUID
// comes back, with the period's start moved to then. 14 s after that the period is still young, so
// even an insert leaves the GUID unchanged.
TYPED_TEST(SQLiteJournalTest, APeriodThatTouchedOnlyTheJournalIsReusedAfterAnyTime) {
  const std::string first = this->CurrentGUID();
  this->driver()->getVersionManager("db")->setTransactionIdent("base", 1);
  this->now += 3600 * kSecond;
  EXPECT_EQ(first, this->CurrentGUID());
  this->now += 14 * kSecond;  // reused, its start moved on: still young
  this->Run("insert into t values (1)");
  EXPECT_EQ(first, this->CurrentGUID());
}

// Writes to an attached database and to TRANDBSTRUCT do not count as changes: an hour later the
// first GUID is still handed out.
TYPED_TEST(SQLiteJournalTest, ChangesOfAttachedDatabasesAndTheTableCodesAreNoChangePeriod) {
  const std::string first = this->CurrentGUID();
  this->driver()->attachDataBase("db", this->dir / "other.db", "other");
  this->Run("create table other.u (a)");
  this->Run("insert into other.u values (1)");
  this->Run("insert into TRANDBSTRUCT values (0, 99, 'x')");
  this->now += 3600 * kSecond;
  EXPECT_EQ(first, this->CurrentGUID());
}

TYPED_TEST(SQLiteJournalTest, RecordsMarkedDeletedAreNotLoaded) {
  // DBSTATUS NULL and 0 are loaded and -1 is skipped, so 2 records load and "two", the last one,
  // becomes current.
  this->Run("insert into TRANSACTIONS values (1, 'one', '2024-01-01', 0, NULL)");
  this->Run("insert into TRANSACTIONS values (2, 'two', '2024-01-01', 0, 0)");
  this->Run("insert into TRANSACTIONS values (3, 'three', '2024-01-01', 0, -1)");
  this->Reopen();
  EXPECT_EQ(2, LoadTransactions(this->driver(), "db"));
  EXPECT_EQ("two", this->CurrentGUID()) << "the last loaded record is current and reusable";
  // A read-only database has no transaction info at all.
  this->driver()->setReadOnly("db", true);
  EXPECT_EQ(nullptr, this->driver()->getTransactionInfo("db").get());
}

TYPED_TEST(SQLiteJournalTest, ADatabaseWithoutJournalLoadsNothing) {
  this->Run("drop table TRANSACTIONS");
  // -1 tells a missing TRANSACTIONS table apart from an empty one.
  EXPECT_EQ(-1, LoadTransactions(this->driver(), "db"));
}

TYPED_TEST(SQLiteJournalTest, VersionRecordsAreReadAndWrittenByName) {
  Ref<IQXDBVersionManager> versions = this->driver()->getVersionManager("db");
  TQXDBVersion version{1, 2, 3};
  // An unknown name resets the version to zeros; the sum checks that all three fields were
  // cleared.
  versions->getRefsDataBaseFileVersion("refs", version);
  EXPECT_EQ(0, version.number + version.minCompatible + version.crc);
  versions->setRefsDataBaseFileVersion("refs", {4, 5, 6});
  // Names match without regard to case: "refs", "Refs" and "REFS" share one row, so the second set
  // overwrites the first.
  versions->setRefsDataBaseFileVersion("Refs", {7, 8, 9});
  EXPECT_EQ("1", this->Value("select count(*) from VERSION"));
  versions->getRefsDataBaseFileVersion("REFS", version);
  EXPECT_EQ(7, version.number);
  EXPECT_EQ(8, version.minCompatible);
  EXPECT_EQ(9, version.crc);

  versions->setTransactionIdent("A_C", 11);
  this->Run("insert into VERSION (UDBNAME, DataVersion, TransactionGUID) values ('ABC', 22, 'g')");
  // "a_c" updates the "A_C" row only. "_" and "%" are not wildcards, so "ABC" keeps 22 and "A%"
  // finds nothing (0).
  versions->setTransactionIdent("a_c", 33);
  EXPECT_EQ(33, versions->getDataVersion("A_C"));
  EXPECT_EQ(22, versions->getDataVersion("ABC")) << "\"_\" matches itself only";
  EXPECT_EQ(0, versions->getDataVersion("A%"));
  std::string guid;
  versions->getTransactionGUID("ABC", guid);
  EXPECT_EQ("g", guid);
  // A missing name gives an empty GUID, overwriting the "g" left from the call before.
  versions->getTransactionGUID("none", guid);
  EXPECT_EQ("", guid);
  EXPECT_EQ(this->driver(), versions->getDriver());
}

TYPED_TEST(SQLiteJournalTest, VersionsThatCannotBeWrittenRaise) {
  // raise(ignore) drops every insert without an error, so a save writes no row and the manager
  // must notice and raise.
  this->Run("create trigger refuse before insert on VERSION begin select raise(ignore); end");
  Ref<IQXDBVersionManager> versions = this->driver()->getVersionManager("db");
  EXPECT_EQ("setRefsDataBaseFileVersion: unable to save db versions (db, x)",
            MessageOf<EqxSQLLiteError>([&] { versions->setRefsDataBaseFileVersion("x", {1, 1, 1}); }));
  EXPECT_EQ("Can not write transaction ident for x",
            MessageOf<EqxSQLLiteError>([&] { versions->setTransactionIdent("x", 1); }));
}

// With no CRC column, the number and minCompatible are still read and crc is set to 0, not left at
// its input value of 1.
TYPED_TEST(SQLiteJournalTest, AVersionTableWithoutCRCLeavesItZero) {
  this->Run("drop table VERSION");
  this->Run("create table VERSION (UDBNAME CHARACTER(64), NUMBER INT32, MINCOMPATIBLE INT32)");
  this->Run("insert into VERSION values ('REFS', 3, 2)");
  TQXDBVersion version{1, 1, 1};
  this->driver()->getVersionManager("db")->getRefsDataBaseFileVersion("refs", version);
  EXPECT_EQ(3, version.number);
  EXPECT_EQ(2, version.minCompatible);
  EXPECT_EQ(0, version.crc);
}

}  // namespace
}  // namespace qx
