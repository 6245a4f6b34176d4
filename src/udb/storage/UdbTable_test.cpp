#include "UdbTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UdbDatabase.h"
#include "UdbScrambler.h"
#include "platform/files/FileEnv.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/components/UdbChangeWatch.h"
#include "udb/testing/UdbStorageFiles.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::FileBytes;
using testing::PutFileBytes;

TEST(UdbTable, AddFieldCodesAndPageGrowth) {
  TODatabase database;
  ASSERT_EQ(udbOk, database.AddTable("T", 0, 512));
  TOTable& table = *database.Table(0);
  EXPECT_EQ(udbIncorrectFieldType, table.AddField("BAD", 9, 0));
  // A 3000-byte record needs 3006 bytes of page: the page grows to 3072.
  ASSERT_EQ(udbOk, table.AddField("RAW", udbFtBinary, 3000));
  EXPECT_EQ(3072, table.Description().pageSize);
  EXPECT_EQ(1, table.RecordsPerPage());
  // The largest page holds 0xFE00 - 6 bytes of record, no more.
  EXPECT_EQ(udbTooLargeRecordSize, table.AddField("BIG", udbFtBinary, 0xFE00 - 6 - 3000 + 1));
  EXPECT_EQ(3072, table.Description().pageSize);
  ASSERT_EQ(udbOk, table.AddField("FILL", udbFtBinary, 0xFE00 - 6 - 3000));
  EXPECT_EQ(0xFE00, table.Description().pageSize);
  EXPECT_EQ(2u, table.Description().fields.size());

  ASSERT_EQ(udbOk, database.AddTable("WIDE", 0, 0));
  TOTable& wide = *database.Table(1);
  ASSERT_EQ(udbOk, wide.AddField(std::string(40, 'N'), udbFtString, 10));
  EXPECT_EQ(std::string(32, 'N'), wide.Description().fields[0].name);
  EXPECT_EQ(11, wide.Description().fields[0].size);
  for (int i = 1; i < 255; ++i) ASSERT_EQ(udbOk, wide.AddField("F" + std::to_string(i), udbFtByte, 0));
  EXPECT_EQ(udbTooManyTablesOrFields, wide.AddField("LAST", udbFtByte, 0));
  EXPECT_EQ(11 + 254, wide.RecordSize());
}

// The control page is kept twice: a damaged copy is rebuilt from the other
// and the repair is logged; with both damaged the table starts over empty.
class UdbControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TODatabase creator;
    ASSERT_EQ(udbOk, creator.SetFileName(path_));
    testing::DescribeTables(creator, testing::TwoTables());
    ASSERT_EQ(udbOk, creator.Create());
    TODatabase writer;
    ASSERT_EQ(udbOk, writer.SetFileName(path_));
    ASSERT_EQ(udbOk, writer.Open());
    ASSERT_EQ(udbOk, writer.SetChangeCounter(0, 5));
  }

  void Damage(int64_t offset) {
    std::vector<uint8_t> bytes = FileBytes(path_);
    bytes[static_cast<size_t>(offset)] ^= 0x10;
    PutFileBytes(path_, bytes);
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "db.udb";
  const int64_t primary_ = UdbControlPageOffset(0);
  const int64_t backup_ = UdbBackupControlPageOffset(testing::TwoTables(), 0);
};

TEST_F(UdbControlPageTest, ADamagedCopyIsRebuiltFromTheOther) {
  const struct {
    int64_t damaged;
    int32_t mark;
  } cases[] = {{primary_, 1}, {backup_, 2}};
  for (const auto& c : cases) {
    SetUp();
    Damage(c.damaged + 40);
    TODatabase database;
    ASSERT_EQ(udbOk, database.SetFileName(path_));
    ASSERT_EQ(udbOk, database.Open());
    int32_t counter = 0;
    ASSERT_EQ(udbOk, database.GetChangeCounter(0, counter));
    EXPECT_EQ(5, counter);
    const TUdbControlPage& control = database.Table(0)->Control();
    ASSERT_EQ(1, control.EventCount());
    const TUdbEvent event = control.Event(control.NewestEvent());
    EXPECT_EQ(kUdbEventControlRestored, event.code);
    EXPECT_EQ(c.mark, event.state.count);
    EXPECT_EQ(0, control.Pending().count);
    // Both copies are whole again.
    database.Close();
    const std::vector<uint8_t> bytes = FileBytes(path_);
    EXPECT_TRUE(
        std::equal(bytes.begin() + primary_, bytes.begin() + primary_ + 512, bytes.begin() + backup_));
  }
}

