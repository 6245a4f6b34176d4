// One ordinary thread and several tasks increment one plain counter under one
// task-aware critical section. Built twice: as an ordinary test, and under
// ThreadSanitizer, which reports any access the section fails to order.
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

}  // namespace
}  // namespace qx
