// Stand-in for the cooperative-task library, built as a shared library that
// exports the library's entry points by name.
//
// A task is a real thread. One process-wide baton lets only one task run at a
// time: a task takes it when it starts and gives it up only inside the
// library's waits for signals (unless it is in no-switch mode), so tasks never
// interleave between two such waits, as the system expects of the original.
// The baton is handed out first come, first served. Ordinary threads never
// hold it; they may send signals and call the other entry points.
//
// Each task has a mailbox of signals; a manual-reset event, the task's
// signal-exists handle, is set while its mailbox holds anything. The library's
// log lives in memory (PrintAllStacks, the watchdog); tests read it through
// the test-only exports at the end of this file.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/tasks/TaskLibrary.h"
#include "platform/processes/SyncObjects.h"
#include "platform/processes/TickCount.h"

#define SORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace qx::tasklib {
namespace {

// The messages of this many tasks that ended by an exception are kept after
// their records go, for GetTaskErrorInfo.
constexpr size_t kKeptTaskErrors = 64;
// Stack of a task thread when NewTask asks for less.
constexpr size_t kMinimumStack = 1024 * 1024;

struct Signal {
  int32_t number;
  int32_t param1;
  int32_t param2;
};

struct Task {
  TTaskInfo info{};
  std::string name;
  pthread_t thread{};
  bool hasThread = false;  // made by NewTask; adopted threads have none
  TTaskProc proc = nullptr;
  void* param = nullptr;

  std::deque<Signal> mailbox;
  THandle signalExists = CreateEvent(true, false);
  std::condition_variable changed;  // mailbox, termination or wake-up
  bool terminateRequested = false;
  bool stopSleeping = false;
  bool noSwitch = false;
  bool ended = false;  // its record goes at once, or with SorvaneTestLeaveThread when adopted

  uint32_t switchedAt = 0;  // tick when it last took the baton
  uint32_t runTime = 0;     // milliseconds spent holding the baton
  uint32_t switchTimeMaximum = 0;
  std::string error;  // message of the exception that ended it
  std::vector<void*> vars;
  std::vector<std::pair<TFreeResourceProc, void*>> freeProcs;

  ~Task() { CloseHandle(signalExists); }
};

struct SynchroEntry {
  void* object;
  int32_t value;
  TSynchroProc proc;
  void* data;
};

class Library {
 public:
  std::mutex lock;
  std::map<int32_t, std::unique_ptr<Task>> tasks;  // live tasks
  int32_t nextId = 1;
  // Threads of ended tasks, joined by the next NewTask or SorvaneTestJoinTask
  // (a thread cannot join itself), so none is kept for long.
  std::vector<std::pair<int32_t, pthread_t>> finishedThreads;
  std::map<int32_t, std::string> endedTaskErrors;  // the latest kKeptTaskErrors

  // The baton: a ticket queue, so waiting tasks get it in arrival order.
  uint64_t nextTicket = 0;
  uint64_t serving = 0;
  std::condition_variable batonMoved;
  std::condition_variable taskEnded;
  std::condition_variable taskStarted;

  uint32_t systemSleepTime = 0;
  uint32_t watchdogMs = 0;
  int32_t initializeFinalize = 0;
  int32_t threadVarCount = 0;
  TSystemProc idleProc = nullptr;
  TSystemProc synchroProc = nullptr;
  std::deque<SynchroEntry> synchroQueue;
  std::string log;

  // REQUIRES: lock held, for the Library members below.
  Task* Find(int32_t id) {
    const auto it = tasks.find(id);
    return it == tasks.end() || it->second->ended ? nullptr : it->second.get();
  }

  void TakeBaton(Task* task, std::unique_lock<std::mutex>& held) {
    const uint64_t ticket = nextTicket++;
    batonMoved.wait(held, [&] { return serving == ticket; });
    task->switchedAt = GetTickCount();
  }

  // Returns whether no task is waiting for the baton now.
  bool DropBaton(Task* task) {
    const uint32_t ran = TickDifference(task->switchedAt, GetTickCount());
    task->runTime += ran;
    if (watchdogMs != 0 && ran > watchdogMs)
      Log("Watchdog: task \"" + task->name + "\"(" + std::to_string(task->info.id) + ") ran " +
          std::to_string(ran) + " ms without a switch");
    ++serving;
    batonMoved.notify_all();
    return serving == nextTicket;
  }

