#include "foundation/collections/SortColl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>

#include "platform/classes/Assert.h"
#include "platform/classes/Filer.h"
#include "platform/files/MemoryStreams.h"
#include "platform/testing/Lists.h"

namespace qx {
namespace {

enum class TColour : uint8_t { clRed, clGreen, clBlue };

const TTypeInfo& ColourType() {
  static const TTypeInfo info = TTypeInfo::Enumeration("TColour", {"clRed", "clGreen", "clBlue"});
  return info;
}
const TTypeInfo& ColoursType() {
  static const TTypeInfo info = TTypeInfo::Set("TColours", ColourType());
  return info;
}

using testing::TEntry;

// An item that knows its collection, with one published property of each
// kind, two of them objects it owns.
class TThing : public TIntegerID {
  QX_DECLARE_CLASS()

  explicit TThing(int32_t ident)
      : TIntegerID(ident),
        children(new TSortCollection),
        entries(new TCollection(TEntry::StaticClassInfo())) {
    ++alive;
    children->SetItemClass(&TIntegerID::StaticClassInfo());
  }
  ~TThing() override { --alive; }

  TSortCollection* GetOwnerCollection() const override { return owner; }
  void RemoveFromCollection() override {
    ++removals;
    TIntegerID::RemoveFromCollection();
  }
  TSortCollection* Children() const { return children.get(); }
  TCollection* Entries() const { return entries.get(); }

  TSortCollection* owner = nullptr;
  int32_t number = 0;
  char letter = 'a';
  TColour colour = TColour::clRed;
  double weight = 0;
  std::string name;
  TSet<TColour> colours;
  TMethod handler;
  char16_t initial = u'a';
  std::u16string title;
  Variant extra;
  int64_t big = 0;
  bool hideName = false;
  TOwned<TSortCollection> children;
  TOwned<TCollection> entries;

  // Items are made and freed by several threads at once.
  static inline std::atomic<int> alive = 0;
  static inline std::atomic<int> removals = 0;
};

const TClassInfo& TThing::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TThing>("TThing", TIntegerID::StaticClassInfo())
          .Factory<int32_t>()
          .Field("Number", &TThing::number)
          .Field("Letter", &TThing::letter)
          .Field("Colour", ColourType(), &TThing::colour)
          .Field("Weight", &TThing::weight)
          .Field("Name", &TThing::name, {.Stored = TStoredSpec::By([](const TObject& o) {
                                           return !static_cast<const TThing&>(o).hideName;
                                         })})
          .Field("Colours", ColoursType(), &TThing::colours)
          .Field("Handler", TypeInfoNotifyEvent(), &TThing::handler)
          .Field("Initial", &TThing::initial)
          .Field("Title", &TThing::title)
          .Field("Extra", &TThing::extra)
          .Field("Big", &TThing::big)
          .Property("Children", &TThing::Children)
          .Property("Entries", &TThing::Entries));
  return info;
}

class TSpecialThing : public TThing {
  QX_DECLARE_CLASS()
  explicit TSpecialThing(int32_t ident) : TThing(ident) {}
  std::string note;
};

const TClassInfo& TSpecialThing::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TSpecialThing>("TSpecialThing", TThing::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Note", &TSpecialThing::note));
  return info;
}

// Gives its items their owner, as the reference collections do.
class TThings : public TSortCollection {
 public:
  TThings() { SetItemClass(&TThing::StaticClassInfo()); }
  void ItemInserted(void* item) override { static_cast<TThing*>(static_cast<TObject*>(item))->owner = this; }
  bool LoadingCanModify(TIdentItem*& item, bool deleting) override {
    EXPECT_TRUE(deleting);
    return item->GetIdent() != refuseDelete;
  }
  int32_t refuseDelete = -1;
};

std::vector<int32_t> Idents(const TSortCollection& c) {
  std::vector<int32_t> idents;
  for (int32_t i = 0; i < c.Count(); ++i) idents.push_back(c.GetItem(i)->GetIdent());
  return idents;
}