TEST_F(UdbControlPageTest, BothCopiesDamagedResetTheTable) {
  Damage(primary_ + 40);
  Damage(backup_ + 40);
  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(path_));
  ASSERT_EQ(udbOk, database.Open());  // the open does not fail for it
  // The open's load reset the page: the table now reads as new and empty.
  int32_t count = -1;
  EXPECT_EQ(udbOk, database.GetRecordCount(0, count));
  EXPECT_EQ(0, count);
  int32_t counter = -1;
  EXPECT_EQ(udbOk, database.GetChangeCounter(0, counter));
  EXPECT_EQ(0, counter);
  const TUdbControlPage& control = database.Table(0)->Control();
  ASSERT_EQ(1, control.EventCount());
  EXPECT_EQ(3, control.Event(control.NewestEvent()).state.count);
}

// A scrambler that counts what it unscrambles.
class CountingScrambler final : public UdbCoder {
 public:
  explicit CountingScrambler(int& unscrambled) : unscrambled_(unscrambled) {}
  void SetKey(std::string_view password) override { scrambler_.SetKey(password); }
  void Scramble(std::span<uint8_t> bytes, uint16_t from) const override { scrambler_.Scramble(bytes, from); }
  void Unscramble(std::span<uint8_t> bytes, uint16_t from) const override {
    ++unscrambled_;
    scrambler_.Unscramble(bytes, from);
  }
  uint16_t Checksum(std::span<const uint8_t> bytes, uint16_t from) const override {
    return scrambler_.Checksum(bytes, from);
  }
  uint16_t Identifier() const override { return scrambler_.Identifier(); }

 private:
  TUdbScrambler scrambler_;
  int& unscrambled_;
};

// Every lock reads both control copies again, but copies stored as they
// were are not unscrambled again; a copy another handle rewrote is.
TEST_F(UdbControlPageTest, UnchangedControlCopiesAreNotUnscrambledAgain) {
  int unscrambled = 0;
  TODatabase reader;
  UdbCoderPtr coder = std::make_unique<CountingScrambler>(unscrambled);
  ASSERT_EQ(udbOk, reader.SetCoder(coder));
  ASSERT_EQ(udbOk, reader.SetFileName(path_));
  ASSERT_EQ(udbOk, reader.Open());
  int32_t counter = 0;
  ASSERT_EQ(udbOk, reader.GetChangeCounter(0, counter));
  const int afterFirst = unscrambled;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(udbOk, reader.GetChangeCounter(0, counter));
  EXPECT_EQ(5, counter);
  EXPECT_EQ(afterFirst, unscrambled);

  TODatabase writer;
  ASSERT_EQ(udbOk, writer.SetFileName(path_));
  ASSERT_EQ(udbOk, writer.Open());
  ASSERT_EQ(udbOk, writer.SetChangeCounter(0, 9));
  ASSERT_EQ(udbOk, reader.GetChangeCounter(0, counter));
  EXPECT_EQ(9, counter);
  EXPECT_EQ(afterFirst + 2, unscrambled);
}

// A handle's own control writes leave each copy it wrote known as the page
// it holds: neither the write nor the loads of its next locks unscramble
// it, and those loads find the page written.
TEST_F(UdbControlPageTest, OwnControlWritesAreNotUnscrambled) {
  int unscrambled = 0;
  TODatabase writer;
  UdbCoderPtr coder = std::make_unique<CountingScrambler>(unscrambled);
  ASSERT_EQ(udbOk, writer.SetCoder(coder));
  ASSERT_EQ(udbOk, writer.SetFileName(path_));
  ASSERT_EQ(udbOk, writer.Open());
  int32_t counter = 0;
  ASSERT_EQ(udbOk, writer.GetChangeCounter(0, counter));
  const int before = unscrambled;
  for (const int32_t value : {7, 8, 9}) {
    ASSERT_EQ(udbOk, writer.SetChangeCounter(0, value));
    ASSERT_EQ(udbOk, writer.GetChangeCounter(0, counter));
    EXPECT_EQ(value, counter);
  }
  EXPECT_EQ(before, unscrambled);
}

