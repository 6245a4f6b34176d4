#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "foundation/errors/errorsLib.h"
#include "platform/testing/Watchdog.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TFoo;
using testing::TItemSaveLoadDouble;
using testing::TProviderDouble;
using testing::TRecordingSynchronizer;
using testing::Watchdog;
using Strings = std::vector<std::string>;

// An item whose children live in another collection.
class TParentFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TParentFoo(int32_t ident) : TFoo(ident) {}
  bool HasChildren(std::string& childCollectionText) const override {
    childCollectionText = "Kids";
    return true;
  }
};

const TClassInfo& TParentFoo::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TParentFoo>("TParentFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A copy that names the item it was made from (its source ident) and keeps
// the idents of the items it is assigned from.
class TCopyFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TCopyFoo(int32_t ident) : TFoo(ident) {}
  int32_t ReadSourceIdent() const override { return sourceIdent; }
  void WriteSourceIdent(int32_t ident) override { sourceIdent = ident; }
  void AssignFromItem(TReferentItem& source, int32_t origin, bool withRefProps,
                      const std::string& station) override {
    assignedFrom.push_back(source.GetIdent());
    if (failAssign) throw Exception("no blobs");
    TFoo::AssignFromItem(source, origin, withRefProps, station);
  }

  int32_t sourceIdent = 0;
  bool failAssign = false;
  std::vector<int32_t> assignedFrom;
};

