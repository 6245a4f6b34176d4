/*
 * Adds the same five strings to each list class and compares the resulting order, then checks the
 * sorted name lookup. The order shows the comparison: ordinal sorting puts uppercase and "_"
 * before lowercase, the case-insensitive lists put "_" after all letters with "A" and "a" side by
 * side, and the unsorted TCompareList keeps insertion order.
 */
#include "foundation/exttypes.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// Copied into a vector so a whole list can be compared at once.
std::vector<std::string> Items(const TStringList& list) {
  std::vector<std::string> items;
  for (int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Strings(i));
  return items;
}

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
  // Duplicates are accepted so "a" and "A", equal under a case-insensitive comparison, are both
  // kept.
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
    EXPECT_EQ(c.order, Items(*c.list)) << c.list->ClassName();
    // Once the "A" found is deleted, the second IndexOf shows whether "a" still answers for "A".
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
  // "ac" begins with the name but has no separator, so it does not count.
  EXPECT_EQ(-1, list.IndexOfName("ac"));  // no separator
  EXPECT_EQ(-1, list.IndexOfName("A"));
  EXPECT_EQ(-1, list.IndexOfName("c"));
  list.Delete(list.IndexOf("a=4"));
  // The binary search must not take a neighbour that only begins with the name.
  EXPECT_EQ(-1, list.IndexOfName("a"));  // "ab=1" does not answer for "a"

  tSortedCompareListInsensitive insensitive;
  insensitive.Add("Key=v");
  EXPECT_EQ(0, insensitive.IndexOfName("KEY"));
  TCompareList unsorted;
  unsorted.Add("x=1");
  EXPECT_EQ(0, unsorted.IndexOfName("x"));
  // The unsorted lookup compares case-sensitively.
  EXPECT_EQ(-1, unsorted.IndexOfName("X"));
}

}  // namespace
}  // namespace qx