// The posted state of a table the tests filled with thirty records: udbOk
// where its count is still thirty, udbRecordNotFound where it is not, or the
// code of the read.
int32_t ReadPostedThirty(TOTable& table) {
  return table.ReadPostedState(
      [&table] { return int32_t{table.RecordCount() == 30 ? udbOk : udbRecordNotFound}; });
}

class UdbForeignChangeTest : public testing::UdbStorageTest {
 protected:
  // Appends thirty records and keeps the file's bytes as they are then, to
  // put back after another program has cut the file short.
  void AppendThirtyAndCopy(std::vector<uint8_t>& whole) {
    Append(0, testing::Ids(1, 30));
    whole = testing::FileBytes(path_);
    ASSERT_FALSE(whole.empty());
  }

  // Opens `reader` unable to write and reads the posted thirty once, as a
  // handle that has read the file before it is cut: 0, or the answer of a
  // forked child that failed there.
  int OpenReadOnlyAndReadThirty(TODatabase& reader) {
    if (Open(reader, udbModeReadOnly) != udbOk) return 90;
    return ReadPostedThirty(*reader.Table(0)) == udbOk ? 0 : 91;
  }
};

// Counts the reads made through it.
class ReadCountingEnv final : public FileEnvWrapper {
 public:
  ReadCountingEnv() : FileEnvWrapper(FileEnv::Default()) {}
  int reads = 0;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, reads);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, int& reads)
        : FileHandleWrapper(std::move(target)), reads_(reads) {}
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      ++reads_;
      return FileHandleWrapper::ReadAt(offset, buffer, count);
    }

   private:
    int& reads_;
  };
};

// Makes every read through it take a while, so that another process's
// writes fall between the reads of one operation.
class SlowReadEnv final : public FileEnvWrapper {
 public:
  SlowReadEnv() : FileEnvWrapper(FileEnv::Default()) {}

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    explicit Handle(std::unique_ptr<FileHandle> target) : FileHandleWrapper(std::move(target)) {}
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      return FileHandleWrapper::ReadAt(offset, buffer, count);
    }
  };
};

// After another handle's change, the pages this handle holds are checked
// against the file before they are used again: a changed page is
// read as new, whether it sat in a cache slot or beyond, and the others
// are not unscrambled again, and those that lie side by side in the file
// are checked with one read; nor is the page-list block read while every
// page's offset is known.
TEST_F(UdbForeignChangeTest, OnlyChangedPagesAreReadAgain) {
  Append(0, testing::Ids(10, 60, 10));  // twelve pages, side by side
  int unscrambled = 0;
  ReadCountingEnv env;
  TODatabase reader(&env);
  UdbCoderPtr coder = std::make_unique<CountingScrambler>(unscrambled);
  ASSERT_EQ(udbOk, reader.SetCoder(coder));
  ASSERT_EQ(udbOk, Open(reader));
  const auto ids = [&reader] {
    int32_t counter = 0;
    EXPECT_EQ(udbOk, reader.GetChangeCounter(0, counter));  // a lock
    std::vector<int32_t> read;
    for (const testing::Record& record : testing::AllRecords(reader, 0)) read.push_back(GetUdbI32(record, 0));
    return read;
  };
  ASSERT_EQ(testing::Ids(10, 60, 10), ids());  // the last eight pages sit in slots
  {
    TODatabase writer;
    ASSERT_EQ(udbOk, Open(writer));
    TOTable& table = *writer.Table(0);
    ASSERT_EQ(udbOk, table.WriteRecord(2, testing::MakeRecord(table, 25, 25)));    // page 0
    ASSERT_EQ(udbOk, table.WriteRecord(57, testing::MakeRecord(table, 575, 75)));  // page 11
  }
  const int before = unscrambled;
  env.reads = 0;
  std::vector<int32_t> expected = testing::Ids(10, 60, 10);
  expected[2] = 25;
  expected[57] = 575;
  EXPECT_EQ(expected, ids());
  EXPECT_EQ(before + 2 + 2, unscrambled);  // the two control copies, the two pages
  // The lock's two control copies; page 0, then pages 1 to 11 in one read;
  // page 11 again. The table is at rest: those reads take no lock of their
  // own, and read no control copy (the mapped view vouches for them).
  EXPECT_EQ(2 + (1 + 1) + 1, env.reads);
  // Unchanged since, nothing is unscrambled again.
  EXPECT_EQ(expected, ids());
  EXPECT_EQ(before + 4, unscrambled);
}