const TClassInfo& TCopyFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCopyFoo>("TCopyFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

class RefEditTest : public ReferenceTest {
 protected:
  void SetUp() override {
    ReferenceTest::SetUp();
    ReferentSettings().serverRole = true;
    ReferentSettings().localStationName = "HOME";
    provider_.reset(new TProviderDouble(true));
  }

  // A collection with the provider double and the after-notifications
  // recorded.
  TReferentCollection& Collection(const std::string& name = "Foos") {
    TReferentCollection& collection = AddCollection(name);
    collection.SetDataProvider(provider_.get(), false);
    collection.AddNotifyProc(1, &RecordKind, this);
    return collection;
  }
  static void RecordKind(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind,
                         void* owner) {
    static_cast<RefEditTest*>(owner)->kinds_.push_back(kind);
  }

  static TFoo& Add(TReferentCollection& collection, int32_t ident, bool isNew = false) {
    auto& item = *static_cast<TFoo*>(collection.AddNew(ident));
    item.SetFlag(rifNew, isNew);
    return item;
  }

  TProviderDouble& Provider() { return *provider_; }
  std::vector<int32_t> kinds_;

 private:
  TOwned<TProviderDouble> provider_;
};

// ---------------------------------------------------------------------------
// Editing and posting through the provider

TEST_F(RefEditTest, EditAndPostWriteThroughTheProviderAndRaiseTheVersion) {
  TReferentCollection& foos = Collection();
  TFoo& item = Add(foos, 5, true);
  Lib().Run([&] {
    item.Edit(0);
    item.LockForEdit(0);
    EXPECT_TRUE(item.IsEditing());
    item.Post(0);
  });
  EXPECT_FALSE(item.IsNew());
  EXPECT_FALSE(item.IsEditing());
  EXPECT_EQ((Strings{"Append", "Write(new)"}), Provider().calls);
  EXPECT_EQ(1u, foos.GetDataVersion());
  Lib().Run([&] { item.EditAndPost(); });
  EXPECT_EQ((Strings{"Append", "Write(new)", "Write"}), Provider().calls);
  EXPECT_EQ(2u, foos.GetDataVersion());
  EXPECT_EQ((std::vector<int32_t>{nkItemInserted, nkItemModified}), kinds_);
  EXPECT_EQ((std::vector<int32_t>{5}), Provider().records);
}

TEST_F(RefEditTest, RereadReadsTheRecordAgainAndEndsEditing) {
  TReferentCollection& foos = Collection();
  TFoo& item = Add(foos, 5);
  TFoo& missing = Add(foos, 6);
  Provider().records = {5};
  Lib().Run([&] {
    item.LockForEdit(0);
    item.Name = "changed";
    item.Reread(false);
    missing.Reread(false);
  });
  EXPECT_FALSE(item.IsEditing());
  auto* node = static_cast<testing::TTableNodeDouble*>(FindNode(Provider(), TFoo::StaticClassInfo()));
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(1, node->reads);
  EXPECT_EQ(0, Provider().State & TDataProvider::kBusy);
  EXPECT_EQ((std::vector<int32_t>{412}), Codes());
}

TEST_F(RefEditTest, EditWithoutACollectionRaises424) {
  TOwned<TFoo> loose(new TFoo(1));
  EXPECT_EQ(424, CodeOf([&] { loose->Edit(0); }));
}

TEST_F(RefEditTest, ARefusedEditLockRaises428AndEditingDoesNotStart) {
  TReferentCollection& foos = Collection();
  foos.LockOnEdit = true;
  TFoo& item = Add(foos, 5);
  bool acquired = false;
  ASSERT_TRUE(item.LockOnce("OTHER", acquired, 0));
  EXPECT_EQ(428, CodeOf([&] { item.LockForEdit(0); }));
  EXPECT_FALSE(item.IsEditing());
  EXPECT_EQ("Can not lock item Item 5(5) in collection TFoos for editing: item locked by OTHER (OTHER)",
            Reports().back().text);
}

TEST_F(RefEditTest, ARecordWithKeyZeroIsNotAppended) {
  TReferentCollection& foos = Collection();
  TFoo& zero = Add(foos, 0);
  Lib().Run([&] { EXPECT_FALSE(zero.LocateRecord(true, true)); });
  EXPECT_TRUE(Provider().calls.empty());
  EXPECT_TRUE(Provider().records.empty());
  EXPECT_EQ("Can not append record with id 0 to collection TFoos", Reports().back().text);
}

// ---------------------------------------------------------------------------
// Storage routing

TEST_F(RefEditTest, StorageGoesToTheInterfaceTheProviderOrBoth) {
  const struct {
    bool intf, provider, both, failWrite;
    uint8_t sourceMode;
    Strings intfCalls, providerCalls;
  } cases[] = {
      {true, false, false, false, smLocal, {"BeginTransaction", "SaveItem", "Commit"}, {}},
      {false, true, false, false, smLocal, {}, {"Append", "Write(new)"}},
      {true, true, true, false, smLocal, {"BeginTransaction", "SaveItem", "Commit"}, {"Append", "Write(new)"}},
      {true, true, false, true, smLocal, {"BeginTransaction", "Rollback"}, {"Append", "Write(new)"}},
      // Local data of a remote source: the interface is not written.
      {true, false, false, false, smRemoteWithLocalData, {}, {}},
      {true, true, true, false, smRemoteWithLocalData, {}, {"Append", "Write(new)"}},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ReferentSettings().useBothIntfAndProvider = c.both;
    TReferentCollection& foos = AddCollection("Case" + std::to_string(n++));
    auto intf = MakeRef<TItemSaveLoadDouble>();
    Provider().calls.clear();
    Provider().records.clear();
    Provider().failWrites = c.failWrite;
    if (c.provider) foos.SetDataProvider(&Provider(), false);
    if (c.intf) foos.SetSaveLoadIntf(intf);
    foos.SetSourceMode(c.sourceMode);
    TFoo& item = Add(foos, 5);
    if (c.failWrite)
      EXPECT_THROW(item.SaveToStorage(), Exception);
    else
      item.SaveToStorage();
    EXPECT_EQ(c.intfCalls, intf->calls);
    EXPECT_EQ(c.providerCalls, Provider().calls);
    foos.SetDataProvider(nullptr, false);
  }
  Provider().failWrites = false;
}

// The interface takes the provider's version after a write or a deletion
// only while both storages are in use, and never for local data of a remote
// source.
TEST_F(RefEditTest, TheProvidersVersionReachesTheInterfaceOnlyWhenBothAreUsed) {
  const struct {
    bool both;
    uint8_t sourceMode;
    TRefDataVersion afterSave, afterDelete;
  } cases[] = {
      {false, smLocal, 3, 3},
      {true, smLocal, 11, 10},
      {true, smRemoteWithLocalData, 3, 3},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    ReferentSettings().useBothIntfAndProvider = c.both;
    TReferentCollection& foos = AddCollection("Case" + std::to_string(n++));
    foos.SetSourceMode(c.sourceMode);
    auto intf = MakeRef<TItemSaveLoadDouble>();
    foos.SetDataProvider(&Provider(), false);
    foos.SetSaveLoadIntf(intf);
    Provider().records.clear();
    TFoo& item = Add(foos, 5);
    Provider().version = 10;
    intf->version = 3;
    Lib().Run([&] { item.SaveToStorage(); });
    EXPECT_EQ(c.afterSave, intf->version);
    Provider().version = 10;
    intf->version = 3;
    Lib().Run([&] { item.DeleteFromStorage(); });
    EXPECT_EQ(c.afterDelete, intf->version);
    foos.SetDataProvider(nullptr, false);
  }
}

// ---------------------------------------------------------------------------
// Deleting and freeing

TEST_F(RefEditTest, DeleteRemovesTheRecordNotifiesDeletedThenFreedAndFrees) {
  TReferentCollection& foos = Collection();
  TFoo& item = Add(foos, 5);
  Provider().records = {5};
  Lib().Run([&] { item.Delete(false, false); });
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_EQ((std::vector<int32_t>{nkItemDeleted, nkItemFreed}), kinds_);
  EXPECT_EQ((Strings{"Delete"}), Provider().calls);
  EXPECT_TRUE(Provider().records.empty());
  EXPECT_EQ(0, foos.RPCList().Count());
  EXPECT_EQ(0, foos.LockedItems());
}

TEST_F(RefEditTest, RefusedDeletionsKeepTheItem) {
  const struct {
    const char* name;
    std::function<void(TReferentCollection&, TFoo&)> arrange;
    int32_t code;
  } cases[] = {
      {"one item", [](TReferentCollection& c, TFoo&) { c.OneItemIdent = 5; }, 379},
      {"forbidden", [](TReferentCollection& c, TFoo&) { c.DeletionForbidden = true; }, 460},
      {"locked by another station",
       [](TReferentCollection&, TFoo& item) {
         bool acquired = false;
         item.LockOnce("OTHER", acquired, 0);
       },
       409},
      {"no server role", [](TReferentCollection&, TFoo&) { ReferentSettings().serverRole = false; }, 409},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReferentSettings().serverRole = true;
    TReferentCollection& foos = Collection("Case" + std::to_string(n++));
    TFoo& item = Add(foos, 5);
    c.arrange(foos, item);
    kinds_.clear();
    EXPECT_EQ(c.code, CodeOf([&] { item.Delete(false, false); }));
    EXPECT_EQ(&item, foos.ItemByIdentRef(5));
    EXPECT_TRUE(kinds_.empty());
  }
}

// The wait for the collection (here an update that does not end) fails
// before anything is deleted: the item stays with its record.
TEST_F(RefEditTest, ADeletionWhoseWaitTimesOutKeepsTheItemAndItsRecord) {
  ReferentSettings().exclusiveWaitTimeoutMs = 40;
  TReferentCollection& foos = Collection();
  TFoo& item = Add(foos, 5);
  Provider().records = {5};
  foos.UpdateDepth = 1;
  EXPECT_EQ(445, CodeOf([&] { item.Delete(false, false); }));
  foos.UpdateDepth = 0;
  EXPECT_EQ(&item, foos.ItemByIdentRef(5));
  EXPECT_EQ(std::vector<int32_t>{5}, Provider().records);
  EXPECT_TRUE(kinds_.empty());
  EXPECT_FALSE(item.IsLocked());
  EXPECT_FALSE(item.IsInRPCMode());
  EXPECT_EQ(0, foos.RPCList().Count());
}

TEST_F(RefEditTest, AnItemWithChildrenIsNotDeleted) {
  TReferentCollection& parents = Collection("Parents");
  parents.SetItemClass(&TParentFoo::StaticClassInfo());
  auto& parent = *static_cast<TReferentItem*>(parents.AddNew(5));
  EXPECT_EQ(414, CodeOf([&] { parent.Delete(false, false); }));
  EXPECT_EQ(&parent, parents.ItemByIdentRef(5));
  EXPECT_EQ("Error trying locally delete item Item 5(5) in Parents (childs exist in Kids).", Reports().back().text);
}

// Items of the collection with well-known number 7 refer to TBar items
// through their Value.
TEST_F(RefEditTest, AReferencedItemIsNotDeleted) {
  SetWellKnownName(7, "Referring");
  TReferentItem::RegisterRefLinks(testing::TBar::StaticClassInfo(), {{7, "Value"}});
  TReferentCollection& referring = Collection("Referring");
  TReferentCollection& bars = Collection("Bars");
  bars.SetItemClass(&testing::TBar::StaticClassInfo());
  auto& bar = *static_cast<TReferentItem*>(bars.AddNew(3));
  TFoo& user = Add(referring, 1);
  user.Name = "user";
  user.Value = 3;
  Provider().records = {3};
  EXPECT_EQ(500, CodeOf([&] { bar.Delete(false, false); }));
  EXPECT_EQ("Can not delete TBar 'Item 3' while following item(s) reference it: TFoo: user(ID: 1).",
            Reports().back().text);
  EXPECT_EQ(&bar, bars.ItemByIdentRef(3));
  EXPECT_TRUE(Provider().calls.empty());
  EXPECT_TRUE(kinds_.empty());
  EXPECT_FALSE(bar.IsLocked());
  // Once nothing refers to it, it goes.
  user.Value = 4;
  EXPECT_EQ(0, CodeOf([&] { bar.Delete(false, false); }));
  EXPECT_EQ(nullptr, bars.ItemByIdentRef(3));
  EXPECT_EQ((Strings{"Delete"}), Provider().calls);
  TReferentItem::RegisterRefLinks(testing::TBar::StaticClassInfo(), {});
}

// The item leaves RPC mode as it leaves the collection, whoever marked it:
// the deleted item's notification sees it out of RPC mode, and the marker's
// own leave later finds nothing to report. A deletion, waiting or not, does
// not wait for its own task's mark.
TEST_F(RefEditTest, DeletionEndsTheItemsRPCMode) {
  TReferentCollection& foos = Collection();
  bool markSeen = true;
  foos.AddNotifyProc(
      1,
      [](TReferentCollection&, int32_t, TReferentItem* i, int32_t, int32_t, int32_t, int32_t kind, void* seen) {
        if (kind == nkItemDeleted) *static_cast<bool*>(seen) = i->IsInRPCMode();
      },
      &markSeen);
  for (const bool noWait : {true, false}) {
    SCOPED_TRACE(noWait ? "no wait" : "waiting");
    markSeen = true;
    TFoo& item = Add(foos, 5);
    Ref<IReferentItem> marker(&item);
    Lib().Run([&] {
      ASSERT_TRUE(item.EnterRPCMode(false, "call"));
      item.Delete(noWait, false);
      item.LeaveRPCMode();
    });
    marker.reset();
    EXPECT_FALSE(markSeen);
    EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
    EXPECT_EQ(0, foos.RPCList().Count());
    EXPECT_TRUE(Codes().empty());
  }
}

// A table whose record deletion first runs `whileDeleting`, inside the
// deleting task's storage deletion.
class TPausingDeleteTable : public TProviderDouble {
 public:
  TPausingDeleteTable() : TProviderDouble(true) {}
  void DeleteRecord() override {
    if (whileDeleting) whileDeleting();
    TProviderDouble::DeleteRecord();
  }
  std::function<void()> whileDeleting;
};

// Lets the other tasks run, also where short sleeps do not switch tasks.
void LetOthersRun() {
  SwitchTask();
  TaskSleep(1);
}

// A task that comes to an item while the item's own deletion lets other
// tasks run (its storage deletion here), as a stream's reader does before
// it changes an item, waits for the deletion and finds no item: the
// deletion holds the item from before its storage deletion. Otherwise the
// reader would take the item, and the deletion free it under the reader.
TEST_F(RefEditTest, AReaderThatComesToAnItemDuringItsDeletionFindsItGone) {
  const Watchdog watchdog(std::chrono::seconds(20), "a deleter and a reader wait for each other");
  // The reader's wait ends when the item goes; a loaded machine may take
  // longer than the usual time-out to finish the deletion.
  ReferentSettings().rpcWaitTimeoutMs = 10000;
  TReferentCollection& foos = Collection();
  TOwned<TPausingDeleteTable> owned(new TPausingDeleteTable());
  TPausingDeleteTable& table = *owned;
  foos.SetDataProvider(&table, false);
  table.records = {5};
  TFoo& item = Add(foos, 5);
  std::atomic<bool> deleting = false, readerAsked = false, deleted = false;
  table.whileDeleting = [&] {
    deleting = true;
    while (!readerAsked) LetOthersRun();
  };
  bool readerTookIt = true;
  const int32_t reader = Lib().Start(
      [&] {
        while (!deleting) LetOthersRun();
        TIdentItem* found = &item;
        readerAsked = true;
        readerTookIt = foos.LoadingCanModify(found, false);
        if (!readerTookIt) return;
        // The reader's change, once the deletion is over.
        while (!deleted) LetOthersRun();
        foos.ItemLoaded(found, true, false);
      },
      "reader");
  EXPECT_EQ(0, CodeOf(
                   [&] {
                     item.Delete(false, false);
                     deleted = true;
                   },
                   "deleter"));
  Lib().Join(reader);
  foos.SetDataProvider(nullptr, false);
  EXPECT_FALSE(readerTookIt);
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_TRUE(table.records.empty());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// An item that another task holds in RPC mode (as a stream's writer or an
// event's sender does while it lets other tasks run) is not deleted under
// it: a waiting deletion waits for the holder to leave, and gives up with
// 447 past the RPC wait time-out; a deletion without a wait refuses with
// 420. A refused deletion leaves the item with its record, unannounced; a
// deletion whose holder deleted the item meanwhile has nothing left to do.
TEST_F(RefEditTest, AnItemAnotherTaskHoldsInRPCModeIsDeletedOnlyOnceItLeaves) {
  const Watchdog watchdog(std::chrono::seconds(20), "a deleter and a holder wait for each other");
  enum class Holder { leaves, deletes, staysToTheEnd };
  struct Case {
    const char* what;
    bool noWait;
    Holder holder;
    int32_t code;
  };
  const Case cases[] = {
      {"waiting", false, Holder::leaves, 0},
      {"waiting while the holder deletes it", false, Holder::deletes, 0},
      {"waiting longer than the RPC wait time-out", false, Holder::staysToTheEnd, 447},
      {"without a wait", true, Holder::staysToTheEnd, 420},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReferentCollection& foos = Collection("Case" + std::to_string(n++));
    TFoo& item = Add(foos, 5);
    Provider().records = {5};
    Provider().calls.clear();
    kinds_.clear();
    std::atomic<bool> holding = false, deleting = false, deleterDone = false;
    size_t recordsWhenHolderLeft = 0;
    const int32_t holder = Lib().Start(
        [&] {
          const Ref<IReferentItem> hold(&item);
          ASSERT_TRUE(item.EnterRPCMode(false, "call"));
          holding = true;
          if (c.holder == Holder::staysToTheEnd) {
            while (!deleterDone) LetOthersRun();
          } else {
            // The deleter runs into its wait before this task runs again,
            // however late a loaded machine lets it start.
            while (!deleting) LetOthersRun();
            TaskSleep(50);
          }
          recordsWhenHolderLeft = Provider().records.size();
          if (c.holder == Holder::deletes) return item.Delete(true, false);
          item.LeaveRPCMode();
        },
        "holder");
    const int32_t code = CodeOf(
        [&] {
          while (!holding) LetOthersRun();
          deleting = true;
          item.Delete(c.noWait, false);
        },
        "deleter");
    deleterDone = true;
    Lib().Join(holder);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(1u, recordsWhenHolderLeft);
    if (code == 0) {
      EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
      EXPECT_EQ((Strings{"Delete"}), Provider().calls);
      EXPECT_EQ((std::vector<int32_t>{nkItemDeleted, nkItemFreed}), kinds_);
    } else {
      EXPECT_EQ(&item, foos.ItemByIdentRef(5));
      EXPECT_EQ(std::vector<int32_t>{5}, Provider().records);
      EXPECT_TRUE(kinds_.empty());
      EXPECT_FALSE(item.IsInRPCMode());
      EXPECT_FALSE(item.IsLocked());
    }
    EXPECT_EQ(0, foos.RPCList().Count());
  }
}

TEST_F(RefEditTest, AFreedItemThatIsHeldLivesUntilReleased) {
  TReferentCollection& foos = Collection();
  TFoo& item = Add(foos, 5);
  Ref<IReferentItem> held(&item);
  foos.FreeItem(static_cast<TReferentItem&>(item));
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_TRUE(item.HasFlag(rifFreePending));
  EXPECT_EQ(5, held->ItemIdent());
  EXPECT_EQ((std::vector<int32_t>{nkItemFreed}), kinds_);
  held.reset();  // destroys it (the sanitized run checks)
}

TEST_F(RefEditTest, ZapTableGoesPastAnItemWhoseRemovalRaises) {
  TReferentCollection& foos = Collection();
  for (int32_t ident : {1, 2, 3}) Add(foos, ident);
  Provider().records = {1, 2, 3};
  foos.AddNotifyProc(
      1,
      [](TReferentCollection&, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind, void*) {
        if (kind == nkItemDeleted && ident == 2) throw std::runtime_error("notification failed");
      },
      nullptr);
  Lib().Run([&] { foos.ZapTable(noLocal); });
  EXPECT_EQ(0, foos.Count());
  // Items are freed without notifications while the collection is cleared.
  EXPECT_EQ((std::vector<int32_t>{nkItemDeleted, nkItemDeleted, nkItemDeleted}), kinds_);
  EXPECT_TRUE(Provider().records.empty());
}

// ZapTable takes no item out from under another task that holds it in RPC
// mode (as a stream's writer or an event's sender does while it lets other
// tasks run): it waits for the hold to end before anything is done, and
// gives up past the RPC wait time-out (447) with every item and record
// kept, unannounced.
TEST_F(RefEditTest, ZapTableWaitsForAnotherTasksHoldOfAnItem) {
  const Watchdog watchdog(std::chrono::seconds(20), "a zap and a holder wait for each other");
  struct Case {
    const char* what;
    uint32_t holdMs;  // 0: until the zap is over
    int32_t code;
    int32_t count;
  };
  const Case cases[] = {
      {"the hold ends in time", 50, 0, 0},
      {"the hold outlasts the RPC wait", 0, 447, 3},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReferentCollection& foos = Collection("Case" + std::to_string(n++));
    foos.SetItemClass(&testing::TTrackedFoo::StaticClassInfo());
    for (int32_t ident : {1, 2, 3}) Add(foos, ident);
    Provider().records = {1, 2, 3};
    kinds_.clear();
    testing::RPCHoldingTask holder(Lib(), foos, 2, c.holdMs);
    const int32_t code = CodeOf(
        [&] {
          holder.Take();
          foos.ZapTable(noLocal);
        },
        "zapper");
    holder.Join();
    EXPECT_TRUE(holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.count, foos.Count());
    EXPECT_EQ(static_cast<size_t>(c.count), Provider().records.size());
    EXPECT_EQ(std::vector<int32_t>(static_cast<size_t>(3 - c.count), nkItemDeleted), kinds_);
    EXPECT_EQ(0, foos.RPCList().Count());
  }
}

// The items ZapTable frees leave the collection's lists as they leave it: an
// item in editing mode, or in the zapping task's own RPC mode, is named by
// neither the edit list nor the RPC list afterwards.
TEST_F(RefEditTest, ZapTableLeavesNoListNamingAFreedItem) {
  TReferentCollection& foos = Collection();
  TFoo& edited = Add(foos, 1);
  TFoo& held = Add(foos, 2);
  Lib().Run([&] {
    edited.SetEditing(true);
    ASSERT_TRUE(held.EnterRPCMode(false, "call"));
    foos.ZapTable(noLocal);
  });
  EXPECT_EQ(0, foos.Count());
  EXPECT_EQ(0, foos.EditList().Count());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// A server that gives every record lock at the data version `lockVersion`
// and deletes every record.
// It counts the locks, the unlocks and the deletions, and runs
// `whileLocking` inside each lock and `whileDeleting` inside each deletion
// (as a server call lets other tasks run).
class TLockingSynchronizer : public TRecordingSynchronizer {
  QX_DECLARE_CLASS()
  explicit TLockingSynchronizer(TReferentCollection* collection) : TRecordingSynchronizer(collection) {}
  bool RefLockRecord(TReferentItem&, uint8_t, int32_t, TRefDataVersion& version) override {
    ++locks;
    lockHeld = true;
    if (whileLocking) whileLocking();
    version = lockVersion;
    return true;
  }
  void RefUnlockRecord(TReferentItem&, uint8_t) override {
    ++unlocks;
    lockHeld = false;
  }
  // A post that unlocks gives the record's lock up.
  bool RefPostRecord(TReferentItem& item, bool unlock, bool& unlocked, bool holdsLock) override {
    const bool posted = TRecordingSynchronizer::RefPostRecord(item, unlock, unlocked, holdsLock);
    if (posted && unlock) lockHeld = false;
    return posted;
  }
  bool RefDeleteRecord(TReferentItem&, bool& done) override {
    if (deleteFails || (deleteNeedsLock && !lockHeld)) {
      ProcessError(472, "Server refused the deletion");
      return false;
    }
    done = true;
    ++deletes;
    if (whileDeleting) whileDeleting();
    return true;
  }
  TRefDataVersion lockVersion = 0;
  int32_t locks = 0;
  int32_t unlocks = 0;
  int32_t deletes = 0;
  std::function<void()> whileLocking;
  std::function<void()> whileDeleting;  // after the record is gone
  bool deleteFails = false;             // the server refuses every deletion
  bool deleteNeedsLock = false;         // ... or a deletion of a record no lock is held for
  bool lockHeld = false;
};

const TClassInfo& TLockingSynchronizer::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TLockingSynchronizer>("TLockingSynchronizer", TRecordingSynchronizer::StaticClassInfo())
          .Factory<TReferentCollection*>());
  return info;
}

// The deletion of a remote item takes the record lock from the server; when
// the collection does not reach the lock's data version in time, the
// deleting task reloads it from the server, and the deletion goes on: the
// item is held for its deletion only after the lock, as it would keep the
// reload from ever taking the collection.
TEST_F(RefEditTest, ARemoteDeletionWhoseLockOutrunsTheCollectionReloadsItAndGoesOn) {
  SetSynchronizerClass(&TLockingSynchronizer::StaticClassInfo());
  TReferentCollection& remote = AddCollection("Remote");
  SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  remote.SetRemoteSource(true);
  remote.SetReadOnly(false);
  auto& server = *static_cast<TLockingSynchronizer*>(remote.Synchronizer());
  server.lockVersion = 7;
  server.serverVersion = 7;
  server.serverKeepsLocks = true;
  TFoo& item = Add(remote, 5);
  EXPECT_EQ(0, CodeOf([&] { item.Delete(false, false); }));
  EXPECT_EQ(1u, server.requests.size());
  EXPECT_EQ(1, server.deletes);
  EXPECT_EQ(nullptr, remote.ItemByIdentRef(5));
  EXPECT_EQ(0, remote.RPCList().Count());
}

// Notes the kind of every notification about an item, before and after
// alike.
void NoteItemKind(TReferentCollection&, int32_t, TReferentItem* item, int32_t, int32_t, int32_t, int32_t kind,
                  void* kinds) {
  if (item) static_cast<std::vector<int32_t>*>(kinds)->push_back(kind);
}

// The deletion of a remote item takes the record lock from the server, which
// lets other tasks run. When one of them takes the item into RPC mode
// meanwhile, the deletion waits for it to leave and goes on; when the hold
// outlasts the RPC wait time-out (447), or the deletion does not wait (420),
// or the lock's version wait fails (409), the deletion gives the lock back
// (one unlock for the lock) and has announced nothing: the item stays, with
// its record on the server, unlocked, in no list.
TEST_F(RefEditTest, ADeletionRefusedAfterTheServersLockGivesItBackAndAnnouncesNothing) {
  const Watchdog watchdog(std::chrono::seconds(20), "a deleter and a holder wait for each other");
  struct Case {
    const char* what;
    bool noWait;
    bool holderTakes;
    uint32_t holdMs;  // 0: until the deletion is over
    TRefDataVersion lockVersion;
    int32_t code;
  };
  const Case cases[] = {
      {"a hold that ends in time", false, true, 50, 0, 0},
      {"a hold that outlasts the RPC wait", false, true, 0, 0, 447},
      {"a hold, without a wait", true, true, 0, 0, 420},
      {"a version the collection does not reach", false, false, 0, 7, 409},
  };
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSynchronizerClass(&TLockingSynchronizer::StaticClassInfo());
    TReferentCollection& remote = AddCollection("Remote" + std::to_string(n++));
    SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
    remote.SetItemClass(&testing::TTrackedFoo::StaticClassInfo());
    remote.SetRemoteSource(true);
    remote.SetReadOnly(false);
    auto& server = *static_cast<TLockingSynchronizer*>(remote.Synchronizer());
    server.lockVersion = c.lockVersion;
    server.serverKeepsLocks = true;
    TFoo& item = Add(remote, 5);
    std::vector<int32_t> kinds;
    remote.AddNotifyProc(0, &NoteItemKind, &kinds);
    remote.AddNotifyProc(1, &NoteItemKind, &kinds);
    testing::RPCHoldingTask holder(Lib(), remote, 5, c.holdMs);
    if (c.holderTakes) server.whileLocking = [&holder] { holder.Take(); };
    const int32_t code = CodeOf([&] { item.Delete(c.noWait, false); }, "deleter");
    holder.Join();
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.holderTakes, holder.Took());
    EXPECT_FALSE(holder.LostUnderHold());
    EXPECT_EQ(1, server.locks);
    if (code == 0) {
      EXPECT_EQ(nullptr, remote.ItemByIdentRef(5));
      EXPECT_EQ(1, server.deletes);
      EXPECT_EQ(0, server.unlocks);
      EXPECT_EQ((std::vector<int32_t>{nkItemDeleted, nkItemDeleted, nkItemFreed, nkItemFreed}), kinds);
    } else {
      EXPECT_EQ(&item, remote.ItemByIdentRef(5));
      EXPECT_EQ(0, server.deletes);
      EXPECT_EQ(1, server.unlocks);
      EXPECT_TRUE(kinds.empty());
      EXPECT_FALSE(item.IsLocked());
      EXPECT_EQ(0, remote.LockedItems());
      EXPECT_FALSE(item.IsInRPCMode());
    }
    EXPECT_EQ(0, remote.RPCList().Count());
  }
}

