/*
 * Tests the SQLite driver's statement execution against each driver in testing::SQLiteDrivers:
 * binding, the statement cache, error messages, transactions, table listing and name quoting.
 * Every typed test starts from a fixture that opens database "db" and creates table t (a, b). The
 * fixture reads the driver's state through the entry that FindDataBaseInfo returns for "db". Cache
 * lookups through FindStatement are made while BaseLock is held. A last plain test creates files
 * with the plain and the cipher driver.
 */
#include <gtest/gtest.h>

#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::Script;

template <class Driver>
class SQLiteStatementTest : public testing::SQLiteDatabaseTest<Driver> {
 protected:
  // Opening before Run matters: every test relies on "db" being open and on t existing.
  SQLiteStatementTest() {
    this->Open();
    this->Run("create table t (a, b)");
  }
  // Looks the entry up on every call and stores it in entry_, so the returned reference stays
  // valid until the next call.
  ISQLiteBaseInfo& entry() {
    entry_ = FindDataBaseInfo("db", true);
    return *entry_;
  }
  // The number of statements the connection holds, cached or not, which lets tests see that
  // nothing is kept past the cache.
  size_t Statements() { return entry().dbObject().StatementCount(); }

  Ref<ISQLiteBaseInfo> entry_;
};
TYPED_TEST_SUITE(SQLiteStatementTest, testing::SQLiteDrivers);

TYPED_TEST(SQLiteStatementTest, ParametersAreBoundByPositionAndChangesCounted) {
  const int64_t big = 5000000000;
  const double half = 0.5;
  const std::u16string wide = u"\u00e9t\u00e9";
  // Named parameters are still bound in argument order, so :B gets 5000000000 and :A gets "x",
  // giving a = 5000000000 and b = 'x'.
  EXPECT_EQ(1, this->Run("insert into t values (:B, :A)", {big, std::string("x")}));
  EXPECT_EQ(1, this->Run("insert into t values (?, ?)", {int32_t{7}, half}));
  // A null IInterface pointer is bound as SQL NULL.
  EXPECT_EQ(1, this->Run("insert into t values (?, ?)", {wide, static_cast<IInterface*>(nullptr)}));
  // typeof 'integer' shows the value above the 32-bit range was bound as a 64-bit integer, not as
  // text or real.
  EXPECT_EQ("5000000000|x|integer", this->Value("select a || '|' || b || '|' || typeof(a) from t where rowid = 1"));
  EXPECT_EQ("7|0.5", this->Value("select a || '|' || b from t where rowid = 2"));
  // The UTF-16 string comes back as UTF-8, so each é is the two bytes C3 A9.
  EXPECT_EQ("\xC3\xA9t\xC3\xA9|null", this->Value("select a || '|' || typeof(b) from t where rowid = 3"));
  EXPECT_EQ(0, this->Run("update t set a = 1 where a = 'none'"));
  EXPECT_EQ(3, this->Run("update t set b = 2"));
  EXPECT_EQ(3, this->Run("select * from t")) << "the change count of the last update";
}

// A blob argument.
class Blob final : public TInterfacedObject, public IQXBlobData {
 public:
  explicit Blob(std::string bytes) : bytes_(std::move(bytes)) {}
  const void* Data() override { return bytes_.data(); }
  int32_t Size() override { return static_cast<int32_t>(bytes_.size()); }

 private:
  std::string bytes_;
};

TYPED_TEST(SQLiteStatementTest, BlobsAndRefusedArguments) {
  // Three bytes with a zero in the middle; length 3 below shows the blob is not cut at the zero.
  Ref<IQXBlobData> blob = MakeRef<Blob>(std::string("a\0b", 3));
  this->Run("insert into t values (?, 1)", {static_cast<IInterface*>(blob.get())});
  EXPECT_EQ("blob 3", this->Value("select typeof(a) || ' ' || length(a) from t"));
  Ref<IInterface> notBlob = MakeRef<TInterfacedObject>();
  // The second argument is reported as param 1.
  EXPECT_EQ("TqxdbSQLite.saveStatementParam: unknown interface kind at param 1",
            MessageOf<Exception>([&] { this->Run("insert into t values (1, ?)", {int32_t{1}, notBlob.get()}); }));
  EXPECT_EQ("TqxdbSQLite.saveStatementParam: unknown param type (1)",
            MessageOf<Exception>([&] { this->Run("insert into t values (?, 1)", {true}); }));
  try {
    this->Run("insert into t values (?, 1)", {true});
  } catch (const Exception& e) {
    // The refusal is an Exception whose class name is EqxdbSQLiteError.
    EXPECT_STREQ("EqxdbSQLiteError", e.ClassName());
  }
}

