/*
 * Tests the task operations against a test library driven by the `TaskLibraryTest` fixture.
 * `Lib()` runs or starts tasks and sets library state, while `Reports()`, `Codes()` and `Errors()`
 * expose what was reported. `WaitHelperThreads` counts threads by name, so the tests can check
 * that a wait started no helper, or only reused the cached one.
 */
#include "foundation/tasks/Tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/tasks/testing/TaskLibraryFixture.h"
#include "platform/processes/TickCount.h"

namespace qx {
namespace {

using testing::SorvaneForTests;
using Tasks = testing::TaskLibraryTest;
using std::chrono::milliseconds;

// Threads of this process named like the wait helper.
int WaitHelperThreads() {
  int count = 0;
  // Each entry is one thread of this process, and its `comm` file holds the thread name.
  // "tasks.WaitProc" is 14 characters, within the 15 that the kernel keeps.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "tasks.WaitProc";
  }
  return count;
}

TEST_F(Tasks, TaskThreadsAndTaskNames) {
  // The test body itself is not a task thread, so every switching operation here answers false.
  EXPECT_FALSE(IsInTrustedThread());
  EXPECT_FALSE(SwitchTask());
  EXPECT_FALSE(TaskYield(true));
  EXPECT_FALSE(NeedSwitch());
  EXPECT_EQ("Illegal task N 999999", GetTaskName(999999));
  Lib().Run(
      [] {
        EXPECT_TRUE(IsInTrustedThread());
        EXPECT_EQ("named task", GetTaskName(GetTaskHandle()));
        EXPECT_TRUE(SwitchTask());
        EXPECT_TRUE(TaskYield(false));
      },
      "named task");
}

TEST_F(Tasks, NeedSwitchAfter200MsOutsideNoSwitchMode) {
  Lib().Run([] {
    EXPECT_FALSE(NeedSwitch());
    // A plain sleep never switches, so the time since the last switch passes the 200 ms threshold.
    std::this_thread::sleep_for(milliseconds(210));  // runs on, holding the baton
    EXPECT_TRUE(NeedSwitch());
    SetNoSwitchMode(true);
    EXPECT_FALSE(NeedSwitch());
    SetNoSwitchMode(false);
    // The switch resets the time since the last switch, so `NeedSwitch` is false again.
    SwitchIfNeeded();
    EXPECT_FALSE(NeedSwitch());
  });
}

TEST_F(Tasks, SwitchingInNoSwitchModeIsReported) {
  Lib().Run([] {
    SetNoSwitchMode(true);
    // Only this call reports: the later one falls inside the initialise/finalise phase, and the
    // last one runs after no-switch mode is off. Hence exactly one report.
    CheckSwitchAllowed();
    Lib().Entry<tasklib::TInitializeFinalizeProc>("ExtEnterInitializeFinalize")();
    CheckSwitchAllowed();  // allowed while the library starts or ends
    Lib().Entry<tasklib::TInitializeFinalizeProc>("ExtLeaveInitializeFinalize")();
    SetNoSwitchMode(false);
    CheckSwitchAllowed();
  });
  const auto reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(140, reports[0].code);
  EXPECT_EQ("Try to switch tasks in \"NoSwitch\" mode.", reports[0].text);
}

TEST_F(Tasks, TaskSleepOutsideATaskIsAPlainSleep) {
  const uint32_t start = GetTickCount();
  TaskSleep(30);
  const uint32_t elapsed = TickDifference(start, GetTickCount());
  // A bound of 29 instead of 30 allows for the granularity of the tick count.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 1000u);
}

TEST_F(Tasks, TaskSleepLetsOtherTasksRun) {
  std::string trace;
  const int32_t sleeper = Lib().Start([&] {
    trace += "sleep ";
    TaskSleep(60);  // longer than 50 ms: a signal wait
    trace += "woke ";
  });
  const int32_t other = Lib().Start([&] { trace += "other "; });
  Lib().Join(sleeper);
  Lib().Join(other);
  EXPECT_EQ("sleep other woke ", trace);
}

TEST_F(Tasks, ShortTaskSleepWaitsOnTheSignalExistsHandle) {
  Lib().SetSystemSleepTime(20);
  Lib().Run([] {
    uint32_t start = GetTickCount();
    TaskSleep(40);  // min(40, 20)
    EXPECT_GE(TickDifference(start, GetTickCount()), 19u);
    SendSignal(GetTaskHandle(), 99, 0, 0, 0);  // a waiting signal ends it at once
    start = GetTickCount();
    TaskSleep(40);
    EXPECT_LT(TickDifference(start, GetTickCount()), 15u);
  });
  Lib().SetSystemSleepTime(0);
}

TEST_F(Tasks, WaitOnAnAlreadySignalledHandleStartsNoHelper) {
  THandle events[2] = {CreateEvent(true, false), CreateEvent(true, true)};
  const int helpers = WaitHelperThreads();
  // The second event is already set, so the first zero-time poll answers index 1 and no helper
  // thread is needed.
  Lib().Run([&] { EXPECT_EQ(kWaitObject0 + 1, TaskWaitForMultipleObjects(2, events, 5000, false)); });
  EXPECT_EQ(helpers, WaitHelperThreads());
  for (THandle event : events) CloseHandle(event);
}

TEST_F(Tasks, WaitOnAHandleSignalledLaterLetsOtherTasksRun) {
  THandle event = CreateEvent(false, false);
  std::atomic<bool> otherRan{false};
  std::thread setter;
  std::vector<int32_t> others;
  const int helpers = WaitHelperThreads();
  Lib().Run([&] {
    // Two rounds use the same cached helper; the second passes true for `ignoreOther` to cover the
    // other signal-wait path.
    for (int round = 0; round < 2; ++round) {
      setter = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(30));
        SetEvent(event);
      });
      others.push_back(Lib().Start([&] { otherRan = true; }));
      EXPECT_EQ(kWaitObject0, TaskWaitForMultipleObjects(1, &event, kInfinite, round == 1));
      EXPECT_TRUE(otherRan.exchange(false));
      setter.join();
    }
  });
  for (int32_t other : others) Lib().Join(other);
  EXPECT_LE(WaitHelperThreads(), helpers + 1);             // one helper, cached and reused
  // The event resets itself when taken, so finding it clear shows the helper's take reached the
  // task rather than being handed back.
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(event, 0));  // the helper's take was delivered
  CloseHandle(event);
}

