// The task-aware critical section. Tasks queue in the section itself and are
// handed the section by signal; ordinary threads poll until no task is in it
// and then create the section's mutex, through which everybody enters from
// then on. The guard lock makes each step on the queue atomic, so a task and
// an ordinary thread cannot both see the section free. Once the mutex exists
// it stays until DoneTCS, so entering and leaving through it needs only the
// mutex itself; the lock count is then guarded by the mutex.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "foundation/tasks/TaskErrors.h"
#include "foundation/tasks/Tasks.h"
#include "platform/files/Files.h"
#include "platform/processes/TickCount.h"

namespace qx {

using namespace tasklib;

namespace {

using Guard = std::unique_lock<TSectionGuard>;

// REQUIRES: section.guard held.
void RemoveAt(TTaskCriticalSection& section, int32_t index) {
  std::copy(section.queue + index + 1, section.queue + section.queueLength, section.queue + index);
  --section.queueLength;
}

// REQUIRES: section.guard held.
void RemoveLocked(TTaskCriticalSection& section, int32_t task) {
  int32_t* end = section.queue + section.queueLength;
  int32_t* found = std::find(section.queue + 0, end, task);
  if (found != end) RemoveAt(section, static_cast<int32_t>(found - section.queue));
}

// REQUIRES: section.guard held.
bool IsOwner(const TTaskCriticalSection& section, int32_t task) {
  return section.queueLength > 0 && section.queue[0] == task;
}

// A wait's result that leaves the mutex owned by the caller.
bool IsTaken(uint32_t waitResult) {
  return waitResult == kWaitObject0 || waitResult == kWaitAbandoned0;
}

// Takes the section's mutex (a reference of our own, closed here).
bool EnterByMutex(TTaskCriticalSection& section, THandle mutex, int32_t timeoutMs, bool report, bool inTask) {
  const uint32_t result = TaskWaitForMultipleObjects(1, &mutex, static_cast<uint32_t>(timeoutMs), false);
  const int error = errno;
  CloseHandle(mutex);
  if (result == kWaitTimeout) {
    if (report)
      ProcessFormatError(137, "Critical section waiting time-out. Locked by intependent thread.", {});
    return false;
  }
  if (result == kWaitFailed) {
    ProcessFormatError(137, "Critical section mutex taking windows error %s(%d)",
                       {SysErrorMessage(error), error});
    return false;
  }
  if (!IsTaken(result)) return false;
  if (inTask) {
    Guard guard(section.guard);
    section.queue[0] = GetTaskHandle();
  }
  return true;
}

enum class HandOver { kNone, kEntered, kDestroyed };

// Waits for signal 7 that hands this section to `me`; a hand-over signal that
// the queue does not confirm is stale (meant for an earlier wait) and waited past.
HandOver WaitForHandOver(TTaskCriticalSection& section, int32_t me, int32_t timeoutMs, int32_t& destroyer) {
  const uint32_t start = GetTickCount();
  for (;;) {
    int32_t left = timeoutMs;
    if (timeoutMs > 0)
      left = std::max<int32_t>(0, timeoutMs - static_cast<int32_t>(TickDifference(start, GetTickCount())));
    TSignalRecord record{};
    if (!WaitSignal(kSignalSection, record, left)) return HandOver::kNone;
    if (record.param1 != 0) {
      destroyer = record.param2;
      return HandOver::kDestroyed;
    }
    Guard guard(section.guard);
    if (IsOwner(section, me)) return HandOver::kEntered;
  }
}

// The task path. REQUIRES: guard holds section.guard; the section has no mutex.
bool EnterAsTask(TTaskCriticalSection& section, Guard& guard, int32_t timeoutMs, bool priority, bool report) {
  const int32_t me = GetTaskHandle();
  if (IsOwner(section, me)) return true;
  if (section.queueLength == 0) {
    // Free: entered at once. Nothing is reported on this path, so it opens
    // no protocol level (an empty level would only cost two library calls).
    section.queue[0] = me;
    section.queueLength = 1;
    return true;
  }
  task_errors::ProtocolLevel level;
  if (section.queueLength == kTaskQueueSize) {
    const int32_t owner = section.queue[0];
    guard.unlock();
    ProcessFormatError(136, "Critical section queue overflow. Current task \"%s\"(%d)",
                       {GetTaskName(owner), owner});
    return false;
  }
  // A task waits for one section at a time, so any section signal in its
  // mailbox now is left from an earlier wait: a hand-over it no longer needs,
  // or the destroyed mark of a section whose wait had already timed out.
  // Taken for this section's, such a mark would end the wait at once and
  // leave the task queued here, never to take the section handed to it.
  if (section.queueLength > 0 && timeoutMs != 0) {
    const TSignalPattern stale{me, kSignalSection, 0};
    RemoveSignals(&stale, sizeof stale);
  }
  if (priority && section.queueLength > 1) {
    std::copy_backward(section.queue + 1, section.queue + section.queueLength,
                       section.queue + section.queueLength + 1);
    section.queue[1] = me;
  } else {
    section.queue[section.queueLength] = me;
  }
  if (++section.queueLength == 1) return true;
  const int32_t owner = section.queue[0];
  guard.unlock();

  // Whatever happens from here, a task that did not enter leaves the queue,
  // unless the section was destroyed: DoneTCS took the task out of the queue
  // when it sent the mark, and the section may be freed by now, so the task
  // does not touch it again.
  bool entered = false;
  bool destroyed = false;
  struct LeaveQueue {
    TTaskCriticalSection& section;
    const bool& entered;
    const bool& destroyed;
    ~LeaveQueue() {
      if (!entered && !destroyed) RemoveCurrentTaskFromTCS(section);
    }
  } leaveQueue{section, entered, destroyed};
  if (timeoutMs == 0) return false;

  const std::string initialOwner = GetTaskName(owner);
  ProcessFormatError(2, "Critical section waiting. Locked by task \"%s\"(%d). Waiting task \"%s\"(%d)",
                     {initialOwner, owner, GetTaskName(me), me});
  int32_t destroyer = 0;
  switch (WaitForHandOver(section, me, timeoutMs, destroyer)) {
    case HandOver::kEntered:
      entered = true;
      break;
    case HandOver::kDestroyed:
      destroyed = true;
      ProcessFormatError(148, "Critical section destroied by task \"%s\"(%d). Waiting task \"%s\"(%d)",
                         {GetTaskName(destroyer), destroyer, GetTaskName(me), me});
      if (timeoutMs == kWaitForever) task_errors::RaiseCurrent();
      break;
    case HandOver::kNone: {
      guard.lock();
      const int32_t ownerNow = section.queue[0];
      entered = IsOwner(section, me);
      guard.unlock();
      if (report) {
        ClearErrorSpecials(137);
        ProcessFormatError(137,
                           "Critical section waiting time-out. Locked by task \"%s\"(%d). Waiting task "
                           "\"%s\"(%d), initially locked by %s, task stack printed",
                           {GetTaskName(ownerNow), ownerNow, GetTaskName(me), me, initialOwner});
        PrintAllStacks();
      }
      break;
    }
  }
  return entered;
}

// The ordinary-thread path: polls until no task is in the section, then makes
// the mutex, owned by this thread. REQUIRES: guard holds section.guard.
bool EnterAsThread(TTaskCriticalSection& section, Guard& guard, int32_t timeoutMs, bool report) {
  const uint32_t start = GetTickCount();
  for (;;) {
    if (const THandle mutex = section.mutex.load(std::memory_order_relaxed)) {
      THandle own = DuplicateHandle(mutex);
      guard.unlock();
      return EnterByMutex(section, own, timeoutMs, report, false);
    }
    if (section.queueLength == 0) {
      section.mutex.store(CreateMutex(true), std::memory_order_release);
      return true;
    }
    guard.unlock();
    if (TimeoutPassed(start, GetTickCount(), timeoutMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guard.lock();
  }
}

}  // namespace

void InitTCS(TTaskCriticalSection& section) {
  Guard guard(section.guard);
  section.lockCount.store(0, std::memory_order_relaxed);
  section.queueLength = 0;
  section.mutex.store(nullptr, std::memory_order_relaxed);
}

bool EnterTCS(TTaskCriticalSection& section, int32_t timeoutMs, bool priority, bool report) {
  bool entered;
  if (const THandle mutex = section.mutex.load(std::memory_order_acquire);
      mutex && IsTaken(WaitForSingleObject(mutex, 0))) {
    // The usual case once threads take part: the mutex was free.
    if (IsInTrustedThread()) {
      Guard guard(section.guard);
      section.queue[0] = GetTaskHandle();
    }
    entered = true;
  } else {
    const bool inTask = IsInTrustedThread();
    Guard guard(section.guard);
    if (section.mutex.load(std::memory_order_relaxed)) {
      // Our own reference, as the section may be done while we wait.
      const THandle own = DuplicateHandle(section.mutex.load(std::memory_order_relaxed));
      guard.unlock();
      entered = EnterByMutex(section, own, timeoutMs, report, inTask);
    } else if (inTask) {
      entered = EnterAsTask(section, guard, timeoutMs, priority, report);
    } else {
      entered = EnterAsThread(section, guard, timeoutMs, report);
    }
  }
  // Whoever entered holds the section, so nobody else changes the count now.
  if (entered) section.lockCount.store(section.lockCount.load(std::memory_order_relaxed) + 1,
                                       std::memory_order_relaxed);
  return entered;
}

// The error library's state is not touched on the way: nothing here reports,
// and the signals and the mutex are not the error library's, so its block
// needs no copy; errno is kept as it was.
void LeaveTCS(TTaskCriticalSection& section) {
  const int savedErrno = errno;
  // Once the mutex exists everybody holds the section through it, and the
  // queue stays empty (the mutex is made only while no task is in the queue),
  // so a task then leaves as a thread does. Without the mutex, a task changes
  // the queue, under the guard.
  const THandle mutex = section.mutex.load(std::memory_order_relaxed);
  const bool inTask = !mutex && IsInTrustedThread();
  Guard guard(section.guard, std::defer_lock);
  if (inTask) guard.lock();
  const int32_t lockCount = section.lockCount.load(std::memory_order_relaxed);
  // Checked first: an unbalanced leave hands nothing over.
  if (lockCount <= 0) throw TTasksException("Extra LeaveTCS");
  if (inTask) {
    const int32_t me = GetTaskHandle();
    if (!(IsOwner(section, me) && lockCount > 1)) {
      RemoveLocked(section, me);
      while (section.queueLength > 0 && !SendSignal(section.queue[0], kSignalSection, 0, 0, 0))
        RemoveAt(section, 0);
    }
  }
  section.lockCount.store(lockCount - 1, std::memory_order_relaxed);
  if (mutex) ReleaseMutex(mutex);
  errno = savedErrno;
}

void DoneTCS(TTaskCriticalSection& section, bool enterFirst) {
  if (enterFirst) EnterTCS(section, kWaitForever, true, true);
  const int32_t me = GetTaskHandle();
  Guard guard(section.guard);
  while (section.queueLength > 0) {
    const int32_t first = section.queue[0];
    if (first != me) SendSignal(first, kSignalSection, 1, 0, me);
    RemoveAt(section, 0);
  }
  if (const THandle mutex = section.mutex.exchange(nullptr)) CloseHandle(mutex);
}

void RemoveTaskFromTCS(TTaskCriticalSection& section, int32_t task) {
  Guard guard(section.guard);
  RemoveLocked(section, task);
}

void RemoveCurrentTaskFromTCS(TTaskCriticalSection& section) {
  const int32_t me = GetTaskHandle();
  Guard guard(section.guard);
  if (section.queueLength > 0) RemoveLocked(section, me);
}

}  // namespace qx