// A collection whose items are deleted through a table (local, in the server
// role) or through the server (a remote source), for the deletions below.
struct DeletionSetup {
  TReferentCollection* collection = nullptr;
  TLockingSynchronizer* server = nullptr;  // remote only
};

// Deletes, from an item's before-notification of its deletion, the item
// its map names (itself, or the item it names in a cascade), each at most
// once.
struct CascadeOnDeletion {
  std::map<int32_t, int32_t> deletes;
  std::set<int32_t> done;
  static void Run(TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t,
                  int32_t kind, void* owner) {
    if (kind != nkItemDeleted) return;
    auto& cascade = *static_cast<CascadeOnDeletion*>(owner);
    const auto target = cascade.deletes.find(ident);
    if (target == cascade.deletes.end()) return;
    if (!cascade.done.insert(target->second).second) return;
    if (TReferentItem* item = collection.ItemByIdentRef(target->second)) item->Delete(false, false);
  }
};

// Notes each after-notification about an item as ident * 100 + kind.
void NoteIdentAndKind(TReferentCollection&, int32_t ident, TReferentItem* item, int32_t, int32_t, int32_t,
                      int32_t kind, void* notes) {
  if (item) static_cast<std::vector<int32_t>*>(notes)->push_back(ident * 100 + kind);
}