  void Log(const std::string& line) { log += line + "\n"; }

  Task* NewTaskRecord(const char* name, uint32_t threadId) {
    auto task = std::make_unique<Task>();
    task->name = name ? name : "";
    task->info.size = sizeof(TTaskInfo);
    task->info.defined = 1;
    task->info.id = nextId++;
    task->info.nameLength = static_cast<uint8_t>(std::min(task->name.size(), sizeof task->info.name));
    std::memcpy(task->info.name, task->name.data(), task->info.nameLength);
    task->info.threadId = threadId;
    Task* raw = task.get();
    tasks.emplace(raw->info.id, std::move(task));
    return raw;
  }

  void Post(Task* task, const Signal& signal, bool urgent) {
    if (urgent) {
      task->mailbox.push_front(signal);
    } else {
      task->mailbox.push_back(signal);
    }
    SetEvent(task->signalExists);
    task->changed.notify_all();
  }

  Signal Take(Task* task, std::deque<Signal>::iterator it) {
    const Signal signal = *it;
    task->mailbox.erase(it);
    if (task->mailbox.empty()) ResetEvent(task->signalExists);
    return signal;
  }

  // The end of a task, in its own thread: its free-resource procedures run
  // while it still holds the baton. A task made by NewTask leaves its
  // record here and its thread to be joined.
  void EndTask(Task* task, std::unique_lock<std::mutex>& held) {
    const auto procs = std::move(task->freeProcs);
    held.unlock();
    for (const auto& [proc, data] : procs) proc(data);
    held.lock();
    task->ended = true;
    task->mailbox.clear();
    ResetEvent(task->signalExists);
    DropBaton(task);
    if (task->hasThread) {
      const int32_t id = task->info.id;
      if (!task->error.empty()) KeepError(id, std::move(task->error));
      finishedThreads.emplace_back(id, task->thread);
      tasks.erase(id);
    }
    taskEnded.notify_all();
  }

  void KeepError(int32_t id, std::string error) {
    endedTaskErrors[id] = std::move(error);
    if (endedTaskErrors.size() > kKeptTaskErrors) endedTaskErrors.erase(endedTaskErrors.begin());
  }

  // Joins the threads of ended tasks (all of them, or only that of task
  // `id`). REQUIRES: lock held; it is given up while joining, as an ending
  // thread may still call the library from its thread-local destructors.
  void JoinFinished(std::unique_lock<std::mutex>& held, int32_t id = kNoTask) {
    std::vector<pthread_t> threads;
    std::erase_if(finishedThreads, [&](const auto& entry) {
      if (id != kNoTask && entry.first != id) return false;
      threads.push_back(entry.second);
      return true;
    });
    if (threads.empty()) return;
    held.unlock();
    for (const pthread_t thread : threads) pthread_join(thread, nullptr);
    held.lock();
  }
};

Library& Lib() {
  static Library* library = new Library;  // never destroyed: task threads may outlive main
  return *library;
}

// The library, locked for the rest of the scope.
class Locked {
 public:
  Locked() : library_(Lib()), guard_(library_.lock) {}
  Library* operator->() { return &library_; }

