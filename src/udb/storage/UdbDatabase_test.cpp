#include "UdbDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "UdbBytes.h"
#include "UdbNewFile.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/testing/TempDir.h"
#include "udb/testing/UdbProbe.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::DescribeTables;
using testing::FileBytes;
using testing::PutFileBytes;
using testing::RangeIsLocked;
using testing::TwoTables;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kEngineLockBytes = 0x7C00;  // the table bytes, then the database byte at 0x7FFF
constexpr int64_t kEngineLockLength = 0x400;

// A folder with a two-table database file "db.udb" made under `password`.
class UdbDatabaseTest : public ::testing::Test {
 protected:
  std::string MakeFile(std::string_view password = "secret", UdbCoderPtr coder = nullptr) {
    TODatabase database;
    EXPECT_EQ(udbOk, database.SetFileName(path_));
    if (coder) {
      EXPECT_EQ(udbOk, database.SetCoder(coder));
    }
    EXPECT_EQ(udbOk, database.SetPassword(password));
    DescribeTables(database, TwoTables());
    EXPECT_EQ(udbOk, database.Create());
    return path_;
  }

  // Opens the file with `password` under `mode`; the code of Open.
  int32_t OpenFile(TODatabase& database, std::string_view password = "secret", uint16_t mode = udbModeShare) {
    EXPECT_EQ(udbOk, database.SetFileName(path_));
    EXPECT_EQ(udbOk, database.SetPassword(password));
    EXPECT_EQ(udbOk, database.SetMode(mode));
    return database.Open();
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "db.udb";
};

TEST_F(UdbDatabaseTest, CreateThenOpenGivesBackTheTables) {
  MakeFile();
  EXPECT_EQ(Bytes::size_type{0x9C00}, FileBytes(path_).size());
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database));
  EXPECT_TRUE(database.IsOpen());
  EXPECT_EQ(2, database.Version());
  ASSERT_EQ(2, database.TableCount());
  EXPECT_EQ(1, database.FindTable("notes"));
  EXPECT_EQ(-1, database.FindTable("NOTE"));

  const auto tables = TwoTables();
  for (int32_t t = 0; t < 2; ++t) {
    std::string name;
    uint8_t keys = 0;
    uint16_t pageSize = 0;
    ASSERT_EQ(udbOk, database.GetTableInfo(t, name, keys, pageSize));
    EXPECT_EQ(tables[size_t(t)].name, name);
    EXPECT_EQ(tables[size_t(t)].keyFieldCount, keys);
    EXPECT_EQ(tables[size_t(t)].pageSize, pageSize);
    int32_t fields = 0;
    ASSERT_EQ(udbOk, database.GetFieldCount(t, fields));
    ASSERT_EQ(int32_t(tables[size_t(t)].fields.size()), fields);
    for (int32_t f = 0; f < fields; ++f) {
      TUdbFieldDescriptor field;
      ASSERT_EQ(udbOk, database.GetFieldInfo(t, f, field.name, field.type, field.size));
      EXPECT_EQ(tables[size_t(t)].fields[size_t(f)], field);
    }
    uint16_t recordSize = 0;
    int32_t perPage = 0;
    ASSERT_EQ(udbOk, database.GetRecordSize(t, recordSize));
    ASSERT_EQ(udbOk, database.GetRecordsPerPage(t, perPage));
    EXPECT_EQ(UdbRecordSize(tables[size_t(t)]), recordSize);
    EXPECT_EQ(int32_t(UdbRecordsPerPage(pageSize, recordSize)), perPage);
    int32_t count = -1;
    EXPECT_EQ(udbOk, database.GetRecordCount(t, count));
    EXPECT_EQ(0, count);
  }
  EXPECT_EQ(UdbHeaderSize(tables, 2), database.GetHeaderSize());

  std::string name;
  uint8_t type = 0;
  uint16_t size = 0;
  EXPECT_EQ(udbTableNotFound, database.GetFieldInfo(2, 0, name, type, size));
  EXPECT_EQ(udbFieldNotFound, database.GetFieldInfo(0, 5, name, type, size));
  EXPECT_EQ(udbFieldNotFound, database.GetFieldInfo(0, -1, name, type, size));
}