// Runs `hook` once, at the first read through it after it was set.
class HookedReadEnv final : public FileEnvWrapper {
 public:
  HookedReadEnv() : FileEnvWrapper(FileEnv::Default()) {}
  std::function<void()> hook;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, hook);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, std::function<void()>& hook)
        : FileHandleWrapper(std::move(target)), hook_(hook) {}
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      if (hook_) std::exchange(hook_, nullptr)();
      return FileHandleWrapper::ReadAt(offset, buffer, count);
    }

   private:
    std::function<void()>& hook_;
  };
};

// A read without the lock that another handle's write came between tries
// again in the state the write left, and the pages its first try read from
// the file stay in the page memory to be compared: the second try
// unscrambles none of them again, neither the record page nor the heap
// pages of the chain it walked.
TEST_F(UdbForeignChangeTest, ASecondTryComparesThePagesTheFirstRead) {
  Append(0, testing::Ids(1, 1));
  const std::vector<uint8_t> value(4000, 'v');  // eight heap pages
  TODatabase writer;
  ASSERT_EQ(udbOk, Open(writer));
  int32_t position = 0;
  ASSERT_EQ(udbOk, writer.Edit(0, 0));
  ASSERT_EQ(udbOk, writer.SetBlobLength(0, 1, static_cast<int32_t>(value.size())));
  ASSERT_EQ(udbOk, writer.WriteBlobPart(0, 1, 0, value));
  ASSERT_EQ(udbOk, writer.Post(0, position));
  // What a fresh handle's read of the value unscrambles.
  const auto unscrambledByRead = [&](bool disturbed) {
    int unscrambled = 0;
    HookedReadEnv env;
    TODatabase reader(&env);
    UdbCoderPtr coder = std::make_unique<CountingScrambler>(unscrambled);
    EXPECT_EQ(udbOk, reader.SetCoder(coder));
    EXPECT_EQ(udbOk, Open(reader));
    if (disturbed) env.hook = [&] { EXPECT_EQ(udbOk, writer.SetChangeCounter(0, 5)); };
    const int before = unscrambled;
    std::vector<uint8_t> bytes(value.size());
    int32_t copied = 0;
    EXPECT_EQ(udbOk, reader.ReadBlobPart(0, 1, 0, 0, bytes, copied));
    EXPECT_EQ(value, bytes);
    EXPECT_FALSE(env.hook);
    return unscrambled - before;
  };
  const int undisturbed = unscrambledByRead(false);
  // The second try also opens the control copy the write left.
  EXPECT_EQ(undisturbed + 1, unscrambledByRead(true));
}

// A try at the posted state beside another handle's edit that has written
// (its undo log named in the control copy) gives up at once: it never
// waits for that handle, not even for a moment, each try alike. In a
// forked child, whose alarm ends a try that would wait for ever.
TEST_F(UdbForeignChangeTest, ATryBesideAnEditThatWroteGivesUpAtOnce) {
  Append(0, testing::Ids(1, 1));
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        const std::vector<uint8_t> value(600, 'v');
        TODatabase editor;
        int32_t position = 0;
        if (Open(editor) != udbOk || editor.Edit(0, 0) != udbOk ||
            editor.SetBlobLength(0, 1, static_cast<int32_t>(value.size())) != udbOk ||
            editor.WriteBlobPart(0, 1, 0, value) != udbOk || editor.Post(0, position) != udbOk)
          return 90;
        TODatabase reader;
        if (Open(reader) != udbOk) return 91;
        // Written in place over the stored value: the undo log keeps it.
        if (editor.Edit(0, 0) != udbOk ||
            editor.WriteBlobPart(0, 1, 0, std::vector<uint8_t>(100, 'w')) != udbOk)
          return 92;
        auto quickest = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 20; ++i) {
          int32_t result = udbOk;
          const auto start = std::chrono::steady_clock::now();
          if (reader.Table(0)->TryReadPostedState([] { return int32_t{udbOk}; }, result)) return 93;
          quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
        }
        if (quickest >= std::chrono::microseconds(500)) return 94;
        return editor.Cancel(0) == udbOk ? 0 : 95;
      },
      10);
  EXPECT_EQ(0, child.Answer());
}

