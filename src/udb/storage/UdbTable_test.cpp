#include "UdbTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "UdbDatabase.h"
#include "UdbScrambler.h"
#include "platform/files/FileEnv.h"
#include "platform/testing/TempDir.h"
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

using UdbForeignChangeTest = testing::UdbStorageTest;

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

// After another handle's change, the next lock has the pages this handle
// holds checked against the file before they are used: a changed page is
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
  // The lock's two control copies; page 0 under a lock of its own, then
  // pages 1 to 11 in one read; page 11 again, under a lock of its own.
  EXPECT_EQ(2 + (2 + 1 + 1) + (2 + 1), env.reads);
  // Unchanged since, nothing is unscrambled again.
  EXPECT_EQ(expected, ids());
  EXPECT_EQ(before + 4, unscrambled);
}

}  // namespace
}  // namespace qx
