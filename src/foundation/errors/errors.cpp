/*
 * Reports errors through an external errors library. The public entry points pass their return
 * address as the caller and build a tNewErrorInfo block. That block comes either from the thread's
 * saved exception context (codes 100 and above) or is filled fresh. Core then loads the library,
 * hands it the block, logs long texts, counts records toward log trimming, and throws
 * ProcessErrorException with the library's text when the report mode asks. Descriptor reports add
 * kinds, per-code repeat limits and raise requests. SaveErrorState/RestoreErrorState snapshot and
 * restore the library's block together with the current exception.
 */
#include "errors.h"

#include <cstring>

#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {

constexpr std::string_view kErrorTextPrefix = "OrvelERR(%d):%s";
// A text that begins with this mark is passed on without the code prefix.
constexpr char kRawTextMark = '\x01';
constexpr size_t kFullTextThreshold = 256;
constexpr int32_t kTrimAfterRecords = 100;
constexpr int32_t kTrimAfterMilliseconds = 30000;

// How the core ends a report.
enum class TReportMode {
  kRaise,  // always raise after the report
  kNeverRaise,
  kRaiseWhenLibraryAsks,
};

// The exception context kept for the thread's next report.
struct TSavedContext {
  tNewErrorInfo block;
  bool saved;
};
// Each thread has its own context, so a context saved in one thread never feeds another thread's
// report.
thread_local TSavedContext savedContext;

std::atomic<int32_t> recordsSinceTrim{0};
std::atomic<uint32_t> lastTrimTick{0};
std::atomic<bool> trimmedOnce{false};

// The library is asked to trim its log at the first record, after more than
// 100 records, and when 30 s have passed since the last trim.
void CountRecordForTrim() {
  const uint32_t now = GetTickCount();
  // fetch_add returns the previous value; adding 1 counts this record.
  const int32_t records = recordsSinceTrim.fetch_add(1) + 1;
  const bool due = !trimmedOnce.load() || records > kTrimAfterRecords ||
                   static_cast<int32_t>(now - lastTrimTick.load()) > kTrimAfterMilliseconds;
  if (!due) return;
  recordsSinceTrim = 0;
  lastTrimTick = now;
  trimmedOnce = true;
  CutErrorFileIfNeed();
}

// A report of 100 or above carries the thread's saved context when there is
// one, else the exception being handled now.
void PrepareBlock(int32_t code, const void* caller, tNewErrorInfo& block, bool captureOSError) {
  if (code >= 100 && savedContext.saved) {
    block = savedContext.block;
    // The saved exception details are kept, but this report's code replaces the saved one.
    block.code = code;
  } else {
    PrepareErrorInfo(code, caller, block, captureOSError);
  }
}

// Hands the block to the library and raises when the mode says so, with the
// text the library made.
void Core(tNewErrorInfo& block, ArrayOfConst args, TReportMode mode, int32_t extraValue) {
  LoadErrorsLibrary();
  // The context serves only one report; clearing it here stops a later report from reusing it.
  savedContext.saved = false;
  const int32_t code = block.code;
  const bool need = NeedProcessForCode(code);
  const uint32_t features = ErrorsLibraryFeatures();
  // Libraries before version 19 do not keep a text longer than their block.
  std::string fullText;
  if (need && !(features & elfFullText)) {
    try {
      fullText = Format(block.text.str(), args);
    } catch (...) {
      // A format failure just leaves no full text to log.
      fullText.clear();
    }
  }
  const bool libraryRaise = ProcessFormatErrorRec(block, nullptr, args);
  if (need) {
    try {
      // Only texts longer than kFullTextThreshold characters get a separate full-text log line.
      if (fullText.size() > kFullTextThreshold)
        LogString(0, "Full text for " + IntToStr(code) + ": " + fullText);
      CountRecordForTrim();
    } catch (...) {
      // A report never fails because of its own logging.
    }
  }
  if (mode == TReportMode::kNeverRaise || (mode == TReportMode::kRaiseWhenLibraryAsks && !libraryRaise))
    return;

  auto* library = static_cast<uint8_t*>(GetErrorInfoPtr());
  std::string text;
  // The clamp keeps an out-of-range length from reading past the library's text buffer.
  const int32_t length = std::clamp(block.libraryTextLength, 0, kLibraryTextMax);
  if ((features & elfFullText) && length > 0) {
    text.assign(block.libraryText, static_cast<size_t>(length));
  } else {
    const auto* libraryText = reinterpret_cast<const TShortString*>(library + kLibTextOffset);
    text = libraryText->str();
  }
  library[kLibRaisedOffset] = library[kLibRaiseOffset];
  throw ProcessErrorException(code, extraValue, text);
}

