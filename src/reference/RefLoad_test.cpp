#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "platform/files/Streams.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/Watchdog.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "reference/streaming/comprw.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::FakeTicks;
using testing::ReferenceTest;
using testing::RPCHoldingTask;
using testing::ScopedTempDir;
using testing::TFoo;
using testing::TItemSaveLoadDouble;
using testing::TProviderDouble;
using testing::TRecordingSynchronizer;
using testing::Watchdog;
using Idents = std::vector<int32_t>;
using Strings = std::vector<std::string>;

// A table provider whose records cannot be read.
class TBrokenTable : public TProviderDouble {
 public:
  TBrokenTable() : TProviderDouble(true) {}
  bool First() override { throw Exception("table gone"); }
};

// A table provider that lets other tasks run when its reading starts.
class TSlowTable : public TProviderDouble {
 public:
  TSlowTable() : TProviderDouble(true) {}
  bool First() override {
    reading = true;
    TaskSleep(30);
    return TProviderDouble::First();
  }
  std::atomic<bool> reading = false;
};

// The item that keeps a deferred collection's data.
class TStoreItem : public TReferentItem, public IDeferredStoreItem {
  QX_DECLARE_CLASS()

  explicit TStoreItem(int32_t ident) : TReferentItem(ident) {}

  std::string StoreName() const override { return name; }
  void SetStoreName(const std::string& value) override { name = value; }
  TRefDataVersion StoreVersion() const override { return version; }
  void SetStoreVersion(TRefDataVersion value) override { version = value; }
  void SetReceiptTime(double time) override { received = time; }
  bool ActualizeMarked() const override { return marked; }
  void SetActualizeMarked(bool value) override { marked = value; }

  std::string name;
  TRefDataVersion version = 0;
  double received = 0;
  bool marked = false;
};

