/*
 * Tests the referent framework: finding reference collections by name and by well-known number,
 * waiting for a collection to load, and the error codes reported along the way. Lookup tests use
 * the ReferenceTest fixture, which supplies AddCollection, the task library through Lib, and the
 * gathered Reports and Codes. Every lookup that waits runs inside a task from Lib. Further tests
 * cover the buffer-copying collection and item interfaces, provider callbacks, deferred freeing of
 * items still referenced, ident and GUID changes, and the start-up and shut-down of the reference
 * units through UnitRunner.
 */
#include "reference/referent.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::FakeTicks;
using testing::kReferenceUnits;
using testing::ReferenceTest;
using testing::TaskLibraryTest;
using testing::TFoo;
using testing::TRecordingSynchronizer;

class ReferentLookupTest : public ReferenceTest {};

TEST_F(ReferentLookupTest, WithoutAManagerLookupsFail) {
  // With the manager removed, a name lookup throws a 404 error, while the number and
  // transaction-manager lookups below return null instead of throwing.
  SetReferenceManager(nullptr);
  try {
    FindReferentCollection("Foos", false, false);
    ADD_FAILURE() << "no exception";
  } catch (const ProcessErrorException& e) {
    EXPECT_EQ(404, e.GetErrorCode());
    EXPECT_EQ("OrvelERR(404):Reference manager was not started", e.Message());
  }
  EXPECT_EQ(nullptr, CollectionByNumber(1));
  EXPECT_EQ(nullptr, GetTransactionManager());
  // Naming a collection needs the manager too; an empty name does not.
  TOwned<TReferentCollection> collection(testing::NewFooCollection());
  collection->SetName({});
  EXPECT_THROW(collection->SetName("Foos"), ProcessErrorException);
}

TEST_F(ReferentLookupTest, NamesAndNumbers) {
  // The well-known name is matched without regard to case, so the collection added as "Colours"
  // takes number 7.
  SetWellKnownName(7, "COLOURS");
  TReferentCollection& colours = AddCollection("Colours");
  TReferentCollection& other = AddCollection("Other");
  EXPECT_EQ(7, colours.Number());
  // A collection whose name has no well-known number gets 0.
  EXPECT_EQ(0, other.Number());
  // The second argument asks for no wait; the third asks for a report when nothing is found.
  EXPECT_EQ(&colours, FindReferentCollection("colours", false, true));
  EXPECT_EQ(&colours, CollectionByNumber(7));
  EXPECT_EQ(nullptr, CollectionByNumber(8));
  // The reports gathered so far are read and discarded, so the empty check below covers only the
  // lookup in between.
  Reports();
  EXPECT_EQ(nullptr, FindReferentCollection("Missing", false, false));
  EXPECT_TRUE(Reports().empty());
  // The same missing name with reporting on yields exactly one 405 report.
  EXPECT_EQ(nullptr, FindReferentCollection("Missing", false, true));
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(405, reports[0].code);
  EXPECT_EQ("Reference collection Missing is not found.", reports[0].text);
  // A renamed collection leaves its number and the number cache.
  colours.SetName("Paints");
  EXPECT_EQ(0, colours.Number());
  EXPECT_EQ(nullptr, CollectionByNumber(7));
  EXPECT_EQ(nullptr, FindReferentCollection("Colours", false, false));
  EXPECT_EQ(&colours, FindReferentCollection("PAINTS", false, false));
}

TEST_F(ReferentLookupTest, AWaitThatTimesOutReports440AndReturnsTheCollection) {
  TReferentCollection& foos = AddCollection("Foos");
  FakeTicks ticks(1000, 400);  // the wait's 1000 ms pass after three polls
  TReferentCollection* found = nullptr;
  // The lookup waits for the collection to load; no task ever marks it loaded, so the wait times
  // out.
  Lib().Run([&] { found = FindReferentCollection("Foos", true, true); });
  EXPECT_EQ(&foos, found);
  // A timed-out wait still returns the collection but leaves it unloaded.
  EXPECT_FALSE(foos.Loaded());
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(440, reports[0].code);
  EXPECT_EQ("Waiting for collection Foos to load timed out.", reports[0].text);
}