uint8_t DerivedKind(const TErrorDescriptor& descriptor) {
  // An explicit kind wins. Otherwise codes below 100 are log records, and a nonzero repeat count
  // makes the report a limited error.
  if (descriptor.kind != 0) return descriptor.kind;
  if (descriptor.code < 100) return ekLogRecord;
  return descriptor.repeatCount.load() != 0 ? ekLimitedError : ekError;
}

// Counts a report of a limited code down; the last allowed report asks the
// library to stop reporting the code. Returns true for that last report.
bool CountRepeat(TErrorDescriptor& descriptor) {
  uint16_t count = descriptor.repeatCount.load();
  // Decrements only while the count is above 1, retrying when another thread changed it. Trace:
  // 3→2 and 2→1 return false; at 1 the count stays 1, so that report and every later one return
  // true; 0 means no limit and gives false.
  while (count > 1 &&
         !descriptor.repeatCount.compare_exchange_weak(count, static_cast<uint16_t>(count - 1))) {
  }
  return count == 1;
}

[[gnu::noinline]] void ReportDescriptor(TErrorDescriptor& descriptor, ArrayOfConst args, int32_t extraValue,
                                        const void* caller) {
  const int32_t code = descriptor.code;
  tNewErrorInfo block;
  PrepareBlock(code, caller, block, !descriptor.noOSError);
  block.stream = 0;
  block.kind = DerivedKind(descriptor);
  block.text.Assign(descriptor.format ? descriptor.format : "");
  savedContext.saved = false;
  const bool need = NeedProcessForCode(code);
  // A descriptor that neither raises nor interests the library produces nothing.
  if (!descriptor.raise && !need) return;
  const bool raisingError = descriptor.raise && code >= 100;
  const uint32_t features = ErrorsLibraryFeatures();
  // A library without silence requests is instead told up front that this code raises.
  if (raisingError && !(features & elfSilenceRequest)) ExceptError(code);
  if (code >= 100 && need && CountRepeat(descriptor)) {
    if (features & elfSilenceRequest)
      block.silenceAfterThis = 1;
    else
      IgnoreError(code);
  }
  block.flags = static_cast<uint8_t>(efFromDescriptor | (descriptor.marker1 ? efMarker1 : 0) |
                                     (descriptor.marker2 ? efMarker2 : 0));
  Core(block, args, raisingError ? TReportMode::kRaise : TReportMode::kNeverRaise, extraValue);
}

[[gnu::noinline]] void Report(int32_t code, std::string_view text, ArrayOfConst args, const void* caller) {
  tNewErrorInfo block;
  PrepareBlock(code, caller, block, true);
  block.text.Assign(text);
  // Plain reports let the library decide whether to raise.
  block.kind = code >= 100 ? ekError : ekLogRecord;
  Core(block, args, TReportMode::kRaiseWhenLibraryAsks, 0);
}

}  // namespace

ProcessErrorException::ProcessErrorException(int32_t code, std::string_view text)
    : TInterfacedException(FormatErrorText(code, text)), code_(code) {}

ProcessErrorException::ProcessErrorException(int32_t code, int32_t /*extraValue*/, std::string_view text)
    : ProcessErrorException(code, text) {}

ProcessErrorException::ProcessErrorException(int32_t code, std::string message, RawMessage)
    : TInterfacedException(std::move(message)), code_(code) {}

