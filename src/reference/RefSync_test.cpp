/*
 * Tests for the transaction manager, the base synchronizer, the rollback-info writer and the
 * server transaction list, each checking its behaviour through the static operations and public
 * fields. The fixture makes a fresh manager, makes it active and installs it as the reference
 * manager's current transaction manager before each test, so every static TRefTransactionManager
 * call acts on it. Items meant to be recorded come from collections set to remote source mode.
 * Most checks run inside Lib().Run, and the server-transaction test compares the task inside and
 * outside such runs.
 */
#include "reference/RefSync.h"

#include <gtest/gtest.h>

#include "foundation/errors/errorsLib.h"
#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "reference/testing/ReferenceDoubles.h"
#include "reference/streaming/testing/StreamBytes.h"

namespace qx {
namespace {

using testing::ReferenceTest;
using testing::TFoo;
using testing::TRecordingSynchronizer;

class RefSyncTest : public ReferenceTest {
 protected:
  void SetUp() override {
    ReferenceTest::SetUp();
    // The manager is made active before it is installed, so actions are recorded from the first
    // call and the first accepted item fixes its synchronizer.
    transactions_.reset(new TRefTransactionManager());
    transactions_->SetActive(true);
    Manager().transactions = transactions_.get();
  }
  void TearDown() override {
    // The pointer is cleared before the manager is freed, so the reference manager never holds a
    // destroyed manager between tests.
    Manager().transactions = nullptr;
    transactions_.reset();
    ReferenceTest::TearDown();
  }

  // A collection fed by a server (source mode 1) with one item.
  TFoo& RemoteItem(TReferentCollection& collection, int32_t ident, const std::string& name) {
    // Remote source mode is what AcceptItem requires; items of other collections are never
    // recorded.
    collection.SetSourceMode(smRemote);
    auto* item = static_cast<TFoo*>(collection.AddNew(ident));
    item->Name = name;
    return *item;
  }

  // Action idents in list order; the list is kept in number order, so this shows both numbering
  // and order.
  std::vector<int32_t> ActionNumbers() {
    std::vector<int32_t> numbers;
    for (int32_t i = 0; i < transactions_->Actions().Count(); ++i)
      numbers.push_back(transactions_->Actions().GetItem(i)->GetIdent());
    return numbers;
  }
  TActionItem& Action(int32_t index) {
    return *static_cast<TActionItem*>(transactions_->Actions().GetItem(index));
  }

  TOwned<TRefTransactionManager> transactions_;
};

// Recording the same item twice keeps one action, and its RollbackText stays the state before the
// first write ("before", not "between").
TEST_F(RefSyncTest, TwoWritesMakeOneActionThatRollsBackToTheFirst) {
  Lib().Run([&] {
    TFoo& item = RemoteItem(AddCollection("Foos"), 4, "before");
    // Captured before the first RecordAction, since that call is what stores the rollback text.
    const std::string before = NetObjectToString(item);
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&item, otRefWriteRecord));
    item.Name = "between";
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&item, otRefWriteRecord));
    ASSERT_EQ(1, transactions_->Actions().Count());
    const TActionItem& action = Action(0);
    EXPECT_EQ(before, action.RollbackText);
    EXPECT_EQ("Foos", action.ColName);
    EXPECT_EQ(4, action.ItemIdent);
    EXPECT_EQ(otRefWriteRecord, action.Operation);
    EXPECT_FALSE(action.CreatedInTransaction);
    EXPECT_TRUE(TRefTransactionManager::ItemInTransaction(item));
    EXPECT_TRUE(TRefTransactionManager::CollectionInTransaction(*item.Collection()));
    EXPECT_TRUE(transactions_->Active());
  });
}