 private:
  Library& library_;
  std::lock_guard<std::mutex> guard_;
};

// Read by nearly every entry point, so kept in the static TLS block (a few
// bytes, which the loader reserves for libraries loaded later) rather than
// looked up through the dynamic-TLS call each time.
[[gnu::tls_model("initial-exec")]] thread_local Task* tCurrent = nullptr;
thread_local std::vector<void*> tThreadVars;  // thread variables of ordinary threads

// The wait behind every signal wait: for the signal `number` (any signal when
// `number` is null), giving up the baton meanwhile unless in no-switch mode.
bool WaitFor(const int32_t* number, TSignalRecord* record, int32_t timeoutMs, bool endOnTerminate) {
  Task* task = tCurrent;
  if (!task) {
    record->status = kSignalStatusNotATask;
    return false;
  }
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  const bool keepBaton = task->noSwitch;
  const bool idle = !keepBaton && lib.DropBaton(task);
  TSystemProc idleProc = idle ? lib.idleProc : nullptr;
  if (idleProc) {
    held.unlock();
    idleProc();
    held.lock();
  }

  const auto find = [&] {
    return number ? std::find_if(task->mailbox.begin(), task->mailbox.end(),
                                 [&](const Signal& s) { return s.number == *number; })
                  : task->mailbox.begin();
  };
  const auto done = [&] {
    return find() != task->mailbox.end() || task->stopSleeping ||
           (endOnTerminate && task->terminateRequested);
  };
  if (timeoutMs < 0) {
    task->changed.wait(held, done);
  } else {
    task->changed.wait_for(held, std::chrono::milliseconds(timeoutMs), done);
  }

  bool received = false;
  if (const auto it = find(); it != task->mailbox.end()) {
    const Signal signal = lib.Take(task, it);
    *record = {signal.number, kSignalStatusReceived, signal.param1, signal.param2};
    received = true;
  } else if (endOnTerminate && task->terminateRequested) {
    record->status = kSignalStatusTerminated;
  } else {
    record->status = kSignalStatusTimedOut;
  }
  task->stopSleeping = false;
  if (!keepBaton) lib.TakeBaton(task, held);
  return received;
}

void* TaskThread(void* arg) {
  Task* task = static_cast<Task*>(arg);
  Library& lib = Lib();
  tCurrent = task;
  std::unique_lock<std::mutex> held(lib.lock);
  task->info.threadId = GetCurrentThreadId();
  lib.taskStarted.notify_all();
  lib.TakeBaton(task, held);
  held.unlock();
  std::string error;
  try {
    task->proc(task->param);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  held.lock();
  task->error = error;
  lib.EndTask(task, held);  // frees the record
  tCurrent = nullptr;
  return nullptr;
}

int32_t Adopt(const char* name) {
  if (tCurrent) return tCurrent->info.id;
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  Task* task = lib.NewTaskRecord(name, GetCurrentThreadId());
  tCurrent = task;
  lib.TakeBaton(task, held);
  return task->info.id;
}

std::vector<void*>& ThreadVars() {
  return tCurrent ? tCurrent->vars : tThreadVars;
}

void CopyOut(const std::string& text, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace
}  // namespace qx::tasklib

using namespace qx;
using namespace qx::tasklib;

SORVANE_EXPORT int32_t NewTask(TTaskProc proc, void* param, const char* name, uint32_t stackSize) {
  if (!proc) return kNoTask;
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  lib.JoinFinished(held);
  Task* task = lib.NewTaskRecord(name, 0);
  task->proc = proc;
  task->param = param;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, kMinimumStack));
  const int rc = pthread_create(&task->thread, &attr, TaskThread, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    lib.tasks.erase(task->info.id);
    return kNoTask;
  }
  task->hasThread = true;
  // The record is complete, and stays unchanged, once the thread has written
  // its id: it needs only this lock for that, not the baton. The task may
  // have run and ended (and its record gone) by the time this wait returns.
  const int32_t id = task->info.id;
  lib.taskStarted.wait(held, [&] {
    const Task* started = lib.Find(id);
    return !started || started->info.threadId != 0;
  });
  return id;
}

SORVANE_EXPORT bool GetSignalWithTimeOut(TSignalRecord* record, int32_t timeoutMs) {
  return WaitFor(nullptr, record, timeoutMs, true);
}

// `urgent` puts the signal ahead of those already waiting. False only when
// the task is unknown or has ended: a live task takes every signal, however
// many wait unread, since a refused hand-over would lose its receiver.
SORVANE_EXPORT bool SendSignal(int32_t task, int32_t signal, int32_t param1, uint8_t urgent, int32_t param2) {
  Locked lib;
  Task* target = lib->Find(task);
  if (!target) return false;
  lib->Post(target, {signal, param1, param2}, urgent != 0);
  return true;
}

// Asks the task to end: `Terminated` answers true in it from now on, and its
// `WaitSignal` and `GetSignalWithTimeOut` waits end at once.
SORVANE_EXPORT bool TerminateEx(int32_t task) {
  Locked lib;
  Task* target = lib->Find(task);
  if (!target) return false;
  target->terminateRequested = true;
  target->changed.notify_all();
  return true;
}

