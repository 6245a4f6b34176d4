/*
 * Exercises TStringValuesList through its public calls: rows are appended across all columns at
 * once, looked up per column without regard to letter case, edited, and deleted so that later rows
 * move up. Out-of-range rows and columns, and incomplete rows, must raise EAssertionFailed with
 * the message of the failing method.
 */
#include "strCont.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/classes/Assert.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

TEST(StringValuesList, RowsAcrossColumns) {
  TStringValuesList list(3);
  EXPECT_EQ(0, list.addValue({std::string(), std::string("a.udb"), std::string("pw")}));
  EXPECT_EQ(1, list.addValue({std::string("Db"), std::string("B.udb"), std::string("")}));
  // "b.UDB" finds row 1 in column 1 although that row holds "B.udb": letter case is ignored.
  EXPECT_EQ(1, list.indexOf(1, "b.UDB"));
  EXPECT_EQ(-1, list.indexOf(0, "none"));
  list.setValue(0, 0, "First");
  EXPECT_EQ("First", list.getValue(0, 0));
  list.deleteRow(0);
  // Once row 0 is deleted, the former row 1 is row 0.
  EXPECT_EQ("B.udb", list.getValue(0, 1));
  EXPECT_EQ(-1, list.indexOf(0, "First"));
}

// The list has no rows, so row 0 is already out of range.
TEST(StringValuesList, BoundsFailAssertions) {
  TStringValuesList list(2);
  TStringValuesList none(0);
  const struct {
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {[&] { none.addValue({}); }, "TStringValuesList.addValue: StringCount is 0"},
      {[&] { list.addValue({std::string("only one")}); }, "TStringValuesList.addValue: incomplete values list"},
      {[&] { list.getValue(0, 2); }, "TStringValuesList.getValuesStore: illegal string index"},
      {[&] { list.getValue(0, 0); }, "TStringValuesList.getValue: illegal value index"},
      {[&] { list.setValue(0, 0, "x"); }, "TStringValuesList.setValue: illegal value index"},
  };
  // A column of 2 is rejected by getValuesStore before the row is checked, so the column check
  // runs first.
  for (const auto& c : cases) EXPECT_THAT(MessageOf<EAssertionFailed>(c.action), ::testing::HasSubstr(c.message));
}

}  // namespace
}  // namespace qx