// Traced: the writes give actions 1 (ident 5, created) and 2 (ident 6). Deleting ident 5 removes
// its action and answers false. Deleting ident 6 turns its write into a deletion, so one action
// remains.
TEST_F(RefSyncTest, AnItemCreatedAndDeletedInTheTransactionLeavesNoAction) {
  Lib().Run([&] {
    TFoo& created = RemoteItem(AddCollection("Foos"), 5, "new");
    TFoo& existing = *static_cast<TFoo*>(created.Collection()->AddNew(6));
    // rifNew marks the item as created in this transaction, which sets CreatedInTransaction on its
    // action.
    created.SetFlag(rifNew, true);
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&created, otRefWriteRecord));
    EXPECT_TRUE(Action(0).CreatedInTransaction);
    EXPECT_TRUE(transactions_->IsCreatedInTransaction(created));
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&existing, otRefWriteRecord));
    EXPECT_FALSE(TRefTransactionManager::RecordAction(&created, otRefDeleteRecord));
    // Deleting an item that existed before keeps the deletion.
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&existing, otRefDeleteRecord));
    ASSERT_EQ(1, transactions_->Actions().Count());
    EXPECT_EQ(6, Action(0).ItemIdent);
    EXPECT_EQ(otRefDeleteRecord, Action(0).Operation);
  });
}

// Three refusals in turn: a collection that is not remote, a disabled manager, and an inactive
// one; none leaves an action behind.
TEST_F(RefSyncTest, ActionsAreRecordedOnlyForRemoteItemsOfAnActiveEnabledManager) {
  Lib().Run([&] {
    TReferentCollection& local = AddCollection("Local");
    auto* localItem = static_cast<TFoo*>(local.AddNew(1));
    EXPECT_FALSE(TRefTransactionManager::RecordAction(localItem, otRefWriteRecord));
    TFoo& remote = RemoteItem(AddCollection("Remote"), 2, "r");
    transactions_->Disabled = true;
    EXPECT_FALSE(TRefTransactionManager::RecordAction(&remote, otRefWriteRecord));
    EXPECT_TRUE(TRefTransactionManager::IsDisabled());
    transactions_->Disabled = false;
    transactions_->SetActive(false);
    EXPECT_FALSE(TRefTransactionManager::RecordAction(&remote, otRefWriteRecord));
    EXPECT_FALSE(TRefTransactionManager::HasTransaction());
    EXPECT_EQ(0, transactions_->Actions().Count());
  });
}

// The first recorded item fixes the base synchronizer class; the collection added after
// SetSynchronizerClass uses another class and is refused with the exception's exact message.
TEST_F(RefSyncTest, ItemsOfTwoSynchronizerClassesAreRefused) {
  Lib().Run([&] {
    TFoo& first = RemoteItem(AddCollection("Foos"), 1, "a");
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    TFoo& second = RemoteItem(AddCollection("Others"), 2, "b");
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&first, otRefWriteRecord));
    try {
      TRefTransactionManager::RecordAction(&second, otRefWriteRecord);
      ADD_FAILURE() << "no exception";
    } catch (const EBaseReferentException& e) {
      EXPECT_EQ("Not supported synchronizer type in transaction manager", e.Message());
    }
    // The same class with another server is refused too.
    TFoo& third = RemoteItem(AddCollection("Third"), 3, "c");
    // Same class as the second item's collection but a different server name, since the fixed pair
    // is class and server.
    static_cast<TRecordingSynchronizer*>(third.Collection()->Synchronizer())->serverName = "other";
    // The next transaction is fixed by its own first item.
    transactions_->SetActive(false);
    transactions_->Actions().FreeAll();
    transactions_->SetActive(true);
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&second, otRefWriteRecord));
    EXPECT_THROW(TRefTransactionManager::RecordAction(&third, otRefWriteRecord), EBaseReferentException);
  });
}

// The actions all go (an item created and deleted in the transaction): the
// numbering restarts, the synchronizer stays the transaction's.
TEST_F(RefSyncTest, AnEmptiedActionListKeepsTheTransactionsSynchronizer) {
  // The refusal of the other class after the list is empty shows the fixed synchronizer survives;
  // numbering restarts at 1.
  Lib().Run([&] {
    TFoo& created = RemoteItem(AddCollection("Foos"), 1, "a");
    created.SetFlag(rifNew, true);
    SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
    TFoo& other = RemoteItem(AddCollection("Others"), 2, "b");
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&created, otRefWriteRecord));
    EXPECT_FALSE(TRefTransactionManager::RecordAction(&created, otRefDeleteRecord));
    ASSERT_EQ(0, transactions_->Actions().Count());
    EXPECT_THROW(TRefTransactionManager::RecordAction(&other, otRefWriteRecord), EBaseReferentException);
    // With rifNew cleared the item counts as existing before the transaction, so its write is
    // recorded again.
    created.SetFlag(rifNew, false);
    EXPECT_TRUE(TRefTransactionManager::RecordAction(&created, otRefWriteRecord));
    EXPECT_EQ(std::vector<int32_t>{1}, ActionNumbers());
  });
}

