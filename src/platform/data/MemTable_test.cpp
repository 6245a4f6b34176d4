#include "MemTable.h"

#include <gtest/gtest.h>

#include "platform/testing/Messages.h"
#include "testing/ArrayDataSet.h"

namespace qx {
namespace {

using testing::MessageOf;

// Rows of (GROUP, NAME, N), added in this order.
TOwned<TADMemTable> Table(const std::string& indexFieldNames) {
  auto table = TOwned<TADMemTable>(new TADMemTable(nullptr));
  table->SetName("M");
  table->FieldDefs().Add("GRP", ftInteger);
  table->FieldDefs().Add("NAME", ftString, 10);
  table->FieldDefs().Add("N", ftInteger);
  table->SetIndexFieldNames(indexFieldNames);
  table->CreateDataSet();
  const std::vector<std::vector<Variant>> rows = {
      {Variant(2), Variant("bob"), Variant(1)},  {Variant(1), Variant("Cid"), Variant(2)},
      {Variant(2), Variant("Al"), Variant(3)},   {Variant(1), Variant("al"), Variant(4)},
      {Variant(3), Variant::Null(), Variant(5)},
  };
  for (const auto& row : rows) table->AppendRecord(row);
  table->First();
  return table;
}

std::vector<int32_t> Order(TDataSet& ds) {
  std::vector<int32_t> order;
  for (ds.First(); !ds.Eof(); ds.Next()) order.push_back(ds.FieldByName("N").AsInteger());
  return order;
}

TEST(TADMemTable, RecordsFollowTheIndexFields) {
  struct Case {
    const char* index;
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"GRP;NAME", {2, 4, 3, 1, 5}},  // byte order: "Cid" < "al"
      {"GRP;NAME:N", {4, 2, 3, 1, 5}},
      {"GRP:D;NAME:N", {5, 3, 1, 4, 2}},
      {"NAME:DN", {2, 1, 3, 4, 5}},  // equal keys keep the order of adding; Null last when descending
      {"grp", {2, 4, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    auto table = Table(c.index);
    EXPECT_EQ(c.order, Order(*table)) << c.index;
  }
  // Changing the index keeps the current record; an edited key moves its record.
  auto table = Table("");
  table->SetRecNo(3);
  table->SetIndexFieldNames("NAME:N;N");
  EXPECT_EQ(3, table->FieldByName("N").AsInteger());
  EXPECT_EQ(2, table->RecNo());
  table->Edit();
  table->FieldByName("NAME").SetAsString("zed");
  table->Post();
  EXPECT_EQ(5, table->RecNo());
  EXPECT_EQ("M: Field 'AGE' not found", MessageOf<EDatabaseError>([&] { table->SetIndexFieldNames("N;AGE"); }));
  EXPECT_EQ("NAME:N;N", table->IndexFieldNames());

  table->IndexDefs().Add("BYGROUP", "GRP;N", {ixDescending});
  table->SetIndexName("BYGROUP");
  EXPECT_EQ((std::vector<int32_t>{5, 3, 1, 4, 2}), Order(*table));
  EXPECT_EQ("", table->IndexFieldNames());
  EXPECT_EQ("Index 'NONE' not found", MessageOf<EDatabaseError>([&] { table->SetIndexName("NONE"); }));
}

TEST(TADMemTable, FindKeyFindNearestAndRanges) {
  auto table = Table("GRP;NAME:N");
  EXPECT_TRUE(table->FindKey({Variant(2)}));
  EXPECT_EQ(3, table->FieldByName("N").AsInteger());  // the first of group 2
  EXPECT_TRUE(table->FindKey({Variant(1), Variant("CID")}));
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  EXPECT_FALSE(table->FindKey({Variant(1), Variant("Bo")}));
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  table->FindNearest({Variant(1), Variant("Bo")});
  EXPECT_EQ(2, table->FieldByName("N").AsInteger());
  table->FindNearest({Variant(9)});
  EXPECT_EQ(5, table->FieldByName("N").AsInteger());

  table->SetRange({Variant(1), Variant("b")}, {Variant(2)});
  EXPECT_EQ((std::vector<int32_t>{2, 3, 1}), Order(*table));
  EXPECT_EQ(3, table->RecordCount());
  EXPECT_FALSE(table->FindKey({Variant(3)}));
  table->AppendRecord({Variant(2), Variant("Ann"), Variant(6)});
  table->AppendRecord({Variant(4), Variant("Zoe"), Variant(7)});  // outside the range
  EXPECT_EQ((std::vector<int32_t>{2, 3, 6, 1}), Order(*table));
  table->CancelRange();
  EXPECT_EQ(7, table->RecordCount());

  auto plain = Table("");
  EXPECT_EQ("M: No index currently active", MessageOf<EDatabaseError>([&] { plain->FindKey({Variant(1)}); }));
}

TEST(TADMemTable, CopyDataSetKeepsStructureAndValues) {
  testing::TArrayDataSet source({{"ID", ftInteger}, {"NAME", ftString, 20}, {"BORN", ftDate}, {"DATA", ftBlob}},
                                {{Variant(1), Variant("Anna"), Variant::FromDate(100), Variant::ByteArray(std::string("x\0y", 3))},
                                 {Variant(2), Variant::Null(), Variant::Null(), Variant::Null()}});
  source.Open();
  source.Next();
  TOwned<TADMemTable> owned(new TADMemTable(nullptr));
  TADMemTable& copy = *owned;
  copy.CopyDataSet(source, {coStructure, coRestart});
  EXPECT_EQ(2, source.RecNo());  // the source's record stays
  ASSERT_EQ(4, copy.FieldCount());
  EXPECT_EQ(ftString, copy.FieldByName("NAME").DataType());
  EXPECT_EQ(20, copy.FieldByName("NAME").Size());
  EXPECT_EQ(2, copy.RecordCount());
  copy.First();
  EXPECT_EQ("Anna", copy.FieldByName("NAME").AsString());
  EXPECT_EQ(100, copy.FieldByName("BORN").AsDateTime());
  EXPECT_EQ(std::string("x\0y", 3), copy.FieldByName("DATA").AsString());
  copy.Next();
  EXPECT_TRUE(copy.FieldByName("NAME").IsNull());

  copy.CopyDataSet(source, {coRestart, coAppend});
  EXPECT_EQ(4, copy.RecordCount());
  copy.CopyDataSet(source, {});  // from the source's current record, into an emptied table
  EXPECT_EQ(1, copy.RecordCount());

  auto indexed = Table("NAME:D");
  TOwned<TADMemTable> ownedAgain(new TADMemTable(nullptr));
  TADMemTable& again = *ownedAgain;
  again.CopyDataSet(*indexed, {coStructure, coRestart});
  EXPECT_EQ("NAME:D", again.IndexFieldNames());
  EXPECT_EQ(Order(*indexed), Order(again));
}

TEST(TADMemTable, PendingChangesAreCommittedOrCancelled) {
  auto table = Table("N");
  table->CommitUpdates();  // the rows added so far stay
  EXPECT_FALSE(table->UpdatesPending());

  table->Edit();  // N 1
  table->FieldByName("NAME").SetAsString("bobby");
  table->Post();
  table->Next();
  table->Delete();  // N 2
  table->AppendRecord({Variant(9), Variant("new"), Variant(0)});
  table->Last();
  table->Edit();  // N 5, then deleted
  table->FieldByName("GRP").SetAsInteger(30);
  table->Post();
  table->Delete();
  EXPECT_EQ(4, table->ChangeCount());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 4}), Order(*table));

  table->CancelUpdates();
  EXPECT_FALSE(table->UpdatesPending());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), Order(*table));
  table->First();
  EXPECT_EQ("bob", table->FieldByName("NAME").AsString());
  table->Last();
  EXPECT_EQ(3, table->FieldByName("GRP").AsInteger());

  table->Delete();
  table->Edit();
  table->FieldByName("NAME").SetAsString("Al2");
  table->Post();
  table->CommitUpdates();
  table->CancelUpdates();  // nothing left to roll back
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Order(*table));
  table->Last();
  EXPECT_EQ("Al2", table->FieldByName("NAME").AsString());

  table->EmptyDataSet();
  EXPECT_TRUE(table->IsEmpty());
  table->SetLogChanges(false);
  table->AppendRecord({Variant(1)});
  EXPECT_EQ(0, table->ChangeCount());
}

}  // namespace
}  // namespace qx
