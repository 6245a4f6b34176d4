/*
 * Checks TBCollection through TIntegers, which keeps integers in the slot pointers, orders them by
 * value and records every hook call, raising from FreeItem or ItemRemoved for one chosen value
 * after recording it. Search and SortedInsert are checked against std::lower_bound and Sort
 * against std::sort on random data. A run of changes is checked step by step against the same
 * changes made one by one, and each way of emptying is checked to leave null slots for a later
 * SetCount growth.
 */
#include "foundation/collections/BCollect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

namespace qx {
namespace {

// Integers travel as pointer values: Slot stores one and Value reads it back.
void* Slot(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t Value(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Integers held in the slots themselves; records its hooks.
class TIntegers : public TBCollection {
 public:
  TIntegers(int32_t capacity, int32_t delta) : TBCollection(capacity, delta) {}

  int32_t Compare(const void* item, const void* key) const override {
    return Value(item) < Value(key) ? -1 : Value(item) > Value(key) ? 1 : 0;
  }
  // Both hooks record before raising, so a failing item still appears in its list.
  void FreeItem(void* item) override {
    freed.push_back(Value(item));
    if (Value(item) == failFree) throw std::runtime_error("free");
  }
  void ItemRemoved(void* item) override {
    removed.push_back(Value(item));
    if (Value(item) == failRemove) throw std::runtime_error("remove");
  }
  void ItemInserted(void* item) override { inserted.push_back(Value(item)); }
  using TBCollection::BeginRun;
  using TBCollection::EndRun;
  using TBCollection::TakeSlots;

  std::vector<intptr_t> Items() const {
    std::vector<intptr_t> v;
    for (int32_t i = 0; i < Count(); ++i) v.push_back(Value(At(i)));
    return v;
  }

  std::vector<intptr_t> freed, removed, inserted;
  // An item equal to failFree or failRemove makes that hook raise.
  intptr_t failFree = -1, failRemove = -1;
};

using Owned = TOwned<TIntegers>;

// Delta 4: the capacity steps by 4 up to 24, where five deltas (20) fall below it, then grows by a
// fifth: 24 * 6 / 5 = 28, then 28 * 6 / 5 = 33.
TEST(TBCollection, CapacityGrowsByDeltaThenByAFifth) {
  Owned c(new TIntegers(0, 4));
  std::vector<int32_t> capacities;
  for (int i = 0; i < 29; ++i) {
    c->Insert(Slot(i));
    if (capacities.empty() || capacities.back() != c->Capacity()) capacities.push_back(c->Capacity());
  }
  EXPECT_EQ((std::vector<int32_t>{4, 8, 12, 16, 20, 24, 28, 33}), capacities);
  EXPECT_EQ(29, c->Count());

  // Capacity -5 clamps to 0 and delta 0 to 1; the one insert then grows the capacity to 1.
  Owned clamped(new TIntegers(-5, 0));
  EXPECT_EQ(0, clamped->Capacity());
  EXPECT_EQ(1, clamped->Delta());
  clamped->Insert(Slot(1));
  clamped->SetCapacity(0);  // never below the count
  EXPECT_EQ(1, clamped->Capacity());
}

TEST(TBCollection, SearchFindsTheFirstEqualOrTheInsertionPlace) {
  Owned c(new TIntegers(0, 4));
  // Against 1, 3, 3, 3, 7: key 3 finds the first of its three at 1, 4 would go at 4, 9 past the
  // end at 5 and 0 at the front.
  for (intptr_t v : {1, 3, 3, 3, 7}) c->Insert(Slot(v));
  const struct {
    intptr_t key;
    bool found;
    int32_t index;
  } cases[] = {{3, true, 1}, {4, false, 4}, {9, false, 5}, {0, false, 0}, {1, true, 0}, {7, true, 4}};
  for (const auto& k : cases) {
    int32_t index = -1;
    EXPECT_EQ(k.found, c->Search(Slot(k.key), index)) << k.key;
    EXPECT_EQ(k.index, index) << k.key;
  }
  int32_t index = -1;
  // An empty collection reports false with index 0.
  Owned empty(new TIntegers(0, 4));
  EXPECT_FALSE(empty->Search(Slot(1), index));
  EXPECT_EQ(0, index);
}

TEST(TBCollection, SearchAgreesWithASortedReference) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    const int size = static_cast<int>(random() % 70);
    std::vector<intptr_t> reference;
    Owned c(new TIntegers(0, 3));
    for (int i = 0; i < size; ++i) {
      const intptr_t v = static_cast<intptr_t>(random() % 40) - 20;
      // lower_bound gives the first place not before v, so SortedInsert must insert before equal
      // values.
      const int32_t at = c->SortedInsert(Slot(v));
      const auto expected = std::lower_bound(reference.begin(), reference.end(), v);
      ASSERT_EQ(expected - reference.begin(), at);
      reference.insert(expected, v);
    }
    ASSERT_EQ(reference, c->Items());
    // Keys reach two past each end of the -20..19 value range, so misses below, above and between
    // values are probed.
    for (intptr_t key = -22; key <= 22; ++key) {
      int32_t index = -1;
      const bool found = c->Search(Slot(key), index);
      const auto expected = std::lower_bound(reference.begin(), reference.end(), key);
      ASSERT_EQ(expected != reference.end() && *expected == key, found) << size << " " << key;
      ASSERT_EQ(expected - reference.begin(), index) << size << " " << key;
    }
  }
}

TEST(TBCollection, SortMatchesAStandardSort) {
  std::mt19937 random(7);
  // Sizes 0 to 3 reach the guard and the smallest partitions; 1000 items over 50 values give many
  // duplicates.
  for (int size : {0, 1, 2, 3, 10, 1000}) {
    Owned c(new TIntegers(0, 16));
    std::vector<intptr_t> reference;
    for (int i = 0; i < size; ++i) {
      reference.push_back(static_cast<intptr_t>(random() % 50));
      c->Insert(Slot(reference.back()));
    }
    c->Sort();
    std::sort(reference.begin(), reference.end());
    EXPECT_EQ(reference, c->Items()) << size;
  }
}

TEST(TBCollection, OutOfRangeIndexesAreIgnored) {
  Owned c(new TIntegers(2, 2));
  c->Insert(Slot(10));
  c->Insert(Slot(20));
  EXPECT_EQ(nullptr, c->At(-1));
  EXPECT_EQ(nullptr, c->At(2));
  // Index 3 is past Count 2 and -1 is below 0, so both inserts are ignored, as is AtDelete at
  // Count.
  c->AtInsert(3, Slot(30));
  c->AtInsert(-1, Slot(30));
  c->AtDelete(2);
  EXPECT_EQ((std::vector<intptr_t>{10, 20}), c->Items());
  c->AtInsert(0, Slot(5));
  EXPECT_EQ((std::vector<intptr_t>{5, 10, 20}), c->Items());
  EXPECT_EQ(2, c->IndexOf(Slot(20)));
  EXPECT_EQ(-1, c->IndexOf(Slot(21)));
  // Exchange gives 20, 10, 5; AtFree(1) then takes out 10 and passes it to FreeItem.
  c->Exchange(0, 2);
  c->AtFree(1);
  EXPECT_EQ((std::vector<intptr_t>{20, 5}), c->Items());
  EXPECT_EQ((std::vector<intptr_t>{10}), c->freed);
  int32_t index = -1;
  EXPECT_TRUE(c->LinearSearch(Slot(5), index));
  EXPECT_EQ(1, index);
  // A miss leaves index at Count, here 2.
  EXPECT_FALSE(c->LinearSearch(Slot(6), index));
  EXPECT_EQ(2, index);
}

// Insertions and removals anywhere, in a run of changes (also one that an
// exchange or a new capacity closes midway) and one by one: the same items
// at every step, for every read, with the same hooks and the same room; the
// slots beyond the items are empty once the run ends.
TEST(TBCollection, ARunOfChangesReadsAsOneByOne) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 60; ++round) {
    // Both start with the same capacity (0 to 2) and delta (1 to 5), so their growth must match as
    // well.
    Owned inRun(new TIntegers(round % 3, 1 + round % 5));
    Owned oneByOne(new TIntegers(round % 3, 1 + round % 5));
    const auto both = [&](auto&& change) {
      change(*inRun);
      change(*oneByOne);
    };
    inRun->BeginRun();
    for (int step = 0; step < 150; ++step) {
      const auto count = static_cast<uint32_t>(oneByOne->Count());
      // Out of 20: 11 inserts (or an insert when empty), 7 deletes, 1 exchange and 1 SetCapacity;
      // the last two close the gap midway through the run.
      const uint32_t what = random() % 20;
      const auto at = static_cast<int32_t>(random() % (count + 1));
      const auto value = static_cast<intptr_t>(1 + random() % 1000);
      if (what < 11 || count == 0) {
        both([&](TIntegers& c) { c.AtInsert(at, Slot(value)); });
      } else if (what < 18) {
        // at runs 0..count, so modulo count gives a valid index.
        both([&](TIntegers& c) { c.AtDelete(at % static_cast<int32_t>(count)); });
      } else if (what == 18) {
        both([&](TIntegers& c) { c.Exchange(0, at % static_cast<int32_t>(count)); });
      } else {
        // Count + at can be below the capacity, which shrinks it, but never below the count.
        both([&](TIntegers& c) { c.SetCapacity(c.Count() + at); });
      }
      const auto where = ::testing::Message() << "round " << round << ", step " << step;
      ASSERT_EQ(oneByOne->Items(), inRun->Items()) << where;
      ASSERT_EQ(oneByOne->Capacity(), inRun->Capacity()) << where;
      // Indexes -1 and Count probe the out-of-range nulls as well.
      for (int32_t index = -1; index <= oneByOne->Count(); ++index) {
        const void* item = oneByOne->At(index);
        ASSERT_EQ(item, inRun->At(index)) << where;
        if (item) {
          ASSERT_EQ(oneByOne->IndexOf(item), inRun->IndexOf(item)) << where;
        }
      }
      int32_t found[2] = {-1, -1};
      // The step's value may or may not be present, so both hits and misses are compared.
      ASSERT_EQ(oneByOne->LinearSearch(Slot(value), found[0]), inRun->LinearSearch(Slot(value), found[1]));
      ASSERT_EQ(found[0], found[1]) << where;
    }
    inRun->EndRun();
    EXPECT_EQ(oneByOne->inserted, inRun->inserted);
    EXPECT_EQ(oneByOne->removed, inRun->removed);
    const int32_t count = inRun->Count();
    // Exposing every slot past the count after EndRun shows whether closing the gap left any old
    // pointer behind.
    inRun->SetCount(inRun->Capacity());
    for (int32_t index = count; index < inRun->Count(); ++index) ASSERT_EQ(nullptr, inRun->At(index));
  }
}

