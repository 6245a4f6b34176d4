// The task-aware critical section. Tasks queue in the section itself and are
// handed the section by signal; ordinary threads poll until no task is in it
// and then start the section's thread phase, in which a free section is taken
// by one atomic step on its holder word, whoever asks, and the section's mutex
// serves those who have to wait (see TTaskCriticalSection). The guard lock
// makes each step on the queue and each phase change atomic, so a task and an
// ordinary thread cannot both see the section free.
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

// The holder word: the fast holder's thread id in the low half, the phase
// flags above it.
constexpr uint64_t kHolderMask = 0xFFFFFFFF;
constexpr uint64_t kThreadPhase = uint64_t{1} << 32;  // an ordinary thread has entered
constexpr uint64_t kContended = uint64_t{1} << 33;    // the fast way is closed: all take the mutex

uint32_t HolderOf(uint64_t word) {
  return static_cast<uint32_t>(word & kHolderMask);
}

// The sections that the calling thread holds the fast way, so that the end of
// the thread frees them, as the end of a mutex's owner abandons the mutex.
// Constant-initialised, so that reaching the list needs no set-up check; the
// guard that frees what is left is made at the first fast take.
constinit thread_local TTaskCriticalSection* tHeld = nullptr;
constinit thread_local bool tFreeAtEndArranged = false;

void FreeHeld(TTaskCriticalSection& section);

struct FreeHeldAtThreadEnd {
  ~FreeHeldAtThreadEnd() {
    while (TTaskCriticalSection* section = tHeld) {
      section->lockCount.store(0, std::memory_order_relaxed);  // the holder's entries end with it
      FreeHeld(*section);
    }
  }
};

void LinkHeld(TTaskCriticalSection& section) {
  if (!tFreeAtEndArranged) [[unlikely]] {
    static thread_local FreeHeldAtThreadEnd guard;
    (void)guard;
    tFreeAtEndArranged = true;
  }
  section.heldPrevious = nullptr;
  section.heldNext = tHeld;
  if (tHeld) tHeld->heldPrevious = &section;
  tHeld = &section;
}

void UnlinkHeld(TTaskCriticalSection& section) {
  (section.heldPrevious ? section.heldPrevious->heldNext : tHeld) = section.heldNext;
  if (section.heldNext) section.heldNext->heldPrevious = section.heldPrevious;
}

// The fast holder's last leave, or its thread's end: one atomic step, which
// hands the section on while the fast way is open. Once it is closed, whoever
// gets the mutex waits for `released` as well, so setting that event hands
// the section on: the section may be done and freed the moment it is set, and
// so may the event, which is therefore set through a reference of our own.
// (The closer stored the event before it closed the fast way, so the step
// that sees the flag sees the event.)
void FreeHeld(TTaskCriticalSection& section) {
  UnlinkHeld(section);
  const uint64_t before = section.holder.fetch_and(~kHolderMask, std::memory_order_acq_rel);
  if (!(before & kContended)) return;
  const THandle released = DuplicateHandle(section.released.load(std::memory_order_relaxed));
  SetEvent(released);
  CloseHandle(released);
}

// The fast way: one atomic step when the section is in its thread phase and
// free. `word` is the holder word as loaded; a failed exchange is not tried,
// as it would cost as much as a good one.
bool TryTakeFast(TTaskCriticalSection& section, uint32_t me, uint64_t& word) {
  if (word != kThreadPhase ||
      !section.holder.compare_exchange_strong(word, kThreadPhase | me, std::memory_order_acquire,
                                              std::memory_order_relaxed))
    return false;
  LinkHeld(section);
  return true;
}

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

// Waits on the mutex path for the mutex or for `released`; reports a
// time-out (when asked) and a failed wait as code 137.
bool WaitOnMutexPath(THandle handle, int32_t timeoutMs, bool report) {
  const uint32_t result = TaskWaitForMultipleObjects(1, &handle, static_cast<uint32_t>(timeoutMs), false);
  const int error = errno;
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
  return IsTaken(result);
}

