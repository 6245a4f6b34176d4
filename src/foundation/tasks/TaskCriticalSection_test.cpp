/*
 * Exercises the task critical section through InitTCS, EnterTCS, LeaveTCS and DoneTCS. EnterTCS
 * takes the section, a time-out in milliseconds (-1 endless, 0 a single try), a priority flag and
 * whether to report. Most tests adopt the test thread as the task "holder" and enter the section.
 * They then start tasks that queue behind it and call SwitchTask so those tasks run until they
 * wait; Queue shows the holder first and the waiters after it. Tests call Codes() before the step
 * whose reports they read with Reports(). Other tests enter from ordinary threads and check how
 * tasks and threads pass the section between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tasks/Tasks.h"
#include "foundation/tasks/testing/TaskLibraryFixture.h"
#include "platform/processes/TickCount.h"

namespace qx {
namespace {

using testing::SorvaneForTests;
using TaskCriticalSection = testing::TaskLibraryTest;

// The queue as a list of task ids.
std::vector<int32_t> Queue(TTaskCriticalSection& section) {
  // Takes the section's own guard so that queue and queueLength are read as one consistent pair
  // while other tasks or threads may change them.
  std::lock_guard guard(section.guard);
  return {section.queue, section.queue + section.queueLength};
}

TEST_F(TaskCriticalSection, TasksEnterInArrivalOrderWithPriorityAtTheHeadOfTheWaiters) {
  struct Case {
    const char* arrivals;  // one letter per task; upper case asks for priority
    const char* entries;
  };
  // A plain task joins the end of the waiters and a priority task goes ahead of all waiters,
  // behind the holder. For "abCD", a and b queue, C goes ahead to make C a b, and D goes ahead of
  // that to make D C a b, so the entries read "dcab".
  const Case cases[] = {
      {"abc", "abc"}, {"abC", "cab"},
      {"ABC", "cba"},  // the first priority task finds only the holder: it goes to the end
      {"aBc", "bac"}, {"abCD", "dcab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrivals);
    // A fresh section per case keeps one case's queue and lock count out of the next.
    auto section = std::make_unique<TTaskCriticalSection>();
    InitTCS(*section);
    std::string entries;
    std::vector<int32_t> ids;
    {
      SorvaneForTests::AdoptedTask holder(Lib(), "holder");
      // The holder enters first, so every started task finds the section taken and must queue in
      // letter order.
      ASSERT_TRUE(EnterTCS(*section, -1, false, true));
      for (const char* p = c.arrivals; *p; ++p) {
        const char name = static_cast<char>(std::tolower(*p));
        const bool priority = std::isupper(*p);
        ids.push_back(Lib().Start([&, name, priority] {
          ASSERT_TRUE(EnterTCS(*section, -1, priority, true));
          entries += name;
          LeaveTCS(*section);
        }));
      }
      SwitchTask();  // every task queues and waits
      // The extra slot is the holder's own entry at the head of the queue.
      EXPECT_EQ(strlen(c.arrivals) + 1, Queue(*section).size());
      // Only now can the waiters enter, one after another in queue order. Each appends its letter
      // while inside, so entries records that order.
      LeaveTCS(*section);
    }
    for (int32_t id : ids) Lib().Join(id);
    EXPECT_EQ(c.entries, entries);
    // Once every task has left, the queue is empty and the lock count is back to zero before
    // DoneTCS.
    EXPECT_TRUE(Queue(*section).empty());
    EXPECT_EQ(0, section->lockCount);
    DoneTCS(*section, false);
  }
}

TEST_F(TaskCriticalSection, The641stTaskIsRefusedWith136AndNotQueued) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::vector<int32_t> ids;
  int entered = 0;
  bool refused = false;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    // The holder plus kTaskQueueSize - 1 waiters fill every slot. The waiters pass false as the
    // last argument, so their waits add no reports.
    for (int i = 0; i < kTaskQueueSize - 1; ++i) {
      ids.push_back(Lib().Start([&] {
        if (EnterTCS(*section, -1, false, false)) {
          ++entered;
          LeaveTCS(*section);
        }
      }));
    }
    SwitchTask();
    ASSERT_EQ(static_cast<size_t>(kTaskQueueSize), Queue(*section).size());
    // Called just before the overflowing entry, so the single report checked below is the one that
    // entry makes.
    Codes();
    // This task asks for reports. Its entry finds the queue full and fails at once without being
    // added, as the unchanged size shows.
    ids.push_back(Lib().Start([&] { refused = !EnterTCS(*section, -1, false, true); }, "one too many"));
    SwitchTask();
    EXPECT_TRUE(refused);
    EXPECT_EQ(static_cast<size_t>(kTaskQueueSize), Queue(*section).size());
    const auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(136, reports[0].code);
    EXPECT_EQ("Critical section queue overflow. Current task \"holder\"(" + std::to_string(holder.id()) + ")",
              reports[0].text);
    // Leaving hands the section to each queued task in turn, so every one of the kTaskQueueSize -
    // 1 waiters counts an entry.
    LeaveTCS(*section);
  }
  for (int32_t id : ids) Lib().Join(id);
  EXPECT_EQ(kTaskQueueSize - 1, entered);
}

TEST_F(TaskCriticalSection, TheOwnerReentersAndKeepsTheSectionUntilItsLastLeave) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::string trace;
  int32_t waiter = 0;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    ASSERT_TRUE(EnterTCS(*section, 0, false, true));  // re-entry: no wait, no queue entry
    // The owner's second entry only raised lockCount to 2; the queue still holds the holder alone.
    EXPECT_EQ(std::vector<int32_t>{holder.id()}, Queue(*section));
    EXPECT_EQ(2, section->lockCount);
    waiter = Lib().Start([&] {
      EnterTCS(*section, -1, false, true);
      trace += "waiter ";
      LeaveTCS(*section);
    });
    // The waiter runs and queues behind the holder.
    SwitchTask();
    // This first leave only takes lockCount back to 1, so the section is not handed to the waiter
    // yet.
    LeaveTCS(*section);
    SwitchTask();
    // Written after the waiter had a chance to run, so "holder " coming first proves the section
    // was still held.
    trace += "holder ";
    // The last leave brings the count to zero and hands the section to the waiter.
    LeaveTCS(*section);
    SwitchTask();
  }
  Lib().Join(waiter);
  EXPECT_EQ("holder waiter ", trace);
}

TEST_F(TaskCriticalSection, TryOnlyAndTimeOutLeaveNoTraceInTheQueue) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  SorvaneForTests::AdoptedTask holder(Lib(), "holder");
  ASSERT_TRUE(EnterTCS(*section, -1, false, true));
  bool tried = true, timedOut = true;
  uint32_t elapsed = 0;
  const int32_t late = Lib().Start(
      [&] {
        // With a time-out of 0, the entry returns false at once instead of waiting.
        tried = EnterTCS(*section, 0, false, true);
        const uint32_t start = GetTickCount();
        // Waits about 50 ms, then gives up with false.
        timedOut = EnterTCS(*section, 50, false, true);
        elapsed = TickDifference(start, GetTickCount());
      },
      "late");
  Codes();
  while (Lib().Entry<tasklib::TGetTaskInfo>("GetTaskInfo")(late)) SwitchTask();
  // The loop above switched until GetTaskInfo returned null for the late task. Neither failed
  // attempt stays queued: only the holder remains.
  EXPECT_FALSE(tried);
  EXPECT_FALSE(timedOut);
  // Using 49 rather than 50 leaves one millisecond of slack in the measurement.
  EXPECT_GE(elapsed, 49u);
  EXPECT_EQ(std::vector<int32_t>{holder.id()}, Queue(*section));
  const auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  const std::string holderText = "\"holder\"(" + std::to_string(holder.id()) + ")";
  const std::string lateText = "\"late\"(" + std::to_string(late) + ")";
  EXPECT_EQ(2, reports[0].code);
  EXPECT_EQ("Critical section waiting. Locked by task " + holderText + ". Waiting task " + lateText,
            reports[0].text);
  // The error library's trace shows code 137 cleared and then formatted, in that order.
  EXPECT_NE(std::string::npos, Errors().Trace().find("ClearErrorSpecials(137)\nProcessFormatErrorRec(137)"));
  EXPECT_EQ(137, reports[1].code);
  EXPECT_EQ("Critical section waiting time-out. Locked by task " + holderText + ". Waiting task " + lateText +
                ", initially locked by holder, task stack printed",
            reports[1].text);
  // The time-out also prints the waiting task's stack, which the library log records under its
  // name and id.
  EXPECT_NE(std::string::npos, Lib().Log().find("Task \"late\"(" + std::to_string(late) + ")"));
  LeaveTCS(*section);
  // The join is made from an ordinary std::thread while the holder task is still adopted on this
  // thread.
  std::thread([&] { Lib().Join(late); }).join();
}

TEST_F(TaskCriticalSection, DestructionWakesEveryWaiterAndRaisesForAnEndlessWait) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  bool limitedEntered = true;
  int32_t raisedCode = 0;
  std::string raisedMessage;
  std::vector<int32_t> ids;
  int32_t destroyer = 0;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "destroyer");
    destroyer = holder.id();
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    // "limited" waits up to 5000 ms and "endless" waits without limit; both queue behind the
    // destroyer.
    ids.push_back(Lib().Start([&] { limitedEntered = EnterTCS(*section, 5000, false, true); }, "limited"));
    ids.push_back(Lib().Start(
        [&] {
          try {
            EnterTCS(*section, -1, false, true);
          } catch (const ProcessErrorException& e) {
            raisedCode = e.GetErrorCode();
            raisedMessage = e.Message();
          }
        },
        "endless"));
    SwitchTask();
    Codes();
    // Destroying the held section wakes both waiters, and each finds it destroyed instead of
    // entered.
    DoneTCS(*section, false);
    section.reset();  // the owner frees it at once; the waiters must not touch it
    // Switches until each waiter has ended, so both finish their wake-up after the section's
    // memory is gone.
    for (int32_t id : ids)
      while (Lib().Entry<tasklib::TGetTaskInfo>("GetTaskInfo")(id)) SwitchTask();
  }
  for (int32_t id : ids) Lib().Join(id);
  // The limited waiter simply gets false.
  EXPECT_FALSE(limitedEntered);
  // The endless waiter cannot return a result, so it gets ProcessErrorException with code 148.
  EXPECT_EQ(148, raisedCode);
  // The first 48 characters cover the prefix, the code and the text up to "by task"; the rest of
  // the message is not compared.
  EXPECT_EQ("OrvelERR(148):Critical section destroied by task", raisedMessage.substr(0, 48));
  const auto reports = Reports();
  ASSERT_EQ(2u, reports.size());
  // Each waiter makes one report with that code.
  for (const auto& report : reports) EXPECT_EQ(148, report.code);
  const std::string limited = "Critical section destroied by task \"destroyer\"(" +
                              std::to_string(destroyer) + "). Waiting task \"limited\"(" +
                              std::to_string(ids[0]) + ")";
  // Which waiter runs first is not fixed, so the limited waiter's report may sit in either slot.
  EXPECT_TRUE(reports[0].text == limited || reports[1].text == limited) << reports[0].text;
}

// A task whose wait timed out is still queued until it runs again; a
// destruction meanwhile leaves the destroyed mark in its mailbox. Its next
// section must not take that mark for its own.
TEST_F(TaskCriticalSection, ADestroyedMarkLeftFromAnEarlierSectionIsNotTakenByTheNext) {
  auto first = std::make_unique<TTaskCriticalSection>();
  auto second = std::make_unique<TTaskCriticalSection>();
  InitTCS(*first);
  InitTCS(*second);
  bool enteredFirst = true, enteredSecond = false;
  int32_t late = 0;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");
    ASSERT_TRUE(EnterTCS(*first, -1, false, true));
    ASSERT_TRUE(EnterTCS(*second, -1, false, true));
    late = Lib().Start(
        [&] {
          // A 20 ms try without report. The holder does not switch, so the task cannot see its
          // time-out until after DoneTCS.
          enteredFirst = EnterTCS(*first, 20, false, false);
          enteredSecond = EnterTCS(*second, 5000, false, true);
          if (enteredSecond) LeaveTCS(*second);
        },
        "late");
    SwitchTask();  // the late task queues in the first section
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // its wait times out; it has no baton
    // The first section is destroyed while the late task, already timed out, still sits in its
    // queue.
    DoneTCS(*first, false);
    Codes();
    SwitchTask();  // it gives up the first section and queues in the second
    // The late task now waits in the second section behind its holder.
    EXPECT_EQ((std::vector<int32_t>{holder.id(), late}), Queue(*second));
    // The hand-over of the second section must reach the late task as an entry, not be confused
    // with the leftover mark.
    LeaveTCS(*second);
    while (Lib().Entry<tasklib::TGetTaskInfo>("GetTaskInfo")(late)) SwitchTask();
  }
  std::thread([&] { Lib().Join(late); }).join();
  EXPECT_FALSE(enteredFirst);
  EXPECT_TRUE(enteredSecond);
  EXPECT_TRUE(Queue(*second).empty());
  EXPECT_EQ(0, second->lockCount);
  // No report carries code 148, so the late task did not treat the old mark as the second
  // section's destruction.
  for (const auto& report : Reports()) EXPECT_NE(148, report.code) << report.text;
  DoneTCS(*second, false);
}

TEST_F(TaskCriticalSection, AWaiterWithAFullMailboxIsStillHandedTheSection) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  bool entered = false;
  int32_t waiter = 0;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    waiter = Lib().Start([&] {
      // Waits up to 2000 ms, so a hand-over lost in the mailbox would show as entered being false.
      entered = EnterTCS(*section, 2000, false, true);
      if (entered) LeaveTCS(*section);
    });
    SwitchTask();
    // Ten thousand signals numbered 100 fill the waiter's mailbox before LeaveTCS tries to hand
    // the section over.
    for (int i = 0; i < 10000; ++i) SendSignal(waiter, 100, i, 0, 0);  // never read
    LeaveTCS(*section);
    while (Lib().Entry<tasklib::TGetTaskInfo>("GetTaskInfo")(waiter)) SwitchTask();
  }
  std::thread([&] { Lib().Join(waiter); }).join();
  EXPECT_TRUE(entered);
  EXPECT_TRUE(Queue(*section).empty());
}

TEST_F(TaskCriticalSection, AnExtraLeaveRaisesAndHandsNothingOver) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  SorvaneForTests::AdoptedTask holder(Lib(), "holder");
  // The holder never entered, so this leave throws TTasksException.
  EXPECT_THROW(LeaveTCS(*section), TTasksException);
  // A queue that a broken caller left with no lock count.
  std::atomic<bool> signalled{true};
  const int32_t waiter = Lib().Start(
      [&] {
        tasklib::TSignalRecord record{};
        // Waits up to 100 ms for a kSignalSection signal; signalled ends false if none arrives.
        signalled = WaitSignal(kSignalSection, record, 100);
      },
      "waiter");
  // The queue is written by hand with the waiter behind the holder, while lockCount is left
  // untouched.
  section->queue[0] = holder.id();
  section->queue[1] = waiter;
  section->queueLength = 2;
  try {
    // Even with a waiter queued, a leave with no lock count throws and must not pass the section
    // on.
    LeaveTCS(*section);
    ADD_FAILURE() << "no exception";
  } catch (const TTasksException& e) {
    EXPECT_EQ("Extra LeaveTCS", e.Message());
  }
  // The queue is left exactly as it was written.
  EXPECT_EQ((std::vector<int32_t>{holder.id(), waiter}), Queue(*section));
  while (Lib().Entry<tasklib::TGetTaskInfo>("GetTaskInfo")(waiter)) SwitchTask();
  std::thread([&] { Lib().Join(waiter); }).join();
  EXPECT_FALSE(signalled);  // nothing was handed over
}

TEST_F(TaskCriticalSection, AnOrdinaryThreadWaitsForTheTasksThenEntersThroughTheMutex) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::string trace;
  std::thread thread;
  {
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    thread = std::thread([&] {
      EXPECT_FALSE(EnterTCS(*section, 60, false, true));  // polls while the task holds it
      // After the failed try, the thread waits without limit and enters once the holder task
      // leaves.
      ASSERT_TRUE(EnterTCS(*section, -1, false, true));
      trace += "thread ";
      // While an ordinary thread is inside, the section has a mutex.
      EXPECT_NE(nullptr, section->mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      LeaveTCS(*section);
    });
    // The holder keeps the section for 250 ms, well past the thread's 60 ms try.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    trace += "holder ";
    LeaveTCS(*section);
  }
  // Lets the thread enter before the task arrives, so the trace order is holder, thread, task.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Lib().Run([&] {
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));  // through the mutex now
    trace += "task ";
    LeaveTCS(*section);
  });
  thread.join();
  EXPECT_EQ("holder thread task ", trace);
  DoneTCS(*section, false);
  // DoneTCS releases the mutex and clears the field.
  EXPECT_EQ(nullptr, section->mutex);
}

TEST_F(TaskCriticalSection, AMutexTimeOutIsReportedWhenAsked) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::atomic<bool> held{false}, done{false};
  std::thread owner([&] {
    EnterTCS(*section, -1, false, true);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LeaveTCS(*section);
  });
  while (!held) std::this_thread::yield();
  Codes();
  // A 20 ms try that does not ask for a report fails silently.
  EXPECT_FALSE(EnterTCS(*section, 20, false, false));
  // The same try from a task asks for a report, which makes the single report 137 naming no task,
  // since the owner is a thread.
  Lib().Run([&] { EXPECT_FALSE(EnterTCS(*section, 20, false, true)); });
  done = true;
  owner.join();
  DoneTCS(*section, false);
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(137, reports[0].code);
  EXPECT_EQ("Critical section waiting time-out. Locked by intependent thread.", reports[0].text);
}

// An ordinary thread holds a free section without the mutex; whoever comes
// while it is inside waits for its last leave, also across the holder
// entering again, and is refused at its time-out as by a held mutex.
TEST_F(TaskCriticalSection, WaitersOfAThreadThatHoldsTheSectionEnterAtItsLastLeave) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  std::string trace;  // written only by whoever holds the section
  std::thread holder([&] {
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    inside = 1;
    while (inside < 3) std::this_thread::yield();  // both waiters have come
    // The holder's re-entry succeeds at once, and its leave takes the count back to one, which
    // must not let either waiter in.
    ASSERT_TRUE(EnterTCS(*section, 0, false, true));
    LeaveTCS(*section);
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trace += "holder ";
    LeaveTCS(*section);
  });
  while (inside < 1) std::this_thread::yield();
  std::thread waiter([&] {
    ++inside;
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    trace += "thread ";
    LeaveTCS(*section);
  });
  Lib().Run([&] {
    ++inside;
    // The task's 30 ms try fails while the thread holds the section, and makes no report.
    EXPECT_FALSE(EnterTCS(*section, 30, false, false));
    // Only now may the holder make its last leave, after which the thread and the task enter in
    // either order.
    leave = true;
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    trace += "task ";
    LeaveTCS(*section);
  });
  holder.join();
  waiter.join();
  EXPECT_TRUE(trace == "holder thread task " || trace == "holder task thread ") << trace;
  // Both waiters have left, so one more leave throws.
  EXPECT_THROW(LeaveTCS(*section), TTasksException);
  DoneTCS(*section, false);
}

// A thread that ends inside the section gives it up, as the owner of a mutex
// abandons it; its entries end with it. A section that its holder does after
// entering it first is forgotten by the holder, so freeing it is safe.
TEST_F(TaskCriticalSection, AThreadThatEndsInsideGivesTheSectionUp) {
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  std::thread([&] {
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    // The thread enters twice and ends without leaving.
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
  }).join();
  // The thread's end gave the section up, so this entry succeeds within 100 ms.
  ASSERT_TRUE(EnterTCS(*section, 100, false, true));
  LeaveTCS(*section);
  // One leave ends this entry. The thread's two entries were not carried over, so a second leave
  // throws.
  EXPECT_THROW(LeaveTCS(*section), TTasksException);
  Lib().Run([&] {
    // A task also finds the section free.
    ASSERT_TRUE(EnterTCS(*section, 100, false, true));
    LeaveTCS(*section);
  });

  std::thread([&] {
    auto other = std::make_unique<TTaskCriticalSection>();
    InitTCS(*other);
    ASSERT_TRUE(EnterTCS(*other, -1, false, true));
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    // The thread destroys and frees other while it still holds other.
    DoneTCS(*other, true);
    other.reset();
  }).join();  // ends holding `section` only
  // With that thread ended, the section is free again, so an immediate try succeeds.
  ASSERT_TRUE(EnterTCS(*section, 0, false, true));
  LeaveTCS(*section);
  DoneTCS(*section, false);
}

}  // namespace
}  // namespace qx
