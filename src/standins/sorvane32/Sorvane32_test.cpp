// The task-library stand-in through its exported entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tasks/TaskLibrary.h"
#include "platform/processes/SyncObjects.h"
#include "standins/sorvane32/testing/SorvaneForTests.h"

namespace qx::tasklib {
namespace {

using testing::SorvaneForTests;

// The fixture gives every test the same loaded library through Lib(), so tasks, the baton and
// mailboxes are shared by all tests in the process.
class Sorvane32 : public ::testing::Test {
 protected:
  static const SorvaneForTests& Lib() {
    // A function-local static is loaded once, on first use, with thread-safe initialisation;
    // SorvaneForTests never closes its handle, so the module stays loaded for the whole run.
    static const SorvaneForTests library(SORVANE32_PATH);
    return library;
  }
  template <class F>
  static F Entry(const char* name) {
    // Each call looks the name up again; an unknown name throws std::runtime_error, which gtest
    // reports as a failure of the calling test.
    return Lib().Entry<F>(name);
  }

  // Gives up the baton for a moment, as a task switch does.
  static void Yield() {
    TSignalRecord record{};
    // The calling task sends signal 5 to itself and then waits for it. It needs the caller to be a
    // task, because outside one WaitSignal fails.
    Entry<TSendSignal>("SendSignal")(Entry<TGetTaskHandle>("GetTaskHandle")(), 5, 0, 0, 0);
    Entry<TWaitSignal>("WaitSignal")(5, &record, kWaitForever);
  }
};

// dlopen on the same path returns the module Lib() already holds, so this checks the symbol table
// that every other test calls into.
TEST_F(Sorvane32, ExportsEveryEntryPointByName) {
  void* module = dlopen(SORVANE32_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module);
  for (const TExportName& entry : kExports) EXPECT_NE(nullptr, dlsym(module, entry.name)) << entry.name;
  EXPECT_NE(nullptr, dlsym(module, kPrintAllStacks));
  // A platform function must not leak out as an export of the library.
  EXPECT_EQ(nullptr, dlsym(module, "GetCurrentThreadId"));  // the platform stays inside
}

TEST_F(Sorvane32, TaskInformationNamesTheTaskAndItsThread) {
  const auto getInfo = Entry<TGetTaskInfo>("GetTaskInfo");
  std::atomic<int32_t> id{0};
  std::atomic<uint32_t> thread{0};
  // Run starts the body as a task and joins it from this ordinary thread, so a failed ASSERT
  // inside the lambda only leaves the lambda.
  Lib().Run(
      [&] {
        id = Entry<TGetTaskHandle>("GetTaskHandle")();
        thread = GetCurrentThreadId();
        EXPECT_TRUE(Entry<TIsInTrustedThread>("IsInTrustedThread")());
        const TTaskInfo* info = getInfo(id);
        ASSERT_NE(nullptr, info);
        EXPECT_NE(0, info->defined);
        EXPECT_EQ(id.load(), info->id);
        // The name is read through its length; the record's text is not taken as null-terminated.
        EXPECT_EQ("worker one", std::string(info->name, info->nameLength));
        EXPECT_EQ(thread.load(), info->threadId);
        EXPECT_EQ(id.load(), Entry<TFindTaskByComment>("FindTaskByComment")("worker one"));
      },
      "worker one");
  EXPECT_GT(id.load(), 0);
  // Once the task has ended and been joined, its id no longer finds any information.
  EXPECT_EQ(nullptr, getInfo(id));  // ended and joined
  EXPECT_EQ(nullptr, getInfo(kNoTask));
  // The test thread itself is not a task: it has no handle and is not a trusted thread.
  EXPECT_EQ(kNoTask, Entry<TGetTaskHandle>("GetTaskHandle")());
  EXPECT_FALSE(Entry<TIsInTrustedThread>("IsInTrustedThread")());
}

TEST_F(Sorvane32, MailboxesDeliverByNumberInOrder) {
  const auto send = Entry<TSendSignal>("SendSignal");
  const auto wait = Entry<TWaitSignal>("WaitSignal");
  // The test thread is a task until `task` goes out of scope, so it has its own mailbox and an
  // exists handle.
  SorvaneForTests::AdoptedTask task(Lib(), "mailbox");
  const THandle exists = Entry<TGetSignalExistsHandle>("GetSignalExistsHandle")();
  ASSERT_NE(nullptr, exists);
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(exists, 0));