// Whatever lowered the count, growing it again shows null slots, never an
// item that left the collection (and that its caller may have freed).
TEST(TBCollection, GrowingTheCountAfterEmptyingShowsNullSlots) {
  const struct {
    const char* way;
    std::function<void(TIntegers&)> empty;
  } ways[] = {
      {"DeleteAll", [](TIntegers& c) { c.DeleteAll(); }},
      {"FreeAll", [](TIntegers& c) { c.FreeAll(); }},
      {"FreeAll, a hook raising",
       [](TIntegers& c) {
         // 22's ItemRemoved raises inside FreeAll: 22 is not freed, yet the count must still reach
         // 0 and its slot be cleared.
         c.failRemove = 22;
         c.FreeAll();
       }},
      {"AtDelete", [](TIntegers& c) { c.AtDelete(1), c.AtDelete(0), c.AtDelete(0); }},
      {"AtFree", [](TIntegers& c) { c.AtFree(2), c.AtFree(0), c.AtFree(0); }},
      {"SetCount", [](TIntegers& c) { c.SetCount(0); }},
      {"SetCount, a hook raising",
       [](TIntegers& c) {
         c.failRemove = 22;
         c.SetCount(0);
       }},
      {"a run of removals",
       [](TIntegers& c) {
         c.BeginRun();
         c.AtDelete(1), c.AtDelete(0), c.AtDelete(0);
         c.EndRun();
       }},
      {"DeleteAll in a run",
       [](TIntegers& c) {
         c.BeginRun();
         // The insert opens a gap, which DeleteAll must close before clearing.
         c.AtInsert(1, Slot(44));
         c.DeleteAll();
         c.EndRun();
       }},
      {"TakeSlots", [](TIntegers& c) { c.TakeSlots({}); }},
  };
  for (const auto& way : ways) {
    // Capacity 8 holds four, so SetCount(4) grows no array: the nulls must come from cleared
    // slots.
    Owned c(new TIntegers(8, 4));
    for (intptr_t v : {11, 22, 33}) c->Insert(Slot(v));
    way.empty(*c);
    ASSERT_EQ(0, c->Count()) << way.way;
    c->SetCount(4);
    EXPECT_EQ((std::vector<intptr_t>{0, 0, 0, 0}), c->Items()) << way.way;
  }
}

