/*
 * Tests the session registry and the database objects it holds. Sessions are found by name, and
 * databases are found case-insensitively only inside their own session. The tests also cover what
 * happens to a database when its session goes away. On the fixture's connected database they check
 * that the password is stored only as a digest, that file settings persist and change only when
 * valid, single-user versus multi-user locking, transactions, table name order, and a second
 * session or thread working on the same file. MessageOf yields the message of the named exception
 * thrown by its lambda.
 */
#include "standins/absdb/ABSSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "testing/ABSFixture.h"

namespace qx::absdb {
namespace {

using testing::ABSTest;
using testing::MessageOf;

// Auto-named sessions get distinct, non-empty names. An empty name finds the default session, and
// taking a name already in use raises.
TEST(ABSSessionRegistry, DatabasesAreFoundByNameInTheirOwnSession) {
  TOwned<TABSSession> cache(new TABSSession(nullptr));
  cache->SetAutoSessionName(true);
  TOwned<TABSSession> other(new TABSSession(nullptr));
  other->SetAutoSessionName(true);
  EXPECT_FALSE(cache->SessionName().empty());
  EXPECT_NE(cache->SessionName(), other->SessionName());
  EXPECT_EQ(FindSession(cache->SessionName()), cache.get());
  EXPECT_EQ(FindSession(""), &DefaultSession());
  EXPECT_EQ(MessageOf<EABSException>([&] { other->SetSessionName(cache->SessionName()); }),
            "Session name '" + cache->SessionName() + "' is already in use");

  // A database with no session name joins the default session. Name lookup ignores case, so
  // "SHARED" finds "Shared", and it stays within one session, so the default session cannot see
  // the cache's database.
  TOwned<TABSDatabase> inDefault(new TABSDatabase(nullptr));
  inDefault->SetDatabaseName("Shared");
  TOwned<TABSDatabase> inCache(new TABSDatabase(nullptr));
  inCache->SetSessionName(cache->SessionName());
  inCache->SetDatabaseName("ABSMemoryCacheShared");
  EXPECT_EQ(DefaultSession().FindDatabase("SHARED"), inDefault.get());
  EXPECT_EQ(DefaultSession().FindDatabase("ABSMemoryCacheShared"), nullptr);
  EXPECT_EQ(cache->FindDatabase("absmemorycacheshared"), inCache.get());
  ASSERT_EQ(cache->DatabaseCount(), 1);
  EXPECT_EQ(cache->Databases(0), inCache.get());

  // Destroying a database removes it from its session: the count drops to 0 and the lookup returns
  // nullptr.
  inCache.reset();
  EXPECT_EQ(cache->DatabaseCount(), 0);
  EXPECT_EQ(DefaultSession().FindDatabase("Shared"), inDefault.get());
  inDefault.reset();
  EXPECT_EQ(DefaultSession().FindDatabase("Shared"), nullptr);
}

// Session names match regardless of case, so "short" joins "Short". Destroying the session sets
// the database's Session to nullptr, and the name can no longer be found.
TEST(ABSSessionRegistry, ADatabaseOutlivesItsSession) {
  TOwned<TABSSession> session(new TABSSession(nullptr));
  session->SetSessionName("Short");
  TOwned<TABSDatabase> database(new TABSDatabase(nullptr));
  database->SetSessionName("short");
  session.reset();
  EXPECT_EQ(database->Session(), nullptr);
  EXPECT_EQ(MessageOf<EABSException>([&] { database->SetSessionName("Short"); }),
            "Session 'Short' not found");
}

using ABSDatabase = ABSTest;

TEST_F(ABSDatabase, ThePasswordIsKeptOnlyAsADigest) {
  // Resetting the fixture's database releases the file so it can be removed and connected again
  // with a password.
  database.reset();
  std::remove(FileName().c_str());
  database = Connect(kDatabaseName, true, "Pa55word-in-the-clear");
  database->Close();
  // The raw file bytes must not contain the plaintext password anywhere.
  std::ifstream file(FileName(), std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(file), {});
  EXPECT_EQ(bytes.find("Pa55word-in-the-clear"), std::string::npos);

  // A wrong password makes Open raise and leaves the object disconnected; the right one connects.
  database->SetPassword("wrong");
  EXPECT_EQ(MessageOf<EABSException>([this] { database->Open(); }), "Invalid password");
  EXPECT_FALSE(database->Connected());
  database->SetPassword("Pa55word-in-the-clear");
  database->Open();
  EXPECT_TRUE(database->Connected());
}

// CreateDatabase refuses an existing file and leaves the new file's creator disconnected. A second
// object reads the stored page size, cipher, extent size and connection limit back after Open.
TEST_F(ABSDatabase, SettingsAreKeptByTheFileAndChangedWhenValid) {
  database->Close();
  EXPECT_EQ(MessageOf<EABSException>([this] { database->CreateDatabase(); }),
            "Database file '" + FileName() + "' already exists");
  TOwned<TABSDatabase> made(new TABSDatabase(nullptr));
  made->SetDatabaseFileName(dir / "made.abs");
  made->SetPassword("one");
  made->SetPageSize(8192);
  made->SetCryptoAlgorithm("AES256");
  made->SetPageCountInExtent(8);
  made->SetMaxConnections(12);
  made->CreateDatabase();
  EXPECT_FALSE(made->Connected());

  TOwned<TABSDatabase> reader(new TABSDatabase(nullptr));
  reader->SetDatabaseFileName(dir / "made.abs");
  reader->SetPassword("one");
  reader->Open();
  EXPECT_EQ(reader->PageSize(), 8192);
  EXPECT_EQ(reader->CryptoAlgorithm(), "AES256");
  EXPECT_EQ(reader->PageCountInExtent(), 8);
  EXPECT_EQ(reader->MaxConnections(), 12);
  reader->Connection().Run("CREATE TABLE T (A VARCHAR (10))");
  reader->Connection().Run("INSERT INTO T VALUES ('kept')");
  reader->Close();

  std::string error;
  // The fields are the new password, cipher, page size, pages per extent and connection limit, as
  // the checks below read them back.
  TABSDatabaseSettings settings{"two", "None", 1000, 8, 12};
  // Each failing attempt has exactly one bad setting, so the message names it. The call returns
  // false and fills error.
  EXPECT_FALSE(reader->ChangeDatabaseSettings(settings, error));
  EXPECT_EQ(error, "Invalid page size 1000");
  settings.PageSize = 4096;
  settings.CryptoAlgorithm = "Rot13";
  EXPECT_FALSE(reader->ChangeDatabaseSettings(settings, error));
  EXPECT_EQ(error, "Unknown cipher algorithm 'Rot13'");
  settings.CryptoAlgorithm = "None";
  reader->SetPassword("not one");
  EXPECT_FALSE(reader->ChangeDatabaseSettings(settings, error));
  EXPECT_EQ(error, "Invalid password");

  // The change succeeds with the right current password. The object takes the new password, and
  // the row written before survives moving from AES256 with 8192-byte pages to None with 4096-byte
  // pages.
  reader->SetPassword("one");
  settings.MaxConnections = 3;
  ASSERT_TRUE(reader->ChangeDatabaseSettings(settings, error)) << error;
  EXPECT_EQ(reader->Password(), "two");
  reader->Open();
  EXPECT_EQ(reader->PageSize(), 4096);
  EXPECT_EQ(reader->CryptoAlgorithm(), "None");
  EXPECT_EQ(reader->MaxConnections(), 3);
  std::unique_ptr<TSQLite3Statement> row(reader->Connection().Prepare("SELECT A FROM T"));
  ASSERT_TRUE(reader->Connection().StepRow(*row));
  EXPECT_EQ(row->ColumnText(0), "kept");
}

// Both objects first connect in the default mode. A single-user open then holds the file, so a
// multi-user open elsewhere fails with a SQLite "database is locked" message until the holder
// closes.
TEST_F(ABSDatabase, SingleUserHoldsTheFileAndMultiUserShares) {
  TOwned<TABSDatabase> second = Connect("Second");
  EXPECT_TRUE(second->Connected());
  second->Close();
  database->Close();
  database->SetMultiUser(false);
  database->Open();
  second->SetMultiUser(true);
  EXPECT_NE(MessageOf<EABSException>([&second] { second->Open(); }).find("database is locked"),
            std::string::npos);
  database->Close();
  second->Open();
  EXPECT_TRUE(second->Connected());
  // Connection mode can only change while disconnected.
  EXPECT_EQ(MessageOf<EABSException>([&second] { second->SetMultiUser(false); }),
            "Cannot change this property of a connected database");
}

// A nested StartTransaction raises. Rollback discards row 1, Commit keeps row 2, and a Commit with
// no open transaction raises.
TEST_F(ABSDatabase, TransactionsCommitAndRollBack) {
  Exec("CREATE TABLE T (A INTEGER)");
  database->StartTransaction();
  EXPECT_TRUE(database->InTransaction());
  EXPECT_EQ(MessageOf<EABSException>([this] { database->StartTransaction(); }),
            "Transaction is already opened.");
  Exec("INSERT INTO T VALUES (1)");
  database->Rollback();
  EXPECT_FALSE(database->InTransaction());
  database->StartTransaction();
  Exec("INSERT INTO T VALUES (2)");
  database->Commit(true);
  EXPECT_EQ(MessageOf<EABSException>([this] { database->Commit(); }), "No transaction is open");
  TOwned<TABSTable> table = Table("T");
  table->Open();
  EXPECT_EQ(ABSTest::Rows(*table), std::vector<std::string>{"2"});
}

// Names come back in creation order, not sorted, and the quoted name keeps its spelling.
TEST_F(ABSDatabase, TableNamesListTheTablesInCreationOrder) {
  EXPECT_TRUE(database->TableNames().empty());
  Exec(
      "CREATE TABLE Zeta (A INTEGER); CREATE TABLE Alpha (A INTEGER); CREATE TABLE \"UPDATEVERSIONS\" (A "
      "INTEGER)");
  EXPECT_EQ(database->TableNames(), (std::vector<std::string>{"Zeta", "Alpha", "UPDATEVERSIONS"}));
}

TEST_F(ABSDatabase, ASessionOfItsOwnReachesTheSameFile) {
  // The default session's table is opened empty before the other session writes.
  Exec("CREATE TABLE UPDATEVERSIONS (TableName VARCHAR (255), TableVers INTEGER)");
  TOwned<TABSTable> versions = Table("UPDATEVERSIONS");
  versions->Open();
  EXPECT_TRUE(versions->IsEmpty());

  // A separate session holds a second database object under another name but on the same file. Its
  // query writes through that object.
  TOwned<TABSSession> cache(new TABSSession(nullptr));
  cache->SetAutoSessionName(true);
  TOwned<TABSDatabase> cached(new TABSDatabase(nullptr));
  cached->SetSessionName(cache->SessionName());
  cached->SetDatabaseName(std::string("ABSMemoryCache") + kDatabaseName);
  cached->SetDatabaseFileName(DefaultSession().FindDatabase(kDatabaseName)->DatabaseFileName());
  cached->SetPassword(database->Password());
  cached->SetSilentMode(true);
  cached->SetMultiUser(true);
  cached->Open();
  TOwned<TABSQuery> query(new TABSQuery(nullptr));
  query->SetSessionName(cache->SessionName());
  query->SetDatabaseName(cached->DatabaseName());
  query->SetSQL("INSERT INTO UPDATEVERSIONS (TABLENAME, TABLEVERS) VALUES (:TABLENAME, :TABLEVERS)");
  query->ParamByName("TABLENAME").SetValue(Variant("Items"));
  query->ParamByName("TABLEVERS").SetValue(Variant(7));
  query->ExecSQL();
  EXPECT_EQ(query->RowsAffected(), 1);
  // The default session's table reads the row the other session wrote.
  ASSERT_TRUE(versions->Locate("TableName", Variant("ITEMS"), TLocateOptions{loCaseInsensitive}));
  EXPECT_EQ(versions->FieldByName("TableVers").AsInteger(), 7);
  // The default session has no database of the cache's name.
  query->SetSessionName("");
  EXPECT_EQ(MessageOf<EABSException>([&] { query->ExecSQL(); }),
            "Database 'ABSMemoryCache" + std::string(kDatabaseName) + "' not found");
}

// A writer thread in its own session commits K = 1..50 one by one. The reader's FindKey reads rows
// again whenever they are outdated, so K must never go backwards. The loop ends once 50 is seen or
// the writer fails.
TEST_F(ABSDatabase, AWriterThreadInItsOwnSessionAndAReaderShareTheFile) {
  TOwned<TABSTable> table = KeyedTable("T", {{1, 0, "start"}});
  std::atomic<bool> failed{false};
  std::thread writer([this, &failed] {
    try {
      TOwned<TABSSession> session(new TABSSession(nullptr));
      session->SetAutoSessionName(true);
      TOwned<TABSDatabase> own(new TABSDatabase(nullptr));
      own->SetSessionName(session->SessionName());
      own->SetDatabaseName("Writer");
      own->SetDatabaseFileName(FileName());
      own->SetMultiUser(true);
      TOwned<TABSQuery> query(new TABSQuery(nullptr));
      query->SetSessionName(session->SessionName());
      query->SetDatabaseName("Writer");
      query->SetSQL("UPDATE T SET K = :K WHERE G = 1");
      for (int32_t k = 1; k <= 50; ++k) {
        own->StartTransaction();
        query->ParamByName("K").SetValue(Variant(k));
        query->ExecSQL();
        own->Commit(true);
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      // Setting failed stops the reader loop, which would otherwise wait for a value of 50 that
      // never comes.
      failed = true;
    }
  });
  int32_t last = 0;
  while (last < 50 && !failed) {
    ASSERT_TRUE(table->FindKey({1}));
    const int32_t k = table->FieldByName("K").AsInteger();
    EXPECT_GE(k, last);
    last = k;
  }
  writer.join();
}

// Opening a missing file raises "not found", and the check after it shows no file was created.
TEST(ABSDatabaseOpen, AMissingFileIsNotCreated) {
  testing::ScopedTempDir dir;
  TOwned<TABSDatabase> database(new TABSDatabase(nullptr));
  database->SetDatabaseFileName(dir / "none.abs");
  EXPECT_EQ(MessageOf<EABSException>([&] { database->Open(); }),
            "Database file '" + (dir / "none.abs") + "' not found");
  EXPECT_FALSE(std::ifstream(dir / "none.abs").good());
}

}  // namespace
}  // namespace qx::absdb