SORVANE_EXPORT bool Terminated() {
  Locked lib;
  return tCurrent && tCurrent->terminateRequested;
}

// Asks every task but the caller to end.
SORVANE_EXPORT void TerminateAll() {
  Locked lib;
  for (auto& [id, task] : lib->tasks) {
    if (task.get() == tCurrent || task->ended) continue;
    task->terminateRequested = true;
    task->changed.notify_all();
  }
}

SORVANE_EXPORT int32_t GetTaskCount() {
  Locked lib;
  return static_cast<int32_t>(std::count_if(lib->tasks.begin(), lib->tasks.end(),
                                            [](const auto& entry) { return !entry.second->ended; }));
}

SORVANE_EXPORT int32_t GetTaskHandle() {
  return tCurrent ? tCurrent->info.id : kNoTask;
}

// Puts a received signal back at the head of the current task's mailbox.
SORVANE_EXPORT bool ReGetSignal(const TSignalRecord* record) {
  if (!tCurrent || !record) return false;
  Locked lib;
  lib->Post(tCurrent, {record->signal, record->param1, record->param2}, true);
  return true;
}

// Waits for the signal `signal`; other signals stay in the mailbox. A request
// to end the task ends the wait (status kSignalStatusTerminated).
SORVANE_EXPORT bool WaitSignal(int32_t signal, TSignalRecord* record, int32_t timeoutMs) {
  return WaitFor(&signal, record, timeoutMs, true);
}

// As WaitSignal, but a request to end the task does not end the wait.
SORVANE_EXPORT bool WaitSignalIgnoreOther(int32_t signal, TSignalRecord* record, int32_t timeoutMs) {
  return WaitFor(&signal, record, timeoutMs, false);
}

// The message of the exception that ended the task into the buffer; returns
// its length (0: none, or an unknown task).
SORVANE_EXPORT int32_t GetTaskErrorInfo(int32_t task, char* buffer, int32_t size) {
  Locked lib;
  const auto live = lib->tasks.find(task);
  const auto ended = lib->endedTaskErrors.find(task);
  const std::string* error = live != lib->tasks.end()          ? &live->second->error
                             : ended != lib->endedTaskErrors.end() ? &ended->second
                                                                   : nullptr;
  if (!error) return 0;
  CopyOut(*error, buffer, size);
  return static_cast<int32_t>(error->size());
}

SORVANE_EXPORT uint32_t GetTimeFromSwitch() {
  Locked lib;
  return tCurrent ? TickDifference(tCurrent->switchedAt, GetTickCount()) : 0;
}

SORVANE_EXPORT uint32_t GetTaskRunTime(int32_t task) {
  Locked lib;
  const auto it = lib->tasks.find(task);
  return it == lib->tasks.end() ? 0 : it->second->runTime;
}

SORVANE_EXPORT const TTaskInfo* GetTaskInfo(int32_t task) {
  Locked lib;
  const Task* target = lib->Find(task);
  return target ? &target->info : nullptr;
}

// Fills up to `capacity` ids of live tasks; returns how many there are.
SORVANE_EXPORT int32_t GetAllTasks(int32_t* ids, int32_t capacity) {
  Locked lib;
  int32_t count = 0;
  for (const auto& [id, task] : lib->tasks) {
    if (task->ended) continue;
    if (ids && count < capacity) ids[count] = id;
    ++count;
  }
  return count;
}

// Drops the pending signals that match a TSignalPattern of `length` bytes.
SORVANE_EXPORT void RemoveSignals(const void* pattern, int32_t length) {
  if (!pattern || length < static_cast<int32_t>(sizeof(TSignalPattern))) return;
  TSignalPattern match;
  std::memcpy(&match, pattern, sizeof match);
  Locked lib;
  Task* task = lib->Find(match.task);
  if (!task) return;
  std::erase_if(task->mailbox, [&](const Signal& s) { return s.number == match.signal; });
  if (task->mailbox.empty()) ResetEvent(task->signalExists);
}

// The first live task with this name, or kNoTask.
SORVANE_EXPORT int32_t FindTaskByComment(const char* name) {
  Locked lib;
  for (const auto& [id, task] : lib->tasks)
    if (!task->ended && name && task->name == name) return id;
  return kNoTask;
}

