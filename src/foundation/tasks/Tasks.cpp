/*
 * Binds the task library on first use and wraps its entry points. A `Binding` that is never freed
 * holds the file name, the module and one cell per export; `LoadTasksLibrary` fills the cells
 * under its lock and then publishes them through `gBoundCells`, and `Entry` loads the library when
 * that pointer is still null. Each wrapper calls its entry point through `TASKLIB`. The task
 * operations built on these wrappers behave like plain thread calls outside a task thread and
 * switch tasks by waiting on library signals inside one.
 */
#include "foundation/tasks/Tasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "foundation/tasks/TaskErrors.h"
#include "foundation/errors/errors.h"
#include "platform/processes/DynamicLibrary.h"

namespace qx {

using namespace tasklib;

namespace {

constexpr const char* kLibraryName = "Sorvane32.DLL";

// Being consteval, a name that is not in `kExports` makes the throw part of compile-time
// evaluation, so a misspelt `TASKLIB` name fails to compile rather than at run time.
consteval size_t IndexOf(std::string_view name) {
  for (size_t i = 0; i < std::size(kExports); ++i)
    if (kExports[i].name == name) return i;
  throw "not an entry point of the task library";
}

// The binding: the module and one cell per entry point, filled together
// under the lock; gBoundCells below publishes them.
struct Binding {
  std::mutex lock;
  std::string fileName = "libsorvane32.so";
  HMODULE module = nullptr;
  std::array<void*, std::size(kExports)> cells{};
};

Binding& TheBinding() {
  // Allocated and never deleted, so wrappers that run during static destruction still find the
  // binding and its lock.
  static Binding* binding = new Binding;  // lives as long as the library stays loaded
  return *binding;
}

// The bound cells once the library is loaded, null before: the one load
// every call of an entry point makes (locks tasks take often call several),
// and the one sign that the library is loaded, so that whoever sees it
// loaded sees the cells.
constinit std::atomic<void* const*> gBoundCells{nullptr};

template <class F>
F Entry(size_t index) {
  // The acquire pairs with the release store in `LoadTasksLibrary`: a non-null pointer guarantees
  // that every cell it points to is filled.
  void* const* cells = gBoundCells.load(std::memory_order_acquire);
  if (!cells) [[unlikely]] {
    // This either throws or returns with the cells published, so the second load is non-null.
    LoadTasksLibrary();
    cells = gBoundCells.load(std::memory_order_acquire);
  }
  // A missing optional entry point has a null cell and yields a null function pointer; callers
  // such as `IsInTrustedThread` test for it.
  return reinterpret_cast<F>(cells[index]);
}

// `T##name` pastes the entry's function-pointer type, and `IsOf(#name)` resolves the index at
// compile time.
#define TASKLIB(name) Entry<T##name>(IndexOf(#name))

}  // namespace

void SetTasksLibraryFileName(const std::string& fileName) {
  Binding& binding = TheBinding();
  std::lock_guard<std::mutex> guard(binding.lock);
  binding.fileName = fileName;
}

void LoadTasksLibrary() {
  Binding& binding = TheBinding();
  // Lock-free fast path. The module check under the lock repeats it for a thread that loaded the
  // library while this one waited.
  if (gBoundCells.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(binding.lock);
  if (binding.module) return;
  TLibraryLoadError error;
  HMODULE module = LoadLibrary(binding.fileName, &error);
  if (!module) {
    try {
      LogString(0, std::string(kLibraryName) + " (" + binding.fileName + "): " + error.detail);
    } catch (...) {
      // the load failure below is what the caller needs to see
    }
    throw Exception("Library %s not loaded. Windows error %d.", {kLibraryName, error.code});
  }
  binding.cells = {};
  for (size_t i = 0; i < std::size(kExports); ++i) {
    binding.cells[i] = GetProcAddress(module, kExports[i].name);
    // Optional entry points that are missing stay null and do not fail the load.
    if (!binding.cells[i] && kExports[i].required) {
      // Nothing half-bound is kept: the next use tries again.
      binding.cells = {};
      FreeLibrary(module);
      throw Exception("The procedure entry point %s could not be located in the dynamic library %s.",
                      {kExports[i].name, kLibraryName});
    }
  }
  binding.module = module;
  // Stored last, after `module`, so no reader sees the pointer before the cells are complete.
  gBoundCells.store(binding.cells.data(), std::memory_order_release);
}

bool SendSignal(int32_t task, int32_t signal, int32_t param1, uint8_t flag, int32_t param2) {
  return TASKLIB(SendSignal)(task, signal, param1, flag, param2);
}
bool Terminated() {
  return TASKLIB(Terminated)();
}
int32_t GetTaskHandle() {
  return TASKLIB(GetTaskHandle)();
}
uint32_t GetTimeFromSwitch() {
  return TASKLIB(GetTimeFromSwitch)();
}
const TTaskInfo* GetTaskInfo(int32_t id) {
  return TASKLIB(GetTaskInfo)(id);
}
void RemoveSignals(const void* pattern, int32_t length) {
  TASKLIB(RemoveSignals)(pattern, length);
}
uint32_t GetSystemSleepTime() {
  return TASKLIB(GetSystemSleepTime)();
}
void SetNoSwitchMode(bool value) {
  TASKLIB(SetNoSwitchMode)(value);
}
bool GetNoSwitchMode() {
  return TASKLIB(GetNoSwitchMode)();
}
THandle GetSignalExistsHandle() {
  return TASKLIB(GetSignalExistsHandle)();
}
bool IsInitializeFinalize() {
  return TASKLIB(IsInitializeFinalize)();
}

void RunSynchroProc(void* object, int32_t value, bool flag1, bool flag2, TSynchroProc proc, void* data) {
  TASKLIB(RunSynchroProc)(object, value, flag1, flag2, proc, data);
}

void RunSynchroProcSimple(void* object, int32_t value, bool flag1, TSynchroProc proc, void* data) {
  RunSynchroProc(object, value, flag1, false, proc, data);
}

void ObjectDestroied(void* object) {
  TASKLIB(ObjectDestroied)(object);
}

bool WaitSignal(int32_t signal, TSignalRecord& record, int32_t timeoutMs) {
  CheckSwitchAllowed();
  return TASKLIB(WaitSignal)(signal, &record, timeoutMs);
}

bool WaitSignalIgnoreOther(int32_t signal, TSignalRecord& record, int32_t timeoutMs) {
  CheckSwitchAllowed();
  return TASKLIB(WaitSignalIgnoreOther)(signal, &record, timeoutMs);
}

bool IsInTrustedThread() {
  // Without the library's own answer, the thread id in the task information is compared with the
  // caller's. Task 0 with no recorded thread also counts as a task thread.
  if (const auto own = TASKLIB(IsInTrustedThread)) return own();
  const int32_t task = GetTaskHandle();
  const TTaskInfo* info = GetTaskInfo(task);
  const uint32_t thread = info ? info->threadId : 0;
  return thread == GetCurrentThreadId() || (thread == 0 && task == 0);
}

void CheckSwitchAllowed() {
  if (GetNoSwitchMode() && !IsInitializeFinalize())
    ProcessError(140, "Try to switch tasks in \"NoSwitch\" mode.");
}

void TaskSleep(uint32_t ms) {
  if (!IsInTrustedThread()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  CheckSwitchAllowed();
  // A sleep of 50 ms or less, with a non-zero system sleep time, waits on the signal-exists handle
  // for at most that time: 40 ms with a sleep time of 20 waits 20 ms, and a pending signal ends it
  // sooner.
  if (ms <= 50) {
    if (const uint32_t sleepTime = GetSystemSleepTime()) {
      WaitForSingleObject(GetSignalExistsHandle(), std::min(ms, sleepTime));
      return;
    }
  }
  TSignalRecord record{};
  // Waits for a signal that is never sent, so it times out after `ms` while other tasks run. It
  // calls the entry point directly, so the switch check is made only once.
  TASKLIB(WaitSignal)(kSignalNever, &record, static_cast<int32_t>(ms));
}

bool SwitchTask() {
  if (!IsInTrustedThread()) return false;
  // The task signals itself and then waits for that signal; the library runs the other tasks
  // inside the wait. If sending failed, the wait is bounded at 1000 ms instead of waiting forever.
  const bool sent = SendSignal(GetTaskHandle(), kSignalSwitch, 0, 0, 0);
  TSignalRecord record{};
  return WaitSignal(kSignalSwitch, record, sent ? kWaitForever : 1000);
}

bool TaskYield(bool waitFirst) {
  if (!IsInTrustedThread()) return false;
  if (waitFirst) {
    if (const uint32_t sleepTime = GetSystemSleepTime())
      WaitForSingleObject(GetSignalExistsHandle(), std::min<uint32_t>(sleepTime, 5000));
  }
  return SwitchTask();
}

bool NeedSwitch() {
  return GetTimeFromSwitch() >= 200 && IsInTrustedThread() && !GetNoSwitchMode();
}

void SwitchIfNeeded() {
  if (NeedSwitch()) SwitchTask();
}

std::string GetTaskName(int32_t id) {
  const TTaskInfo* info = GetTaskInfo(id);
  if (!info) return "Illegal task N " + std::to_string(id);
  // The name need not be null-terminated; its length is capped at the size of the array.
  if (info->defined) return std::string(info->name, std::min<size_t>(info->nameLength, sizeof info->name));
  return "Undefined task N " + std::to_string(id);
}

void PrintAllStacks() {
  Binding& binding = TheBinding();
  if (!gBoundCells.load(std::memory_order_acquire)) return;
  // Looked up by name on each call rather than bound as a cell; when the export is absent, nothing
  // happens.
  if (const auto print = reinterpret_cast<TPrintAllStacks>(GetProcAddress(binding.module, kPrintAllStacks)))
    print();
}

void FreeCachedWaitObject();  // TaskWait.cpp

const UnitEntry TasksUnit = {"Tasks", task_errors::RegisterTaskErrors, FreeCachedWaitObject};

}  // namespace qx