  // Sent from an ordinary thread, as a wait helper does.
  std::thread([&] {
    // The arguments are task, signal number, param1, urgent flag, param2; param2 is ten times
    // param1 so that each record can be checked against it.
    EXPECT_TRUE(send(task.id(), 7, 1, 0, 10));
    EXPECT_TRUE(send(task.id(), 9, 2, 0, 20));
    EXPECT_TRUE(send(task.id(), 7, 3, 0, 30));
    EXPECT_TRUE(send(task.id(), 7, 4, 1, 40));  // urgent: ahead of the others
  }).join();
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(exists, 0));

  TSignalRecord record{};
  // Signal 7 got param1 1, 3 and then 4 marked urgent, so the waits take 4, 1, 3. Waiting by
  // number skips signal 9.
  for (int32_t expected : {4, 1, 3}) {
    ASSERT_TRUE(wait(7, &record, 0));
    EXPECT_EQ(kSignalStatusReceived, record.status);
    EXPECT_EQ(expected, record.param1);
    EXPECT_EQ(expected * 10, record.param2);
  }
  record = {};
  // Nothing is left for signal 7, so the 20 ms wait fails with a timed-out status.
  EXPECT_FALSE(wait(7, &record, 20));
  EXPECT_EQ(kSignalStatusTimedOut, record.status);
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(exists, 0));  // signal 9 still waits

  // Removes this task's queued signal 9, the last one, so the exists handle goes unsignalled and a
  // wait for any signal finds nothing.
  const TSignalPattern pattern{task.id(), 9, 0};
  Entry<TRemoveSignals>("RemoveSignals")(&pattern, sizeof pattern);
  EXPECT_EQ(kWaitTimeout, WaitForSingleObject(exists, 0));
  EXPECT_FALSE(Entry<TGetSignalWithTimeOut>("GetSignalWithTimeOut")(&record, 0));

  ASSERT_TRUE(send(task.id(), 11, 5, 0, 6));
  ASSERT_TRUE(Entry<TGetSignalWithTimeOut>("GetSignalWithTimeOut")(&record, 0));
  EXPECT_EQ(11, record.signal);
  // ReGetSignal puts the taken record back, so the later wait for 11 finds it again with param1 5.
  ASSERT_TRUE(Entry<TReGetSignal>("ReGetSignal")(&record));
  record = {};
  ASSERT_TRUE(wait(11, &record, 0));
  EXPECT_EQ(5, record.param1);

  // An unknown task id takes no signal.
  EXPECT_FALSE(send(999999, 7, 0, 0, 0));
}

TEST_F(Sorvane32, WaitsOutsideATaskFail) {
  TSignalRecord record{};
  // Outside a task a wait fails at once with its own status, and there is no exists handle.
  EXPECT_FALSE(Entry<TWaitSignal>("WaitSignal")(7, &record, 0));
  EXPECT_EQ(kSignalStatusNotATask, record.status);
  EXPECT_EQ(nullptr, Entry<TGetSignalExistsHandle>("GetSignalExistsHandle")());
}

