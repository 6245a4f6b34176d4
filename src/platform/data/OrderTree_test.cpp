/*
 * Checks the tree against a vector holding the same items in the same order. Every insertion and
 * removal is made on both, and ExpectSameAsModel compares the count, the traversal, At, PositionOf
 * and the out-of-range answers. The numbers live in a deque, which keeps their addresses as new
 * ones are added, so the pointers the tree holds stay valid.
 */
#include "OrderTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace qx {
namespace {

struct Number : TOrderTree::Item {
  explicit Number(int32_t v) : value(v) {}
  int32_t value;
};

TSortPrefix PrefixOf(const Number& number) {
  // The value itself is the prefix bits, so a predicate can decide from the prefix alone and check
  // it against the item.
  return {static_cast<uint64_t>(number.value), 1};
}

// The tree beside a plain vector of the same items in the same order.
class OrderTreeModel : public ::testing::Test {
 protected:
  void InsertAt(int32_t position, Number& number) {
    tree_.Insert(position, number, PrefixOf(number));
    model_.insert(model_.begin() + position, &number);
  }
  // Inserts after the items of equal or smaller value, as a sorted caller does.
  void InsertSorted(Number& number) {
    const int32_t position = tree_.CountBefore([&](const TSortPrefix& prefix, TOrderTree::ItemRef item) {
      // Holds only if each inner node's copy of its child's first entry still matches that entry's
      // item after splits and merges.
      EXPECT_EQ(prefix.bits, static_cast<uint64_t>(static_cast<const Number&>(item.Get()).value));
      // Using <= puts a new number after its equals: with values {2, 5, 5, 7}, a 5 goes in at
      // position 3.
      return static_cast<int32_t>(prefix.bits) <= number.value;
    });
    InsertAt(position, number);
  }
  void Remove(int32_t position) {
    tree_.Remove(*model_[static_cast<size_t>(position)]);
    model_.erase(model_.begin() + position);
  }
  void ExpectSameAsModel() {
    ASSERT_EQ(static_cast<int32_t>(model_.size()), tree_.Count());
    const std::vector<TOrderTree::Item*> items = tree_.Items();
    ASSERT_TRUE(std::equal(items.begin(), items.end(), model_.begin(), model_.end()));
    for (size_t i = 0; i < model_.size(); ++i) ASSERT_EQ(model_[i], tree_.At(static_cast<int32_t>(i))) << i;
    // Positions asked in a scattered order, away from the leaf last visited.
    for (size_t step = 0; step < model_.size(); ++step) {
      const size_t i = step * 7919 % model_.size();
      ASSERT_EQ(static_cast<int32_t>(i), tree_.PositionOf(*model_[i])) << i;
    }
    EXPECT_EQ(nullptr, tree_.At(-1));
    EXPECT_EQ(nullptr, tree_.At(tree_.Count()));
  }
  Number& NewNumber(int32_t value) { return numbers_.emplace_back(value); }

  std::deque<Number> numbers_;
  TOrderTree tree_;
  std::vector<Number*> model_;
};

TEST_F(OrderTreeModel, InsertsAndRemovesAtAnyPositionThroughSeveralLevels) {
  std::mt19937 random(7);
  // Appended in order, then at random places, then thinned out at random:
  // leaves and inner nodes split at the end and in the middle and merge.
  for (int32_t i = 0; i < 5000; ++i) InsertAt(i, NewNumber(i));
  ExpectSameAsModel();
  for (int32_t i = 0; i < 20000; ++i)
    InsertAt(static_cast<int32_t>(random() % (model_.size() + 1)), NewNumber(i));
  ExpectSameAsModel();
  for (int32_t i = 0; i < 15000; ++i) Remove(static_cast<int32_t>(random() % model_.size()));
  ExpectSameAsModel();
  while (model_.size() > 3) Remove(static_cast<int32_t>(model_.size() / 2));
  ExpectSameAsModel();
  while (!model_.empty()) Remove(0);
  ExpectSameAsModel();
  // After the tree has emptied to a null root, an item taken out can go in again and starts a new
  // root leaf.
  InsertAt(0, numbers_.front());
  ExpectSameAsModel();
}

TEST_F(OrderTreeModel, CountBeforeFindsTheBoundaryOfSortedItems) {
  std::mt19937 random(3);
  for (int32_t i = 0; i < 30000; ++i) InsertSorted(NewNumber(static_cast<int32_t>(random() % 1000)));
  for (int32_t i = 0; i < 10000; ++i) Remove(static_cast<int32_t>(random() % model_.size()));
  ExpectSameAsModel();
  ASSERT_TRUE(std::is_sorted(model_.begin(), model_.end(),
                             [](const Number* a, const Number* b) { return a->value < b->value; }));
  // Keys -1 and 1000 lie outside the values 0..999, so they must give 0 and the whole count.
  for (int32_t key : {-1, 0, 1, 500, 998, 999, 1000}) {
    const int32_t expected = static_cast<int32_t>(
        std::count_if(model_.begin(), model_.end(), [&](const Number* n) { return n->value < key; }));
    EXPECT_EQ(expected, tree_.CountBefore([&](const TSortPrefix& prefix, TOrderTree::ItemRef) {
      return static_cast<int32_t>(prefix.bits) < key;
    })) << key;
  }
}

TEST_F(OrderTreeModel, ClearTakesEveryItemOut) {
  // Inserting at position 0 each time never appends, so every full leaf splits in the middle, and
  // the items end in reverse order.
  for (int32_t i = 0; i < 1000; ++i) InsertAt(0, NewNumber(i));
  tree_.Clear();
  EXPECT_EQ(0, tree_.Count());
  EXPECT_TRUE(tree_.Items().empty());
  EXPECT_TRUE(std::none_of(numbers_.begin(), numbers_.end(), [](const Number& n) { return n.InTree(); }));
  // An item taken out by Clear can be inserted again, into the tree Clear left empty.
  tree_.Insert(0, numbers_[5], PrefixOf(numbers_[5]));
  EXPECT_EQ(&numbers_[5], tree_.At(0));
  tree_.Clear();
}

}  // namespace
}  // namespace qx