TEST_F(ReferentLookupTest, AnotherTasksLookupReturnsOnceTheCollectionIsLoaded) {
  TReferentCollection& foos = AddCollection("Foos");
  // The long timeout keeps the waiter from reporting 440 while the other task sleeps.
  ReferentSettings().loadWaitTimeoutMs = 20000;
  std::atomic<TReferentCollection*> found = nullptr;
  // The waiter blocks in its own task until the collection is loaded.
  const int32_t waiter = Lib().Start([&] { found = FindReferentCollection("Foos", true, true); }, "waiter");
  Lib().Run([&] {
    // After 200 ms the waiter must still be blocked, showing that the lookup really waits for the
    // load.
    TaskSleep(200);
    EXPECT_EQ(nullptr, found.load());
    foos.SetLoaded(true);
  });
  Lib().Join(waiter);
  EXPECT_EQ(&foos, found.load());
  // Finishing well inside the timeout reports nothing.
  EXPECT_TRUE(Codes().empty());
}

TEST_F(ReferentLookupTest, TheLoadingTaskMayNotWaitForItself) {
  TReferentCollection& foos = AddCollection("Foos");
  std::string message;
  Lib().Run(
      [&] {
        // Clearing the loaded flag from inside a task makes that task the loader, so its own wait
        // would never end and an assertion fires instead.
        foos.SetLoaded(false);  // this task is the loader now
        try {
          FindReferentCollection("Foos", true, true);
        } catch (const EAssertionFailed& e) {
          message = e.Message();
        }
      },
      "loader");
  // The assertion message starts with "Loading task " and names the task in quotes.
  EXPECT_NE(std::string::npos, message.find("\"loader\" waiting for loaded")) << message;
  EXPECT_EQ(0u, message.find("Loading task ")) << message;
}

TEST_F(ReferentLookupTest, ADisconnectedRemoteCollectionWithoutStorageReports426Once) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& foos = AddCollection("Foos");
  // Remote sourcing with a disconnected synchronizer makes each poll of the wait unable to load.
  foos.SetSourceMode(smRemote);
  static_cast<TRecordingSynchronizer*>(foos.Synchronizer())->connected = false;
  FakeTicks ticks(1000, 400);
  Lib().Run([&] { FindReferentCollection("Foos", true, true); });
  // 426 appears once even though the wait polls more than once, followed by the 440 timeout.
  EXPECT_EQ((std::vector<int32_t>{426, 440}), Codes());
}

TEST_F(ReferentLookupTest, TheCollectionInterfaceReachesItsItems) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& foos = AddCollection("Foos");
  static_cast<TRecordingSynchronizer*>(foos.Synchronizer())->serverName = "central";
  auto* item = static_cast<TFoo*>(foos.AddNew(4));
  item->Name = "four";
  IReferentCollection& intf = foos;
  char buffer[8] = {};
  // Copies return the length including the terminator: "Foos" is 4 characters plus 1, giving 5.
  EXPECT_EQ(5, intf.CopyName(buffer, 8));
  EXPECT_STREQ("Foos", buffer);
  // The server name comes back upper-cased; "CENTRAL" is 7 characters plus the terminator, which
  // fills all 8 bytes.
  EXPECT_EQ(8, intf.CopyServerName(buffer, 8));
  EXPECT_EQ(std::string("CENTRAL\0", 8), std::string(buffer, 8));
  EXPECT_EQ(item, intf.ItemIntfAt(0));
  // Indexes outside 0..Count-1, negative ones included, give null rather than failing.
  EXPECT_EQ(nullptr, intf.ItemIntfAt(1));
  EXPECT_EQ(nullptr, intf.ItemIntfAt(-1));
  EXPECT_EQ(item, intf.ItemIntfByIdent(4));
  IReferentItem& itemIntf = *item;
  EXPECT_EQ(&intf, itemIntf.CollectionIntf());
  EXPECT_EQ(5, itemIntf.NameToBuffer(buffer, 8));
  EXPECT_STREQ("four", buffer);
  // With no alternative name set, the item yields "Item 4", 6 characters plus the terminator, so
  // 7.
  EXPECT_EQ(7, itemIntf.AltNameToBuffer(buffer, 8));
  EXPECT_STREQ("Item 4", buffer);
}