TEST_F(Sorvane32, TwoTasksNeverRunAtTheSameTime) {
  // `running` counts the tasks inside the loop body; finding it non-zero on entry means two tasks
  // held the baton together.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> turns{0};
  std::vector<int32_t> ids;
  for (int t = 0; t < 4; ++t) {
    ids.push_back(Lib().Start([&] {
      for (int i = 0; i < 50; ++i) {
        if (running.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();  // other threads get the processor, not the baton
        ++turns;
        running.fetch_sub(1);
        Yield();
      }
    }));
  }
  for (int32_t id : ids) Lib().Join(id);
  EXPECT_EQ(0, overlaps.load());
  // Four tasks of 50 turns each give 200.
  EXPECT_EQ(200, turns.load());
}

TEST_F(Sorvane32, TheBatonPassesInArrivalOrder) {
  std::string order;
  std::vector<int32_t> ids;
  {
    // While the adopted holder keeps the baton, tasks a, b and c cannot start. Its Yield lets them
    // run one after another in start order, and the holder comes back last, giving "abc!".
    SorvaneForTests::AdoptedTask holder(Lib(), "holder");  // no task runs before it yields
    for (const char* name : {"a", "b", "c"})
      ids.push_back(Lib().Start([&order, name] { order += name; }, name));
    Yield();
    order += "!";
  }
  // The joins come after the holder's scope, when this thread is no longer a task.
  for (int32_t id : ids) Lib().Join(id);
  EXPECT_EQ("abc!", order);
}

TEST_F(Sorvane32, NoSwitchModeKeepsTheBatonThroughWaits) {
  std::string trace;
  SorvaneForTests::AdoptedTask holder(Lib(), "holder");
  const int32_t other = Lib().Start([&] { trace += "other "; });
  Entry<TSetNoSwitchMode>("SetNoSwitchMode")(true);
  EXPECT_TRUE(Entry<TGetNoSwitchMode>("GetNoSwitchMode")());
  TSignalRecord record{};
  // Signal 0x7FFFFFFF is never sent, so the wait runs its full 30 ms; in no-switch mode it keeps
  // the baton, and "holder " is written before the other task runs.
  Entry<TWaitSignal>("WaitSignal")(0x7FFFFFFF, &record, 30);
  trace += "holder ";
  Entry<TSetNoSwitchMode>("SetNoSwitchMode")(false);
  Yield();
  EXPECT_EQ("holder other ", trace);
  // Join runs on a new ordinary thread because this thread is still an adopted task.
  std::thread([&] { Lib().Join(other); }).join();
}

TEST_F(Sorvane32, TerminationEndsWaitSignalButNotWaitSignalIgnoreOther) {
  std::atomic<int32_t> status{0};
  std::atomic<bool> terminated{false};
  const int32_t id = Lib().Start([&] {
    TSignalRecord record{};
    // The name is looked up as WaitSignalIgnoreOther but called through the WaitSignal pointer
    // type. Termination does not end this wait, so it runs its 50 ms and times out.
    Entry<TWaitSignal>("WaitSignalIgnoreOther")(7, &record, 50);
    status = record.status;
    record = {};
    // The pending termination ends this wait, and Terminated() reports it.
    Entry<TWaitSignal>("WaitSignal")(7, &record, kWaitForever);
    terminated = Entry<TTerminated>("Terminated")();
    EXPECT_EQ(kSignalStatusTerminated, record.status);
  });
  ASSERT_TRUE(Entry<TTerminateEx>("TerminateEx")(id));
  Lib().Join(id);
  EXPECT_EQ(kSignalStatusTimedOut, status.load());
  EXPECT_TRUE(terminated.load());
}

TEST_F(Sorvane32, TaskStateEndsWithTheTask) {
  const int32_t index = Entry<TCreateThreadVar>("CreateThreadVar")();
  // The counter is static so that the capture-less lambda below can turn into a plain function
  // pointer.
  static std::atomic<int> freed{0};
  int value = 0;
  const int32_t id = Lib().Start([&] {
    EXPECT_EQ(nullptr, Entry<TGetThreadVar>("GetThreadVar")(index));
    Entry<TSetThreadVar>("SetThreadVar")(index, &value);
    EXPECT_EQ(&value, Entry<TGetThreadVar>("GetThreadVar")(index));
    Entry<TRegisterFreeResourceProc>("RegisterFreeResourceProc")([](void*) { ++freed; }, nullptr);
    // The exception leaves the task body; the library keeps its message as the task's error text
    // and runs the registered free procedure.
    throw std::runtime_error("task failed");
  });
  // The task's variable is its own.
  EXPECT_EQ(nullptr, Entry<TGetThreadVar>("GetThreadVar")(index));
  while (Entry<TGetTaskInfo>("GetTaskInfo")(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char text[64] = {};
  // "task failed" is 11 characters, and that is the returned length; the text is copied with its
  // terminator.
  EXPECT_EQ(11, Entry<TGetTaskErrorInfo>("GetTaskErrorInfo")(id, text, sizeof text));
  EXPECT_STREQ("task failed", text);
  EXPECT_EQ(1, freed.load());
  Lib().Join(id);
}

// The process's virtual memory in kB.
size_t VirtualMemoryKb() {
  // VmSize is given in kB. substr(7) leaves leading spaces and " kB", which stoul skips and stops
  // at; without that line the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  return 0;
}

TEST_F(Sorvane32, AnEndedTaskLeavesNoThreadBehindThoughNobodyJoinsIt) {
  constexpr int kTasks = 200;  // each thread's stack is 1 MB at least
  const auto gone = [](int32_t id) { return !Entry<TGetTaskInfo>("GetTaskInfo")(id); };
  const auto runUnjoined = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Each task is started and never joined; the loop polls until its information is gone.
      const int32_t id = Lib().Start([] {});
      while (!gone(id)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  // Four warm-up tasks first, so that stacks kept for reuse are not counted.
  runUnjoined(4);  // the first stacks kept for reuse
  const size_t before = VirtualMemoryKb();
  runUnjoined(kTasks);
  // 200 * 1024 / 4 = 51200 kB, a quarter of the 200 MB or more that 200 leftover stacks of at
  // least 1 MB would take.
  EXPECT_LT(VirtualMemoryKb(), before + kTasks * 1024 / 4);
  EXPECT_EQ(0, Entry<TGetTaskCount>("GetTaskCount")());
}

// A hand-over must not be lost to a task that has not read its mail for a while.
TEST_F(Sorvane32, ALiveTaskTakesEverySignal) {
  SorvaneForTests::AdoptedTask task(Lib(), "busy");
  const auto send = Entry<TSendSignal>("SendSignal");
  int taken = 0;
  // The adopted task never reads its mail, so all 10000 signals must queue; each accepted send
  // adds 1.
  for (int i = 0; i < 10000; ++i) taken += send(task.id(), 100, i, 0, 0);
  EXPECT_EQ(10000, taken);
  const TSignalPattern pattern{task.id(), 100, 0};
  // Queued signals are cleared before the task ends.
  Entry<TRemoveSignals>("RemoveSignals")(&pattern, sizeof pattern);
}

TEST_F(Sorvane32, SynchronisedProceduresRunInOrderUnlessTheirObjectIsGone) {
  // The string is static so that the capture-less lambda converts to TSynchroProc; clear() resets
  // it for each run.
  static std::string ran;
  ran.clear();
  const TSynchroProc proc = [](void* object, int32_t value, void*) {
    ran += *static_cast<const char*>(object) + std::to_string(value) + " ";
  };
  const auto run = Entry<TRunSynchroProc>("RunSynchroProc");
  char a = 'a', b = 'b';
  run(&a, 1, false, false, proc, nullptr);
  run(&b, 1, false, false, proc, nullptr);
  run(&a, 2, false, false, proc, nullptr);
  run(&a, 2, false, true, proc, nullptr);  // unique: already queued
  // The queue now holds a1, b1 and a2; the unique a2 was dropped as a duplicate, and b3 runs at
  // once.
  run(&b, 3, true, false, proc, nullptr);  // at once
  EXPECT_EQ("b3 ", ran);
  Entry<TObjectDestroied>("ObjectDestroied")(&b);
  // ObjectDestroied(&b) drops the queued b1, so two procedures run, in queue order: a1, then a2.
  EXPECT_EQ(2, Entry<TExecuteSynchroProcs>("ExecuteSynchroProcs")());
  EXPECT_EQ("b3 a1 a2 ", ran);
}

TEST_F(Sorvane32, PrintAllStacksLogsEveryTask) {
  SorvaneForTests::AdoptedTask first(Lib(), "first logged");
  // The second task cannot run before the Yield, so both tasks are alive while the stacks are
  // printed.
  const int32_t second = Lib().Start([] {}, "second logged");
  Entry<TPrintAllStacks>(kPrintAllStacks)();
  const std::string log = Lib().Log();
  EXPECT_NE(std::string::npos, log.find("Task \"first logged\"(" + std::to_string(first.id()) + ")"));
  EXPECT_NE(std::string::npos, log.find("Task \"second logged\"(" + std::to_string(second) + ")"));
  Yield();
  std::thread([&] { Lib().Join(second); }).join();
}

TEST_F(Sorvane32, InitializeFinalizePhaseNests) {
  const auto phase = Entry<TIsInitializeFinalize>("IsInitializeFinalize");
  EXPECT_FALSE(phase());
  Entry<TInitializeFinalizeProc>("ExtEnterInitializeFinalize")();
  // Entries nest: after two enters and one leave the phase is still on, and only the second leave
  // ends it.
  Entry<TInitializeFinalizeProc>("ExtEnterInitializeFinalize")();
  Entry<TInitializeFinalizeProc>("ExtLeaveInitializeFinalize")();
  EXPECT_TRUE(phase());
  Entry<TInitializeFinalizeProc>("ExtLeaveInitializeFinalize")();
  EXPECT_FALSE(phase());
}

}  // namespace
}  // namespace qx::tasklib
