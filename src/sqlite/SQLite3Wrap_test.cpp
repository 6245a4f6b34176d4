// The connection and statement objects of both flavours: what they share is
// tested over both, their differences each on its own.
#include "sqlite/SQLite3Wrap.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/CSQLite3Wrap.h"
#include "sqlite/SQLite3.h"

namespace qx {
namespace {

using testing::MessageOf;

// Set for both flavours, so that one fixture serves the plain and the encrypting connection alike.
constexpr const char* kTestKey = "0123456789abcdef0123456789abcdef";

// One flavour: its connection class and its exception class.
struct Plain {
  using Database = SQLite3Wrap::TSQLite3Database;
  using Error = SQLite3Wrap::ESQLite3Error;
};
struct Cipher {
  using Database = CSQLite3Wrap::TSQLite3Database;
  using Error = CSQLite3Wrap::ESQLite3Error;
};

// Runs each shared test once per flavour, with the flavour's connection class and exception class.
template <class Flavour>
class SQLite3WrapTest : public ::testing::Test {
 protected:
  using Database = typename Flavour::Database;
  using Error = typename Flavour::Error;

  // The key goes in before Open, and TearDown clears it so that no key outlives a test.
  void SetUp() override {
    CSQLite3Wrap::SetDatabaseKey(kTestKey);
    db.Open(dir / "test.db");
  }
  void TearDown() override { CSQLite3Wrap::ClearDatabaseKey(); }

  // Catches only the flavour's own exception class, so an error of the other class fails the test.
  template <class F>
  std::string ErrorOf(F&& action) {
    return MessageOf<Error>(action);
  }