// True when less than 16 KB of the calling thread's stack is left.
SORVANE_EXPORT bool CheckStackOverflow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const char here = 0;
  return static_cast<size_t>(&here - static_cast<const char*>(base)) < 16 * 1024;
}

// Runs `proc` (data) when the current task ends.
SORVANE_EXPORT void RegisterFreeResourceProc(TFreeResourceProc proc, void* data) {
  if (!tCurrent || !proc) return;
  Locked lib;
  tCurrent->freeProcs.emplace_back(proc, data);
}

SORVANE_EXPORT uint32_t GetTickCountEx() {
  return GetTickCount();
}

// How long an idle wait may sleep on the signal-exists handle; 0 by default.
SORVANE_EXPORT uint32_t GetSystemSleepTime() {
  Locked lib;
  return lib->systemSleepTime;
}

// Called, in the task that gives up the baton, when no other task waits for it.
SORVANE_EXPORT void SetSystemIdleProc(TSystemProc proc) {
  Locked lib;
  lib->idleProc = proc;
}

// Called after a synchronised procedure was queued, so that a host can have
// ExecuteSynchroProcs run.
SORVANE_EXPORT void SetSystemSynchroProc(TSystemProc proc) {
  Locked lib;
  lib->synchroProc = proc;
}

// In no-switch mode the current task keeps the baton through its waits.
SORVANE_EXPORT void SetNoSwitchMode(bool value) {
  if (!tCurrent) return;
  Locked lib;
  tCurrent->noSwitch = value;
}

SORVANE_EXPORT bool GetNoSwitchMode() {
  Locked lib;
  return tCurrent && tCurrent->noSwitch;
}

// A new index of a variable that each task (and each ordinary thread) keeps
// for itself, null at first.
SORVANE_EXPORT int32_t CreateThreadVar() {
  Locked lib;
  return lib->threadVarCount++;
}

SORVANE_EXPORT void SetThreadVar(int32_t index, void* value) {
  if (index < 0) return;
  std::vector<void*>& vars = ThreadVars();
  if (vars.size() <= static_cast<size_t>(index)) vars.resize(index + 1);
  vars[index] = value;
}

SORVANE_EXPORT void* GetThreadVar(int32_t index) {
  const std::vector<void*>& vars = ThreadVars();
  return index >= 0 && static_cast<size_t>(index) < vars.size() ? vars[index] : nullptr;
}

// Recorded per task and shown by PrintAllStacks.
SORVANE_EXPORT void SetCurrentSwitchTimeMaximum(uint32_t ms) {
  if (!tCurrent) return;
  Locked lib;
  tCurrent->switchTimeMaximum = ms;
}

// Ends the task's current signal wait as a time-out.
SORVANE_EXPORT void StopSleeping(int32_t task) {
  Locked lib;
  if (Task* target = lib->Find(task)) {
    target->stopSleeping = true;
    target->changed.notify_all();
  }
}

// The current task's manual-reset event, set while its mailbox holds a
// signal; null outside a task. It belongs to the library: do not close it.
SORVANE_EXPORT THandle GetSignalExistsHandle() {
  return tCurrent ? tCurrent->signalExists : nullptr;
}

SORVANE_EXPORT void ExtEnterInitializeFinalize() {
  Locked lib;
  ++lib->initializeFinalize;
}

SORVANE_EXPORT void ExtLeaveInitializeFinalize() {
  Locked lib;
  if (lib->initializeFinalize > 0) --lib->initializeFinalize;
}

SORVANE_EXPORT bool IsInitializeFinalize() {
  Locked lib;
  return lib->initializeFinalize > 0;
}

// Queues proc (object, value, data) for ExecuteSynchroProcs. `runNow` calls
// it at once in the caller instead; `unique` queues nothing when the same
// object, value and procedure wait already.
SORVANE_EXPORT void RunSynchroProc(void* object, int32_t value, bool runNow, bool unique, TSynchroProc proc,
                                   void* data) {
  if (!proc) return;
  if (runNow) {
    proc(object, value, data);
    return;
  }
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  const bool queued = std::any_of(
      lib.synchroQueue.begin(), lib.synchroQueue.end(),
      [&](const SynchroEntry& e) { return e.object == object && e.value == value && e.proc == proc; });
  if (unique && queued) return;
  lib.synchroQueue.push_back({object, value, proc, data});
  TSystemProc notify = lib.synchroProc;
  held.unlock();
  if (notify) notify();
}

