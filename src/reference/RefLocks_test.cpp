/*
 * Tests of the item locks, RPC mode, editing mode and exclusive mode, run against a fixture
 * collection Foos that holds items 1 and 2. Code that must hold or wait runs in tasks through
 * Lib().Run and Lib().Start, or in plain std::thread, and each test then checks the error codes
 * and texts left in Codes() and Reports(). Atomic flags such as held, entered and done order the
 * tasks: the waiter starts only once the hold is in place, and the hold ends only after the wait
 * has seen it.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/errors/errorsLib.h"
#include "reference/LockList.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::FakeTicks;
using testing::ReferenceTest;
using testing::TFoo;

class RefLocksTest : public ReferenceTest {
 protected:
  // Each test starts with items 1 and 2 in Foos. The fixture keeps plain pointers to them, so a
  // test that frees an item takes its own reference first.
  void SetUp() override {
    ReferenceTest::SetUp();
    foos_ = &AddCollection("Foos");
    one_ = Add(1);
    two_ = Add(2);
  }

  TFoo* Add(int32_t ident) { return static_cast<TFoo*>(foos_->AddNew(ident)); }
  TReferentCollection& Foos() { return *foos_; }
  TFoo& One() { return *one_; }
  TFoo& Two() { return *two_; }

  // Keeps only the entries equal to code, in their order and with repeats: Codes() {363, 445, 363}
  // with code 363 gives {363, 363}.
  std::vector<int32_t> CodesOf(int32_t code) {
    std::vector<int32_t> codes = Codes();
    std::erase_if(codes, [code](int32_t c) { return c != code; });
    return codes;
  }

 private:
  TReferentCollection* foos_ = nullptr;
  TFoo* one_ = nullptr;
  TFoo* two_ = nullptr;
};

// ---------------------------------------------------------------------------
// RPC mode

TEST_F(RefLocksTest, RPCModeIsEnteredOnceAndAnExtraLeaveReports362) {
  // A second EnterRPCMode finds the flag already set and returns false, so it adds no second list
  // entry. The entry text is the display text, then " from ", then the purpose.
  Lib().Run([&] {
    EXPECT_TRUE(One().EnterRPCMode(false, "load"));
    EXPECT_FALSE(One().EnterRPCMode(false, "load"));
    ASSERT_EQ(1, Foos().RPCList().Count());
    EXPECT_EQ("TFoo #1 from load", Foos().RPCList().Strings(0));
    One().LeaveRPCMode();
    EXPECT_FALSE(One().IsInRPCMode());
    EXPECT_EQ(0, Foos().RPCList().Count());
    // Nothing has been reported yet, so the single 362 checked below can only come from the second
    // LeaveRPCMode, which finds the flag already clear.
    EXPECT_TRUE(Codes().empty());
    One().LeaveRPCMode();
  });
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(362, reports[0].code);
  EXPECT_EQ("Extra LeaveRPCMode for item of item TFoo #1", reports[0].text);
}

TEST_F(RefLocksTest, AnotherTasksLookupWaitsUntilRPCModeEnds) {
  // 5000 ms is far longer than the holder's 100 ms hold, so every lookup should end by the hold
  // ending, not by 447.
  ReferentSettings().rpcWaitTimeoutMs = 5000;
  const struct {
    const char* name;
    std::function<TReferentItem*(TReferentCollection&)> lookup;
  } lookups[] = {
      {"FindItemWait", [](TReferentCollection& c) { return c.FindItemWait(1, true); }},
      {"interface, waiting",
       [](TReferentCollection& c) { return c.ItemIntfByIdentWait(1, true)->ItemObject(); }},
      {"interface", [](TReferentCollection& c) { return c.ItemIntfByIdentWait(1, false)->ItemObject(); }},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    std::atomic<bool> entered = false;
    // The holder task enters RPC mode and then sleeps 100 ms. The looking task spins on entered so
    // that its lookup always meets the hold.
    const int32_t holder = Lib().Start([&] {
      One().EnterRPCMode(false, "call");
      entered = true;
      TaskSleep(100);
      One().LeaveRPCMode();
    });
    TReferentItem* found = nullptr;
    Lib().Run([&] {
      while (!entered) TaskSleep(1);
      found = l.lookup(Foos());
      // The lookup returns only once the hold is gone, so by this point the holder has already
      // left RPC mode.
      EXPECT_FALSE(One().IsInRPCMode());
    });
    Lib().Join(holder);
    EXPECT_EQ(&One(), found);
  }
}

// A lookup waits for a hold of the item, and raises 447 past the RPC wait
// time-out: another task's, an ordinary thread's, and one of its own task
// (a reload's, a merge's, an edit's), whose item may change meanwhile. Only
// its own task's deletion of the item is not waited for (see the deletion
// tests).
TEST_F(RefLocksTest, ALookupWaitsForAnotherTasksHoldOnly) {
  // With a 60 ms time-out the failing cases end quickly. No hold can end before the lookup gives
  // up, because the holders wait for done, which is set only after the lookup returns.
  ReferentSettings().rpcWaitTimeoutMs = 60;
  enum class Side { task, otherTask, otherThread };
  const struct {
    const char* name;
    Side holder;
    bool waiting;
    int32_t code;
  } cases[] = {
      {"another task's hold", Side::otherTask, false, 447},
      {"another task's hold, waiting", Side::otherTask, true, 447},
      {"an ordinary thread's hold, looked up from another", Side::otherThread, true, 447},
      {"the looking task's own hold", Side::task, false, 447},
      {"the looking task's own hold, waiting", Side::task, true, 447},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned reports are dropped, so the 447 texts gathered below belong to this case alone.
    Reports();
    std::atomic<bool> held = false, done = false;
    const auto hold = [&] {
      One().EnterRPCMode(false, "call");
      held = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      One().LeaveRPCMode();
    };
    int32_t holder = 0;
    std::thread holderThread;
    if (c.holder == Side::otherTask)
      holder = Lib().Start([&] {
        One().EnterRPCMode(false, "call");
        held = true;
        while (!done) TaskSleep(1);
        One().LeaveRPCMode();
      });
    else if (c.holder == Side::otherThread)
      holderThread = std::thread(hold);
    TReferentItem* found = nullptr;
    int32_t code = 0;
    const auto lookUp = [&] {
      try {
        found = Foos().FindItemWait(1, c.waiting);
      } catch (const EBaseReferentException& e) {
        code = e.Code();
      }
    };
    // The holder and the looker are both ordinary threads. FindItemWait exempts only its own
    // task's deletion, so it waits here too and times out.
    if (c.holder == Side::otherThread) {
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::thread(lookUp).join();
    } else {
      Lib().Run([&] {
        // The looking task holds the item itself. That hold cannot end while the same task waits
        // on it, so the lookup raises 447 once 60 ms have passed.
        if (c.holder == Side::task) {
          ASSERT_TRUE(One().EnterRPCMode(false, "call"));
        }
        while (!held && c.holder == Side::otherTask) TaskSleep(1);
        lookUp();
        if (c.holder == Side::task) One().LeaveRPCMode();
      });
    }
    done = true;
    if (holder != 0) Lib().Join(holder);
    if (holderThread.joinable()) holderThread.join();
    EXPECT_EQ(c.code, code);
    // A raised 447 leaves found at its null start value. The cases as listed all expect 447.
    EXPECT_EQ(c.code == 0 ? &One() : nullptr, found);
    std::vector<std::string> timeOuts;
    for (const auto& report : Reports())
      if (report.code == 447) timeOuts.push_back(report.text);
    // Each timed-out case gives exactly one 447 report, with the collection shown by its class
    // name, TFoos.
    EXPECT_EQ(c.code == 0
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"FindItemWait: isInRPC waiting timed out for item 1 in TFoos."},
              timeOuts);
    EXPECT_FALSE(One().IsInRPCMode());
  }
  // The looking task's own deletion of the item: found at once.
  SCOPED_TRACE("the looking task's own deletion, waiting");
  Reports();
  // A notify proc that runs while item 2 is being deleted. On the deletion announcement it looks
  // the item up within the deleting task, which is the one hold FindItemWait does not wait for.
  struct Lookup {
    TReferentItem* found = nullptr;
    static void Run(TReferentCollection& collection, int32_t ident, TReferentItem*, int32_t, int32_t, int32_t,
                    int32_t kind, void* owner) {
      if (kind == nkItemDeleted) static_cast<Lookup*>(owner)->found = collection.FindItemWait(ident, true);
    }
  } lookup;
  Foos().AddNotifyProc(0, &Lookup::Run, &lookup);
  // The pointer is kept before the deletion, because afterwards the collection no longer gives
  // item 2.
  TReferentItem* two = &Two();
  EXPECT_EQ(0, CodeOf([&] { two->Delete(false, true); }));
  Foos().RemoveNotifyProcs(&lookup);
  // The lookup inside the announcement still found the item, and it did so without waiting out a
  // 447.
  EXPECT_EQ(two, lookup.found);
  EXPECT_EQ(nullptr, Foos().ItemByIdentRef(2));
  EXPECT_TRUE(CodesOf(447).empty());
}

TEST_F(RefLocksTest, LookupsOfMissingItemsReport406) {
  Lib().Run([&] {
    // kNoIdent reports 406 with <IllegalID> and returns null without any lookup.
    EXPECT_EQ(nullptr, Foos().ItemByIdentOrError(kNoIdent, false, 0));
    EXPECT_EQ(nullptr, Foos().ItemByIdentOrError(9, false, 0));
    // Kind 2 returns null for a missing item without reporting, so the three misses give only two
    // reports.
    EXPECT_EQ(nullptr, Foos().ItemByIdentOrError(9, false, 2));
    EXPECT_EQ(&One(), Foos().ItemByIdentOrError(1, false, 0));
  });
  const auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("Item <IllegalID> in collection TFoos is not found.", reports[0].text);
  EXPECT_EQ("Item 9 in collection TFoos is not found.", reports[1].text);
}

// The lookups of a collection given directly or by name: a miss gives null,
// or 406 (405 for an unknown name) raised when asked to raise.
TEST_F(RefLocksTest, ItemLookupsByCollectionOrNameGiveNullOrRaise) {
  Foos().SetLoaded(true);
  const struct {
    const char* name;
    std::function<TReferentItem*()> lookup;
    TReferentItem* item;
    int32_t code;
    const char* text;
  } cases[] = {
      {"found", [&] { return FindReferentItem(&Foos(), 2, true); }, &Two(), 0, nullptr},
      {"found by name", [&] { return FindReferentItem("foos", 1, true); }, &One(), 0, nullptr},
      {"no collection", [&] { return FindReferentItem(nullptr, 1, true); }, nullptr, 0, nullptr},
      {"illegal ident", [&] { return FindReferentItem(&Foos(), kNoIdent, false); }, nullptr, 0, nullptr},
      {"missing", [&] { return FindReferentItem("Foos", 9, false); }, nullptr, 0, nullptr},
      {"illegal ident raised", [&] { return FindReferentItem(&Foos(), kNoIdent, true); }, nullptr, 406,
       "Item <IllegalID> in collection TFoos is not found."},
      {"missing raised", [&] { return FindReferentItem("Foos", 9, true); }, nullptr, 406,
       "Item 9 in collection TFoos is not found."},
      {"unknown name", [&] { return FindReferentItem("Nobody", 1, false); }, nullptr, 405,
       "Reference collection Nobody is not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports();
    // The item is preset to a non-null value, so a null result proves the lookup returned null
    // rather than leaving item untouched.
    TReferentItem* item = &One();
    EXPECT_EQ(c.code, CodeOf([&] { item = c.lookup(); }));
    if (c.code == 0) {
      EXPECT_EQ(c.item, item);
    }
    std::vector<std::string> texts;
    for (const auto& report : Reports()) texts.push_back(report.text);
    // A case gives either no report or exactly the one text listed for it: 406 before a raise, or
    // 405 for an unknown name.
    EXPECT_EQ(c.text ? std::vector<std::string>{c.text} : std::vector<std::string>{}, texts);
  }
}

// ---------------------------------------------------------------------------
// Exclusive mode

TEST_F(RefLocksTest, TheHolderPassesItsOwnWait) {
  Lib().Run(
      [&] {
        // The task is named "loader", and that name shows in the owner text that is recorded once
        // the section is entered.
        Foos().ExclusiveWait(true, "Load", -2, false);
        EXPECT_EQ("Load(at loader)", Foos().ExclusiveOwnerText());
        // The section is free for its own holder, so IsExclusiveFree returns true here. The
        // following non-entering wait with a 0 ms time-out therefore returns at once.
        EXPECT_TRUE(Foos().IsExclusiveFree());
        Foos().ExclusiveWait(false, "lookup", 0, false);
        Foos().LeaveExclusive();
      },
      "loader");
  EXPECT_TRUE(Codes().empty());
}

// The holder of the exclusive section runs while another task waits for it,
// also when the task library's short sleeps do not switch tasks.
TEST_F(RefLocksTest, AWaiterLetsTheHolderFinish) {
  // The two rounds differ only in the task library's system sleep time, 0 ms or 20 ms. In both,
  // the waiter's task switch must let the holder run its five switches and leave well within 300
  // ms.
  for (const uint32_t systemSleepMs : {0u, 20u}) {
    SCOPED_TRACE(systemSleepMs);
    Lib().SetSystemSleepTime(systemSleepMs);
    std::atomic<bool> held = false;
    const int32_t holder = Lib().Start([&] {
      Foos().ExclusiveWait(true, "Load", -2, false);
      held = true;
      for (int i = 0; i < 5; ++i) SwitchTask();  // works on, letting others run
      Foos().LeaveExclusive();
    });
    const int32_t code = CodeOf([&] {
      while (!held) SwitchTask();
      Foos().ExclusiveWait(false, "lookup", 300, false);
    });
    Lib().Join(holder);
    Lib().SetSystemSleepTime(0);
    EXPECT_EQ(0, code);
  }
}

TEST_F(RefLocksTest, CheckingEditsMarksEditorsOutdatedThenEnters) {
  Lib().Run([&] {
    // Entering editing mode adds the item to both the edit list and the RPC list, so the two
    // counts move together.
    One().SetEditing(true);
    EXPECT_EQ(1, Foos().EditList().Count());
    // A non-empty RPC list keeps the collection from counting as idle. Because edits are checked,
    // each editor is then marked outdated and leaves editing, which empties both lists, and a
    // later round of the wait enters.
    Foos().ExclusiveWait(true, "Load", -2, true);
    EXPECT_FALSE(One().IsEditing());
    EXPECT_TRUE(One().HasFlag(rifOutdated));
    EXPECT_EQ(0, Foos().EditList().Count());
    EXPECT_EQ(0, Foos().RPCList().Count());
    Foos().LeaveExclusive();
  });
  EXPECT_TRUE(Codes().empty());
}

TEST_F(RefLocksTest, ATimeOutRaises445AndLogsWhatIsBusy) {
  std::atomic<bool> held = false, done = false;
  const int32_t holder = Lib().Start(
      [&] {
        Foos().ExclusiveWait(true, "Loader", -2, false);
        held = true;
        while (!done) TaskSleep(5);
        Foos().LeaveExclusive();
      },
      "holder");
  const int32_t code = CodeOf(
      [&] {
        while (!held) TaskSleep(1);
        // The lines below make the collection busy in every way BusyLines reports, so that the
        // logged text can be checked line by line.
        One().Name = "a";
        One().SetEditing(true);
        Two().EnterRPCMode(false, "x,y");
        Foos().UpdateDepth = 2;
        // Edits are checked here, but editors are marked outdated only while the exclusive section
        // is free, and the holder keeps it. Item 1 therefore stays in editing mode until the 50 ms
        // time-out.
        Foos().ExclusiveWait(true, "Caller", 50, true);
      },
      "waiter");
  done = true;
  Lib().Join(holder);
  EXPECT_EQ(445, code);
  const auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ("Waiting exclusive mode for collection Foos for \"Caller\" timed out. Task=waiter", reports.back().text);
  // BusyLines joins its lines with "\r\n" and cuts the last pair. The order of the lines follows
  // its checks: exclusive, updating, editing, then RPC.
  const std::string busy =
      "is in exclusive mode (Loader(at holder))\r\n"
      "is updating (deep 2)\r\n"
      "1 items in editing mode (\"TFoo #1\")\r\n"
      "has 2 records in RPC mode (\"TFoo #1\",\"TFoo #2 from x,y\")";
  EXPECT_NE(std::string::npos, Errors().Log().find(busy)) << Errors().Log();
  // The busy state is undone so that the collection ends the test idle.
  Foos().UpdateDepth = 0;
  Lib().Run([&] {
    One().SetEditing(false);
    Two().LeaveRPCMode();
  });
}

TEST_F(RefLocksTest, ALongWaitReports363Once) {
  ReferentSettings().exclusiveReportAfterMs = 300;
  ReferentSettings().exclusiveWaitTimeoutMs = 2000;
  FakeTicks ticks(1000, 100);
  // While UpdateDepth is 1 the wait can never end, so it runs on to the 2000 ms time-out. It
  // passes the 300 ms report point on many rounds, yet reportedLong lets it report 363 only once.
  Foos().UpdateDepth = 1;
  EXPECT_EQ(445, CodeOf([&] { Foos().ExclusiveWait(false, "Caller", -2, false); }, "waiter"));
  EXPECT_EQ(1u, CodesOf(363).size());
  Foos().UpdateDepth = 0;
}

TEST_F(RefLocksTest, NoSwitchModeReports372) {
  Foos().UpdateDepth = 1;
  // In no-switch mode every round of the wait reports 372 before sleeping, so the 20 ms wait gives
  // at least one 372 before its 445.
  EXPECT_EQ(445, CodeOf([&] {
              SetNoSwitchMode(true);
              try {
                Foos().ExclusiveWait(false, "Caller", 20, false);
              } catch (...) {
                // No-switch mode is cleared before the rethrow, so later code runs with task
                // switching again.
                SetNoSwitchMode(false);
                throw;
              }
            }));
  EXPECT_FALSE(CodesOf(372).empty());
  Foos().UpdateDepth = 0;
}

// A wait that cannot end keeps no core busy, in an ordinary thread and in a
// task alike. Every round of the wait reads the clock a few times and then
// sleeps at least a millisecond, so a sleeping waiter reads it a few times per
// millisecond of its wait however loaded the machine is; a waiter that only
// yielded would read it hundreds of times per millisecond.
TEST_F(RefLocksTest, AWaiterSleepsWhileItWaits) {
  std::atomic<int64_t> clockReads = 0;
  // Puts back the default tick source when the test ends, so later tests do not count clock reads.
  struct TickSourceReset {
    ~TickSourceReset() { SetReferentTickSource(nullptr); }
  } resetAtEnd;
  SetReferentTickSource([&] {
    ++clockReads;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  });
  for (const bool inTask : {false, true}) {
    SCOPED_TRACE(inTask ? "task" : "ordinary thread");
    Foos().UpdateDepth = 1;
    clockReads = 0;
    double wallMs = 0;
    bool raised = false;
    // With UpdateDepth at 1 the wait cannot end, and it raises after its 300 ms time-out in both
    // rounds, as a thread and as a task.
    const auto wait = [&] {
      const auto start = std::chrono::steady_clock::now();
      try {
        Foos().ExclusiveWait(false, "Caller", 300, false);
      } catch (const ProcessErrorException&) {
        raised = true;
      }
      wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    if (inTask) {
      Lib().Run(wait);
    } else {
      std::thread thread(wait);
      thread.join();
    }
    Foos().UpdateDepth = 0;
    EXPECT_TRUE(raised);
    EXPECT_GE(wallMs, 300);
    // Each round of the wait sleeps at least 1 ms after a few clock reads. For example, a 310 ms
    // wait may read the clock at most 1240 times.
    EXPECT_LE(clockReads.load(), 4 * static_cast<int64_t>(wallMs)) << "wall " << wallMs << " ms";
  }
}

TEST_F(RefLocksTest, DestroyingWaitsForTheLoaderToLeave) {
  // Marking the collection loaded makes CheckExclusiveMode wait for exclusive mode, with loaders
  // included, before it clears the loaded flag.
  Foos().SetLoaded(true);
  std::vector<std::string> steps;
  std::atomic<bool> held = false;
  const int32_t loader = Lib().Start([&] {
    Foos().ExclusiveWait(true, "InternalLoadFromProvider", -2, false);
    held = true;
    TaskSleep(50);
    steps.push_back("loader leaves");
    Foos().LeaveExclusive();
  });
  Lib().Run([&] {
    while (!held) TaskSleep(1);
    // CheckExclusiveMode returns holding the exclusive section, which is why the destroyer leaves
    // it afterwards. The order of steps shows it entered only after the loader left.
    Foos().CheckExclusiveMode();
    steps.push_back("destroyer entered");
    Foos().LeaveExclusive();
  });
  Lib().Join(loader);
  EXPECT_EQ((std::vector<std::string>{"loader leaves", "destroyer entered"}), steps);
  EXPECT_FALSE(Foos().Loaded());
}

// ---------------------------------------------------------------------------
// Item locks between stations

TEST_F(RefLocksTest, StationsLockAndTheCounterFollowsTheFlag) {
  // Local locks are taken only in the server role. The station names become upper-cased keys in
  // the owner's lock lists.
  ReferentSettings().serverRole = true;
  bool acquired = false;
  EXPECT_TRUE(One().LockOnce("alpha", acquired, 0));
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(One().IsLocked());
  EXPECT_EQ(1, Foos().LockedItems());
  // "ALPHA" is the same key as "alpha", so the lock is granted again. The locked flag is already
  // set, so the counter stays at 1.
  EXPECT_TRUE(One().LockOnce("ALPHA", acquired, 0));  // its own lock again
  EXPECT_EQ(1, Foos().LockedItems());
  EXPECT_FALSE(One().LockOnce("beta", acquired, 0));
  EXPECT_FALSE(One().LockOnce("beta", acquired, 1));
  std::string holder;
  One().GetLockHolder(0, holder);
  EXPECT_EQ("ALPHA", holder);
  // An unlock by a station that does not hold the lock finds no matching record in its list and
  // leaves the flag set.
  One().UnlockItem("beta", 0);
  EXPECT_TRUE(One().IsLocked());
  One().UnlockItem("alpha", 0);
  EXPECT_FALSE(One().IsLocked());
  EXPECT_EQ(0, Foos().LockedItems());
  EXPECT_TRUE(One().LockOnce("beta", acquired, 1));
  One().GetLockHolder(1, holder);
  EXPECT_EQ("BETA", holder);
  One().GetLockHolder(0, holder);
  // Only a weak lock is held now, so the record-lock holder is empty.
  EXPECT_EQ("", holder);
  // Outside the server role there are no local locks.
  ReferentSettings().serverRole = false;
  EXPECT_FALSE(Two().LockOnce("alpha", acquired, 0));
}

TEST_F(RefLocksTest, LockLocalWaitsForTheOtherStationsUnlock) {
  ReferentSettings().serverRole = true;
  bool acquired = false;
  ASSERT_TRUE(One().LockOnce("alpha", acquired, 0));
  std::atomic<bool> waiting = false;
  const int32_t alpha = Lib().Start([&] {
    while (!waiting) TaskSleep(1);
    // Alpha lets go about 60 ms after beta starts waiting. LockLocal retries every 50 ms, so beta
    // gets the lock on a later round, well before its 3000 ms.
    TaskSleep(60);
    One().UnlockItem("alpha", 0);
  });
  bool locked = false;
  Lib().Run([&] {
    waiting = true;
    bool got = false;
    locked = One().LockLocal("beta", got, 3000, 0);
  });
  Lib().Join(alpha);
  EXPECT_TRUE(locked);
  std::string holder;
  One().GetLockHolder(0, holder);
  EXPECT_EQ("BETA", holder);
  EXPECT_EQ(1, Foos().LockedItems());
}

TEST_F(RefLocksTest, LockLocalGives433WhenTheItemIsDeletedMeanwhile) {
  ReferentSettings().serverRole = true;
  bool acquired = false;
  ASSERT_TRUE(One().LockOnce("alpha", acquired, 0));
  std::atomic<bool> waiting = false;
  const int32_t deleter = Lib().Start([&] {
    while (!waiting) TaskSleep(1);
    // After the unlock the item is removed and freed. At its next retry the waiter finds that the
    // collection no longer gives ident 1 as this item, and reports 433.
    TaskSleep(60);
    One().UnlockItem("alpha", 0);
    TReferentItem* item = &One();
    item->RemoveFromCollection();
    Foos().FreeItem(item);
  });
  // The reference is taken before the deleter runs.
  TFoo& one = One();
  const int32_t code = CodeOf([&] {
    waiting = true;
    bool got = false;
    one.LockLocal("beta", got, 3000, 0);
  });
  Lib().Join(deleter);
  EXPECT_EQ(433, code);
  EXPECT_EQ(nullptr, Foos().ItemByIdentRef(1));
}

// ---------------------------------------------------------------------------
// Waits outliving their collection

TEST_F(RefLocksTest, ACollectionFreedDuringASleepGives437) {
  // The collection is made outside the fixture and freed by another task while this task sleeps.
  // The sleep then finds its liveness token dead and raises 437.
  auto* temp = testing::NewFooCollection();
  temp->SetName("Temp");
  std::atomic<bool> sleeping = false;
  const int32_t freer = Lib().Start([&] {
    while (!sleeping) TaskSleep(1);
    temp->Free();
  });
  const int32_t code = CodeOf([&] {
    // Setting sleeping releases the freer, which can run only once this task starts sleeping.
    sleeping = true;
    // The freer runs only while this task sleeps, so one of the sleeps
    // ends in 437, however late a loaded machine lets the freer run.
    for (int32_t i = 0; i < 500; ++i) temp->SafeSleep(10);
  });
  Lib().Join(freer);
  EXPECT_EQ(437, code);
  const auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ("Reference collection Temp was deleted.", reports.back().text);
}

}  // namespace
}  // namespace qx
