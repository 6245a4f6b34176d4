#include "db/sqlite/qxDataBaseSQLite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "db/sqlite/testing/SQLiteTestDrivers.h"
#include "platform/testing/Messages.h"
#include "platform/testing/TempDir.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::CipherSQLiteDriver;
using testing::PlainSQLiteDriver;

// Set as the database key by each fixture, so the encrypting driver's connections are keyed.
constexpr const char* kTestKey = "00112233445566778899aabbccddeeff";

// The first column of the first row `sql` gives on db's connection, or
// nullopt for NULL.
std::optional<std::string> QueryValue(const std::string& db, const std::string& sql) {
  // Names are looked up regardless of case: a database opened as "Main" is found as "main".
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  std::unique_ptr<TSQLite3Statement> statement(entry->dbObject().Prepare(sql));
  const int result = statement->Step();
  // A step that gives no row goes through Check, which raises the library's error with the SQL
  // appended.
  if (result != SQLITE_ROW) entry->dbObject().Check(result, sql);
  if (statement->ColumnType(0) == SQLITE_NULL) return std::nullopt;
  return statement->ColumnText(0);
}

void Execute(const std::string& db, const std::string& sql) {
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(db, true);
  std::lock_guard guard(entry->BaseLock());
  entry->dbObject().Execute(sql);
}

// How many of the process's descriptors are open on `path`: one per open
// connection to it.
int DescriptorsOpenOn(const std::string& path) {
  // Canonical paths, so a descriptor's link target compares equal to the file however the path was
  // written.
  const std::filesystem::path target = std::filesystem::canonical(path);
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error_code overload keeps a descriptor that cannot be read from raising; it then gives
    // an empty path that matches nothing.
    if (std::filesystem::read_symlink(fd.path(), error) == target) ++count;
  }
  return count;
}

template <class Driver>
class SQLiteCoreTest : public ::testing::Test {
 protected:
  // Set before every test, for both drivers alike.
  SQLiteCoreTest() { CSQLite3Wrap::SetDatabaseKey(kTestKey); }

  const TqxdbSQLite* driver() const { return Driver::Class(); }
  // The file is placed in the test's temporary folder; the other configuration values are left
  // empty or zero.
  void Open(const std::string& db, const std::string& file) {
    driver()->openQXDataBase(db, CreateDatabaseConfig(dir / file, "", 0, ""));
  }

  testing::SQLiteCoreUnits units;
  testing::ScopedTempDir dir;
};

using Drivers = ::testing::Types<PlainSQLiteDriver, CipherSQLiteDriver>;
TYPED_TEST_SUITE(SQLiteCoreTest, Drivers);

TYPED_TEST(SQLiteCoreTest, OpenSetsTheConnectionUp) {
  this->Open("Main", "a.db");
  EXPECT_EQ("delete", QueryValue("main", "PRAGMA journal_mode"));
  EXPECT_EQ("0", QueryValue("main", "PRAGMA synchronous"));
  EXPECT_EQ("5000", QueryValue("main", "PRAGMA busy_timeout"));
}