// A control page written through one object is what another reads.
TEST_F(UdbDatabaseTest, ChangeCounterIsStoredAndChecked) {
  MakeFile();
  TODatabase writer;
  ASSERT_EQ(udbOk, OpenFile(writer));
  EXPECT_EQ(udbNegativeChangeCounter, writer.SetChangeCounter(99, -1));
  EXPECT_EQ(udbTableNotFound, writer.SetChangeCounter(99, 1));
  EXPECT_EQ(udbOk, writer.SetChangeCounter(1, 41));
  EXPECT_EQ(udbOk, writer.EmptyTable(1));
  TODatabase reader;
  ASSERT_EQ(udbOk, OpenFile(reader, "secret", udbModeReadOnly));
  int32_t counter = 0;
  EXPECT_EQ(udbOk, reader.GetChangeCounter(1, counter));
  EXPECT_EQ(42, counter);
  EXPECT_EQ(udbOk, reader.GetChangeCounter(0, counter));
  EXPECT_EQ(0, counter);
  // A read-only handle writes nothing.
  EXPECT_EQ(udbFileWriteError, reader.SetChangeCounter(1, 7));
}

TEST_F(UdbDatabaseTest, RecordOperationsCheckOpenAndIndex) {
  MakeFile();
  TODatabase database;
  int32_t value = 0;
  const std::vector<std::function<int32_t(int32_t)>> operations = {
      [&](int32_t t) { return database.UnlockTable(t); },
      [&](int32_t t) { return database.GetChangeCounter(t, value); },
      [&](int32_t t) { return database.SetChangeCounter(t, 1); },
      [&](int32_t t) { return database.GetRecordCount(t, value); },
      [&](int32_t t) { return database.EmptyTable(t); },
  };
  for (const auto& operation : operations) EXPECT_EQ(udbDatabaseClosed, operation(0));
  ASSERT_EQ(udbOk, OpenFile(database));
  for (const auto& operation : operations) {
    EXPECT_EQ(udbTableNotFound, operation(-1));
    EXPECT_EQ(udbTableNotFound, operation(2));
    EXPECT_EQ(udbOk, operation(1));
  }
}

TEST_F(UdbDatabaseTest, SetUpIsRefusedWhileOpen) {
  MakeFile();
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database));
  UdbCoderPtr coder = std::make_unique<TUdbNullCoder>();
  EXPECT_EQ(udbDatabaseOpen, database.SetCoder(coder));
  EXPECT_NE(nullptr, coder);  // not taken
  EXPECT_EQ(udbDatabaseOpen, database.SetFileName("other"));
  EXPECT_EQ(udbDatabaseOpen, database.SetPassword("other"));
  EXPECT_EQ(udbDatabaseOpen, database.SetMode(udbModeShare));
  EXPECT_EQ(udbDatabaseOpen, database.SetTapePath("tape"));
  EXPECT_EQ(udbDatabaseOpen, database.AddTable("NEW", 0, 512));
  EXPECT_EQ(udbDatabaseOpen, database.AddField(0, "NEW", udbFtByte, 0));
  EXPECT_EQ(udbDatabaseOpen, database.Create());
  EXPECT_EQ("", database.GetTapePath());
  EXPECT_EQ(path_, database.FileName());
  // Opening again changes nothing.
  TOTable* table = database.Table(0);
  EXPECT_EQ(udbOk, database.Open());
  EXPECT_EQ(table, database.Table(0));
}