const TClassInfo& TStoreItem::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TStoreItem>("TStoreItem", TReferentItem::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A table whose write of record 1 is refused with a framework error of the
// code it is given.
class TRefusingTable : public TProviderDouble {
 public:
  TRefusingTable() : TProviderDouble(true) {}
  void WriteRecord(TReferentItem& item, bool isNew, const std::function<void()>& write) override {
    if (item.GetIdent() == 1) throw ProcessErrorException(refusalCode, "write refused");
    TProviderDouble::WriteRecord(item, isNew, write);
  }
  int32_t refusalCode = 500;
};

class RefLoadTest : public ReferenceTest {
 protected:
  void SetUp() override {
    ReferenceTest::SetUp();
    ReferentSettings().loadedCollections = &loaded_;
    table_.reset(new TProviderDouble(true));
  }
  void TearDown() override {
    ReferenceTest::TearDown();
    SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  }

  // A notification as a procedure saw it.
  struct Notice {
    char list;  // 'b' before, 'a' after
    int32_t ident;
    int32_t origin;
    int32_t kind;
    bool operator==(const Notice&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& out, const Notice& n) {
    return out << n.list << "(" << n.ident << ", origin " << n.origin << ", kind " << n.kind << ")";
  }

  // A collection whose notifications are recorded.
  TReferentCollection& Watched(const std::string& name) {
    TReferentCollection& collection = AddCollection(name);
    collection.AddNotifyProc(0, &RecordBefore, this);
    collection.AddNotifyProc(1, &RecordAfter, this);
    return collection;
  }
  // A watched collection over the table provider double.
  TReferentCollection& Table(const std::string& name = "Foos") {
    TReferentCollection& collection = Watched(name);
    collection.SetDataProvider(table_.get(), false);
    return collection;
  }
  // A watched remote collection served by the recording synchronizer.
  TReferentCollection& Remote(const std::string& name = "Foos") {
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    TReferentCollection& collection = Watched(name);
    collection.SetRemoteSource(true);
    return collection;
  }
  static TRecordingSynchronizer& SyncOf(TReferentCollection& collection) {
    return *static_cast<TRecordingSynchronizer*>(collection.Synchronizer());
  }
  // For the stream merges of marked items (defined with them below).
  static TRecordingSynchronizer& ServeMarkedMerge(TReferentCollection& foos);
  class MarkHolder;

  static void RecordBefore(TReferentCollection&, int32_t ident, TReferentItem*, int32_t, int32_t,
                           int32_t origin, int32_t kind, void* owner) {
    static_cast<RefLoadTest*>(owner)->notices_.push_back({'b', ident, origin, kind});
  }
  static void RecordAfter(TReferentCollection&, int32_t ident, TReferentItem*, int32_t, int32_t,
                          int32_t origin, int32_t kind, void* owner) {
    static_cast<RefLoadTest*>(owner)->notices_.push_back({'a', ident, origin, kind});
  }
  // The notifications of one kind, or about one ident.
  std::vector<Notice> NoticesOfKind(int32_t kind) const {
    std::vector<Notice> found;
    for (const Notice& n : notices_)
      if (n.kind == kind) found.push_back(n);
    return found;
  }
  std::vector<Notice> NoticesAbout(int32_t ident) const {
    std::vector<Notice> found;
    for (const Notice& n : notices_)
      if (n.ident == ident) found.push_back(n);
    return found;
  }

  // The collection in its component stream form with these items (named
  // "item <ident>"), which it does not keep.
  static std::string Snapshot(TReferentCollection& collection, const Idents& idents) {
    for (int32_t ident : idents)
      static_cast<TFoo*>(collection.AddNew(ident))->Name = "item " + std::to_string(ident);
    const std::string stream = NetObjectToString(collection);
    collection.FreeAll();
    return stream;
  }

  static Idents IdentsOf(const TReferentCollection& collection) {
    Idents idents;
    for (int32_t i = 0; i < collection.Count(); ++i) idents.push_back(collection.GetItem(i)->GetIdent());
    return idents;
  }
  static TFoo& FooOf(TReferentCollection& collection, int32_t ident) {
    auto* item = static_cast<TFoo*>(collection.ItemByIdentRef(ident));
    if (!item) throw std::runtime_error("no item " + std::to_string(ident));
    return *item;
  }

  // The codes of errors reported (log channels left out).
  std::vector<int32_t> ErrorCodes() {
    std::vector<int32_t> codes;
    for (int32_t code : Codes())
      if (code >= 100) codes.push_back(code);
    return codes;
  }
  // The text of the first report of `code`, or "".
  std::string TextOf(int32_t code) {
    for (const Reported& report : Reports())
      if (report.code == code) return report.text;
    return {};
  }

  // Runs `body` as a task; the message of what it raised ("": nothing).
  std::string FailureOf(std::function<void()> body) {
    std::string message = "";
    Lib().Run([&] {
      try {
        body();
      } catch (const Exception& e) {
        message = e.Message();
      }
    });
    return message;
  }

  // Frees the collection in a task of its own, under a watchdog: a Free
  // that waits for ever fails the test. The milliseconds it took.
  uint32_t MillisecondsToFree(TReferentCollection* collection) {
    const Watchdog watchdog(std::chrono::seconds(20), "freeing a collection waits for ever");
    uint32_t elapsed = 0;
    Lib().Run(
        [&] {
          const uint32_t start = GetTickCount();
          collection->Free();
          elapsed = GetTickCount() - start;
        },
        "destroyer");
    return elapsed;
  }
  // A named collection of TFoo items that the test frees itself.
  static TReferentCollection* NewNamed(const std::string& name) {
    TReferentCollection* collection = testing::NewFooCollection();
    collection->SetName(name);
    return collection;
  }
  // A notification procedure that refuses every load at its start.
  static void RefuseLoadStart(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t,
                              int32_t kind, void*) {
    if (kind == nkCollectionLoaded) throw Exception("load refused");
  }

  // Lets the other tasks run, also where short sleeps do not switch tasks.
  static void LetOthersRun() {
    SwitchTask();
    TaskSleep(1);
  }
  // A notification procedure that notes the announcement of the
  // collection's destruction in the flag it is given.
  static void NoteDestroying(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t,
                             int32_t kind, void* destroying) {
    if (kind == nkCollectionDestroyed) *static_cast<std::atomic<bool>*>(destroying) = true;
  }

  TProviderDouble& TableProvider() { return *table_; }
  TCollectionList& LoadedList() { return loaded_; }
  std::vector<Notice> notices_;

 private:
  TCollectionList loaded_;
  TOwned<TProviderDouble> table_;
};

// ---------------------------------------------------------------------------
// Table providers

TEST_F(RefLoadTest, TableRecordsBecomeItemsWithinTheCollectionsRules) {
  struct Case {
    const char* what;
    Idents records;
    int32_t maxIdent;
    int32_t oneItem;
    Idents items;
    std::vector<int32_t> codes;
  };
  const Case cases[] = {
      {"a repeated record", {5, 5, 7}, 0, kNoIdent, {5, 7}, {381}},
      {"keys 0 and $80000000", {0, 3, kNoIdent}, 0, kNoIdent, {3}, {}},
      {"outside MinIdent..MaxIdent", {2, 11}, 10, kNoIdent, {2}, {454}},
      {"no range with MaxIdent 0", {2, 11}, 0, kNoIdent, {2, 11}, {}},
      {"one-item mode", {5, 7}, 0, 7, {7}, {}},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    TReferentCollection& foos = Table("Case" + std::to_string(number++));
    foos.MaxIdent = c.maxIdent;
    foos.OneItemIdent = c.oneItem;
    TableProvider().records = c.records;
    Lib().Run([&] { foos.LoadFromProvider(true); });
    EXPECT_EQ(c.items, IdentsOf(foos)) << c.what;
    EXPECT_EQ(c.codes, ErrorCodes()) << c.what;
    EXPECT_TRUE(foos.Loaded()) << c.what;
  }
}

TEST_F(RefLoadTest, ReportsNameTheDuplicateAndTheRangeExactly) {
  TReferentCollection& foos = Table();
  TableProvider().records = {5, 5};
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ(
      "TReferentCollection.InternalLoadFromProvider: Item with id 5 already exists. Item ignored in "
      "Foos(#0, 1 items, v1).",
      TextOf(381));
  foos.MinIdent = 3;
  foos.MaxIdent = 4;
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ("Item ident 5 is not valid for collection TFoos, because it is not in range [3..4]", TextOf(454));
}

TEST_F(RefLoadTest, ALoadIsAnnouncedAsKind12AndKeepsTheProvidersVersion) {
  TReferentCollection& foos = Table();
  TableProvider().records = {1};
  TableProvider().version = 9;
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ((std::vector<Notice>{{'b', kNoIdent, lkLocal, 12}, {'a', kNoIdent, lkLocal, 12}}),
            NoticesOfKind(12));
  EXPECT_EQ(9u, TableProvider().version);
  EXPECT_EQ(9u, foos.GetDataVersion());
  EXPECT_TRUE(foos.Loaded());
  EXPECT_TRUE(LoadedList().Contains(&foos));
  // A table without a version gets the first one.
  TableProvider().version = 0;
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ(1u, TableProvider().version);
}

TEST_F(RefLoadTest, AReloadFreesTheItemsTheTableNoLongerHolds) {
  TReferentCollection& foos = Table();
  TableProvider().records = {1, 2, 3};
  Lib().Run([&] { foos.LoadFromProvider(true); });
  TableProvider().records = {1, 2};
  notices_.clear();
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ((std::vector<Notice>{{'b', 3, noRemoteEvent, nkItemDeleted},
                                 {'a', 3, noRemoteEvent, nkItemDeleted},
                                 {'b', 3, noLocal, nkItemFreed},
                                 {'a', 3, noLocal, nkItemFreed}}),
            NoticesAbout(3));
  EXPECT_TRUE(NoticesAbout(1).empty());
}

TEST_F(RefLoadTest, ACollectionWithoutANameReports384) {
  TOwned<TReferentCollection> unnamed(testing::NewFooCollection());
  unnamed->SetDataProvider(&TableProvider(), false);
  Lib().Run([&] { unnamed->LoadFromProvider(true); });
  EXPECT_EQ((std::vector<int32_t>{384}), ErrorCodes());
  unnamed->SetDataProvider(nullptr, false);
}

// ---------------------------------------------------------------------------
// Failed provider loads

TEST_F(RefLoadTest, WithRaiseAFailedLoadPassesItsExceptionAndDoesNotEnd) {
  TOwned<TBrokenTable> owned(new TBrokenTable());
  TBrokenTable& broken = *owned;
  TReferentCollection& foos = Watched("Foos");
  foos.SetDataProvider(&broken, false);
  EXPECT_EQ("table gone", FailureOf([&] { foos.LoadFromProvider(true); }));
  EXPECT_FALSE(foos.Loaded());
  EXPECT_EQ((std::vector<Notice>{{'b', kNoIdent, lkLocal, 12}}), NoticesOfKind(12));
  EXPECT_EQ("LoadFromProvider Foos(#0) Exception(table gone)", TextOf(354));
  EXPECT_TRUE(ReferentSettings().providerLoadFailed);
  // The load is over for whoever waits for loaders.
  EXPECT_FALSE(foos.LoadingByOtherTask());
  foos.SetDataProvider(nullptr, false);
}

TEST_F(RefLoadTest, WithoutRaiseAFailedLoadEndsAsKind3LoadedWithoutAVersion) {
  TOwned<TBrokenTable> owned(new TBrokenTable());
  TBrokenTable& broken = *owned;
  TReferentCollection& foos = Watched("Foos");
  foos.SetDataProvider(&broken, false);
  EXPECT_EQ("", FailureOf([&] { foos.LoadFromProvider(false); }));
  EXPECT_TRUE(foos.Loaded());
  EXPECT_EQ((std::vector<Notice>{{'b', kNoIdent, lkLocal, 12}, {'a', kNoIdent, lkLocalFailed, 12}}),
            NoticesOfKind(12));
  EXPECT_EQ(0u, foos.GetDataVersion());
  EXPECT_EQ((std::vector<int32_t>{354}), ErrorCodes());
  foos.SetDataProvider(nullptr, false);
}

// A table that fails when it moves past the record at `failAt`.
class TFailingTable : public TProviderDouble {
 public:
  TFailingTable() : TProviderDouble(true) {}
  bool Next() override {
    if (current == failAt) throw Exception("table gone");
    return TProviderDouble::Next();
  }
  size_t failAt = 0;
};

// A table that fails midway leaves the items read so far, new ones between
// present ones included, and frees none: the collection is whole, in order,
// and takes the next load as any other.
TEST_F(RefLoadTest, ATableFailingMidwayLeavesWhatItReadAndFreesNothing) {
  TOwned<TFailingTable> owned(new TFailingTable());
  TFailingTable& table = *owned;
  TReferentCollection& foos = Watched("Foos");
  foos.SetDataProvider(&table, false);
  for (int32_t ident : {2, 4, 6}) foos.AddNew(ident);
  table.records = {1, 2, 3, 5, 6};
  table.failAt = 2;
  EXPECT_EQ("table gone", FailureOf([&] { foos.LoadFromProvider(true); }));
  EXPECT_EQ((Idents{1, 2, 3, 4, 6}), IdentsOf(foos));
  EXPECT_NE(nullptr, foos.ItemByIdentRef(3));
  EXPECT_TRUE(NoticesOfKind(nkItemFreed).empty());
  table.failAt = table.records.size();
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ(table.records, IdentsOf(foos));
  foos.SetDataProvider(nullptr, false);
}

// ---------------------------------------------------------------------------
// Stream providers and streams

TEST_F(RefLoadTest, AStreamProviderLoadsItsCollectionAndDropsWhatItNoLongerHolds) {
  TOwned<TProviderDouble> owned(new TProviderDouble(false));
  TProviderDouble& streams = *owned;
  TReferentCollection& foos = Watched("Foos");
  const std::string both = Snapshot(foos, {1, 2});
  const std::string second = Snapshot(foos, {2});
  foos.SetDataProvider(&streams, false);
  streams.stream = both;
  streams.version = 4;
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ("item 1", FooOf(foos, 1).Name);
  EXPECT_EQ(4u, foos.GetDataVersion());
  EXPECT_EQ(0, foos.RPCList().Count());
  notices_.clear();
  streams.stream = second;
  Lib().Run([&] { foos.LoadFromProvider(true); });
  EXPECT_EQ((Idents{2}), IdentsOf(foos));
  EXPECT_EQ((std::vector<Notice>{{'b', 1, noRemoteEvent, nkItemDeleted},
                                 {'a', 1, noRemoteEvent, nkItemDeleted},
                                 {'b', 1, noLocal, nkItemFreed},
                                 {'a', 1, noLocal, nkItemFreed}}),
            NoticesAbout(1));
  EXPECT_EQ("Collection Foos: 1 items deleted on loading", TextOf(359));
  foos.SetDataProvider(nullptr, false);
}

TEST_F(RefLoadTest, AStreamFailingMidwayTellsTheInterfaceAndRestoresTheVersion) {
  TReferentCollection& foos = Watched("Foos");
  const std::string stream = Snapshot(foos, {1, 2});
  auto intf = MakeRef<TItemSaveLoadDouble>();
  intf->version = 6;
  foos.SetSaveLoadIntf(intf);
  EXPECT_NE("", FailureOf([&] {
              TStringStream cut(stream.substr(0, stream.size() - 4));
              foos.LoadFromStream(cut, false);
            }));
  // The item the cut fell in is read again from the interface.
  EXPECT_EQ((Strings{"BeginReading", "RereadItem", "EndReading(failed)"}), intf->calls);
  EXPECT_EQ(6u, foos.GetDataVersion());
  foos.SetSaveLoadIntf(nullptr);
}

TEST_F(RefLoadTest, AStreamFailingMidwayThroughTheProviderPutsItsVersionBack) {
  TReferentCollection& foos = Remote();
  const std::string stream = Snapshot(foos, {1, 2});
  foos.SetDataProvider(&TableProvider(), false);
  TableProvider().version = 4;
  EXPECT_NE("", FailureOf([&] {
              TStringStream cut(stream.substr(0, stream.size() - 4));
              foos.LoadFromStream(cut, true);
            }));
  // Item 1 was loaded and saved to the table (version 5) before the cut.
  EXPECT_EQ((Strings{"Append", "Write(new)"}), TableProvider().calls);
  EXPECT_EQ(4u, TableProvider().version);
  EXPECT_EQ(0, TableProvider().BulkCount);
  foos.SetDataProvider(nullptr, false);
}

// ---------------------------------------------------------------------------
// Items a loaded stream lacks

// Deletes the items of the idents it is given one by one, each through the
// override, with nothing but DeleteIdent: the reference for deleting many.
class TOneByOneFoos : public TReferentCollection {
 public:
  TOneByOneFoos() { SetItemClass(&TFoo::StaticClassInfo()); }
  void DeleteIdent(int32_t ident) override {
    deleted.push_back(ident);
    TReferentCollection::DeleteIdent(ident);
  }
  void DeleteIdents(std::span<const int32_t> idents) override {
    for (size_t i = idents.size(); i-- > 0;) DeleteIdent(idents[i]);
  }
  Idents deleted;
};

// What a notification procedure found when, announcing the deletion of
// `announced`, it looked up `looked`, an item whose deletion was announced
// before in the same deletion: one bit per lookup that found an item
// (FindItemWait waiting and not, ItemByIdentOrError, FindReferentItem,
// ItemByIdentRef, a walk over the items), and one for a lookup that raised.
struct AnnouncedLookup {
  int32_t announced;
  int32_t looked;
  int32_t found;
  bool operator==(const AnnouncedLookup&) const = default;
};
std::ostream& operator<<(std::ostream& out, const AnnouncedLookup& l) {
  return out << "from " << l.announced << ": " << l.looked << " found by " << l.found;
}
constexpr int32_t kLookupRaised = 1 << 6;

int32_t LookupsFinding(TReferentCollection& collection, int32_t ident) {
  const std::function<bool()> lookups[] = {
      [&] { return collection.FindItemWait(ident, true) != nullptr; },
      [&] { return collection.FindItemWait(ident, false) != nullptr; },
      [&] { return collection.ItemByIdentOrError(ident, false, 2) != nullptr; },
      [&] { return FindReferentItem(&collection, ident, false) != nullptr; },
      [&] { return collection.ItemByIdentRef(ident) != nullptr; },
      [&] {
        collection.Lock();
        bool listed = false;
        for (int32_t i = 0; i < collection.Count(); ++i) listed |= collection.GetItem(i)->GetIdent() == ident;
        collection.Unlock();
        return listed;
      },
  };
  int32_t found = 0;
  for (size_t i = 0; i < std::size(lookups); ++i) {
    try {
      if (lookups[i]()) found |= 1 << i;
    } catch (const Exception&) {
      found |= kLookupRaised;
    }
  }
  return found;
}

// The item save/load interface, which tells of each deletion and refuses
// to delete one ident.
class TDeletionRecorder : public TItemSaveLoadDouble {
 public:
  TDeletionRecorder(std::function<void(int32_t)> deleted, int32_t refused)
      : deleted_(std::move(deleted)), refused_(refused) {}
  void DeleteItem(TReferentItem& item) override {
    if (item.GetIdent() == refused_) throw Exception("storage refused");
    deleted_(item.GetIdent());
  }

 private:
  std::function<void(int32_t)> deleted_;
  int32_t refused_;
};

// Items 1 to 6, of which a stream holds `kept`; deleting the others at once
// (the reader's DeleteIdents) must do what deleting them one by one does,
// step for step, and what the notification procedures see on the way.
TEST_F(RefLoadTest, ItemsAStreamLacksAreDeletedAsOneByOne) {
  struct Case {
    const char* what;
    Idents kept;
    int32_t edited = 0;     // refused: 417
    int32_t heldInRPC = 0;  // by another task for a while: waited for
    int32_t locked = 0;     // holds a record lock (server role)
    int32_t refusedByStorage = 0;
  };
  const Case cases[] = {
      {"none absent", {1, 2, 3, 4, 5, 6}},
      {"every other", {1, 3, 5}},
      {"all absent", {}},
      {"first and last", {2, 3, 4, 5}},
      {"an item being edited", {1, 3, 5}, 4},
      {"an item in another task's RPC mode", {1, 3, 5}, 0, 2},
      {"an item with a record lock", {1, 3, 5}, 0, 0, 4},
      {"storage refusing one", {1, 3, 5}, 0, 0, 0, 4},
  };
  struct Outcome {
    std::vector<Notice> notices;
    std::vector<AnnouncedLookup> lookups;
    Idents left;
    std::vector<int32_t> codes;
    std::string failure;
    int32_t rpcEntries = 0;
    int32_t lockedItems = 0;
  };
  // Each announcement of a deletion looks up the items announced before it.
  struct Looker {
    std::vector<int32_t> announced;
    std::vector<AnnouncedLookup> lookups;
    static void Announced(TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t,
                          int32_t, int32_t kind, void* owner) {
      if (kind != nkItemDeleted) return;
      auto& looker = *static_cast<Looker*>(owner);
      for (const int32_t earlier : looker.announced)
        looker.lookups.push_back({ident, earlier, LookupsFinding(collection, earlier)});
      looker.announced.push_back(ident);
    }
  };
  int32_t number = 0;
  const auto run = [&](TReferentCollection& foos, const Case& c) {
    foos.SetName("Deleting" + std::to_string(++number));
    foos.AddNotifyProc(0, &RecordBefore, this);
    foos.AddNotifyProc(1, &RecordAfter, this);
    Looker looker;
    TStringStream stream(Snapshot(foos, c.kept));
    for (int32_t ident = 1; ident <= 6; ++ident) foos.AddNew(ident);
    // Deletions from storage join the notifications (list 's').
    auto storage = MakeRef<TDeletionRecorder>(
        [this](int32_t ident) {
          notices_.push_back({'s', ident, 0, 0});
        },
        c.refusedByStorage);
    foos.SetSaveLoadIntf(storage);
    ReferentSettings().serverRole = c.locked != 0;
    bool acquired = false;
    if (c.locked) {
      EXPECT_TRUE(FooOf(foos, c.locked).LockOnce("alpha", acquired, 0));
    }
    std::atomic<bool> held = false;
    const int32_t holder = Lib().Start([&] {
      if (!c.heldInRPC) return;
      TFoo& item = FooOf(foos, c.heldInRPC);
      item.EnterRPCMode(false, "holder");
      held = true;
      TaskSleep(40);
      item.LeaveRPCMode();
    });
    while (c.heldInRPC && !held) std::this_thread::yield();
    Codes();
    notices_.clear();
    Outcome outcome;
    foos.AddNotifyProc(0, &Looker::Announced, &looker);
    outcome.failure = FailureOf([&] {
      if (c.edited) FooOf(foos, c.edited).SetEditing(true);
      foos.LoadFromStream(stream, false);
      if (c.edited) FooOf(foos, c.edited).SetEditing(false);
    });
    foos.RemoveNotifyProcs(&looker);
    Lib().Join(holder);
    outcome.notices = notices_;
    outcome.lookups = looker.lookups;
    outcome.left = IdentsOf(foos);
    outcome.codes = ErrorCodes();
    outcome.rpcEntries = foos.RPCList().Count();
    outcome.lockedItems = foos.LockedItems();
    foos.SetSaveLoadIntf(nullptr);
    return outcome;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOwned<TReferentCollection> onePass(testing::NewFooCollection());
    TOwned<TOneByOneFoos> oneByOne(new TOneByOneFoos());
    const Outcome fast = run(*onePass, c);
    const Outcome slow = run(*oneByOne, c);
    EXPECT_EQ(slow.left, fast.left);
    EXPECT_EQ(slow.codes, fast.codes);
    EXPECT_EQ(slow.failure, fast.failure);
    EXPECT_EQ(0, fast.rpcEntries);
    EXPECT_EQ(slow.rpcEntries, fast.rpcEntries);
    EXPECT_EQ(slow.lockedItems, fast.lockedItems);
    // The same notifications and storage deletions in the same order.
    EXPECT_EQ(slow.notices, fast.notices);
    // An item whose deletion was announced before is gone from every lookup
    // at once, unless its deletion was refused.
    EXPECT_EQ(slow.lookups, fast.lookups);
    for (const AnnouncedLookup& lookup : fast.lookups)
      EXPECT_EQ(lookup.looked == c.edited ? 0b111111 : 0, lookup.found) << lookup;
    // The override saw each ident the stream lacks, from the last, up to
    // the one whose deletion failed.
    Idents absent;
    for (int32_t ident = 6; ident >= 1; --ident) {
      if (std::find(c.kept.begin(), c.kept.end(), ident) != c.kept.end()) continue;
      absent.push_back(ident);
      if (ident == c.refusedByStorage) break;
    }
    EXPECT_EQ(absent, oneByOne->deleted);
  }
  ReferentSettings().serverRole = false;
}

// While a stream's reader deletes the items the stream lacks, another task
// that runs while one of them is deleted from storage (notification
// procedures let no other task run) finds the items deleted before it gone
// at once, waiting or not, and the others there. The item being deleted is
// still listed, but held: a lookup that waits, as a reader's does before it
// changes an item, waits for it to go and then finds none.
TEST_F(RefLoadTest, AnotherTasksLookupsDuringManyDeletionsSeeEachItemGoneAtOnce) {
  const Watchdog watchdog(std::chrono::seconds(60), "a deleter and a looker wait for each other");
  // The looker's wait for item 2 lasts while the deleter ends the load.
  ReferentSettings().rpcWaitTimeoutMs = 5000;
  TReferentCollection& foos = Watched("Foos");
  TStringStream stream(Snapshot(foos, {1, 3, 5}));
  for (int32_t ident = 1; ident <= 6; ++ident) foos.AddNew(ident);
  // When the storage deletes item 2, the last of 6, 4 and 2, the deleting
  // task hands over to the looker and goes on when the looker hands back.
  std::atomic<int32_t> turn = 0;  // 1: the looker's, 2: the deleter's again
  auto storage = MakeRef<TDeletionRecorder>(
      [&turn](int32_t ident) {
        if (ident != 2) return;
        turn = 1;
        while (turn != 2) TaskSleep(1);
      },
      0);
  foos.SetSaveLoadIntf(storage);
  std::vector<int32_t> found(7);
  Idents walked;
  bool readerTookItem2 = true;
  const int32_t looker = Lib().Start(
      [&] {
        while (turn != 1) TaskSleep(1);
        for (const int32_t ident : {1, 3, 4, 5, 6}) found[ident] = LookupsFinding(foos, ident);
        TIdentItem* item2 = foos.ItemByIdentRef(2);
        found[2] = item2 ? 0b010000 : 0;
        foos.Lock();
        walked = IdentsOf(foos);
        foos.Unlock();
        turn = 2;
        // As the reader of another stream would before changing item 2.
        readerTookItem2 = foos.LoadingCanModify(item2, false);
      },
      "looker");
  EXPECT_EQ("", FailureOf([&] { foos.LoadFromStream(stream, false); }));
  Lib().Join(looker);
  foos.SetSaveLoadIntf(nullptr);
  constexpr int32_t kAll = 0b111111;
  EXPECT_EQ((std::vector<int32_t>{0, kAll, 0b010000, kAll, 0, kAll, 0}), found);
  EXPECT_EQ((Idents{1, 2, 3, 5}), walked);
  EXPECT_FALSE(readerTookItem2);
  EXPECT_EQ((Idents{1, 3, 5}), IdentsOf(foos));
  EXPECT_EQ(0, foos.RPCList().Count());
  EXPECT_EQ((std::vector<int32_t>{359}), ErrorCodes());  // "3 items deleted on loading"
}

// ---------------------------------------------------------------------------
// Loads and other tasks

TEST_F(RefLoadTest, AnotherTasksLookupWaitsForTheEndOfTheLoad) {
  TOwned<TSlowTable> owned(new TSlowTable());
  TSlowTable& slow = *owned;
  slow.records = {5};
  TReferentCollection& foos = Watched("Foos");
  foos.SetDataProvider(&slow, false);
  const int32_t loader = Lib().Start([&] { foos.LoadFromProvider(true); }, "loader");
  TReferentItem* found = nullptr;
  size_t noticesWhenFound = 0;
  Lib().Run([&] {
    while (!slow.reading) TaskSleep(1);
    found = foos.FindItemWait(5, true);
    noticesWhenFound = NoticesOfKind(12).size();
  });
  Lib().Join(loader);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(5, found->GetIdent());
  EXPECT_EQ(2u, noticesWhenFound);  // the after-notification of the load came first
  foos.SetDataProvider(nullptr, false);
}

// A loader that pauses in BeginLoading (its kind-12 notification), outside
// the exclusive section and before anything is loaded, while a destroyer
// of another task checks the exclusive mode. The steps in their order.
class RefLoadDestroyTest : public RefLoadTest {
 protected:
  // `destroy` is the destroyer's work; by default it checks the exclusive
  // mode and leaves the section it may have entered. The loader pauses for
  // `pauseMs`, or, given `pauseUntil`, until that answers true for the steps
  // so far.
  Strings LoadWhileDestroying(TReferentCollection& foos, uint32_t pauseMs,
                              const std::function<void()>& destroy = {},
                              std::function<bool(const Strings&)> pauseUntil = {}) {
    const Watchdog watchdog(std::chrono::seconds(20), "a destroyer and a loader wait for each other");
    Strings steps;
    pause_.started = false;
    pause_.ms = pauseMs;
    pause_.over = pauseUntil ? [&steps, pauseUntil] { return pauseUntil(steps); } : std::function<bool()>();
    foos.AddNotifyProc(0, &PauseInBeginLoading, &pause_);
    const int32_t loader = Lib().Start(
        [&] {
          foos.LoadFromProvider(true);
          steps.push_back("loaded");
        },
        "loader");
    Lib().Run([&] {
      while (!pause_.started) TaskSleep(1);
      if (destroy) {
        destroy();
        steps.push_back("destroyer passed");
        return;
      }
      foos.CheckExclusiveMode();
      steps.push_back("destroyer passed");
      if (!foos.ExclusiveOwnerText().empty()) foos.LeaveExclusive();  // it entered
    });
    Lib().Join(loader);
    return steps;
  }

  // How many reports of `code` the error library holds; the reports stay
  // for ErrorCodes.
  int32_t ReportCount(int32_t code) {
    int32_t count = 0;
    for (int32_t i = 0; i < Errors().RecordCount(); ++i) {
      try {
        if (Errors().Record(i).code == code) ++count;
      } catch (const std::out_of_range&) {
      }
    }
    return count;
  }
  bool HasReport(int32_t code) { return ReportCount(code) > 0; }

 private:
  struct Pause {
    std::atomic<bool> started = false;
    uint32_t ms = 0;
    std::function<bool()> over;
  };
  static void PauseInBeginLoading(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t,
                                  int32_t kind, void* owner) {
    if (kind != nkCollectionLoaded) return;
    auto& pause = *static_cast<Pause*>(owner);
    if (pause.started.exchange(true)) return;
    if (!pause.over) return TaskSleep(pause.ms);
    while (!pause.over()) TaskSleep(1);
  }
  Pause pause_;
};

TEST_F(RefLoadDestroyTest, DestroyingWaitsForALoaderOfAnotherTask) {
  TReferentCollection& foos = Table();
  TableProvider().records = {1};
  EXPECT_EQ((Strings{"loaded", "destroyer passed"}), LoadWhileDestroying(foos, 50));
  EXPECT_FALSE(LoadedList().Contains(&foos));
}

// Past the exclusive time-out the destroyer reports it, and still lets the
// loader end first: the loader works on the collection's memory.
TEST_F(RefLoadDestroyTest, ADestroyerReportsTheExclusiveTimeOutAndStillWaitsForTheLoader) {
  ReferentSettings().exclusiveWaitTimeoutMs = 300;
  TReferentCollection& foos = Table("Foos");
  // The loader goes on once the destroyer's time-out has been reported.
  EXPECT_EQ((Strings{"loaded", "destroyer passed"}),
            LoadWhileDestroying(foos, 0, {}, [this](const Strings&) { return HasReport(445); }));
  EXPECT_EQ((std::vector<int32_t>{445}), ErrorCodes());
}

// A destroyer that may not let other tasks run (no-switch mode) cannot wait
// for another task's loader: its Free reports 372 and raises, the
// collection stays whole, and it is freed once the load has ended.
TEST_F(RefLoadDestroyTest, ADestroyerInNoSwitchModeRefusesWith372WhileAnotherTaskLoads) {
  TableProvider().records = {1, 2};
  TReferentCollection* foos = NewNamed("Freed");
  foos->SetDataProvider(&TableProvider(), false);
  int32_t code = 0;
  const auto destroy = [&] {
    SetNoSwitchMode(true);
    try {
      foos->Free();
    } catch (const EBaseReferentException& e) {
      code = e.Code();
    }
    SetNoSwitchMode(false);
  };
  // The loader stays in its load until the destroyer has passed, however
  // late a loaded machine lets the destroyer run.
  const auto destroyerPassed = [](const Strings& steps) { return !steps.empty(); };
  EXPECT_EQ((Strings{"destroyer passed", "loaded"}), LoadWhileDestroying(*foos, 0, destroy, destroyerPassed));
  EXPECT_EQ(372, code);
  EXPECT_EQ(
      "Exclusive mode was requested (Destroying) for collection Freed in \"no switch\" mode, Task=test task",
      TextOf(372));
  EXPECT_EQ((Idents{1, 2}), IdentsOf(*foos));
  EXPECT_TRUE(foos->Loaded());
  EXPECT_LT(MillisecondsToFree(foos), static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs));
}

// A table whose reading, inside the load's exclusive section, first runs
// `whileReading`.
class TPausingTable : public TProviderDouble {
 public:
  TPausingTable() : TProviderDouble(true) {}
  bool First() override {
    if (whileReading) whileReading();
    return TProviderDouble::First();
  }
  std::function<void()> whileReading;
};

// A Free from another task during a load that lasts longer than the
// exclusive time-out and one more: the destroyer reports each time-out that
// passes (445, logged) and destroys the collection only once the loader has
// left it. The load is one from the provider or one made by BeginLoading and
// EndLoading themselves; the destroyer's wait lets the loader run also where
// the task library's short sleeps do not switch tasks. The clock is the
// test's: the loader moves it past a time-out once the destroyer waits, and
// goes on once that time-out has been reported.
TEST_F(RefLoadDestroyTest, AFreeDuringALoadLongerThanTheTimeOutsWaitsForTheLoaderToLeave) {
  struct Case {
    const char* what;
    bool fromProvider;
    uint32_t systemSleepMs;
  };
  const Case cases[] = {
      {"LoadFromProvider", true, 0},
      {"BeginLoading and EndLoading", false, 0},
      {"LoadFromProvider, short sleeps that do not switch", true, 20},
      {"BeginLoading and EndLoading, short sleeps that do not switch", false, 20},
  };
  struct FreedUnderItsLoader {};
  FakeTicks ticks;
  ReferentSettings().exclusiveWaitTimeoutMs = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Watchdog watchdog(std::chrono::seconds(20), "a destroyer and a loader wait for each other");
    Errors().Reset();
    Lib().SetSystemSleepTime(c.systemSleepMs);
    TOwned<TPausingTable> owned(new TPausingTable());
    TPausingTable& table = *owned;
    table.records = {1, 2};
    TReferentCollection* foos = NewNamed("Freed");
    foos->SetDataProvider(&table, false);
    std::atomic<bool> inside = false, destroying = false;
    foos->AddNotifyProc(0, &NoteDestroying, &destroying);
    // The destroyer starts its wait, without letting other tasks run, right
    // after announcing the destruction.
    const auto outlastTwoTimeOuts = [&] {
      inside = true;
      while (!destroying) LetOthersRun();
      const auto freed = [this] {
        int32_t index = 0;
        return !Manager().Find("Freed", index);
      };
      for (int32_t reported = 1; reported <= 2; ++reported) {
        ticks.Advance(static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs) + 1);
        while (ReportCount(445) < reported && !freed()) LetOthersRun();
        if (freed()) throw FreedUnderItsLoader();
      }
    };
    Strings steps;
    const int32_t loader = Lib().Start(
        [&] {
          try {
            if (c.fromProvider) {
              table.whileReading = outlastTwoTimeOuts;
              foos->LoadFromProvider(true);
            } else {
              foos->BeginLoading(lkLocal);
              outlastTwoTimeOuts();
              foos->AddNew(1);
              foos->EndLoading(lkLocal);
            }
            steps.push_back("loaded");
          } catch (const FreedUnderItsLoader&) {
            steps.push_back("freed under its loader");
          }
        },
        "loader");
    Lib().Run(
        [&] {
          while (!inside) LetOthersRun();
          foos->Free();
          steps.push_back("freed");
        },
        "destroyer");
    Lib().Join(loader);
    Lib().SetSystemSleepTime(0);
    EXPECT_EQ((Strings{"loaded", "freed"}), steps);
    EXPECT_EQ(2, ReportCount(445));
  }
}

