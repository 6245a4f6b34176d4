// Waiting on system handles from a task: a helper thread does the system wait
// and wakes the task with a signal, so the other tasks run meanwhile.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "foundation/tasks/TaskErrors.h"
#include "foundation/tasks/Tasks.h"
#include "foundation/tasks/WinDebug.h"
#include "platform/processes/TickCount.h"

namespace qx {

using namespace tasklib;

namespace {

// A wait helper: one thread that waits, round by round, on the handles a task
// gives it, followed by its cancel event. One object serves one wait at a time.
class tWaitObject {
 public:
  tWaitObject() : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_] { WaitProc(*shared); });
  }
  tWaitObject(const tWaitObject&) = delete;
  tWaitObject& operator=(const tWaitObject&) = delete;

  // The thread is told to stop; a thread stuck past 2000 ms is left to end on
  // its own (the state it uses is shared with it), never killed.
  ~tWaitObject() {
    {
      std::lock_guard<std::mutex> guard(shared_->lock);
      shared_->stop = true;
    }
    SetEvent(shared_->start);
    Cancel();
    if (WaitForSingleObject(shared_->finished, 2000) == kWaitObject0) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Starts a round for the current task; returns its sequence number.
  int32_t Start(std::span<const THandle> handles, uint32_t timeoutMs) {
    static std::atomic<int32_t> sequence{0};
    const int32_t task = GetTaskHandle();
    const int32_t number = ++sequence;
    {
      std::lock_guard<std::mutex> guard(shared_->lock);
      for (THandle handle : shared_->handles) CloseHandle(handle);
      shared_->handles.clear();
      for (THandle handle : handles) shared_->handles.push_back(DuplicateHandle(handle));
      shared_->handles.push_back(DuplicateHandle(shared_->cancel));
      shared_->task = task;
      shared_->timeoutMs = timeoutMs;
      shared_->sequence = number;
    }
    const TSignalPattern stale{task, kSignalHandleWait, 0};
    RemoveSignals(&stale, sizeof stale);
    SetEvent(shared_->start);
    return number;
  }

  // After a signal of this round: the result of the helper's wait.
  uint32_t Result() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->result;
  }

  // Ends the round: a result taken after this is given back, not delivered.
  void Cancel() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->task = kNoTask;
    SetEvent(shared_->cancel);
  }

  // Waits until the helper is done with round `sequence`, so that a handle it
  // took after a cancel is back before the task reports its time-out. The
  // cancel event ends the helper's wait at once; the bound only guards
  // against a helper that no longer runs.
  void AwaitRound(int32_t sequence) {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->roundDone.wait_for(guard, std::chrono::milliseconds(2000),
                                [&] { return shared_->doneSequence >= sequence; });
  }

 private:
  struct Shared {
    std::mutex lock;               // guards everything below but the events
    std::vector<THandle> handles;  // own references; the cancel event last
    int32_t task = kNoTask;
    uint32_t timeoutMs = 0;
    int32_t sequence = 0;
    uint32_t result = kWaitTimeout;
    int32_t doneSequence = 0;  // the last round the helper has finished
    std::condition_variable roundDone;
    bool stop = false;
    const THandle start = CreateEvent(false, false);
    const THandle cancel = CreateEvent(true, false);
    const THandle finished = CreateEvent(true, false);

    ~Shared() {
      for (THandle handle : handles) CloseHandle(handle);
      for (THandle handle : {start, cancel, finished}) CloseHandle(handle);
    }
  };

  static void WaitProc(Shared& shared);
  static void Round(Shared& shared, std::span<const THandle> handles, uint32_t timeoutMs, int32_t task,
                    int32_t sequence);
  // Hands a taken handle back when its result is not delivered: a mutex is
  // released, an event signalled again.
  static void GiveBack(THandle handle) {
    if (!ReleaseMutex(handle)) SetEvent(handle);
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

void tWaitObject::WaitProc(Shared& shared) {
  SetThreadNameForDebugger(pthread_self(), "tasks.WaitProc");
  for (;;) {
    WaitForSingleObject(shared.start, kInfinite);
    std::vector<THandle> handles;
    uint32_t timeoutMs;
    int32_t task;
    int32_t sequence;
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      if (shared.stop) break;
      handles.swap(shared.handles);
      task = shared.task;
      sequence = shared.sequence;
      timeoutMs = shared.timeoutMs;
      // Reset here, under the lock, so that a cancel of this round is never
      // undone and a cancel of an earlier one never outlives it.
      if (task != kNoTask) ResetEvent(shared.cancel);
    }
    if (!handles.empty() && task != kNoTask) Round(shared, handles, timeoutMs, task, sequence);
    for (THandle handle : handles) CloseHandle(handle);
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.doneSequence = sequence;
    }
    shared.roundDone.notify_all();
  }
  SetEvent(shared.finished);
}