class RefEditDeletionTest : public RefEditTest {
 protected:
  DeletionSetup Arrange(bool remote, const std::string& name, std::vector<int32_t> idents) {
    DeletionSetup setup;
    if (remote) {
      SetSynchronizerClass(&TLockingSynchronizer::StaticClassInfo());
      setup.collection = &AddCollection(name);
      SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
      setup.collection->SetRemoteSource(true);
      setup.collection->SetReadOnly(false);
      setup.server = static_cast<TLockingSynchronizer*>(setup.collection->Synchronizer());
      setup.server->serverKeepsLocks = true;
    } else {
      setup.collection = &Collection(name);
      Provider().records = idents;
      Provider().calls.clear();
    }
    for (const int32_t ident : idents) Add(*setup.collection, ident);
    return setup;
  }
};

// A notification procedure on an item's before-notification of its deletion
// deletes that same item, itself or through a cascade between items that
// name each other. The deletion inside leaves the item to the one running,
// which goes on: each item is deleted once (one storage or server deletion,
// one after-notification, the item named last done first), nothing is
// reported and the caller gets no exception.
TEST_F(RefEditDeletionTest, ADeletionReenteredFromItsOwnAnnouncementDeletesOnce) {
  const struct {
    const char* what;
    bool remote;
    std::map<int32_t, int32_t> deletes;
    std::vector<int32_t> afterNotes;
  } cases[] = {
      {"a table's item deleting itself", false, {{5, 5}}, {502, 503}},
      {"a table's items naming each other", false, {{5, 6}, {6, 5}}, {602, 603, 502, 503}},
      {"a server's item deleting itself", true, {{5, 5}}, {502, 503}},
      {"a server's items naming each other", true, {{5, 6}, {6, 5}}, {602, 603, 502, 503}},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeletionSetup setup = Arrange(c.remote, "Case" + std::to_string(n++), {5, 6, 7});
    TReferentCollection& foos = *setup.collection;
    CascadeOnDeletion cascade{c.deletes, {}};
    foos.AddNotifyProc(0, &CascadeOnDeletion::Run, &cascade);
    std::vector<int32_t> afterNotes;
    foos.AddNotifyProc(1, &NoteIdentAndKind, &afterNotes);
    TReferentItem& item = *foos.ItemByIdentRef(5);
    Reports();
    EXPECT_EQ(0, CodeOf([&] { item.Delete(false, false); }));
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(c.afterNotes, afterNotes);
    const int32_t deleted = static_cast<int32_t>(c.deletes.size());
    EXPECT_EQ(3 - deleted, foos.Count());
    if (c.remote) {
      EXPECT_EQ(deleted, setup.server->locks);
      EXPECT_EQ(deleted, setup.server->deletes);
      EXPECT_EQ(0, setup.server->unlocks);
    } else {
      EXPECT_EQ(Strings(static_cast<size_t>(deleted), "Delete"), Provider().calls);
      std::vector<int32_t> kept;
      for (const int32_t ident : {5, 6, 7})
        if (!c.deletes.count(ident)) kept.push_back(ident);
      EXPECT_EQ(kept, Provider().records);
    }
    EXPECT_EQ(0, foos.LockedItems());
    EXPECT_EQ(0, foos.RPCList().Count());
    foos.RemoveNotifyProcs(&cascade);
    foos.RemoveNotifyProcs(&afterNotes);
  }
}