// Traced: actions 1 and 2 exist and LastNumber is 2. Moving item one gives its action number 3, so
// the list reads 2, 3 and LastNumber becomes 3. The second move finds the action already last and
// leaves it.
TEST_F(RefSyncTest, MoveActionsToEndRenumbers) {
  Lib().Run([&] {
    TReferentCollection& foos = AddCollection("Foos");
    TFoo& one = RemoteItem(foos, 1, "one");
    auto& two = *static_cast<TFoo*>(foos.AddNew(2));
    TRefTransactionManager::RecordAction(&one, otRefWriteRecord);
    TRefTransactionManager::RecordAction(&two, otRefWriteRecord);
    EXPECT_EQ((std::vector<int32_t>{1, 2}), ActionNumbers());
    TRefTransactionManager::MoveActionsToEnd(one, {});
    EXPECT_EQ((std::vector<int32_t>{2, 3}), ActionNumbers());
    EXPECT_EQ(2, Action(0).ItemIdent);
    EXPECT_EQ(1, Action(1).ItemIdent);
    EXPECT_EQ(3, transactions_->LastNumber());
    // Already moved: stays.
    TRefTransactionManager::MoveActionsToEnd(one, "Foos");
    EXPECT_EQ((std::vector<int32_t>{2, 3}), ActionNumbers());
  });
}

TEST_F(RefSyncTest, SendEventTracesExceptForActivity) {
  // Channel 21 is cleared before the run so that only this test's trace is counted.
  ClearErrorSpecials(21);
  Lib().Run([&] {
    TReferentCollection& activity = AddCollection("ACTIVITY");
    TReferentCollection& foos = AddCollection("Foos");
    for (TReferentCollection* collection : {&activity, &foos}) {
      TOwned<TRefEventUserInfo> event(TRefEventUserInfo::Create(collection->Synchronizer()->GetEventClass(),
                                                                collection, seItemChildAdded, "st", 3, 8));
      collection->Synchronizer()->SendEvent(*event, "srv", false);
    }
  });
  // One report only: the event of the "ACTIVITY" collection is not traced, that of "Foos" is.
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(21, reports[0].code);
  EXPECT_NE(std::string::npos, reports[0].text.find("TRefSynchronizer.SendEvent(seItemChildAdded, Foos, 3, "
                                                    "ChildIdent 8, TargetServer \"srv\", DataVersion 0)"))
      << reports[0].text;
}

// Checks each fixed answer of the base synchronizer and which calls report code 370.
TEST_F(RefSyncTest, TheBaseSynchronizerAnswersWithFixedValues) {
  TReferentCollection& foos = AddCollection("Foos");
  TRefSynchronizer& synchronizer = *foos.Synchronizer();
  EXPECT_EQ(&TRefSynchronizer::StaticClassInfo(), &synchronizer.ClassType());
  EXPECT_EQ(&foos, synchronizer.Collection());
  // Drains reports made while the collection was built, so only the calls below are counted.
  Reports();
  EXPECT_FALSE(synchronizer.RefReadRecord(1, "st", 0, 0, 0));
  TRefDataVersion version = 7;
  std::string data;
  bool keepLocks = false, readOnly = false;
  synchronizer.ReceiveCollectionData(3, false, 0, false, true, {}, version, data, keepLocks, readOnly);
  // The caller's 7 is overwritten: the base always answers version 0.
  EXPECT_EQ(0u, version);
  synchronizer.SetReceiving(false);
  synchronizer.SetReceiving(true);
  const auto reports = Reports();
  // Three reports come from RefReadRecord, ReceiveCollectionData and SetReceiving(true);
  // SetReceiving(false) reports nothing.
  ASSERT_EQ(3u, reports.size());
  for (const auto& report : reports) {
    EXPECT_EQ(370, report.code);
    EXPECT_NE(std::string::npos, report.text.find("Dummy synchronizer can not provide collection receiving"));
  }
  EXPECT_TRUE(synchronizer.CheckRight(5, "anyone", false));
  EXPECT_TRUE(synchronizer.IsConnected());
  EXPECT_TRUE(synchronizer.WantsItemProps(*static_cast<TFoo*>(foos.AddNew(1))));
  synchronizer.VersionChanged(12);
  EXPECT_EQ(12u, synchronizer.LastVersion());
  EXPECT_EQ(&TRefEventUserInfo::StaticClassInfo(), &synchronizer.GetEventClass());
}