TEST_F(ReferentLookupTest, AForeignProviderGetsItsCallbackBack) {
  TReferentCollection& foos = AddCollection("Foos");
  TOwned<testing::TProviderDouble> foreign(new testing::TProviderDouble(true));
  int marker = 0;
  // A non-capturing lambda converts to the function pointer type, so it can be compared after
  // detaching.
  const TProviderCallback callback = [](void*, int32_t, TObject*) {};
  foreign->Callback = callback;
  foreign->CallbackData = &marker;
  foos.SetDataProvider(foreign.get(), false);
  EXPECT_EQ("Double", foos.ProviderName());
  foreign->Callback = nullptr;  // replaced while attached
  foos.SetDataProvider(nullptr, false);
  // Detaching puts back the callback and data the provider had when attached, overwriting the null
  // set while attached.
  EXPECT_EQ(callback, foreign->Callback);
  EXPECT_EQ(&marker, foreign->CallbackData);
}

TEST_F(ReferentLookupTest, AnItemFreedWhileInUseLivesUntilItsLastRelease) {
  TReferentCollection& foos = AddCollection("Foos");
  Ref<IReferentItem> held(static_cast<TFoo*>(foos.AddNew(3)));
  // Deleting removes the item from the collection, but the outside reference keeps it alive.
  foos.DeleteIdent(3);
  EXPECT_EQ(0, foos.Count());
  TReferentItem* item = held->ItemObject();
  // The pending-free flag and the cleared collection pointer mark an item that is gone from its
  // collection yet still readable, as its ident shows.
  EXPECT_TRUE(item->HasFlag(rifFreePending));
  EXPECT_EQ(nullptr, item->Collection());
  EXPECT_EQ(3, held->ItemIdent());
  held.reset();  // destroys it (the sanitizer build sees a leak otherwise)

  TOwned<TFoo> loose(new TFoo(4));
  // An extra reference makes Free refuse to destroy the item.
  loose->_AddRef();
  try {
    loose->Free();
    ADD_FAILURE() << "freed while in use";
  } catch (const EBaseReferentException& e) {
    EXPECT_EQ("Attempt to destroy referent item in use.", e.Message());
  }
  // Balances the extra reference so the owner can destroy the item.
  loose->_Release();
}

TEST_F(ReferentLookupTest, IdentChangesOfItems) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* three = static_cast<TFoo*>(foos.AddNew(3));
  foos.AddNew(5);
  // Taking an ident another item already holds reports 413 and keeps the old ident 3.
  three->SetIdent(5);
  EXPECT_EQ(413, Codes().back());
  EXPECT_EQ(3, three->GetIdent());
  // An item that is in a collection and not flagged new cannot change its ident at all.
  EXPECT_THROW(three->SetIdent(6), EBaseReferentException);  // "Not implemented."
  // Once flagged new, the ident change re-keys the collection, so lookups by 7 find the item and
  // lookups by 3 find nothing.
  three->SetFlag(rifNew, true);
  three->SetIdent(7);
  EXPECT_EQ(three, foos.ItemByIdent(7));
  EXPECT_EQ(nullptr, foos.ItemByIdent(3));
  TOwned<TFoo> loose(new TFoo(1));
  // An item outside any collection changes its ident freely.
  loose->SetIdent(2);
  EXPECT_EQ(2, loose->GetIdent());
}