// A deletion holds its item in RPC mode from before it announces it; a
// notification procedure of that announcement that looks the item up with a
// wait finds it at once: a task's own hold is not waited for (which in the
// notification's no-switch mode would only report 140 until the RPC wait
// time-out, 447).
TEST_F(RefEditDeletionTest, AWaitingLookupFromADeletionsAnnouncementFindsTheItemAtOnce) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "table");
    const DeletionSetup setup = Arrange(remote, remote ? "Remote" : "Table", {5});
    TReferentCollection& foos = *setup.collection;
    struct Found {
      std::vector<TReferentItem*> items;
    } found;
    foos.AddNotifyProc(
        0,
        [](TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t,
           int32_t kind, void* owner) {
          if (kind != nkItemDeleted) return;
          auto& items = static_cast<Found*>(owner)->items;
          items.push_back(collection.FindItemWait(ident, true));
          items.push_back(collection.ItemByIdentOrError(ident, true, nkItemModified));
          items.push_back(FindReferentItem(&collection, ident, true));
        },
        &found);
    TReferentItem* item = foos.ItemByIdentRef(5);
    Reports();
    EXPECT_EQ(0, CodeOf([&] { item->Delete(false, false); }));
    EXPECT_EQ((std::vector<TReferentItem*>{item, item, item}), found.items);
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
    foos.RemoveNotifyProcs(&found);
  }
}

// The wait before the removal, for an update begun while the record's
// deletion let other tasks run, times out. A table's item is kept, its
// record written back, its lock given back; a server's record is gone: the
// item goes too, with its after-notification, unlocked and with no unlock
// owed. Either way no item is left marked locked or in RPC mode.
TEST_F(RefEditDeletionTest, ADeletionWhoseLastWaitTimesOutKeepsCollectionServerAndNoticesInStep) {
  ReferentSettings().exclusiveWaitTimeoutMs = 40;
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "table");
    const DeletionSetup setup = Arrange(remote, remote ? "Remote" : "Table", {5});
    TReferentCollection& foos = *setup.collection;
    TOwned<TPausingDeleteTable> table(new TPausingDeleteTable());
    const auto beginUpdate = [&foos] { foos.UpdateDepth = 1; };
    if (remote) {
      setup.server->whileDeleting = beginUpdate;
    } else {
      table->records = {5};
      table->whileDeleting = beginUpdate;
      foos.SetDataProvider(table.get(), false);
    }
    std::vector<int32_t> notes;
    foos.AddNotifyProc(0, &NoteIdentAndKind, &notes);
    foos.AddNotifyProc(1, &NoteIdentAndKind, &notes);
    TReferentItem* item = foos.ItemByIdentRef(5);
    const int32_t code = CodeOf([&] { item->Delete(false, false); });
    foos.UpdateDepth = 0;
    if (remote) {
      EXPECT_EQ(0, code);
      EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
      EXPECT_EQ((std::vector<int32_t>{502, 502, 503, 503}), notes);
      EXPECT_EQ(1, setup.server->locks);
      EXPECT_EQ(1, setup.server->deletes);
      EXPECT_EQ(0, setup.server->unlocks);
    } else {
      EXPECT_EQ(445, code);
      EXPECT_EQ(item, foos.ItemByIdentRef(5));
      EXPECT_EQ(std::vector<int32_t>{5}, table->records);
      EXPECT_FALSE(item->IsLocked());
      EXPECT_FALSE(item->IsInRPCMode());
      std::string holder;
      item->GetLockHolder(0, holder);
      EXPECT_EQ("", holder);
      foos.SetDataProvider(nullptr, false);
    }
    EXPECT_EQ(0, foos.LockedItems());
    EXPECT_EQ(0, foos.RPCList().Count());
    foos.RemoveNotifyProcs(&notes);
  }
}