// Loads nest; EndLoading ends only a load its own task began; a failure
// that keeps a load from its EndLoading ends it with the framework's load;
// a task or thread that ended while loading loads nothing any more. Whether
// another task loads is seen from an ordinary thread after each step, and
// every collection is then freed from another task without a wait.
TEST_F(RefLoadTest, ALoadCountsFromItsBeginLoadingToItsEndLoading) {
  struct Case {
    const char* what;
    std::function<void(TReferentCollection&, const std::function<void()>& look)> steps;
    std::vector<bool> loading;
  };
  const auto begin = [](TReferentCollection& c) { c.BeginLoading(lkLocal); };
  const auto end = [](TReferentCollection& c) { c.EndLoading(lkLocal); };
  const Case cases[] = {
      {"nested loads",
       [&](TReferentCollection& c, const std::function<void()>& look) {
         Lib().Run([&] {
           begin(c);
           look();
           begin(c);
           look();
           end(c);
           look();
           end(c);
           look();
         });
       },
       {true, true, true, false}},
      {"an EndLoading without its BeginLoading",
       [&](TReferentCollection& c, const std::function<void()>& look) {
         Lib().Run([&] {
           end(c);
           look();
           begin(c);
           look();
           end(c);
           look();
         });
       },
       {false, true, false}},
      {"a provider load that fails with raise",
       [&](TReferentCollection& c, const std::function<void()>& look) {
         TOwned<TPausingTable> owned(new TPausingTable());
         TPausingTable& table = *owned;
         table.whileReading = [&] {
           look();
           throw Exception("table gone");
         };
         c.SetDataProvider(&table, false);
         EXPECT_NE("", FailureOf([&] { c.LoadFromProvider(true); }));
         c.SetDataProvider(nullptr, false);
         look();
       },
       {true, false}},
      {"a task that ends while loading",
       [&](TReferentCollection& c, const std::function<void()>& look) {
         Lib().Run([&] {
           begin(c);
           look();
         });
         look();
       },
       {true, false}},
      {"an ordinary thread that ends while loading",
       [&](TReferentCollection& c, const std::function<void()>& look) {
         std::thread([&] {
           begin(c);
           look();
         }).join();
         look();
       },
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReferentCollection* foos = NewNamed("Foos");
    std::vector<bool> loading;
    c.steps(*foos, [&] { std::thread([&] { loading.push_back(foos->LoadingByOtherTask()); }).join(); });
    EXPECT_EQ(c.loading, loading);
    EXPECT_LT(MillisecondsToFree(foos), static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs));
  }
}