// Runs the queued procedures in order, in the calling thread, including those
// they queue; returns how many ran.
SORVANE_EXPORT int32_t ExecuteSynchroProcs() {
  Library& lib = Lib();
  int32_t count = 0;
  for (;;) {
    SynchroEntry entry;
    {
      std::lock_guard<std::mutex> guard(lib.lock);
      if (lib.synchroQueue.empty()) return count;
      entry = lib.synchroQueue.front();
      lib.synchroQueue.pop_front();
    }
    entry.proc(entry.object, entry.value, entry.data);
    ++count;
  }
}

// Forgets the queued procedures of an object that is being freed.
SORVANE_EXPORT void ObjectDestroied(void* object) {
  Locked lib;
  std::erase_if(lib->synchroQueue, [&](const SynchroEntry& e) { return e.object == object; });
}

SORVANE_EXPORT bool IsInTrustedThread() {
  return tCurrent != nullptr;
}

// Makes the calling thread a task (it takes the baton); returns its id.
SORVANE_EXPORT int32_t SetCurrentThreadAsNewTask0(const char* name) {
  return Adopt(name);
}

SORVANE_EXPORT void RunSynchroProcCompat(void* object, int32_t value, TSynchroProc proc, void* data) {
  RunSynchroProc(object, value, false, false, proc, data);
}

// A task that keeps the baton longer than this is logged when it gives it up;
// 0 switches the watchdog off.
SORVANE_EXPORT void SetWatchdogTimeout(uint32_t ms) {
  Locked lib;
  lib->watchdogMs = ms;
}

// Logs one line for every live task.
SORVANE_EXPORT void PrintAllStacks() {
  Locked lib;
  lib->Log("All tasks:");
  for (const auto& [id, task] : lib->tasks) {
    if (task->ended) continue;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Task \"%s\"(%d) thread %u: %zu signal(s) waiting%s%s%s, switch time %u ms",
                  task->name.c_str(), id, task->info.threadId, task->mailbox.size(),
                  task.get() == tCurrent ? ", current" : "", task->noSwitch ? ", no-switch" : "",
                  task->terminateRequested ? ", terminating" : "", task->switchTimeMaximum);
    lib->Log(line);
  }
}

// Test-only entry points.

// Makes the calling thread a task, as SetCurrentThreadAsNewTask0.
SORVANE_EXPORT int32_t SorvaneTestAdoptThread(const char* name) {
  return Adopt(name);
}

// Ends the calling thread's adopted task.
SORVANE_EXPORT void SorvaneTestLeaveThread() {
  Task* task = tCurrent;
  if (!task || task->hasThread) return;
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  lib.EndTask(task, held);
  tCurrent = nullptr;
  lib.tasks.erase(task->info.id);
}

// Waits until a task made by NewTask has ended and its thread is gone; false
// for an id that was never made or names an adopted task. Call it from an
// ordinary thread.
SORVANE_EXPORT bool SorvaneTestJoinTask(int32_t id) {
  Library& lib = Lib();
  std::unique_lock<std::mutex> held(lib.lock);
  if (id <= 0 || id >= lib.nextId) return false;
  const auto it = lib.tasks.find(id);
  if (it != lib.tasks.end() && !it->second->hasThread) return false;
  lib.taskEnded.wait(held, [&] { return !lib.tasks.contains(id); });
  lib.JoinFinished(held, id);
  return true;
}

SORVANE_EXPORT void SorvaneTestSetSystemSleepTime(uint32_t ms) {
  Locked lib;
  lib->systemSleepTime = ms;
}

// Copies the library's log into the buffer; returns its whole length.
SORVANE_EXPORT int32_t SorvaneTestReadLog(char* buffer, int32_t size) {
  Locked lib;
  CopyOut(lib->log, buffer, size);
  return static_cast<int32_t>(lib->log.size());
}

