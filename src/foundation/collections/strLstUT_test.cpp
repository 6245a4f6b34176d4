/*
 * Tests the merge, subtract, equality, join and split helpers on plain TStringList, where
 * comparison ignores case. It also has four threads share one lockable list and then checks its
 * count, lookups and the freeing of its objects.
 */
#include "foundation/collections/strLstUT.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/classes/Assert.h"
#include "platform/testing/Lists.h"

namespace qx {
namespace {

// Clears first and returns the list, so a filled list can be passed straight into a call.
TStringList& Fill(TStringList& list, std::initializer_list<const char*> items) {
  list.Clear();
  for (const char* item : items) list.Add(item);
  return list;
}

TEST(strLstUT, MergeSubtractAndEqual) {
  TStringList list, other;
  // "b" stays because `other` holds "B", and the plain list ignores case.
  mergeStrings(Fill(list, {"a", "b", "c"}), &Fill(other, {"c", "B", "x"}), msIntersection);
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), testing::StringsOf(list));
  mergeStrings(Fill(list, {"a", "b"}), &Fill(other, {"b", "c"}), msSymmetricDifference);
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), testing::StringsOf(list));
  mergeStrings(Fill(list, {"a"}), &Fill(other, {"y", "x"}), msSymmetricDifference);
  EXPECT_EQ((std::vector<std::string>{"a", "x", "y"}),
            testing::StringsOf(list));  // the other list from its end
  // A null `other` returns before the operation is checked, so the undefined 2 passes.
  mergeStrings(list, nullptr, 2);
  EXPECT_EQ(3, list.Count());
  try {
    mergeStrings(list, &other, 2);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    // Only the start is fixed; the assertion adds more text after "(".
    EXPECT_TRUE(e.Message().starts_with("strLstUT.mergeStrings: usupported operation type (")) << e.Message();
  }

  // Both "a" items go, matched by "A".
  subtractStrings(Fill(list, {"a", "b", "a", "c"}), Fill(other, {"A", "c"}));
  EXPECT_EQ((std::vector<std::string>{"b"}), testing::StringsOf(list));

  const struct {
    std::initializer_list<const char*> a, b;
    bool equal;
  } cases[] = {
      {{"a", "b"}, {"B", "a"}, true},
      {{}, {}, true},
      {{"a"}, {"a", "a"}, false},
      {{"a", "a"}, {"a", "b"}, false},
      {{"a", "b", "c"}, {"c", "b", "a"}, true},
  };
  for (const auto& c : cases) {
    TStringList a, b;
    EXPECT_EQ(c.equal, equalStrings(Fill(a, c.a), Fill(b, c.b)))
        << joinStrings(a, ",") << " / " << joinStrings(b, ",");
  }
}

TEST(strLstUT, JoinAndSplit) {
  TStringList list;
  EXPECT_EQ("a,,b", joinStrings(Fill(list, {"", "a", "", "b"}), ","));
  EXPECT_EQ("a", joinStrings(Fill(list, {"", "", "a"}), ", "));
  EXPECT_EQ("", joinStrings(Fill(list, {}), ","));
  EXPECT_EQ("x; y", joinStrings(Fill(list, {"x", "y"}), "; "));

  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},           {",", {"", ""}},      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},  {"abc", {"abc"}},     {",a", {"", "a"}},
  };
  for (const auto& c : cases) {
    // "old" is added each time to show that split replaces the items rather than appending.
    list.Add("old");
    splitString(list, c.text, ',');
    EXPECT_EQ(c.pieces, testing::StringsOf(list)) << '"' << c.text << '"';
  }
}

TEST(strLstUT, FreeObjectsAndClear) {
  TStringList list;
  list.AddObject("a", new TPersistent);
  list.AddObject("b", nullptr);
  list.AddObject("c", new TPersistent);
  // Items with a null object must also be deleted.
  freeObjectsAndClear(&list);  // AddressSanitizer reports a leak otherwise
  EXPECT_EQ(0, list.Count());
  freeObjectsAndClear(nullptr);
  deleteString(Fill(list, {"x", "y"}), 0);
  EXPECT_EQ((std::vector<std::string>{"y"}), testing::StringsOf(list));
}

TEST(strLstUT, LockableStringsShareOneListBetweenThreads) {
  Ref<IStringsLockable> strings = makeLockableStrings(new TStringList);
  EXPECT_TRUE(strings->IsEmpty());
  TPersistent* marker = new TPersistent;
  strings->AddObject("marker", marker);
  // The lookup ignores case, so "MARKER" finds "marker".
  EXPECT_EQ(marker, strings->FindObject("MARKER"));
  EXPECT_EQ(nullptr, strings->FindObject("other"));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&strings, t] {
      // The keys are distinct, so the 4 × 200 adds plus "marker" give 801 items.
      for (int i = 0; i < 200; ++i) strings->AddObject(std::to_string(t * 1000 + i), nullptr);
    });
  for (auto& thread : threads) thread.join();
  // Holding the lock keeps the count steady while it is read.
  TStringList& locked = strings->Lock();
  EXPECT_EQ(801, locked.Count());
  strings->Unlock();

  // The marker's item goes, leaving 800; "again" brings the count back to 801.
  strings->RemoveObject(marker);
  EXPECT_EQ(nullptr, strings->FindObject("marker"));
  strings->AddObject("again", marker);
  strings->FreeObjects();  // frees marker, keeps the strings
  // The "again" item still exists, but FreeObjects has set its object to null.
  EXPECT_EQ(nullptr, strings->FindObject("again"));
  EXPECT_EQ(801, strings->Lock().Count());
  strings->Unlock();
  strings->Clear();
  EXPECT_TRUE(strings->IsEmpty());
}

}  // namespace
}  // namespace qx