// An ordinary thread that ended inside a load it did not end leaves that
// load behind; the next thread, which often gets the same thread id, loads
// as a thread of its own: a Free from a task waits for its load to end
// instead of destroying the collection under it. A round whose two threads
// got different ids shows nothing and is passed over.
TEST_F(RefLoadTest, ALoaderIsCountedWhateverIdAnEndedThreadHad) {
  const Watchdog watchdog(std::chrono::seconds(20), "a destroyer and a loader wait for each other");
  // How long the loader gives a destroyer that does not wait to be done.
  constexpr auto kFreeTime = std::chrono::milliseconds(300);
  int32_t roundsWithTheSameId = 0;
  for (int32_t round = 0; round < 5 && roundsWithTheSameId < 2; ++round) {
    TReferentCollection* foos = NewNamed("Freed");
    std::thread::id endedId;
    std::thread([&] {
      endedId = std::this_thread::get_id();
      foos->BeginLoading(lkLocal);
    }).join();
    std::atomic<bool> sameId = false, inside = false, destroying = false, freed = false;
    foos->AddNotifyProc(0, &NoteDestroying, &destroying);
    Strings steps;
    std::thread loader([&] {
      sameId = std::this_thread::get_id() == endedId;
      if (sameId) foos->BeginLoading(lkLocal);
      inside = true;
      if (!sameId) return;
      while (!destroying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto start = std::chrono::steady_clock::now();
      while (!freed && std::chrono::steady_clock::now() - start < kFreeTime)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (freed) {
        steps.push_back("freed under its loader");
        return;
      }
      // The waiting destroyer asks who loads, under the collection's lock
      // of its lists, after its last change of the collection: asking here
      // too orders this thread's steps after those changes.
      EXPECT_FALSE(foos->LoadingByOtherTask());
      foos->AddNew(1);
      foos->EndLoading(lkLocal);
      steps.push_back("loaded");
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!sameId) {
      loader.join();
      MillisecondsToFree(foos);
      continue;
    }
    ++roundsWithTheSameId;
    Lib().Run(
        [&] {
          foos->Free();
          freed = true;
        },
        "destroyer");
    loader.join();
    steps.push_back("freed");
    EXPECT_EQ((Strings{"loaded", "freed"}), steps);
  }
  if (roundsWithTheSameId == 0) GTEST_SKIP() << "no thread got the id of the thread that ended before it";
}

TEST_F(RefLoadDestroyTest, FreeingACollectionWaitsForItsLoader) {
  TableProvider().records = {1, 2};
  TReferentCollection* foos = testing::NewFooCollection();
  foos->SetName("Freed");
  foos->SetDataProvider(&TableProvider(), false);
  EXPECT_EQ((Strings{"loaded", "destroyer passed"}),
            LoadWhileDestroying(*foos, 50, [foos] { foos->Free(); }));
  EXPECT_TRUE(ErrorCodes().empty());
  int32_t index = 0;
  EXPECT_FALSE(Manager().Find("Freed", index));
}

// A load whose start fails (a notification procedure of kind 12 that the
// error library lets raise, the process-wide blob interface listing the
// blob names) is over all the same: a later Free from another task does not
// wait for it.
TEST_F(RefLoadTest, ALoadWhoseStartFailsLeavesNoLoaderForAFreeToWaitFor) {
  class TBrokenBlobNames : public TItemSaveLoadDouble {
   public:
    void ListBlobNames(TReferentCollection&, TStringList&) override { throw Exception("no blob names"); }
  };
  struct Case {
    const char* what;
    bool remote;
    bool brokenBlobNames;
    std::function<void(TReferentCollection&)> load;
  };
  const Case cases[] = {
      {"provider load", false, false, [](TReferentCollection& c) { c.LoadFromProvider(true); }},
      {"provider load without raise", false, false,
       [](TReferentCollection& c) { c.LoadFromProvider(false); }},
      {"server load", true, false, [](TReferentCollection& c) { c.LoadFromServer(true, "test"); }},
      {"blob names", false, true, [](TReferentCollection& c) { c.LoadFromProvider(true); }},
  };
  ExceptErrors({452});
  for (const Case& c : cases) {
    if (c.remote) SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    TReferentCollection* foos = NewNamed("Foos");
    SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
    if (c.remote) {
      foos->SetRemoteSource(true);
    } else {
      foos->SetDataProvider(&TableProvider(), false);
    }
    if (c.brokenBlobNames) {
      SetBlobSaveLoadIntf(MakeRef<TBrokenBlobNames>());
    } else {
      foos->AddNotifyProc(0, &RefuseLoadStart, nullptr);
    }
    EXPECT_NE("", FailureOf([&] { c.load(*foos); })) << c.what;
    SetBlobSaveLoadIntf(nullptr);
    EXPECT_LT(MillisecondsToFree(foos), static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs))
        << c.what;
  }
}

TEST_F(RefLoadTest, AnItemBeingEditedIsNotChangedByALoad) {
  TReferentCollection& foos = Watched("Foos");
  TFoo& item = *static_cast<TFoo*>(foos.AddNew(1));
  item.Name = "loaded";
  TStringStream stream(NetObjectToString(foos));
  item.Name = "edited";
  Lib().Run([&] {
    item.SetEditing(true);
    foos.LoadFromStream(stream, false);
    item.SetEditing(false);
  });
  EXPECT_EQ("edited", item.Name);
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_FALSE(item.IsInRPCMode());
  EXPECT_EQ("Update notification received in collection TFoos, while item TFoo #1(1) was being updated",
            TextOf(417));
  EXPECT_EQ((std::vector<Notice>{{'b', 1, noServerWrite, nkItemModified}}), NoticesAbout(1));
}

// New items of a stream that go between present ones are whole items: each
// knows its collection.
TEST_F(RefLoadTest, NewItemsBetweenPresentOnesAreWholeItems) {
  TReferentCollection& foos = Watched("Foos");
  TStringStream stream(Snapshot(foos, {1, 3, 5}));
  for (int32_t ident : {2, 4}) foos.AddNew(ident);
  Lib().Run([&] { foos.LoadFromStream(stream, false); });
  EXPECT_EQ((Idents{1, 3, 5}), IdentsOf(foos));
  for (int32_t ident : {1, 3, 5}) {
    TFoo& item = FooOf(foos, ident);
    EXPECT_EQ("item " + std::to_string(ident), item.Name);
    EXPECT_EQ(&foos, item.Collection());
  }
}

// New items of a stream load (between present ones) are out of other tasks'
// sight until the reader comes to them: while the loader lets other tasks
// run, another task's lookups by ident (plain and waiting), walks,
// deletions by ident and insertions meet the collection as a load that
// adds each item as it comes leaves it, and nothing is announced or deleted
// from storage for an item never read. The stream comes from a file.
TEST_F(RefLoadTest, NewItemsOfALoadMeetOtherTasksAsOneByOne) {
  const Watchdog watchdog(std::chrono::seconds(20), "a loader and another task wait for each other");
  const ScopedTempDir dir;
  Idents all;
  for (int32_t ident = 1; ident <= 100; ++ident) all.push_back(ident);
  // Item by item as a walk finds it: the ident, and "?" for a blank item.
  const auto walk = [](TReferentCollection& foos) {
    std::string seen;
    for (int32_t i = 0; i < foos.Count(); ++i) {
      auto* item = static_cast<TFoo*>(foos.ItemIntfAt(i)->ItemObject());
      seen += std::to_string(item->GetIdent()) + (item->Name.empty() ? "? " : " ");
    }
    return seen;
  };
  std::string readUpTo50;
  for (int32_t ident = 1; ident <= 50; ++ident) readUpTo50 += std::to_string(ident) + " ";
  struct Case {
    std::string what;
    std::function<std::string(TReferentCollection&)> look;  // what the other task sees
    std::string seen;
    std::string item60;  // its name after the load
  };
  const Case cases[] = {
      {"lookups by ident",
       [](TReferentCollection& foos) {
         const auto name = [](TReferentItem* item) {
           return item ? "\"" + static_cast<TFoo*>(item)->Name + "\" " : std::string("none ");
         };
         IReferentItem* byInterface = foos.ItemIntfByIdent(60);
         return name(foos.ItemByIdentRef(60)) + name(byInterface ? byInterface->ItemObject() : nullptr) +
                name(foos.FindItemWait(60, false)) + name(FindReferentItem(&foos, 70, false));
       },
       "none none none none ", "item 60"},
      {"a walk", walk, readUpTo50 + "100 ", "item 60"},
      {"deletions by ident",
       [](TReferentCollection& foos) {
         foos.DeleteIdent(60);
         foos.DeleteIdents(std::vector<int32_t>{70, 80});
         return std::string();
       },
       "", "item 60"},
      // The stream's item 60 then meets an item of that ident, as it would
      // one by one (381, the stream's item ignored).
      {"an insertion",
       [](TReferentCollection& foos) {
         auto* added = static_cast<TFoo*>(foos.AddNew(60));
         if (!added) return std::string("refused");
         added->Name = "added meanwhile";
         return std::string();
       },
       "", "added meanwhile"},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    notices_.clear();
    TReferentCollection& foos = Watched("Foos" + std::to_string(number++));
    {
      const std::string snapshot = Snapshot(foos, all);
      TFileStream file(dir / "foos", fmCreate);
      file.WriteBuffer(snapshot.data(), static_cast<int32_t>(snapshot.size()));
    }
    for (int32_t ident : {1, 50, 100}) static_cast<TFoo*>(foos.AddNew(ident))->Name = "old";
    auto storage = MakeRef<TItemSaveLoadDouble>();
    foos.SetSaveLoadIntf(storage);
    TReferentItem& held = FooOf(foos, 50);
    std::string seen = "not looked";
    // Item 50 in RPC mode stops the loader after item 49, until this task
    // lets it go and looks.
    const int32_t other = Lib().Start(
        [&] {
          held.EnterRPCMode(false, "test");
          for (TFoo* last = nullptr; !last || last->Name != "item 49";
               last = static_cast<TFoo*>(foos.ItemByIdentRef(49)))
            TaskSleep(1);
          held.LeaveRPCMode();
          seen = c.look(foos);
        },
        "other");
    Lib().Run(
        [&] {
          TFileStream file(dir / "foos", fmOpenRead);
          foos.LoadFromStream(file, false);
        },
        "loader");
    Lib().Join(other);
    EXPECT_EQ(c.seen, seen) << c.what;
    EXPECT_EQ(all, IdentsOf(foos)) << c.what;
    for (int32_t ident : all) {
      const std::string name = ident == 60 ? c.item60 : "item " + std::to_string(ident);
      EXPECT_EQ(name, FooOf(foos, ident).Name) << c.what;
    }
    EXPECT_TRUE(NoticesOfKind(nkItemDeleted).empty()) << c.what;
    EXPECT_EQ(0, std::count(storage->calls.begin(), storage->calls.end(), "DeleteItem")) << c.what;
    EXPECT_EQ(0, foos.RPCList().Count()) << c.what;
    foos.SetSaveLoadIntf(nullptr);
  }
}

// The loader's own task finds no item that a stream load has not come to
// yet: a notification procedure that runs during the load (here the one for
// an item being edited, 417) looks items further on up, and gets none at
// once, also from a lookup that waits, which must not wait for the loader
// itself.
TEST_F(RefLoadTest, TheLoadersOwnLookupsFindNoItemNotReadYet) {
  ReferentSettings().rpcWaitTimeoutMs = 300;  // a wait for the loader itself ends in 447
  TReferentCollection& foos = Watched("Foos");
  Idents all;
  for (int32_t ident = 1; ident <= 100; ++ident) all.push_back(ident);
  TStringStream stream(Snapshot(foos, all));
  for (int32_t ident : {1, 50, 100}) static_cast<TFoo*>(foos.AddNew(ident))->Name = "old";
  struct Look {
    std::string seen = "nothing";
  } look;
  foos.AddNotifyProc(
      0,
      [](TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t, int32_t,
         void* owner) {
        if (ident != 50) return;
        const auto name = [](TReferentItem* item) {
          return item ? "\"" + static_cast<TFoo*>(item)->Name + "\" " : std::string("none ");
        };
        std::string& seen = static_cast<Look*>(owner)->seen;
        seen = name(collection.ItemByIdentRef(60));
        seen += name(collection.FindItemWait(60, false));
        seen += name(FindReferentItem(&collection, 70, false));
      },
      &look);
  Lib().Run([&] {
    FooOf(foos, 50).SetEditing(true);
    foos.LoadFromStream(stream, false);
    FooOf(foos, 50).SetEditing(false);
  });
  EXPECT_EQ("none none none ", look.seen);
  EXPECT_EQ(all, IdentsOf(foos));
  EXPECT_EQ("item 60", FooOf(foos, 60).Name);
  EXPECT_EQ("", TextOf(447));
}

// A collection class with its own AddNew, which notes what it is asked and
// refuses ident 15. It declares no class information of its own: it counts
// as a TReferentCollection.
class TRefusingFoos : public TReferentCollection {
 public:
  TRefusingFoos() { SetItemClass(&TFoo::StaticClassInfo()); }
  Idents asked;
  TIdentItem* AddNew(int32_t ident) override {
    asked.push_back(ident);
    return ident == 15 ? nullptr : TReferentCollection::AddNew(ident);
  }
};

// The same, with its class information.
class TDeclaredRefusingFoos : public TRefusingFoos {
  QX_DECLARE_CLASS()
  TDeclaredRefusingFoos() = default;
};

const TClassInfo& TDeclaredRefusingFoos::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TDeclaredRefusingFoos>("TDeclaredRefusingFoos", TReferentCollection::StaticClassInfo())
          .Factory<>());
  return info;
}

