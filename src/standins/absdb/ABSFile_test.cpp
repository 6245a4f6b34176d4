/*
 * Tests the shim through the pack's database classes and the ABSTest fixture. They cover the
 * on-disk layout, the refusal of files without the signature, a byte-exact rollback, recovery from
 * a journal left by a process that died, and escaping in ABSFileUri.
 */
#include "standins/absdb/ABSFile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "sqlite/SQLite3Wrap.h"
#include "testing/ABSFixture.h"

namespace qx::absdb {
namespace {

using testing::ABSTest;
using testing::MessageOf;

std::string ReadAll(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

using ABSFile = ABSTest;

TEST_F(ABSFile, AFileIsTheSignatureFollowedByTheDatabase) {
  Exec("CREATE TABLE T (A INTEGER)");
  Exec("INSERT INTO T VALUES (42)");
  database->Close();
  // Closing first makes sure every page has reached the file before its bytes are read.
  const std::string bytes = ReadAll(FileName());
  EXPECT_EQ(bytes.substr(0, 16), "ABS0LUTEDATABASE");
  // SQLite's own header starts right at byte 16, so every write landed past the signature.
  EXPECT_EQ(bytes.substr(16, 16), std::string("SQLite format 3\0", 16));
  // The database's own size (page count times page size) fills the rest.
  EXPECT_EQ((bytes.size() - 16) % 4096, 0u);

  // Reopening reads through the shim again, and the value read back shows that the shifted offsets
  // round-trip.
  database->Open();
  TOwned<TABSQuery> query(new TABSQuery(nullptr));
  query->SetDatabaseName(kDatabaseName);
  query->SetSQL("SELECT A FROM T");
  query->Open();
  EXPECT_EQ(query->FieldByName("A").AsInteger(), 42);
}

TEST_F(ABSFile, FilesWithoutTheSignatureAreRefused) {
  // A plain SQLite database is not one of the pack's files.
  const std::string plain = dir / "plain.db";
  {
    SQLite3Wrap::TSQLite3Database sqlite;
    sqlite.Open(plain);
    sqlite.Execute("CREATE TABLE T (A INTEGER)");
    sqlite.Close();
  }
  // Fifteen bytes, one short of the signature, so PrepareMainFile refuses the file for its size
  // before reading it.
  const std::string shortFile = dir.WriteFile("short.abs", "ABS0LUTEDATABAS");
  for (const std::string& name : {plain, shortFile}) {
    TOwned<TABSDatabase> other(new TABSDatabase(nullptr));
    other->SetDatabaseFileName(name);
    EXPECT_EQ(MessageOf<EABSException>([&other] { other->Open(); }),
              "File '" + name + "' is not a database file");
    EXPECT_FALSE(HasABSSignature(name));
  }
  EXPECT_TRUE(HasABSSignature(FileName()));
  EXPECT_FALSE(HasABSSignature(dir / "missing.abs"));
}

TEST_F(ABSFile, ARolledBackTransactionLeavesTheFileAsItWas) {
  Exec("CREATE TABLE T (A INTEGER)");
  Exec("INSERT INTO T VALUES (1)");
  database->Close();
  const std::string before = ReadAll(FileName());
  database->Open();
  database->StartTransaction();
  // Enough random blobs to span many pages, so the rollback has to restore and shrink the main
  // file through the shifted methods.
  for (int i = 0; i < 200; ++i) Exec("INSERT INTO T VALUES (randomblob(300))");
  database->Rollback();
  database->Close();
  // Byte-for-byte equality covers the signature as well as the pages.
  EXPECT_EQ(ReadAll(FileName()), before);
  EXPECT_FALSE(std::ifstream(FileName() + "-journal").good());
}

TEST_F(ABSFile, AProcessDyingInATransactionLeavesAJournalThatRollsItBack) {
  Exec("CREATE TABLE T (A INTEGER, B BLOB)");
  Exec("INSERT INTO T (A) VALUES (1)");
  database->Close();
  const std::string before = ReadAll(FileName());
  // The child dies without a commit or a close: _exit skips destructors and exit handlers, so the
  // connection is never closed and its journal stays on disk.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A cache of a few pages spills the transaction into the file itself.
    TOwned<TABSDatabase> dying = Connect("Dying");
    dying->Connection().Run("PRAGMA cache_size = 2");
    dying->StartTransaction();
    dying->Connection().Run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO T SELECT i, randomblob(2000) FROM n");
    dying->Connection().Run("UPDATE T SET A = 99 WHERE A = 1");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A leftover journal and an already changed file are the state that a crash leaves behind.
  ASSERT_TRUE(std::ifstream(FileName() + "-journal").good());
  EXPECT_NE(ReadAll(FileName()), before);

  // The first read after reopening finds the journal, which has shift 0, and rolls the main file
  // back through the shifted methods.
  database->Open();
  TOwned<TABSTable> table = Table("T");
  table->Open();
  // Only the original row survives, with A still 1 and B null.
  EXPECT_EQ(ABSTest::Rows(*table), std::vector<std::string>{"1,"});
  std::unique_ptr<TSQLite3Statement> check(database->Connection().Prepare("PRAGMA integrity_check"));
  ASSERT_TRUE(database->Connection().StepRow(*check));
  EXPECT_EQ(check->ColumnText(0), "ok");
}

TEST(ABSFileUri, SpecialCharactersOfPathsAreEscaped) {
  EXPECT_EQ(ABSFileUri("/tmp/a?b#c%d.abs"), "file:/tmp/a%3Fb%23c%25d.abs?vfs=absdb");
}

}  // namespace
}  // namespace qx::absdb