TEST(TSortCollection, AddNewAppendsOrInsertsUnderEachDuplicatesMode) {
  TOwned<TThings> c(new TThings);
  EXPECT_EQ(128, c->Capacity());
  EXPECT_EQ(dupAccept, c->Duplicates());
  for (int32_t ident : {1, 3, 5, 2}) c->AddNew(ident);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 5}), Idents(*c));

  TIdentItem* first3 = c->GetItem(2);
  TIdentItem* second3 = c->AddNew(3);  // accepted, before the equal one
  EXPECT_EQ(second3, c->GetItem(2));
  EXPECT_EQ(first3, c->GetItem(3));
  EXPECT_EQ(3, c->IndexOfIdent(3));
  EXPECT_EQ(second3, c->ItemByIdent(3));

  const int alive = TThing::alive;
  c->SetDuplicates(dupIgnore);
  EXPECT_EQ(nullptr, c->AddNew(5));
  EXPECT_EQ(alive, TThing::alive);  // the refused item was freed

  c->SetDuplicates(dupError);
  try {
    c->AddNew(5);
    ADD_FAILURE();
  } catch (const EListError& e) {
    EXPECT_EQ("Item with key 5 already exists in collection TSortCollection", e.Message());
  }
  EXPECT_EQ(alive, TThing::alive);
  EXPECT_EQ(5, c->Count());

  TOwned<TSortCollection> classless(new TSortCollection);
  EXPECT_EQ(nullptr, classless->AddNew(1));
  EXPECT_EQ("TSortCollection(0 items)", classless->GetDisplayText());
  EXPECT_EQ("", classless->GetItemClassName());
  EXPECT_EQ("TThing", c->GetItemClassName());
}

TEST(TSortCollection, ItemsMoveOnSetIdentAndLeaveWhenFreed) {
  TOwned<TThings> c(new TThings);
  for (int32_t ident : {10, 20, 30}) c->AddNew(ident);
  auto* item = static_cast<TThing*>(c->GetItem(0));
  EXPECT_EQ("TSortCollection[10]", item->GetNamePath());
  EXPECT_EQ("TThing #10", item->GetDisplayText());
  item->SetIdent(25);
  EXPECT_EQ((std::vector<int32_t>{20, 25, 30}), Idents(*c));
  EXPECT_EQ(item, c->GetItem(1));

  // A refused duplicate ident leaves the item where it was.
  c->SetDuplicates(dupIgnore);
  item->SetIdent(30);
  EXPECT_EQ(25, item->GetIdent());
  EXPECT_EQ((std::vector<int32_t>{20, 25, 30}), Idents(*c));
  c->SetDuplicates(dupError);
  EXPECT_THROW(item->SetIdent(20), EListError);
  EXPECT_EQ(25, item->GetIdent());
  EXPECT_EQ(item, c->GetItem(1));

  item->Free();
  EXPECT_EQ((std::vector<int32_t>{20, 30}), Idents(*c));

  TOwned<TThing> loose(new TThing(7));
  EXPECT_EQ("TThing(7)", loose->GetNamePath());

  const int alive = TThing::alive;
  const int removals = TThing::removals;
  c.reset();
  EXPECT_EQ(alive - 2, TThing::alive);
  EXPECT_EQ(removals, TThing::removals);  // clearing: no item searched the collection
}

TEST(TSortCollection, RemoveFreeWithKeyAndDeleteIdent) {
  TOwned<TThings> c(new TThings);
  for (int32_t ident : {1, 2, 2, 2, 3}) c->AddNew(ident);
  TIdentItem* middle = c->GetItem(2);
  c->Remove(middle);  // detached, not freed
  EXPECT_EQ((std::vector<int32_t>{1, 2, 2, 3}), Idents(*c));
  EXPECT_EQ(-1, c->IndexOf(static_cast<TObject*>(middle)));

  const int alive = TThing::alive;
  c->FreeWithKey(middle);  // the two other 2s are freed, then middle itself
  EXPECT_EQ(alive - 3, TThing::alive);
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Idents(*c));

  c->AddNew(3);
  c->refuseDelete = 1;
  c->DeleteIdent(3);
  c->DeleteIdent(1);
  EXPECT_EQ((std::vector<int32_t>{1}), Idents(*c));
  c->DeleteIdent(9);

  TOwned<TThing> stranger(new TThing(1));
  c->SetDuplicates(dupError);
  EXPECT_THROW(c->Remove(stranger.get()), EAssertionFailed);  // another item holds ident 1
}

