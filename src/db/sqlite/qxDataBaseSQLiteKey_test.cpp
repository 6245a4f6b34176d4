/*
 * Tests where LoadDatabaseKeySetting takes the key from and what happens without a usable one. The
 * file beside the program and the environment variable both give keys, and each test starts with
 * the variable unset. A file written under one key is reopened under the installed key to tell the
 * two keys apart. The test log is searched to show a malformed key is reported by its source,
 * never by its value.
 */
#include "db/sqlite/qxDataBaseSQLiteKey.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/sqlite/testing/SQLiteTestDrivers.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

using testing::MessageOf;

// A well-formed key for the environment variable. The tests expect it to differ from the one in
// the file beside the program.
constexpr const char* kEnvironmentKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class DatabaseKeySettingTest : public ::testing::Test {
 protected:
  // Unset on both ends so a key in the host environment, or one set by a test, does not leak into
  // another test.
  DatabaseKeySettingTest() { unsetenv(kDatabaseKeyVariable); }
  ~DatabaseKeySettingTest() override { unsetenv(kDatabaseKeyVariable); }

  // Whether a file written under the key now set opens under the key the
  // file beside the program gives.
  bool ReadableWithTheInstalledKey(const std::string& path) {
    {
      // Writes under whatever key is set, in its own scope so the connection closes before the key
      // is reloaded from the file beside the program. A read error on reopening means the two keys
      // differ.
      CSQLite3Wrap::TSQLite3Database db;
      db.Open(path);
      db.Execute("create table t (a)");
    }
    unsetenv(kDatabaseKeyVariable);
    LoadDatabaseKeySetting();
    CSQLite3Wrap::TSQLite3Database db;
    db.Open(path);
    try {
      db.Execute("select * from t");
      return true;
    } catch (const CSQLite3Wrap::ESQLite3Error&) {
      return false;
    }
  }

  testing::SQLiteCoreUnits units;
  testing::ScopedTempDir dir;
};

TEST_F(DatabaseKeySettingTest, TheFileBesideTheProgramGivesTheKey) {
  LoadDatabaseKeySetting();
  EXPECT_TRUE(CSQLite3Wrap::HasDatabaseKey());
  EXPECT_TRUE(ReadableWithTheInstalledKey(dir / "a.db"));
}

TEST_F(DatabaseKeySettingTest, TheEnvironmentOverridesTheFile) {
  setenv(kDatabaseKeyVariable, kEnvironmentKey, 1);
  LoadDatabaseKeySetting();
  EXPECT_TRUE(CSQLite3Wrap::HasDatabaseKey());
  // The file was written under the environment's key, so the file's key cannot read it.
  EXPECT_FALSE(ReadableWithTheInstalledKey(dir / "a.db")) << "the file was keyed with the environment's key";
}

TEST_F(DatabaseKeySettingTest, WithoutAKeyEncryptedOpensAreRefused) {
  // A section without Key gives an empty key, so no key is set.
  const std::string settings = dir.WriteFile("empty.ini", "[SQLCipher]\n");
  LoadDatabaseKeySetting(settings);
  EXPECT_FALSE(CSQLite3Wrap::HasDatabaseKey());
  CSQLite3Wrap::TSQLite3Database db;
  EXPECT_EQ("SQLite3 error: no database key is set.",
            MessageOf<CSQLite3Wrap::ESQLite3Error>([&] { db.Open(dir / "a.db"); }));
}

TEST_F(DatabaseKeySettingTest, AMalformedKeyIsLoggedWithoutItsValue) {
  const std::string malformed = "0f1e2d3c4b5a69788796a5b4c3d2e1f0'; drop table t; --";
  const std::string settings = dir.WriteFile("bad.ini", "[SQLCipher]\nKey=" + malformed + "\n");
  LoadDatabaseKeySetting(settings);
  EXPECT_FALSE(CSQLite3Wrap::HasDatabaseKey());
  // The environment value wins and, at 16 characters, is malformed as well, so the log line names
  // the variable instead of the file.
  setenv(kDatabaseKeyVariable, "4e9c0a7f2d6b1e83", 1);
  LoadDatabaseKeySetting(settings);
  EXPECT_FALSE(CSQLite3Wrap::HasDatabaseKey());
  const std::string log = testing::Halvex32Control().Log();
  EXPECT_NE(std::string::npos, log.find(settings + ": the database key is malformed")) << log;
  EXPECT_NE(std::string::npos, log.find("QX_SQLCIPHER_KEY: the database key is malformed")) << log;
  // Neither rejected key, not even its first 16 characters, appears in the log.
  EXPECT_EQ(std::string::npos, log.find("0f1e2d3c4b5a6978")) << log;
  EXPECT_EQ(std::string::npos, log.find("4e9c0a7f2d6b1e83")) << log;
}

}  // namespace
}  // namespace qx