TEST(UdbDatabase, ModesAreTheFourOpenModes) {
  TODatabase database;
  EXPECT_EQ(udbModeShare, database.Mode());
  EXPECT_EQ(3, database.Version());
  for (const uint16_t mode : {udbModeReadOnly, udbModeDenyWrite, udbModeExclusive, udbModeShare}) {
    EXPECT_EQ(udbOk, database.SetMode(mode));
    EXPECT_EQ(mode, database.Mode());
  }
  for (const int mode : {0, 2, 65, 0x42 | 0x100, int{fmCreate}}) {
    EXPECT_EQ(udbWrongOpenMode, database.SetMode(static_cast<uint16_t>(mode))) << mode;
    EXPECT_EQ(udbModeShare, database.Mode());
  }
}

TEST(UdbDatabase, AddTableRules) {
  TODatabase database;
  const struct {
    uint16_t asked;
    uint16_t stored;
  } pageSizes[] = {{0, 4096}, {100, 4096}, {1000, 512}, {0x1234, 0x1200}, {0xFFFF, 0xFE00}};
  for (const auto& c : pageSizes) {
    const std::string name = "T" + std::to_string(c.asked);
    ASSERT_EQ(udbOk, database.AddTable(name, 1, c.asked));
    std::string stored;
    uint8_t keys = 0;
    uint16_t pageSize = 0;
    ASSERT_EQ(udbOk, database.GetTableInfo(database.FindTable(name), stored, keys, pageSize));
    EXPECT_EQ(c.stored, pageSize) << c.asked;
  }
  // Names are cut to 24 characters and compared letter case aside.
  ASSERT_EQ(udbOk, database.AddTable("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 512));
  EXPECT_EQ(database.TableCount() - 1, database.FindTable("abcdefghijklmnopqrstuvwx"));
  try {
    (void)database.AddTable("t0", 0, 512);
    ADD_FAILURE() << "a duplicate name was added";
  } catch (const EAssertionFailed& e) {
    EXPECT_THAT(e.Message(), ::testing::StartsWith("TODatabase.AddTable: table t0 already exists"));
  }
  while (database.TableCount() < 255)
    ASSERT_EQ(udbOk, database.AddTable("X" + std::to_string(database.TableCount()), 0, 512));
  EXPECT_EQ(udbTooManyTablesOrFields, database.AddTable("LAST", 0, 512));
  EXPECT_EQ(255, database.TableCount());
  EXPECT_EQ(udbTableNotFound, database.AddField(255, "F", udbFtByte, 0));
}

// 60 tables of 20 fields need the packed descriptors of version 3, which
// Open reads back.
TEST_F(UdbDatabaseTest, ManyFieldsAreWrittenInTheVersionThatFits) {
  TODatabase creator;
  ASSERT_EQ(udbOk, creator.SetFileName(path_));
  const auto tables = testing::ManyTables(60, 20, 2);
  DescribeTables(creator, tables);
  ASSERT_EQ(udbOk, creator.SetPassword(""));
  ASSERT_EQ(udbOk, creator.Create());
  EXPECT_EQ(3, creator.Version());
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database, ""));
  EXPECT_EQ(3, database.Version());
  EXPECT_EQ(60, database.TableCount());
  EXPECT_EQ(UdbHeaderSize(tables, 3), database.GetHeaderSize());
}

TEST_F(UdbDatabaseTest, CreateThatCanNotFitLeavesTheFileAlone) {
  MakeFile();
  const Bytes before = FileBytes(path_);
  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(path_));
  DescribeTables(database, testing::ManyTables(255, 20, 30));
  EXPECT_THROW((void)database.Create(), EAssertionFailed);
  EXPECT_EQ(before, FileBytes(path_));
}

TEST_F(UdbDatabaseTest, CreateIsRefusedWhileAnotherProcessHasTheFileOpen) {
  MakeFile();
  const Bytes before = FileBytes(path_);
  testing::UdbProbe other(path_, "secret");
  ASSERT_EQ(udbOk, other.Open(udbModeReadOnly));
  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(path_));
  ASSERT_EQ(udbOk, database.AddTable("ONLY", 0, 512));
  ASSERT_EQ(udbOk, database.AddField(0, "F", udbFtByte, 0));
  EXPECT_EQ(udbCanNotOpenFile, database.Create());
  EXPECT_EQ(before, FileBytes(path_));
  ASSERT_EQ(udbOk, other.Close());
  EXPECT_EQ(udbOk, database.Create());
  EXPECT_EQ(Bytes::size_type{0x8000 + 512 + 512 + 512}, FileBytes(path_).size());
}