// GetItem finds the item through the given collection or, with null, through ColName; a collection
// of another name raises an assertion, and an ident the collection lacks gives null.
TEST_F(RefSyncTest, AnActionFindsItsItem) {
  Lib().Run([&] {
    TReferentCollection& foos = AddCollection("Foos");
    TFoo& item = RemoteItem(foos, 4, "four");
    ASSERT_TRUE(TRefTransactionManager::RecordAction(&item, otRefWriteRecord));
    TActionItem& action = Action(0);
    EXPECT_EQ(&item, action.GetItem(&foos));
    EXPECT_EQ(&item, action.GetItem(nullptr));  // found by the action's collection name
    EXPECT_THROW(action.GetItem(&AddCollection("Other")), EAssertionFailed);
    action.ItemIdent = 5;
    EXPECT_EQ(nullptr, action.GetItem(&foos));
  });
}

// Refuses the property "Value".
class TNoValues : public IRollbackInfoTarget {
 public:
  // Only "Value" is turned off; for every other property the writer's own answer stands.
  void IsStored(const TObject&, const std::string& propertyName, bool& stored) override {
    if (propertyName == "Value") stored = false;
  }
};

// The target drops Value, so it reads back as the default 0 while Name survives, and the bytes
// differ from a full write.
TEST_F(RefSyncTest, TheRollbackWriterLetsItsTargetDecideWhatIsStored) {
  TOwned<TFoo> item(new TFoo(3));
  item->Name = "three";
  item->Value = 33;
  TNoValues target;
  TCustomMemoryStream output;
  {
    TActionRollbackInfoWriter writer(target, output);
    writer.WriteRootObject(*item);
    writer.Finish();
  }
  const std::string written = testing::Bytes(output);
  TOwned<TFoo> back(new TFoo(3));
  NetObjectFromString(back.get(), written);
  EXPECT_EQ("three", back->Name);
  EXPECT_EQ(0, back->Value);
  EXPECT_NE(written, NetObjectToString(*item));
}

// Validation is held only while the current list is active, in state 2 or 4, and in the calling
// task.
TEST_F(RefSyncTest, ServerTransactionsHoldValidationInTheirTaskOnly) {
  TOwned<TRefServerTransactions> server(new TRefServerTransactions());
  TRefServerTransactions::SetCurrent(server.get());
  EXPECT_TRUE(TRefServerTransactions::ValidationAllowed());
  Lib().Run([&] {
    server->Active = true;
    server->State = 2;
    server->Task = GetTaskHandle();
    EXPECT_FALSE(TRefServerTransactions::ValidationAllowed());
    server->State = 3;
    EXPECT_TRUE(TRefServerTransactions::ValidationAllowed());
    server->State = 4;
    TReferentCollection& foos = AddCollection("Foos");
    // Joining twice adds one RPC entry naming the task's transaction, with the collection as its
    // object.
    TRefServerTransactions::JoinCollection(foos);
    TRefServerTransactions::JoinCollection(foos);
    ASSERT_EQ(1, foos.RPCList().Count());
    EXPECT_EQ("<Transaction in test task>", foos.RPCList().Strings(0));
    EXPECT_EQ(&foos, foos.RPCList().Objects(0));
  });
  // State 4 and Active are still set, so this true answer rests on the task check alone, which
  // this run is expected not to match.
  Lib().Run([&] { EXPECT_TRUE(TRefServerTransactions::ValidationAllowed()); });
  // Cleared so later tests never reach the freed list through Current().
  TRefServerTransactions::SetCurrent(nullptr);
}

}  // namespace
}  // namespace qx
