// An order-statistic B+tree: a sequence of items, each kept beside a
// fixed-size prefix of its sort key, with subtree counts in the inner nodes.
// Going to the n-th item, finding the position of an item, inserting at a
// position and removing an item each cost O(log n); the nodes are wide
// (kCapacity entries), so a search touches a few contiguous blocks instead
// of one heap node per level.
//
// The tree keeps the items in the order it is given and never compares them:
// a caller that keeps them sorted finds the place with CountBefore, whose
// predicate sees the prefix kept in the node first and the item only when it
// needs it. The inner nodes keep the prefix and the item of each child's
// first entry, so a search visits items only where prefixes do not decide.
//
// Items are not owned; each knows the leaf that holds it, which is how
// PositionOf and Remove find it. An item is in at most one tree at a time.
// Belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SlabPool.h"

namespace qx {

// A stand-in of a sort key that the tree keeps and hands back to the
// caller's predicate; the tree does not interpret it.
struct TSortPrefix {
  uint64_t bits = 0;
  uint8_t kind = 0;
};

class TOrderTree {
 public:
  static constexpr int32_t kCapacity = 64;

  struct Leaf;
  // The caller's objects derive from Item.
  class Item {
   public:
    bool InTree() const { return leaf_ != nullptr; }

   private:
    friend class TOrderTree;
    Leaf* leaf_ = nullptr;
  };

  // An entry's item as a search predicate sees it: read from the node only
  // when the prefix does not decide.
  class ItemRef {
   public:
    explicit ItemRef(Item* const& slot) : slot_(&slot) {}
    const Item& Get() const { return **slot_; }

   private:
    Item* const* slot_;
  };

  TOrderTree() = default;
  TOrderTree(const TOrderTree&) = delete;
  TOrderTree& operator=(const TOrderTree&) = delete;
  ~TOrderTree() { Clear(); }

  int32_t Count() const { return count_; }
  // REQUIRES: 0 <= position <= Count(); the item is in no tree.
  void Insert(int32_t position, Item& item, const TSortPrefix& prefix);
  // REQUIRES: the item is in this tree.
  void Remove(Item& item);
  // The item at `position` (and its prefix, when asked), or null outside
  // 0 .. Count() - 1.
  Item* At(int32_t position, TSortPrefix* prefix = nullptr) const;
  // REQUIRES: the item is in this tree.
  int32_t PositionOf(const Item& item) const;
  // The number of leading items for which `before(prefix, itemRef)` is true.
  // REQUIRES: `before` is true for a leading run of the items and false for
  // every item after it.
  template <class Before>
  int32_t CountBefore(Before before) const;
  // Every item, in order.
  std::vector<Item*> Items() const;
  // Takes every item out (each is then in no tree).
  void Clear();

 private:
  struct Inner;
  struct Node {
    explicit Node(bool leaf) : isLeaf(leaf) {}
    Inner* parent = nullptr;
    int32_t size = 0;
    bool isLeaf;
  };
  struct Entry {
    TSortPrefix prefix;
    Item* item = nullptr;
  };
  // A node's entries, field by field: a search reads only the prefix bits
  // of most entries it passes, so they lie together.
  struct Entries {
    uint64_t bits[kCapacity];
    uint8_t kinds[kCapacity];
    Item* items[kCapacity];

    TSortPrefix Prefix(int32_t i) const { return {bits[i], kinds[i]}; }
    Entry Get(int32_t i) const { return {Prefix(i), items[i]}; }
    void Set(int32_t i, const Entry& entry) {
      bits[i] = entry.prefix.bits;
      kinds[i] = entry.prefix.kind;
      items[i] = entry.item;
    }
    // Makes room at `at` among the first `size` entries.
    void Open(int32_t at, int32_t size) {
      if (at == size) return;  // at the end, as rows loaded in order are
      std::copy_backward(bits + at, bits + size, bits + size + 1);
      std::copy_backward(kinds + at, kinds + size, kinds + size + 1);
      std::copy_backward(items + at, items + size, items + size + 1);
    }
    // Closes the gap of the entry at `at` among the first `size`.
    void Close(int32_t at, int32_t size) {
      std::copy(bits + at + 1, bits + size, bits + at);
      std::copy(kinds + at + 1, kinds + size, kinds + at);
      std::copy(items + at + 1, items + size, items + at);
    }
  };