// A collection class with its own AddNew has it called for every new item
// of a stream, also for those that go between present ones, whether it
// declares its class information or not.
TEST_F(RefLoadTest, NewItemsBetweenPresentOnesComeFromTheClassesOwnAddNew) {
  TReferentCollection& source = AddCollection("Source");
  Idents all;
  for (int32_t ident = 10; ident <= 20; ++ident) all.push_back(ident);
  const std::string stream = Snapshot(source, all);
  TOwned<TRefusingFoos> undeclared(new TRefusingFoos);
  TOwned<TRefusingFoos> declared(new TDeclaredRefusingFoos);
  for (TRefusingFoos* foos : {undeclared.get(), declared.get()}) {
    SCOPED_TRACE(foos->ClassName());
    foos->SetName("Foos");
    foos->TReferentCollection::AddNew(10);
    foos->TReferentCollection::AddNew(20);
    Lib().Run([&] { NetObjectFromString(foos, stream); });
    EXPECT_EQ((Idents{11, 12, 13, 14, 15, 16, 17, 18, 19}), foos->asked);
    EXPECT_EQ((Idents{10, 11, 12, 13, 14, 16, 17, 18, 19, 20}), IdentsOf(*foos));
    foos->SetName("");
  }
}

// An item whose value, when the reader changes it, lets the other tasks
// run, as a network or database stream or a contended section does.
class TWaitingFoo : public TReferentItem {
  QX_DECLARE_CLASS()
  explicit TWaitingFoo(int32_t ident) : TReferentItem(ident) {}
  int32_t GetValue() const { return value; }
  void SetValue(int32_t to) {
    if (std::exchange(value, to) != to) SwitchTask();
  }
  int32_t value = 0;
};

const TClassInfo& TWaitingFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TWaitingFoo>("TWaitingFoo", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Value", &TWaitingFoo::GetValue, &TWaitingFoo::SetValue));
  return info;
}

// A stream of 2n items loaded into a collection holding every other one,
// whose reading lets another task run at each new item: the slots move in
// proportion to the items, as they do without waits (four times the items,
// about four times the moves), where one by one they move in proportion to
// the items squared.
TEST_F(RefLoadTest, ALoadThatWaitsAtEachItemMovesSlotsInProportionToItsItems) {
  const auto movesOfLoad = [this](int32_t held) {
    TReferentCollection& foos = AddCollection("Foos" + std::to_string(held));
    foos.SetItemClass(&TWaitingFoo::StaticClassInfo());
    const auto add = [&foos](int32_t ident) {
      static_cast<TWaitingFoo*>(foos.AddNew(ident))->value = ident + 1;
    };
    for (int32_t ident = 0; ident < 2 * held; ++ident) add(ident);
    TStringStream stream(NetObjectToString(foos));
    foos.FreeAll();
    for (int32_t i = 0; i < held; ++i) add(2 * i);
    std::atomic<bool> loading = true;
    int32_t turns = 0;
    const int32_t other = Lib().Start([&] {
      for (; loading; ++turns) SwitchTask();
    });
    const int64_t before = foos.SlotMoves();
    Lib().Run([&] {
      foos.LoadFromStream(stream, false);
      loading = false;
    });
    Lib().Join(other);
    EXPECT_EQ(2 * held, foos.Count());
    EXPECT_GE(turns, held);  // the other task ran during the load
    for (int32_t i = 0; i < foos.Count(); ++i)
      EXPECT_EQ(i + 1, static_cast<TWaitingFoo*>(foos.GetItem(i))->value);
    return foos.SlotMoves() - before;
  };
  const int64_t small = movesOfLoad(5000);
  const int64_t large = movesOfLoad(20000);
  EXPECT_LE(large, 8 * 2 * 20000);
  EXPECT_LE(large, 5 * small);
}

// A table whose reading lets the other tasks run at each record, as a
// database table does.
class TWaitingTable : public TProviderDouble {
 public:
  TWaitingTable() : TProviderDouble(true) {}
  bool Next() override {
    SwitchTask();
    return TProviderDouble::Next();
  }
};

// A reload of a collection of the n even idents of 1..2n from a table of
// the multiples of 4 and every odd ident: n new items go in between present
// ones, n/2 present ones go out, and another task runs at each record. The slots move in proportion
// to the records (four times the records, about four times the moves),
// where one by one they move in proportion to their square; the other
// task's lookups find each record's item as soon as it has been read.
TEST_F(RefLoadTest, ATableReloadThatWaitsAtEachRecordMovesSlotsInProportionToItsRecords) {
  const auto movesOfReload = [this](int32_t held) {
    TReferentCollection& foos = AddCollection("Foos" + std::to_string(held));
    TOwned<TWaitingTable> table(new TWaitingTable());
    foos.SetDataProvider(table.get(), false);
    for (int32_t i = 1; i <= held; ++i) foos.AddNew(2 * i);
    for (int32_t ident = 1; ident <= 2 * held; ++ident)
      if (ident % 4 != 2) table->records.push_back(ident);
    std::atomic<bool> loading = true;
    int32_t turns = 0;
    int32_t missed = 0;
    const int32_t other = Lib().Start([&] {
      for (; loading; ++turns) {
        // The record the table is at (past the first: the load has begun)
        // has been read when the table moves on.
        const size_t at = table->current;
        if (at > 0 && at < table->records.size() && !foos.ItemByIdentRef(table->records[at])) ++missed;
        SwitchTask();
      }
    });
    const int64_t before = foos.SlotMoves();
    Lib().Run([&] {
      foos.LoadFromProvider(true);
      loading = false;
    });
    Lib().Join(other);
    foos.SetDataProvider(nullptr, false);
    EXPECT_EQ(table->records, IdentsOf(foos));
    EXPECT_GE(turns, held);  // the other task ran during the load
    EXPECT_EQ(0, missed);
    return foos.SlotMoves() - before;
  };
  const int64_t small = movesOfReload(3000);
  const int64_t large = movesOfReload(12000);
  EXPECT_LE(large, 8 * 3 * 12000);
  EXPECT_LE(large, 5 * small);
}

// A table that has a holder take an item as the reading moves past the
// record at `takeAt`, as another task may while a database table's reading
// lets it run.
class THoldingTable : public TProviderDouble {
 public:
  THoldingTable() : TProviderDouble(true) {}
  bool Next() override {
    if (holder && current == takeAt) holder->Take();
    return TProviderDouble::Next();
  }
  RPCHoldingTask* holder = nullptr;
  size_t takeAt = 0;
};

// Tracked items 1 to 3 in `foos`, which reads `table`: records 1 and 2.
void ReadOverHoldingTable(TReferentCollection& foos, THoldingTable& table) {
  foos.SetItemClass(&testing::TTrackedFoo::StaticClassInfo());
  for (int32_t ident : {1, 2, 3}) foos.AddNew(ident);
  table.records = {1, 2};
  foos.SetDataProvider(&table, false);
}

// An item that a table no longer holds, which another task took into RPC
// mode (as a stream's reader or writer or an event's sender does) while the
// reading of the table let it run, is neither freed nor taken out under
// that task: the load waits for the hold to end, and gives up past the RPC
// wait time-out (447) with the item kept.
TEST_F(RefLoadTest, AnItemATableNoLongerHoldsIsFreedOnlyOnceAnotherTasksHoldEnds) {
  const Watchdog watchdog(std::chrono::seconds(20), "a loader and a holder wait for each other");
  struct Case {
    const char* what;
    uint32_t holdMs;  // 0: until the load is over
    int32_t code;
    Idents items;
  };
  const Case cases[] = {
      {"the hold ends in time", 50, 0, {1, 2}},
      {"the hold outlasts the RPC wait", 0, 447, {1, 2, 3}},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReferentCollection& foos = Watched("Foos" + std::to_string(number++));
    TOwned<THoldingTable> table(new THoldingTable());
    ReadOverHoldingTable(foos, *table);
    RPCHoldingTask holder(Lib(), foos, 3, c.holdMs);
    table->holder = &holder;
    const int32_t code = CodeOf([&] { foos.LoadFromProvider(true); }, "loader");
    holder.Join();
    foos.SetDataProvider(nullptr, false);
    EXPECT_TRUE(holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.items, IdentsOf(foos));
    EXPECT_EQ(0, foos.RPCList().Count());
  }
}

// A waiting lookup of a collection that a holder makes before it lets go of
// its item: the code it raised (0: none) and whether it found the item.
struct HolderLookup {
  int32_t code = -1;
  bool found = false;
  std::function<void()> Of(TReferentCollection& collection, int32_t ident) {
    return [this, &collection, ident] {
      try {
        found = collection.FindItemWait(ident, true) != nullptr;
        code = 0;
      } catch (const ProcessErrorException& e) {
        code = e.GetErrorCode();
      } catch (const EBaseReferentException& e) {
        code = e.Code();
      }
    };
  }
};

// A holder of an item that a table reload or a zap drops makes, before it
// lets go, a waiting lookup of the same collection. The reload and the zap
// wait for the hold holding nothing the lookup needs: both sides go through
// at once, and the item goes once the hold ends, well within the RPC wait
// time-out.
TEST_F(RefLoadTest, AHolderThatLooksUpBeforeItLetsGoStallsNoReloadOrZap) {
  const Watchdog watchdog(std::chrono::seconds(30), "a loader and a holder wait for each other");
  ReferentSettings().rpcWaitTimeoutMs = 5000;
  ReferentSettings().exclusiveWaitTimeoutMs = 10000;
  struct Case {
    const char* what;
    bool zap;
    Idents items;
  };
  const Case cases[] = {
      {"a table reload", false, {1, 2}},
      {"a zap", true, {}},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReferentCollection& foos = Watched("Foos" + std::to_string(number++));
    TOwned<THoldingTable> table(new THoldingTable());
    ReadOverHoldingTable(foos, *table);
    RPCHoldingTask holder(Lib(), foos, 3, 20);
    HolderLookup lookup;
    holder.beforeLeaving = lookup.Of(foos, 1);
    uint32_t elapsed = 0;
    const int32_t code = CodeOf(
        [&] {
          const uint32_t start = GetTickCount();
          if (c.zap) {
            holder.Take();
            foos.ZapTable(noLocal);
          } else {
            table->holder = &holder;
            foos.LoadFromProvider(true);
          }
          elapsed = GetTickCount() - start;
        },
        "loader");
    holder.Join();
    foos.SetDataProvider(nullptr, false);
    EXPECT_TRUE(holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, lookup.code);
    EXPECT_TRUE(lookup.found);
    EXPECT_LT(elapsed, 2500u);
    EXPECT_EQ(c.items, IdentsOf(foos));
    EXPECT_EQ(0, foos.RPCList().Count());
  }
}

// A table reload drops an item another task held as the reading came to it
// only when the table still lacks the item once the hold has ended: a
// holder that writes the item back meanwhile keeps it.
TEST_F(RefLoadTest, AHeldItemThatIsWrittenBackMeanwhileIsKeptByATableReload) {
  const Watchdog watchdog(std::chrono::seconds(20), "a loader and a holder wait for each other");
  TReferentCollection& foos = Watched("Foos");
  TOwned<THoldingTable> table(new THoldingTable());
  ReadOverHoldingTable(foos, *table);
  RPCHoldingTask holder(Lib(), foos, 3, 20);
  holder.beforeLeaving = [&] { FooOf(foos, 3).SaveToStorage(); };
  table->holder = &holder;
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromProvider(true); }, "loader"));
  holder.Join();
  foos.SetDataProvider(nullptr, false);
  EXPECT_FALSE(holder.LostUnderHold());
  EXPECT_EQ((Idents{1, 2, 3}), IdentsOf(foos));
  EXPECT_TRUE(NoticesOfKind(nkItemDeleted).empty());
}

// A table that has two holders take their items as the reading moves past
// its first record.
class TTwoHoldersTable : public TProviderDouble {
 public:
  TTwoHoldersTable() : TProviderDouble(true) {}
  bool Next() override {
    if (current == 0)
      for (RPCHoldingTask* holder : holders) holder->Take();
    return TProviderDouble::Next();
  }
  std::vector<RPCHoldingTask*> holders;
};

