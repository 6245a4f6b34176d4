// Stand-in for the maker's error-processing and logging library: a shared
// library exporting the library's entry points by name, with the behaviour
// the error framework relies on.
//
// It keeps a set of ignored codes (NeedProcessForCode answers false for
// them) and a set of excepted codes (the raise flag it answers), a log in
// memory (and in a file when HALVEX32_LOG or SetLogFileInfo names one), the
// log-file interfaces 0 to 5, the class names whose stack it does not record,
// and per thread its error-information block, last error, protocol depth and
// no-OS mode. Test-only entry points (HxTest...) show what it recorded and
// set its answers.
//
// Built in variants: HALVEX32_VERSION is the version it behaves as (19 on:
// it formats the full text into the block; 20 on: it takes the block's
// silence request), and HALVEX32_NO_<entry> leaves an entry point out.
//
// Every entry point may be called from any thread; shared state is under one
// lock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/text/Format.h"
#include "platform/classes/Interfaced.h"
#include "platform/text/StrUtils.h"

#ifndef HALVEX32_VERSION
#define HALVEX32_VERSION 20
#endif

#define HX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qx::tNewErrorInfo;
using qx::TShortString;

constexpr int32_t kVersion = HALVEX32_VERSION;
constexpr size_t kMaxRecords = 256;
constexpr size_t kMaxLines = 10000;
constexpr long kMaxLogFileSize = 4 * 1024 * 1024;
constexpr int kLogFileSlots = 6;

// The library's own block, per thread.
constexpr int32_t kLibraryBlockSize = 512;
static_assert(kLibraryBlockSize >= static_cast<int32_t>(qx::kLibBlockMinSize));

struct TRecord {
  tNewErrorInfo block;  // as the framework handed it over
  std::string text;     // the text the library made of it
};

struct TState {
  std::mutex mutex;
  std::set<int32_t> ignored;
  std::set<int32_t> excepted;
  std::set<std::string> ignoredStackClasses;
  std::deque<TRecord> records;
  int32_t recordCount = 0;
  std::deque<std::string> log;
  std::deque<std::string> trace;
  std::string logFile;
  bool logFileRead = false;
  qx::IInterface* logFiles[kLogFileSlots] = {};
  int32_t raiseAnswer = -1;
  bool checkMemory = false;
  std::string returned;  // the text behind the last test-only answer
};

TState& State() {
  static TState state;
  return state;
}

struct TThreadState {
  uint8_t block[kLibraryBlockSize];
  int32_t lastError;
  TShortString lastErrorMessage;
  int32_t protocolDepth;
  int32_t noOSMode;
};
thread_local TThreadState threadState;
// Codes of 100 and above reported inside the open protocol levels.
thread_local std::vector<int32_t> errorsInStack;

template <class T>
void Bounded(std::deque<T>& items, T item, size_t limit) {
  items.push_back(std::move(item));
  if (items.size() > limit) items.pop_front();
}

void Trace(TState& s, std::string call) {
  Bounded(s.trace, std::move(call), kMaxLines);
}

std::string& LogFileName(TState& s) {
  if (!s.logFileRead) {
    s.logFileRead = true;
    if (const char* name = std::getenv("HALVEX32_LOG")) s.logFile = name;
  }
  return s.logFile;
}

void WriteLine(TState& s, std::string line) {
  const std::string& file = LogFileName(s);
  if (!file.empty()) {
    if (FILE* f = std::fopen(file.c_str(), "ae")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  Bounded(s.log, std::move(line), kMaxLines);
}

std::string Indent() {
  return std::string(static_cast<size_t>(std::max(threadState.protocolDepth, 0)) * 2, ' ');
}

std::string FormatText(const std::string& format, const qx::TVarRec* args, int32_t high) {
  if (!args || high < 0) return format;
  try {
    return qx::Format(format, std::span<const qx::TVarRec>(args, static_cast<size_t>(high) + 1));
  } catch (...) {
    return format;  // a report never fails because of its arguments
  }
}

void SetLogFileSlot(TState& s, int index, qx::IInterface* logFile) {
  if (logFile) logFile->_AddRef();
  if (s.logFiles[index]) s.logFiles[index]->_Release();
  s.logFiles[index] = logFile;
}

void Process(tNewErrorInfo* block, bool* raise, void* libraryBlock, const qx::TVarRec* args, int32_t high) {
  if (raise) *raise = false;
  if (!block || block->size != qx::kErrorInfoSize) return;
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const int32_t code = block->code;
  Trace(s, "ProcessFormatErrorRec(" + qx::IntToStr(code) + ")");
  const bool need = !s.ignored.count(code);
  const std::string text = FormatText(block->text.str(), args, high);
  Bounded(s.records, TRecord{*block, text}, kMaxRecords);
  ++s.recordCount;

  block->libraryTextLength = 0;
  if (kVersion >= 19) {
    block->libraryTextLength = static_cast<int32_t>(std::min<size_t>(text.size(), qx::kLibraryTextMax));
    std::memcpy(block->libraryText, text.data(), static_cast<size_t>(block->libraryTextLength));
  }
  auto* library = static_cast<uint8_t*>(libraryBlock ? libraryBlock : threadState.block);
  reinterpret_cast<TShortString*>(library + qx::kLibTextOffset)->Assign(text);
  library[qx::kLibRaiseOffset] = need ? 1 : 0;
  std::memcpy(library + qx::kLibCodeOffset, &code, sizeof code);

  if (code >= 100) {
    threadState.lastError = code;
    threadState.lastErrorMessage.Assign(text);
    if (threadState.protocolDepth > 0) errorsInStack.push_back(code);
  }
  if (need) {
    std::string line = Indent() + qx::IntToStr(code) + " " + text;
    if (block->exceptionText.length > 0) line += " [" + block->exceptionText.str() + "]";
    WriteLine(s, std::move(line));
  }
  if (raise) *raise = s.raiseAnswer >= 0 ? s.raiseAnswer != 0 : s.excepted.count(code) != 0;
  if (kVersion >= 20 && block->silenceAfterThis == 1) s.ignored.insert(code);
}

void CodeCall(const char* name, int32_t code, void (*change)(TState&, int32_t)) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, std::string(name) + "(" + qx::IntToStr(code) + ")");
  change(s, code);
}