// 45000.5 is 2023-03-15 at noon. 0.5000115740740741 is noon plus 1/86400 of a day, one second, so
// it gives 12:00:01.000. A GUID text is 38 characters, starting with "{" and ending with "}".
TYPED_TEST(SQLiteCoreTest, SQLFunctions) {
  this->Open("db", "a.db");
  struct Case {
    const char* sql;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"select TDateTimeToTXT(0)", "1899-12-30T00:00:00.000"},
      {"select TDateTimeToTXT(45000.5)", "2023-03-15T12:00:00.000"},
      {"select TDateTimeToTXT('1.25')", "1899-12-31T06:00:00.000"},
      {"select TDateTimeToTXT(-1.25)", "1899-12-29T06:00:00.000"},
      // A time that rounds to 24:00 is the next calendar day's midnight,
      // before the epoch as after it, and the date range is checked after.
      {"select TDateTimeToTXT(-1.9999999999)", "1899-12-30T00:00:00.000"},
      {"select TDateTimeToTXT('-693593.99999999895')", "0001-01-02T00:00:00.000"},
      {"select TDateTimeToTXT(2958465.9999999)", "9999-12-31T23:59:59.991"},
      {"select TDateTimeToTXT(NULL)", std::nullopt},
      {"select TDateOnlyToTXT(45000.75)", "2023-03-15"},
      {"select TDateOnlyToTXT(NULL)", std::nullopt},
      {"select TTimeOnlyToTXT(0.5000115740740741)", "12:00:01.000"},
      {"select TTimeOnlyToTXT(NULL)", std::nullopt},
      {"select typeof(StrValueToBlob(12))", "text"},
      {"select StrValueToBlob('abc')", "abc"},
      {"select StrValueToBlob(NULL)", std::nullopt},
      {"select length(DBGenerateGUID())", "38"},
      {"select substr(DBGenerateGUID(), 1, 1) || substr(DBGenerateGUID(), 38, 1)", "{}"},
      {"select DBGenerateGUID() <> DBGenerateGUID()", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, QueryValue("db", c.sql)) << c.sql;
}

// A text argument must read as a number; if it doesn't, the statement fails with the library's
// error and the SQL.
TYPED_TEST(SQLiteCoreTest, AFunctionArgumentThatIsNoNumberFailsTheStatement) {
  this->Open("db", "a.db");
  EXPECT_EQ("SQLite3 error: 1 (1), 'noon' is not a valid floating point value. select TDateTimeToTXT('noon')",
            MessageOf<Exception>([] { QueryValue("db", "select TDateTimeToTXT('noon')"); }));
}

TYPED_TEST(SQLiteCoreTest, ADateOutsideTheDateRangeFailsTheStatement) {
  this->Open("db", "a.db");
  for (const char* function : {"TDateTimeToTXT", "TDateOnlyToTXT", "TTimeOnlyToTXT"}) {
    const std::string sql = std::string("select ") + function + "(1e300)";
    EXPECT_EQ("SQLite3 error: 1 (1), '1E300' is not a valid date and time. " + sql,
              MessageOf<Exception>([&] { QueryValue("db", sql); }));
    // The last moment of 9999-12-31 rounds to a midnight of year 10000 (as
    // a text: SQLite would round a number to 15 digits on its way).
    const std::string last = std::string("select ") + function + "('2958465.9999999991')";
    EXPECT_EQ("SQLite3 error: 1 (1), '2958466' is not a valid date and time. " + last,
              MessageOf<Exception>([&] { QueryValue("db", last); }));
  }
}

// Records what it is told.
class RecordingNotifier final : public TInterfacedObject, public IQXDBNotify {
 public:
  void Chain(const Ref<IQXDBNotify>& previous) override { this->previous = previous; }
  void RowChange(const std::string& table, uint8_t kind, const std::vector<std::string>& keyNames,
                 ArrayOfConst keyValues) override {
    // Row changes come with the single key "rowid" and its 64-bit value.
    EXPECT_EQ(std::vector<std::string>{"rowid"}, keyNames);
    EXPECT_EQ(1u, keyValues.size());
    EXPECT_EQ(vtInt64, keyValues[0].VType);
    changes.push_back(table + " " + std::to_string(kind) + " " + std::to_string(*keyValues[0].VInt64));
  }

  Ref<IQXDBNotify> previous;
  std::vector<std::string> changes;
};

TYPED_TEST(SQLiteCoreTest, RowChangesOfTheMainDatabaseReachTheNotifier) {
  this->Open("db", "a.db");
  Ref<RecordingNotifier> notifier = MakeRef<RecordingNotifier>();
  // Set under "DB" for a database opened as "db", so notifier names are matched regardless of
  // case.
  this->driver()->setNotifier("DB", Ref<IInterface>(notifier.get()));
  Execute("db", "create table t (a)");
  Execute("db", "insert into t (rowid, a) values (7, 'x')");
  Execute("db", "update t set a = 'y' where rowid = 7");
  Execute("db", "delete from t where rowid = 7");
  Execute("db", "attach '" + this->dir / "b.db" + "' as other");
  Execute("db", "create table other.u (a)");
  Execute("db", "insert into other.u values (1)");
  // Insert, update and delete give kinds 1, 2 and 3. Creating tables and changing the attached
  // database give no report.
  EXPECT_EQ((std::vector<std::string>{"t 1 7", "t 2 7", "t 3 7"}), notifier->changes);
}