// Each way a file can fail to open, and the database stays closed.
TEST_F(UdbDatabaseTest, OpenCodes) {
  const struct {
    const char* what;
    std::function<void(const std::string& path)> prepare;
    std::function<void(TODatabase&)> setUp;
    int32_t code;
  } cases[] = {
      {"missing file", [](const std::string& path) { std::remove(path.c_str()); }, nullptr,
       udbCanNotOpenFile},
      {"empty file", [](const std::string& path) { PutFileBytes(path, {}); }, nullptr, udbNotUdbFile},
      {"short file",
       [](const std::string& path) {
         Bytes bytes = FileBytes(path);
         bytes.resize(kUdbHeaderSize - 1);
         PutFileBytes(path, bytes);
       },
       nullptr, udbNotUdbFile},
      {"wrong magic",
       [](const std::string& path) {
         Bytes bytes = FileBytes(path);
         bytes[3] ^= 1;
         PutFileBytes(path, bytes);
       },
       nullptr, udbNotUdbFile},
      {"scrambled file under aqtime", nullptr,
       [](TODatabase& database) {
         UdbCoderPtr plain = std::make_unique<TUdbNullCoder>();
         ASSERT_EQ(udbOk, database.SetCoder(plain));
       },
       udbUnknownDecoder},
      {"wrong password", nullptr,
       [](TODatabase& database) { ASSERT_EQ(udbOk, database.SetPassword("guess")); }, udbWrongPassword},
      {"damaged header",
       [](const std::string& path) {
         Bytes bytes = FileBytes(path);
         bytes[100] ^= 0x40;
         PutFileBytes(path, bytes);
       },
       nullptr, udbWrongPassword},
  };
  for (const auto& c : cases) {
    MakeFile();
    if (c.prepare) c.prepare(path_);
    TODatabase database;
    ASSERT_EQ(udbOk, database.SetFileName(path_));
    ASSERT_EQ(udbOk, database.SetPassword("secret"));
    if (c.setUp) c.setUp(database);
    EXPECT_EQ(c.code, database.Open()) << c.what;
    EXPECT_FALSE(database.IsOpen()) << c.what;
    EXPECT_EQ(0, database.TableCount()) << c.what;
  }
  MakeFile();
  for (const uint16_t mode : {udbModeShare, udbModeReadOnly, udbModeDenyWrite, udbModeExclusive}) {
    TODatabase database;
    EXPECT_EQ(udbOk, OpenFile(database, "secret", mode)) << mode;
    EXPECT_EQ(2, database.TableCount());
  }
}

// Files stored without scrambling: headers a test can craft byte by byte
// under the null coder's constant checksum.
class UdbCraftedHeaderTest : public UdbDatabaseTest {
 protected:
  Bytes PlainFile() {
    MakeFile("", std::make_unique<TUdbNullCoder>());
    return FileBytes(path_);
  }
  int32_t OpenPlain(TODatabase& database, uint16_t mode = udbModeShare) {
    UdbCoderPtr plain = std::make_unique<TUdbNullCoder>();
    EXPECT_EQ(udbOk, database.SetCoder(plain));
    return OpenFile(database, "", mode);
  }
};