void ProcessErrorException::SetHandle(HGLOBAL handle) {
  // The handle is freed with GlobalFree when the last copy of the exception drops it.
  handle_ = handle ? std::shared_ptr<void>(handle, &GlobalFree) : nullptr;
}

LastErrorException::LastErrorException()
    : ProcessErrorException(LastError(), LastErrorMessage(), RawMessage{}) {}

std::string FormatErrorText(int32_t code, std::string_view text) {
  // "\x01text" gives "text"; any other text gets the prefix with the code.
  if (!text.empty() && text[0] == kRawTextMark) return std::string(text.substr(1));
  const std::string copy(text);
  return Format(kErrorTextPrefix, {code, copy});
}

[[gnu::noinline]] void ProcessError(int32_t code, std::string_view text) {
  // noinline keeps __builtin_return_address(0) pointing at ProcessError's own caller.
  Report(code, text, {}, __builtin_return_address(0));
}

[[gnu::noinline]] void ProcessFormatError(int32_t code, std::string_view format, ArrayOfConst args) {
  Report(code, format, args, __builtin_return_address(0));
}

[[gnu::noinline]] void ProcessErrorDescriptor(TErrorDescriptor& descriptor, ArrayOfConst args) {
  ReportDescriptor(descriptor, args, 0, __builtin_return_address(0));
}

[[gnu::noinline]] void ProcessErrorDescriptorEx(TErrorDescriptor& descriptor, ArrayOfConst args,
                                                int32_t extraValue) {
  ReportDescriptor(descriptor, args, extraValue, __builtin_return_address(0));
}

void IgnoreErrors(std::initializer_list<int32_t> codes) {
  for (int32_t code : codes) IgnoreError(code);
}

void ExceptErrors(std::initializer_list<int32_t> codes) {
  for (int32_t code : codes) ExceptError(code);
}

void LogString(uint8_t level, std::string_view text) {
  OutStringToLog(level, std::string(text));
}

[[gnu::noinline]] void SaveExceptionErrorInfo(int /*depth*/, bool captureOSError) {
  // errno is read first, before any later call can change it.
  const int osError = errno;
  // The first context saved wins until a report consumes it, and a context is saved only while an
  // exception is being handled.
  if (savedContext.saved || !std::current_exception()) return;
  try {
    tNewErrorInfo& block = savedContext.block;
    InitNewErrorInfo(block);
    block.code = 0;
    block.text.length = 0;
    block.callerFrame = Address32(__builtin_return_address(0));
    block.osError = captureOSError ? osError : 0;
    FillExceptionInfo(block);
    savedContext.saved = true;
  } catch (...) {
    // Keeping the context is a courtesy to the next report; it never fails.
  }
}

std::unique_ptr<TErrorState> SaveErrorState() {
  auto state = std::make_unique<TErrorState>();
  const auto* block = static_cast<const uint8_t*>(GetErrorInfoPtr());
  state->block.assign(block, block + GetErrorInfoSize());
  state->exception = std::current_exception();
  return state;
}

void RestoreErrorState(std::unique_ptr<TErrorState> state, bool reRaise) {
  if (!state) return;
  const std::exception_ptr exception = std::move(state->exception);
  // At most the current block size is copied back, whatever the size of the snapshot.
  const size_t size = std::min(state->block.size(), static_cast<size_t>(GetErrorInfoSize()));
  std::memcpy(GetErrorInfoPtr(), state->block.data(), size);
  // The snapshot is released before the rethrow, which leaves this function.
  state.reset();
  if (reRaise && exception) std::rethrow_exception(exception);
}

bool ExceptionClassNameIs(const Exception* object, std::string_view name) {
  try {
    // Names are compared ignoring case, and any failure while reading the name counts as no match.
    return object && SameText(ExceptionClassName(*object), name);
  } catch (...) {
    return false;
  }
}

std::string GetExceptionMessage() {
  const THandledException handled = DescribeHandledException();
  return handled.present ? handled.message : "Unknown exception";
}

const UnitEntry errorsUnit = {"errors", nullptr, &DoneErrorsLibrary};

}  // namespace qx