// Two items a table no longer holds were held by other tasks as the reading
// came to them; the reload drops them once the holds end. The deletion
// notification of the first one deletes the other (a cascade between items
// that name each other, looking the other up with a wait). The other item
// is deleted once: one before- and one after-notification of its deletion,
// and of its free.
TEST_F(RefLoadTest, AHeldItemDeletedFromAnotherDroppedItemsNotificationIsAnnouncedOnce) {
  const Watchdog watchdog(std::chrono::seconds(20), "a loader and holders wait for each other");
  ReferentSettings().rpcWaitTimeoutMs = 2000;
  TReferentCollection& foos = Watched("Foos");
  foos.SetItemClass(&testing::TTrackedFoo::StaticClassInfo());
  for (int32_t ident : {1, 2, 3, 4}) foos.AddNew(ident);
  TOwned<TTwoHoldersTable> table(new TTwoHoldersTable());
  table->records = {1, 2};
  foos.SetDataProvider(table.get(), false);
  RPCHoldingTask holder3(Lib(), foos, 3, 20);
  RPCHoldingTask holder4(Lib(), foos, 4, 20);
  table->holders = {&holder3, &holder4};
  // Whichever of the two goes first deletes the other.
  struct Cascade {
    bool done = false;
    static void Run(TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t,
                    int32_t kind, void* owner) {
      auto& cascade = *static_cast<Cascade*>(owner);
      if (kind != nkItemDeleted || (ident != 3 && ident != 4) || std::exchange(cascade.done, true)) return;
      if (TReferentItem* other = collection.FindItemWait(ident == 3 ? 4 : 3, true))
        other->Delete(false, true);
    }
  } cascade;
  foos.AddNotifyProc(0, &Cascade::Run, &cascade);
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromProvider(true); }, "loader"));
  holder3.Join();
  holder4.Join();
  foos.SetDataProvider(nullptr, false);
  foos.RemoveNotifyProcs(&cascade);
  EXPECT_TRUE(holder3.Took());
  EXPECT_TRUE(holder4.Took());
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  for (const int32_t ident : {3, 4}) {
    SCOPED_TRACE(ident);
    std::vector<std::pair<char, int32_t>> kinds;
    for (const Notice& n : NoticesAbout(ident)) kinds.emplace_back(n.list, n.kind);
    EXPECT_EQ((std::vector<std::pair<char, int32_t>>{
                  {'b', nkItemDeleted}, {'a', nkItemDeleted}, {'b', nkItemFreed}, {'a', nkItemFreed}}),
              kinds);
  }
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A tracked item whose Mark, as it is read, runs the hook once: a reading
// that lets other tasks run there.
class TMarkedFoo : public testing::TTrackedFoo {
  QX_DECLARE_CLASS()
  explicit TMarkedFoo(int32_t ident) : TTrackedFoo(ident) {}
  int32_t GetMark() const { return mark; }
  void SetMark(int32_t to) {
    mark = to;
    if (onMark) std::exchange(onMark, nullptr)();
  }
  int32_t mark = 0;
  static inline std::function<void()> onMark;
};

const TClassInfo& TMarkedFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TMarkedFoo>("TMarkedFoo", testing::TTrackedFoo::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Mark", &TMarkedFoo::GetMark, &TMarkedFoo::SetMark));
  return info;
}

// The stream form of items 1 and 2 with the Values base + 1 and base + 2,
// item 1 marked, which `foos` (of TMarkedFoo items) does not keep.
std::string MarkedStream(TReferentCollection& foos, int32_t base) {
  for (int32_t ident : {1, 2}) {
    auto* item = static_cast<TMarkedFoo*>(foos.AddNew(ident));
    item->Value = base + ident;
    item->mark = ident == 1 ? 1 : 0;
  }
  const std::string stream = NetObjectToString(foos);
  foos.FreeAll();
  return stream;
}

// Gives MarkedStream(foos, 10); `foos` then holds items 1 to 3 with the
// Values 1 to 3.
std::string MarkedMerge(TReferentCollection& foos) {
  foos.SetItemClass(&TMarkedFoo::StaticClassInfo());
  const std::string stream = MarkedStream(foos, 10);
  for (int32_t ident : {1, 2, 3}) static_cast<TFoo*>(foos.AddNew(ident))->Value = ident;
  return stream;
}

// Has the recording synchronizer of `foos` serve MarkedMerge(foos) as the
// server's version 5.
TRecordingSynchronizer& RefLoadTest::ServeMarkedMerge(TReferentCollection& foos) {
  TRecordingSynchronizer& sync = SyncOf(foos);
  sync.serverData = MarkedMerge(foos);
  sync.serverVersion = 5;
  return sync;
}

// An event of the server's version 6 that item `ident` of `foos` now has
// the Value `value`.
TOwned<TRefEventUserInfo> LaterItemEvent(TReferentCollection& foos, int32_t ident, int32_t value) {
  TOwned<TMarkedFoo> newer(new TMarkedFoo(ident));
  newer->Value = value;
  TOwned<TRefEventUserInfo> event(TRefEventUserInfo::Create(TRefEventUserInfo::StaticClassInfo(), &foos,
                                                            seItemModifiedWithProps, "B", ident, 0));
  event->DataVersion = 6;
  event->SetItemPayload(*newer);
  return event;
}

// A task that takes the items `idents` of `foos` into RPC mode as a stream
// merge reads item 1's mark, lets the merge go on once it holds them, and
// then runs `hold`, which lets go of them.
class RefLoadTest::MarkHolder {
 public:
  using Hold = std::function<void(const std::vector<TReferentItem*>& items)>;
  MarkHolder(const testing::SorvaneForTests& lib, TReferentCollection& foos, std::vector<int32_t> idents,
             Hold hold)
      : lib_(lib) {
    task_ = lib.Start(
        [this, &foos, idents = std::move(idents), hold = std::move(hold)] {
          while (!take_) LetOthersRun();
          std::vector<TReferentItem*> items;
          for (const int32_t ident : idents) items.push_back(foos.ItemByIdentRef(ident));
          for (TReferentItem* item : items) item->EnterRPCMode(false, "holder");
          holding_ = true;
          hold(items);
        },
        "holder");
    TMarkedFoo::onMark = [this] {
      take_ = true;
      while (!holding_) LetOthersRun();
    };
  }
  ~MarkHolder() { Join(); }
  MarkHolder(const MarkHolder&) = delete;
  MarkHolder& operator=(const MarkHolder&) = delete;

  // Waits for the holder to end and takes the hook off the mark.
  void Join() {
    if (task_ != 0) lib_.Join(std::exchange(task_, 0));
    TMarkedFoo::onMark = nullptr;
  }

  // Keeps `item` 20 milliseconds, letting the merge run, then lets go of it.
  static void LetGoSoon(TReferentItem& item) {
    for (const uint32_t start = GetTickCount(); GetTickCount() - start < 20;) LetOthersRun();
    item.LeaveRPCMode();
  }

 private:
  const testing::SorvaneForTests& lib_;
  std::atomic<bool> take_ = false, holding_ = false;
  int32_t task_ = 0;
};

// A stream merge, from a provider's stream or from the server, comes to an
// item that another task took into RPC mode while the reading let it run,
// and the holder makes a waiting lookup of the collection before it lets
// go. The merge passes over the item and deals with it once it has left
// the exclusive section and the hold has ended: both sides go through well
// within the RPC wait time-out, and the held item ends as the data says,
// modified or deleted (with a deletion's notifications). A hold that
// outlasts the RPC wait fails the load (447) with the held item as it was
// and nothing announced about it.
TEST_F(RefLoadTest, AHolderThatLooksUpBeforeItLetsGoStallsNoStreamMerge) {
  const Watchdog watchdog(std::chrono::seconds(60), "a merge and a holder wait for each other");
  ReferentSettings().exclusiveWaitTimeoutMs = 10000;
  struct Case {
    const char* what;
    bool fromServer;
    int32_t held;
    uint32_t holdMs;  // 0: until the load is over
    int32_t code;
  };
  const Case cases[] = {
      {"a provider's stream modifies the held item", false, 2, 20, 0},
      {"a provider's stream deletes the held item", false, 3, 20, 0},
      {"the server's data modifies the held item", true, 2, 20, 0},
      {"the server's data deletes the held item", true, 3, 20, 0},
      {"the hold outlasts the RPC wait", true, 2, 0, 447},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReferentSettings().rpcWaitTimeoutMs = c.code == 0 ? 5000 : 300;
    const std::string name = "Foos" + std::to_string(number++);
    TReferentCollection& foos = c.fromServer ? Remote(name) : Watched(name);
    const std::string data = MarkedMerge(foos);
    TOwned<TProviderDouble> streams(new TProviderDouble(false));
    if (c.fromServer) {
      SyncOf(foos).serverData = data;
      SyncOf(foos).serverVersion = 5;
    } else {
      streams->stream = data;
      foos.SetDataProvider(streams.get(), false);
    }
    RPCHoldingTask holder(Lib(), foos, c.held, c.holdMs);
    HolderLookup lookup;
    holder.beforeLeaving = lookup.Of(foos, 1);
    TMarkedFoo::onMark = [&holder] { holder.Take(); };
    notices_.clear();
    uint32_t elapsed = 0;
    const int32_t code = CodeOf(
        [&] {
          const uint32_t start = GetTickCount();
          if (c.fromServer)
            foos.LoadFromServer(true, "test");
          else
            foos.LoadFromProvider(true);
          elapsed = GetTickCount() - start;
        },
        "loader");
    holder.Join();
    TMarkedFoo::onMark = nullptr;
    foos.SetDataProvider(nullptr, false);
    EXPECT_TRUE(holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(0, foos.RPCList().Count());
    if (c.code != 0) {
      EXPECT_EQ(c.held, FooOf(foos, c.held).Value);
      EXPECT_TRUE(NoticesAbout(c.held).empty());
      continue;
    }
    EXPECT_EQ(0, lookup.code);
    EXPECT_TRUE(lookup.found);
    EXPECT_LT(elapsed, 2500u);
    EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
    EXPECT_EQ(11, FooOf(foos, 1).Value);
    EXPECT_EQ(12, FooOf(foos, 2).Value);
    EXPECT_EQ((std::vector<Notice>{{'b', 3, noRemoteEvent, nkItemDeleted},
                                   {'a', 3, noRemoteEvent, nkItemDeleted},
                                   {'b', 3, noLocal, nkItemFreed},
                                   {'a', 3, noLocal, nkItemFreed}}),
              NoticesAbout(3));
  }
}

// A merge that postponed an item another task held leaves the item to a
// stream load that came after it while it waited for the hold: the later
// load's data stays, the older data is not put over it.
TEST_F(RefLoadTest, APostponedItemKeepsTheDataOfALaterStreamLoad) {
  const Watchdog watchdog(std::chrono::seconds(20), "two loads and a holder wait for each other");
  TReferentCollection& foos = Remote();
  foos.SetItemClass(&TMarkedFoo::StaticClassInfo());
  const std::string later = MarkedStream(foos, 20);
  TRecordingSynchronizer& sync = ServeMarkedMerge(foos);
  int32_t laterCode = -1;
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    // At once, before the first load looks at the hold again.
    sync.serverData = later;
    sync.serverVersion = 6;
    try {
      foos.LoadFromServer(true, "later");
      laterCode = 0;
    } catch (const Exception&) {
      laterCode = 1;
    }
  });
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromServer(true, "first"); }, "loader"));
  holder.Join();
  EXPECT_EQ(0, laterCode);
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(21, FooOf(foos, 1).Value);
  EXPECT_EQ(22, FooOf(foos, 2).Value);
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A merge that postponed an item another task held leaves the item to a
// change the server announced after the merge's data: an item event of a
// later version, applied as the hold ends and before the merge comes back
// to the item, keeps its data, as it does when it comes after the load.
TEST_F(RefLoadTest, APostponedItemKeepsTheDataOfALaterItemEvent) {
  const Watchdog watchdog(std::chrono::seconds(20), "a load, a holder and an event wait for each other");
  TReferentCollection& foos = Remote();
  ServeMarkedMerge(foos);
  const TOwned<TRefEventUserInfo> event = LaterItemEvent(foos, 2, 32);
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    // At once, before the load looks at the hold again: the server's
    // change of the item after the version the load reads.
    foos.InternalProcessEvent(event->SenderName, *event);
  });
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromServer(true, "load"); }, "loader"));
  holder.Join();
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(11, FooOf(foos, 1).Value);
  EXPECT_EQ(6u, foos.GetDataVersion());
  EXPECT_EQ(32, FooOf(foos, 2).Value);
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A merge that postponed an item another task held keeps the version of a
// later item event applied to another item while it waited for the hold:
// the server's version the merge announces once it is done does not take
// the collection back.
TEST_F(RefLoadTest, AMergeThatPostponedAnItemKeepsTheVersionOfALaterEventMeanwhile) {
  const Watchdog watchdog(std::chrono::seconds(20), "a load, a holder and an event wait for each other");
  TReferentCollection& foos = Remote();
  ServeMarkedMerge(foos);
  const TOwned<TRefEventUserInfo> event = LaterItemEvent(foos, 1, 31);
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    // Once the merge has left the section: the server's change of
    // another item after the version the load reads.
    foos.InternalProcessEvent(event->SenderName, *event);
    items[0]->LeaveRPCMode();
  });
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromServer(true, "load"); }, "loader"));
  holder.Join();
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(31, FooOf(foos, 1).Value);
  EXPECT_EQ(12, FooOf(foos, 2).Value);
  EXPECT_EQ(6u, foos.GetDataVersion());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A holder of two items a stream merge postponed that lets go of one and
