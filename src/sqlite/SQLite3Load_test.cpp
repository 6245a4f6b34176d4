// Loading the libraries: a missing library and one that lacks an entry
// point. Its own executable: a library stays loaded once bound.
#include <gtest/gtest.h>

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"
#include "platform/testing/Messages.h"
#include "sqlite/CSQLite3.h"
#include "sqlite/CSQLite3Wrap.h"
#include "sqlite/SQLite3.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

using testing::MessageOf;

TEST(SQLite3Load, AMissingLibraryFailsEveryCallUntilOneLoads) {
  LoadErrorsLibrary();
  SetSQLite3LibraryName("libsqlite3_missing.so.0");
  EXPECT_EQ("Library libsqlite3_missing.so.0 not loaded. Windows error 126.",
            MessageOf<Exception>([] { SQLite3().sqlite3_libversion(); }));
  EXPECT_FALSE(SQLite3().Loaded());
  // The loader's own words go to the log.
  EXPECT_NE(std::string::npos,
            testing::Halvex32Control().Log().find("libsqlite3_missing.so.0: libsqlite3_missing.so.0: cannot open"));
  // A failed load leaves nothing behind: the next call tries again.
  SetSQLite3LibraryName(FAKE_SQLITE3_FILE);
  EXPECT_EQ("3.30.1", std::string(SQLite3().sqlite3_libversion()));
}

TEST(SQLite3Load, AnEntryTheLibraryLacksFailsOnlyWhenCalled) {
  SetSQLite3LibraryName(FAKE_SQLITE3_FILE);
  EXPECT_EQ(0, SQLite3().sqlite3_threadsafe());
  sqlite3* db = nullptr;
  EXPECT_EQ("The procedure entry point sqlite3_open could not be located in the dynamic library " FAKE_SQLITE3_FILE
            ".",
            MessageOf<Exception>([&] { SQLite3().sqlite3_open(":memory:", &db); }));
  EXPECT_EQ("3.30.1", std::string(SQLite3().sqlite3_libversion())) << "the other entries still work";
}

TEST(SQLite3Load, ATooOldCipherLibraryRefusesEveryConnectionObject) {
  SetCSQLite3LibraryName(FAKE_SQLITE3_FILE);
  EXPECT_EQ("[ERR] SqliteCipher: DLL version deprecated!",
            MessageOf<Exception>([] { CSQLite3Wrap::CheckCipherLibraryVersion(); }));
  EXPECT_EQ("[ERR] SqliteCipher: DLL version deprecated!",
            MessageOf<Exception>([] { CSQLite3Wrap::TSQLite3Database db; }));
}

}  // namespace
}  // namespace qx