// Record reads of a handle that holds none of the record pages, in the
// thread that holds an edit open on another handle of the file: the edit
// has written nothing, so reads of records, key searches and the range
// reads give the stored records without waiting for it. The handles: one
// opened before the edit began that has read nothing, one opened after it,
// and one whose pages another handle's post made stale. A short table (its
// chain walked page by page: no page list) and a long one (its page list).
// In a forked child, whose alarm ends a read that would wait for ever.
TEST_F(UdbForeignChangeTest, RecordReadsBesideAnEditThatWroteNothingDoNotWait) {
  for (const int32_t count : {30, 60}) {
    SCOPED_TRACE(count);
    Append(0, testing::Ids(count - 29, 30));
    testing::ForkedChild child(
        [&](testing::ForkedChild&) {
          TODatabase before;
          TODatabase stale;
          if (Open(before) != udbOk || Open(stale) != udbOk) return 90;
          if (testing::AllRecords(stale, 0).size() != static_cast<size_t>(count)) return 91;
          {
            TODatabase poster;
            if (Open(poster) != udbOk) return 92;
            TOTable& table = *poster.Table(0);
            if (table.WriteRecord(0, testing::MakeRecord(table, 1, 1)) != udbOk) return 93;
          }
          TODatabase editor;
          if (Open(editor) != udbOk || editor.Edit(0, 0) != udbOk) return 94;  // holds the lock
          TODatabase after;
          if (Open(after) != udbOk) return 95;
          int answer = 0;
          for (TODatabase* reader : {&before, &after, &stale}) {
            answer += 10;
            TOTable& table = *reader->Table(0);
            // The search first: it takes the table's state as posted now.
            std::vector<uint8_t> key(4);
            PutUdbI32(key, 0, count - 3);
            int32_t position = -1;
            bool exact = false;
            if (table.EnterKeyMode() != udbOk || table.SetFieldValue(0, key) != udbOk ||
                table.FindFirst(position, exact) != udbOk || position != count - 4 || !exact)
              return answer + 1;
            for (int32_t r = count - 1; r >= 0; r -= 4) {
              testing::Record record(table.RecordSize());
              if (table.ReadRecord(r, record) != udbOk || testing::RecordId(record) != r + 1)
                return answer + 2;
            }
            if (testing::AllRecords(*reader, 0).size() != static_cast<size_t>(count)) return answer + 3;
          }
          return editor.Cancel(0) == udbOk ? 0 : 96;
        },
        10);
    EXPECT_EQ(0, child.Answer());
  }
}

