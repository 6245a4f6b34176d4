/*
 * Runs every link operation against a two-row in-memory dataset and against no dataset. It checks
 * that only the owner link frees its dataset, and only at its last reference. It also checks the
 * field readers once the unit has started.
 */
#include "foundation/helpers/dbutils.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/classes/Assert.h"
#include "platform/data/testing/ArrayDataSet.h"

namespace qx {
namespace {

using testing::TArrayDataSet;

// A dataset that counts its instances, so a test sees when a link frees it.
class TCountedDataSet : public TArrayDataSet {
 public:
  TCountedDataSet()
      : TArrayDataSet({{"ID", ftInteger}, {"NAME", ftString, 10}},
                      {{Variant(1), Variant("one")}, {Variant(2), Variant("two")}}) {
    ++alive;
    SetName("Numbers");
  }
  ~TCountedDataSet() override { --alive; }
  // The counter is shared by all tests, so each test frees the datasets it makes.
  static inline int alive = 0;
};

TEST(TDataSetLink, EveryOperationWithADataset) {
  TOwned<TCountedDataSet> ds(new TCountedDataSet);
  Ref<IDataSetLink> link(new TDataSetLink(ds.get()));
  EXPECT_EQ(ds.get(), link->DataSet());
  EXPECT_EQ("Numbers", link->Name());
  link->Open();
  EXPECT_EQ(2, link->RecordCount());
  EXPECT_EQ(1, link->RecNo());
  EXPECT_EQ(2, link->FieldCount());
  EXPECT_EQ(&ds->Fields(), link->Fields());
  EXPECT_EQ(nullptr, link->FindField("NONE"));
  EXPECT_EQ("one", link->FieldByName("NAME").AsString());
  EXPECT_THROW(link->FieldByName("NONE"), EDatabaseError);
  link->Next();
  EXPECT_FALSE(link->Eof());
  link->Last();
  EXPECT_TRUE(link->Eof());
  link->First();
  EXPECT_EQ(1, link->RecNo());
  link->Edit();
  link->FieldByName("NAME").SetAsString("uno");
  link->Post();
  link->Append();
  link->FieldByName("ID").SetAsInteger(3);
  // Cancel drops the appended row, so the count stays at 2.
  link->Cancel();
  EXPECT_EQ(2, link->RecordCount());
  // A case-insensitive search finds "two" on record 2.
  EXPECT_TRUE(link->Locate("NAME", Variant("TWO"), {loCaseInsensitive}));
  EXPECT_EQ(2, link->RecNo());
  // The posted edit has reached the dataset's stored row.
  EXPECT_EQ("uno", ds->Rows()[0][1].AsString());

  link.reset();  // a plain link leaves the dataset alone
  // The count is still 1 because ds keeps the dataset until the test ends.
  EXPECT_EQ(1, TCountedDataSet::alive);
}

TEST(TDataSetLink, WithoutADataset) {
  Ref<IDataSetLink> link(new TDataSetLink(nullptr));
  EXPECT_EQ(nullptr, link->DataSet());
  EXPECT_EQ(0, link->RecordCount());
  EXPECT_EQ(0, link->RecNo());
  EXPECT_EQ(0, link->FieldCount());
  EXPECT_EQ(nullptr, link->Fields());
  EXPECT_EQ(nullptr, link->FindField("ID"));
  EXPECT_EQ("", link->Name());
  EXPECT_FALSE(link->Locate("ID", Variant(1), {}));
  link->Cancel();
  const std::function<void()> asserting[] = {
      [&] { link->FieldByName("ID"); }, [&] { link->Eof(); },    [&] { link->Open(); },
      [&] { link->Next(); },            [&] { link->First(); },  [&] { link->Last(); },
      [&] { link->Edit(); },            [&] { link->Append(); }, [&] { link->Post(); },
  };
  for (const auto& action : asserting) {
    // Each operation that needs a dataset must throw EAssertionFailed naming dbutils.cpp;
    // returning normally counts as a failure.
    try {
      action();
      ADD_FAILURE();
    } catch (const EAssertionFailed& e) {
      EXPECT_TRUE(e.Message().starts_with("Assertion failure (dbutils.cpp, line ")) << e.Message();
    }
  }
}

TEST(TDataSetOwnerLink, LastReferenceFreesTheDataset) {
  Ref<IDataSetLink> link(new TDataSetOwnerLink(new TCountedDataSet));
  Ref<IDataSetLink> second = link;
  link->Open();
  // Dropping the first of two references leaves the dataset alive for the second.
  link.reset();
  EXPECT_EQ(1, TCountedDataSet::alive);
  EXPECT_EQ(2, second->RecordCount());
  second.reset();
  EXPECT_EQ(0, TCountedDataSet::alive);
}

TEST(TdbUT, FieldReadersFallBackToTheDefault) {
  // The runner calls the unit's start-up hook, which creates dbUT; Finalize calls its shut-down
  // hook.
  UnitRunner units(std::span(&dbutilsUnit, 1));
  ASSERT_NE(nullptr, dbUT());
  TOwned<TCountedDataSet> ds(new TCountedDataSet);
  ds->Open();
  // "id" finds the field "ID", so the lookup ignores case; "AGE" is missing and gives the default.
  EXPECT_EQ(1, dbUT()->FieldAsInteger(*ds, "id", -1));
  EXPECT_EQ(-1, dbUT()->FieldAsInteger(*ds, "AGE", -1));
  std::string text = "old";
  dbUT()->FieldAsString(*ds, "NAME", text, "none");
  EXPECT_EQ("one", text);
  dbUT()->FieldAsString(*ds, "CITY", text, "none");
  EXPECT_EQ("none", text);
  units.Finalize();
  EXPECT_EQ(nullptr, dbUT());
}

}  // namespace
}  // namespace qx
