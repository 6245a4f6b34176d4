/*
 * Tests TTransactionManager against FakeDriver, whose one in-transaction flag and call counters
 * show when the manager reaches the back end. Levels are started and ended on the test thread, and
 * std::async stands in for a second thread. Beyond the exception messages, the tests check that
 * every level, mutex acquisition and lock is given back, by letting another thread start and
 * commit afterwards. Timing tests bound a second thread's wait against kOtherTransactionWaitMs.
 */
#include "qxDataBaseIntfTransactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/text/Format.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

// A back end that keeps one "in transaction" flag and counts its calls.
class FakeDriver final : public TQXDBIntf {
 public:
  const char* ClassName() const override { return "TFakeDriver"; }
  const TQXDBIntf* ClassParent() const override { return TQXDBIntf::Class(); }
  // A failing start raises before the flag changes, so the back end stays out of a transaction.
  void InternalStartTransaction(const std::string&) const override {
    if (failStart) throw EQXDBIntfError("cannot begin");
    inTransaction = true;
    ++starts;
  }
  void InternalCommit(const std::string&) const override {
    inTransaction = false;
    ++commits;
  }
  // A failing rollback leaves the flag set, as a back end that could not roll back would.
  void InternalRollback(const std::string&) const override {
    if (failRollback) throw EQXDBIntfError("cannot roll back");
    inTransaction = false;
    ++rollbacks;
  }
  bool InternalIsInTransaction(const std::string&) const override { return inTransaction; }

  // The flags and counters are atomic because tests read and write them from a second thread.
  mutable std::atomic<bool> inTransaction = false;
  mutable std::atomic<bool> failStart = false;
  mutable std::atomic<bool> failRollback = false;
  mutable std::atomic<int> starts = 0;
  mutable std::atomic<int> commits = 0;
  mutable std::atomic<int> rollbacks = 0;
};

class TransactionManagerTest : public ::testing::Test {
 protected:
  // Runs `action` on another thread and returns the message of the
  // ETransactionException it raises ("no error" when none).
  template <class F>
  std::string OnOtherThread(F action) {
    // launch::async forces a new thread, and get() waits for it, so capturing `action` by
    // reference stays valid.
    return std::async(std::launch::async, [&] { return MessageOf<ETransactionException>(action); }).get();
  }

  std::string Head() const { return "TTransactionManager TFakeDriver(Main): "; }
  // Eight hex digits, matching the manager's %.8x; the test calls it on the owner thread.
  static std::string Thread() { return Format("%.8x", {static_cast<int32_t>(GetCurrentThreadId())}); }

  FakeDriver driver_;
  // manager_ is declared after driver_, so it is destroyed first and never outlives the driver it
  // points to.
  Ref<ITransactionManager> manager_ = MakeRef<TTransactionManager>(&driver_, "Main");
};

TEST_F(TransactionManagerTest, NestedLevelsReachTheBackEndOnlyAtTheOutermost) {
  EXPECT_EQ(manager_->Describe(), "<no transaction>");
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  EXPECT_EQ(manager_->TransactionDepth(), 2);
  EXPECT_TRUE(manager_->InTransactionHere());
  EXPECT_EQ(manager_->Describe(), "TFakeDriver(Main) from inner");

  manager_->Commit();
  EXPECT_EQ(manager_->TransactionDepth(), 1);
  EXPECT_EQ(driver_.commits, 0);
  manager_->Commit();
  EXPECT_EQ(manager_->TransactionDepth(), 0);
  EXPECT_EQ(driver_.starts, 1);
  EXPECT_EQ(driver_.commits, 1);
  EXPECT_FALSE(manager_->InTransactionHere());
  EXPECT_EQ(manager_->Describe(), "<no transaction>");
}

TEST_F(TransactionManagerTest, APlainStartInsideALevelReportsTheStatesAndKeepsTheLevel) {
  manager_->StartTransaction(false, "outer", false);
  // The second plain start fails in the state check before depth_ changes, and its mutex
  // acquisition is given back.
  EXPECT_EQ(
      MessageOf<ETransactionException>([&] { manager_->StartTransaction(false, "again", false); }),
      Head() +
          "InTransaction state differs. Need False, TTransactionManager True (last started from thread " +
          Thread() + "h), TFakeDriver True");
  EXPECT_EQ(manager_->TransactionDepth(), 1);
  manager_->Commit();
  // Every level and mutex acquisition was given back: another thread starts.
  EXPECT_EQ(OnOtherThread([&] {
              manager_->StartTransaction(false, "", false);
              manager_->Commit();
            }),
            "no error");
}