void Log(const std::string& line) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  WriteLine(s, Indent() + line);
}

// The kept lines as one text, each ended by a line break.
const char* Lines(std::deque<std::string> TState::*lines) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.returned.clear();
  for (const std::string& line : s.*lines) s.returned += line + "\n";
  return s.returned.c_str();
}

}  // namespace

HX_EXPORT bool NeedProcessForCode(int32_t code) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return !s.ignored.count(code);
}

HX_EXPORT void SetPlaceInfo(const char* place) {
  Log(std::string("Place: ") + (place ? place : ""));
}
HX_EXPORT void PrintExecutionStack(uint8_t /*level*/) {
  Log("Execution stack is not recorded");
}
HX_EXPORT void PrintExecutionStackEx(uint8_t /*level*/, const char* title) {
  Log(std::string(title ? title : "") + ": execution stack is not recorded");
}
HX_EXPORT void SetTranslateProc(void* /*translate*/) {}
HX_EXPORT void SetErrorCallback(void* /*callback*/) {}

HX_EXPORT void ProcessErrorRec(tNewErrorInfo* block, bool* raise, void* libraryBlock) {
  Process(block, raise, libraryBlock, nullptr, -1);
}

HX_EXPORT void ProcessFormatErrorRec(tNewErrorInfo* block, bool* raise, void* libraryBlock,
                                     const qx::TVarRec* args, int32_t high) {
  Process(block, raise, libraryBlock, args, high);
}

HX_EXPORT void TranslateErrorMessage(const char* text, TShortString* result) {
  if (result) result->Assign(text ? text : "");
}

HX_EXPORT void CutErrorFileIfNeed() {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, "CutErrorFileIfNeed");
  const std::string& file = LogFileName(s);
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "re")) {
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    if (size > kMaxLogFileSize) std::fclose(std::fopen(file.c_str(), "we"));
  }
}

HX_EXPORT void OutStringToLog(uint8_t level, const char* text) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, "OutStringToLog(" + qx::IntToStr(level) + ")");
  WriteLine(s, text ? text : "");
}

HX_EXPORT void IgnoreError(int32_t code) {
  CodeCall("IgnoreError", code, [](TState& s, int32_t c) { s.ignored.insert(c); });
}
HX_EXPORT void ExceptError(int32_t code) {
  CodeCall("ExceptError", code, [](TState& s, int32_t c) { s.excepted.insert(c); });
}
HX_EXPORT void ClearErrorSpecials(int32_t code) {
  CodeCall("ClearErrorSpecials", code, [](TState& s, int32_t c) {
    s.ignored.erase(c);
    s.excepted.erase(c);
  });
}

HX_EXPORT void WriteToLogError(int32_t code, const char* text) {
  Log(qx::IntToStr(code) + " " + (text ? text : ""));
}
HX_EXPORT void WriteToLog(const char* text) {
  Log(text ? text : "");
}

HX_EXPORT int32_t LastError() {
  return threadState.lastError;
}
HX_EXPORT void LastErrorMessage(TShortString* result) {
  if (result) *result = threadState.lastErrorMessage;
}

HX_EXPORT void EnterProtocolStack() {
  if (threadState.protocolDepth++ == 0) errorsInStack.clear();
}
HX_EXPORT void LeaveProtocolStack() {
  if (threadState.protocolDepth > 0) --threadState.protocolDepth;
}

HX_EXPORT bool NoOSMode() {
  return threadState.noOSMode > 0;
}
HX_EXPORT void EnterNoOSMode() {
  ++threadState.noOSMode;
}
HX_EXPORT void LeaveNoOSMode() {
  if (threadState.noOSMode > 0) --threadState.noOSMode;
}
HX_EXPORT int32_t GetNoOSMode() {
  return threadState.noOSMode;
}
HX_EXPORT void GetNoOSComments(TShortString* result) {
  if (result) result->length = 0;
}