// looks it up before it lets go of the other does not stall with the merge:
// the merge reads the item handed over without waiting for the other hold.
TEST_F(RefLoadTest, AHolderOfTwoPostponedItemsThatLooksUpTheFirstItLetsGoStallsNoMerge) {
  const Watchdog watchdog(std::chrono::seconds(20), "a load and a holder wait for each other");
  ReferentSettings().rpcWaitTimeoutMs = 1500;
  TReferentCollection& foos = Remote();
  ServeMarkedMerge(foos);
  int32_t seenValue = 0;
  int32_t lookupCode = -1;
  // Item 2 the merge modifies, item 3 it deletes.
  MarkHolder holder(Lib(), foos, {2, 3}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    try {
      if (auto* found = static_cast<TFoo*>(foos.FindItemWait(2, true))) seenValue = found->Value;
      lookupCode = 0;
    } catch (const Exception&) {
      lookupCode = 1;
    }
    items[1]->LeaveRPCMode();
  });
  uint32_t elapsed = 0;
  const int32_t code = CodeOf(
      [&] {
        const uint32_t start = GetTickCount();
        foos.LoadFromServer(true, "load");
        elapsed = GetTickCount() - start;
      },
      "loader");
  holder.Join();
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, lookupCode);
  EXPECT_EQ(12, seenValue);
  EXPECT_LT(elapsed, 1000u);
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A merge that postponed an item another task held reads the item once the
// hold ends even when a later stream load began meanwhile and failed before
// it came to the item: that load dealt with nothing, and the item does not
// stay older than the data the merge went through with.
TEST_F(RefLoadTest, APostponedItemIsReadAfterALaterStreamLoadThatFailed) {
  const Watchdog watchdog(std::chrono::seconds(20), "two loads and a holder wait for each other");
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = ServeMarkedMerge(foos);
  int32_t laterCode = 0;
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    // At once, before the first load looks at the hold again: data
    // that cannot be read.
    sync.serverData = "not a component stream";
    sync.serverVersion = 6;
    try {
      foos.LoadFromServer(true, "later");
    } catch (const Exception&) {
      laterCode = 1;
    }
  });
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromServer(true, "first"); }, "loader"));
  holder.Join();
  EXPECT_EQ(1, laterCode);
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(11, FooOf(foos, 1).Value);
  EXPECT_EQ(12, FooOf(foos, 2).Value);
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A waiting lookup waits until a load is over: once a holder has let go of
// an item a stream merge postponed, a waiting lookup of the item, while the
// collection already claims the merge's version, finds the item as the
// merge leaves it, not as it was before.
TEST_F(RefLoadTest, AWaitingLookupAfterTheHoldFindsThePostponedItemAsTheMergeLeavesIt) {
  const Watchdog watchdog(std::chrono::seconds(20), "a load and a holder wait for each other");
  TReferentCollection& foos = Remote();
  ServeMarkedMerge(foos);
  int32_t seenValue = 0;
  TRefDataVersion seenVersion = 0;
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    if (auto* found = static_cast<TFoo*>(foos.FindItemWait(2, true))) {
      seenVersion = foos.GetDataVersion();
      seenValue = found->Value;
    }
  });
  EXPECT_EQ(0, CodeOf([&] { foos.LoadFromServer(true, "load"); }, "loader"));
  holder.Join();
  EXPECT_EQ(12, FooOf(foos, 2).Value);
  EXPECT_EQ(12, seenValue) << "seen at version " << seenVersion;
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A load from the server that fails announces no new version: when a held
// item the merge postponed outlasts the RPC wait (447), the other stations
// have not been told the collection changed (seCollectionModified) and the
// tasks waiting for the server's version have not been let go.
TEST_F(RefLoadTest, AMergeThatFailsOnAPostponedItemAnnouncesNoNewVersion) {
  const Watchdog watchdog(std::chrono::seconds(20), "a merge and a holder wait for each other");
  ReferentSettings().serverRole = true;
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = ServeMarkedMerge(foos);
  foos.SetDataVersion(4);
  foos.SetLoaded(true);
  RPCHoldingTask holder(Lib(), foos, 2, 0);
  TMarkedFoo::onMark = [&holder] { holder.Take(); };
  bool waitedFor = false;
  const int32_t waiter = Lib().Start(
      [&] {
        try {
          waitedFor = foos.WaitDataVersion(5, 100000, "test");
        } catch (...) {
        }
      },
      "waiter");
  const int32_t code = CodeOf([&] { foos.LoadFromServer(true, "load"); }, "loader");
  holder.Join();
  TMarkedFoo::onMark = nullptr;
  EXPECT_EQ(447, code);
  Strings types;
  for (const std::string& bytes : sync.sent) {
    TOwned<TRefEventUserInfo> event(new TRefEventUserInfo(nullptr));
    TStringStream stream(bytes);
    event->ReadFromStream(stream);
    types.push_back(SynchroEventTypeName(event->EventType));
  }
  EXPECT_EQ(0, std::count(types.begin(), types.end(), "seCollectionModified"));
  EXPECT_FALSE(waitedFor);
  foos.SignalVersionWaiters(false, true);
  Lib().Join(waiter);
}

// A task that begins to edit an item as a stream merge goes on waits for the
// load as before, and the load goes through: a holder of an item the merge
// postponed that, once it lets go, edits another item (for longer than the
// exclusive wait) does not fail the load with 445.
TEST_F(RefLoadTest, AnEditBegunAsTheHoldEndsDoesNotFailTheMerge) {
  const Watchdog watchdog(std::chrono::seconds(20), "a merge, a holder and an edit wait for each other");
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = ServeMarkedMerge(foos);
  foos.SetReadOnly(false);
  sync.serverReadOnly = false;
  std::atomic<bool> loaded = false;
  MarkHolder holder(Lib(), foos, {2}, [&](const std::vector<TReferentItem*>& items) {
    MarkHolder::LetGoSoon(*items[0]);
    // The user edits item 1 for a while.
    TFoo& edited = FooOf(foos, 1);
    edited.Edit(0);
    edited.LockForEdit(0);
    const uint32_t span = 2 * static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs);
    for (const uint32_t start = GetTickCount(); !loaded && GetTickCount() - start < span;) LetOthersRun();
    edited.SetEditing(false);
  });
  const int32_t code = CodeOf(
      [&] {
        foos.LoadFromServer(true, "load");
        loaded = true;
      },
      "loader");
  loaded = true;
  holder.Join();
  EXPECT_EQ(0, code);
  EXPECT_EQ(12, FooOf(foos, 2).Value);
  EXPECT_EQ(0, foos.RPCList().Count());
}

// ---------------------------------------------------------------------------
// Loads from the server

TEST_F(RefLoadTest, AServerLoadTakesItemsAndVersionAndKeepsItemsWhenNothingChanged) {
  ReferentSettings().serverRole = true;
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = SyncOf(foos);
  sync.serverData = Snapshot(foos, {1, 2});
  sync.serverVersion = 5;
  Lib().Run([&] { foos.LoadFromServer(false, "test"); });
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(5u, foos.GetDataVersion());
  EXPECT_TRUE(foos.Loaded());
  EXPECT_TRUE(foos.Synchronised());
  EXPECT_EQ((std::vector<Notice>{{'b', kNoIdent, lkServer, 12}, {'a', kNoIdent, lkServer, 12}}),
            NoticesOfKind(12));
  // The load is announced to the other stations (the sender's name is empty).
  ASSERT_EQ(1u, sync.sent.size());
  EXPECT_EQ(seCollectionLoaded, static_cast<uint8_t>(sync.sent[0].at(1)));
  // Nothing new on the server: the items stay, the version is the server's.
  sync.serverData.clear();
  sync.serverVersion = 8;
  Lib().Run([&] { foos.LoadFromServer(true, "test"); });
  EXPECT_EQ((Idents{1, 2}), IdentsOf(foos));
  EXPECT_EQ(8u, foos.GetDataVersion());
  ASSERT_EQ(2u, sync.requests.size());
  EXPECT_EQ(0u, sync.requests[0].localVersion);
  EXPECT_TRUE(sync.requests[0].wantFull);
  EXPECT_EQ(5u, sync.requests[1].localVersion);
  EXPECT_FALSE(sync.requests[1].wantFull);
  EXPECT_TRUE(ErrorCodes().empty());
}

TEST_F(RefLoadTest, AModificationIsBroadcastOnlyWhenDataWasThereAndTheVersionMoved) {
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = SyncOf(foos);
  sync.serverVersion = 5;
  Lib().Run([&] { foos.LoadFromServer(true, "first"); });  // no data before
  EXPECT_EQ(0u, foos.LastBroadcastVersion());
  Lib().Run([&] { foos.LoadFromServer(true, "same version"); });
  EXPECT_EQ(0u, foos.LastBroadcastVersion());
  sync.serverVersion = 6;
  Lib().Run([&] { foos.LoadFromServer(true, "new version"); });
  EXPECT_EQ(6u, foos.LastBroadcastVersion());
}

TEST_F(RefLoadTest, LockedIdentsGoToTheServerAndLocksEndUnlessItKeepsThem) {
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = SyncOf(foos);
  sync.serverData = Snapshot(foos, {2, 3, 5});
  sync.serverVersion = 1;
  Lib().Run([&] { foos.LoadFromServer(true, "load"); });
  ASSERT_FALSE(foos.ReadOnly());
  EXPECT_EQ("", sync.requests.back().lockedIdents);
  sync.serverData.clear();
  FooOf(foos, 2).SetLockedFlag();
  FooOf(foos, 5).SetLockedFlag();
  sync.serverKeepsLocks = true;
  Lib().Run([&] { foos.LoadFromServer(true, "keep"); });
  EXPECT_EQ(std::string("\x02\0\0\0\x05\0\0\0", 8), sync.requests.back().lockedIdents);
  EXPECT_EQ(2, foos.LockedItems());
  sync.serverKeepsLocks = false;
  notices_.clear();
  Lib().Run([&] { foos.LoadFromServer(true, "drop"); });
  EXPECT_EQ(std::string("\x02\0\0\0\x05\0\0\0", 8), sync.requests.back().lockedIdents);
  EXPECT_EQ(0, foos.LockedItems());
  EXPECT_FALSE(FooOf(foos, 2).IsLocked());
  EXPECT_EQ(
      (std::vector<Notice>{{'a', 2, noRemoteEvent, nkItemUnlocked}, {'a', 5, noRemoteEvent, nkItemUnlocked}}),
      NoticesOfKind(nkItemUnlocked));
}

TEST_F(RefLoadTest, AFailedServerLoadReports398AndKeepsTheLoadedFlag) {
  TReferentCollection& foos = Remote();
  TRecordingSynchronizer& sync = SyncOf(foos);
  sync.serverName = "SRV";
  sync.serverVersion = 3;
  Lib().Run([&] { foos.LoadFromServer(true, "load"); });
  sync.dataFails = true;
  EXPECT_EQ("server gone", FailureOf([&] { foos.LoadFromServer(true, "again"); }));
  EXPECT_EQ("Error loading collection TFoos from server SRV", TextOf(398));
  EXPECT_TRUE(foos.Loaded());
  EXPECT_FALSE(foos.LoadingByOtherTask());
}

TEST_F(RefLoadTest, AnItemThatFailsToLoadReports436AndOnlyToleratedErrorsLetTheLoadGoOn) {
  struct Case {
    bool tolerate;
    int32_t code;
    bool raises;
  };
  int32_t number = 0;
  for (const Case& c : {Case{false, 500, true}, Case{true, 500, false}, Case{true, 447, true}}) {
    TReferentCollection& foos = Remote("Mirror" + std::to_string(number++));
    TRecordingSynchronizer& sync = SyncOf(foos);
    sync.serverData = Snapshot(foos, {1, 2});
    sync.serverVersion = 2;
    // Items loaded from the server are saved to the local table, which
    // refuses item 1.
    TOwned<TRefusingTable> owned(new TRefusingTable());
    TRefusingTable& table = *owned;
    table.refusalCode = c.code;
    foos.SetDataProvider(&table, false);
    ReferentSettings().tolerateLoadingErrors = c.tolerate;
    const std::string failure = FailureOf([&] { foos.LoadFromServer(true, "load"); });
    EXPECT_EQ(c.raises, failure != "") << c.code << " " << failure;
    EXPECT_EQ(Format("Error loading item TFoo #1(1) from server  in collection TFoos, to rearaise=%d",
                     {c.raises ? 1 : 0}),
              TextOf(436))
        << c.code;
    // No item stays in RPC mode, where lookups would wait for it.
    EXPECT_EQ(0, foos.RPCList().Count()) << c.code;
    // Item 2 was loaded and saved only when the load went on.
    EXPECT_EQ(c.raises ? 0 : 1, std::count(table.calls.begin(), table.calls.end(), "Write(new)")) << c.code;
    foos.SetDataProvider(nullptr, false);
  }
}

TEST_F(RefLoadTest, TheBulkPreloadHookTakesOverALoadUnlessItIsStillRunning) {
  struct Case {
    uint8_t mode;
    bool leavesRunning;
    bool serverAsked;
  };
  static bool leaveRunning = false;
  static Strings servers;
  ReferentSettings().bulkPreloadHook = [](const std::string& server,
                                          const std::vector<TReferentCollection*>& list, bool& running) {
    servers.push_back(server + ":" + std::to_string(list.size()));
    running = leaveRunning;
  };
  int32_t number = 0;
  for (const Case& c :
       {Case{smRemote2, false, false}, Case{smRemote2, true, true}, Case{smRemote, false, true}}) {
    TReferentCollection& foos = Remote("Bulk" + std::to_string(number++));
    foos.SetSourceMode(c.mode);
    foos.SetDataVersion(3);  // a collection without a version is not preloaded
    SyncOf(foos).serverName = "SRV";
    servers.clear();
    leaveRunning = c.leavesRunning;
    ReferentSettings().bulkPreloadRunning = false;
    Lib().Run([&] { foos.LoadFromServer(false, "bulk"); });
    EXPECT_EQ((Strings{"SRV:1"}), servers) << number;
    EXPECT_EQ(c.serverAsked ? 1u : 0u, SyncOf(foos).requests.size()) << number;
    EXPECT_EQ(c.mode, foos.SourceMode());
  }
}