// The thread phase when the fast step failed. REQUIRES: guard holds
// section.guard. The section may be free again by now; otherwise the fast
// way is closed (the fast holder then sets `released` when it leaves), and
// the caller takes the mutex and then waits for `released` within the same
// time-out. It waits for the event even when the holder word shows the fast
// holder gone: that holder may still be on its way to set the event, and
// must be able to do so on a section that nobody has done yet.
bool EnterThreadPhase(TTaskCriticalSection& section, Guard& guard, uint32_t me, int32_t timeoutMs,
                      bool report, bool inTask) {
  uint64_t word = section.holder.load(std::memory_order_relaxed);
  if (TryTakeFast(section, me, word)) return true;
  if (!(word & kContended)) {
    if (!section.released.load(std::memory_order_relaxed))
      section.released.store(CreateEvent(true, false), std::memory_order_relaxed);
    const uint64_t before = section.holder.fetch_or(kContended, std::memory_order_acq_rel);
    if (HolderOf(before) == 0) SetEvent(section.released.load(std::memory_order_relaxed));
  }
  // Our own references, as the section may be done while we wait.
  const THandle mutex = DuplicateHandle(section.mutex.load(std::memory_order_relaxed));
  const THandle released = DuplicateHandle(section.released.load(std::memory_order_relaxed));
  guard.unlock();
  const uint32_t start = GetTickCount();
  bool entered = WaitOnMutexPath(mutex, timeoutMs, report);
  if (entered) {
    int32_t left = timeoutMs;
    if (timeoutMs > 0)
      left = std::max<int32_t>(0, timeoutMs - static_cast<int32_t>(TickDifference(start, GetTickCount())));
    if (!WaitOnMutexPath(released, left, report)) {
      ReleaseMutex(mutex);
      entered = false;
    }
  }
  CloseHandle(mutex);
  CloseHandle(released);
  if (entered && inTask) {
    Guard again(section.guard);
    section.queue[0] = GetTaskHandle();
  }
  return entered;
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

// The ordinary-thread path before the thread phase: polls until no task is
// in the section, then makes the mutex and starts the thread phase, holding
// the section the fast way. REQUIRES: guard holds section.guard.
bool EnterAsThread(TTaskCriticalSection& section, Guard& guard, uint32_t me, int32_t timeoutMs, bool report) {
  const uint32_t start = GetTickCount();
  for (;;) {
    if (section.holder.load(std::memory_order_relaxed) & kThreadPhase)
      return EnterThreadPhase(section, guard, me, timeoutMs, report, false);
    if (section.queueLength == 0) {
      section.mutex.store(CreateMutex(false), std::memory_order_relaxed);
      section.holder.store(kThreadPhase | me, std::memory_order_relaxed);
      guard.unlock();
      LinkHeld(section);
      return true;
    }
    guard.unlock();
    if (TimeoutPassed(start, GetTickCount(), timeoutMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guard.lock();
  }
}

bool EnterSlowly(TTaskCriticalSection& section, int32_t timeoutMs, bool priority, bool report) {
  const bool inTask = IsInTrustedThread();
  Guard guard(section.guard);
  if (section.holder.load(std::memory_order_relaxed) & kThreadPhase)
    return EnterThreadPhase(section, guard, GetCurrentThreadId(), timeoutMs, report, inTask);
  if (inTask) return EnterAsTask(section, guard, timeoutMs, priority, report);
  return EnterAsThread(section, guard, GetCurrentThreadId(), timeoutMs, report);
}

// Every leave but the fast holder's.
void LeaveSlowly(TTaskCriticalSection& section) {
  const int savedErrno = errno;
  // In the thread phase everybody but the fast holder holds the section
  // through the mutex, and the queue stays empty (the phase starts only while
  // no task is in the queue), so a task then leaves as a thread does. Before
  // it, a task changes the queue, under the guard.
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

}  // namespace

void InitTCS(TTaskCriticalSection& section) {
  Guard guard(section.guard);
  section.lockCount.store(0, std::memory_order_relaxed);
  section.queueLength = 0;
  section.mutex.store(nullptr, std::memory_order_relaxed);
  section.holder.store(0, std::memory_order_relaxed);
  section.released.store(nullptr, std::memory_order_relaxed);
  section.heldNext = section.heldPrevious = nullptr;
}

bool EnterTCS(TTaskCriticalSection& section, int32_t timeoutMs, bool priority, bool report) {
  // Only the thread phase has a fast way; the others need not know the
  // calling thread.
  uint64_t word = section.holder.load(std::memory_order_relaxed);
  bool entered;
  if (word & kThreadPhase) {
    const uint32_t me = GetCurrentThreadId();
    entered = TryTakeFast(section, me, word) || HolderOf(word) == me ||
              EnterSlowly(section, timeoutMs, priority, report);
  } else {
    entered = EnterSlowly(section, timeoutMs, priority, report);
  }
  // Whoever entered holds the section, so nobody else changes the count now.
  if (entered)
    section.lockCount.store(section.lockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return entered;
}

// The error library's state is not touched on the way: nothing here reports,
// and the signals and the mutex are not the error library's, so its block
// needs no copy; errno is kept as it was.
void LeaveTCS(TTaskCriticalSection& section) {
  // The fast holder changes only its count and, with its last leave, the
  // holder word; only it can find its own id there.
  const uint32_t holder = HolderOf(section.holder.load(std::memory_order_relaxed));
  if (holder == 0 || holder != GetCurrentThreadId()) {
    LeaveSlowly(section);
    return;
  }
  const int32_t lockCount = section.lockCount.load(std::memory_order_relaxed);
  if (lockCount <= 0) throw TTasksException("Extra LeaveTCS");
  section.lockCount.store(lockCount - 1, std::memory_order_relaxed);
  if (lockCount == 1) FreeHeld(section);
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
  // A section done while its caller holds it the fast way (entered first)
  // leaves that caller's list of held sections.
  if (HolderOf(section.holder.exchange(0, std::memory_order_relaxed)) == GetCurrentThreadId())
    UnlinkHeld(section);
  if (const THandle mutex = section.mutex.exchange(nullptr)) CloseHandle(mutex);
  if (const THandle released = section.released.exchange(nullptr)) CloseHandle(released);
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