 public:
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Entries entries;
  };

 private:
  struct Inner : Node {
    Inner() : Node(false) {}
    Entries firsts;  // the first entry under each child
    int32_t counts[kCapacity];
    Node* children[kCapacity];
  };

  static int32_t IndexOf(const Inner& parent, const Node* child);
  static int32_t SlotOf(const Leaf& leaf, const Item* item);
  static Entry FirstOf(const Node& node);
  static int32_t CountOf(const Node& node);
  static void AddToCounts(Node* node, int32_t delta);
  // Brings the copies of `node`'s first entry in its ancestors up to date.
  static void RefreshFirst(Node* node);
  // Moves the entries (children) from `at` on to the end of `to`.
  static void MoveTail(Node& from, int32_t at, Node& to);
  // Splits a full node before an insertion at `slot`; the half that gets
  // the insertion and its slot come back in `node` and `slot`.
  void Split(Node*& node, int32_t& slot);
  // Puts an empty child at `slot`. REQUIRES: the parent has room.
  static void InsertChild(Inner& parent, int32_t slot, Node* child);
  static void RemoveChild(Inner& parent, int32_t slot);
  // Merges a node that became small into a neighbour, drops an empty node
  // and shortens the tree when its root has one child.
  void Rebalance(Node* node);
  // Nodes live in the tree's pools. Delete gives one back; Free a subtree,
  // taking its items out.
  Leaf* NewLeaf();
  Inner* NewInner();
  void Delete(Node* node);
  void Free(Node* node);
  static void CollectItems(const Node& node, std::vector<Item*>& items);
  // Asks for the node's header and prefixes (which open both kinds of node)
  // at once: a binary search would otherwise wait for them one cache line
  // after another. An inner node's counts and children are asked for while
  // its prefixes are searched.
  static void PrefetchBytes(const void* start, size_t size) {
    const auto* bytes = static_cast<const char*>(start);
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
  }
  static void Prefetch(const Node* node) {
    PrefetchBytes(node, sizeof(Node) + sizeof(uint64_t) * kCapacity + kCapacity);
  }
  static void PrefetchRoute(const Inner* inner) {
    PrefetchBytes(inner->counts, sizeof inner->counts);
    PrefetchBytes(inner->children, sizeof inner->children);
  }
  void SetFinger(const Leaf* leaf, int32_t start) const {
    finger_ = leaf;
    fingerStart_ = start;
  }

  TSlabPool leaves_{sizeof(Leaf)};
  TSlabPool inners_{sizeof(Inner)};
  Node* root_ = nullptr;
  int32_t count_ = 0;
  // The leaf last reached and the position of its first item: a cursor
  // stepping through the records, and a search followed by a look at what
  // it found, stay in one leaf without descending from the root again.
  // Insert leaves it on the leaf it filled; Remove and Clear forget it.
  mutable const Leaf* finger_ = nullptr;
  mutable int32_t fingerStart_ = 0;
};

template <class Before>
int32_t TOrderTree::CountBefore(Before before) const {
  if (!root_) return 0;
  int32_t count = 0;
  const Node* node = root_;
  for (;;) {
    if (!node->isLeaf) PrefetchRoute(static_cast<const Inner*>(node));
    const Entries& entries =
        node->isLeaf ? static_cast<const Leaf*>(node)->entries : static_cast<const Inner*>(node)->firsts;
    int32_t lo = 0, hi = node->size;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (before(entries.Prefix(mid), ItemRef(entries.items[mid]))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (node->isLeaf) {
      SetFinger(static_cast<const Leaf*>(node), count);
      return count + lo;
    }
    // Everything before the last child whose first entry is before counts;
    // the boundary lies in that child.
    if (lo == 0) return count;
    const auto* inner = static_cast<const Inner*>(node);
    for (int32_t i = 0; i < lo - 1; ++i) count += inner->counts[i];
    node = inner->children[lo - 1];
    Prefetch(node);
  }
}

}  // namespace qx
