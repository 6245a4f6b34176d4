/*
 * Tests the two registered SQLite drivers side by side: registration order and ancestry, and a
 * round trip of create, recognise, query and transact through whichever driver claims the file. It
 * also covers where they differ: library label, accepted headers, cross-thread commit and
 * rollback, exception type, wrong-key messages and attaching encrypted files. Each test gets fresh
 * driver units and a temporary directory, and the fixture constructor sets the test key before any
 * driver call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using qxDataBaseSQLiteCMN::TqxdbSQLiteCMN;
using qxDataBaseSQLiteOrvel::TqxdbSQLiteOrvel;
using testing::MessageOf;
using testing::Script;

class SQLiteDriversTest : public ::testing::Test {
 protected:
  // Encrypted databases in every test are opened under this key; one test replaces it partway
  // through.
  SQLiteDriversTest() { CSQLite3Wrap::SetDatabaseKey(testing::kTestDatabaseKey); }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }

  testing::SQLiteDriverUnits units;
  testing::ScopedTempDir dir;
};

TEST_F(SQLiteDriversTest, BothAreRegisteredInOrder) {
  const auto drivers = RegisteredDrivers();
  // There are exactly two drivers, the plain one first.
  ASSERT_EQ(2u, drivers.size());
  EXPECT_EQ("sql", drivers[0].first);
  EXPECT_EQ(TqxdbSQLiteCMN::Class(), drivers[0].second);
  EXPECT_EQ("qx7", drivers[1].first);
  EXPECT_EQ(TqxdbSQLiteOrvel::Class(), drivers[1].second);
  EXPECT_TRUE(TqxdbSQLiteOrvel::Class()->isKindOf("db", TqxdbSQLite::Class()));
  // The encrypting driver descends from the common SQLite base but not from the plain driver.
  EXPECT_FALSE(TqxdbSQLiteOrvel::Class()->isKindOf("db", TqxdbSQLiteCMN::Class()));
}

TEST_F(SQLiteDriversTest, EachFileFindsItsDriverAndWorksThroughIt) {
  for (const TqxdbSQLite* driver : {static_cast<const TqxdbSQLite*>(TqxdbSQLiteCMN::Class()),
                                    static_cast<const TqxdbSQLite*>(TqxdbSQLiteOrvel::Class())}) {
    SCOPED_TRACE(driver->ClassName());
    const std::string file = dir / (std::string(driver->ClassName()) + ".db");
    driver->createDataBase(file, "");
    driver->openDataBase(file, "", "db");
    driver->executeQueryText("db", Script{"create table t (a INT32, b CHARACTER(10))"}, {});
    driver->closeDataBase("db");

    const TQXDBIntf* found = TQXDBIntf::findQXDBFormat(file);
    // Format detection must return the driver that wrote the file, so each driver claims its own
    // files and not the other's.
    ASSERT_EQ(driver, found);
    found->openDataBase(file, "", "db");
    TStringList tables;
    found->getTableList("db", "", tables);
    EXPECT_EQ("t\r\n", tables.Text());
    Ref<ITransactionManager> manager = found->getTransactionManager("db");
    manager->StartTransaction(false, "test", false);
    found->executeQueryText("db", Script{"insert into t values (?, ?)"}, {int32_t{1}, std::string("one")});
    // Row 1 is rolled back, so only row 2 remains for the select below, which expects one record.
    manager->Rollback();
    manager->StartTransaction(false, "test", false);
    found->executeQueryText("db", Script{"insert into t values (?, ?)"}, {int32_t{2}, std::string("two")});
    manager->Commit();
    Ref<IDataSetLink> rows = found->executeQuery("db", Script{"select b from t where a > ?"}, {int32_t{0}});
    EXPECT_EQ(1, rows->RecordCount());
    EXPECT_EQ("two", rows->FieldByName("b").AsString());
    found->closeDataBase("db");
    // After closing, a query on the alias yields a link with no data set rather than throwing.
    EXPECT_EQ(nullptr, found->executeQuery("db", Script{"select 1"}, {})->DataSet()) << "closed";
  }
}

TEST_F(SQLiteDriversTest, TheirDifferences) {
  // The full fifteen-byte plain header against a fourteen-byte truncation; only the plain driver
  // accepts the first, and neither accepts the second.
  WriteFile("plain15", "SQLite format 3");
  WriteFile("plain14", "SQLite format ");
  // This file starts with the header that only the encrypting driver accepts.
  WriteFile("cipher", "7DB3 and more");
  struct Case {
    const TqxdbSQLite* driver;
    const char* label;
    bool acceptsPlain15;
    bool acceptsCipher;
    bool commitsOtherThreads;
  };
  // The plain driver refuses commit and rollback from another thread; the encrypting one allows
  // both.
  const Case cases[] = {
      {TqxdbSQLiteCMN::Class(), "sqlite3.dll", true, false, false},
      {TqxdbSQLiteOrvel::Class(), "sqlcipher.dll", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(c.label, c.driver->LibraryLabel());
    EXPECT_EQ(c.acceptsPlain15, c.driver->isDataBaseFile(dir / "plain15"));
    EXPECT_FALSE(c.driver->isDataBaseFile(dir / "plain14"));
    EXPECT_EQ(c.acceptsCipher, c.driver->isDataBaseFile(dir / "cipher"));
    c.driver->openQXDataBase("db", CreateDatabaseConfig(dir / (std::string(c.label) + ".db"), "", 0, ""));
    for (bool commit : {true, false}) {
      // The transaction begins on the test thread and is ended on a new thread that is joined at
      // once, so its message is ready to check.
      c.driver->InternalStartTransaction("db");
      std::string otherThread;
      std::thread([&] {
        otherThread = MessageOf<Exception>([&] {
          if (commit)
            c.driver->InternalCommit("db");
          else
            c.driver->InternalRollback("db");
        });
      }).join();
      if (c.commitsOtherThreads) {
        EXPECT_EQ("no error", otherThread);
        EXPECT_FALSE(c.driver->InternalIsInTransaction("db"));
      } else {
        EXPECT_EQ(commit ? "Can not commit another thread transaction" : "Can not rollback another thread transaction",
                  otherThread);
        // After a refusal the transaction is still open, so the test thread rolls it back before
        // the next round.
        c.driver->InternalRollback("db");
      }
    }
    // Each driver raises its own exception type; the handler reached must be the one for that
    // driver.
    try {
      c.driver->RaiseDriverError("x");
    } catch (const qxDataBaseSQLiteCMN::EqxdbSQLiteError&) {
      EXPECT_EQ(TqxdbSQLiteCMN::Class(), c.driver);
    } catch (const qxDataBaseSQLiteOrvel::EqxdbSQLiteError&) {
      EXPECT_EQ(TqxdbSQLiteOrvel::Class(), c.driver);
    }
    c.driver->closeQXDataBase("db");
  }
}

// An encrypted file opened under another key reads as garbage, as a damaged
// file does: the message says that the key may be the cause (and never
// shows a key); a damaged plain file keeps SQLite's own words.
TEST_F(SQLiteDriversTest, AWrongKeyIsNamedAsAPossibleCause) {
  // Creates and closes an encrypted file under the fixture's key, before the key is changed.
  TqxdbSQLiteOrvel::Class()->openDataBase(dir / "cipher.db", "", "c");
  TqxdbSQLiteOrvel::Class()->executeQueryText("c", Script{"create table t (a)"}, {});
  TqxdbSQLiteOrvel::Class()->closeDataBase("c");
  const std::string otherKey = "ffeeddccbbaa99887766554433221100";
  CSQLite3Wrap::SetDatabaseKey(otherKey);
  const std::string message = MessageOf<EQXDBIntfCannotOpenDbFile>(
      [&] { TqxdbSQLiteOrvel::Class()->openDataBase(dir / "cipher.db", "", "c"); });
  EXPECT_NE(std::string::npos, message.find("file is not a database, or the database key is wrong"))
      << message;
  EXPECT_EQ(std::string::npos, message.find(otherKey)) << message;
  EXPECT_EQ(std::string::npos, message.find(testing::kTestDatabaseKey)) << message;

  // A valid plain header followed by junk: the plain driver reports SQLite's message without the
  // key hint.
  WriteFile("damaged.db", "SQLite format 3" + std::string(4096, 'x'));
  const std::string plain = MessageOf<EQXDBIntfCannotOpenDbFile>(
      [&] { TqxdbSQLiteCMN::Class()->openDataBase(dir / "damaged.db", "", "p"); });
  EXPECT_NE(std::string::npos, plain.find("file is not a database.")) << plain;
}

TEST_F(SQLiteDriversTest, TheEncryptingDriverAttachesEncryptedFiles) {
  const TqxdbSQLite* driver = TqxdbSQLiteOrvel::Class();
  driver->openDataBase(dir / "a.db", "", "db");
  // One file is attached unchecked and one checked, and a table is created in each through its
  // alias.
  for (bool checked : {false, true}) {
    const std::string alias = checked ? "second" : "first";
    if (checked)
      driver->attachDataBaseChecked("db", dir / (alias + ".db"), alias);
    else
      driver->attachDataBase("db", dir / (alias + ".db"), alias);
    driver->executeQueryText("db", Script{"create table " + alias + ".t (a)"}, {});
  }
  driver->closeDataBase("db");
  // Neither attached file starts with the plain header, so both were written encrypted.
  EXPECT_FALSE(TqxdbSQLiteCMN::Class()->isDataBaseFile(dir / "first.db")) << "encrypted";
  EXPECT_FALSE(TqxdbSQLiteCMN::Class()->isDataBaseFile(dir / "second.db")) << "encrypted";
  driver->openDataBase(dir / "second.db", "", "db");
  TStringList tables;
  driver->getTableList("db", "", tables);
  EXPECT_EQ("t\r\n", tables.Text()) << "the attached file is keyed like the main one";
  driver->closeDataBase("db");
}

}  // namespace
}  // namespace qx
