// A database file outlives the processes that write it: a writer killed in
// the middle of a transaction leaves every committed row and nothing of the
// transaction, and an open while another connection commits waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "db/sqlite/testing/SQLiteTestDatabase.h"

namespace qx {
namespace {

constexpr int kCommittedRows = 50;

template <class Driver>
class SQLiteDurabilityTest : public testing::SQLiteDatabaseTest<Driver> {};
TYPED_TEST_SUITE(SQLiteDurabilityTest, testing::SQLiteDrivers);

TYPED_TEST(SQLiteDurabilityTest, AWriterKilledInsideATransactionLeavesTheCommittedRows) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: committed rows, then a transaction far larger than the
    // page cache, so that its pages reach the file before it could commit.
    close(ready[0]);
    try {
      this->Open();
      this->Run("create table t (n INT32, pad)");
      for (int32_t i = 0; i < kCommittedRows; ++i)
        this->Run("insert into t values (?, printf('%03000d', ?))", {i, i});
      this->Run("PRAGMA cache_size = 20");
      this->driver()->InternalStartTransaction("db");
      this->Run("update t set pad = 'changed' || pad");
      for (int32_t i = 0; i < 2000; ++i) this->Run("insert into t values (-1, randomblob(3000))");
    } catch (...) {
      _exit(3);
    }
    if (write(ready[1], "x", 1) != 1) _exit(4);
    pause();
    _exit(5);
  }
  close(ready[1]);
  char signal = 0;
  const bool wrote = read(ready[0], &signal, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(wrote) << "the writer failed before its transaction, status " << status;

  this->Open();
  EXPECT_EQ("ok", this->Value("pragma integrity_check"));
  EXPECT_EQ(std::to_string(kCommittedRows) + " 0",
            this->Value("select count(*) || ' ' || sum(n < 0) from t"));
  EXPECT_EQ(std::to_string(kCommittedRows),
            this->Value("select count(*) from t where pad = printf('%03000d', n)"));
}

TYPED_TEST(SQLiteDurabilityTest, AnOpenWaitsForAnotherConnectionsCommit) {
  this->Open();
  this->Run("create table t (a)");
  this->driver()->closeDataBase("db");
  // Another connection holds the file as a commit does, for a short while.
  std::unique_ptr<TSQLite3Connection> other = this->driver()->NewConnection();
  other->Open(this->dir / "a.db");
  other->Execute("BEGIN EXCLUSIVE; insert into t values (1);");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other->Execute("COMMIT;");
  });
  EXPECT_NO_THROW(this->Open());
  committer.join();
  other->Close();
  EXPECT_EQ("1", this->Value("select count(*) from t"));
}

}  // namespace
}  // namespace qx