TEST_F(ReferentLookupTest, GUIDsAreSetOnlyWhileAllowedAndHiddenForNewItemsOfLoadedCollections) {
  TReferentCollection& foos = AddCollection("Foos");
  auto* item = static_cast<TFoo*>(foos.AddNew(0));
  // Ignored because the item is not yet flagged as GUID-settable.
  item->WriteGUIDString("{abc}");
  EXPECT_EQ("", item->ReadGUIDString());
  item->SetFlag(rifGUIDSettable, true);
  item->WriteGUIDString("{abc}");
  item->SetFlag(rifGUIDSettable, false);
  // Stored GUIDs read back upper-cased.
  EXPECT_EQ("{ABC}", item->ReadGUIDString());
  foos.SetLoaded(true);
  EXPECT_EQ("", item->ReadGUIDString());  // ident 0 in a loaded collection
  auto* other = static_cast<TFoo*>(foos.AddNew(8));
  other->SetFlag(rifGUIDSettable, true);
  other->WriteGUIDString("{def}");
  other->SetFlag(rifGUIDSettable, false);
  // An item with a nonzero ident keeps showing its GUID after the load.
  EXPECT_EQ("{DEF}", other->ReadGUIDString());
}

// The framework's units over the error library and the task library.
class ReferenceUnitsTest : public TaskLibraryTest {};

TEST_F(ReferenceUnitsTest, StartUpSetsCodesSynchronizerAndConverter) {
  {
    // The runner starts the units here and shuts them down when this block closes.
    UnitRunner units(kReferenceUnits);
    const std::string trace = Errors().Trace();
    for (int32_t code : {4123, 361, 404, 424})
      EXPECT_NE(std::string::npos, trace.find("ExceptError(" + std::to_string(code) + ")")) << code;
    // These codes need no process, while 33 does.
    for (int32_t code : {4, 21, 22, 24, 25}) EXPECT_FALSE(NeedProcessForCode(code)) << code;
    EXPECT_TRUE(NeedProcessForCode(33));
    EXPECT_EQ(&TRefSynchronizer::StaticClassInfo(), SynchronizerClass());
    EXPECT_EQ(DefaultItemKeys, ItemKeysRoutine());
    // Start-up registers no well-known names in the range 0 to 255.
    for (int32_t n = 0; n < 256; ++n) ASSERT_EQ("", WellKnownName(n));

    // The converter gives custom-property enumerators an item's class.
    TOwned<TFoo> foo(new TFoo(1));
    TOwned<TStringList> other(new TStringList());
    bool converted = false;
    const TClassInfo* dataType = nullptr;
    // A converter must reject the string list and accept the item, setting the data type to the
    // item's class.
    for (const Ref<IDataTypeConverter>& converter : DataTypeConverters()) {
      if (converter->Convert(other.get(), dataType)) ADD_FAILURE() << "converted a string list";
      converted = converter->Convert(foo.get(), dataType) || converted;
    }
    EXPECT_TRUE(converted);
    EXPECT_EQ(&TFoo::StaticClassInfo(), dataType);
    SetWellKnownName(9, "Nine");
    // Created inside the run, so the instance already exists when the units shut down at the
    // closing brace.
    TGeneratedPropsNotifier::Instance();
  }
  // Shut-down forgets what the run set.
  EXPECT_EQ(nullptr, SynchronizerClass());
  // The name set during the run is gone once the runner is destroyed.
  EXPECT_EQ("", WellKnownName(9));
  EXPECT_TRUE(DataTypeConverters().empty());
}

TEST_F(ReferenceUnitsTest, ThePlainSynchronizerClassIsTheOneCollectionsGet) {
  // With the units started, each new collection gets a TRefSynchronizer of its own, which points
  // back at that collection.
  UnitRunner units(kReferenceUnits);
  TOwned<TReferentCollection> first(testing::NewFooCollection());
  TOwned<TReferentCollection> second(testing::NewFooCollection());
  ASSERT_NE(nullptr, first->Synchronizer());
  EXPECT_EQ("TRefSynchronizer", first->Synchronizer()->ClassName());
  // One synchronizer per collection.
  EXPECT_NE(first->Synchronizer(), second->Synchronizer());
  EXPECT_EQ(second.get(), second->Synchronizer()->Collection());
}

}  // namespace
}  // namespace qx
