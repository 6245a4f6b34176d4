// Both libraries loaded side by side in one process: each binding reaches
// its own library.
#include "sqlite/SQLite3Binding.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sqlite/CSQLite3.h"
#include "sqlite/SQLite3.h"

namespace qx {
namespace {

// The version of the library a connection opened through `library` runs.
template <class Binding>
std::string SqliteVersionThroughSql(const Binding& library) {
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, library.sqlite3_open(":memory:", &db));
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(SQLITE_OK, library.sqlite3_prepare_v2(db, "select sqlite_version()", -1, &statement,
                                                  static_cast<const char**>(nullptr)));
  EXPECT_EQ(SQLITE_ROW, library.sqlite3_step(statement));
  std::string version = reinterpret_cast<const char*>(library.sqlite3_column_text(statement, 0));
  library.sqlite3_finalize(statement);
  library.sqlite3_close(db);
  return version;
}

TEST(SQLite3Binding, BothLibrariesLoadSideBySide) {
  EXPECT_EQ("3.40.1", SqliteVersionThroughSql(SQLite3()));
  EXPECT_EQ("3.51.3", SqliteVersionThroughSql(CSQLite3()));
  // Again in the other order, now that both are loaded.
  EXPECT_EQ("3.51.3", std::string(CSQLite3().sqlite3_libversion()));
  EXPECT_EQ("3.40.1", std::string(SQLite3().sqlite3_libversion()));
  EXPECT_NE(0, CSQLite3().sqlite3_threadsafe());
}

TEST(SQLite3Binding, TheCipherLibraryKeepsItsOwnSymbols) {
  // Only the cipher build knows the cipher pragmas; an answer here means the
  // statement ran inside the cipher library, not in the plain one.
  const TCSQLite3Binding& library = CSQLite3();
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, library.sqlite3_open(":memory:", &db));
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(SQLITE_OK, library.sqlite3_prepare_v2(db, "pragma cipher_version", -1, &statement,
                                                  static_cast<const char**>(nullptr)));
  ASSERT_EQ(SQLITE_ROW, library.sqlite3_step(statement));
  EXPECT_EQ(0, std::string(reinterpret_cast<const char*>(library.sqlite3_column_text(statement, 0))).find("4.14.0"));
  library.sqlite3_finalize(statement);
  library.sqlite3_close(db);
}

TEST(SQLite3Binding, ConcurrentFirstCallsBindOneAddress) {
  std::vector<std::thread> threads;
  std::vector<int> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([i, &answers] { answers[i] = SQLite3().sqlite3_libversion_number(); });
  for (std::thread& t : threads) t.join();
  for (int answer : answers) EXPECT_EQ(3040001, answer);
}

}  // namespace
}  // namespace qx
