// Opening over libraries that are not built thread-safe, through a stand-in
// library that reports the mode it is told. Its own executable: the stand-in
// takes the place of both libraries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/sqlite/testing/SQLiteTestDrivers.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

TEST(SQLiteCoreThreadSafety, OnlyThreadSafeLibrariesOpen) {
  SetSQLite3LibraryName(FAKE_SQLITE3_FILE);
  testing::SQLiteCoreUnits units;
  struct Case {
    const char* mode;
    const char* expected;
  };
  const Case cases[] = {
      {"0", "Invalid version sqlite3.dll (3.30.1): multi-threading not supported"},
      {"3", "Unknown threadsafe mode sqlite3.dll 3"},
      {"-1", "Unknown threadsafe mode sqlite3.dll -1"},
  };
  for (const Case& c : cases) {
    setenv("FAKE_SQLITE3_THREADSAFE", c.mode, 1);
    EXPECT_EQ(c.expected, MessageOf<Exception>([] {
                testing::PlainSQLiteDriver::Class()->openQXDataBase("db", CreateDatabaseConfig("x.db", "", 0, ""));
              }));
    EXPECT_EQ(nullptr, FindDataBaseInfo("db", false).get()) << "nothing is registered";
  }
}

TEST(SQLiteCoreThreadSafety, TheEncryptingDriverNamesItsLibrary) {
  SetCSQLite3LibraryName(FAKE_SQLITE3_FILE);
  testing::SQLiteCoreUnits units;
  // The stand-in is too old for a cipher connection object, which is made
  // before the mode is asked for.
  EXPECT_EQ("[ERR] SqliteCipher: DLL version deprecated!", MessageOf<Exception>([] {
              testing::CipherSQLiteDriver::Class()->openQXDataBase("db", CreateDatabaseConfig("x.db", "", 0, ""));
            }));
}

}  // namespace
}  // namespace qx