TEST_F(UdbCraftedHeaderTest, ImpossibleHeadersAreRefused) {
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    int32_t code;
  } cases[] = {
      {"newer version", 8, {4, 0}, udbOlderVersion},
      {"table name over 24", 11, {25}, udbWrongPassword},
      {"page size not a multiple of 512", 11 + 26, {0x01, 0x02}, udbWrongPassword},
      {"page size 0", 11 + 26, {0, 0}, udbWrongPassword},
      {"more keys than fields", 11 + 25, {6}, udbWrongPassword},
      {"255 tables of zeros", 10, {255}, udbWrongPassword},
      {"field type 9", 11 + 2 * 29 + 33, {9}, udbWrongPassword},
      {"field name over 32", 11 + 2 * 29, {33}, udbWrongPassword},
      {"255 fields where the header holds 5", 11 + 28, {255}, udbWrongPassword},
      {"record larger than its page", 11 + 2 * 29 + 7 * 36 + 34, {0x00, 0xFE}, udbWrongPassword},
  };
  const Bytes plain = PlainFile();
  for (const auto& c : cases) {
    Bytes bytes = plain;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + ptrdiff_t(c.at));
    PutFileBytes(path_, bytes);
    TODatabase database;
    EXPECT_EQ(c.code, OpenPlain(database)) << c.what;
    EXPECT_FALSE(database.IsOpen()) << c.what;
  }
}

// Random damage to a plain header either opens a database whose tables can
// be asked about, or is refused; nothing reads outside the file or a buffer.
TEST_F(UdbCraftedHeaderTest, DamagedHeadersNeverCrash) {
  const Bytes plain = PlainFile();
  std::mt19937 random(20240601);
  std::uniform_int_distribution<size_t> offset(8, 11 + 2 * 29 + 8 * 36);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes = plain;
    for (int flips = 0; flips < 3; ++flips) bytes[offset(random)] = static_cast<uint8_t>(random());
    PutFileBytes(path_, bytes);
    TODatabase database;
    const int32_t code = OpenPlain(database, udbModeReadOnly);
    ASSERT_THAT(code, ::testing::AnyOf(udbOk, udbWrongPassword, udbOlderVersion)) << round;
    for (int32_t t = 0; t < database.TableCount(); ++t) {
      int32_t count = 0;
      (void)database.GetRecordCount(t, count);
    }
  }
}

// A header whose tables lie past the end of the file opens; the control
// pages that are not there read as corrupted, and a reader adds nothing.
TEST_F(UdbCraftedHeaderTest, TablesPastTheEndOfTheFileReadAsCorrupted) {
  Bytes bytes = PlainFile();
  bytes.resize(kUdbHeaderSize);
  PutFileBytes(path_, bytes);
  TODatabase database;
  ASSERT_EQ(udbOk, OpenPlain(database, udbModeReadOnly));
  int32_t count = -1;
  EXPECT_EQ(udbTableHeadCorrupted, database.GetRecordCount(0, count));
  EXPECT_EQ(bytes, FileBytes(path_));
}

TEST_F(UdbDatabaseTest, CloseRunsTheHookAndReleasesTheTables) {
  MakeFile();
  TODatabase database;
  int closes = 0;
  database.SetBeforeClose([&closes] { ++closes; });
  ASSERT_EQ(udbOk, OpenFile(database));
  ASSERT_EQ(udbOk, database.Table(1)->Lock());
  EXPECT_TRUE(RangeIsLocked(path_, kEngineLockBytes + 1, 1));
  database.Close();
  database.Close();
  EXPECT_EQ(1, closes);
  EXPECT_FALSE(database.IsOpen());
  EXPECT_EQ(0, database.TableCount());
  EXPECT_FALSE(RangeIsLocked(path_, kEngineLockBytes, kEngineLockLength));
  int32_t count = 0;
  EXPECT_EQ(udbDatabaseClosed, database.GetRecordCount(0, count));
}