TYPED_TEST(SQLiteStatementTest, OnlyTheFirstStatementOfATextRuns) {
  // Only the first of the two inserts runs, so the count is 1, not 2.
  this->Run("insert into t values (1, 1); insert into t values (2, 2);");
  EXPECT_EQ("1", this->Value("select count(*) from t"));
}

TYPED_TEST(SQLiteStatementTest, TheCacheKeepsTheLastTenStatements) {
  auto insert = [&](int i) { this->Run("insert into t values (" + std::to_string(i) + ", 0)"); };
  for (int i = 0; i < 10; ++i) insert(i);
  EXPECT_EQ(10u, this->entry().CachedStatementCount());
  EXPECT_EQ(10u, this->Statements()) << "the cache holds the connection's only statements";
  // Cache lookups compare the exact statement text, so the same text finds the statement prepared
  // for i = 3.
  insert(3);  // a hit: no new statement, the order stays
  EXPECT_EQ(10u, this->Statements());
  insert(10);  // the 11th evicts and frees the first
  EXPECT_EQ(10u, this->entry().CachedStatementCount());
  EXPECT_EQ(10u, this->Statements());
  // FindStatement is only called while BaseLock is held.
  std::lock_guard guard(this->entry().BaseLock());
  // Lookup keys are the statement text with "\r\n" appended; the first insert (i = 0) was evicted.
  EXPECT_EQ(nullptr, this->entry().FindStatement("insert into t values (0, 0)\r\n"));
  EXPECT_NE(nullptr, this->entry().FindStatement("insert into t values (1, 0)\r\n"));
  EXPECT_EQ(nullptr, this->entry().FindStatement("INSERT into t values (1, 0)\r\n")) << "letter case counts";
}

// The statement found last is remembered for the next lookup; its eviction
// and the cache's clearing must forget it.
TYPED_TEST(SQLiteStatementTest, TheLastFoundStatementLeavesWithItsEntry) {
  auto insert = [&](int i) { this->Run("insert into t values (" + std::to_string(i) + ", 0)"); };
  insert(0);
  insert(0);                                // found in the cache: the one found last
  for (int i = 1; i <= 10; ++i) insert(i);  // the 11th evicts it
  insert(0);                                // prepared anew, evicting the next
  // Rows: 0, 0, 1 through 10, then 0 again, which makes 13.
  EXPECT_EQ("13", this->Value("select count(*) from t"));
  {
    std::lock_guard guard(this->entry().BaseLock());
    EXPECT_NE(nullptr, this->entry().FindStatement("insert into t values (0, 0)\r\n"));
  }
  // Closing clears the cache, so the statement remembered from the last lookup must not be found
  // again.
  this->driver()->closeQXDataBase("db");
  std::lock_guard guard(this->entry().BaseLock());
  EXPECT_EQ(nullptr, this->entry().FindStatement("insert into t values (0, 0)\r\n"));
}

TYPED_TEST(SQLiteStatementTest, CloseEmptiesTheCache) {
  this->Run("insert into t values (1, 1)");
  // The test holds its own reference to the entry so that it can still read the count after the
  // close.
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo("db", true);
  EXPECT_NE(0u, entry->CachedStatementCount());
  this->driver()->closeQXDataBase("db");
  EXPECT_EQ(0u, entry->CachedStatementCount());
}

TYPED_TEST(SQLiteStatementTest, ParameterNamesAreListed) {
  TStringList names;
  names.Add("kept");
  // Returns 2 for :X and ?, and appends the names after the existing "kept"; the unnamed ? adds an
  // empty line.
  EXPECT_EQ(2, this->driver()->internalListdbQueryParam("db", Script{"select * from t where a = :X and b = ?"}, names));
  EXPECT_EQ("kept\r\nX\r\n\r\n", names.Text());
}