HX_EXPORT void SendSysErrorInfo(int32_t value1, int32_t value2, const TShortString* text) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, "SendSysErrorInfo(" + qx::IntToStr(value1) + "," + qx::IntToStr(value2) + "," +
               (text ? text->str() : std::string()) + ")");
}

HX_EXPORT void SetCheckMemoryInfo(bool check) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.checkMemory = check;
}

HX_EXPORT int32_t ErrorsInStack() {
  return threadState.protocolDepth > 0 ? static_cast<int32_t>(errorsInStack.size()) : 0;
}
HX_EXPORT int32_t ErrorInStackPos(int32_t code) {
  if (threadState.protocolDepth == 0) return -1;
  const auto it = std::find(errorsInStack.begin(), errorsInStack.end(), code);
  return it == errorsInStack.end() ? -1 : static_cast<int32_t>(it - errorsInStack.begin());
}

HX_EXPORT void* GetErrorInfoPtr() {
  return threadState.block;
}
HX_EXPORT int32_t GetErrorInfoSize() {
  return kLibraryBlockSize;
}

#ifndef HALVEX32_NO_InitErrorInfo
// Clears the block as the framework's InitNewErrorInfo does: every field
// but code and text.
HX_EXPORT void InitErrorInfo(tNewErrorInfo* block) {
  if (!block) return;
  const int32_t code = block->code;
  const TShortString text = block->text;
  std::memset(static_cast<void*>(block), 0, sizeof *block);
  block->size = qx::kErrorInfoSize;
  block->code = code;
  block->text = text;
}
#endif

HX_EXPORT void SetLogFileInfo(const char* fileName) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.logFileRead = true;
  s.logFile = fileName ? fileName : "";
}

#ifndef HALVEX32_NO_SetLogFileInterface
HX_EXPORT void SetLogFileInterface(uint8_t index, qx::IInterface* logFile) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, "SetLogFileInterface(" + qx::IntToStr(index) + "," + (logFile ? "set" : "nil") + ")");
  if (index < kLogFileSlots) SetLogFileSlot(s, index, logFile);
}
#endif

HX_EXPORT void AddIgnoreStackExceptionClassName(const char* className) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, std::string("AddIgnoreStackExceptionClassName(") + (className ? className : "") + ")");
  if (className) s.ignoredStackClasses.insert(qx::UpperCase(className));
}

#ifndef HALVEX32_NO_DLLVersion
HX_EXPORT int32_t DLLVersion() {
  return kVersion;
}
#endif

#ifndef HALVEX32_NO_DONEDLL
HX_EXPORT void DONEDLL() {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  Trace(s, "DONEDLL");
  for (int i = 0; i < kLogFileSlots; ++i) SetLogFileSlot(s, i, nullptr);
}
#endif

#ifndef HALVEX32_NO_LowGetStack
HX_EXPORT int32_t LowGetStack(void** /*frames*/, int32_t /*maxFrames*/) {
  return 0;
}
#endif

HX_EXPORT void DecodeStackToStreamIntf(void** /*frames*/, int32_t /*count*/, void* /*stream*/) {}

// ---- Test-only entry points ----

// Forgets everything recorded and every code setting.
HX_EXPORT void HxTestReset() {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.ignored.clear();
  s.excepted.clear();
  s.ignoredStackClasses.clear();
  s.records.clear();
  s.recordCount = 0;
  s.log.clear();
  s.trace.clear();
  s.raiseAnswer = -1;
}

// -1: the raise flag says whether the code is excepted; 0 or 1: that answer.
HX_EXPORT void HxTestSetRaiseAnswer(int32_t answer) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  s.raiseAnswer = answer;
}

// Reports received since the last reset.
HX_EXPORT int32_t HxTestRecordCount() {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return s.recordCount;
}

// The block of the report `index` (counted from the last reset) as it was
// handed over, and the text made of it; false when it is no longer kept.
HX_EXPORT bool HxTestRecord(int32_t index, tNewErrorInfo* block, char* text, int32_t textSize) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  const int32_t first = s.recordCount - static_cast<int32_t>(s.records.size());
  if (index < first || index >= s.recordCount) return false;
  const TRecord& r = s.records[static_cast<size_t>(index - first)];
  if (block) *block = r.block;
  if (text && textSize > 0) std::snprintf(text, static_cast<size_t>(textSize), "%s", r.text.c_str());
  return true;
}

// The calls that changed the library's state, one per line; valid until the
// next test-only call.
HX_EXPORT const char* HxTestTrace() {
  return Lines(&TState::trace);
}

// The log lines, one per line; valid until the next test-only call.
HX_EXPORT const char* HxTestLog() {
  return Lines(&TState::log);
}

HX_EXPORT bool HxTestIgnoresStackOf(const char* className) {
  TState& s = State();
  std::lock_guard lock(s.mutex);
  return className && s.ignoredStackClasses.count(qx::UpperCase(className));
}

HX_EXPORT int32_t HxTestProtocolDepth() {
  return threadState.protocolDepth;
}