TEST_F(RefLoadTest, AVerifierThatDoubtsTheServersDataHasItReadAgain) {
  static Strings checks;
  ReferentSettings().postLoadVerifier = [](TReferentCollection& collection, const std::string&,
                                           const std::string& check, TRefDataVersion version) {
    checks.push_back(check + " v" + std::to_string(version) + " " + std::to_string(collection.Count()));
    collection.FreeAll();  // only a second read brings the items back
    return false;
  };
  TReferentCollection& foos = Remote();
  SyncOf(foos).serverData = Snapshot(foos, {1, 2});
  SyncOf(foos).serverVersion = 5;
  Lib().Run([&] { foos.LoadFromServer(true, "verify"); });
  EXPECT_EQ((Strings{"first check v5 2", "second check v5 2"}), checks);
}

TEST_F(RefLoadTest, AVersionWaitThatTimesOutReloadsFromTheServerFirst) {
  struct Case {
    TRefDataVersion serverVersion;
    bool reached;
  };
  for (const Case& c : {Case{3000, true}, Case{5, false}}) {
    TReferentCollection& foos = Remote("Wait" + std::to_string(c.serverVersion));
    TRecordingSynchronizer& sync = SyncOf(foos);
    sync.serverVersion = c.serverVersion;
    bool result = !c.reached;
    Lib().Run([&] { result = foos.WaitDataVersion(3000, 30, "test"); });
    EXPECT_EQ(c.reached, result) << c.serverVersion;
    EXPECT_EQ(1u, sync.requests.size()) << c.serverVersion;
    EXPECT_EQ(c.reached ? std::vector<int32_t>{} : std::vector<int32_t>{407}, ErrorCodes())
        << c.serverVersion;
  }
}

// ---------------------------------------------------------------------------
// Providers

TEST_F(RefLoadTest, AnAttachedProviderIsOpenedNamesTheCollectionAndIsFreedWithIt) {
  TOwned<TReferentCollection> unnamed(testing::NewFooCollection());
  auto* provider = new TProviderDouble(true);
  provider->open = false;
  const auto original = [](void*, int32_t, TObject*) {};
  provider->Callback = original;
  unnamed->OpenDataProvider(provider);
  EXPECT_EQ("Double", unnamed->Name());
  EXPECT_TRUE(provider->open);
  EXPECT_NE(static_cast<TProviderCallback>(original), provider->Callback);
  ASSERT_EQ(1, unnamed->BlobNames().Count());
  EXPECT_EQ("Photo", unnamed->BlobNames().Strings(0));
  ASSERT_NE(nullptr, FindNode(*provider, TFoo::StaticClassInfo()));
  unnamed->OpenDataProvider(nullptr);  // owned: freed (the sanitized build checks)
  EXPECT_EQ(nullptr, unnamed->DataProvider());
}

TEST_F(RefLoadTest, BlobNamesThatAreStoredPropertiesAreNoBlobs) {
  class TNamedBlobs : public TProviderDouble {
   public:
    TNamedBlobs() : TProviderDouble(true) {}
    void BlobFieldNames(TStringList& names) override { names.Add("name"); }
  };
  TOwned<TNamedBlobs> owned(new TNamedBlobs());
  TNamedBlobs& provider = *owned;
  TReferentCollection& foos = AddCollection("Foos");
  foos.SetDataProvider(&provider, false);
  foos.CheckDataProvider();
  EXPECT_EQ(0, foos.BlobNames().Count());
  foos.SetDataProvider(nullptr, false);
}

TEST_F(RefLoadTest, AProviderThatCannotOpenIsClosedAndTheAttachGoesOn) {
  class TUnopenable : public TProviderDouble {
   public:
    TUnopenable() : TProviderDouble(true) {}
    void SetOpen(bool value) override {
      if (value) throw Exception("no table");
      open = false;
    }
  };
  TReferentCollection& foos = AddCollection("Foos");
  auto* provider = new TUnopenable();
  provider->open = false;
  foos.OpenDataProvider(provider);
  EXPECT_EQ(provider, foos.DataProvider());
  EXPECT_FALSE(provider->open);
}

TEST_F(RefLoadTest, ForceCollectionWriteHandsTheProviderTheWholeCollection) {
  TOwned<TProviderDouble> owned(new TProviderDouble(false));
  TProviderDouble& streams = *owned;
  TReferentCollection& foos = AddCollection("Foos");
  foos.AddNew(4);
  foos.SetDataProvider(&streams, false);
  foos.ForceCollectionWrite(true);
  EXPECT_EQ(NetObjectToString(foos), streams.stream);
  foos.SetDataProvider(nullptr, false);
  EXPECT_THROW(foos.ForceCollectionWrite(true), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// Deferred collections

class RefDeferredTest : public RefLoadTest {
 protected:
  void SetUp() override {
    RefLoadTest::SetUp();
    ReferentSettings().serverRole = true;
    stores_ = &AddCollection("Stores");
    stores_->SetItemClass(&TStoreItem::StaticClassInfo());
    storage_ = MakeRef<TItemSaveLoadDouble>();
    stores_->SetSaveLoadIntf(storage_);
    // The store items keep the deferred data as their blob "Data".
    stores_->BlobNames().Add("Data");
    SetWellKnownName(7, "Deferred");
    deferred_ = &Remote("Deferred");
  }
  void TearDown() override {
    stores_->SetSaveLoadIntf(nullptr);
    RefLoadTest::TearDown();
  }

  TReferentCollection& Stores() { return *stores_; }
  TReferentCollection& Deferred() { return *deferred_; }
  TStoreItem& StoreItem() { return *static_cast<TStoreItem*>(Deferred().DeferredStoreItem()); }
  TItemSaveLoadDouble& Storage() { return *storage_; }

  // The server's data reread into the store item, then actualised.
  std::string Receive(const std::string& data, TRefDataVersion version) {
    TRecordingSynchronizer& sync = SyncOf(Deferred());
    sync.serverData = data;
    sync.serverVersion = version;
    return FailureOf([&] {
      Deferred().LoadFromServer(false, "test");
      Deferred().ActualizeDeferred(false);
    });
  }

 private:
  TReferentCollection* stores_ = nullptr;
  TReferentCollection* deferred_ = nullptr;
  Ref<TItemSaveLoadDouble> storage_;
};

TEST_F(RefDeferredTest, ADeferredCollectionLoadsFromTheBlobOfItsStoreItem) {
  const std::string data = Snapshot(Deferred(), {1, 2});
  Deferred().SetDeferredStore(&Stores());
  EXPECT_EQ(7, StoreItem().GetIdent());
  EXPECT_EQ("Deferred", StoreItem().name);
  EXPECT_EQ("", Receive(data, 4));
  EXPECT_EQ(4u, StoreItem().version);
  EXPECT_NE(0.0, StoreItem().received);
  EXPECT_EQ(data, Storage().blob);
  EXPECT_EQ((Idents{1, 2}), IdentsOf(Deferred()));
  EXPECT_EQ(4u, Deferred().GetDataVersion());
  EXPECT_TRUE(Deferred().Loaded());
  EXPECT_EQ((std::vector<Notice>{{'b', kNoIdent, lkServer, 12}, {'a', kNoIdent, lkServer, 12}}),
            NoticesOfKind(12));
  // The same version again leaves the collection as it is.
  notices_.clear();
  EXPECT_EQ("", Receive(data, 4));
  EXPECT_TRUE(NoticesOfKind(12).empty());
}

TEST_F(RefDeferredTest, AFailedActualisationLeavesTheCollectionNotLoaded) {
  const std::string data = Snapshot(Deferred(), {1, 2});
  Deferred().SetDeferredStore(&Stores());
  ASSERT_EQ("", Receive(data, 4));
  EXPECT_NE("", Receive(data.substr(0, data.size() - 4), 5));
  EXPECT_FALSE(Deferred().Loaded());
  EXPECT_EQ(4u, Deferred().GetDataVersion());
  EXPECT_FALSE(Deferred().LoadingByOtherTask());
  // The next actualisation loads again.
  EXPECT_EQ("", Receive(data, 6));
  EXPECT_TRUE(Deferred().Loaded());
  EXPECT_EQ((Idents{1, 2}), IdentsOf(Deferred()));
}

// An actualisation whose start fails is over all the same: a later Free
// from another task does not wait for it.
TEST_F(RefDeferredTest, AnActualisationWhoseStartFailsLeavesNoLoaderForAFreeToWaitFor) {
  SetWellKnownName(8, "Other");
  TReferentCollection* other = NewNamed("Other");
  other->SetRemoteSource(true);
  TRecordingSynchronizer& sync = SyncOf(*other);
  sync.serverData = Snapshot(*other, {1, 2});
  sync.serverVersion = 4;
  other->SetDeferredStore(&Stores());
  ExceptErrors({452});
  other->AddNotifyProc(0, &RefuseLoadStart, nullptr);
  EXPECT_NE("", FailureOf([&] {
              other->LoadFromServer(false, "test");
              other->ActualizeDeferred(false);
            }));
  EXPECT_LT(MillisecondsToFree(other), static_cast<uint32_t>(ReferentSettings().exclusiveWaitTimeoutMs));
}

// The actualisation touches its collection after it has left the exclusive
// section and saved the store item, which lets other tasks run: a Free from
// another task meanwhile waits for it.
TEST_F(RefDeferredTest, AFreeDuringAnActualisationWaitsUntilItsLastTouch) {
  class TPausingSave : public TItemSaveLoadDouble {
   public:
    void SaveItem(TReferentItem& item) override {
      if (whileSaving) whileSaving();
      TItemSaveLoadDouble::SaveItem(item);
    }
    std::function<void()> whileSaving;
  };
  const Watchdog watchdog(std::chrono::seconds(20), "a destroyer and an actualisation wait for each other");
  const auto saves = MakeRef<TPausingSave>();
  Stores().SetSaveLoadIntf(saves);
  SetWellKnownName(8, "Freed");
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection* freed = NewNamed("Freed");
  freed->SetRemoteSource(true);
  const std::string data = Snapshot(*freed, {1, 2});
  freed->SetDeferredStore(&Stores());
  SyncOf(*freed).serverData = data;
  SyncOf(*freed).serverVersion = 4;
  std::atomic<bool> inside = false, destroying = false;
  freed->AddNotifyProc(0, &NoteDestroying, &destroying);
  Strings steps;
  const int32_t actualiser = Lib().Start(
      [&] {
        freed->LoadFromServer(false, "test");
        saves->whileSaving = [&] {
          inside = true;
          while (!destroying) LetOthersRun();
        };
        freed->ActualizeDeferred(false);
        steps.push_back("actualised");
      },
      "actualiser");
  Lib().Run(
      [&] {
        while (!inside) LetOthersRun();
        freed->Free();
        steps.push_back("freed");
      },
      "destroyer");
  Lib().Join(actualiser);
  EXPECT_EQ((Strings{"actualised", "freed"}), steps);
}

// A notification procedure that has the holder it is given take an item as
// a load is announced.
void TakeOnLoadStart(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind,
                     void* holder) {
  if (kind == nkCollectionLoaded) static_cast<RPCHoldingTask*>(holder)->Take();
}

// An actualisation loads its collection again from no items. An item that
// another task took into RPC mode while the start of that load let it run
// (the announcement of the load may) is not freed under that task: the
// actualisation waits for the hold to end outside the exclusive section
// (a holder that makes a waiting lookup before it lets go goes through),
// and fails past the RPC wait time-out (447) with the items kept.
TEST_F(RefDeferredTest, AnActualisationFreesNoItemAnotherTaskHolds) {
  const Watchdog watchdog(std::chrono::seconds(20), "an actualisation and a holder wait for each other");
  Deferred().SetItemClass(&testing::TTrackedFoo::StaticClassInfo());
  const std::string data = Snapshot(Deferred(), {1, 2});
  Deferred().SetDeferredStore(&Stores());
  ASSERT_EQ("", Receive(data, 4));
  struct Case {
    const char* what;
    uint32_t holdMs;  // 0: until the actualisation is over
    bool looksUp;     // the holder makes a waiting lookup before it lets go
    bool fails;
  };
  const Case cases[] = {
      {"the hold ends in time", 50, false, false},
      {"the holder looks the collection up before it lets go", 20, true, false},
      {"the hold outlasts the RPC wait", 0, false, true},
  };
  TRefDataVersion version = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RPCHoldingTask holder(Lib(), Deferred(), 1, c.holdMs);
    HolderLookup lookup;
    if (c.looksUp) holder.beforeLeaving = lookup.Of(Deferred(), 2);
    Deferred().AddNotifyProc(0, &TakeOnLoadStart, &holder);
    const std::string failure = Receive(data, ++version);
    holder.Join();
    Deferred().RemoveNotifyProcs(&holder);
    EXPECT_TRUE(holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(c.fails, !failure.empty()) << failure;
    EXPECT_EQ((Idents{1, 2}), IdentsOf(Deferred()));
    // A refusal comes before any item is dropped: the collection keeps its
    // data.
    EXPECT_TRUE(Deferred().Loaded());
    EXPECT_EQ(c.fails, !TextOf(447).empty());
    if (c.looksUp) {
      EXPECT_EQ(0, lookup.code);
    }
    EXPECT_EQ(0, Deferred().RPCList().Count());
  }
}

TEST_F(RefDeferredTest, ADeferredCollectionWithBlobsReports373) {
  Deferred().BlobNames().Add("Photo");
  Deferred().SetDeferredStore(&Stores());
  EXPECT_EQ("Can not use Blobs with deffered collection TFoos", TextOf(373));
}

}  // namespace
}  // namespace qx