TEST(TBCollection, FreeAllAndSetCountSwallowHookFailures) {
  Owned c(new TIntegers(0, 4));
  for (intptr_t v : {1, 2, 3, 4}) c->Insert(Slot(v));
  c->failRemove = 3;
  c->SetCount(1);  // 3's hook fails: swallowed, and its slot goes all the same
  EXPECT_EQ((std::vector<intptr_t>{4, 3, 2}), c->removed);
  EXPECT_TRUE(c->freed.empty());
  c->SetCount(4);
  // The dropped slots 1..3 were cleared, so growing back shows 1 followed by nulls.
  EXPECT_EQ((std::vector<intptr_t>{1, 0, 0, 0}), c->Items());
  c->AtDelete(2);
  c->AtInsert(2, Slot(3));  // 1, 0, 3, 0

  c->removed.clear();
  c->failFree = 1;
  c->FreeAll();  // 3 is not freed; 1's failure is swallowed
  // Last first, 0, 3, 0, 1 reach ItemRemoved; 3's raise keeps it from FreeItem, and 1's FreeItem
  // records before raising.
  EXPECT_EQ((std::vector<intptr_t>{0, 3, 0, 1}), c->removed);
  EXPECT_EQ((std::vector<intptr_t>{0, 0, 1}), c->freed);
  EXPECT_EQ(0, c->Count());
}

}  // namespace
}  // namespace qx