TYPED_TEST(SQLiteStatementTest, AFailingStepNamesEverything) {
  this->Run("create unique index u on t (a)");
  this->Run("insert into t values (1, 1)");
  // The message carries the SQLite code 19 with the extended code 2067, the statement text and the
  // bound values "1, abc".
  EXPECT_EQ(
      "Unable (19, ESQLite3Error: SQLite3 error: 19 (2067), UNIQUE constraint failed: t.a. insert into t values (?, "
      "?)\r\n) to execute queries on DB db:\r\ninsert into t values (?, ?)\r\n\r\n1, abc",
      MessageOf<EqxdbIOintf>([&] { this->Run("insert into t values (?, ?)", {int32_t{1}, std::string("abc")}); }));
  // The cached statement was reset after its failed step, so running it again works.
  EXPECT_EQ(1, this->Run("insert into t values (?, ?)", {int32_t{2}, int32_t{2}})) << "the statement was reset";
  EXPECT_THROW(this->Run("insert into nowhere values (1)"), Exception) << "a prepare error is the wrapper's";
}

// A statement is cached only after a successful run; one whose first run
// fails (at its step or at binding) is freed at once rather than kept by the
// connection until it closes.
TYPED_TEST(SQLiteStatementTest, ANewStatementWhoseRunFailsIsFreed) {
  this->Run("create unique index u on t (a)");
  this->Run("insert into t values (1, 1)");
  // Taken after the two successful statements, so both failing loops below must leave this count
  // unchanged.
  const size_t before = this->Statements();
  for (int32_t i = 0; i < 50; ++i) {
    // Fails at its step because a = 1 already exists.
    EXPECT_THROW(this->Run("insert into t values (1, ?)", {i}), EqxdbIOintf);
    // Fails at binding, because a bool argument is refused.
    EXPECT_THROW(this->Run("insert into t values (2, ?)", {true}), Exception);
  }
  EXPECT_EQ(before, this->Statements());
  EXPECT_EQ(before, this->entry().CachedStatementCount());
}

TYPED_TEST(SQLiteStatementTest, TransactionsCommitAndRollBack) {
  this->driver()->InternalStartTransaction("db");
  EXPECT_TRUE(this->driver()->InternalIsInTransaction("db"));
  this->Run("insert into t values (1, 1)");
  this->driver()->InternalRollback("db");
  EXPECT_FALSE(this->driver()->InternalIsInTransaction("db"));
  this->driver()->InternalStartTransaction("db");
  this->Run("insert into t values (2, 2)");
  this->driver()->InternalCommit("db");
  // The rolled-back row 1 is gone and only the committed row 2 remains.
  EXPECT_EQ("2", this->Value("select group_concat(a) from t"));
}

// SQLite may end a transaction by itself (a ROLLBACK statement, or an I/O
// error, a full disk or BUSY on commit): the connection then tells that no
// transaction is open, and the next one starts.
TYPED_TEST(SQLiteStatementTest, ATransactionSQLiteEndedByItselfIsNoLongerOpen) {
  this->driver()->InternalStartTransaction("db");
  this->Run("insert into t values (1, 1)");
  this->Run("ROLLBACK");
  EXPECT_FALSE(this->driver()->InternalIsInTransaction("db"));
  // After SQLite's own ROLLBACK, an explicit rollback has no transaction left to end.
  EXPECT_EQ("No transaction is open", MessageOf<Exception>([&] { this->driver()->InternalRollback("db"); }));
  this->driver()->InternalStartTransaction("db");
  EXPECT_TRUE(this->driver()->InternalIsInTransaction("db"));
  this->Run("insert into t values (2, 2)");
  this->driver()->InternalCommit("db");
  EXPECT_EQ("2", this->Value("select group_concat(a) from t"));
}