// Many items made or deleted in a run of changes land as one by one would
// put them, under each duplicates mode, with the insert and remove hooks
// seen.
TEST(TSortCollection, ManyItemsAddedAndDeletedInARun) {
  const struct {
    TDuplicates mode;
    std::vector<int32_t> after;
  } modes[] = {{dupIgnore, {1, 2, 3, 4, 5, 6, 8}}, {dupAccept, {1, 2, 3, 4, 4, 5, 6, 8}}};
  for (const auto& m : modes) {
    TOwned<TThings> c(new TThings);
    c->SetDuplicates(m.mode);
    for (int32_t ident : {2, 4, 6}) c->AddNew(ident);
    TIdentItem* present4 = c->ItemByIdent(4);
    const int alive = TThing::alive;
    std::vector<TIdentItem*> made;
    {
      const TSortCollection::TChangeRun run(*c);
      for (int32_t ident : {1, 3, 4, 5, 8}) made.push_back(c->AddNew(ident));
    }
    EXPECT_EQ(m.after, Idents(*c)) << m.mode;
    EXPECT_EQ(m.mode == dupAccept, made[2] != nullptr);               // 4 was there
    EXPECT_EQ(alive + (m.mode == dupAccept ? 5 : 4), TThing::alive);  // a refused item is freed
    for (TIdentItem* item : made) {
      EXPECT_TRUE(!item || static_cast<TThing*>(item)->owner == c.get());
    }
    EXPECT_EQ(present4, c->GetItem(m.mode == dupAccept ? 4 : 3));  // accepted ones go before

    c->refuseDelete = 3;
    const int before = TThing::alive;
    c->DeleteIdents(std::vector<int32_t>{1, 3, 4, 7, 8});
    EXPECT_EQ((std::vector<int32_t>{2, 3, 5, 6}), Idents(*c)) << m.mode;
    EXPECT_EQ(before - (m.mode == dupAccept ? 4 : 3), TThing::alive);
  }
}

// New items between every two present ones, added in ascending order in a
// run of changes: the slots move in proportion to the items, where one by
// one they move in proportion to the items squared.
TEST(TSortCollection, ARunOfInsertionsMovesEachSlotAFewTimes) {
  const auto movesOfRun = [](int32_t n) {
    TOwned<TSortCollection> c(new TSortCollection);
    c->SetItemClass(&TIntegerID::StaticClassInfo());
    c->SetDuplicates(dupIgnore);
    for (int32_t i = 0; i < n; ++i) c->AddNew(2 * i);
    const int64_t before = c->SlotMoves();
    {
      const TSortCollection::TChangeRun run(*c);
      for (int32_t i = 0; i < n; ++i) c->AddNew(2 * i + 1);
    }
    EXPECT_EQ(2 * n, c->Count());
    for (int32_t i = 0; i < c->Count(); ++i) EXPECT_EQ(i, c->GetItem(i)->GetIdent());
    return c->SlotMoves() - before;
  };
  const int64_t small = movesOfRun(5000);
  const int64_t large = movesOfRun(20000);
  EXPECT_LE(large, 8 * 40000) << small;
  EXPECT_LE(large, 5 * small);
}

// Sees each deletion: many idents deleted at once still come one by one.
class TCountingThings : public TThings {
 public:
  void DeleteIdent(int32_t ident) override {
    deleted.push_back(ident);
    TThings::DeleteIdent(ident);
  }
  std::vector<int32_t> deleted;
};

// Sees each item taken out: many taken out at once still come one by one.
class TTakenOutThings : public TThings {
 public:
  void AtDelete(int32_t index) override {
    deleted.push_back(GetItem(index)->GetIdent());
    TThings::AtDelete(index);
  }
  std::vector<int32_t> deleted;
};

template <class Things>
void ExpectEachDeletionSeen() {
  TOwned<Things> c(new Things);
  for (int32_t ident : {1, 2, 3}) c->AddNew(ident);
  c->DeleteIdents(std::vector<int32_t>{1, 3});
  EXPECT_EQ((std::vector<int32_t>{3, 1}), c->deleted);
  EXPECT_EQ((std::vector<int32_t>{2}), Idents(*c));
}

TEST(TSortCollection, ManyDeletionsReachAnOverriddenDeleteIdentOrAtDelete) {
  ExpectEachDeletionSeen<TCountingThings>();
  ExpectEachDeletionSeen<TTakenOutThings>();
}

