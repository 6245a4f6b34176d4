/*
 * Loads the error library once, binds its exports into a table of entry points, and forwards the
 * framework's calls to them. It also fills the error-information block from the exception being
 * handled. A single TBinding holds the file name, load error, module, bound cells and version
 * under one mutex. LoadErrorsLibrary fills it under the lock and then publishes the cells through
 * gBoundCells, which each forwarding call reads through Cell, loading first when it is still null.
 * The block helpers call no entry point and run in the order: clear, code and OS error, exception
 * data.
 */
#include "errorsLib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/classes/Exceptions.h"
#include "platform/text/StrUtils.h"
#include "foundation/streams/stdtypes.h"

namespace qx {

namespace {

// The entry points in binding order. Required ones stop the binding when
// the library lacks them.
enum Entry {
  // The order must match kExports, which is indexed by these values; kEntryCount sizes both
  // arrays.
  eNeedProcessForCode,
  eSetPlaceInfo,
  ePrintExecutionStack,
  ePrintExecutionStackEx,
  eSetTranslateProc,
  eSetErrorCallback,
  eProcessErrorRec,
  eProcessFormatErrorRec,
  eTranslateErrorMessage,
  eCutErrorFileIfNeed,
  eOutStringToLog,
  eIgnoreError,
  eWriteToLogError,
  eExceptError,
  eClearErrorSpecials,
  eWriteToLog,
  eLastError,
  eLastErrorMessage,
  eEnterProtocolStack,
  eLeaveProtocolStack,
  eNoOSMode,
  eEnterNoOSMode,
  eLeaveNoOSMode,
  eGetNoOSMode,
  eGetNoOSComments,
  eSendSysErrorInfo,
  eSetCheckMemoryInfo,
  eErrorsInStack,
  eErrorInStackPos,
  eGetErrorInfoPtr,
  eGetErrorInfoSize,
  eInitErrorInfo,
  eSetLogFileInfo,
  eSetLogFileInterface,
  eAddIgnoreStackExceptionClassName,
  eDLLVersion,
  eDONEDLL,
  eLowGetStack,
  eDecodeStackToStreamIntf,
  kEntryCount
};

struct TExport {
  const char* name;
  bool required;
};

// One row per Entry value, in the same order; the last six are optional and stay null when the
// library lacks them.
constexpr TExport kExports[kEntryCount] = {
    {"NeedProcessForCode", true},
    {"SetPlaceInfo", true},
    {"PrintExecutionStack", true},
    {"PrintExecutionStackEx", true},
    {"SetTranslateProc", true},
    {"SetErrorCallback", true},
    {"ProcessErrorRec", true},
    {"ProcessFormatErrorRec", true},
    {"TranslateErrorMessage", true},
    {"CutErrorFileIfNeed", true},
    {"OutStringToLog", true},
    {"IgnoreError", true},
    {"WriteToLogError", true},
    {"ExceptError", true},
    {"ClearErrorSpecials", true},
    {"WriteToLog", true},
    {"LastError", true},
    {"LastErrorMessage", true},
    {"EnterProtocolStack", true},
    {"LeaveProtocolStack", true},
    {"NoOSMode", true},
    {"EnterNoOSMode", true},
    {"LeaveNoOSMode", true},
    {"GetNoOSMode", true},
    {"GetNoOSComments", true},
    {"SendSysErrorInfo", true},
    {"SetCheckMemoryInfo", true},
    {"ErrorsInStack", true},
    {"ErrorInStackPos", true},
    {"GetErrorInfoPtr", true},
    {"GetErrorInfoSize", true},
    {"InitErrorInfo", true},
    {"SetLogFileInfo", true},
    {"SetLogFileInterface", false},
    {"AddIgnoreStackExceptionClassName", false},
    {"DLLVersion", false},
    {"DONEDLL", false},
    {"LowGetStack", false},
    {"DecodeStackToStreamIntf", false},
};

constexpr const char* kDefaultLibraryName = "libhalvex32.so";

// The mutex guards the name and load error and serialises loading; loaded is also read without the
// lock as the fast check.
struct TBinding {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  std::string name = kDefaultLibraryName;
  TLibraryLoadError loadError;
  HMODULE module = nullptr;
  void* cells[kEntryCount] = {};
  int32_t version = 0;
};

// A function-local static, so the binding is built on first use, whichever start-up code calls
// first.
TBinding& Binding() {
  static TBinding binding;
  return binding;
}

// The bound cells once the library is loaded, null before: the one load an
// entry point's call makes (some callers, the task-aware locks among them,
// call the library on every use).
constinit std::atomic<void* const*> gBoundCells{nullptr};

// The bound entry point; null for an optional one the library lacks.
template <class Fn>
Fn Cell(Entry entry) {
  // Acquire pairs with the release store in LoadErrorsLibrary, so non-null cells are fully written
  // when seen.
  void* const* cells = gBoundCells.load(std::memory_order_acquire);
  if (!cells) [[unlikely]] {
    // LoadErrorsLibrary throws when it fails, so reaching the reload means the cells have been
    // published.
    LoadErrorsLibrary();
    cells = gBoundCells.load(std::memory_order_acquire);
  }
  // An optional entry the library lacks yields a null function pointer; its callers test for that.
  return reinterpret_cast<Fn>(cells[entry]);
}

int32_t VersionOf(void* const (&cells)[kEntryCount]) {
  if (cells[eDLLVersion]) return reinterpret_cast<halvex::IntFn>(cells[eDLLVersion])();
  return cells[eSetLogFileInterface] ? 17 : 15;
}

}  // namespace

void SetErrorsLibraryName(std::string fileName) {
  TBinding& b = Binding();
  std::lock_guard lock(b.mutex);
  b.name = std::move(fileName);
}

std::string ErrorsLibraryName() {
  TBinding& b = Binding();
  std::lock_guard lock(b.mutex);
  return b.name;
}

void LoadErrorsLibrary() {
  TBinding& b = Binding();
  // Double-checked: the unlocked test serves the common loaded case, and the test under the lock
  // stops a thread that waited from loading a second time.
  if (b.loaded.load(std::memory_order_acquire)) return;
  std::lock_guard lock(b.mutex);
  if (b.loaded.load(std::memory_order_relaxed)) return;
  // Cleared so that a failure reported afterwards is this attempt's.
  b.loadError = {};
  HMODULE module = LoadLibrary(b.name, &b.loadError);
  if (!module) throw Exception("Library %s not loaded. Windows error %d.", {b.name, b.loadError.code});
  // A library without a required entry point is let go at once: nothing of
  // it stays bound, and the next call tries again.
  void* cells[kEntryCount] = {};
  // Entries go into a local array first, so b.cells stays untouched until every required one has
  // been found.
  for (int i = 0; i < kEntryCount; ++i) {
    cells[i] = GetProcAddress(module, kExports[i].name);
    if (!cells[i] && kExports[i].required) {
      FreeLibrary(module);
      throw Exception("The procedure entry point %s could not be located in the dynamic library %s.",
                      {kExports[i].name, b.name});
    }
  }
  std::copy(std::begin(cells), std::end(cells), b.cells);
  b.module = module;
  // DLLVersion is called through the newly bound cells before they are published.
  b.version = VersionOf(b.cells);
  // The cells first: a caller that finds the library loaded and returns
  // from here at once must find them.
  gBoundCells.store(b.cells, std::memory_order_release);
  b.loaded.store(true, std::memory_order_release);
}

bool ErrorsLibraryLoaded() {
  return Binding().loaded.load(std::memory_order_acquire);
}

TLibraryLoadError ErrorsLibraryLoadError() {
  TBinding& b = Binding();
  std::lock_guard lock(b.mutex);
  return b.loadError;
}

HMODULE ErrorsLibraryHandle() {
  return ErrorsLibraryLoaded() ? Binding().module : nullptr;
}

int32_t ErrorsLibraryVersion() {
  LoadErrorsLibrary();
  return Binding().version;
}

uint32_t ErrorsLibraryFeatures() {
  LoadErrorsLibrary();
  const TBinding& b = Binding();
  // Example: version 19 with SetLogFileInterface bound gives 1|2 = 3; version 20 adds 4, giving 7.
  return (b.cells[eSetLogFileInterface] ? elfLogFileInterface : 0u) | (b.version >= 19 ? elfFullText : 0u) |
         (b.version >= 20 ? elfSilenceRequest : 0u);
}

void DoneErrorsLibrary() {
  // Shut-down must not load a library that start-up could not load.
  if (!ErrorsLibraryLoaded()) return;
  const TBinding& b = Binding();
  // Reads the cells directly instead of through Cell, so nothing here can start a load.
  if (auto setLogFile = reinterpret_cast<halvex::SetLogFileInterfaceFn>(b.cells[eSetLogFileInterface]))
    for (uint8_t i = 0; i <= 5; ++i) setLogFile(i, nullptr);
  if (auto done = reinterpret_cast<halvex::VoidFn>(b.cells[eDONEDLL])) done();
}

bool NeedProcessForCode(int32_t code) {
  return Cell<halvex::NeedProcessForCodeFn>(eNeedProcessForCode)(code);
}

bool ProcessFormatErrorRec(tNewErrorInfo& block, void* libraryBlock, ArrayOfConst args) {
  const auto process = Cell<halvex::ProcessFormatErrorRecFn>(eProcessFormatErrorRec);
  bool raise = false;
  // The library takes a pointer to the first argument and the highest index: three arguments pass
  // 2, none pass null with -1.
  process(&block, &raise, libraryBlock, args.empty() ? nullptr : &args[0],
          static_cast<int32_t>(args.size()) - 1);
  return raise;
}

void CutErrorFileIfNeed() {
  Cell<halvex::VoidFn>(eCutErrorFileIfNeed)();
}

void OutStringToLog(uint8_t level, const std::string& text) {
  Cell<halvex::OutStringToLogFn>(eOutStringToLog)(level, text.c_str());
}

void IgnoreError(int32_t code) {
  Cell<halvex::CodeFn>(eIgnoreError)(code);
}
void ExceptError(int32_t code) {
  Cell<halvex::CodeFn>(eExceptError)(code);
}
void ClearErrorSpecials(int32_t code) {
  Cell<halvex::CodeFn>(eClearErrorSpecials)(code);
}
int32_t LastError() {
  return Cell<halvex::IntFn>(eLastError)();
}

std::string LastErrorMessage() {
  // Zero-initialised, so a result the library does not write reads as empty.
  TShortString text{};
  Cell<halvex::ShortStringFn>(eLastErrorMessage)(&text);
  return text.str();
}

void EnterProtocolStack() {
  Cell<halvex::VoidFn>(eEnterProtocolStack)();
}
void LeaveProtocolStack() {
  Cell<halvex::VoidFn>(eLeaveProtocolStack)();
}

void SendSysErrorInfo(int32_t value1, int32_t value2, std::string_view text) {
  TShortString s{};
  // A text longer than 255 characters is cut by Assign.
  s.Assign(text);
  Cell<halvex::SendSysErrorInfoFn>(eSendSysErrorInfo)(value1, value2, &s);
}

void* GetErrorInfoPtr() {
  return Cell<halvex::GetErrorInfoPtrFn>(eGetErrorInfoPtr)();
}
int32_t GetErrorInfoSize() {
  return Cell<halvex::IntFn>(eGetErrorInfoSize)();
}

void SetLogFileInterface(uint8_t index, IInterface* logFile) {
  // Cell gives null for this optional entry, so the call is skipped when the library lacks it.
  if (auto set = Cell<halvex::SetLogFileInterfaceFn>(eSetLogFileInterface)) set(index, logFile);
}

void AddIgnoreStackExceptionClassName(const std::string& className) {
  if (auto add = Cell<halvex::TextFn>(eAddIgnoreStackExceptionClassName)) add(className.c_str());
}

// The longMessage and libraryText arrays are not cleared; only their length fields are set to 0.
void InitNewErrorInfo(tNewErrorInfo& block) {
  block.size = kErrorInfoSize;
  block.flags = 0;
  block.reserved = 0;
  block.exceptionText.length = 0;
  block.callerFrame = 0;
  block.exceptionAddress = 0;
  block.osError = 0;
  block.kind = 0;
  block.stream = 0;
  block.longMessageLength = 0;
  block.libraryTextLength = 0;
  block.silenceAfterThis = 0;
}

void PrepareErrorInfo(int32_t code, const void* caller, tNewErrorInfo& block, bool captureOSError) {
  // errno is read first, before any call made here can change it.
  const int osError = errno;
  InitNewErrorInfo(block);
  block.code = code;
  // A log record below 100 takes no OS error and no exception data: for 99 only size, code and the
  // cleared fields are set.
  if (code < 100) return;
  if (captureOSError) block.osError = osError;
  // Outside a handler, exceptionAddress keeps the 0 from the init, unlike the 1 that
  // FillExceptionInfo sets.
  if (!std::current_exception()) return;
  block.callerFrame = Address32(caller);
  FillExceptionInfo(block);
}

void FillExceptionInfo(tNewErrorInfo& block) {
  // Defaults for no exception or an EAbort, set before the early return so those cases keep
  // address 1 and empty texts.
  block.exceptionAddress = 1;
  block.exceptionText.length = 0;
  block.longMessageLength = 0;
  block.libraryTextLength = 0;
  const THandledException handled = DescribeHandledException();
  if (!handled.present || SameText(handled.className, "EAbort")) return;
  block.exceptionAddress = Address32(handled.address);
  block.exceptionText.Assign(handled.message);
  // A 3000-character message gives 255 characters in exceptionText and a longMessageLength of
  // 2048.
  block.longMessageLength = static_cast<int32_t>(std::min<size_t>(handled.message.size(), kLongMessageMax));
  std::memcpy(block.longMessage, handled.message.data(), static_cast<size_t>(block.longMessageLength));
}

// On 64-bit targets the high half is dropped, so two addresses can map to the same value.
uint32_t Address32(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu);
}

const char* ExceptionClassName(const Exception& e) {
  const auto* offered = dynamic_cast<const IInterfacedException*>(&e);
  return offered ? offered->GetClassName() : e.ClassName();
}

THandledException DescribeHandledException() {
  THandledException handled;
  const std::exception_ptr current = std::current_exception();
  if (!current) return handled;
  handled.present = true;
  // Rethrowing the current exception inside a try lets the typed catch clauses identify it; they
  // are tried in order, and anything else gets the fallback text.
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    const auto* offered = dynamic_cast<const IInterfacedException*>(&e);
    handled.className = ExceptionClassName(e);
    handled.message = offered ? offered->GetMessage() : e.Message();
    handled.address = e.ExceptAddr();
  } catch (const std::exception& e) {
    // className stays empty for exceptions that are not framework ones.
    handled.message = e.what();
  } catch (...) {
    handled.message = "Unknown exception";
  }
  return handled;
}

}  // namespace qx
