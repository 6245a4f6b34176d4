// The external check through the stand-in check library. The library stays
// loaded once a test loads it, so the cases that need it unloaded come
// first in their test.
#include <gtest/gtest.h>

#include "db/sqlite/DBCheckUtils.h"
#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "foundation/errors/errors.h"
#include "platform/processes/DynamicLibrary.h"
#include "platform/testing/Messages.h"
#include "standins/checklib/CheckLib.h"

namespace qx {
namespace {

using testing::MessageOf;

// A configuration that names a check library.
class CheckedConfig final : public TQXDatabaseConfig, public IQXDBCheckLibrary {
 public:
  CheckedConfig(std::string fileName, std::string libraryPath)
      : TQXDatabaseConfig(std::move(fileName), "", 0, ""), libraryPath_(std::move(libraryPath)) {}
  // The configured path is handed over as it stands, even when empty; the tests show that an empty
  // path loads nothing.
  void CheckLibraryPath(std::string& path) override { path = libraryPath_; }

 private:
  std::string libraryPath_;
};

class SQLiteExternalCheckTest : public testing::SQLiteDatabaseTest<testing::PlainSQLiteDriver> {
 protected:
  // Opens "db" with a configuration naming `libraryPath` (none: a plain
  // configuration) and answers its check interface.
  Ref<IQXDBCheck> OpenWith(const char* libraryPath) {
    Ref<IInterface> config;
    if (libraryPath)
      config = MakeRef<CheckedConfig>(dir / "a.db", libraryPath);
    else
      config = MakeRef<TQXDatabaseConfig>(dir / "a.db", "", 0, "");
    // The configuration is set before Open, so each call reopens "db" under the configuration just
    // given.
    driver()->setDataBaseConfig("db", config);
    Open();
    return driver()->getDataBaseCheck("db");
  }
  int32_t Run(IQXDBCheck& check, std::string& message) {
    // This sentinel lets a test see whether the check wrote to the message at all.
    message = "unchanged";
    return check.RunExternalCheck(message);
  }
};

TEST_F(SQLiteExternalCheckTest, NothingIsLoadedUntilACheckIsNeededAndALibraryNamed) {
  std::string message;
  // A library is named but no check was requested, so the run succeeds, clears the message and
  // loads nothing.
  Ref<IQXDBCheck> check = OpenWith(CHECKLIB_PATH);
  EXPECT_EQ(0, Run(*check, message));
  EXPECT_EQ("", message);
  // Marking a check as needed is not enough on its own: with no library named, or an empty name,
  // the run returns 0 and nothing is loaded.
  check = OpenWith(nullptr);
  check->SetCheckNeeded();
  EXPECT_EQ(0, Run(*check, message));
  check = OpenWith("");
  check->SetCheckNeeded();
  EXPECT_EQ(0, Run(*check, message));
  EXPECT_FALSE(IsCheckLibraryLoaded());

  // Neither a bare name nor an absent absolute path loads; each raises a process error, still
  // overwrites the message and leaves the library unloaded.
  for (const char* path : {"libchecklib.so", "/no/such/libchecklib.so"}) {
    check = OpenWith(path);
    check->SetCheckNeeded();
    std::string raised = MessageOf<ProcessErrorException>([&] { Run(*check, message); });
    EXPECT_EQ(std::string("OrvelERR(657):Unable to load DLL: '") + path + "'.", raised);
    EXPECT_NE("unchanged", message);
    EXPECT_FALSE(IsCheckLibraryLoaded()) << "a relative path is never loaded";
  }
}

TEST_F(SQLiteExternalCheckTest, TheLibraryAnswersWithTheConnectionsHandle) {
  Ref<IQXDBCheck> check = OpenWith(CHECKLIB_PATH);
  check->SetCheckNeeded();
  std::string message;
  EXPECT_EQ(0, Run(*check, message));
  EXPECT_EQ("No error", message);
  ASSERT_TRUE(IsCheckLibraryLoaded());
  // Loading the same path again yields the module the check already loaded, whose exported test
  // hooks are then looked up.
  HMODULE library = LoadLibrary(CHECKLIB_PATH);
  auto lastHandle = reinterpret_cast<CheckLibLastHandleFn>(GetProcAddress(library, "CheckLibLastHandle"));
  {
    Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo("db", true);
    // The handle is read under the base lock, the same lock the driver's calls take on the
    // connection.
    std::lock_guard guard(entry->BaseLock());
    EXPECT_EQ(static_cast<void*>(entry->dbObject().Handle()), lastHandle());
  }
  auto setAnswer = reinterpret_cast<CheckLibSetAnswerFn>(GetProcAddress(library, "CheckLibSetAnswer"));
  // Makes the library report a failure with code 4 and index 2; the raised text joins message,
  // index and SQL, while the message output gets the message alone.
  setAnswer(4, 2, "page 3 is broken", "pragma integrity_check");
  EXPECT_EQ("OrvelERR(353):External database check failed: page 3 is broken, Index: 2, SQL: pragma integrity_check",
            MessageOf<ProcessErrorException>([&] { Run(*check, message); }));
  EXPECT_EQ("page 3 is broken", message);
}

}  // namespace
}  // namespace qx
