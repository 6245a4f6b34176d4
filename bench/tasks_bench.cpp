// The task-aware critical section and a task hand-over against their plain
// anchors: an enter/leave pair (uncontended, from an ordinary thread and from
// a task) against std::mutex, and a hand-over between two tasks (of raw
// signals, and of the section itself) against a condition-variable ping-pong
// between two threads. Prints the ratios.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/tasks/Tasks.h"
#include "standins/sorvane32/testing/SorvaneForTests.h"

namespace {

using qx::testing::SorvaneForTests;

const SorvaneForTests& Library() {
  static const SorvaneForTests library(SORVANE32_PATH);
  return library;
}

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void EnterLeave(benchmark::State& state) {
  auto section = std::make_unique<qx::TTaskCriticalSection>();
  qx::InitTCS(*section);
  for (auto _ : state) {
    qx::EnterTCS(*section, -1, false, false);
    qx::LeaveTCS(*section);
  }
  qx::DoneTCS(*section, false);
}

void BM_SectionEnterLeaveThread(benchmark::State& state) {
  EnterLeave(state);
}
BENCHMARK(BM_SectionEnterLeaveThread);

void BM_SectionEnterLeaveTask(benchmark::State& state) {
  SorvaneForTests::AdoptedTask task(Library(), "bench");
  EnterLeave(state);
}
BENCHMARK(BM_SectionEnterLeaveTask);

// One iteration: two hand-overs, to the partner and back.
void BM_TaskHandOver(benchmark::State& state) {
  SorvaneForTests::AdoptedTask task(Library(), "bench");
  const int32_t me = task.id();
  const int32_t partner = Library().Start([me] {
    qx::tasklib::TSignalRecord record{};
    while (qx::WaitSignal(100, record, -1) && record.param1 == 0) qx::SendSignal(me, 101, 0, 0, 0);
  });
  qx::tasklib::TSignalRecord record{};
  for (auto _ : state) {
    qx::SendSignal(partner, 100, 0, 0, 0);
    qx::WaitSignal(101, record, -1);
  }
  qx::SendSignal(partner, 100, 1, 0, 0);
  qx::SwitchTask();
}
BENCHMARK(BM_TaskHandOver);

// One iteration: the section handed to a waiting partner task and back, each
// side leaving while the other waits in the queue.
void BM_SectionHandOver(benchmark::State& state) {
  SorvaneForTests::AdoptedTask task(Library(), "bench");
  auto section = std::make_unique<qx::TTaskCriticalSection>();
  qx::InitTCS(*section);
  bool stop = false;  // the baton orders it between the two tasks
  qx::EnterTCS(*section, -1, false, false);
  const int32_t partner = Library().Start([&] {
    for (;;) {
      qx::EnterTCS(*section, -1, false, false);
      const bool last = stop;
      qx::LeaveTCS(*section);
      if (last) return;
    }
  });
  qx::SwitchTask();  // the partner queues
  for (auto _ : state) {
    qx::LeaveTCS(*section);
    qx::EnterTCS(*section, -1, false, false);
  }
  stop = true;
  qx::LeaveTCS(*section);
  while (qx::GetTaskInfo(partner)) qx::SwitchTask();
  qx::DoneTCS(*section, false);
}
BENCHMARK(BM_SectionHandOver);

void BM_ConditionVariablePingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 1: the partner's, 0: ours, -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn != 0; });
      if (turn < 0) return;
      turn = 0;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = -1;
  }
  changed.notify_all();
  partner.join();
}
BENCHMARK(BM_ConditionVariablePingPong);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const std::string& ours, const std::string& anchor) const {
    const auto a = times_.find(ours), b = times_.find(anchor);
    if (a == times_.end() || b == times_.end() || b->second == 0) return;
    std::printf("%-44s %8.2fx\n", what, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  qx::SetTasksLibraryFileName(SORVANE32_PATH);
  Library();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (ours / anchor, time per operation):\n");
  reporter.PrintRatio("section enter+leave, ordinary thread / mutex", "BM_SectionEnterLeaveThread",
                      "BM_StdMutexLockUnlock");
  reporter.PrintRatio("section enter+leave, task / mutex", "BM_SectionEnterLeaveTask",
                      "BM_StdMutexLockUnlock");
  reporter.PrintRatio("task hand-over / condition-variable ping-pong", "BM_TaskHandOver",
                      "BM_ConditionVariablePingPong");
  reporter.PrintRatio("section hand-over / condition-variable ping-pong", "BM_SectionHandOver",
                      "BM_ConditionVariablePingPong");
  benchmark::Shutdown();
  return 0;
}