// A forked writer inserts five records before all others and deletes them
// again, over and over (range operations that move every record), while
// this process reads, each of its reads from the file slowed down: with a
// handle opened for each read (it holds no page) and with one handle
// throughout. A key search, and the record count with
// every record read as one posted state, each find the records where one
// posted state has them, never pages of two.
TEST_F(UdbForeignChangeTest, ReadsBesideAWriterMovingEveryRecordGiveOneState) {
  Append(0, testing::Ids(10, 60, 10));  // ids 10 to 600 on twelve pages
  const std::vector<int32_t> inserted = testing::Ids(1, 5);
  testing::ForkedChild writer(
      [&](testing::ForkedChild& peer) {
        TODatabase database;
        if (Open(database) != udbOk) return 2;
        TOTable& table = *database.Table(0);
        const std::vector<uint8_t> first = testing::RecordRun(table, inserted);
        if (!peer.Tell()) return 3;
        while (!peer.Await(0))
          if (table.InsertRange(0, first) != udbOk || table.DeleteRecords(0, 5) != udbOk) return 1;
        return 0;
      },
      30);
  ASSERT_TRUE(writer.Await());
  std::vector<int32_t> withInserted = inserted;
  for (const int32_t id : testing::Ids(10, 60, 10)) withInserted.push_back(id);
  SlowReadEnv slow;
  TODatabase kept(&slow);
  ASSERT_EQ(udbOk, Open(kept));
  int mixed = 0;
  for (int i = 0; i < 100; ++i) {
    TODatabase fresh(&slow);
    TODatabase& reader = i % 2 == 0 ? kept : fresh;
    if (&reader == &fresh) {
      ASSERT_EQ(udbOk, Open(fresh));
    }
    TOTable& table = *reader.Table(0);
    std::vector<uint8_t> key(4);
    PutUdbI32(key, 0, 300);
    int32_t position = -1;
    bool exact = false;
    ASSERT_EQ(udbOk, table.EnterKeyMode());
    ASSERT_EQ(udbOk, table.SetFieldValue(0, key));
    ASSERT_EQ(udbOk, table.FindFirst(position, exact));
    if (!exact || (position != 29 && position != 34)) ++mixed;
    std::vector<int32_t> ids;
    ASSERT_EQ(udbOk, table.ReadPostedState([&] {
      ids.clear();
      testing::Record record(table.RecordSize());
      for (int32_t r = 0; r < table.RecordCount(); ++r) {
        if (const int32_t read = table.ReadRecord(r, record); read != udbOk) return read;
        ids.push_back(testing::RecordId(record));
      }
      return int32_t{udbOk};
    }));
    if (ids != testing::Ids(10, 60, 10) && ids != withInserted) ++mixed;
  }
  EXPECT_EQ(0, mixed);
  ASSERT_TRUE(writer.Tell());
  EXPECT_EQ(0, writer.Answer());
}

// A file cut short by another program under a handle that has read it:
// every kind of read gives a code (an error where nothing of the table is
// left), none dies of a signal, whether the read would serve itself from
// held pages, read pages it does not hold, search a key, take the posted
// state, or is the open of another handle. The cuts: the whole file, and
// all past the first table's control page. Each read in a forked child,
// whose death shows as its answer.
TEST_F(UdbForeignChangeTest, ReadsOfAFileCutShortGiveCodes) {
  using Read = std::function<int32_t(TODatabase&)>;
  const std::vector<uint8_t> value(100, 0x5A);
  const struct {
    const char* kind;
    Read read;
  } reads[] = {
      {"a value held",
       [&](TODatabase& database) {
         std::vector<uint8_t> bytes(value.size());
         int32_t copied = 0;
         return database.ReadBlobPart(0, 1, 0, 0, bytes, copied);
       }},
      {"a record not held",
       [](TODatabase& database) {
         testing::Record record(database.Table(0)->RecordSize());
         return database.Table(0)->ReadRecord(28, record);
       }},
      {"a key search",
       [](TODatabase& database) {
         std::vector<uint8_t> key(4);
         PutUdbI32(key, 0, 20);
         int32_t position = 0;
         bool exact = false;
         TOTable& table = *database.Table(0);
         if (const int32_t entered = table.EnterKeyMode(); entered != udbOk) return entered;
         if (const int32_t set = table.SetFieldValue(0, key); set != udbOk) return set;
         return table.FindFirst(position, exact);
       }},
      {"the posted state", [](TODatabase& database) { return ReadPostedThirty(*database.Table(0)); }},
      {"another handle's open",
       [this](TODatabase&) {
         TODatabase other;
         if (const int32_t opened = Open(other); opened != udbOk) return opened;
         int32_t count = 0;
         if (const int32_t counted = other.GetRecordCount(0, count); counted != udbOk) return counted;
         return int32_t{count == 30 ? udbOk : udbRecordNotFound};
       }},
  };
  for (const int64_t cut : {int64_t{0}, int64_t{UdbControlPageOffset(0) + 512}}) {
    for (const auto& c : reads) {
      SCOPED_TRACE(std::string(c.kind) + ", cut at " + std::to_string(cut));
      SetUp();
      Append(0, testing::Ids(1, 30));  // six pages
      {
        TODatabase writer;
        ASSERT_EQ(udbOk, Open(writer));
        int32_t position = 0;
        ASSERT_EQ(udbOk, writer.Edit(0, 0));
        ASSERT_EQ(udbOk, writer.SetBlobLength(0, 1, static_cast<int32_t>(value.size())));
        ASSERT_EQ(udbOk, writer.WriteBlobPart(0, 1, 0, value));
        ASSERT_EQ(udbOk, writer.Post(0, position));
      }
      testing::ForkedChild child(
          [&](testing::ForkedChild&) {
            TODatabase reader;
            if (Open(reader) != udbOk) return 90;
            std::vector<uint8_t> bytes(value.size());
            int32_t copied = 0;
            if (reader.ReadBlobPart(0, 1, 0, 0, bytes, copied) != udbOk || bytes != value) return 91;
            if (truncate(path_.c_str(), cut) != 0) return 92;
            int32_t code = udbOk;
            try {
              code = c.read(reader);
            } catch (const std::exception&) {
              code = -1;
            }
            // Nothing of the table is left to read.
            return cut == 0 && code == udbOk ? 1 : 0;
          },
          10);
      EXPECT_EQ(0, child.Answer());
    }
  }
}