// Every entry point has the signature the system binds it with.
static_assert(std::is_same_v<decltype(&NewTask), TNewTask>);
static_assert(std::is_same_v<decltype(&GetSignalWithTimeOut), TGetSignalWithTimeOut>);
static_assert(std::is_same_v<decltype(&SendSignal), TSendSignal>);
static_assert(std::is_same_v<decltype(&TerminateEx), TTerminateEx>);
static_assert(std::is_same_v<decltype(&Terminated), TTerminated>);
static_assert(std::is_same_v<decltype(&TerminateAll), TTerminateAll>);
static_assert(std::is_same_v<decltype(&GetTaskCount), TGetTaskCount>);
static_assert(std::is_same_v<decltype(&GetTaskHandle), TGetTaskHandle>);
static_assert(std::is_same_v<decltype(&ReGetSignal), TReGetSignal>);
static_assert(std::is_same_v<decltype(&WaitSignal), TWaitSignal>);
static_assert(std::is_same_v<decltype(&WaitSignalIgnoreOther), TWaitSignal>);
static_assert(std::is_same_v<decltype(&GetTaskErrorInfo), TGetTaskErrorInfo>);
static_assert(std::is_same_v<decltype(&GetTimeFromSwitch), TGetTimeFromSwitch>);
static_assert(std::is_same_v<decltype(&GetTaskRunTime), TGetTaskRunTime>);
static_assert(std::is_same_v<decltype(&GetTaskInfo), TGetTaskInfo>);
static_assert(std::is_same_v<decltype(&GetAllTasks), TGetAllTasks>);
static_assert(std::is_same_v<decltype(&RemoveSignals), TRemoveSignals>);
static_assert(std::is_same_v<decltype(&FindTaskByComment), TFindTaskByComment>);
static_assert(std::is_same_v<decltype(&CheckStackOverflow), TCheckStackOverflow>);
static_assert(std::is_same_v<decltype(&RegisterFreeResourceProc), TRegisterFreeResourceProc>);
static_assert(std::is_same_v<decltype(&GetTickCountEx), TGetTickCountEx>);
static_assert(std::is_same_v<decltype(&GetSystemSleepTime), TGetSystemSleepTime>);
static_assert(std::is_same_v<decltype(&SetSystemIdleProc), TSetSystemProc>);
static_assert(std::is_same_v<decltype(&SetSystemSynchroProc), TSetSystemProc>);
static_assert(std::is_same_v<decltype(&SetNoSwitchMode), TSetNoSwitchMode>);
static_assert(std::is_same_v<decltype(&GetNoSwitchMode), TGetNoSwitchMode>);
static_assert(std::is_same_v<decltype(&CreateThreadVar), TCreateThreadVar>);
static_assert(std::is_same_v<decltype(&SetThreadVar), TSetThreadVar>);
static_assert(std::is_same_v<decltype(&GetThreadVar), TGetThreadVar>);
static_assert(std::is_same_v<decltype(&SetCurrentSwitchTimeMaximum), TSetCurrentSwitchTimeMaximum>);
static_assert(std::is_same_v<decltype(&StopSleeping), TStopSleeping>);
static_assert(std::is_same_v<decltype(&GetSignalExistsHandle), TGetSignalExistsHandle>);
static_assert(std::is_same_v<decltype(&ExtEnterInitializeFinalize), TInitializeFinalizeProc>);
static_assert(std::is_same_v<decltype(&ExtLeaveInitializeFinalize), TInitializeFinalizeProc>);
static_assert(std::is_same_v<decltype(&IsInitializeFinalize), TIsInitializeFinalize>);
static_assert(std::is_same_v<decltype(&RunSynchroProc), TRunSynchroProc>);
static_assert(std::is_same_v<decltype(&ExecuteSynchroProcs), TExecuteSynchroProcs>);
static_assert(std::is_same_v<decltype(&ObjectDestroied), TObjectDestroied>);
static_assert(std::is_same_v<decltype(&IsInTrustedThread), TIsInTrustedThread>);
static_assert(std::is_same_v<decltype(&SetCurrentThreadAsNewTask0), TSetCurrentThreadAsNewTask0>);
static_assert(std::is_same_v<decltype(&RunSynchroProcCompat), TRunSynchroProcCompat>);
static_assert(std::is_same_v<decltype(&SetWatchdogTimeout), TSetWatchdogTimeout>);
static_assert(std::is_same_v<decltype(&PrintAllStacks), TPrintAllStacks>);
