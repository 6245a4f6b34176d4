/*
 * Tests each list class's order and case handling, the sorted name lookup's need for a separator,
 * and GetEnumNameChecked's range checks and exception.
 */
#include "foundation/collections/exttypes.h"

#include <gtest/gtest.h>
#include "platform/testing/Lists.h"

namespace qx {
namespace {

TEST(exttypes, ComparisonAndSortingOfEachClass) {
  struct Case {
    TStringList* list;
    std::vector<std::string> order;
    bool findsUpper;  // IndexOf("A") finds "a" too
  };
  TCompareList plain;
  tCompareListInsensitive insensitive;
  tSortedCompareList sortedOrdinal;
  tSortedCompareListInsensitive sortedInsensitive;
  tSortedStringList sortedPlatform;
  // Under case-insensitive comparison "a" and "A" are equal; accepting duplicates keeps all five
  // items, so the expected orders hold.
  sortedPlatform.SetDuplicates(dupAccept);
  insensitive.SetDuplicates(dupAccept);
  sortedInsensitive.SetDuplicates(dupAccept);
  const Case cases[] = {
      {&plain, {"b", "B", "a", "_", "A"}, false},
      {&insensitive, {"A", "a", "B", "b", "_"}, true},
      {&sortedOrdinal, {"A", "B", "_", "a", "b"}, false},
      {&sortedInsensitive, {"A", "a", "B", "b", "_"}, true},
      {&sortedPlatform, {"A", "a", "B", "b", "_"}, true},
  };
  for (const Case& c : cases) {
    for (const char* s : {"b", "B", "a", "_", "A"}) c.list->Add(s);
    EXPECT_EQ(c.order, testing::StringsOf(*c.list)) << c.list->ClassName();
    // Deletes one "A"; in the case-insensitive lists the remaining "a" still answers IndexOf("A").
    c.list->Delete(c.list->IndexOf("A"));
    EXPECT_EQ(c.findsUpper, c.list->IndexOf("A") >= 0) << c.list->ClassName();
  }
}

TEST(exttypes, SortedIndexOfNameNeedsTheSeparatorAfterTheName) {
  tSortedCompareList list;
  for (const char* s : {"ab=1", "b=2", "a!=3", "ac", "a=4"}) list.Add(s);
  EXPECT_EQ(list.IndexOf("a=4"), list.IndexOfName("a"));
  EXPECT_EQ("4", list.Values("a"));
  EXPECT_EQ(list.IndexOf("ab=1"), list.IndexOfName("ab"));
  // "ac" has no "=", so it never begins with "ac=".
  EXPECT_EQ(-1, list.IndexOfName("ac"));  // no separator
  // Ordinal comparison: "A=" does not match "a=4".
  EXPECT_EQ(-1, list.IndexOfName("A"));
  // "c=" would go past every item, so the index reaches Count.
  EXPECT_EQ(-1, list.IndexOfName("c"));
  list.Delete(list.IndexOf("a=4"));
  EXPECT_EQ(-1, list.IndexOfName("a"));  // "ab=1" does not answer for "a"

  tSortedCompareListInsensitive insensitive;
  insensitive.Add("Key=v");
  EXPECT_EQ(0, insensitive.IndexOfName("KEY"));
  TCompareList unsorted;
  unsorted.Add("x=1");
  EXPECT_EQ(0, unsorted.IndexOfName("x"));
  // The unsorted list's linear lookup is case-sensitive here.
  EXPECT_EQ(-1, unsorted.IndexOfName("X"));
}

TEST(exttypes, GetEnumNameCheckedChecksEveryRange) {
  static const TTypeInfo shade = TTypeInfo::Enumeration("TShade", {"shLight", "shDark", "shNone"});
  // Values 1..2, but the check uses the base type's range 0..2.
  static const TTypeInfo dark = TTypeInfo::SubRange("TDark", shade, 1, 2);
  // A negative minimum: -4 must be rejected, not only values above 3.
  static const TTypeInfo offset = TTypeInfo::Ordinal("TOffset", tkInteger, otSByte, -3, 3);
  const struct {
    const TTypeInfo* type;
    int32_t value;
    const char* name;
  } cases[] = {
      {&shade, 1, "shDark"},         {&shade, 9, "* Bad value 9 *"},   {&shade, -1, "* Bad value -1 *"},
      {&dark, 0, "shLight"},         // the base type's range
      {&TypeInfoOf<bool>(), 1, "True"}, {&TypeInfoOf<bool>(), 2, "* Bad value 2 *"},
      {&offset, -3, "-3"},           {&offset, -4, "* Bad value -4 *"}, // a negative minimum too
      {&TypeInfoOf<int32_t>(), INT32_MIN, "-2147483648"}, {&TypeInfoOf<uint32_t>(), -1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, GetEnumNameChecked(*c.type, c.value, false)) << c.value;
  try {
    GetEnumNameChecked(shade, 9, true);
    ADD_FAILURE();
  } catch (const eEnumException& e) {
    EXPECT_EQ("Bad value 9 for enumeration type TShade", e.Message());
    EXPECT_STREQ("eEnumException", e.GetClassName());
    EXPECT_EQ(-1, e.GetErrorCode());
  }
}

}  // namespace
}  // namespace qx
