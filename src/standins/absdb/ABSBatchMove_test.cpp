/*
 * Checks both batch-move modes against memory and disk tables, including the merge counts for
 * repeated keys, the idempotence of a second merge and the errors for a missing index or dataset.
 * The fixture's Move builds a move with the index name the tables share.
 */
#include "standins/absdb/ABSBatchMove.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/ABSFixture.h"

namespace qx::absdb {
namespace {

using testing::ABSTest;
using testing::MessageOf;

class ABSBatchMoveTest : public ABSTest {
 protected:
  // Every move uses UDBSortIndex, the index the fixture's keyed tables carry.
  TOwned<TABSBatchMove> Move(TDataSet& source, TABSTable& destination, TABSBatchMoveMode mode) {
    TOwned<TABSBatchMove> move(new TABSBatchMove(nullptr));
    move->SetSource(&source);
    move->SetDestination(&destination);
    move->SetMode(mode);
    move->SetIndexName("UDBSortIndex");
    return move;
  }
};

TEST_F(ABSBatchMoveTest, CopyMakesTheTargetAgainUnderTheIndex) {
  TOwned<TABSTable> source = KeyedTable("Live", {{2, 1, "b"}, {1, 1, "a"}, {1, 1, "dup"}});
  source->SetIndexName("");
  // Moving the source off its first row lets the test confirm that the copy puts it back.
  source->Last();
  const TBookmark current = source->GetBookmark();
  for (const char* database : {"MEMORY", kDatabaseName}) {
    SCOPED_TRACE(database);
    TOwned<TABSTable> target = Table("memCacheLive", database);
    // The disk target starts with an unrelated OLD field, to show that the copy replaces the
    // table's structure.
    if (!target->InMemory()) {
      target->FieldDefs().Add("OLD", ftInteger);
      target->CreateTable();
    }
    Move(*source, *target, batCopy)->Execute();
    EXPECT_EQ(target->IndexName(), "UDBSortIndex");
    EXPECT_EQ(target->FieldCount(), 3);
    EXPECT_EQ(target->IndexDefs().Count(), 1);
    // The source has no index set, yet the target's rows come out in key order, with the repeated
    // key 1,1 keeping its source order.
    EXPECT_EQ(ABSTest::Rows(*target), (std::vector<std::string>{"1,1,a", "1,1,dup", "2,1,b"}));
    EXPECT_EQ(source->GetBookmark(), current);
  }
}

TEST_F(ABSBatchMoveTest, SynchronisingEndsWithTheTargetEqualToTheSnapshotAlsoWhenKeysRepeat) {
  TOwned<TABSTable> target =
      KeyedTable("T", {{1, 1, "x"}, {2, 2, "same"}, {2, 2, "y"}, {2, 2, "z"}, {3, 3, "w"}, {5, 5, "keep"}});
  TOwned<TABSTable> snapshot = Table("memCacheT", "MEMORY");
  snapshot->FieldDefs().Add("G", ftInteger);
  snapshot->FieldDefs().Add("K", ftInteger);
  snapshot->FieldDefs().Add("NAME", ftString, 10);
  snapshot->IndexDefs().Add("UDBSortIndex", "G;K");
  snapshot->SetIndexName("UDBSortIndex");
  snapshot->CreateTable();
  // Against the target this gives one change, two inserts and three deletes; the counts below
  // follow from pairing repeated keys in order.
  for (const std::vector<Variant>& row : std::vector<std::vector<Variant>>{
           {1, 1, "a"}, {1, 1, "b"}, {2, 2, "same"}, {4, 4, "new"}, {5, 5, "keep"}})
    snapshot->AppendRecord(row);

  TOwned<TABSBatchMove> move = Move(*snapshot, *target, batSynchronize);
  move->Execute();
  EXPECT_EQ(move->MovedCount(), 5);
  EXPECT_EQ(move->ChangedCount(), 1);   // 1,1: x -> a
  EXPECT_EQ(move->InsertedCount(), 2);  // 1,1,b and 4,4
  EXPECT_EQ(move->DeletedCount(), 3);   // 2,2,y 2,2,z and 3,3

  const std::vector<std::string> expected = {"1,1,a", "1,1,b", "2,2,same", "4,4,new", "5,5,keep"};
  // Reopened from disk to show the merge was stored; the rows are sorted so the check does not
  // depend on the order the fresh table yields.
  TOwned<TABSTable> onDisk = Table("T");
  onDisk->Open();
  std::vector<std::string> rows = ABSTest::Rows(*onDisk);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(ABSTest::Rows(*target), expected);

  // A second merge of the same snapshot changes nothing.
  move->Execute();
  // Every snapshot row now finds an equal partner, so nothing is inserted, changed or deleted.
  EXPECT_EQ(move->ChangedCount() + move->InsertedCount() + move->DeletedCount(), 0);
}

TEST_F(ABSBatchMoveTest, SynchronisingNeedsTheKeyIndex) {
  TOwned<TABSTable> target = KeyedTable("T", {});
  TOwned<TABSTable> source = KeyedTable("S", {});
  TOwned<TABSBatchMove> move = Move(*source, *target, batSynchronize);
  move->SetIndexName("Missing");
  // The index is checked before any row is touched; clearing the destination then trips the
  // earlier check in Execute.
  EXPECT_EQ(MessageOf<EABSException>([&] { move->Execute(); }), "Index 'Missing' not found");
  move->SetDestination(nullptr);
  EXPECT_EQ(MessageOf<EABSException>([&] { move->Execute(); }),
            "Batch move needs a source and a destination");
}

}  // namespace
}  // namespace qx::absdb