// Through the transaction manager, as clients use it: the level ends and
// the manager takes the next transaction.
TYPED_TEST(SQLiteStatementTest, TheManagerRecoversFromATransactionSQLiteEnded) {
  Ref<ITransactionManager> manager = this->driver()->getTransactionManager("db");
  manager->StartTransaction(false, "test", false);
  this->Run("ROLLBACK");
  EXPECT_THROW(manager->Commit(), ETransactionException) << "the back end holds no transaction to commit";
  EXPECT_NO_THROW(manager->Rollback());
  // The failed commit leaves the level open; Rollback closes it and the depth returns to 0.
  EXPECT_EQ(0, manager->TransactionDepth());
  manager->StartTransaction(false, "test", false);
  this->Run("insert into t values (3, 3)");
  manager->Commit();
  EXPECT_EQ("3", this->Value("select group_concat(a) from t"));
}

TYPED_TEST(SQLiteStatementTest, TablesAreListedAndOpenedWithoutDeletedRows) {
  this->Run("create table marked (a, DBSTATUS)");
  this->Run("insert into marked values (1, NULL)");
  this->Run("insert into marked values (2, -1)");
  this->Run("insert into marked values (3, 0)");
  this->Run("insert into t values (1, 1)");
  TStringList tables;
  tables.Add("old");
  this->driver()->getTableList("db", "", tables);
  // The list is replaced, not appended to: "old" is gone, and t comes before marked.
  EXPECT_EQ("t\r\nmarked\r\n", tables.Text());
  // Only the row with DBSTATUS -1 is left out; the NULL row and the 0 row remain, so the count is
  // 2.
  EXPECT_EQ(2, this->driver()->openTable("db", "marked")->RecordCount());
  EXPECT_EQ(1, this->driver()->openTable("db", "t")->RecordCount()) << "a table without DBSTATUS is opened whole";
}

TYPED_TEST(SQLiteStatementTest, NamesFromCallersAreQuoted) {
  this->Run("create table [odd \"name] (a)");
  this->Run("insert into [odd \"name] values (1)");
  EXPECT_EQ(1, this->driver()->openTable("db", "odd \"name")->RecordCount());
  for (bool checked : {false, true}) {
    // The apostrophe in the file name and the "]" and '"' in the alias check quoting on both
    // attach paths.
    const std::string file = this->dir / (checked ? "it's2.db" : "it's1.db");
    const std::string alias = checked ? "sch]ema\"2" : "sch]ema\"1";
    if (checked)
      this->driver()->attachDataBaseChecked("db", file, alias);
    else
      this->driver()->attachDataBase("db", file, alias);
    // Inside a double-quoted identifier the '"' is doubled, which is why the schema name is
    // written with "" here.
    this->Run("create table \"" + std::string(checked ? "sch]ema\"\"2" : "sch]ema\"\"1") + "\".x" +
              std::to_string(checked) + " (a)");
    TStringList tables;
    this->driver()->getTableList("db", alias, tables);
    // Only the table in the attached schema is listed, not those of main.
    EXPECT_EQ("x" + std::to_string(checked) + "\r\n", tables.Text());
  }
}

TEST(SQLiteDatabaseFiles, CreateDataBaseMakesAFileThatOpens) {
  testing::SQLiteCoreUnits units;
  testing::ScopedTempDir dir;
  // The key is set before any cipher database is created or opened.
  CSQLite3Wrap::SetDatabaseKey(testing::kTestDatabaseKey);
  testing::PlainSQLiteDriver::Class()->createDataBase(dir / "plain.db", "ignored");
  EXPECT_TRUE(std::filesystem::exists(dir / "plain.db"));
  testing::CipherSQLiteDriver::Class()->createDataBase(dir / "cipher.db", "ignored");
  testing::CipherSQLiteDriver::Class()->openDataBase(dir / "cipher.db", "", "c");
  testing::CipherSQLiteDriver::Class()->executeQueryText("c", Script{"create table t (a)"}, {});
  testing::CipherSQLiteDriver::Class()->closeDataBase("c");
  // The cipher file is tested only after a table has been written to it through its own
  // connection.
  EXPECT_TRUE(testing::CipherSQLiteDriver::Class()->isDataBaseFile(dir / "cipher.db"));
}

}  // namespace
}  // namespace qx
