/*
 * Exercises the row store through IQXQueryResult. The tests cover column names folded to upper
 * case and searched without regard to case, rows appended empty and filled with owned copies,
 * values replaced in place, and interface references held for the store's lifetime. They also
 * check that indexes outside the rows or columns fail an assertion.
 */
#include "qxDataBaseIntfVarRecStorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/classes/Assert.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;
using ::testing::StartsWith;

TEST(tVarRecStorage, ColumnsAreKeptUpperCased) {
  Ref<IQXQueryResult> rows = createVarRecStorage({"Name", "NAME", "idx_\xC3\xA9"});
  EXPECT_EQ(rows->ColumnName(0), "NAME");
  EXPECT_EQ(rows->ColumnName(1), "NAME");
  // Only ASCII letters are folded, so the non-ASCII bytes come back as given.
  EXPECT_EQ(rows->ColumnName(2), "IDX_\xC3\xA9") << "ASCII folding only";
  EXPECT_EQ(rows->ColumnName(-1), "");
  EXPECT_EQ(rows->ColumnName(3), "");
  // Both stored names fold to NAME, so the scan stops at index 0.
  EXPECT_EQ(rows->ColumnIndex("name"), 0) << "the first match";
  EXPECT_EQ(rows->ColumnIndex("Idx_\xC3\xA9"), 2);
  EXPECT_EQ(rows->ColumnIndex("nam"), -1);
  EXPECT_EQ(rows->ColumnIndex(" name"), -1);
}

TEST(tVarRecStorage, RowsAreAppendedEmptyAndHoldOwnedCopies) {
  Ref<IQXQueryResult> rows = createVarRecStorage({"A", "B"});
  EXPECT_EQ(rows->RowCount(), 0);
  // Enough rows for the store to grow several times.
  for (int32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(rows->AddRow(), i);
    std::string text = "row " + std::to_string(i);
    rows->SetRowValue(i, 1, {text});
    // Changing the local after the call shows that the store kept its own copy.
    text = "changed";
  }
  EXPECT_EQ(rows->RowCount(), 100);
  for (int32_t i = 0; i < 100; ++i) {
    const TArrayOfConst& row = rows->GetRow(i);
    ASSERT_EQ(row.size(), 2u);
    // Column 1 was set but column 0 never was, so an untouched value reads as integer 0.
    EXPECT_EQ(row[0].VType(), vtInteger) << "an empty value";
    EXPECT_EQ(row[0].Rec().VInteger, 0);
    EXPECT_EQ(VarRecToStr(row[1].Rec()), "row " + std::to_string(i));
  }
}

TEST(tVarRecStorage, SettingAValueReplacesTheOldOne) {
  Ref<IQXQueryResult> rows = createVarRecStorage({"A"});
  rows->AddRow();
  const double value = 1.5;
  rows->SetRowValue(0, 0, {value});
  rows->SetRowValue(0, 0, {int64_t{7}});
  EXPECT_EQ(VarRecToInt64(rows->GetRow(0)[0].Rec()), 7);
}

class Counted final : public TInterfacedObject {};

TEST(tVarRecStorage, InterfacesAreHeldUntilTheStoreGoes) {
  Ref<Counted> item = MakeRef<Counted>();
  Ref<IQXQueryResult> rows = createVarRecStorage({"A"});
  rows->AddRow();
  rows->SetRowValue(0, 0, {static_cast<IInterface*>(item.get())});
  // One reference comes from item and one from the stored value; resetting the store releases the
  // latter.
  EXPECT_EQ(item->RefCount(), 2);
  rows.reset();
  EXPECT_EQ(item->RefCount(), 1);
}

TEST(tVarRecStorage, IndexesOutsideTheRowsFail) {
  Ref<IQXQueryResult> rows = createVarRecStorage({"A"});
  rows->AddRow();
  EXPECT_THROW(rows->GetRow(1), EAssertionFailed);
  EXPECT_THROW(rows->GetRow(-1), EAssertionFailed);
  EXPECT_THROW(rows->SetRowValue(1, 0, {1}), EAssertionFailed);
  // Row 0 exists, so this call fails on the column check.
  EXPECT_THROW(rows->SetRowValue(0, 1, {1}), EAssertionFailed);
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { rows->SetRowRange(0, 0); }), StartsWith("not implemented ("));
}

}  // namespace
}  // namespace qx
