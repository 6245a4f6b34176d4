/*
 * Google Test cases for the reference collection: its name rules, ident generation, data versions
 * and waits on them, rights and read-only checks, source mode changes, secondary orders and
 * notification lists. Each fixture builds on ReferenceTest, whose Codes() and Reports() hand back
 * the error codes and texts reported since the last call, which is how most tests check what was
 * reported. Tests that wait or notify run their code on library tasks through Lib().Run, Start and
 * Join, one task waiting while another changes the version. NotifyListTest shares the file-level
 * `calls` vector with its procedures, clears it in SetUp and runs the queue of synchronised
 * procedures in TearDown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "reference/referent.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TFoo;

class RefCollectionTest : public ReferenceTest {
 protected:
  // Made on first use and kept in foos_, so every call within one test returns the same "Foos"
  // collection, and a test that never calls it adds no collection.
  TReferentCollection& Foos() {
    if (!foos_) foos_ = &AddCollection("Foos");
    return *foos_;
  }
  // Items are added in the order given, each through AddNew with its ident.
  void AddItems(std::initializer_list<int32_t> idents) {
    for (int32_t ident : idents) Foos().AddNew(ident);
  }
  // The task library's queue of synchronised procedures, run now.
  int32_t RunSynchroProcs() { return Lib().Entry<int32_t (*)()>("ExecuteSynchroProcs")(); }

 private:
  // Null until Foos() is first called.
  TReferentCollection* foos_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names

TEST_F(RefCollectionTest, NamesUpTo255CharactersAreAccepted) {
  // 255 characters is the longest name accepted: it is stored and nothing is reported.
  const std::string longest(255, 'n');
  Foos().SetName(longest);
  EXPECT_EQ(longest, Foos().Name());
  EXPECT_TRUE(Codes().empty());

  // One character more is refused with 448, which is both raised and reported once.
  const std::string tooLong(256, 'n');
  try {
    Foos().SetName(tooLong);
    ADD_FAILURE() << "accepted";
  } catch (const EBaseReferentException& e) {
    EXPECT_EQ(448, e.Code());
  }
  EXPECT_EQ(longest, Foos().Name());
  // Find's out-parameter; the refused name must not have been registered with the manager, and the
  // previous name must still stand.
  int32_t index = 0;
  EXPECT_FALSE(Manager().Find(tooLong, index));
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(448, reports[0].code);
  EXPECT_EQ("Illegal name for collection: \"" + tooLong + "\", max length=255", reports[0].text);
}

// Both names match "Paints" regardless of case, and the one set first (3) gives the number; an
// empty name gives number 0, and the manager then counts no collection.
TEST_F(RefCollectionTest, WellKnownNamesGiveTheFirstMatchingNumber) {
  SetWellKnownName(3, "paints");
  SetWellKnownName(5, "PAINTS");
  Foos().SetName("Paints");
  EXPECT_EQ(3, Foos().Number());
  Foos().SetName("");
  EXPECT_EQ(0, Foos().Number());
  EXPECT_EQ(0, Manager().Count());
}

// The server role is set only after the collection exists, yet the lists appear, and repeated
// calls return the same pointer.
TEST_F(RefCollectionTest, OwnerLockListsComeWithTheServerRole) {
  EXPECT_EQ(nullptr, Foos().OwnerLockLists());
  ReferentSettings().serverRole = true;  // taken after the collection was made
  ASSERT_NE(nullptr, Foos().OwnerLockLists());
  EXPECT_EQ(Foos().OwnerLockLists(), Foos().OwnerLockLists());
}

// ---------------------------------------------------------------------------
// Idents

TEST_F(RefCollectionTest, NextFreeIdentSearchesTheRangeRoundRobin) {
  // One round-robin case: the ident range, the last ident handed out, the idents already taken and
  // the ident expected next.
  struct Case {
    const char* what;
    int32_t min, max, last;
    std::vector<int32_t> items;
    int32_t expected;
  };
  constexpr int32_t kMax = INT32_MAX;
  // Traces: range 1..3 with last 3 wraps to 1, which is taken, and then gives 2; a last of 40 lies
  // outside 1..5, so the search starts at the minimum, passes the taken 1 and gives 2; after
  // INT32_MAX the search wraps to kMax-2 (taken) rather than overflowing, and gives kMax-1.
  const Case cases[] = {
      {"wraps to the minimum, then the next", 1, 3, 3, {1, 3}, 2},
      {"starts after the last", 1, 5, 2, {}, 3},
      {"last outside the range", 1, 5, 40, {1}, 2},
      {"after INT32_MAX comes the minimum", kMax - 2, kMax, kMax, {kMax - 2}, kMax - 1},
      {"up to INT32_MAX", kMax - 2, kMax, kMax - 1, {}, kMax},
  };
  for (const Case& c : cases) {
    // A fresh collection for each case, so no items or last ident carry over from one case to the
    // next.
    TOwned<TReferentCollection> foos(testing::NewFooCollection());
    foos->MinIdent = c.min;
    foos->MaxIdent = c.max;
    for (int32_t ident : c.items) foos->AddNew(ident);
    foos->SetLastIdent(c.last);
    EXPECT_EQ(c.expected, foos->NextFreeIdent()) << c.what;
    // NextFreeIdent also stores the ident it found as the last ident.
    EXPECT_EQ(c.expected, foos->LastIdent()) << c.what;
  }
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefCollectionTest, AFullRangeGives453AndNoIdentReachesAnItem) {
  // A last ident inside the range (2) and one outside it (40) must both end in the same refusal.
  for (int32_t last : {2, 40}) {
    TOwned<TReferentCollection> foos(testing::NewFooCollection());
    foos->MaxIdent = 3;
    for (int32_t ident : {1, 2, 3}) foos->AddNew(ident);
    foos->SetLastIdent(last);
    EXPECT_EQ(kNoIdent, foos->NextFreeIdent()) << last;
    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size()) << last;
    EXPECT_EQ(453, reports[0].code);
    EXPECT_EQ("Can not generate ident for new item in TFoos. All values are in use.", reports[0].text);
    try {
      foos->GenerateIdent(0);
      ADD_FAILURE() << "an ident out of a full range";
    } catch (const EBaseReferentException& e) {
      EXPECT_EQ(453, e.Code());
    }
    // GenerateIdent reports 453 once more and then raises it, so exactly one new code is collected
    // and no item is added.
    EXPECT_EQ((std::vector<int32_t>{453}), Codes());  // reported again, then raised
    EXPECT_EQ(3, foos->Count());
  }
}

// Without MinIdent or MaxIdent the collection cannot choose an ident by itself: 415 is reported
// and GenerateIdent raises.
TEST_F(RefCollectionTest, WithoutARangeTheStorageGivesIdentsUntilOneIsFree) {
  AddItems({1, 2});
  EXPECT_EQ(kNoIdent, Foos().NextFreeIdent());
  EXPECT_EQ((std::vector<int32_t>{415}), Codes());
  EXPECT_THROW(Foos().GenerateIdent(0), EBaseReferentException);
  // Drops the collected reports so that the final check sees only what follows.
  Codes();

  auto storage = MakeRef<testing::TItemSaveLoadDouble>();
  Foos().SetSaveLoadIntf(storage);
  // With a save/load interface the next free ident follows the taken ones.
  EXPECT_EQ(3, Foos().NextFreeIdent());  // 1 and 2 are taken
  TOwned<testing::TProviderDouble> provider(new testing::TProviderDouble(true));
  Foos().SetDataProvider(provider.get(), false);
  Foos().AddNew(3);
  // GenerateIdent asks the provider first; the provider's own record of the ident it gave shows
  // that it was consulted.
  EXPECT_EQ(4, Foos().GenerateIdent(0));  // the provider first
  EXPECT_EQ(4, provider->lastIdent);
  // Detaches the provider before `provider` is destroyed at the end of the test.
  Foos().SetDataProvider(nullptr, false);
  EXPECT_TRUE(Codes().empty());
}

// ---------------------------------------------------------------------------
// Versions

TEST_F(RefCollectionTest, VersionsWrapToOneAndPrintUnsigned) {
  // The display text prints the version as an unsigned number.
  Foos().SetDataVersion(0xFFFFFFFFu);
  EXPECT_EQ("Foos(#0, 0 items, v4294967295)", Foos().GetDisplayText());
  // Incrementing past 0xFFFFFFFF skips 0 and gives 1.
  Foos().IncrementVersion();
  EXPECT_EQ(1u, Foos().GetDataVersion());
  Foos().IncrementVersion();
  EXPECT_EQ(2u, Foos().GetDataVersion());
  // The difference is taken modulo 2^32 as a signed value: 1 - 0xFFFFFFFF gives 2, and the reverse
  // gives -2.
  EXPECT_EQ(2, TReferentCollection::VersionDifference(1, 0xFFFFFFFFu));
  EXPECT_EQ(-2, TReferentCollection::VersionDifference(0xFFFFFFFFu, 1));
}

TEST_F(RefCollectionTest, ARemoteSourceLeavesItsVersionToTheServer) {
  // Set before Foos() first makes the collection, so that the collection gets a recording
  // synchronizer.
  SetSynchronizerClass(&testing::TRecordingSynchronizer::StaticClassInfo());
  ReferentSettings().serverRole = true;
  Foos().SetDataVersion(8);
  Foos().BroadcastModified(false);
  EXPECT_EQ(8u, Foos().LastBroadcastVersion());
  auto& synchronizer = static_cast<testing::TRecordingSynchronizer&>(*Foos().Synchronizer());
  ASSERT_EQ(1u, synchronizer.sent.size());  // seCollectionModified
  // Once the source is remote, IncrementVersion leaves 8 in place and the last broadcast version
  // is reset to 0.
  Foos().SetSourceMode(smRemote);
  Foos().IncrementVersion();
  EXPECT_EQ(8u, Foos().GetDataVersion());
  EXPECT_EQ(8u, synchronizer.LastVersion());
  EXPECT_EQ(0u, Foos().LastBroadcastVersion());
}

// With both an interface and a provider, GetDataVersion returns the interface's version while the
// provider's differs by at most two: 12 against 10 passes, whereas 13 and 7 (three apart) raise
// 719 with both numbers in the message.
TEST_F(RefCollectionTest, BothStoragesMayDifferByTwoVersionsAtMost) {
  auto storage = MakeRef<testing::TItemSaveLoadDouble>();
  TOwned<testing::TProviderDouble> provider(new testing::TProviderDouble(true));
  Foos().SetSaveLoadIntf(storage);
  Foos().SetDataProvider(provider.get(), false);
  storage->version = 10;
  provider->version = 12;
  EXPECT_EQ(10u, Foos().GetDataVersion());
  for (uint32_t providerVersion : {13u, 7u}) {
    provider->version = providerVersion;
    try {
      Foos().GetDataVersion();
      ADD_FAILURE() << providerVersion;
    } catch (const ProcessErrorException& e) {
      EXPECT_EQ(719, e.GetErrorCode());
      EXPECT_EQ("OrvelERR(719):UseBothIntfAndProvider: Data version is different for Foos in Intf(DataVersion "
                "10) and Provider(DataVersion " +
                    std::to_string(providerVersion) + ").",
                e.Message());
    }
  }
  // Detaches the provider before it is freed at the end of the test.
  Foos().SetDataProvider(nullptr, false);
}

TEST_F(RefCollectionTest, AWaitForAReachedVersionReturnsAtOnce) {
  Foos().SetDataVersion(5000);
  bool done = false;
  Lib().Run([&] {
    // A wanted version at or up to 1000 below the current one counts as reached: 5000 - 4000 =
    // 1000 returns true at once and leaves no waiter behind.
    for (TRefDataVersion wanted : {5000u, 4999u, 4000u}) EXPECT_TRUE(Foos().WaitDataVersion(wanted, 60000, "test"));
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(0, Foos().VersionWaiterCount());
}

TEST_F(RefCollectionTest, AWaitTooFarBehindOrAheadTimesOutWith407) {
  Foos().SetDataVersion(5000);
  // 3999 is 1001 below 5000 and 5001 is ahead; each waits the full 50 ms, returns false and
  // reports 407 with the wanted and current versions.
  for (TRefDataVersion wanted : {3999u, 5001u}) {
    bool result = true;
    Lib().Run([&] { result = Foos().WaitDataVersion(wanted, 50, "test"); });
    EXPECT_FALSE(result) << wanted;
    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(407, reports[0].code);
    EXPECT_EQ("Version waiting timed out (wait " + std::to_string(wanted) +
                  ", now 5000) for collection TFoos after \"test\"",
              reports[0].text);
    EXPECT_EQ(0, Foos().VersionWaiterCount());
  }
}

// In this source mode 10, although 4990 below 5000, counts as reached.
TEST_F(RefCollectionTest, InSourceModeThreeAnyNewerVersionIsEnough) {
  Foos().SetSourceMode(smRemoteWithLocalData);
  Foos().SetDataVersion(5000);
  Lib().Run([&] { EXPECT_TRUE(Foos().WaitDataVersion(10, 50, "test")); });
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefCollectionTest, AnotherTasksNewVersionEndsTheWait) {
  Foos().SetDataVersion(5);
  // Atomic because the waiter task writes it while the other task reads it; -1 means the wait has
  // not ended yet.
  std::atomic<int> result = -1;
  const int32_t waiter =
      Lib().Start([&] { result = Foos().WaitDataVersion(7, 3000, "test") ? 1 : 0; }, "waiter");
  Lib().Run([&] {
    // Polls for up to 400 times 5 ms until the waiter has registered, so that the version changes
    // below happen while it is waiting.
    for (int tries = 0; Foos().VersionWaiterCount() == 0 && tries < 400; ++tries) TaskSleep(5);
    Foos().SetDataVersion(6);  // not yet the wanted one
    TaskSleep(20);
    // Version 6 is below the wanted 7, so the waiter must still be waiting.
    EXPECT_EQ(-1, result.load());
    Foos().SetDataVersion(7);
  });
  Lib().Join(waiter);
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(0, Foos().VersionWaiterCount());
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefCollectionTest, AFailedEventEndsTheWaitWith376AndTheFailure) {
  Foos().SetDataVersion(5);
  std::string failure;
  const int32_t waiter = Lib().Start(
      [&] {
        try {
          Foos().WaitDataVersion(7, 3000, "posting");
        } catch (const Exception& e) {
          failure = e.Message();
        }
      },
      "waiter");
  Lib().Run([&] {
    for (int tries = 0; Foos().VersionWaiterCount() == 0 && tries < 400; ++tries) TaskSleep(5);
    // The signal is sent while an exception is being handled; the waiter then ends with an
    // exception carrying the same message, and 376 is reported with the waiter's label "posting".
    try {
      throw Exception("link lost");
    } catch (const Exception&) {
      Foos().SignalVersionWaiters(false, true);
    }
  });
  Lib().Join(waiter);
  EXPECT_EQ("link lost", failure);
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(376, reports[0].code);
  EXPECT_EQ("Synchronization failed for collection TFoos after \"posting\"", reports[0].text);
}

TEST_F(RefCollectionTest, AVersionSignalLeftInTheMailboxDoesNotEndALaterWait) {
  Foos().SetDataVersion(7);
  bool result = true;
  Lib().Run([&] {
    // What a setter sends to a waiter it took from the list just as that
    // waiter timed out: the signal outlives the wait it was meant for.
    SendSignal(GetTaskHandle(), 16451, 0, 0, 0);
    // Version 9 is never reached, so the wait must time out with 407 despite the signal already in
    // the mailbox.
    result = Foos().WaitDataVersion(9, 50, "test");
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(std::vector<int32_t>{407}, Codes());
  EXPECT_EQ(7u, Foos().GetDataVersion());
}

TEST_F(RefCollectionTest, AWaiterWhoseCollectionIsFreedEndsWith437) {
  TReferentCollection* gone = testing::NewFooCollection();
  gone->SetName("Gone");
  gone->SetDataVersion(5);
  // 0 means the waiter raised nothing, -1 an exception other than a referent one.
  std::atomic<int32_t> code = 0;
  const int32_t waiter = Lib().Start(
      [&] {
        try {
          gone->WaitDataVersion(7, 3000, "test");
        } catch (const EBaseReferentException& e) {
          code = e.Code();
        } catch (const Exception&) {
          code = -1;
        }
      },
      "waiter");
  Lib().Run([&] {
    for (int tries = 0; gone->VersionWaiterCount() == 0 && tries < 400; ++tries) TaskSleep(5);
    // The collection is freed while its waiter is still registered; the waiter must end with 437.
    gone->Free();
  });
  Lib().Join(waiter);
  EXPECT_EQ(437, code.load());
}

// ---------------------------------------------------------------------------
// Rights, editing and the source

TEST_F(RefCollectionTest, EachKindNeedsItsRight) {
  Foos().UpdateRight = 1;
  Foos().DeleteRight = 2;
  Foos().ChildRight = 3;
  Foos().ViewRight = 4;
  // Kinds 0, 1, 6, 7 and 9 need UpdateRight, kind 2 DeleteRight, kinds 3 to 5 ChildRight, and kind
  // 8 ViewRight.
  const int32_t expected[] = {1, 1, 2, 3, 3, 3, 1, 1, 4, 1};
  for (uint8_t kind = 0; kind < 10; ++kind) EXPECT_EQ(expected[kind], Foos().GetRight(kind)) << int(kind);
}

TEST_F(RefCollectionTest, ARightChangedWhileReadingFromAStreamIsAuditedAndStored) {
  Foos().SetUpdateRight(5);
  EXPECT_TRUE(Codes().empty());
  // While reading from a stream, setting a right to its current value reports nothing, whereas a
  // changed right is stored and reported as 476.
  Foos().SetReading(true);
  Foos().SetUpdateRight(5);  // unchanged: no audit
  EXPECT_TRUE(Codes().empty());
  Foos().SetViewRight(6);
  EXPECT_EQ(6, Foos().ViewRight);
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(476, reports[0].code);
  EXPECT_EQ("Privileged operation.", reports[0].text);
  Foos().SetReading(false);
  Foos().SetSourceMode(smRemote);
  Foos().SetReading(true);
  // With a remote source the change made while reading is not reported.
  Foos().SetDeleteRight(7);  // a remote source takes the server's rights
  Foos().SetReading(false);
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefCollectionTest, AReadOnlyCollectionRefusesChangesOnly) {
  // Static because the hooks are captureless lambdas and can reach only statics; cleared because
  // statics outlive the test.
  static std::vector<int32_t> rights;
  static std::vector<int32_t> kinds;
  rights.clear();
  kinds.clear();
  ReferentSettings().editCheckHook1 = [](TReferentCollection&, int32_t right) { rights.push_back(right); };
  ReferentSettings().editCheckHook2 = [](uint8_t kind, TReferentItem*) { kinds.push_back(kind); };
  Foos().DeleteRight = 9;
  // Kind 2 checks DeleteRight: hook 1 receives 9 and hook 2 receives the kind.
  Foos().CheckEdit(2, nullptr);
  EXPECT_EQ((std::vector<int32_t>{9}), rights);
  EXPECT_EQ((std::vector<int32_t>{2}), kinds);

  Foos().SetRemoteSource(true);
  ASSERT_TRUE(Foos().ReadOnly());
  // A read-only collection still lets kinds 1, 3, 5, 8 and 255 through.
  for (uint8_t kind : {1, 3, 5, 8, 255}) EXPECT_NO_THROW(Foos().CheckEdit(kind, nullptr)) << int(kind);
  kinds.clear();
  for (uint8_t kind : {0, 2, 4, 6, 7}) {
    try {
      Foos().CheckEdit(kind, nullptr);
      ADD_FAILURE() << int(kind);
    } catch (const EBaseReferentException& e) {
      EXPECT_EQ(430, e.Code());
      EXPECT_EQ("Can not edit, collection TFoos is read only.", e.Message());
    }
  }
  EXPECT_TRUE(kinds.empty());  // a refusal reaches no hook
  // Each of the five refusals is reported as well as raised.
  EXPECT_EQ(5u, Codes().size());
}

TEST_F(RefCollectionTest, RefusedSourceChangesChangeNothing) {
  AddItems({1});
  try {
    // A collection holding items cannot change its source mode: 429 is raised, and the mode and
    // the read-only state stay as they were.
    Foos().SetSourceMode(smRemote);
    ADD_FAILURE() << "became remote with items";
  } catch (const EBaseReferentException& e) {
    EXPECT_EQ(429, e.Code());
  }
  EXPECT_EQ(smLocal, Foos().SourceMode());
  EXPECT_FALSE(Foos().ReadOnly());
  Foos().FreeAll();
  Foos().SetSourceMode(smRemote2);
  EXPECT_EQ(smRemote2, Foos().SourceMode());
  EXPECT_TRUE(Foos().ReadOnly());
  Foos().StationText = "STATION";
  // While StationText is set, leaving the remote source is refused with 385, and again nothing
  // changes.
  EXPECT_THROW(Foos().SetRemoteSource(false), EBaseReferentException);
  EXPECT_EQ(smRemote2, Foos().SourceMode());
  EXPECT_TRUE(Foos().ReadOnly());
  EXPECT_EQ((std::vector<int32_t>{429, 385}), Codes());
  Foos().StationText.clear();
  Foos().SetSourceMode(smLocal);
  EXPECT_FALSE(Foos().ReadOnly());
}

// ---------------------------------------------------------------------------
// Secondary orders

class SecondaryOrderTest : public RefCollectionTest {
 protected:
  void SetUp() override {
    RefCollectionTest::SetUp();
    // Order type 1 files only items with idents below 100, keyed by their Name.
    Foos().AddSecondaryOrder({.type = 1,
                              .name = "ByName",
                              .accepts = [](TReferentItem& item) { return item.GetIdent() < 100; },
                              .key = [](TReferentItem& item) { return static_cast<TFoo&>(item).Name; }});
  }
  TFoo* Add(int32_t ident, const std::string& name) {
    auto* foo = static_cast<TFoo*>(Foos().AddNew(ident));
    foo->Name = name;
    return foo;
  }
};

TEST_F(SecondaryOrderTest, KeysCompareAsBytesWithPrefixesFirst) {
  // The names include an empty key, a prefix pair ("a", "ab") and bytes 0x80 and 0xFF; every one
  // must be found again under its own ident.
  const std::vector<std::string> names = {"b", "ab", "a", "\xff", "a\x01", "", "a\x80"};
  for (size_t i = 0; i < names.size(); ++i) Add(static_cast<int32_t>(i + 1), names[i]);
  Add(100, "outside");  // not accepted by the order
  Foos().SetLoaded(true);
  for (size_t i = 0; i < names.size(); ++i) {
    TReferentItem* found = Foos().FindBySecondaryKey(names[i], 1, 0);
    ASSERT_NE(nullptr, found) << i;
    EXPECT_EQ(static_cast<int32_t>(i + 1), found->GetIdent());
  }
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("outside", 1, 0));
  // "a" belongs to ident 3, which is the ident to skip, so nothing is found.
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("a", 1, 3));  // the ident to skip
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("a", 2, 0));  // no such order
  IReferentCollection& intf = Foos();
  EXPECT_EQ(static_cast<IReferentItem*>(Foos().ItemByIdentRef(2)), intf.ItemIntfBySecondaryKey("ab", 1, 0));
  // A deleted item leaves the order at once.
  Foos().DeleteIdent(2);
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("ab", 1, 0));
  // Unloading clears the orders, and lookups need a loaded collection.
  Foos().SetLoaded(false);
  // Unloading clears the orders, and a lookup on an unloaded collection fails an assertion.
  EXPECT_THROW(Foos().FindBySecondaryKey("a", 1, 0), EAssertionFailed);
}

// An item renamed while filed under its old key moves when it is filed
// again; of equal keys the one filed first is found.
TEST_F(SecondaryOrderTest, AnEditedItemIsFiledAgainUnderItsNewKey) {
  TFoo* one = Add(1, "same");
  TFoo* two = Add(2, "other");
  Foos().SetLoaded(true);
  // The rename alone leaves the item filed under "other" until it is removed and added again.
  two->Name = "same";
  Foos().RemoveFromSecondaryOrders(*two, false);
  Foos().AddToSecondaryOrders(*two);
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("other", 1, 0));
  // With two items under "same", the one filed first is found.
  EXPECT_EQ(one, Foos().FindBySecondaryKey("same", 1, 0));
  Foos().RemoveFromSecondaryOrders(*one, false);
  EXPECT_EQ(two, Foos().FindBySecondaryKey("same", 1, 0));
  Foos().AddToSecondaryOrders(*one);
  // Adding an item a second time files it only once: after the second removal below, "same" finds
  // nothing.
  Foos().AddToSecondaryOrders(*one);  // filed once only
  Foos().RemoveFromSecondaryOrders(*two, false);
  EXPECT_EQ(one, Foos().FindBySecondaryKey("same", 1, 0));
  Foos().RemoveFromSecondaryOrders(*one, false);
  EXPECT_EQ(nullptr, Foos().FindBySecondaryKey("same", 1, 0));
}

TEST_F(SecondaryOrderTest, DuplicateKeysAreReported) {
  Add(1, "same");
  Add(2, "other");
  auto* third = Add(3, "same");
  Foos().SetLoaded(true);
  // The order check reports 400, naming the later item (#3) and the first one (#1).
  Foos().CheckSecondaryOrders();
  auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(400, reports[0].code);
  EXPECT_EQ("ByName order duplication for item TFoo #3(3) and TFoo #1(1) in collection TFoos", reports[0].text);

  // Validating the duplicate reports 399 for the same pair, while item 2's unique key reports
  // nothing.
  third->Validate();
  reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(399, reports[0].code);
  EXPECT_EQ("Secondary order [ByName] duplication for item TFoo #3(3) and TFoo #1(1) in collection TFoos",
            reports[0].text);
  static_cast<TFoo*>(Foos().ItemByIdent(2))->Validate();
  EXPECT_TRUE(Codes().empty());
}

// ---------------------------------------------------------------------------
// Notification lists

struct Call {
  int32_t ident;
  int32_t kind;
  int32_t origin;
  bool noSwitch;
  void* owner;
};
// Shared by the procedures below, which are plain functions and can record only into a global.
std::vector<Call> calls;

void Record(TReferentCollection&, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t origin, int32_t kind,
            void* owner) {
  // The no-switch mode is sampled while the procedure runs.
  calls.push_back({ident, kind, origin, GetNoSwitchMode(), owner});
}

void Raise(TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t, int32_t, void*) {
  throw EBaseReferentException("broken procedure");
}

void RecordItem(TReferentCollection&, int32_t ident, TReferentItem* item, int32_t, int32_t, int32_t, int32_t kind,
                void* owner) {
  // The item is whole: its ident reads back.
  calls.push_back({item ? item->GetIdent() : ident, kind, 0, false, owner});
}

class NotifyListTest : public RefCollectionTest {
 protected:
  void SetUp() override {
    RefCollectionTest::SetUp();
    calls.clear();
  }
  void TearDown() override {
    // Runs whatever a test left queued before the base fixture tears down.
    RunSynchroProcs();
    RefCollectionTest::TearDown();
  }
  // Their addresses serve as distinct owners.
  int owners_[3] = {};
};

TEST_F(NotifyListTest, ListsHoldAHundredDistinctEntries) {
  // A hundred distinct owner addresses, since the same procedure and owner cannot be added twice
  // to a list.
  static int owners[TReferentCollection::kNotifyListSize];
  for (int i = 0; i < TReferentCollection::kNotifyListSize; ++i) Foos().AddNotifyProc(1, Record, &owners[i]);
  try {
    Foos().AddNotifyProc(1, Record, &owners_[0]);
    ADD_FAILURE() << "101 entries";
  } catch (const EBaseReferentException& e) {
    EXPECT_EQ("Too many Notify procs on collection Foos(#0)", e.Message());
  }
  // List 0 is counted apart from the full list 1.
  Foos().AddNotifyProc(0, Record, &owners_[0]);
  try {
    Foos().AddNotifyProc(0, Record, &owners_[0]);
    ADD_FAILURE() << "added twice";
  } catch (const ProcessErrorException& e) {
    // The same procedure with the same owner in the same list is refused with 356.
    EXPECT_EQ(356, e.GetErrorCode());
  }
  Foos().AddNotifyProc(0, Record, &owners_[1]);  // another owner is another entry
  EXPECT_EQ(2, Foos().NotifyCount(0));
  // Removes the owner's entries only; list 1 still holds its 100, because the 101st was refused.
  Foos().RemoveNotifyProcs(&owners_[0]);
  EXPECT_EQ(1, Foos().NotifyCount(0));
  EXPECT_EQ(100, Foos().NotifyCount(1));
}

// The report names the owner's class when the owner is an object.
TEST_F(NotifyListTest, ARaisingProcedureIsReportedAndTheOthersRun) {
  // An object as owner puts its class, TFoo, into the report, whereas the int owners leave the
  // name empty, as the double space shows.
  TReferentItem* objectOwner = static_cast<TReferentItem*>(Foos().AddNew(9));
  Foos().AddNotifyProc(0, Raise, objectOwner);
  Foos().AddNotifyProc(0, Record, &owners_[1]);
  Foos().AddNotifyProc(1, Raise, &owners_[0]);
  Foos().AddNotifyProc(1, Record, &owners_[1]);
  Lib().Run([&] {
    Foos().NotifyBefore(4, nullptr, 0, 0, noLocal, nkItemModified);
    Foos().NotifyAfter(4, nullptr, 0, 0, noLocal, nkItemModified);
    Foos().NotifyAfter(kNoIdent, nullptr, 0, 0, noLocal, nkCollectionLoaded);
    EXPECT_FALSE(GetNoSwitchMode());
  });
  // Three calls and three reports fit list 0 running on NotifyBefore and list 1 on each
  // NotifyAfter, with a raising procedure not stopping the one after it.
  ASSERT_EQ(3u, calls.size());
  EXPECT_TRUE(calls[0].noSwitch);
  EXPECT_TRUE(calls[1].noSwitch);
  EXPECT_FALSE(calls[2].noSwitch);  // loads may let other tasks run
  const auto reports = Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(452, reports[0].code);
  EXPECT_EQ(
      "NotifyBefore: Notification procedure TFoo of collection TFoos: EBaseReferentException(broken "
      "procedure)",
      reports[0].text);
  EXPECT_EQ("NotifyAfter: Notification procedure  of collection TFoos: EBaseReferentException(broken procedure)",
            reports[1].text);
}

TEST_F(NotifyListTest, AnInsertionClearsTheNewFlagUnlessItIsARollback) {
  auto* item = static_cast<TFoo*>(Foos().AddNew(1));
  item->SetFlag(rifNew, true);
  // An insertion whose origin is noRemoteDelete (a rollback) keeps the new flag; a modification
  // keeps it too; only the remote insertion clears it.
  Foos().NotifyAfter(1, item, 0, 0, noRemoteDelete, nkItemInserted);
  EXPECT_TRUE(item->IsNew());
  Foos().NotifyAfter(1, item, 0, 0, noLocal, nkItemModified);
  EXPECT_TRUE(item->IsNew());
  Foos().NotifyAfter(1, item, 0, 0, noRemoteEvent, nkItemInserted);
  EXPECT_FALSE(item->IsNew());
}

TEST_F(NotifyListTest, AsynchronousEntriesRunLaterWithTheirItemAlive) {
  Foos().AddNotifyProc(2, RecordItem, &owners_[0]);
  Foos().AddNotifyProc(2, RecordItem, &owners_[1]);
  auto* item = static_cast<TFoo*>(Foos().AddNew(6));
  Foos().NotifyAfter(6, item, 0, 0, noLocal, nkItemModified);
  // Entries in list 2 are queued, not run, so nothing has been called yet.
  EXPECT_TRUE(calls.empty());
  Foos().DeleteIdent(6);  // freed while the queued entries hold it
  EXPECT_EQ(0, Foos().Count());
  EXPECT_TRUE(item->HasFlag(rifFreePending));
  Foos().RemoveNotifyProcs(&owners_[1]);  // a removed procedure is not called
  // The modification, then the deletion's two notifications, each entry
  // queued for both owners.
  EXPECT_EQ(6, RunSynchroProcs());
  ASSERT_EQ(3u, calls.size());
  const int32_t kinds[] = {nkItemModified, nkItemDeleted, nkItemFreed};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(6, calls[i].ident);
    EXPECT_EQ(&owners_[0], calls[i].owner);
    EXPECT_EQ(kinds[i], calls[i].kind);
  }
}

TEST_F(NotifyListTest, ADestroyedCollectionCancelsItsEntries) {
  TOwned<TReferentCollection> foos(testing::NewFooCollection());
  foos->AddNotifyProc(2, RecordItem, &owners_[0]);
  auto* item = static_cast<TFoo*>(foos->AddNew(2));
  foos->NotifyAfter(2, item, 0, 0, noLocal, nkItemInserted);
  foos.reset();  // the item goes with it once the entry lets go
  // Destroying the collection cancels its queued entry, so nothing runs.
  EXPECT_EQ(0, RunSynchroProcs());
  EXPECT_TRUE(calls.empty());
}

// Records what reaches it as a dependent.
class TDependentCollection : public TReferentCollection {
 public:
  void NotifyBefore(int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin, int32_t kind) override {
    seen.push_back(kind);
    TReferentCollection::NotifyBefore(ident, item, a, b, origin, kind);
  }
  void NotifyAfter(int32_t ident, TReferentItem* item, int32_t a, int32_t b, int32_t origin, int32_t kind) override {
    seen.push_back(kind);
    TReferentCollection::NotifyAfter(ident, item, a, b, origin, kind);
  }
  std::vector<int32_t> seen;
};

TEST_F(NotifyListTest, DependentsHearOfInsertionsAndDeletionsOnly) {
  TOwned<TDependentCollection> dependent(new TDependentCollection());
  dependent->AddNotifyProc(1, Record, &owners_[0]);
  Foos().AddDependent(*dependent);
  Foos().NotifyAfter(1, nullptr, 0, 0, noLocal, nkItemInserted);
  Foos().NotifyBefore(1, nullptr, 0, 0, noLocal, nkItemModified);
  Foos().NotifyAfter(1, nullptr, 0, 0, noLocal, nkItemModified);
  Foos().NotifyBefore(1, nullptr, 0, 0, noLocal, nkItemDeleted);
  Foos().NotifyAfter(1, nullptr, 0, 0, noLocal, nkItemDeleted);
  // The dependent hears the insertion after it (19) and the deletion both before and after it
  // (20), but not the modification.
  EXPECT_EQ((std::vector<int32_t>{19, 20, 20}), dependent->seen);
  EXPECT_TRUE(calls.empty());  // kinds 19 and 20 reach no procedure
  // Removed before `dependent` is destroyed at the end of the test.
  Foos().RemoveDependent(*dependent);
}

}  // namespace
}  // namespace qx