  testing::ScopedTempDir dir;
  // Declared after dir, so the connection is destroyed before its directory is removed.
  Database db;
};

using Flavours = ::testing::Types<Plain, Cipher>;
TYPED_TEST_SUITE(SQLite3WrapTest, Flavours);

// Error texts carry the primary code, the extended code in brackets, the library's message and
// then the SQL that failed.
TYPED_TEST(SQLite3WrapTest, CheckTexts) {
  EXPECT_EQ("no error", this->ErrorOf([&] { this->db.Check(SQLITE_OK, "anything"); }));
  EXPECT_EQ("Invalid database password", this->ErrorOf([&] { this->db.Check(SQLITE_AUTH, "anything"); }));
  EXPECT_EQ("SQLite3 error: 1 (1), no such table: nowhere. select * from nowhere",
            this->ErrorOf([&] { this->db.Execute("select * from nowhere"); }));
  EXPECT_EQ("SQLite3 error: 1 (1), near \"selec\": syntax error. selec 1",
            this->ErrorOf([&] { delete this->db.Prepare("selec 1"); }));
  // Never opened, so every call reports that no database is connected.
  typename TestFixture::Database closed;
  EXPECT_EQ("SQLite3 error: database is not connected.", this->ErrorOf([&] { closed.Execute("select 1"); }));
  EXPECT_EQ("SQLite3 error: database is not connected.", this->ErrorOf([&] { delete closed.Prepare("select 1"); }));
}

// 19 is the constraint code and 2067 its extended form; both appear because the message carries
// the pair.
TYPED_TEST(SQLite3WrapTest, AUniqueViolationNamesTheConstraintAndTheStatement) {
  this->db.Execute("create table t (a integer unique)");
  this->db.Execute("insert into t values (1)");
  EXPECT_EQ("SQLite3 error: 19 (2067), UNIQUE constraint failed: t.a. insert into t values (1)",
            this->ErrorOf([&] { this->db.Execute("insert into t values (1)"); }));
}

// A failed bind names the method, the index and the value; a blob shows only its byte count ("3
// b").
TYPED_TEST(SQLite3WrapTest, BindErrorsDescribeTheCall) {
  std::unique_ptr<TSQLite3Statement> statement(this->db.Prepare("select ?"));
  EXPECT_EQ("SQLite3 error: 25 (25), column index out of range. BindText 2 (h\xC3\xA9)",
            this->ErrorOf([&] { statement->BindText(2, "h\xC3\xA9"); }));
  EXPECT_EQ("SQLite3 error: 25 (25), column index out of range. BindInt64 0 (5000000000)",
            this->ErrorOf([&] { statement->BindInt64(0, 5000000000); }));
  EXPECT_EQ("SQLite3 error: 25 (25), column index out of range. BindDouble 3 (1.5)",
            this->ErrorOf([&] { statement->BindDouble(3, 1.5); }));
  EXPECT_EQ("SQLite3 error: 25 (25), column index out of range. BindBlob 9 (3 b)",
            this->ErrorOf([&] { statement->BindBlob(9, "abc", 3); }));
}

// Each column type makes a round trip; 5000000000 needs 64 bits, and the blob holds a NUL byte to
// show its length is kept.
TYPED_TEST(SQLite3WrapTest, StatementsBindStepAndReadColumns) {
  this->db.Execute("create table t (i integer, r real, s text, b blob, n)");
  std::unique_ptr<TSQLite3Statement> insert(this->db.Prepare("insert into t values (?, ?, ?, ?, ?)"));
  insert->BindInt64(1, 5000000000);
  insert->BindDouble(2, 2.5);
  insert->BindText(3, "Gr\xC3\xBC\xC3\x9F" "e");
  insert->BindBlob(4, "\0\1\2", 3);
  insert->BindNull(5);
  EXPECT_EQ(SQLITE_DONE, insert->Step());
  std::unique_ptr<TSQLite3Statement> select(this->db.Prepare("select i, r, s, b, n from t"));
  ASSERT_EQ(SQLITE_ROW, select->Step());
  EXPECT_EQ(5, select->ColumnCount());
  EXPECT_EQ("s", select->ColumnName(2));
  EXPECT_EQ(5000000000, select->ColumnInt64(0));
  EXPECT_EQ(2.5, select->ColumnDouble(1));
  EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e", select->ColumnText(2));
  EXPECT_EQ(std::string("\0\1\2", 3),
            std::string(static_cast<const char*>(select->ColumnBlob(3)), select->ColumnBytes(3)));
  EXPECT_EQ(SQLITE_NULL, select->ColumnType(4));
  EXPECT_EQ(SQLITE_DONE, select->Step());
  EXPECT_EQ(SQLITE_OK, select->Reset());
}

// The refused second begin must not end the first transaction: the rollback afterwards still
// undoes the insert.
TYPED_TEST(SQLite3WrapTest, ASecondBeginIsRefusedAndTheFirstTransactionStays) {
  this->db.Execute("create table t (a)");
  this->db.BeginTransaction();
  this->db.Execute("insert into t values (1)");
  EXPECT_EQ("Transaction is already opened.", this->ErrorOf([&] { this->db.BeginTransaction(); }));
  EXPECT_TRUE(this->db.InTransaction());
  this->db.Rollback();
  EXPECT_FALSE(this->db.InTransaction());
  EXPECT_EQ("No transaction is open", this->ErrorOf([&] { this->db.Commit(); }));
  EXPECT_EQ("No transaction is open", this->ErrorOf([&] { this->db.Rollback(); }));
  std::unique_ptr<TSQLite3Statement> count(this->db.Prepare("select count(*) from t"));
  ASSERT_EQ(SQLITE_ROW, count->Step());
  EXPECT_EQ(0, count->ColumnInt(0)) << "the insert was rolled back";
}

// Because the handle is adopted, the connection's close leaves the handle open, so the library can
// still be asked what was left behind.
TYPED_TEST(SQLite3WrapTest, ClosingFinalisesEveryLiveStatementAndRollsBack) {
  // An adopted handle stays open, so what the close left behind can be seen.
  const TSQLite3Binding& library = this->db.Library();
  sqlite3* handle = nullptr;
  ASSERT_EQ(SQLITE_OK, library.sqlite3_open(":memory:", &handle));
  {
    typename TestFixture::Database adopted(handle);
    adopted.Execute("create table t (a)");
    adopted.BeginTransaction();
    // Prepared statements are left for the connection to free, and the count shows that it tracks
    // all three.
    for (int i = 0; i < 3; ++i) adopted.Prepare("select * from t");
    EXPECT_EQ(3u, adopted.StatementCount());
  }
  // Closing the connection must both finalise every tracked statement and roll back the open
  // transaction.
  EXPECT_EQ(nullptr, library.sqlite3_next_stmt(handle, nullptr)) << "a statement was left unfinalised";
  EXPECT_NE(0, library.sqlite3_get_autocommit(handle)) << "the transaction was left open";
  EXPECT_EQ(SQLITE_OK, library.sqlite3_close(handle)) << "the adopted handle was closed";
}

// Deleting a statement must remove it from the connection's list, or the close would free it a
// second time.
TYPED_TEST(SQLite3WrapTest, AStatementFreedByItsUserLeavesTheList) {
  TSQLite3Statement* first = this->db.Prepare("select 1");
  TSQLite3Statement* second = this->db.Prepare("select 2");
  delete first;
  EXPECT_EQ(1u, this->db.StatementCount());
  this->db.Close();
  EXPECT_EQ(0u, this->db.StatementCount());
  (void)second;  // freed by the close
}

// A thread-checked Rollback(true) and Commit both fail off the owning thread and leave the
// transaction open, while Rollback(false) skips the check.
TEST(SQLite3Wrap, ThePlainFlavourRefusesCommitAndRollbackFromAnotherThread) {
  testing::ScopedTempDir dir;
  SQLite3Wrap::TSQLite3Database db;
  db.Open(dir / "test.db");
  db.BeginTransaction();
  std::string commitError, rollbackError;
  std::thread([&] {
    commitError = MessageOf<SQLite3Wrap::ESQLite3Error>([&] { db.Commit(); });
    rollbackError = MessageOf<SQLite3Wrap::ESQLite3Error>([&] { db.Rollback(true); });
  }).join();
  EXPECT_EQ("Can not commit another thread transaction", commitError);
  EXPECT_EQ("Can not rollback another thread transaction", rollbackError);
  EXPECT_TRUE(db.InTransaction());
  std::thread([&] { db.Rollback(false); }).join();
  EXPECT_FALSE(db.InTransaction());
}

// Unlike the plain flavour, the encrypting connection does not check threads, so a commit from
// another thread ends the transaction.
TEST(SQLite3Wrap, TheEncryptingFlavourCommitsFromAnotherThread) {
  testing::ScopedTempDir dir;
  CSQLite3Wrap::SetDatabaseKey(kTestKey);
  CSQLite3Wrap::TSQLite3Database db;
  db.Open(dir / "test.db");
  db.BeginTransaction();
  std::thread([&] { db.Commit(); }).join();
  EXPECT_FALSE(db.InTransaction());
  CSQLite3Wrap::ClearDatabaseKey();
}

}  // namespace
}  // namespace qx
