/*
 * Tests how a collection applies incoming synchronization events: item changes, deletions,
 * no-operations, dropped events, deferred-store rereads, forwarding in the server role, blob
 * events held up by record locks, and procedures. The fixture builds a remote collection whose
 * notify procedures record each notification into before_ or after_ as kind * 10 + origin. Events
 * are built with Event, applied with Apply inside a Lib().Run task, and whatever the recording
 * synchronizer sent is decoded again by Sent. SetUp must run before any collection is added,
 * because it picks the synchronizer class and the local station name those collections use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "reference/LockList.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TBlobTableDouble;
using testing::TFoo;
using testing::TRecordingSynchronizer;

// A recording synchronizer that counts the server reads of a deferred
// collection's data.
class TDeferredSynchronizer : public TRecordingSynchronizer {
  QX_DECLARE_CLASS()
  explicit TDeferredSynchronizer(TReferentCollection* collection) : TRecordingSynchronizer(collection) {}

  // Counts each call, then answers data version 0 with empty data, so the test can count rereads
  // without any data arriving.
  void ReceiveCollectionData(TRefDataVersion, bool, uint8_t, bool, bool, const std::string&,
                             TRefDataVersion& newVersion, std::string& data, bool&, bool&) override {
    ++dataReads;
    newVersion = 0;
    data.clear();
  }
  // Read as a before/after difference around each applied event.
  int32_t dataReads = 0;
};

// The parent is TRecordingSynchronizer, and the factory's argument type matches the constructor,
// which takes the collection.
const TClassInfo& TDeferredSynchronizer::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TDeferredSynchronizer>("TDeferredSynchronizer", TRecordingSynchronizer::StaticClassInfo())
          .Factory<TReferentCollection*>());
  return info;
}

// The item that keeps a deferred collection's data.
class TStoreFoo : public TFoo, public IDeferredStoreItem {
  QX_DECLARE_CLASS()
  explicit TStoreFoo(int32_t ident) : TFoo(ident) {}

  // Name and version are kept in plain fields; the receipt time and the actualize mark are
  // ignored, and ActualizeMarked always answers false.
  std::string StoreName() const override { return storeName; }
  void SetStoreName(const std::string& name) override { storeName = name; }
  TRefDataVersion StoreVersion() const override { return storeVersion; }
  void SetStoreVersion(TRefDataVersion version) override { storeVersion = version; }
  void SetReceiptTime(double) override {}
  bool ActualizeMarked() const override { return false; }
  void SetActualizeMarked(bool) override {}

  std::string storeName;
  TRefDataVersion storeVersion = 0;
};

// The factory takes an int32_t ident, matching the constructor, so the store collection can create
// these items after SetItemClass.
const TClassInfo& TStoreFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TStoreFoo>("TStoreFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

class RefEventsApplyTest : public ReferenceTest {
 protected:
  // The base setup runs first. "HOME" is the station that the echo test uses as a sender, and the
  // recording synchronizer class applies to collections added after this point.
  void SetUp() override {
    ReferenceTest::SetUp();
    ReferentSettings().localStationName = "HOME";
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  }

  // A collection fed by the server, at data version `version`.
  TReferentCollection& Remote(TRefDataVersion version = 4) {
    // The default version 4 is older than the version 5 most tests send, so an applied event shows
    // as version 5 and a dropped one leaves 4.
    TReferentCollection& collection = AddCollection("Foos");
    collection.SetRemoteSource(true);
    collection.SetDataVersion(version);
    // Slot 0 records into before_ and slot 1 into after_; the tests compare these vectors to exact
    // lists.
    collection.AddNotifyProc(0, &Record, &before_);
    collection.AddNotifyProc(1, &Record, &after_);
    return collection;
  }
  static TRecordingSynchronizer& Sync(TReferentCollection& collection) {
    // The static_cast relies on the synchronizer class chosen in SetUp, or on a subclass of it
    // such as TDeferredSynchronizer.
    return static_cast<TRecordingSynchronizer&>(*collection.Synchronizer());
  }
  // Notifications as kind * 10 + origin.
  static void Record(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t origin,
                     int32_t kind, void* owner) {
    // For example, kind 1 with origin 2 records 12, and kind 4 with origin 1 records 41.
    static_cast<std::vector<int32_t>*>(owner)->push_back(kind * 10 + origin);
  }

  static TFoo& Add(TReferentCollection& collection, int32_t ident, const std::string& name = "") {
    // rifNew is cleared so the item is not flagged new.
    auto& item = *static_cast<TFoo*>(collection.AddNew(ident));
    item.SetFlag(rifNew, false);
    item.Name = name;
    return item;
  }

  // An event of `type` from `sender`; type 7 carries `payload` when given.
  static TOwned<TRefEventUserInfo> Event(TReferentCollection& collection, uint8_t type,
                                         const std::string& sender, int32_t ident, TRefDataVersion version,
                                         TFoo* payload = nullptr) {
    // The child ident is always 0; the data version is set afterwards because Create does not take
    // one.
    TOwned<TRefEventUserInfo> event(
        TRefEventUserInfo::Create(TRefEventUserInfo::StaticClassInfo(), &collection, type, sender, ident, 0));
    event->DataVersion = version;
    if (payload) event->SetItemPayload(*payload);
    return event;
  }

  void Apply(TReferentCollection& collection, TRefEventUserInfo& event) {
    // The sender passed in is the event's own SenderName.
    Lib().Run([&] { collection.InternalProcessEvent(event.SenderName, event); });
  }

  // The events the synchronizer sent, read back.
  static std::vector<TOwned<TRefEventUserInfo>> Sent(TReferentCollection& collection) {
    std::vector<TOwned<TRefEventUserInfo>> events;
    for (const std::string& bytes : Sync(collection).sent) {
      // Each recorded byte string is read into a fresh event that has no collection.
      events.emplace_back(new TRefEventUserInfo(nullptr));
      TStringStream stream(bytes);
      events.back()->ReadFromStream(stream);
    }
    return events;
  }

  std::vector<int32_t> before_, after_;
};

// ---------------------------------------------------------------------------
// Item changes

TEST_F(RefEventsApplyTest, AnItemWithPropsForAnUnknownIdentIsBuiltFromItsPayload) {
  TReferentCollection& foos = Remote();
  TOwned<TFoo> sent(new TFoo(7));
  sent->Name = "seven";
  // Ident 7 is unknown to the collection, so only the payload can supply the item.
  auto event = Event(foos, seItemModifiedWithProps, "B", 7, 5, sent.get());
  Apply(foos, *event);
  auto* item = static_cast<TFoo*>(foos.ItemByIdentRef(7));
  ASSERT_NE(nullptr, item);
  EXPECT_EQ("seven", item->Name);
  EXPECT_EQ(5u, foos.GetDataVersion());
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefEventsApplyTest, APayloadThatCannotBeReadLeavesNoItemBehind) {
  TReferentCollection& foos = Remote();
  auto event = Event(foos, seItemModifiedWithProps, "B", 7, 5);
  // These bytes do not form a readable item, so the event must fail before the version moves.
  const char garbage[] = "\x05\x00\x00\x00TFoo";
  event->SetPayload(garbage, sizeof garbage - 1);
  Apply(foos, *event);
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(7));
  EXPECT_EQ(4u, foos.GetDataVersion());
}

TEST_F(RefEventsApplyTest, AnItemThatIsBeingEditedIsMarkedOutdatedWith417) {
  TReferentCollection& foos = Remote();
  TFoo& item = Add(foos, 7, "mine");
  // SetEditing runs inside a task, like every other change these tests make to collection state.
  Lib().Run([&] { item.SetEditing(true); });
  TOwned<TFoo> sent(new TFoo(7));
  sent->Name = "theirs";
  auto event = Event(foos, seItemModifiedWithProps, "B", 7, 5, sent.get());
  Apply(foos, *event);
  // The local edit wins: the name stays "mine", and the item is only flagged outdated.
  EXPECT_EQ("mine", item.Name);
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_EQ("Update notification received in collection TFoos, while item mine(7) was being updated",
            Reports().back().text);
  // Exactly one before-notification, kind 1 from origin 2, even though the item was not changed.
  EXPECT_EQ((std::vector<int32_t>{12}), before_);
  EXPECT_EQ(5u, foos.GetDataVersion());
}

TEST_F(RefEventsApplyTest, TheEchoOfThisStationsChangeIsNotReadAgain) {
  TReferentCollection& foos = Remote();
  TFoo& item = Add(foos, 7, "mine");
  // rifSent marks the item as one this station sent, so an event from "HOME" for it is its own
  // echo.
  item.SetFlag(rifSent, true);
  auto event = Event(foos, seItemModified, "HOME", 7, 5);
  Apply(foos, *event);
  // Read again, the base synchronizer would have reported 370.
  EXPECT_TRUE(Codes().empty());
  // The echo only clears rifSent; the version still advances to 5.
  EXPECT_FALSE(item.HasFlag(rifSent));
  EXPECT_EQ((std::vector<int32_t>{12}), before_);
  EXPECT_EQ(5u, foos.GetDataVersion());
}

TEST_F(RefEventsApplyTest, AnEventOfTheCurrentVersionReports347AndStillApplies) {
  // The collection is already at 5, and the event carries 5 too.
  TReferentCollection& foos = Remote(5);
  TFoo& item = Add(foos, 7, "old");
  TOwned<TFoo> sent(new TFoo(7));
  sent->Name = "new";
  auto event = Event(foos, seItemModifiedWithProps, "B", 7, 5, sent.get());
  Apply(foos, *event);
  EXPECT_EQ("new", item.Name);
  EXPECT_EQ(5u, foos.GetDataVersion());
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(347, reports[0].code);
  // Reported once, yet the item still takes the new name.
  EXPECT_EQ("Collection Foos: data version 5 received, but version is 5 already", reports[0].text);
}

TEST_F(RefEventsApplyTest, AFailedReadHandsTheEventBackOnceAndMarksTheItemOutdated) {
  TReferentCollection& foos = Remote();
  TFoo& item = Add(foos, 7);
  auto event = Event(foos, seItemModified, "B", 7, 5);
  // The version stays 4 because the read failed.
  Apply(foos, *event);  // the base synchronizer cannot read (370, 421)
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_EQ(1, Sync(foos).handedBack);
  EXPECT_EQ(4u, foos.GetDataVersion());
  // Applied a second time, the event finds the item already outdated and is not handed back again,
  // so handedBack stays 1.
  Apply(foos, *event);  // outdated already: the event fails
  EXPECT_EQ(1, Sync(foos).handedBack);
  EXPECT_EQ(4u, foos.GetDataVersion());
}

TEST_F(RefEventsApplyTest, AnItemModifiedForAnUnknownIdentIsReadFromTheServer) {
  TReferentCollection& foos = Remote();
  // The collection is marked loaded and the synchronizer is allowed server reads, so an unknown
  // ident is fetched rather than built from a payload.
  foos.SetLoaded(true);
  Sync(foos).serverReads = true;
  auto event = Event(foos, seItemModified, "B", 9, 5);
  Apply(foos, *event);
  EXPECT_NE(nullptr, foos.ItemByIdentRef(9));
  // One after-notification, kind 0 from origin 1, for the item read in.
  EXPECT_EQ((std::vector<int32_t>{0 * 10 + 1}), after_);
  EXPECT_EQ(5u, foos.GetDataVersion());
}

// ---------------------------------------------------------------------------
// Deletions, no-operations and dropped events

TEST_F(RefEventsApplyTest, DeletionsOfMissingAndOfEditedItems) {
  TReferentCollection& foos = Remote();
  auto missing = Event(foos, seItemDeleted, "B", 8, 5);
  // Deleting a missing item still notifies once (22) and takes the event's version.
  Apply(foos, *missing);
  EXPECT_EQ((std::vector<int32_t>{22}), before_);
  EXPECT_EQ(5u, foos.GetDataVersion());

  TFoo& item = Add(foos, 7, "mine");
  Lib().Run([&] { item.SetEditing(true); });
  auto edited = Event(foos, seItemDeleted, "B", 7, 6);
  // The edited item survives the deletion and is only flagged outdated.
  Apply(foos, *edited);
  EXPECT_EQ(&item, foos.ItemByIdentRef(7));
  EXPECT_TRUE(item.HasFlag(rifOutdated));
  EXPECT_EQ("Deletion notification received in collection TFoos, while item mine(7) was being updated",
            Reports().back().text);

  TFoo& other = Add(foos, 6);
  auto deleted = Event(foos, seItemDeleted, "B", 6, 7);
  // A plain deletion removes the item and moves the version to 7; `other` is otherwise unused.
  Apply(foos, *deleted);
  EXPECT_EQ(nullptr, foos.ItemByIdentRef(6));
  EXPECT_EQ(7u, foos.GetDataVersion());
  (void)other;
}

TEST_F(RefEventsApplyTest, ANoOperationTakesItsVersionAndIsForwarded) {
  ReferentSettings().serverRole = true;
  // A local collection, not a remote source, so the server role forwards what it applies.
  TReferentCollection& foos = AddCollection("Foos");
  auto event = Event(foos, seNOP, "B", 0, 9);
  Apply(foos, *event);
  EXPECT_EQ(9u, foos.GetDataVersion());
  ASSERT_EQ(1u, Sent(foos).size());
  EXPECT_EQ(seNOP, Sent(foos)[0]->EventType);
  // Forwarding keeps the original sender "B" rather than this station's name.
  EXPECT_EQ("B", Sent(foos)[0]->SenderName);
}

TEST_F(RefEventsApplyTest, AnEventIsDroppedWhileARemoteSourceWithoutDataIsDisconnected) {
  TReferentCollection& foos = Remote(0);
  // At version 0 the collection has no data yet, so while the synchronizer reports no connection
  // the event is dropped.
  Sync(foos).connected = false;
  auto event = Event(foos, seNOP, "B", 0, 9);
  Apply(foos, *event);
  EXPECT_EQ(0u, foos.GetDataVersion());
  Sync(foos).connected = true;
  // The same event applies once connected again and moves the version from 0 to 9.
  Apply(foos, *event);
  EXPECT_EQ(9u, foos.GetDataVersion());
}

TEST_F(RefEventsApplyTest, ADeferredCollectionRereadsItsDataForTheTypesThatChangeIt) {
  SetSynchronizerClass(&TDeferredSynchronizer::StaticClassInfo());
  TReferentCollection& store = AddCollection("Store");
  store.SetItemClass(&TStoreFoo::StaticClassInfo());
  SetWellKnownName(7, "Deferred");
  TReferentCollection& deferred = AddCollection("Deferred");
  deferred.SetRemoteSource(true);
  deferred.SetDeferredStore(&store);
  deferred.SetDataVersion(4);
  auto& sync = static_cast<TDeferredSynchronizer&>(*deferred.Synchronizer());
  // Every event type is applied in turn, each one at version 5.
  for (uint8_t type = 0; type < kSynchroEventTypeCount; ++type) {
    auto event = Event(deferred, type, "B", 0, 5);
    const int32_t before = sync.dataReads;
    Apply(deferred, *event);
    // Only these type numbers are expected to reread the data, once each; every other type must
    // leave dataReads unchanged.
    const bool rereads = type == 0 || type == 2 || type == 3 || type == 7 || type == 8 || type == 9;
    EXPECT_EQ(rereads ? 1 : 0, sync.dataReads - before) << SynchroEventTypeName(type);
  }
}

// ---------------------------------------------------------------------------
// The server role

TEST_F(RefEventsApplyTest, InTheServerRoleAnItemWithPropsIsSentOnWithItsItem) {
  ReferentSettings().serverRole = true;
  TReferentCollection& foos = Remote();
  Add(foos, 7, "old");
  TOwned<TFoo> change(new TFoo(7));
  change->Name = "new";
  auto event = Event(foos, seItemModifiedWithProps, "B", 7, 5, change.get());

  // First send: the synchronizer wants item properties, so the changed item travels as the
  // payload.
  Apply(foos, *event);
  // Second send: WantsItemProps now answers false, so the event goes out as seItemModified without
  // a payload.
  Sync(foos).wantsItemProps = false;
  Apply(foos, *event);
  // While the collection updates (no event can wait for it then), an item
  // change goes to nobody.
  foos.UpdateDepth = 1;
  Lib().Run(
      [&] { foos.SendItemModifiedEvent(7, seItemModifiedWithProps, foos.ItemByIdentRef(7), 0, "", "B"); });
  // UpdateDepth goes back to 0 so that later sends choose receivers normally.
  foos.UpdateDepth = 0;

  const auto sent = Sent(foos);
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(seItemModifiedWithProps, sent[0]->EventType);
  EXPECT_EQ("B", sent[0]->SenderName);
  TOwned<TFoo> carried(new TFoo(0));
  // The carried payload is read back into a fresh item to check that it holds the new name.
  NetObjectFromString(carried.get(), std::string(sent[0]->Payload().begin(), sent[0]->Payload().end()));
  EXPECT_EQ("new", carried->Name);
  EXPECT_EQ(seItemModified, sent[1]->EventType);
  EXPECT_TRUE(sent[1]->Payload().empty());
  EXPECT_NE("**NOBODY**", Sync(foos).sentTo[1]);
  EXPECT_EQ("**NOBODY**", Sync(foos).sentTo[2]);
  // The send at UpdateDepth 1 recorded the current data version 5 as the last broadcast.
  EXPECT_EQ(5u, foos.LastBroadcastVersion());
  // The RPC hold taken for writing each event was released every time.
  EXPECT_FALSE(foos.ItemByIdentRef(7)->IsInRPCMode());
}

TEST_F(RefEventsApplyTest, ABlobEventWhoseLockNeverFreesEndsAfterTheRPCTimeOut) {
  ReferentSettings().serverRole = true;
  TReferentCollection& foos = Remote();
  foos.SetReadOnly(false);
  TOwned<TBlobTableDouble> table(new TBlobTableDouble());
  table->records = {5};
  foos.SetDataProvider(table.get(), false);
  foos.BlobNames().Add("Photo");
  Add(foos, 5);
  bool acquired = false;
  // Station C holds the record lock on item 5, so fetching the blob for B cannot take it.
  ASSERT_TRUE(foos.GetLockList("C")->AddRecordLock(5, acquired));
  Sync(foos).serverBlob = "server";
  TOwned<TRefEventUserInfo> event(
      TRefEventUserInfo::CreateBlobModified(TRefEventUserInfo::StaticClassInfo(), &foos, "B", 5, "Photo"));
  event->DataVersion = 6;
  Apply(foos, *event);
  EXPECT_EQ(
      "Server InternalProcessEvent: seItemBlobModified daemon raised error "
      "EBaseReferentException(Record lock of item 5 for B timed out)",
      Reports().back().text);
  // The blob was never stored, yet the version still advances to 6.
  EXPECT_TRUE(table->blobs.empty());
  EXPECT_EQ(6u, foos.GetDataVersion());

  // Once the lock is free the blob is fetched, and the lock taken for it
  // is given back.
  foos.GetLockList("C")->UnlockRecord(5);
  event->DataVersion = 7;
  Apply(foos, *event);
  // With the lock free, the blob the synchronizer returns is stored under (5, "Photo").
  EXPECT_EQ("server", (table->blobs[{5, "Photo"}]));
  EXPECT_FALSE(foos.GetLockList("B")->IsRecordWriteLock(5));
  EXPECT_EQ(7u, foos.GetDataVersion());
  // Detaches the table before it is freed when the test ends.
  foos.SetDataProvider(nullptr, false);
}

TEST_F(RefEventsApplyTest, AForeignBlobChangeIsAnnouncedOutsideTheServerRole) {
  TReferentCollection& foos = Remote();
  Add(foos, 5);
  TOwned<TRefEventUserInfo> event(
      TRefEventUserInfo::CreateBlobModified(TRefEventUserInfo::StaticClassInfo(), &foos, "B", 5, "Photo"));
  event->DataVersion = 6;
  Apply(foos, *event);
  // Outside the server role the blob is not fetched; only an after-notification, kind 4 from
  // origin 1, is recorded.
  EXPECT_EQ((std::vector<int32_t>{41}), after_);
  EXPECT_EQ(6u, foos.GetDataVersion());
}

// ---------------------------------------------------------------------------
// Procedures

// A collection that records the procedures it runs.
class TProcFoos : public TReferentCollection {
 public:
  // Copies `length` bytes from `data`, so `data` must point at that many bytes whenever length is
  // not 0.
  void RunProc(const std::string& station, int16_t procNumber, bool remote, int32_t length, const void* data,
               int32_t ident) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    runs.push_back({station, procNumber, remote, std::vector<uint8_t>(bytes, bytes + length), ident});
  }
  struct Run {
    std::string station;
    int16_t number;
    bool remote;
    std::vector<uint8_t> data;
    int32_t ident;
  };
  // Runs are kept in call order.
  std::vector<Run> runs;
};

TEST_F(RefEventsApplyTest, AMoveRollbackRunsTheReplicationProcedureWithTheOldPosition) {
  TOwned<TProcFoos> foos(new TProcFoos());
  foos->SetItemClass(&TFoo::StaticClassInfo());
  TOwned<TActionItem> action(new TActionItem(1));
  action->Operation = otMoveBeforePriorityItem;
  action->ItemIdent = 5;
  // "258" is the old position; 258 = 2 + 1 * 256, so as a little-endian int32 it becomes the data
  // bytes {2, 1, 0, 0}.
  action->RollbackText = "258";
  Lib().Run([&] { foos->InternalRollbackActionItem(*action, "HOME", 1); });
  ASSERT_EQ(1u, foos->runs.size());
  EXPECT_EQ(1, foos->runs[0].number);
  EXPECT_EQ(5, foos->runs[0].ident);
  EXPECT_FALSE(foos->runs[0].remote);
  EXPECT_EQ((std::vector<uint8_t>{2, 1, 0, 0}), foos->runs[0].data);
  // RunCollectionProc calls IncrementVersion, so the version goes from 0 to 1.
  EXPECT_EQ(1u, foos->GetDataVersion());  // a collection procedure counts as a change
}

TEST_F(RefEventsApplyTest, ARemoteReplicationProcedureWaitsForItsVersion) {
  TReferentCollection& foos = Remote();
  foos.SetReadOnly(false);
  // The synchronizer answers version 6 for the procedure, one above the collection's 4, so the
  // caller has to wait.
  Sync(foos).replicationVersion = 6;
  std::atomic<bool> finished = false;
  // The procedure runs in its own task so that this test can release the wait from another.
  const int32_t caller = Lib().Start([&] {
    foos.RunReplicationProc(1, 5, 0, nullptr);
    finished = true;
  });
  Lib().Run([&] {
    // Polls for up to 400 × 5 ms, about 2 s, until the caller is waiting for its version.
    for (int tries = 0; foos.VersionWaiterCount() == 0 && tries < 400; ++tries) TaskSleep(5);
    EXPECT_FALSE(finished.load());
    auto event = Event(foos, seNOP, "B", 0, 6);
    // A no-operation at version 6 brings the version the caller waits for.
    foos.InternalProcessEvent("B", *event);
  });
  Lib().Join(caller);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ((std::vector<int32_t>{1}), Sync(foos).replicationProcs);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefEventsApplyTest, AReplicationProcedureWhoseVersionNeverComesEndsAfterTheVersionTimeOut) {
  TReferentCollection& foos = Remote();
  foos.SetReadOnly(false);
  Sync(foos).replicationVersion = 6;
  // No event brings version 6 here, so WaitDataVersion runs until the configured version timeout.
  Lib().Run([&] { foos.RunReplicationProc(1, 5, 0, nullptr); });
  const auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(407, reports.back().code);
  // The text names the wait that RunReplicationProc formats from the procedure number.
  EXPECT_NE(std::string::npos, reports.back().text.find("after \"replication procedure 1\""))
      << reports.back().text;
}

TEST_F(RefEventsApplyTest, ACollectionProcedureEventRunsTheProcedure) {
  TOwned<TProcFoos> foos(new TProcFoos());
  foos->SetItemClass(&TFoo::StaticClassInfo());
  const uint8_t data[] = {9, 8};
  TOwned<TRefEventUserInfo> event(
      TRefEventUserInfo::CreateRunProc(TRefEventUserInfo::StaticClassInfo(), foos.get(), 3, "B", 5, data, 2));
  event->DataVersion = 4;
  Lib().Run([&] { foos->InternalProcessEvent("B", *event); });
  ASSERT_EQ(1u, foos->runs.size());
  EXPECT_EQ("B", foos->runs[0].station);
  EXPECT_EQ(3, foos->runs[0].number);
  // Coming from an event, the procedure runs with remote set to true, unlike a local rollback.
  EXPECT_TRUE(foos->runs[0].remote);
  EXPECT_EQ((std::vector<uint8_t>{9, 8}), foos->runs[0].data);
  EXPECT_EQ(4u, foos->GetDataVersion());
}

}  // namespace
}  // namespace qx