// A handle that may not write, that read the file while another program had
// it cut short, more than once, and then finds it grown back as it was (a
// copy of it put back, as a copy over it does): its reads take the
// posted state from the file again, and so do not wait beside an edit that
// has written nothing, open on another handle in the same thread. In a
// forked child, whose alarm ends a read that would wait for ever.
TEST_F(UdbForeignChangeTest, AFileGrownBackAfterACutIsReadWithoutTheLockAgain) {
  std::vector<uint8_t> whole;
  ASSERT_NO_FATAL_FAILURE(AppendThirtyAndCopy(whole));
  for (const int readsWhileCut : {1, 2}) {
    SCOPED_TRACE(readsWhileCut);
    testing::ForkedChild child(
        [&](testing::ForkedChild&) {
          TODatabase reader;
          if (const int opened = OpenReadOnlyAndReadThirty(reader); opened != 0) return opened;
          TOTable& table = *reader.Table(0);
          if (truncate(path_.c_str(), 0) != 0) return 92;
          for (int i = 0; i < readsWhileCut; ++i)
            if (ReadPostedThirty(table) == udbOk) return 93;
          testing::PutFileBytes(path_, whole);
          TODatabase editor;
          if (Open(editor) != udbOk || editor.Edit(0, 0) != udbOk) return 94;  // holds the lock
          if (ReadPostedThirty(table) != udbOk) return 95;
          return editor.Cancel(0) == udbOk ? 0 : 96;
        },
        5);
    EXPECT_EQ(0, child.Answer());
  }
}

// A change watch of a handle that may not write, whose view met the file
// cut short by another program and whose looks found it still cut, more
// than once: once the file has grown back as it was, a look after a read
// vouches for the table again. In a forked child.
TEST_F(UdbForeignChangeTest, AChangeWatchFollowsAFileGrownBackAfterACut) {
  std::vector<uint8_t> whole;
  ASSERT_NO_FATAL_FAILURE(AppendThirtyAndCopy(whole));
  testing::ForkedChild child(
      [&](testing::ForkedChild&) {
        TODatabase reader;
        if (const int opened = OpenReadOnlyAndReadThirty(reader); opened != 0) return opened;
        TUdbChangeWatch watch(reader, 0);
        watch.Seen();
        if (watch.MayHaveChanged()) return 92;
        if (truncate(path_.c_str(), 0) != 0) return 93;
        if (!watch.MayHaveChanged()) return 94;
        for (int i = 0; i < 2; ++i) watch.Seen();
        testing::PutFileBytes(path_, whole);
        if (ReadPostedThirty(*reader.Table(0)) != udbOk) return 95;
        watch.Seen();
        return watch.MayHaveChanged() ? 1 : 0;
      },
      5);
  EXPECT_EQ(0, child.Answer());
}

}  // namespace
}  // namespace qx