TYPED_TEST(SQLiteCoreTest, ASecondNotifierIsHandedTheFirst) {
  this->Open("db", "a.db");
  Ref<RecordingNotifier> first = MakeRef<RecordingNotifier>();
  Ref<RecordingNotifier> second = MakeRef<RecordingNotifier>();
  this->driver()->setNotifier("db", Ref<IInterface>(first.get()));
  EXPECT_EQ(nullptr, first->previous.get());
  this->driver()->setNotifier("db", Ref<IInterface>(second.get()));
  // Setting a second notifier chains the first to it.
  EXPECT_EQ(static_cast<IQXDBNotify*>(first.get()), second->previous.get());
  Execute("db", "create table t (a)");
  Execute("db", "insert into t values (1)");
  EXPECT_TRUE(first->changes.empty());
  // Only the latest notifier gets the change; passing it on to the chained one is up to that
  // notifier.
  EXPECT_EQ(1u, second->changes.size());
  // An unknown name is ignored without raising.
  this->driver()->setNotifier("unknown", Ref<IInterface>(first.get()));  // nothing
}

// Fails every report.
class FailingNotifier final : public TInterfacedObject, public IQXDBNotify {
 public:
  // Raises on every change it is told of.
  void Chain(const Ref<IQXDBNotify>&) override {}
  void RowChange(const std::string& table, uint8_t, const std::vector<std::string>&, ArrayOfConst) override {
    throw Exception("cannot take the change of " + table);
  }
};

TYPED_TEST(SQLiteCoreTest, ANotifierThatFailsLeavesTheChangeStandingAndIsLogged) {
  this->Open("db", "a.db");
  Execute("db", "create table t (a)");
  this->driver()->setNotifier("db", Ref<IInterface>(MakeRef<FailingNotifier>().get()));
  Execute("db", "insert into t values (1)");
  // The insert stands although the notifier raised.
  EXPECT_EQ("1", QueryValue("db", "select count(*) from t"));
  EXPECT_NE(std::string::npos,
            testing::Halvex32Control().Log().find("TqxdbSQLite update hook: cannot take the change of t"));
}

// A configuration set before opening, under another case of the name, is kept across the reopen.
TYPED_TEST(SQLiteCoreTest, ReopeningANameReplacesItsEntryAndKeepsTheConfiguration) {
  Ref<IQXDatabaseConfig> config = CreateDatabaseConfig("configured.db", "", 1, "");
  this->driver()->setDataBaseConfig("Main", Ref<IInterface>(config.get()));
  this->Open("MAIN", "a.db");
  Ref<ISQLiteBaseInfo> first = FindDataBaseInfo("main", true);
  first->SetReadOnly(true);
  this->Open("main", "b.db");
  Ref<ISQLiteBaseInfo> second = FindDataBaseInfo("Main", true);
  EXPECT_NE(first.get(), second.get());
  // The replaced entry still holds its file open while a reference to it lives.
  EXPECT_EQ(1, DescriptorsOpenOn(this->dir / "a.db")) << "the replaced entry keeps its connection while held";
  first.reset();
  EXPECT_EQ(0, DescriptorsOpenOn(this->dir / "a.db")) << "its last reference closed it";
  EXPECT_EQ(1, DescriptorsOpenOn(this->dir / "b.db"));
  EXPECT_EQ(config.get(), this->driver()->getDataBaseConfig("main").get());
  // Read-only and the notifier are per entry, so the new entry starts writable and without a
  // notifier.
  EXPECT_FALSE(second->GetReadOnly()) << "a reopened database starts writable";
  EXPECT_EQ(nullptr, second->Notifier().get());
  EXPECT_EQ(this->driver(), second->Driver());
}

