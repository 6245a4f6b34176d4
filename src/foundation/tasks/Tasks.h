// Binding of the cooperative-task library, task-friendly waits, and the
// task-aware critical section.
//
// The task library (a separate module, loaded on first use by a file name
// that is a setting) runs tasks that hand control to each other only inside
// its waits. The binding routines below load it first and call its entry
// point of the same name. On top of them: sleeping, yielding and waiting on
// system handles without holding up the other tasks, and
// `TTaskCriticalSection`, which serialises work across tasks and ordinary
// threads. Code that is not in a task thread falls back to plain system waits
// and a mutex.
//
// Every routine may be called from tasks and from ordinary threads; the
// section's queue is guarded by a small lock of its own that is never held
// across a wait. REQUIRES of every section routine: the section is not being
// done (DoneTCS) by another thread at the same time, except for the tasks
// that wait in its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "foundation/tasks/TaskLibrary.h"
#include "platform/classes/Exceptions.h"
#include "platform/processes/SyncObjects.h"
#include "platform/processes/Units.h"

namespace qx {

QX_DECLARE_EXCEPTION(TTasksException, Exception);

// Signal numbers used by this unit.
inline constexpr int32_t kSignalSwitch = 5;           // a task's signal to itself to give up control
inline constexpr int32_t kSignalSection = 7;          // critical-section hand-over or destruction
inline constexpr int32_t kSignalHandleWait = 0x7FFF;  // a handle wait finished
inline constexpr int32_t kSignalNever = 0x7FFFFFFF;   // never sent: timed sleeping

// The library's file name; a name without a folder is looked up beside the
// program first. The setting is read when the library is loaded.
void SetTasksLibraryFileName(const std::string& fileName);
// Loads and binds the library unless that is done. A library that cannot be
// loaded raises "Library %s not loaded. Windows error %d."; one without a
// required entry point raises "The procedure entry point %s could not be
// located in the dynamic library %s." and is not kept, so the next call tries
// again.
void LoadTasksLibrary();

// Binding routines.
bool SendSignal(int32_t task, int32_t signal, int32_t param1, uint8_t flag, int32_t param2);
bool Terminated();
int32_t GetTaskHandle();
uint32_t GetTimeFromSwitch();
const tasklib::TTaskInfo* GetTaskInfo(int32_t id);
void RemoveSignals(const void* pattern, int32_t length);
uint32_t GetSystemSleepTime();
void SetNoSwitchMode(bool value);
bool GetNoSwitchMode();
THandle GetSignalExistsHandle();
bool IsInitializeFinalize();
void RunSynchroProc(void* object, int32_t value, bool flag1, bool flag2, tasklib::TSynchroProc proc,
                    void* data);
void RunSynchroProcSimple(void* object, int32_t value, bool flag1, tasklib::TSynchroProc proc, void* data);
void ObjectDestroied(void* object);
// Each after `CheckSwitchAllowed`.
bool WaitSignal(int32_t signal, tasklib::TSignalRecord& record, int32_t timeoutMs);
bool WaitSignalIgnoreOther(int32_t signal, tasklib::TSignalRecord& record, int32_t timeoutMs);
// Whether the calling thread is a task thread.
bool IsInTrustedThread();

// Task operations.

// Reports code 140 when the current task is in no-switch mode, outside the
// library's initialisation and finalisation phase.
void CheckSwitchAllowed();
// Sleeps; in a task the other tasks run meanwhile.
void TaskSleep(uint32_t ms);
// Lets the other tasks run once; false outside a task thread.
bool SwitchTask();
// As SwitchTask, first waiting (at most 5000 ms) for a signal when asked.
bool TaskYield(bool waitFirst);
// True for a task thread not in no-switch mode that has run 200 ms or more
// since its last switch.
bool NeedSwitch();
void SwitchIfNeeded();
// Answers as the system's wait for any of the handles (kWaitObject0 + index,
// kWaitAbandoned0 + index, kWaitTimeout, kWaitFailed); in a task thread the
// wait happens on a helper thread while the other tasks run.
uint32_t TaskWaitForMultipleObjects(uint32_t count, const THandle* handles, uint32_t timeoutMs,
                                    bool ignoreOther);
// The task's name; "Illegal task N <id>" for an id the library does not know,
// "Undefined task N <id>" for a task that is not defined.
std::string GetTaskName(int32_t id);
// Has the library log every task, when the library is loaded.
void PrintAllStacks();

// The lock of a section's queue. It is held only for a few steps on the
// queue, never across a wait, so a spinning lock is cheaper than a system
// mutex here: a contender retries, giving up its processor between tries.
class TSectionGuard {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire))
      while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// The task-aware critical section, embedded in its owner. At most
// kTaskQueueSize entries: the holder first, then the waiting tasks in order.
inline constexpr int32_t kTaskQueueSize = 640;

// Until an ordinary thread enters, tasks hold the section through the queue.
// The first ordinary thread that enters starts the section's thread phase,
// which lasts until DoneTCS: a free section is then taken and left by one
// atomic step each on `holder` (by threads and tasks alike), and the mutex
// serves those who have to wait. The first of them closes that fast way for
// good; from then on everybody enters through the mutex and then waits for
// `released`, which is set once the last fast holder has left (by that
// holder, or by the closer when it was gone already) and stays set.
struct TTaskCriticalSection {
  std::atomic<int32_t> lockCount{0};  // changed only by the holder
  int32_t queueLength = 0;
  int32_t queue[kTaskQueueSize] = {};
  std::atomic<THandle> mutex{nullptr};  // made when the first ordinary thread enters
  // The thread that holds the section the fast way (low 32 bits; 0: none)
  // and the phase flags above it.
  std::atomic<uint64_t> holder{0};
  std::atomic<THandle> released{nullptr};  // made when the fast way is closed
  // The other sections that the fast holder holds the fast way, so that its
  // thread's end frees them; used by the holder alone.
  TTaskCriticalSection* heldNext = nullptr;
  TTaskCriticalSection* heldPrevious = nullptr;
  TSectionGuard guard;  // guards the queue and the phase changes
};

void InitTCS(TTaskCriticalSection& section);
// Enters the section; time-out in ms (-1: no limit, 0: only try). The owner
// enters again at once. `priority` puts the task at the head of the waiters;
// `report` reports a time-out (code 137). True when entered.
bool EnterTCS(TTaskCriticalSection& section, int32_t timeoutMs, bool priority, bool report);
// Leaves once; the last leave of a task hands the section to the next task.
// Raises TTasksException "Extra LeaveTCS" when the section is not entered.
void LeaveTCS(TTaskCriticalSection& section);
// Wakes every waiting task with the destroyed mark and closes the mutex;
// enters the section first when asked.
void DoneTCS(TTaskCriticalSection& section, bool enterFirst);
void RemoveTaskFromTCS(TTaskCriticalSection& section, int32_t task);
void RemoveCurrentTaskFromTCS(TTaskCriticalSection& section);

// Unit start-up (codes 110, 141, 154 raise; "tTaskTerminate" registered) and
// shut-down (the cached wait object is freed).
extern const UnitEntry TasksUnit;

}  // namespace qx
