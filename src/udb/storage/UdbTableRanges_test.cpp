/*
 * Exercises the range operations of table 0 in a fixture database: a seeded run of random inserts
 * and deletes compared with a vector, the edges where a range falls outside the table or starts a
 * new page, the heap starting over once the table is empty, and rewriting one record. Each test
 * opens the database through the fixture, and some open it again to check what reached the disk.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "UdbTable.h"
#include "udb/testing/UdbStorageFiles.h"

namespace qx {
namespace {

using testing::AllRecords;
using testing::Ids;
using testing::Record;
using testing::RecordId;
using testing::RecordRun;

using UdbTableRangesTest = testing::UdbStorageTest;

// Reduces records to their ids so that a whole table compares with the model as a list of
// integers.
std::vector<int32_t> IdsOf(const std::vector<Record>& records) {
  std::vector<int32_t> ids;
  for (const Record& record : records) ids.push_back(RecordId(record));
  return ids;
}

// Random inserts and deletes of runs that cross pages, checked against a
// plain vector after every step and again from a fresh open.
TEST_F(UdbTableRangesTest, InsertsAndDeletesMatchAModel) {
  // The fixed seed makes the sequence of steps the same on every run.
  std::mt19937 random(7);
  std::vector<int32_t> model;
  int32_t nextId = 1;
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    for (int step = 0; step < 60; ++step) {
      const int32_t count = static_cast<int32_t>(model.size());
      // Below eight records every step inserts; otherwise one step in three deletes, so the table
      // tends to grow across several pages.
      if (count < 8 || random() % 3 != 0) {
        const int32_t at = static_cast<int32_t>(random() % (model.size() + 1));
        const std::vector<int32_t> ids = Ids(nextId, 1 + static_cast<int32_t>(random() % 12));
        nextId += static_cast<int32_t>(ids.size());
        ASSERT_EQ(udbOk, table.InsertRange(at, RecordRun(table, ids)));
        model.insert(model.begin() + at, ids.begin(), ids.end());
      } else {
        const int32_t at = static_cast<int32_t>(random() % model.size());
        const int32_t n = 1 + static_cast<int32_t>(random() % 13);
        ASSERT_EQ(udbOk, table.DeleteRange(at, n));
        // The model's erase is clamped to the table's end the way DeleteRange clamps its count: at
        // 10 with n 13 in a 15-record table, five records go.
        model.erase(model.begin() + at, model.begin() + std::min<int32_t>(count, at + n));
      }
      ASSERT_EQ(model, IdsOf(AllRecords(database, 0))) << "step " << step;
      // Each finished insert or delete must leave no insert or delete flag pending for a replay to
      // act upon.
      EXPECT_EQ(0, table.Control().Pending().flags & (kUdbPendingInsert | kUdbPendingDelete));
    }
  }
  // This open comes after the first database has gone out of scope, so it reads what the writes
  // left on disk.
  TODatabase reopened;
  ASSERT_EQ(udbOk, Open(reopened));
  EXPECT_EQ(model, IdsOf(AllRecords(reopened, 0)));
  // Every record keeps its whole content, not just its id.
  for (const Record& record : AllRecords(reopened, 0))
    EXPECT_EQ(record, testing::MakeRecord(*reopened.Table(0), RecordId(record), uint8_t(RecordId(record))));
}

TEST_F(UdbTableRangesTest, RangeEdges) {
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  // Nothing happens for ranges outside the table.
  EXPECT_EQ(udbOk, table.InsertRange(1, RecordRun(table, {1})));
  EXPECT_EQ(udbOk, table.DeleteRange(0, 1));
  EXPECT_EQ(0, table.RecordCount());
  EXPECT_EQ(0, table.PageCount(0));
  // Five records fill page 0; the sixth starts page 1 at its first slot.
  ASSERT_EQ(udbOk, table.InsertRange(0, RecordRun(table, Ids(1, 5))));
  EXPECT_EQ(1, table.PageCount(0));
  ASSERT_EQ(udbOk, table.InsertRange(5, RecordRun(table, {6})));
  EXPECT_EQ(2, table.PageCount(0));
  EXPECT_EQ(Ids(1, 6), IdsOf(AllRecords(database, 0)));
  // A delete longer than the rest of the table stops at its end.
  ASSERT_EQ(udbOk, table.DeleteRange(4, 100));
  EXPECT_EQ(Ids(1, 4), IdsOf(AllRecords(database, 0)));
  Record record(100);
  EXPECT_EQ(udbRecordNotFound, table.ReadRecord(4, record));
  EXPECT_EQ(udbRecordNotFound, table.ReadRecord(-1, record));
  // Pages are never given back.
  EXPECT_EQ(2, table.PageCount(0));
}

TEST_F(UdbTableRangesTest, EmptyingTheTableResetsTheHeap) {
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  ASSERT_EQ(udbOk, table.InsertRange(0, RecordRun(table, Ids(1, 3))));
  int32_t position = 0;
  ASSERT_EQ(udbOk, table.AllocateInHeap(100, position));
  EXPECT_EQ(6, position);
  ASSERT_EQ(udbOk, table.AllocateInHeap(100, position));
  // The second allocation starts where the first one ended: 6 plus 100.
  EXPECT_EQ(106, position);
  ASSERT_EQ(udbOk, table.DeleteRange(1, 1));
  // Deleting one of three records leaves the heap end where the second value ended, 106 plus 100.
  EXPECT_EQ(206, table.Control().Get(TUdbControlField::HeapEnd));
  ASSERT_EQ(udbOk, table.DeleteRange(0, 2));
  // Deleting every remaining record sets the heap end to zero, so the next value is placed at 6
  // again.
  EXPECT_EQ(0, table.Control().Get(TUdbControlField::HeapEnd));
  ASSERT_EQ(udbOk, table.AllocateInHeap(100, position));
  EXPECT_EQ(6, position);
}

TEST_F(UdbTableRangesTest, RecordIsRewrittenInPlace) {
  // Twelve records with ids 10 to 120 in steps of ten, so record 7 holds id 80 before it is
  // rewritten.
  Append(0, Ids(10, 12, 10));
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  const Record changed = testing::MakeRecord(table, 75, 0xAB);
  ASSERT_EQ(udbOk, table.WriteRecord(7, changed));
  // The one-record rewrite leaves its record and a count of one in the pending state, with no flag
  // set.
  EXPECT_EQ(7, table.Control().Pending().firstRecord);
  EXPECT_EQ(1, table.Control().Pending().count);
  EXPECT_EQ(0, table.Control().Pending().flags);
  TODatabase reopened;
  ASSERT_EQ(udbOk, Open(reopened));
  const std::vector<Record> records = AllRecords(reopened, 0);
  ASSERT_EQ(12u, records.size());
  EXPECT_EQ(changed, records[7]);
  // The neighbours show that the write replaced one record and did not shift the others.
  EXPECT_EQ(70, RecordId(records[6]));
  EXPECT_EQ(90, RecordId(records[8]));
}

}  // namespace
}  // namespace qx
