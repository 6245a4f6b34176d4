// The cipher library in a process whose global scope already holds the plain
// library (as when a program links it): the cipher library's calls of its
// own entry points must stay inside it. Its own executable, as the plain
// library stays in the global scope.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/testing/TempDir.h"
#include "sqlite/CSQLite3Wrap.h"

namespace qx::CSQLite3Wrap {
namespace {

TEST(SQLite3GlobalScope, TheCipherLibraryWorksBesideAGlobalPlainLibrary) {
  ASSERT_NE(nullptr, dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL)) << dlerror();
  qx::testing::ScopedTempDir dir;
  SetDatabaseKey("00112233445566778899aabbccddeeff");
  {
    TSQLite3Database db;
    db.Open(dir / "enc.db");
    db.Execute("create table t (a); insert into t values ('row');");
  }
  TSQLite3Database db;
  db.Open(dir / "enc.db");
  std::unique_ptr<TSQLite3Statement> select(db.Prepare("select a from t"));
  ASSERT_EQ(SQLITE_ROW, select->Step());
  EXPECT_EQ("row", select->ColumnText(0));
  ClearDatabaseKey();
}

}  // namespace
}  // namespace qx::CSQLite3Wrap