TEST_F(TransactionManagerTest, AnInnerRollbackFailsTheOuterLevelAndRefusesItsCommit) {
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  // The inner rollback reaches the back end once, then raises because the outer level remains; the
  // message ends with the inner level's from_.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->Rollback(); }),
            Head() + "Internal transaction rollback. inner");
  EXPECT_EQ(driver_.rollbacks, 1);
  EXPECT_EQ(manager_->TransactionDepth(), 1);

  // The inner rollback's mark refuses the commit. The level stays open and the back end is not
  // touched.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->Commit(); }),
            Head() + "Internal transaction is rolled back and transaction can not be commited! (inner)");
  EXPECT_EQ(manager_->TransactionDepth(), 1);
  EXPECT_EQ(driver_.commits, 0);

  // The outer rollback returns normally and does not call the back end again: the count stays 1.
  manager_->Rollback();
  EXPECT_EQ(manager_->TransactionDepth(), 0);
  EXPECT_EQ(driver_.rollbacks, 1);
  // The mark does not outlive the nest.
  manager_->StartTransaction(false, "next", false);
  manager_->Commit();
  EXPECT_EQ(driver_.commits, 1);
}

TEST_F(TransactionManagerTest, InsideAHandlerTheMessagesNameTheHandledError) {
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  std::string rollback;
  try {
    throw EQXDBIntfError("boom");
  } catch (const EQXDBIntfError&) {
    // Inside the catch the handled exception is current, so the message names its class and text.
    rollback = MessageOf<ETransactionException>([&] { manager_->Rollback(); });
  }
  EXPECT_EQ(rollback, Head() + "Rollback on EQXDBIntfError(boom). inner");
  manager_->Rollback();

  // Both levels have ended, so the commit finds depth zero.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->Commit(); }), Head() + "No transaction started");
  try {
    throw EQXDBIntfError("boom");
  } catch (const EQXDBIntfError&) {
    EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->Rollback(); }),
              Head() + "No transaction started, while EQXDBIntfError(boom)");
  }
}

TEST_F(TransactionManagerTest, ABackEndThatLeftItsTransactionStillLetsTheLevelEnd) {
  manager_->StartTransaction(false, "outer", false);
  // This simulates a back end that ended its transaction by itself. The commit's state check then
  // fails while the level stays open.
  driver_.inTransaction = false;  // rolled back by the back end on its own
  EXPECT_EQ(
      MessageOf<ETransactionException>([&] { manager_->Commit(); }),
      Head() + "InTransaction state differs. Need True, TTransactionManager True (last started from thread " +
          Thread() + "h), TFakeDriver False");
  // Rollback asks the back end first, sees no transaction and skips the back-end call, yet still
  // ends the level.
  manager_->Rollback();
  EXPECT_EQ(manager_->TransactionDepth(), 0);
  EXPECT_EQ(driver_.rollbacks, 0);
  EXPECT_EQ(OnOtherThread([&] {
              manager_->StartTransaction(false, "", false);
              manager_->Commit();
            }),
            "no error");
}

TEST_F(TransactionManagerTest, AFailedBackEndRollbackStillEndsTheLevel) {
  manager_->StartTransaction(false, "outer", false);
  driver_.failRollback = true;
  // The back end's own error reaches the caller, while the level is already ended.
  EXPECT_EQ(MessageOf<EQXDBIntfError>([&] { manager_->Rollback(); }), "cannot roll back");
  EXPECT_EQ(manager_->TransactionDepth(), 0);
  driver_.failRollback = false;
  // The failed rollback left the fake's flag set. Resetting it lets the next plain start's state
  // check pass.
  driver_.inTransaction = false;
  manager_->StartTransaction(false, "next", false);
  manager_->Commit();
}

TEST_F(TransactionManagerTest, AFailedBackEndStartLeavesNoLevelBehind) {
  driver_.failStart = true;
  // The level is undone and the mutex released, so depth stays 0 and another thread can start.
  EXPECT_THROW(manager_->StartTransaction(false, "outer", false), EQXDBIntfError);
  EXPECT_EQ(manager_->TransactionDepth(), 0);
  driver_.failStart = false;
  EXPECT_EQ(OnOtherThread([&] {
              manager_->StartTransaction(false, "", false);
              manager_->Commit();
            }),
            "no error");
}

// The check every statement makes: another thread sees the owner's levels
// from the outermost start to the outermost end, and none after a start that
// failed.
TEST_F(TransactionManagerTest, TheOtherThreadCheckFollowsTheOutermostLevel) {
  auto otherSees = [&] {
    bool other = false;
    EXPECT_EQ(OnOtherThread([&] { other = manager_->CheckOtherThread(false); }), "no error");
    return other;
  };
  EXPECT_FALSE(otherSees());
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  // The owner is never "other" to itself, so raising is safe to ask for here.
  EXPECT_FALSE(manager_->CheckOtherThread(true));
  manager_->Commit();
  // After the inner commit the outermost level is still open, so another thread still sees it.
  EXPECT_TRUE(otherSees());
  manager_->Commit();
  EXPECT_FALSE(otherSees());
  driver_.failStart = true;
  EXPECT_THROW(manager_->StartTransaction(false, "failed", false), EQXDBIntfError);
  EXPECT_FALSE(otherSees());
  driver_.failStart = false;
  manager_->StartTransaction(false, "again", false);
  EXPECT_TRUE(otherSees());
  manager_->Rollback();
  EXPECT_FALSE(otherSees());
}