TYPED_TEST(SQLiteCoreTest, AClosedEntryKeepsItsConfigurationAndRefusesItsConnection) {
  Ref<IQXDatabaseConfig> config = CreateDatabaseConfig("configured.db", "", 1, "");
  this->driver()->setDataBaseConfig("db", Ref<IInterface>(config.get()));
  this->Open("db", "a.db");
  // Closing keeps the name's configuration, and later use of its connection raises EqxdbIOintf.
  this->driver()->closeQXDataBase("db");
  EXPECT_EQ(config.get(), this->driver()->getDataBaseConfig("db").get());
  EXPECT_EQ("SQLite3 error: database is not connected.",
            MessageOf<EqxdbIOintf>([] { QueryValue("db", "select 1"); }));
  // Closing an unknown name answers false rather than raising.
  EXPECT_FALSE(CloseDataBaseInfo("unknown"));
  EXPECT_EQ(nullptr, this->driver()->getDataBaseConfig("unknown").get());
}

TYPED_TEST(SQLiteCoreTest, AFailedOpenClosesTheNamesEntry) {
  this->Open("db", "a.db");
  Ref<ISQLiteBaseInfo> before = FindDataBaseInfo("db", true);
  // The folder does not exist, so opening raises.
  EXPECT_THROW(this->Open("db", "no-such-folder/b.db"), Exception);
  // The earlier entry is still registered, but its connection is refused.
  EXPECT_EQ(before.get(), FindDataBaseInfo("db", true).get()) << "the open failed before registering";
  EXPECT_THROW(before->dbObject(), EqxdbIOintf);
}

TYPED_TEST(SQLiteCoreTest, EntryOperationsNeedAnEntry) {
  // Each of these operations raises the same message for a name with no entry.
  for (auto operation : std::initializer_list<std::function<void()>>{
           [&] { this->driver()->getTransactionInfo("nope"); },
           [&] { this->driver()->getDataBaseCheck("nope"); },
           [&] { this->driver()->getVersionManager("nope"); },
           [&] { this->driver()->setReadOnly("nope", false); },
       })
    EXPECT_EQ("Unable to find data base with name 'nope'", MessageOf<EqxdbIOintf>(operation));
}

TYPED_TEST(SQLiteCoreTest, AReadOnlyDatabaseHasNoTransactionInfo) {
  this->Open("db", "a.db");
  EXPECT_NE(nullptr, this->driver()->getTransactionInfo("db").get());
  EXPECT_NE(nullptr, this->driver()->getDataBaseCheck("db").get());
  // A read-only entry gives no transaction info; making it writable again brings that info back.
  this->driver()->setReadOnly("db", true);
  EXPECT_EQ(nullptr, this->driver()->getTransactionInfo("db").get());
  this->driver()->setReadOnly("db", false);
  EXPECT_NE(nullptr, this->driver()->getTransactionInfo("db").get());
}

TEST(SQLiteCore, AThreadWaitingOnBaseLockWhileTheDatabaseClosesIsRefused) {
  testing::SQLiteCoreUnits units;
  testing::ScopedTempDir dir;
  PlainSQLiteDriver::Class()->openQXDataBase("db", CreateDatabaseConfig(dir / "a.db", "", 0, ""));
  Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo("db", true);
  std::recursive_mutex& lock = entry->BaseLock();
  std::string waiterMessage;
  // Holding BaseLock here plays the part of a statement in progress, so the close has to wait for
  // it.
  lock.lock();  // a statement in progress
  std::thread closer([] { PlainSQLiteDriver::Class()->closeQXDataBase("db"); });
  // The pause gives the closer time to reach the lock before it is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close waits for the statement
  lock.unlock();
  closer.join();
  std::thread waiter([&] {
    // The entry's lock object outlives the close, so this thread can still take it and then finds
    // the connection gone.
    std::lock_guard guard(lock);  // the lock the close took is still the entry's
    waiterMessage = MessageOf<EqxdbIOintf>([&] { entry->dbObject(); });
  });
  waiter.join();
  EXPECT_EQ("SQLite3 error: database is not connected.", waiterMessage);
}

}  // namespace
}  // namespace qx
