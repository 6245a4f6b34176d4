// One ordinary thread and several tasks increment one plain counter under one
// task-aware critical section, and sections are freed by whoever enters them
// last. Built twice: as an ordinary test, and under ThreadSanitizer, which
// reports any access the section fails to order or any touch of a freed one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/tasks/Tasks.h"
#include "foundation/tasks/testing/TaskLibraryFixture.h"

namespace qx {
namespace {

using TaskCounter = testing::TaskLibraryTest;

TEST_F(TaskCounter, NoUpdateIsLostBetweenTasksAndAnOrdinaryThread) {
  constexpr int kTasks = 4;
  constexpr int kRounds = 200;
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  int counter = 0;  // deliberately plain: the section is its only guard
  const auto increment = [&](int round) {
    ASSERT_TRUE(EnterTCS(*section, -1, round % 7 == 0, true));
    const int seen = counter;
    if (round % 5 == 0) SwitchTask();  // others queue meanwhile (a no-op outside a task)
    counter = seen + 1;
    LeaveTCS(*section);
  };
  // The thread comes while the tasks queue in the section, so it has to wait
  // for them before it makes the mutex; from then on all go through that.
  std::atomic<bool> tasksInside{false};
  std::vector<int32_t> ids;
  for (int t = 0; t < kTasks; ++t)
    ids.push_back(Lib().Start([&] {
      for (int round = 0; round < kRounds; ++round) {
        increment(round);
        if (round == kRounds / 4) tasksInside = true;
        if (round % 3 == 0) TaskSleep(1);
      }
    }));
  while (!tasksInside) std::this_thread::yield();
  std::thread thread([&] {
    for (int round = 0; round < kRounds; ++round) increment(round);
  });
  thread.join();
  for (int32_t id : ids) Lib().Join(id);
  EXPECT_EQ((kTasks + 1) * kRounds, counter);
  EXPECT_NE(nullptr, section->mutex);
  DoneTCS(*section, false);
}

// Ordinary threads first: the section is taken the fast way until the first
// waiter comes, and then through the mutex, with a task among the waiters.
TEST_F(TaskCounter, NoUpdateIsLostWhileTheFastWayClosesUnderOrdinaryThreads) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 2000;
  auto section = std::make_unique<TTaskCriticalSection>();
  InitTCS(*section);
  int counter = 0;  // deliberately plain: the section is its only guard
  const auto increment = [&] {
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    ASSERT_TRUE(EnterTCS(*section, 0, false, true));  // the holder enters again
    counter = counter + 1;
    LeaveTCS(*section);
    LeaveTCS(*section);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) increment();
    });
  Lib().Run([&] {
    for (int round = 0; round < kRounds; ++round) increment();
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ((kThreads + 1) * kRounds, counter);
  DoneTCS(*section, false);
}

// A collection frees its sections as soon as its last user is done with
// them. Here two entrants race into each new section in its thread phase:
// the first takes it the fast way, the second comes while it is inside (the
// first stays a little longer each round, so the second's arrival sweeps the
// first's leave) and, as the last to enter, does the section and frees it
// right after its own leave. The first may still be in its leave then: it
// must touch nothing of the section after handing it on. An ordinary thread
// races another thread, and a task, in turn.
TEST_F(TaskCounter, TheLastToEnterFreesTheSectionWhileTheOtherIsStillLeaving) {
  constexpr int kRounds = 4000;
  constexpr int kEntrants = 2;
  std::atomic<int> round{0};       // the round the entrants are to run
  std::atomic<int> freedRound{0};  // the last round whose section is freed
  std::atomic<TTaskCriticalSection*> current{nullptr};
  int entered = 0;  // deliberately plain: the round's section is its only guard
  std::atomic<bool> enteredAll{true};

  // Waits until `value` is at least `wanted`: a few yields first, so that
  // both entrants usually set off together, then blocked (the one task may
  // hold the baton meanwhile: nobody else needs it).
  const auto awaitAtLeast = [](std::atomic<int>& value, int wanted) {
    for (int tries = 0; tries < 100 && value.load(std::memory_order_acquire) < wanted; ++tries)
      std::this_thread::yield();
    for (int seen; (seen = value.load(std::memory_order_acquire)) < wanted;) value.wait(seen);
  };
  const auto enterRound = [&](int r) {
    awaitAtLeast(round, r);
    TTaskCriticalSection* section = current.load(std::memory_order_relaxed);
    if (!EnterTCS(*section, -1, false, true)) {
      enteredAll = false;
      return;
    }
    const bool last = ++entered == kEntrants;
    if (last) entered = 0;
    // The first lingers inside, the last frees at once.
    for (int i = last ? 0 : (r * 7919) % 4096; i > 0; --i) asm volatile("" ::: "memory");
    LeaveTCS(*section);
    if (!last) return;
    DoneTCS(*section, false);
    delete section;
    freedRound.store(r, std::memory_order_release);
    freedRound.notify_all();
  };
  // Odd rounds: the two threads; even rounds: the first thread and the task.
  std::thread first([&] {
    for (int r = 1; r <= kRounds; ++r) enterRound(r);
  });
  std::thread second([&] {
    for (int r = 1; r <= kRounds; r += 2) enterRound(r);
  });
  const int32_t task = Lib().Start([&] {
    for (int r = 2; r <= kRounds; r += 2) enterRound(r);
  });
  for (int r = 1; r <= kRounds; ++r) {
    auto* section = new TTaskCriticalSection;
    InitTCS(*section);
    // Entered once by an ordinary thread, the section is in its thread
    // phase: taken the fast way while free.
    ASSERT_TRUE(EnterTCS(*section, -1, false, true));
    LeaveTCS(*section);
    current.store(section, std::memory_order_relaxed);
    round.store(r, std::memory_order_release);
    round.notify_all();
    awaitAtLeast(freedRound, r);
  }
  first.join();
  second.join();
  Lib().Join(task);
  EXPECT_TRUE(enteredAll);
}

}  // namespace
}  // namespace qx