// Both locks nest: the byte is held from the outermost lock to the
// outermost unlock.
TEST_F(UdbDatabaseTest, LocksNest) {
  MakeFile();
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database));
  const struct {
    const char* what;
    int64_t byte;
    std::function<int32_t()> lock;
    std::function<int32_t()> unlock;
  } locks[] = {
      {"database", 0x7FFF, [&] { return database.LockDatabase(); },
       [&] { return database.UnlockDatabase(); }},
      {"table 1", 0x7C01, [&] { return database.Table(1)->Lock(); }, [&] { return database.UnlockTable(1); }},
  };
  for (const auto& l : locks) {
    EXPECT_EQ(udbOk, l.unlock()) << l.what;  // nothing at depth 0
    EXPECT_EQ(udbOk, l.lock()) << l.what;
    EXPECT_EQ(udbOk, l.lock()) << l.what;
    EXPECT_TRUE(RangeIsLocked(path_, l.byte, 1)) << l.what;
    EXPECT_EQ(udbOk, l.unlock()) << l.what;
    EXPECT_TRUE(RangeIsLocked(path_, l.byte, 1)) << l.what;
    EXPECT_EQ(udbOk, l.unlock()) << l.what;
    EXPECT_FALSE(RangeIsLocked(path_, kEngineLockBytes, kEngineLockLength)) << l.what;
  }
  EXPECT_EQ(0, database.DatabaseLockDepth());
  EXPECT_EQ(0, database.Table(1)->LockDepth());
}

TEST_F(UdbDatabaseTest, ExclusiveModeLocksNoByte) {
  MakeFile();
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database, "secret", udbModeExclusive));
  ASSERT_EQ(udbOk, database.LockDatabase());
  for (int32_t t = 0; t < 2; ++t) ASSERT_EQ(udbOk, database.Table(t)->Lock());
  EXPECT_EQ(udbOk, database.SetChangeCounter(0, 3));
  EXPECT_EQ(1, database.DatabaseLockDepth());
  EXPECT_EQ(1, database.Table(0)->LockDepth());
  EXPECT_FALSE(RangeIsLocked(path_, kEngineLockBytes, kEngineLockLength));
}