void tWaitObject::Round(Shared& shared, std::span<const THandle> handles, uint32_t timeoutMs, int32_t task,
                        int32_t sequence) {
  const uint32_t waited = static_cast<uint32_t>(handles.size() - 1);  // without the cancel event
  const uint32_t result = WaitForMultipleObjects(handles, timeoutMs);
  const bool abandoned = result >= kWaitAbandoned0 && result < kWaitAbandoned0 + waited;
  const THandle taken = result < waited ? handles[result]
                        : abandoned     ? handles[result - kWaitAbandoned0]
                                        : nullptr;
  try {
    // Under the lock, so that a cancel either comes first (and the taken
    // handle goes back) or finds the signal already sent.
    std::lock_guard<std::mutex> guard(shared.lock);
    if (result == waited || shared.task != task || shared.sequence != sequence) {
      if (taken) GiveBack(taken);
      return;
    }
    int32_t flag = 0;
    if (abandoned) {
      ReleaseMutex(taken);
      flag = -1;
    } else if (taken) {
      flag = ReleaseMutex(taken) ? 1 : 0;
    }
    shared.result = result;
    SendSignal(task, kSignalHandleWait, flag, 0, sequence);
  } catch (...) {
    try {
      ProcessError(160, "Wait object procedure excepted");
    } catch (...) {
    }
  }
}

// The one idle wait object kept for reuse.
std::atomic<tWaitObject*> gCachedWaitObject{nullptr};

std::unique_ptr<tWaitObject> TakeWaitObject() {
  tWaitObject* cached = gCachedWaitObject.exchange(nullptr);
  return std::unique_ptr<tWaitObject>(cached ? cached : new tWaitObject);
}

void KeepWaitObject(std::unique_ptr<tWaitObject> object) {
  tWaitObject* expected = nullptr;
  if (gCachedWaitObject.compare_exchange_strong(expected, object.get())) object.release();
}

// Waits for this round's signal (stale ones from earlier rounds are passed
// over) for at most `timeoutMs`; false when none came.
bool WaitRoundSignal(int32_t sequence, TSignalRecord& record, uint32_t timeoutMs, bool ignoreOther) {
  const uint32_t start = GetTickCount();
  for (;;) {
    uint32_t left = timeoutMs;
    if (timeoutMs != kInfinite) {
      const uint32_t elapsed = TickDifference(start, GetTickCount());
      left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
    }
    record = {};
    const int32_t wait = static_cast<int32_t>(left);
    const bool got = ignoreOther ? WaitSignalIgnoreOther(kSignalHandleWait, record, wait)
                                 : WaitSignal(kSignalHandleWait, record, wait);
    if (!got || record.param2 == sequence) return got;
  }
}

}  // namespace

uint32_t TaskWaitForMultipleObjects(uint32_t count, const THandle* handles, uint32_t timeoutMs,
                                    bool ignoreOther) {
  const std::span<const THandle> waited(handles, count);
  uint32_t result = WaitForMultipleObjects(waited, 0);
  if (timeoutMs == 0 || result != kWaitTimeout) return result;
  if (!IsInTrustedThread()) return WaitForMultipleObjects(waited, timeoutMs);

  std::unique_ptr<tWaitObject> object = TakeWaitObject();
  struct Finally {
    std::unique_ptr<tWaitObject>& object;
    ~Finally() {
      object->Cancel();
      KeepWaitObject(std::move(object));
    }
  } finally{object};
  task_errors::ProtocolLevel level;

  const uint32_t start = GetTickCount();
  for (;;) {
    // Each round waits for what is left of the time-out.
    uint32_t left = timeoutMs;
    if (timeoutMs != kInfinite) {
      const uint32_t elapsed = TickDifference(start, GetTickCount());
      if (elapsed >= timeoutMs) return kWaitTimeout;
      left = timeoutMs - elapsed;
    }
    const int32_t sequence = object->Start(waited, left);
    TSignalRecord record{};
    bool got = WaitRoundSignal(sequence, record, left, ignoreOther);
    if (!got) {
      // The helper may have delivered just before the time-out: once it is
      // done with the round, its signal is either there or its taken handle
      // went back.
      const int32_t status = record.status;
      object->Cancel();
      object->AwaitRound(sequence);
      got = WaitRoundSignal(sequence, record, 0, true);
      if (!got && status != kSignalStatusTimedOut) {
        ProcessError(156, "Error waiting signal in WinWaitForMultipleObjects");
        errno = EINTR;
        return kWaitFailed;
      }
      if (!got) return kWaitTimeout;
    }
    // A non-zero flag: the helper released a mutex it had taken; take it here.
    result = record.param1 == 0 ? object->Result() : WaitForMultipleObjects(waited, 0);
    if (result != kWaitTimeout) return result;
  }
}

void FreeCachedWaitObject() {
  delete gCachedWaitObject.exchange(nullptr);
}

}  // namespace qx
