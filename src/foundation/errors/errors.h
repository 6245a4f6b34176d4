// The error framework through which the libraries log and fail.
//
// A report carries a code, a text (or a format with arguments) and the
// context of the exception being handled, and goes to the maker's error
// library (errorsLib.h), which logs it and may ask for an exception. Codes
// below 100 are log and trace records (the code names a channel); codes of
// 100 and above are errors. A raised framework error is a
// `ProcessErrorException` with the message "OrvelERR(<code>):<text>".
//
// Thread-safety: every routine may be called from any thread. The saved
// exception context (SaveExceptionErrorInfo) belongs to the thread that
// saved it; the trim counter and the descriptors' repeat counts are atomic.
// The library is loaded by the first call; start-up makes that call before
// other threads report.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errorsLib.h"
#include "platform/files/GlobalMemory.h"
#include "platform/processes/Units.h"
#include "foundation/streams/stdtypes.h"

namespace qx {

// A static record per error, declared as writable data where the error is
// reported; its repeat count changes in place.
struct TErrorDescriptor {
  int32_t code;
  // Codes of 100 and above: raise a ProcessErrorException after the report.
  bool raise;
  bool marker1;    // sets efMarker1 in the block
  bool marker2;    // sets efMarker2 in the block
  bool noOSError;  // do not record the thread's last OS error
  // 0: no limit; N: the code is reported N times, then the library is told
  // to stop reporting it.
  std::atomic<uint16_t> repeatCount;
  const char* format;  // its first 255 characters are used
  // 0: derived (a log record below 100, else a limited error with a repeat
  // count, else an error); other values go to the block as they are.
  uint8_t kind;
};

class IProcessErrorData : public virtual IInterface {
 public:
  virtual HGLOBAL GetHandle() const = 0;
  // Attaches a global-memory block, freed with the exception.
  virtual void SetHandle(HGLOBAL handle) = 0;
  virtual int32_t GetInteger() const = 0;
  virtual void SetInteger(int32_t value) = 0;
};

// A framework error. Copies of one raised exception share its attachments,
// which are freed with the last copy.
class ProcessErrorException : public TInterfacedException, public virtual IProcessErrorData {
 public:
  // Message: FormatErrorText(code, text).
  ProcessErrorException(int32_t code, std::string_view text);
  // The same; the extra value is not kept.
  ProcessErrorException(int32_t code, int32_t extraValue, std::string_view text);

  const char* ClassName() const override { return "ProcessErrorException"; }
  int32_t GetErrorCode() const override { return code_; }

  HGLOBAL GetHandle() const override { return handle_.get(); }
  void SetHandle(HGLOBAL handle) override;
  int32_t GetInteger() const override { return integer_; }
  void SetInteger(int32_t value) override { integer_ = value; }

  // An object that lives as long as the exception.
  const std::shared_ptr<void>& OwnedObject() const { return owned_; }
  void SetOwnedObject(std::shared_ptr<void> object) { owned_ = std::move(object); }

 protected:
  struct RawMessage {};
  // The message as it is, without the prefix.
  ProcessErrorException(int32_t code, std::string message, RawMessage);

 private:
  int32_t code_;
  std::shared_ptr<void> handle_;
  int32_t integer_ = 0;
  std::shared_ptr<void> owned_;
};

// A framework error whose code and message are the library's last error.
class LastErrorException : public ProcessErrorException {
 public:
  LastErrorException();
  const char* ClassName() const override { return "LastErrorException"; }
};

// The message of a framework error: a text that begins with the character
// of code 1 is used from its second character on; any other is formatted
// as "OrvelERR(%d):%s" with the code and the text.
std::string FormatErrorText(int32_t code, std::string_view text);

// Reports the code with the text; raises ProcessErrorException only when
// the library asks for it.
void ProcessError(int32_t code, std::string_view text);
// The same with a format and its arguments, which the library formats.
void ProcessFormatError(int32_t code, std::string_view format, ArrayOfConst args);

// Reports or raises as the descriptor says:
//   code below 100: reported when the library processes the code, or
//     always with the raise flag; never raised;
//   100 and above, no raise flag: reported when the library processes the
//     code (the repeat count applies), never raised;
//   100 and above with the raise flag: always reported, then raised.
void ProcessErrorDescriptor(TErrorDescriptor& descriptor, ArrayOfConst args = {});
// The same; the extra value reaches the exception's constructor and is dropped.
void ProcessErrorDescriptorEx(TErrorDescriptor& descriptor, ArrayOfConst args, int32_t extraValue);

// IgnoreError / ExceptError for each code, in order.
void IgnoreErrors(std::initializer_list<int32_t> codes);
void ExceptErrors(std::initializer_list<int32_t> codes);

// Writes a raw line to the library's log.
void LogString(uint8_t level, std::string_view text);

// Keeps the exception being handled for this thread's next report (which a
// code of 100 or above then carries), when nothing is kept yet. Called just
// before a handler or callback runs from inside an exception handler.
// `depth` is kept for callers; the caller's address identifies the place.
// Never raises.
void SaveExceptionErrorInfo(int depth, bool captureOSError);

// A copy of the library's block of this thread that also keeps the
// exception being handled alive.
struct TErrorState {
  std::vector<uint8_t> block;
  std::exception_ptr exception;
};
std::unique_ptr<TErrorState> SaveErrorState();
// Copies the state back over the library's block and frees it; with
// `reRaise`, raises the kept exception (when there is one). Without it the
// exception being handled stays what it is: C++ restores it by itself once
// nested handlers end.
void RestoreErrorState(std::unique_ptr<TErrorState> state, bool reRaise);

// The class name (through IInterfacedException when offered) compared with
// `name` without regard to ASCII case. Null gives false.
bool ExceptionClassNameIs(const Exception* object, std::string_view name);

// The message of the exception being handled; "Unknown exception" when it
// has none that can be read.
std::string GetExceptionMessage();

// The unit's entry: its shut-down releases the library (DoneErrorsLibrary).
extern const UnitEntry errorsUnit;

}  // namespace qx
