// The cooperative-task library as this system sees it: the records it
// exchanges with the library, the signatures of its entry points, and the
// names under which they are bound, in binding order.
//
// The library is a separate module loaded at run time; every record here is
// shared memory between it and us, so the offsets are fixed and checked.
// Tasks of the library run one at a time: a task runs until it waits inside
// the library. Entry points may be called from tasks and from ordinary
// threads unless a comment says otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/processes/SyncObjects.h"

namespace qx::tasklib {

static_assert(std::endian::native == std::endian::little, "the library's records are little-endian");

// Task ids: positive for tasks; kNoTask where no task is meant (the current
// thread is not a task, or a cancelled target).
inline constexpr int32_t kNoTask = -1;
// Time-outs in milliseconds; kWaitForever waits without limit.
inline constexpr int32_t kWaitForever = -1;

// What the library knows of one task (`GetTaskInfo`). The library fills it
// once when the task is made and keeps it, unchanged, while the task lives.
struct TTaskInfo {
  uint32_t size;          // sizeof(TTaskInfo)
  int32_t defined;        // non-zero for a defined task
  int32_t id;             // the task's id
  uint8_t reserved1[12];  // 0
  uint8_t nameLength;     // the task's name, length-prefixed
  char name[87];          //
  uint32_t threadId;      // operating-system thread of the task
  uint8_t reserved2[12];  // 0
};
static_assert(offsetof(TTaskInfo, defined) == 4);
static_assert(offsetof(TTaskInfo, nameLength) == 24);
static_assert(offsetof(TTaskInfo, threadId) == 112);
static_assert(sizeof(TTaskInfo) == 128);

// A received signal (`WaitSignal`, `WaitSignalIgnoreOther`,
// `GetSignalWithTimeOut`). The caller clears `status` before the wait.
struct TSignalRecord {
  int32_t signal;
  int32_t status;  // one of the kSignalStatus values below
  int32_t param1;  // the sender's first value
  int32_t param2;  // the sender's second value
};
static_assert(offsetof(TSignalRecord, status) == 4);
static_assert(offsetof(TSignalRecord, param1) == 8);
static_assert(offsetof(TSignalRecord, param2) == 12);
static_assert(sizeof(TSignalRecord) == 16);

// `status` after a wait. Without a signal, anything but kSignalStatusTimedOut
// is a failed wait.
inline constexpr int32_t kSignalStatusTimedOut = 1;
inline constexpr int32_t kSignalStatusReceived = 2;
inline constexpr int32_t kSignalStatusNotATask = 3;    // the caller is not a task
inline constexpr int32_t kSignalStatusTerminated = 4;  // the task is asked to end

// The pattern of `RemoveSignals`: pending signals of `task` numbered `signal`.
struct TSignalPattern {
  int32_t task;
  int32_t signal;
  int32_t reserved;  // 0
};
static_assert(sizeof(TSignalPattern) == 12);

using TTaskProc = void (*)(void* param);
using TSynchroProc = void (*)(void* object, int32_t value, void* data);
using TFreeResourceProc = void (*)(void* data);
using TSystemProc = void (*)();

// Entry points. Booleans are one byte, as the library declares them.
using TNewTask = int32_t (*)(TTaskProc proc, void* param, const char* name, uint32_t stackSize);
using TGetSignalWithTimeOut = bool (*)(TSignalRecord* record, int32_t timeoutMs);
using TSendSignal = bool (*)(int32_t task, int32_t signal, int32_t param1, uint8_t urgent, int32_t param2);
using TTerminateEx = bool (*)(int32_t task);
using TTerminated = bool (*)();
using TTerminateAll = void (*)();
using TGetTaskCount = int32_t (*)();
using TGetTaskHandle = int32_t (*)();
using TReGetSignal = bool (*)(const TSignalRecord* record);
using TWaitSignal = bool (*)(int32_t signal, TSignalRecord* record, int32_t timeoutMs);
using TWaitSignalIgnoreOther = TWaitSignal;
using TGetTaskErrorInfo = int32_t (*)(int32_t task, char* buffer, int32_t size);
using TGetTimeFromSwitch = uint32_t (*)();
using TGetTaskRunTime = uint32_t (*)(int32_t task);
using TGetTaskInfo = const TTaskInfo* (*)(int32_t task);
using TGetAllTasks = int32_t (*)(int32_t* ids, int32_t capacity);
using TRemoveSignals = void (*)(const void* pattern, int32_t length);
using TFindTaskByComment = int32_t (*)(const char* name);
using TCheckStackOverflow = bool (*)();
using TRegisterFreeResourceProc = void (*)(TFreeResourceProc proc, void* data);
using TGetTickCountEx = uint32_t (*)();
using TGetSystemSleepTime = uint32_t (*)();
using TSetSystemProc = void (*)(TSystemProc proc);
using TSetNoSwitchMode = void (*)(bool value);
using TGetNoSwitchMode = bool (*)();
using TCreateThreadVar = int32_t (*)();
using TSetThreadVar = void (*)(int32_t index, void* value);
using TGetThreadVar = void* (*)(int32_t index);
using TSetCurrentSwitchTimeMaximum = void (*)(uint32_t ms);
using TStopSleeping = void (*)(int32_t task);
using TGetSignalExistsHandle = THandle (*)();
using TInitializeFinalizeProc = void (*)();
using TIsInitializeFinalize = bool (*)();
using TRunSynchroProc = void (*)(void* object, int32_t value, bool runNow, bool unique, TSynchroProc proc,
                                 void* data);
using TExecuteSynchroProcs = int32_t (*)();
using TObjectDestroied = void (*)(void* object);
using TIsInTrustedThread = bool (*)();
using TSetCurrentThreadAsNewTask0 = int32_t (*)(const char* name);
using TRunSynchroProcCompat = void (*)(void* object, int32_t value, TSynchroProc proc, void* data);
using TSetWatchdogTimeout = void (*)(uint32_t ms);
using TPrintAllStacks = void (*)();

struct TExportName {
  const char* name;
  bool required;
};

// The entry points in binding order; the last four may be missing.
// `PrintAllStacks` is not among them: it is looked up when needed.
inline constexpr TExportName kExports[] = {
    {"NewTask", true},
    {"GetSignalWithTimeOut", true},
    {"SendSignal", true},
    {"TerminateEx", true},
    {"Terminated", true},
    {"TerminateAll", true},
    {"GetTaskCount", true},
    {"GetTaskHandle", true},
    {"ReGetSignal", true},
    {"WaitSignal", true},
    {"WaitSignalIgnoreOther", true},
    {"GetTaskErrorInfo", true},
    {"GetTimeFromSwitch", true},
    {"GetTaskRunTime", true},
    {"GetTaskInfo", true},
    {"GetAllTasks", true},
    {"RemoveSignals", true},
    {"FindTaskByComment", true},
    {"CheckStackOverflow", true},
    {"RegisterFreeResourceProc", true},
    {"GetTickCountEx", true},
    {"GetSystemSleepTime", true},
    {"SetSystemIdleProc", true},
    {"SetSystemSynchroProc", true},
    {"SetNoSwitchMode", true},
    {"GetNoSwitchMode", true},
    {"CreateThreadVar", true},
    {"SetThreadVar", true},
    {"GetThreadVar", true},
    {"SetCurrentSwitchTimeMaximum", true},
    {"StopSleeping", true},
    {"GetSignalExistsHandle", true},
    {"ExtEnterInitializeFinalize", true},
    {"ExtLeaveInitializeFinalize", true},
    {"IsInitializeFinalize", true},
    {"RunSynchroProc", true},
    {"ExecuteSynchroProcs", true},
    {"ObjectDestroied", true},
    {"IsInTrustedThread", false},
    {"SetCurrentThreadAsNewTask0", false},
    {"RunSynchroProcCompat", false},
    {"SetWatchdogTimeout", false},
};
static_assert(std::size(kExports) == 42);

inline constexpr const char* kPrintAllStacks = "PrintAllStacks";

}  // namespace qx::tasklib