// Writes down what it sees whenever a deletion asks LoadingCanModify and
// whenever an item is taken out: the items in order, and what the lookups
// by ident, a search of an item's key and a search from a guess answer for
// each ident. At one ident it adds an item, a change in the middle of many
// deletions. With `oneByOne` its DeleteIdents calls DeleteIdent for each
// ident itself: the reference.
class TWatchingThings : public TThings {
 public:
  bool LoadingCanModify(TIdentItem*& item, bool deleting) override {
    Watch("asked for " + std::to_string(item->GetIdent()));
    if (item->GetIdent() == addAt) AddNew(added);
    return TThings::LoadingCanModify(item, deleting);
  }
  void ItemRemoved(void* item) override {
    if (!Clearing())
      Watch("took out " + std::to_string(static_cast<TThing*>(static_cast<TObject*>(item))->GetIdent()));
  }
  void ItemInserted(void* item) override {
    TThings::ItemInserted(item);
    if (watchInsertions)
      Watch("put in " + std::to_string(static_cast<TThing*>(static_cast<TObject*>(item))->GetIdent()));
  }
  void DeleteIdents(std::span<const int32_t> idents) override {
    if (!oneByOne) return TThings::DeleteIdents(idents);
    for (size_t i = idents.size(); i-- > 0;) DeleteIdent(idents[i]);
  }
  void Watch(const std::string& step) {
    std::string seen = step + ":";
    for (const int32_t ident : Idents(*this)) seen += " " + std::to_string(ident);
    seen += " |";
    for (int32_t ident = 0; ident <= 10; ++ident) {
      int32_t index = -1;
      const bool found = SearchIdent(ident, index);
      int32_t near = Count() - index;  // a guess away from the answer
      const TIdentItem* nearItem = ItemByIdentNear(ident, near);
      const TIntegerID key(ident);
      int32_t keyIndex = -1;
      const bool keyFound = Search(static_cast<const TObject*>(&key), keyIndex);
      seen += " " + std::to_string(ident) + (found ? "@" : "~") + std::to_string(index);
      const int32_t last = IndexOfIdent(ident);
      if (ItemByIdent(ident) != (found ? GetItem(index) : nullptr) || keyFound != found ||
          keyIndex != index || nearItem != ItemByIdent(ident) || near != index ||
          (found ? last < index : last != -1))
        seen += "!";
    }
    seen_.push_back(seen);
  }
  bool oneByOne = false;
  bool watchInsertions = false;
  int32_t addAt = -1;
  int32_t added = 0;
  std::vector<std::string> seen_;
};

