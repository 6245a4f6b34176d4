#include <gtest/gtest.h>

#include <vector>

#include "UdbTable.h"
#include "testing/UdbCrashSweep.h"
#include "testing/UdbStorageFiles.h"

namespace qx {
namespace {

using testing::Ids;
using testing::MakeRecord;
using testing::Record;
using testing::RecordRun;

// A crash at any write of each operation leaves the state before or after
// it (see UdbCrashSweep.h). Table 0 holds `records` records with ids 10,
// 20, ...; table 1 holds 20 records that must not change.
class UdbCrashSweepTest : public testing::UdbStorageTest {
 protected:
  void Prepare(int32_t records) {
    Append(0, Ids(10, records, 10));
    Append(1, Ids(1, 20));
  }

  // The header, table 1's fixed pages and its data pages.
  std::vector<std::pair<int64_t, int64_t>> Untouched() {
    const auto tables = testing::StorageTables();
    std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, 0x8000}, {UdbControlPageOffset(1), 512}, {UdbScratchPageOffset(tables, 1), 1024}};
    TODatabase database;
    EXPECT_EQ(udbOk, Open(database));
    TOTable& other = *database.Table(1);
    for (int32_t p = 0; p < other.PageCount(0); ++p) {
      int32_t offset = 0;
      EXPECT_EQ(udbOk, other.PageOffset(0, p, offset));
      ranges.push_back({offset, 512});
    }
    return ranges;
  }

  testing::UdbSweepOutcome Sweep(std::function<void(TODatabase&)> operation) {
    const testing::UdbCrashSweep sweep{path_, 0, int(testing::kBlobFieldAt), std::move(operation), Untouched()};
    return testing::RunUdbCrashSweep(sweep);
  }
};

TEST_F(UdbCrashSweepTest, EditInPlace) {
  Prepare(12);
  const auto outcome = Sweep([](TODatabase& database) {
    TOTable& table = *database.Table(0);
    (void)table.WriteRecord(7, MakeRecord(table, 75, 0xAB));
  });
  EXPECT_GT(outcome.after, 0);
  EXPECT_GT(outcome.before, 0);
}

TEST_F(UdbCrashSweepTest, InsertShiftingFivePages) {
  Prepare(18);
  const auto outcome = Sweep([](TODatabase& database) {
    TOTable& table = *database.Table(0);
    (void)table.InsertRange(1, RecordRun(table, Ids(11, 4)));
  });
  EXPECT_GT(outcome.writes, 5 * 4);  // at least four writes a page for five pages
}

TEST_F(UdbCrashSweepTest, DeleteOverFivePages) {
  Prepare(30);
  const auto outcome = Sweep([](TODatabase& database) { (void)database.Table(0)->DeleteRange(3, 9); });
  EXPECT_GT(outcome.writes, 5 * 4);
  EXPECT_GT(outcome.after, 0);
}

TEST_F(UdbCrashSweepTest, GrowthPastEightPages) {
  Prepare(40);  // eight full pages
  const auto outcome = Sweep([](TODatabase& database) {
    TOTable& table = *database.Table(0);
    (void)table.InsertRange(40, RecordRun(table, Ids(410, 6, 10)));
  });
  EXPECT_GT(outcome.after, 0);
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(10, database.Table(0)->PageCount(0));
  EXPECT_NE(0, database.Table(0)->Control().Get(TUdbControlField::PageListOffset));
}

TEST_F(UdbCrashSweepTest, MultiPageBlobWrite) {
  Prepare(12);
  // Record 2 already has a value in the heap, sharing its last page with the
  // one to be written.
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    int32_t position = 0;
    ASSERT_EQ(udbOk, table.AllocateInHeap(300, position));
    ASSERT_EQ(udbOk, table.WriteHeap(position, 0, std::vector<uint8_t>(300, 0x5A)));
    Record record = MakeRecord(table, 30, 30);
    PutUdbI32(record, testing::kBlobFieldAt, 300);
    PutUdbI32(record, testing::kBlobFieldAt + 4, position);
    ASSERT_EQ(udbOk, table.WriteRecord(2, record));
  }
  const auto outcome = Sweep([](TODatabase& database) {
    TOTable& table = *database.Table(0);
    std::vector<uint8_t> value(1300);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
    int32_t position = 0;
    (void)table.AllocateInHeap(static_cast<int32_t>(value.size()), position);
    (void)table.WriteHeap(position, 0, value);
    Record record = MakeRecord(table, 50, 50);
    PutUdbI32(record, testing::kBlobFieldAt, static_cast<int32_t>(value.size()));
    PutUdbI32(record, testing::kBlobFieldAt + 4, position);
    (void)table.WriteRecord(4, record);
  });
  EXPECT_GT(outcome.writes, 3 * 5);  // three heap pages or more, each safe-written
}

}  // namespace
}  // namespace qx