// Notes each notification about an item, before (list 0) as ident * 100 +
// kind, after as 10000 + ident * 100 + kind.
struct BeforeAndAfterNotes {
  std::vector<int32_t> notes;
  static void Before(TReferentCollection&, int32_t ident, TReferentItem* item, int32_t, int32_t, int32_t,
                     int32_t kind, void* owner) {
    if (item) static_cast<BeforeAndAfterNotes*>(owner)->notes.push_back(ident * 100 + kind);
  }
  static void After(TReferentCollection&, int32_t ident, TReferentItem* item, int32_t, int32_t, int32_t,
                    int32_t kind, void* owner) {
    if (item) static_cast<BeforeAndAfterNotes*>(owner)->notes.push_back(10000 + ident * 100 + kind);
  }
  void Watch(TReferentCollection& collection) {
    collection.AddNotifyProc(0, &Before, this);
    collection.AddNotifyProc(1, &After, this);
  }
};

// An item deleted once is announced once, and never after it is gone: a
// deletion re-entered from its own before-notification (the item deleting
// itself) gives one before- and one after-notification of the deletion, as
// a deletion that is not re-entered; a procedure listed after the one that
// re-enters gets no before-notification of an item already deleted and
// freed.
TEST_F(RefEditDeletionTest, AReenteredDeletionAnnouncesTheItemOnce) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "table");
    const DeletionSetup setup = Arrange(remote, remote ? "Remote" : "Table", {5});
    TReferentCollection& foos = *setup.collection;
    CascadeOnDeletion cascade{{{5, 5}}, {}};
    foos.AddNotifyProc(0, &CascadeOnDeletion::Run, &cascade);
    BeforeAndAfterNotes notes;
    notes.Watch(foos);
    TReferentItem& item = *foos.ItemByIdentRef(5);
    EXPECT_EQ(0, CodeOf([&] { item.Delete(false, false); }));
    EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
    EXPECT_EQ((std::vector<int32_t>{502, 10502, 503, 10503}), notes.notes);
    foos.RemoveNotifyProcs(&cascade);
    foos.RemoveNotifyProcs(&notes);
  }
}