// Many idents deleted at once: every lookup and walk, from the hooks the
// deletions call, sees the collection as deleting them one by one leaves it
// at that moment, however the idents lie, also when an item is added in the
// middle and when one is refused.
TEST(TSortCollection, ManyDeletionsAreSeenAsOneByOne) {
  const struct {
    const char* what;
    TDuplicates mode;
    std::vector<int32_t> items, deleted;
    int32_t refused = -1, addAt = -1, added = 0;
  } cases[] = {
      {"every other", dupIgnore, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 4, 6, 8, 10}},
      {"the first ones", dupIgnore, {1, 2, 3, 4, 5, 6}, {1, 2, 3}},
      {"the last ones and absent idents", dupIgnore, {1, 2, 3, 4, 5, 6}, {0, 4, 5, 6, 9}},
      {"all", dupIgnore, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a refused one", dupIgnore, {1, 2, 3, 4, 5, 6}, {2, 3, 5}, 3},
      {"an item added meanwhile", dupIgnore, {1, 2, 3, 5, 6, 8, 9}, {2, 5, 8, 9}, -1, 5, 4},
      {"an item added where one was deleted", dupIgnore, {1, 2, 3, 5, 6, 8}, {3, 5, 8}, -1, 3, 8},
      {"duplicates", dupAccept, {1, 2, 2, 3, 4, 4, 4, 5, 7}, {2, 4, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen[2];
    std::vector<int32_t> left[2];
    for (const bool oneByOne : {false, true}) {
      TOwned<TWatchingThings> things(new TWatchingThings);
      things->SetDuplicates(c.mode);
      for (const int32_t ident : c.items) things->AddNew(ident);
      things->oneByOne = oneByOne;
      things->refuseDelete = c.refused;
      things->addAt = c.addAt;
      things->added = c.added;
      const int alive = TThing::alive;
      things->DeleteIdents(c.deleted);
      seen[oneByOne] = things->seen_;
      left[oneByOne] = Idents(*things);
      // Every item taken out is freed.
      EXPECT_EQ(alive - static_cast<int>(c.items.size()) + static_cast<int>(left[oneByOne].size()),
                TThing::alive);
    }
    EXPECT_EQ(seen[true], seen[false]);
    EXPECT_EQ(left[true], left[false]);
    for (const std::string& step : seen[false]) EXPECT_EQ(std::string::npos, step.find('!')) << step;
  }
}

// Items added and deleted in a run of changes: every lookup and walk, from
// the hooks each change calls, sees the collection as the same changes one
// by one leave it at that moment, however the changes lie, and the room
// taken is the same. A positive number adds that ident, a negative one
// deletes it.
TEST(TSortCollection, ChangesInARunAreSeenAsOneByOne) {
  const struct {
    const char* what;
    TDuplicates mode;
    std::vector<int32_t> items, changes;
  } cases[] = {
      {"between every two", dupIgnore, {2, 4, 6, 8}, {1, 3, 5, 7, 9}},
      {"descending", dupIgnore, {2, 4, 6, 8}, {9, 7, 5, 3, 1}},
      {"into an empty one", dupIgnore, {}, {1, 2, 3, 4, 5}},
      {"refused and accepted duplicates", dupIgnore, {2, 4}, {2, 3, 4, 5}},
      {"accepted duplicates", dupAccept, {2, 4, 4}, {4, 1, 4, 6, 2}},
      {"added and deleted in turn", dupIgnore, {2, 4, 6, 8, 10}, {3, -4, 5, -2, 9, -10, 1, -9, 4}},
      {"past the capacity", dupIgnore, {0, 200, 400}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> changes = c.changes;
    // Growing past the capacity: the collection's array grows in the run.
    if (changes.empty())
      for (int32_t ident = 1; ident < 400; ident += 3) changes.push_back(ident);
    std::vector<std::string> seen[2];
    std::vector<int32_t> left[2];
    int32_t capacity[2] = {};
    for (const bool oneByOne : {false, true}) {
      TOwned<TWatchingThings> things(new TWatchingThings);
      things->SetDuplicates(c.mode);
      for (const int32_t ident : c.items) things->AddNew(ident);
      things->watchInsertions = true;
      {
        std::optional<TSortCollection::TChangeRun> run;
        if (!oneByOne) run.emplace(*things);
        for (const int32_t change : changes) {
          if (change >= 0)
            things->AddNew(change);
          else
            things->DeleteIdent(-change);
        }
      }
      seen[oneByOne] = things->seen_;
      left[oneByOne] = Idents(*things);
      capacity[oneByOne] = things->Capacity();
    }
    EXPECT_EQ(seen[true], seen[false]);
    EXPECT_EQ(left[true], left[false]);
    EXPECT_EQ(capacity[true], capacity[false]);
    for (const std::string& step : seen[false]) EXPECT_EQ(std::string::npos, step.find('!')) << step;
  }
}

// Holds the first two deletions in LoadingCanModify until both have found
// their item, so that two threads go on to delete the same one.
class TMeetingThings : public TThings {
 public:
  bool LoadingCanModify(TIdentItem*& item, bool deleting) override {
    const bool canModify = TThings::LoadingCanModify(item, deleting);
    if (calls.fetch_add(1) < 2) bothFound.arrive_and_wait();
    return canModify;
  }
  std::atomic<int> calls = 0;
  std::latch bothFound{2};
};

TEST(TSortCollection, TwoThreadsDeletingTheSameIdent) {
  TOwned<TMeetingThings> c(new TMeetingThings);
  for (int32_t ident : {1, 2, 2, 3}) c->AddNew(ident);
  const int alive = TThing::alive;
  // The thread that takes the lock second finds its item gone and stops; the
  // first deletes both items with the ident.
  std::thread other([&c] { c->DeleteIdent(2); });
  c->DeleteIdent(2);
  other.join();
  EXPECT_EQ(alive - 2, TThing::alive);
  EXPECT_EQ((std::vector<int32_t>{1, 3}), Idents(*c));
}

TEST(TSortCollection, AssignCopiesItemsAndProperties) {
  TOwned<TThings> source(new TThings);
  source->SetDuplicates(dupIgnore);
  static_cast<TThing*>(source->AddNew(4))->name = "four";
  source->AddNew(8);
  TOwned<TSortCollection> copy(new TSortCollection);
  copy->Assign(source.get());
  EXPECT_EQ(dupIgnore, copy->Duplicates());
  EXPECT_EQ(&TThing::StaticClassInfo(), copy->ItemClass());
  EXPECT_EQ((std::vector<int32_t>{4, 8}), Idents(*copy));
  EXPECT_EQ("four", static_cast<TThing*>(copy->GetItem(0))->name);
  EXPECT_FALSE(copy->IsDifferent(*source));
  static_cast<TThing*>(copy->GetItem(1))->number = 1;
  EXPECT_TRUE(copy->IsDifferent(*source));

  TStringList strings;
  EXPECT_THROW(copy->Assign(&strings), EConvertError);
  copy->Assign(nullptr);
  EXPECT_EQ(0, copy->Count());
  EXPECT_EQ(nullptr, copy->ItemClass());
}

TEST(TSortCollection, ConcurrentAddNewAndLookups) {
  TOwned<TThings> c(new TThings);
  c->SetDuplicates(dupIgnore);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int32_t i = 0; i < 500; ++i) {
        c->AddNew(i * 4 + t);
        if (TIdentItem* found = c->ItemByIdent(i * 4 + t)) {
          EXPECT_EQ(i * 4 + t, found->GetIdent());
        }
        c->ItemByIdent(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(2000, c->Count());
  for (int32_t i = 0; i < c->Count(); ++i) EXPECT_EQ(i, c->GetItem(i)->GetIdent());
}

// The probing of a sorted search as written down for the collections,
// through Compare at every step: what every search of a collection must
// agree with, whatever shortcut it takes.
bool LiteralSearch(const TBCollection& c, const void* key, int32_t& index) {
  index = 0;
  if (c.Count() == 0) return false;
  int32_t step = 1;
  while (step <= c.Count() / 2) step *= 2;
  int32_t order = c.Compare(c.At(0), key);
  while (order != 0 && step > 0) {
    index = std::clamp(order < 0 ? index + step : index - step, 0, c.Count() - 1);
    step /= 2;
    order = c.Compare(c.At(index), key);
  }
  if (order < 0) ++index;
  if (order == 0)
    while (index > 0 && c.Compare(c.At(index - 1), key) == 0) --index;
  return order == 0;
}

// An item whose ident is computed by its own GetIdent rather than read from
// TIntegerID's field.
class THalvedIdent : public TIdentItem {
 public:
  explicit THalvedIdent(int32_t doubled) : doubled_(doubled) {}
  int32_t GetIdent() const override { return doubled_ / 2; }

 private:
  int32_t doubled_;
};

TEST(TSortCollection, SearchesAgreeWithTheLiteralProbe) {
  std::mt19937 random(20260611);
  for (int round = 0; round < 400; ++round) {
    TOwned<TSortCollection> c(new TSortCollection);
    c->SetDuplicates(round % 2 ? dupIgnore : dupAccept);
    const int size = round % 50 == 0 ? 3000 : static_cast<int>(random() % 80);
    for (int i = 0; i < size; ++i) {
      const auto ident = static_cast<int32_t>(random() % 41) - 20;
      TIdentItem* item =
          random() % 4 ? static_cast<TIdentItem*>(new TIntegerID(ident)) : new THalvedIdent(ident * 2 + 1);
      if (c->SortedInsert(static_cast<TObject*>(item)) < 0) item->Free();
    }
    // Slots out of order too: every search must still probe as the literal
    // one does, not assume the order.
    const bool shuffled = round % 3 == 0;
    for (int i = 0; shuffled && i < 3 && c->Count() > 1; ++i)
      c->Exchange(static_cast<int32_t>(random() % c->Count()), static_cast<int32_t>(random() % c->Count()));

    for (int32_t ident = -22; ident <= 22; ++ident) {
      const TIntegerID key(ident);
      const THalvedIdent computedKey(ident * 2);
      int32_t expected = -1;
      const bool found = LiteralSearch(*c, static_cast<const TObject*>(&key), expected);
      const auto where = ::testing::Message() << "round " << round << ", ident " << ident;
      int32_t index = -1;
      ASSERT_EQ(found, c->SearchIdent(ident, index)) << where;
      ASSERT_EQ(expected, index) << where;
      ASSERT_EQ(found, c->Search(static_cast<const TObject*>(&key), index)) << where;
      ASSERT_EQ(expected, index) << where;
      ASSERT_EQ(found, c->Search(static_cast<const TObject*>(&computedKey), index)) << where;
      ASSERT_EQ(expected, index) << where;
      ASSERT_EQ(found ? c->GetItem(expected) : nullptr, c->ItemByIdent(ident)) << where;
      // A lookup from a guess finds the same in a collection in order,
      // whatever the guess.
      for (const int32_t guess : {-3, 0, expected - 1, expected + 2, c->Count() / 2, c->Count() + 5}) {
        if (shuffled) break;
        int32_t near = guess;
        ASSERT_EQ(found ? c->GetItem(expected) : nullptr, c->ItemByIdentNear(ident, near)) << where;
        ASSERT_EQ(expected, near) << where << ", guess " << guess;
      }
    }
  }
}

// Keeps its items in descending ident order.
class TDescendingIdents : public TSortCollection {
 public:
  int32_t Compare(const void* item, const void* key) const override {
    return TSortCollection::Compare(key, item);
  }
};

TEST(TSortCollection, SearchesFollowAnOverriddenCompare) {
  TOwned<TDescendingIdents> c(new TDescendingIdents);
  c->SetItemClass(&TIntegerID::StaticClassInfo());
  for (int32_t ident : {5, 1, 9, 5, 3}) c->SortedInsert(static_cast<TObject*>(new TIntegerID(ident)));
  EXPECT_EQ((std::vector<int32_t>{9, 5, 5, 3, 1}), Idents(*c));
  int32_t index = -1;
  EXPECT_TRUE(c->SearchIdent(5, index));
  EXPECT_EQ(1, index);
  EXPECT_FALSE(c->SearchIdent(4, index));
  EXPECT_EQ(3, index);
  const TIntegerID key(1);
  EXPECT_TRUE(c->Search(static_cast<const TObject*>(&key), index));
  EXPECT_EQ(4, index);
  EXPECT_EQ(c->GetItem(0), c->ItemByIdent(9));
  index = 4;
  EXPECT_EQ(c->GetItem(1), c->ItemByIdentNear(5, index));
  EXPECT_EQ(1, index);
}

TEST(PropertyCopy, AssignFilteredAndPropertiesDifferOverEveryKind) {
  TOwned<TSpecialThing> source(new TSpecialThing(1));
  source->number = 42;
  source->letter = 'z';
  source->colour = TColour::clBlue;
  source->weight = 2.5;
  source->name = "Name";
  source->colours = {TColour::clRed, TColour::clBlue};
  source->handler = TMethod{&source, source.get()};
  source->initial = u'\u00e9';
  source->title = u"Title";
  source->extra = Variant("extra");
  source->big = int64_t{1} << 40;
  source->children->AddNew(77);
  source->Entries()->Add();
  static_cast<TEntry*>(source->Entries()->Items(0))->value = 5;
  source->note = "special";

  TOwned<TThing> target(new TThing(2));
  target->Assign(source.get());  // the properties of TThing, the common class
  EXPECT_EQ(42, target->number);
  EXPECT_EQ('z', target->letter);
  EXPECT_EQ(TColour::clBlue, target->colour);
  EXPECT_EQ(2.5, target->weight);
  EXPECT_EQ("Name", target->name);
  EXPECT_EQ(source->colours, target->colours);
  EXPECT_EQ(source->handler, target->handler);
  EXPECT_EQ(u'\u00e9', target->initial);
  EXPECT_EQ(u"Title", target->title);
  EXPECT_EQ(Variant("extra"), target->extra);
  EXPECT_EQ(int64_t{1} << 40, target->big);
  EXPECT_EQ((std::vector<int32_t>{77}), Idents(*target->children));
  ASSERT_EQ(1, target->Entries()->Count());
  EXPECT_EQ(5, static_cast<TEntry*>(target->Entries()->Items(0))->value);
  EXPECT_EQ(2, target->GetIdent());

  // Only the listed names; a name the source does not store is skipped.
  TOwned<TThing> filtered(new TThing(3));
  TStringList names;
  names.Add("number");
  names.Add("Name");
  source->hideName = true;
  filtered->AssignFiltered(source.get(), &names);
  EXPECT_EQ(42, filtered->number);
  EXPECT_EQ("", filtered->name);
  EXPECT_EQ('a', filtered->letter);

  EXPECT_TRUE(PropertiesDiffer(*source, *target));  // other classes
  TOwned<TThing> twin(new TThing(9));
  twin->Assign(target.get());
  EXPECT_FALSE(PropertiesDiffer(*twin, *target));
  EXPECT_FALSE(twin->IsDifferent(target.get()));

  // Each compared kind makes a difference; floats, methods and variants do
  // not.
  const std::function<void(TThing&)> compared[] = {
      [](TThing& t) { t.number++; },        [](TThing& t) { t.letter = 'q'; },
      [](TThing& t) { t.colour = TColour::clGreen; }, [](TThing& t) { t.name = "name"; },
      [](TThing& t) { t.colours = {}; },    [](TThing& t) { t.initial = u'x'; },
      [](TThing& t) { t.title = u"title"; }, [](TThing& t) { t.big = 1; },
      [](TThing& t) { t.children->AddNew(1); },
      [](TThing& t) { static_cast<TEntry*>(t.Entries()->Items(0))->value = 6; },
  };
  for (size_t i = 0; i < std::size(compared); ++i) {
    TOwned<TThing> changed(new TThing(9));
    changed->Assign(target.get());
    compared[i](*changed);
    EXPECT_TRUE(PropertiesDiffer(*changed, *target)) << i;
  }
  twin->weight = 9;
  twin->handler = TMethod{};
  twin->extra = Variant(1);
  EXPECT_FALSE(PropertiesDiffer(*twin, *target));

  TOwned<TCollection> entries(new TCollection(TEntry::StaticClassInfo()));
  try {
    twin->AssignFiltered(entries.get(), nullptr);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ("Cannot assign a TCollection to a TThing", e.Message());
  }
}

TEST(TIntValuesList, TuplesStaySortedAndUnique) {
  TOwned<TIntValuesList> list(new TIntValuesList(2));
  list->AddValues({1, 5});
  list->AddValues({1, 2});
  list->AddValues({1, 5});
  list->AddValues({-3});  // padded: (-3, 0)
  list->AddValues({0, 9, 99});  // cut: (0, 9)
  EXPECT_EQ(4, list->Count());
  EXPECT_EQ(-3, list->GetValue(0, 0));
  EXPECT_EQ(9, list->GetValue(1, 1));
  EXPECT_EQ(5, list->GetValue(1, 3));
  EXPECT_EQ(0, list->GetValue(2, 0));
  EXPECT_EQ(0, list->GetValue(0, 4));
  EXPECT_TRUE(list->HasValues({1, 2}));
  list->RemoveValues({-3, 0});
  list->RemoveValues({7, 7});
  EXPECT_EQ(3, list->Count());
  list->AppendValues({-1, -1});  // no sorting
  EXPECT_EQ(-1, list->GetValue(0, 3));

  TOwned<TIntValuesList> single(new TIntValuesList(1));
  for (int32_t v : {5, -2, 5, 9}) single->AddValues({v});
  EXPECT_EQ(std::string("\xFE\xFF\xFF\xFF\x05\x00\x00\x00\x09\x00\x00\x00", 12), single->GetDataString());
}

TEST(TIntValuesList, ManyTuplesAddedAtOnceEqualAddingThemOneByOne) {
  std::mt19937 random(7);
  for (const int32_t width : {1, 3}) {
    TOwned<TIntValuesList> one(new TIntValuesList(width)), many(new TIntValuesList(width));
    // Small values: duplicates among the new tuples and with the list's own.
    const auto next = [&random] { return static_cast<int32_t>(random() % 7) - 3; };
    for (int32_t i = 0; i < 40; ++i) {
      std::vector<int32_t> tuple(static_cast<size_t>(width));
      for (int32_t& v : tuple) v = next();
      one->AddValues(tuple);
      many->AddValues(tuple);
    }
    std::vector<int32_t> batch(static_cast<size_t>(width) * 300 + 1);  // a short last tuple
    for (int32_t& v : batch) v = next();
    for (size_t at = 0; at < batch.size(); at += static_cast<size_t>(width))
      one->AddValues(std::span(batch).subspan(at, std::min<size_t>(width, batch.size() - at)));
    many->AddManyValues(batch);
    EXPECT_EQ(one->GetDataString(), many->GetDataString()) << width;
    many->AddManyValues({});
    EXPECT_EQ(one->Count(), many->Count());
  }
}

TEST(TIntValuesList, DataStringAndItsStreamForm) {
  TOwned<TIntValuesList> list(new TIntValuesList(2));
  list->AddValues({1, 5});
  list->AddValues({1, 2});
  const std::string data = list->GetDataString();
  EXPECT_EQ(std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x05\x00\x00\x00", 16), data);

  TOwned<TIntValuesList> read(new TIntValuesList(2));
  read->SetDataString(data + "\x07\x00\x00");  // bytes short of a tuple are ignored
  EXPECT_EQ(data, read->GetDataString());
  read->SetDataString(std::string("\x09\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00", 16));
  EXPECT_EQ(9, read->GetValue(0, 0));  // kept in stream order

  TOwned<TIntValuesList> single(new TIntValuesList(1));
  single->Assign(list.get());  // the data string; the width stays
  EXPECT_EQ(4, single->Count());
  EXPECT_EQ(data, single->GetDataString());

  // "Data" is a string value: vaString with the 16 bytes.
  TStringStream stream;
  TWriter writer(stream);
  list->DefineProperties(writer);
  writer.FlushBuffer();
  EXPECT_EQ("\x04" "Data\x06\x10" + data, stream.DataString());
  stream.SetPosition(5);
  TReader reader(stream);
  reader.SetPropName("Data");
  TOwned<TIntValuesList> streamed(new TIntValuesList(2));
  streamed->DefineProperties(reader);
  EXPECT_EQ(data, streamed->GetDataString());

  TOwned<TIntValuesList> empty(new TIntValuesList(3));
  TStringStream emptyStream;
  TWriter emptyWriter(emptyStream);
  empty->DefineProperties(emptyWriter);  // always written
  emptyWriter.FlushBuffer();
  EXPECT_EQ(std::string("\x04" "Data\x06\x00", 7), emptyStream.DataString());
}

}  // namespace
}  // namespace qx