TEST_F(Tasks, WaitOnAMutexGivesItToTheTask) {
  THandle mutex = CreateMutex(false);
  std::atomic<bool> held{false};
  std::thread owner([&] {
    WaitForSingleObject(mutex, kInfinite);
    held = true;
    std::this_thread::sleep_for(milliseconds(30));
    ReleaseMutex(mutex);
  });
  while (!held) std::this_thread::yield();
  Lib().Run([&] {
    EXPECT_EQ(kWaitObject0, TaskWaitForMultipleObjects(1, &mutex, 5000, false));
    // The helper released the mutex and the task took it again with a zero-time wait, so the mutex
    // is owned by the task's own thread.
    EXPECT_TRUE(ReleaseMutex(mutex));  // owned by the task's own thread
  });
  owner.join();
  CloseHandle(mutex);
}

TEST_F(Tasks, WaitTimesOutWith258InTasksAndOrdinaryThreads) {
  THandle event = CreateEvent(true, false);
  const auto timed = [&] {
    const uint32_t start = GetTickCount();
    EXPECT_EQ(kWaitTimeout, TaskWaitForMultipleObjects(1, &event, 50, false));
    const uint32_t elapsed = TickDifference(start, GetTickCount());
    EXPECT_GE(elapsed, 49u);
    EXPECT_LT(elapsed, 2000u);
  };
  Lib().Run(timed);
  // In an ordinary thread the call is a plain system wait with the same result.
  timed();
  // A zero time-out returns the result of the first poll and never starts a round.
  EXPECT_EQ(kWaitTimeout, TaskWaitForMultipleObjects(1, &event, 0, false));
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    SetEvent(event);
  });
  EXPECT_EQ(kWaitObject0, TaskWaitForMultipleObjects(1, &event, 5000, false));
  setter.join();
  CloseHandle(event);
  // No error was reported on any path, including the time-outs.
  EXPECT_TRUE(Codes().empty());
}

TEST_F(Tasks, AnEventSetAroundTheTimeOutIsNeverLost) {
  // Either the wait reports the event, or the event is still set afterwards:
  // a helper that took it after the task gave up hands it back.
  THandle event = CreateEvent(false, false);
  Lib().Run([&] {
    for (int round = 0; round < 40; ++round) {
      std::thread setter([&, round] {
        // The setter fires after 4000 to 5950 µs (round 39 gives 4000 + 50·39), straddling the 5
        // ms time-out.
        std::this_thread::sleep_for(std::chrono::microseconds(4000 + 50 * (round % 40)));
        SetEvent(event);
      });
      const uint32_t result = TaskWaitForMultipleObjects(1, &event, 5, false);
      setter.join();
      const bool stillSet = WaitForSingleObject(event, 0) == kWaitObject0;
      // Exactly one of the two holds: the event is either reported or left set, never both and
      // never neither.
      EXPECT_NE(result == kWaitObject0, stillSet) << "round " << round << " result " << result;
    }
  });
  CloseHandle(event);
}

TEST_F(Tasks, UnitStartUpRegistersTheRaisingCodesAndTheTerminationClass) {
  { UnitRunner runner(std::span(&TasksUnit, 1)); }
  EXPECT_EQ(
      "ExceptError(110)\nExceptError(141)\nExceptError(154)\nAddIgnoreStackExceptionClassName(tTaskTerminate)"
      "\n",
      Errors().Trace());
  EXPECT_TRUE(Errors().IgnoresStackOf("tTaskTerminate"));
}

}  // namespace
}  // namespace qx
