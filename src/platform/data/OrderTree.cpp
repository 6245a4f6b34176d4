/*
 * Implements the order-statistic tree declared beside it. Each change goes down from the root by
 * the counts in the inner nodes and edits one leaf. It then walks back up by parent pointers,
 * fixing each ancestor's count and its copy of the child's first entry. A full node is split
 * before an insertion reaches it, and after a removal Rebalance drops empty nodes, merges small
 * neighbours and shortens the root. Items point to their leaf and nodes to their parent, and the
 * finger remembers one leaf and its start position between calls.
 */
#include "OrderTree.h"

#include <algorithm>
#include <new>

namespace qx {

namespace {

// Below this a node is merged into a neighbour that has room for it, which
// keeps the nodes at least a quarter full on average and the tree shallow.
constexpr int32_t kMinFill = TOrderTree::kCapacity / 4;

}  // namespace

// Both search from the end: rows loaded in order are added, and looked at,
// at the end of the last node.
int32_t TOrderTree::IndexOf(const Inner& parent, const Node* child) {
  // The child must be one of the parent's first `size` children: the loop stops only on a match,
  // and SlotOf has the same rule for an item in its leaf.
  int32_t index = parent.size - 1;
  while (parent.children[index] != child) --index;
  return index;
}

int32_t TOrderTree::SlotOf(const Leaf& leaf, const Item* item) {
  int32_t slot = leaf.size - 1;
  while (leaf.entries.items[slot] != item) --slot;
  return slot;
}

TOrderTree::Entry TOrderTree::FirstOf(const Node& node) {
  // An empty node gives a zero prefix and no item; the empty right node of a split holds that copy
  // until its first insertion refreshes it.
  if (node.size == 0) return {};
  return node.isLeaf ? static_cast<const Leaf&>(node).entries.Get(0)
                     : static_cast<const Inner&>(node).firsts.Get(0);
}

int32_t TOrderTree::CountOf(const Node& node) {
  if (node.isLeaf) return node.size;
  const auto& inner = static_cast<const Inner&>(node);
  int32_t count = 0;
  for (int32_t i = 0; i < inner.size; ++i) count += inner.counts[i];
  return count;
}

void TOrderTree::AddToCounts(Node* node, int32_t delta) {
  // Each ancestor keeps the count of the child on the path in that child's slot, so every level up
  // to the root gets the same delta; count_ is kept apart.
  for (; node->parent; node = node->parent) node->parent->counts[IndexOf(*node->parent, node)] += delta;
}

void TOrderTree::RefreshFirst(Node* node) {
  while (Inner* parent = node->parent) {
    const int32_t index = IndexOf(*parent, node);
    parent->firsts.Set(index, FirstOf(*node));
    // An entry is its parent's first only through child 0, so the walk goes on while the node is a
    // first child.
    if (index != 0) return;
    node = parent;
  }
}

void TOrderTree::MoveTail(Node& from, int32_t at, Node& to) {
  // Ancestors' counts and first copies are left to the caller: Split fixes them with AddToCounts
  // and RefreshFirst, Rebalance by adding the merged pair's counts.
  const int32_t moved = from.size - at;
  if (from.isLeaf) {
    auto& source = static_cast<Leaf&>(from);
    auto& target = static_cast<Leaf&>(to);
    for (int32_t i = 0; i < moved; ++i) {
      target.entries.Set(to.size + i, source.entries.Get(at + i));
      // Each moved item learns its new leaf, which PositionOf and Remove start from.
      target.entries.items[to.size + i]->leaf_ = &target;
    }
  } else {
    auto& source = static_cast<Inner&>(from);
    auto& target = static_cast<Inner&>(to);
    for (int32_t i = 0; i < moved; ++i) {
      target.children[to.size + i] = source.children[at + i];
      target.counts[to.size + i] = source.counts[at + i];
      target.firsts.Set(to.size + i, source.firsts.Get(at + i));
      target.children[to.size + i]->parent = &target;
    }
  }
  to.size += moved;
  from.size = at;
}

void TOrderTree::Split(Node*& node, int32_t& slot) {
  // Filling at the end (rows loaded in key order) leaves the full node as it
  // is and starts a new one, so such a load packs its nodes.
  const int32_t at = slot == kCapacity ? kCapacity : kCapacity / 2;
  Inner* parent = node->parent;
  int32_t index;
  // A root that splits gets a new inner root holding it as its only child, so the new half goes in
  // at index 1 and the tree grows a level.
  if (!parent) {
    parent = NewInner();
    parent->children[0] = node;
    parent->counts[0] = CountOf(*node);
    parent->firsts.Set(0, FirstOf(*node));
    parent->size = 1;
    node->parent = parent;
    root_ = parent;
    index = 1;
  } else {
    index = IndexOf(*parent, node) + 1;
    // A full parent is split first, with the new child's index as its slot, so the call hands back
    // the half that takes the child and the index there; this can run up to the root.
    if (parent->size == kCapacity) {
      Node* half = parent;
      Split(half, index);
      parent = static_cast<Inner*>(half);
    }
  }
  Node* right = node->isLeaf ? static_cast<Node*>(NewLeaf()) : NewInner();
  // Linked before the move, with a zero count and an empty first copy, so AddToCounts from the
  // right node reaches the parent.
  InsertChild(*parent, index, right);
  // Every count stays exact: what leaves one chain of ancestors joins the
  // other's.
  MoveTail(*node, at, *right);
  const int32_t moved = CountOf(*right);
  AddToCounts(node, -moved);
  AddToCounts(right, moved);
  RefreshFirst(right);
  // Example: an insertion at slot 40 of a full node splits at 32, moves entries 32..63 right and
  // goes on at slot 8 there; at slot 10 it stays left; at slot 64 nothing moves and it goes on at
  // slot 0 of the empty right node.
  if (slot >= at) {
    node = right;
    slot -= at;
  }
}

void TOrderTree::InsertChild(Inner& parent, int32_t slot, Node* child) {
  parent.firsts.Open(slot, parent.size);
  std::copy_backward(parent.counts + slot, parent.counts + parent.size, parent.counts + parent.size + 1);
  std::copy_backward(parent.children + slot, parent.children + parent.size,
                     parent.children + parent.size + 1);
  parent.children[slot] = child;
  parent.counts[slot] = 0;
  parent.firsts.Set(slot, {});
  ++parent.size;
  child->parent = &parent;
}

void TOrderTree::Insert(int32_t position, Item& item, const TSortPrefix& prefix) {
  if (!root_) root_ = NewLeaf();
  Node* node = root_;
  int32_t slot = position;
  if (position == count_) {
    // At the end (rows loaded in order): down the last children.
    while (!node->isLeaf) node = static_cast<const Inner*>(node)->children[node->size - 1];
    slot = node->size;
  }
  while (!node->isLeaf) {
    // At a boundary between two children the entry goes to the end of the
    // first, which leaves the copies of first entries alone.
    const auto* inner = static_cast<const Inner*>(node);
    // Example: with counts {3, 5}, position 3 stays at slot 3 of child 0, its end; position 4 goes
    // to slot 1 of child 1. The last child takes whatever remains.
    int32_t i = 0;
    while (i < inner->size - 1 && slot > inner->counts[i]) slot -= inner->counts[i++];
    node = inner->children[i];
  }
  if (node->size == kCapacity) Split(node, slot);
  auto& leaf = static_cast<Leaf&>(*node);
  leaf.entries.Open(slot, leaf.size);
  leaf.entries.Set(slot, {prefix, &item});
  ++leaf.size;
  item.leaf_ = &leaf;
  ++count_;
  AddToCounts(&leaf, 1);
  // A new slot 0 changes the leaf's first entry, which ancestors copy; this also fills the empty
  // copy of a right node just made by Split.
  if (slot == 0) RefreshFirst(&leaf);
  // position - slot is where the leaf's first item stands, which At and PositionOf reuse.
  SetFinger(&leaf, position - slot);
}

void TOrderTree::Remove(Item& item) {
  // Positions shift and the leaf may be deleted below, so the finger is dropped before anything
  // moves.
  SetFinger(nullptr, 0);
  Leaf& leaf = *item.leaf_;
  const int32_t slot = SlotOf(leaf, &item);
  leaf.entries.Close(slot, leaf.size);
  --leaf.size;
  item.leaf_ = nullptr;
  --count_;
  AddToCounts(&leaf, -1);
  // An emptied leaf has no first entry to copy; Rebalance takes it out of its parent instead.
  if (slot == 0 && leaf.size > 0) RefreshFirst(&leaf);
  Rebalance(&leaf);
}

void TOrderTree::RemoveChild(Inner& parent, int32_t slot) {
  // The removed child's count is already zero or added to a neighbour, so the ancestors' counts
  // need no change here.
  parent.firsts.Close(slot, parent.size);
  std::copy(parent.counts + slot + 1, parent.counts + parent.size, parent.counts + slot);
  std::copy(parent.children + slot + 1, parent.children + parent.size, parent.children + slot);
  --parent.size;
  if (slot == 0 && parent.size > 0) RefreshFirst(&parent);
}

void TOrderTree::Rebalance(Node* node) {
  while (node != root_) {
    Inner& parent = *node->parent;
    const int32_t index = IndexOf(parent, node);
    // An empty node counts zero, so taking it out leaves every ancestor's count right; the parent
    // may now be small or empty, so the loop goes on with it.
    if (node->size == 0) {
      RemoveChild(parent, index);
      Delete(node);
    } else if (node->size < kMinFill && parent.size > 1) {
      // Merge the right one of a pair into the left, whose first entry stays.
      const int32_t left = index > 0 ? index - 1 : index;
      Node* into = parent.children[left];
      Node* from = parent.children[left + 1];
      // Example: with kMinFill 16, a node of 10 beside one of 50 merges into 60; beside one of 60
      // it would make 70, so it stays small and the walk stops.
      if (into->size + from->size > kCapacity) return;
      MoveTail(*from, 0, *into);
      // The pair's count moves into the left slot before the right slot goes, so totals above
      // stay; the removed slot is never 0, so no first copy changes.
      parent.counts[left] += parent.counts[left + 1];
      RemoveChild(parent, left + 1);
      Delete(from);
    } else {
      return;
    }
    node = &parent;
  }
  if (root_->size == 0) {
    Delete(root_);
    root_ = nullptr;
  }
  // An inner root with one child is dropped and the child becomes the root, one level at a time.
  while (root_ && !root_->isLeaf && root_->size == 1) {
    Node* only = static_cast<Inner*>(root_)->children[0];
    Delete(root_);
    root_ = only;
    root_->parent = nullptr;
  }
}

TOrderTree::Item* TOrderTree::At(int32_t position, TSortPrefix* prefix) const {
  if (position < 0 || position >= count_) return nullptr;
  if (!finger_ || position < fingerStart_ || position >= fingerStart_ + finger_->size) {
    const Node* node = root_;
    int32_t slot = position;
    while (!node->isLeaf) {
      const auto* inner = static_cast<const Inner*>(node);
      // Unlike Insert, a position equal to a child's count goes on to the next child: with counts
      // {3, 5}, position 3 is slot 0 of child 1.
      int32_t i = 0;
      while (slot >= inner->counts[i]) slot -= inner->counts[i++];
      node = inner->children[i];
    }
    SetFinger(static_cast<const Leaf*>(node), position - slot);
  }
  const int32_t slot = position - fingerStart_;
  if (prefix) *prefix = finger_->entries.Prefix(slot);
  return finger_->entries.items[slot];
}

int32_t TOrderTree::PositionOf(const Item& item) const {
  if (item.leaf_ != finger_) {
    int32_t start = 0;
    // The leaf's start is the sum, at every level, of the counts of the children left of the path.
    for (const Node* node = item.leaf_; node->parent; node = node->parent) {
      const Inner& parent = *node->parent;
      const int32_t index = IndexOf(parent, node);
      for (int32_t i = 0; i < index; ++i) start += parent.counts[i];
    }
    SetFinger(item.leaf_, start);
  }
  return fingerStart_ + SlotOf(*item.leaf_, &item);
}

void TOrderTree::CollectItems(const Node& node, std::vector<Item*>& items) {
  if (node.isLeaf) {
    const auto& leaf = static_cast<const Leaf&>(node);
    items.insert(items.end(), leaf.entries.items, leaf.entries.items + leaf.size);
    return;
  }
  const auto& inner = static_cast<const Inner&>(node);
  for (int32_t i = 0; i < inner.size; ++i) CollectItems(*inner.children[i], items);
}

std::vector<TOrderTree::Item*> TOrderTree::Items() const {
  std::vector<Item*> items;
  items.reserve(static_cast<size_t>(count_));
  if (root_) CollectItems(*root_, items);
  return items;
}

TOrderTree::Leaf* TOrderTree::NewLeaf() {
  // The pool supplies memory of the node's size; placement new builds the node in it, and Delete
  // gives it back to the same pool.
  return new (leaves_.Allocate()) Leaf;
}

TOrderTree::Inner* TOrderTree::NewInner() {
  return new (inners_.Allocate()) Inner;
}

void TOrderTree::Delete(Node* node) {
  if (node->isLeaf) {
    static_cast<Leaf*>(node)->~Leaf();
    leaves_.Release(node);
  } else {
    static_cast<Inner*>(node)->~Inner();
    inners_.Release(node);
  }
}

void TOrderTree::Free(Node* node) {
  if (node->isLeaf) {
    const auto& leaf = static_cast<const Leaf&>(*node);
    // Each item is marked as in no tree before its leaf goes, so InTree reads false afterwards.
    for (int32_t i = 0; i < leaf.size; ++i) leaf.entries.items[i]->leaf_ = nullptr;
  } else {
    const auto& inner = static_cast<const Inner&>(*node);
    for (int32_t i = 0; i < inner.size; ++i) Free(inner.children[i]);
  }
  Delete(node);
}

void TOrderTree::Clear() {
  SetFinger(nullptr, 0);
  if (root_) Free(root_);
  root_ = nullptr;
  count_ = 0;
  leaves_.Clear();
  inners_.Clear();
}

}  // namespace qx