TEST_F(TransactionManagerTest, CommitAndRestartKeepsTheLevelsAndIsRefusedAfterAnInnerRollback) {
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  // The back end commits and starts again (commits 1, starts 2), while both levels stay open.
  manager_->CommitAndRestart();
  EXPECT_EQ(driver_.commits, 1);
  EXPECT_EQ(driver_.starts, 2);
  EXPECT_EQ(manager_->TransactionDepth(), 2);

  EXPECT_THROW(manager_->Rollback(), ETransactionException);
  // The work of the rolled-back level is gone: going on as if committed
  // would tell the caller a lie.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->CommitAndRestart(); }),
            Head() + "Internal transaction is rolled back and transaction can not be commited! (inner)");
  EXPECT_EQ(driver_.commits, 1);
  EXPECT_EQ(manager_->TransactionDepth(), 1);
  manager_->Rollback();
  EXPECT_EQ(manager_->TransactionDepth(), 0);
}

TEST_F(TransactionManagerTest, AnotherThreadIsRefusedAtOnceWithoutWaiting) {
  manager_->StartTransaction(false, "outer", false);
  const std::string owner = Thread();
  const auto begin = std::chrono::steady_clock::now();
  std::string message;
  // A start that may not wait fails its zero-timeout try and is refused at once. The 1000 ms bound
  // lies well below the 2000 ms wait.
  std::async(std::launch::async, [&] {
    message = MessageOf<EOtherTransactionExists>([&] { manager_->StartTransaction(false, "second", false); });
  }).get();
  EXPECT_EQ(message, "Transaction now running in thread " + owner + "h\r\n[Main][outer]");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_TRUE(OnOtherThread([&] { EXPECT_TRUE(manager_->CheckOtherThread(false)); }) == "no error");
  manager_->Commit();
}

TEST_F(TransactionManagerTest, AnotherThreadWaitsAboutTwoSecondsThenNamesTheLockedMutex) {
  manager_->StartTransaction(false, "outer", false);
  const std::string owner = Thread();
  const auto begin = std::chrono::steady_clock::now();
  // A waiting start waits the full 2000 ms before naming the owner and its "outer". The 1900 and
  // 5000 ms bounds allow for timer slack.
  const std::string message = OnOtherThread([&] { manager_->StartTransaction(false, "second", true); });
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(message,
            Head() +
                "transaction in manager is not started, but transaction mutex locked by other thread. "
                "Call from " +
                owner + "h for outer");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  manager_->Commit();
}

TEST_F(TransactionManagerTest, AWaitingThreadStartsOnceTheOwnerCommits) {
  manager_->StartTransaction(false, "outer", false);
  std::future<std::string> second = std::async(std::launch::async, [&] {
    return MessageOf<ETransactionException>([&] {
      manager_->StartTransaction(false, "second", true);
      manager_->Commit();
    });
  });
  // The sleep makes it likely that the second thread is already waiting when the commit frees the
  // mutex, well inside its 2000 ms wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager_->Commit();
  EXPECT_EQ(second.get(), "no error");
  EXPECT_EQ(driver_.commits, 2);
}

TEST_F(TransactionManagerTest, AnotherThreadCannotEndTheOwnersLevel) {
  manager_->StartTransaction(false, "outer", false);
  manager_->StartTransaction(true, "inner", false);
  EXPECT_THROW(manager_->Rollback(), ETransactionException);  // marks the nest rolled back
  // The other thread is refused twice over, which shows a refusal releases nothing and leaves the
  // owner's level as it was.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::async(std::launch::async, [&] {
      EXPECT_THROW(manager_->Rollback(), EOtherTransactionExists);
      EXPECT_THROW(manager_->Commit(), EOtherTransactionExists);
    }).get();
  }
  EXPECT_EQ(manager_->TransactionDepth(), 1);
  EXPECT_TRUE(manager_->InTransactionHere());
  manager_->Rollback();
  EXPECT_EQ(manager_->TransactionDepth(), 0);
}

TEST_F(TransactionManagerTest, CheckDriverAcceptsOnlyTheCreatingClass) {
  EXPECT_NO_THROW(manager_->CheckDriver(&driver_));
  // A class object is a different pointer from the creating driver, so it is refused.
  EXPECT_EQ(MessageOf<ETransactionException>([&] { manager_->CheckDriver(TQXDBIntf::Class()); }),
            "Transaction manager was created for TFakeDriver(Main) but called for TQXDBIntf");
}

}  // namespace
}  // namespace qx