// A table byte that another process holds keeps this side waiting until the
// other side lets it go; other tables stay free.
TEST_F(UdbDatabaseTest, TableLockWaitsForAnotherProcess) {
  MakeFile();
  // Opening loads every table under its lock: this side opens first.
  TODatabase database;
  ASSERT_EQ(udbOk, OpenFile(database));
  testing::UdbProbe other(path_, "secret");
  ASSERT_EQ(udbOk, other.Open(udbModeShare));
  ASSERT_EQ(udbOk, other.Lock(1));
  EXPECT_EQ(udbOk, database.Table(0)->Lock());
  std::atomic<bool> done{false};
  int32_t result = -1;
  std::thread waiter([&database, &done, &result] {
    result = database.Table(1)->Lock();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done);
  EXPECT_EQ(udbOk, other.Unlock(1));
  waiter.join();
  EXPECT_EQ(udbOk, result);
  // Now the other side waits: its lock answers once this side unlocks.
  std::thread releaser([&database] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)database.UnlockTable(1);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(udbOk, other.Lock(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  releaser.join();
}

// Counts a waiter's tries of one lock byte made through its handles, and
// its looks at the byte's gate that find it closed (while another waiter
// goes first, it does not try the byte).
class LockTriesEnv final : public FileEnvWrapper {
 public:
  explicit LockTriesEnv(int32_t byte)
      : FileEnvWrapper(FileEnv::Default()), byte_(byte), gate_(UdbLockGateByte(byte)) {}
  int tries() const { return tries_; }

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, LockTriesEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult TryLock(int64_t offset, int64_t length) override {
      const FileResult locked = FileHandleWrapper::TryLock(offset, length);
      if (offset == env_->byte_ || (offset == env_->gate_ && !locked.ok())) ++env_->tries_;
      return locked;
    }

   private:
    LockTriesEnv* env_;
  };

  int64_t byte_;
  int64_t gate_;
  std::atomic<int> tries_{0};
};

// Two handles that take a table's lock again and again do not keep it from
// a third: it gets the lock before they have taken it kTurnsAllowed more
// times, every time it asks. While the third waits, whoever holds the lock
// lets it go only once the third has tried the byte again, and both take it
// again at once: without a fair wait the third would lose every race. So
// their turns are counted in the third's tries, which its waits space out,
// and the count does not grow with the machine's load (which only makes
// the tries fewer); how long the wait takes is measured in bench/udb_bench
// (SharedWrite's wait_ms).
TEST_F(UdbDatabaseTest, TableLockWaiterIsNotStarvedByHandlesTakingItAgain) {
  MakeFile();
  constexpr int kRounds = 3;
  constexpr int kTurnsAllowed = 60;  // turns of both others while the third waits
  constexpr int kTurnLimit = 1000;   // each other handle stops after so many
  LockTriesEnv env(UdbTableLockByte(0));
  std::atomic<int> turns{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};  // others that stopped
  auto takeAgainAndAgain = [&] {
    TODatabase other;
    EXPECT_EQ(udbOk, OpenFile(other));
    for (int turn = 0; turn < kTurnLimit && !stop; ++turn) {
      EXPECT_EQ(udbOk, other.Table(0)->Lock());
      for (const int tries = env.tries(); waiting && env.tries() == tries && !stop;)
        std::this_thread::yield();
      EXPECT_EQ(udbOk, other.UnlockTable(0));
      ++turns;
    }
    ++done;
  };
  TODatabase database(&env);
  ASSERT_EQ(udbOk, OpenFile(database));
  std::thread first(takeAgainAndAgain), second(takeAgainAndAgain);
  while (turns < 4 && done < 2) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    const int before = turns;
    waiting = true;
    ASSERT_EQ(udbOk, database.Table(0)->Lock());
    waiting = false;
    EXPECT_LE(turns - before, kTurnsAllowed) << "round " << round;
    ASSERT_EQ(udbOk, database.UnlockTable(0));
    // The others go on taking it before the next round asks.
    for (const int after = turns; turns < after + 4 && done < 2;) std::this_thread::yield();
  }
  stop = true;
  first.join();
  second.join();
}

// The file layer under the database is the one it was given.
class CountingEnv : public FileEnvWrapper {
 public:
  CountingEnv() : FileEnvWrapper(FileEnv::Default()) {}
  int flushes = 0;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, flushes);
  }

 private:
  class Handle : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, int& flushes)
        : FileHandleWrapper(std::move(target)), flushes_(flushes) {}
    FileResult Flush() override {
      ++flushes_;
      return FileHandleWrapper::Flush();
    }

   private:
    int& flushes_;
  };
};

TEST_F(UdbDatabaseTest, WritesAreBoundedAndFlushedOnlyWhenDirty) {
  MakeFile();
  CountingEnv env;
  TODatabase database(&env);
  const Bytes page(512, 0);
  EXPECT_EQ(udbOk, database.Flush());
  ASSERT_EQ(udbOk, OpenFile(database));
  EXPECT_EQ(udbOk, database.Flush());
  EXPECT_EQ(0, env.flushes);
  // Offsets are 32-bit in the format, and 0x7FFFFFFF ends a chain.
  EXPECT_EQ(udbFileWriteError, database.Write(0x7FFFFFFF - 512, page));
  EXPECT_EQ(udbFileWriteError, database.Write(0x7FFFFFFF - 1, std::span(page).first(1)));
  EXPECT_FALSE(database.Dirty());
  const int64_t end = database.FileSize();
  EXPECT_EQ(udbOk, database.Write(end, page));
  EXPECT_TRUE(database.Dirty());
  EXPECT_EQ(udbOk, database.Flush());
  EXPECT_EQ(udbOk, database.Flush());
  EXPECT_EQ(1, env.flushes);
  EXPECT_FALSE(database.Dirty());
  Bytes back(512, 1);
  EXPECT_EQ(udbOk, database.Read(end, back));
  EXPECT_EQ(page, back);
  // A read that the file ends before fails.
  EXPECT_EQ(udbFileReadError, database.Read(database.FileSize() - 1, std::span(back).first(2)));
}

}  // namespace
}  // namespace qx