// The server refuses to delete a record whose lock the deletion took for it:
// the deletion raises, and the lock it took does not stay with the item
// (the item is not marked locked, the collection counts no locked item).
TEST_F(RefEditDeletionTest, AServerRefusedDeletionLeavesNoLockItTook) {
  const DeletionSetup setup = Arrange(true, "Remote", {5});
  TReferentCollection& foos = *setup.collection;
  setup.server->deleteFails = true;
  TReferentItem& item = *foos.ItemByIdentRef(5);
  ASSERT_FALSE(item.IsLocked());
  CodeOf([&] { item.Delete(false, false); });
  EXPECT_EQ(&item, foos.ItemByIdentRef(5));
  EXPECT_EQ(1, setup.server->locks);
  EXPECT_EQ(0, setup.server->deletes);
  EXPECT_FALSE(item.IsLocked());
  EXPECT_EQ(0, foos.LockedItems());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// Once the server has deleted the record, a failing storage deletion keeps
// no item that names the record the server no longer has, and its
// before-notification is followed by an after-notification (as when the
// last wait before the removal fails).
TEST_F(RefEditDeletionTest, AServerDeletedItemWhoseStorageDeletionFailsDoesNotStay) {
  const DeletionSetup setup = Arrange(true, "Remote", {5});
  TReferentCollection& foos = *setup.collection;
  TOwned<TPausingDeleteTable> table(new TPausingDeleteTable());
  table->records = {5};
  table->whileDeleting = [] { throw Exception("disk full"); };
  foos.SetDataProvider(table.get(), false);
  BeforeAndAfterNotes notes;
  notes.Watch(foos);
  TReferentItem* item = foos.ItemByIdentRef(5);
  CodeOf([&] { item->Delete(false, false); });
  foos.SetDataProvider(nullptr, false);
  EXPECT_EQ(1, setup.server->deletes);
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_EQ((std::vector<int32_t>{502, 10502, 503, 10503}), notes.notes);
  EXPECT_EQ(0, foos.LockedItems());
  EXPECT_EQ(0, foos.RPCList().Count());
  foos.RemoveNotifyProcs(&notes);
}

// A local-only deletion (as the server's deletion event makes) of an item
// this station holds locked, alone or from the announcement of the item's
// own deletion: the collection counts no locked item once the item is gone.
TEST_F(RefEditDeletionTest, ALockedItemDeletedLocallyLeavesNoLockedItemCounted) {
  for (const bool fromAnnouncement : {false, true}) {
    SCOPED_TRACE(fromAnnouncement ? "from the announcement of its deletion" : "alone");
    const DeletionSetup setup = Arrange(true, fromAnnouncement ? "Announced" : "Alone", {5});
    TReferentCollection& foos = *setup.collection;
    TReferentItem& item = *foos.ItemByIdentRef(5);
    // Once: the local deletion announces the item again.
    const auto deleteLocally = [](TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t,
                                  int32_t, int32_t, int32_t kind, void* done) {
      if (kind != nkItemDeleted || std::exchange(*static_cast<bool*>(done), true)) return;
      if (TReferentItem* found = collection.ItemByIdentRef(ident); found && found->IsLocked())
        found->Delete(false, true);
    };
    bool done = false;
    if (fromAnnouncement) {
      foos.AddNotifyProc(0, deleteLocally, &done);
      EXPECT_EQ(0, CodeOf([&] { item.Delete(false, false); }));
      EXPECT_TRUE(done);
      foos.RemoveNotifyProcs(&done);
    } else {
      EXPECT_EQ(0, CodeOf([&] {
                  ASSERT_TRUE(item.TryLock(0, 0));
                  ASSERT_EQ(1, foos.LockedItems());
                  item.Delete(false, true);
                }));
    }
    EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
    EXPECT_EQ(0, foos.LockedItems());
  }
}

// The server's deletion event for the record reaches the deleting task
// while the server's deletion call lets it run: the item's deletion ends
// with the item gone once, announced once, and no locked item counted.
TEST_F(RefEditDeletionTest, TheServersDeletionEventDuringTheDeletionLeavesItInStep) {
  ReferentSettings().rpcWaitTimeoutMs = 200;
  const DeletionSetup setup = Arrange(true, "Remote", {5});
  TReferentCollection& foos = *setup.collection;
  foos.SetDataVersion(6);
  TOwned<TRefEventUserInfo> echo(
      TRefEventUserInfo::Create(TRefEventUserInfo::StaticClassInfo(), &foos, seItemDeleted, "OTHER", 5, 0));
  echo->DataVersion = 7;
  setup.server->whileDeleting = [&] { foos.InternalProcessEvent(echo->SenderName, *echo); };
  BeforeAndAfterNotes notes;
  notes.Watch(foos);
  TReferentItem* item = foos.ItemByIdentRef(5);
  EXPECT_EQ(0, CodeOf([&] { item->Delete(false, false); }));
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_EQ((std::vector<int32_t>{502, 10502, 503, 10503}), notes.notes);
  EXPECT_EQ(0, foos.LockedItems());
  EXPECT_EQ(0, foos.RPCList().Count());
  EXPECT_EQ(7, foos.GetDataVersion());  // the event's version is taken
  foos.RemoveNotifyProcs(&notes);
}

// A notification procedure on the announcement of an item's deletion edits
// and posts the item (a collection that locks on edit). The deletion that
// took the record's lock for itself still deletes the record: its lock is
// not given up under it by the post, and the server, which deletes only a
// record whose lock is held, deletes it.
TEST_F(RefEditDeletionTest, AnEditPostedFromTheDeletionsAnnouncementDoesNotTakeTheDeletionsLock) {
  ReferentSettings().rpcWaitTimeoutMs = 200;
  const DeletionSetup setup = Arrange(true, "Remote", {5});
  TReferentCollection& foos = *setup.collection;
  foos.LockOnEdit = true;
  setup.server->deleteNeedsLock = true;
  const auto editAndPost = [](TReferentCollection&, int32_t, TReferentItem* item, int32_t, int32_t, int32_t,
                              int32_t kind, void* done) {
    if (kind != nkItemDeleted || !item || std::exchange(*static_cast<bool*>(done), true)) return;
    item->Edit(0);
    item->LockForEdit(0);
    item->Post(0);
  };
  bool done = false;
  foos.AddNotifyProc(0, editAndPost, &done);
  TReferentItem* item = foos.ItemByIdentRef(5);
  const int32_t code = CodeOf([&] { item->Delete(false, false); });
  foos.RemoveNotifyProcs(&done);
  EXPECT_TRUE(done);
  EXPECT_EQ(0, code);
  EXPECT_EQ(1, setup.server->deletes);
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_EQ(0, foos.LockedItems());
  EXPECT_EQ(0, foos.RPCList().Count());
}

// ---------------------------------------------------------------------------
// Remote posts through the recording synchronizer

class RefEditRemoteTest : public RefEditTest {
 protected:
  void SetUp() override {
    RefEditTest::SetUp();
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    remote_ = &AddCollection("Remote");
    remote_->SetRemoteSource(true);
  }
  void TearDown() override {
    RefEditTest::TearDown();
    SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  }
  TReferentCollection& Remote() { return *remote_; }
  TRecordingSynchronizer& Sync() { return *static_cast<TRecordingSynchronizer*>(remote_->Synchronizer()); }

 private:
  TReferentCollection* remote_ = nullptr;
};

TEST_F(RefEditRemoteTest, ASuccessfulPostMarksTheItemSent) {
  TFoo& item = Add(Remote(), 5);
  Lib().Run([&] { EXPECT_TRUE(item.PostRecord("HOME", false, false)); });
  EXPECT_TRUE(item.HasFlag(rifSent));
  EXPECT_EQ(1, Sync().posts);
}

TEST_F(RefEditRemoteTest, AFailedPostMarksTheItemOutdatedAndRaisesTheLastError) {
  TFoo& item = Add(Remote(), 5);
  Sync().postSucceeds = false;
  Sync().postUnlocks = true;
  item.SetLockedFlag();
  EXPECT_EQ(471, CodeOf([&] { item.Post(0); }));
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_FALSE(item.IsLocked());
  EXPECT_EQ(0, Remote().LockedItems());
}

TEST_F(RefEditRemoteTest, AnUnlockedItemIsNotWrittenUnlessNew) {
  TFoo& item = Add(Remote(), 5);
  TFoo& fresh = Add(Remote(), 6, true);
  Lib().Run([&] {
    EXPECT_FALSE(item.PostRecord("HOME", true, true));
    EXPECT_TRUE(fresh.PostRecord("HOME", true, true));
  });
  EXPECT_EQ(1, Sync().posts);
  EXPECT_EQ((std::vector<int32_t>{439}), Codes());
}

TEST_F(RefEditRemoteTest, ARefusedServerWriteRaisesTheWritesError) {
  TFoo& item = Add(Remote(), 5);
  Sync().postSucceeds = false;
  EXPECT_EQ(471, CodeOf([&] { Sync().InternalRefWriteRecord(item, "ST"); }));
  EXPECT_TRUE(item.HasFlag(rifOutdated));
}

TEST_F(RefEditRemoteTest, AFailedRereadKeepsTheItemOutdatedAndReports360) {
  TFoo& item = Add(Remote(), 5);
  item.SetFlag(rifOutdated, true);
  Remote().SetDataVersion(8);
  EXPECT_EQ(370, CodeOf([&] { item.Reread(false); }));
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_EQ(1u, Remote().GetDataVersion());
  EXPECT_EQ((std::vector<int32_t>{370, 360}), Codes());
}

// The task library's termination, as a test raises it.
QX_DECLARE_EXCEPTION(tTaskTerminate, Exception);

TEST_F(RefEditRemoteTest, ATaskEndedDuringARereadIsPassedOn) {
  TFoo& item = Add(Remote(), 5);
  Sync().beforeRead = [] { throw tTaskTerminate("ended"); };
  Errors().Reset();
  bool passedOn = false;
  Lib().Run([&] {
    try {
      item.RereadInternal(false);
    } catch (const tTaskTerminate&) {
      passedOn = true;
    }
  });
  EXPECT_TRUE(passedOn);
  EXPECT_NE(std::string::npos, Errors().Trace().find("SendSysErrorInfo(0,0,)"));
  // The channel-33 record only: no 421, the task is ending, not the read failing.
  EXPECT_EQ((std::vector<int32_t>{33}), Codes());
}

// ---------------------------------------------------------------------------
// The server's writes and deletions for a station

TEST_F(RefEditTest, TheServersWriteRefusesWhatItMustNotWrite) {
  const struct {
    const char* name;
    std::function<int32_t(TReferentCollection&)> write;
    int32_t code;
  } cases[] = {
      {"no item to check the lock of",
       [](TReferentCollection& c) {
         bool unlocked = false;
         c.Synchronizer()->RefWriteRecord(9, "ST", unlocked, true, 0);
         return 0;
       },
       439},
      {"locked by another station",
       [](TReferentCollection& c) {
         bool acquired = false, unlocked = false;
         c.ItemByIdentRef(5)->LockOnce("OTHER", acquired, 0);
         c.Synchronizer()->RefWriteRecord(5, "ST", unlocked, false, 0);
         return 0;
       },
       401},
      {"being edited",
       [](TReferentCollection& c) {
         bool unlocked = false;
         c.ItemByIdentRef(5)->SetEditing(true);
         c.Synchronizer()->RefWriteRecord(5, "ST", unlocked, false, 0);
         return 0;
       },
       410},
      {"one item mode",
       [](TReferentCollection& c) {
         bool unlocked = false;
         c.OneItemIdent = 5;
         c.Synchronizer()->RefWriteRecord(9, "ST", unlocked, false, 0);
         return 0;
       },
       380},
      {"local deletion while edited",
       [](TReferentCollection& c) {
         c.ItemByIdentRef(5)->SetEditing(true);
         c.Synchronizer()->LocalDeleteItem(5, "ST", false);
         return 0;
       },
       420},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReferentCollection& foos = Collection("Case" + std::to_string(n++));
    Add(foos, 5);
    EXPECT_EQ(c.code, CodeOf([&] { c.write(foos); }));
  }
  TOwned<TReferentCollection> unnamed(testing::NewFooCollection());
  EXPECT_EQ(405, CodeOf([&] {
              bool unlocked = false;
              unnamed->Synchronizer()->RefWriteRecord(5, "ST", unlocked, false, 0);
            }));
}

TEST_F(RefEditTest, AWriteRefusedForALockNamesTheHolderAndItsStationText) {
  TReferentCollection& foos = Collection();
  Add(foos, 5);
  bool acquired = false;
  foos.ItemByIdentRef(5)->LockOnce("OTHER", acquired, 0);
  SetStationTextHook(
      [](const std::string& station) { return std::string(station == "OTHER" ? "the other desk" : ""); });
  EXPECT_EQ(401, CodeOf([&] {
              bool unlocked = false;
              foos.Synchronizer()->RefWriteRecord(5, "ST", unlocked, false, 0);
            }));
  SetStationTextHook(nullptr);
  EXPECT_EQ(
      "Can not update record of item Item 5(5) in collection TFoos, it is locked by station OTHER (the other "
      "desk)",
      Reports().back().text);
}

TEST_F(RefEditTest, TheServersWriteMakesAMissingItemAndDeletesForARemoteStation) {
  TReferentCollection& foos = Collection();
  Add(foos, 5);
  TReferentItem* made = nullptr;
  Lib().Run([&] {
    bool unlocked = false;
    made = foos.Synchronizer()->RefWriteRecord(9, "ST", unlocked, false, 0);
    ASSERT_NE(nullptr, made);
    foos.Synchronizer()->InternalRefWriteRecord(*made, "ST");
    foos.Synchronizer()->LocalDeleteItem(5, "ST", false);
  });
  EXPECT_EQ(made, foos.ItemByIdentRef(9));
  EXPECT_FALSE(made->IsNew());
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(5));
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefEditTest, TheServersWriteReleasesALockItTookForTheWriteOnly) {
  TReferentCollection& foos = Collection();
  TFoo& free = Add(foos, 5);
  TFoo& held = Add(foos, 6);
  bool acquired = false;
  ASSERT_TRUE(held.LockOnce("ST", acquired, 0));
  Provider().records = {5, 6};
  Lib().Run([&] {
    for (int32_t ident : {5, 6}) {
      bool unlocked = false;
      TReferentItem* written = foos.Synchronizer()->RefWriteRecord(ident, "ST", unlocked, false, 0);
      ASSERT_NE(nullptr, written);
      foos.Synchronizer()->InternalRefWriteRecord(*written, "ST");
    }
  });
  EXPECT_TRUE(Codes().empty());
  std::string holder;
  free.GetLockHolder(0, holder);
  EXPECT_EQ("", holder);
  EXPECT_FALSE(free.IsLocked());
  // The station's own lock stays.
  held.GetLockHolder(0, holder);
  EXPECT_EQ("ST", holder);
  EXPECT_EQ(1, foos.LockedItems());
  EXPECT_TRUE(free.LockOnce("OTHER", acquired, 0));
}

// An update that starts while the new item is announced (a notification
// lets other tasks run) ends before the item is added; the holder of the
// exclusive section adds at once.
TEST_F(RefEditTest, TheServersWriteAddsAnItemOnlyOutsideAnotherTasksUpdate) {
  ReferentSettings().exclusiveWaitTimeoutMs = 50;
  TReferentCollection& foos = Collection();
  foos.AddNotifyProc(
      0,
      [](TReferentCollection& c, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t kind, void*) {
        if (kind == nkItemInserted) c.UpdateDepth = 1;
      },
      nullptr);
  bool unlocked = false;
  EXPECT_EQ(445, CodeOf([&] { foos.Synchronizer()->RefWriteRecord(9, "ST", unlocked, false, 0); }));
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(9));
  foos.UpdateDepth = 0;
  EXPECT_EQ(0, CodeOf([&] {
              foos.ExclusiveWait(true, "load", -2, false);
              foos.Synchronizer()->RefWriteRecord(9, "ST", unlocked, false, 0);
              foos.UpdateDepth = 0;
              foos.LeaveExclusive();
            }));
  ASSERT_NE(nullptr, foos.ItemByIdentRef(9));
  EXPECT_TRUE(foos.ItemByIdentRef(9)->IsNew());
}

// A new item that names the item it was copied from takes what the original
// has (its blobs) once written; a failure there is reported, not raised.
TEST_F(RefEditTest, TheItemANewItemNamesIsAssignedFromIt) {
  const struct {
    const char* name;
    bool isNew;
    int32_t names;
    bool failAssign;
    std::vector<int32_t> linkedAssignedFrom;
    Strings reports;
  } cases[] = {
      {"a new item", true, 5, false, {9}, {}},
      {"a failing assignment", true, 5, true, {9}, {"360 Server ne item assign daemon raised error Exception(no blobs)"}},
      {"an item that is not new", false, 5, false, {}, {}},
      {"a missing linked item", true, 8, false, {}, {}},
  };
  int32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReferentCollection& copies = Collection("Case" + std::to_string(n++));
    copies.SetItemClass(&TCopyFoo::StaticClassInfo());
    auto& linked = *static_cast<TCopyFoo*>(copies.AddNew(5));
    linked.failAssign = c.failAssign;
    auto& copy = *static_cast<TCopyFoo*>(copies.AddNew(9));
    copy.SetFlag(rifNew, c.isNew);
    copy.sourceIdent = c.names;
    Provider().records = {5, 9};
    Reports();
    EXPECT_EQ(0, CodeOf([&] { copies.Synchronizer()->InternalRefWriteRecord(copy, "ST"); }));
    EXPECT_EQ(c.linkedAssignedFrom, linked.assignedFrom);
    EXPECT_TRUE(copy.assignedFrom.empty());
    EXPECT_FALSE(copy.IsNew());
    Strings reports;
    for (const auto& report : Reports()) reports.push_back(std::to_string(report.code) + " " + report.text);
    EXPECT_EQ(c.reports, reports);
  }
}

// ---------------------------------------------------------------------------
// Transaction actions

class RefEditActionTest : public RefEditTest {
 protected:
  void SetUp() override {
    RefEditTest::SetUp();
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    foos_ = &Collection();
    item_ = &Add(*foos_, 5);
    action_.reset(new TActionItem(1));
    action_->ColName = "Foos";
    action_->ItemIdent = 5;
    action_->Operation = otRefWriteRecord;
    transactions_ = new TRefServerTransactions();
    TRefServerTransactions::SetCurrent(transactions_);
  }
  void TearDown() override {
    TRefServerTransactions::SetCurrent(nullptr);
    transactions_->Free();
    RefEditTest::TearDown();
    SetSynchronizerClass(&TRefSynchronizer::StaticClassInfo());
  }

  TReferentCollection* foos_ = nullptr;
  TFoo* item_ = nullptr;
  TOwned<TActionItem> action_;
  TRefServerTransactions* transactions_ = nullptr;
};

TEST_F(RefEditActionTest, ARefusedUpdateRightStopsTheServersWrite) {
  action_->Names().Add("Value=7");
  action_->ColVersion = 40;
  static_cast<TRecordingSynchronizer*>(foos_->Synchronizer())->grantsRights = false;
  EXPECT_EQ(470, CodeOf([&] { foos_->ServerCheckAction(*action_, "ST"); }));
  EXPECT_EQ(0, item_->Value);
  static_cast<TRecordingSynchronizer*>(foos_->Synchronizer())->grantsRights = true;
  EXPECT_EQ(0, CodeOf([&] { foos_->ServerCheckAction(*action_, "ST"); }));
  EXPECT_EQ(7, item_->Value);
  EXPECT_EQ(40u, foos_->GetDataVersion());
}

TEST_F(RefEditActionTest, RollbackPhaseOneRestoresTheItemFromItsRollbackText) {
  item_->Name = "before";
  action_->RollbackText = NetObjectToString(*item_);
  item_->Name = "after";
  Lib().Run([&] { foos_->InternalRollbackActionItem(*action_, "ST", 1); });
  EXPECT_EQ("before", item_->Name);
  EXPECT_EQ(item_, foos_->ItemByIdentRef(5));
}

TEST_F(RefEditActionTest, RollbackInfoIsWrittenForWritesAndDeletesOnly) {
  EXPECT_FALSE(foos_->GetRollbackInfo(*action_, item_).empty());
  action_->Operation = otMoveBeforePriorityItem;
  try {
    foos_->GetRollbackInfo(*action_, item_);
    ADD_FAILURE() << "no exception";
  } catch (const EBaseReferentException& e) {
    EXPECT_EQ("TReferentCollection.GetRollbackInfo: not supported operation " +
                  OperationTypeName(otMoveBeforePriorityItem),
              e.Message());
  }
}

}  // namespace
}  // namespace qx
