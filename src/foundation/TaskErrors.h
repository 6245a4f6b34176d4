// How the task unit reports and fails: the few calls of the error framework
// it makes, in one place. Internal to the foundation library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/VarRec.h"

namespace qx::task_errors {

// Reports a code with a text / a format and arguments; raises only when the
// error library asks for it.
void Report(int32_t code, const std::string& text);
void ReportFormat(int32_t code, std::string_view format, ArrayOfConst args);
// Has the error library forget its special treatment of the code.
void ClearSpecials(int32_t code);

// A nesting level of the error library's protocol while this lives.
class ProtocolLevel {
 public:
  ProtocolLevel();
  ~ProtocolLevel();
  ProtocolLevel(const ProtocolLevel&) = delete;
  ProtocolLevel& operator=(const ProtocolLevel&) = delete;
};

// The error state saved while this lives and restored, without raising, when
// it goes.
class SavedState {
 public:
  SavedState();
  ~SavedState();
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  void* state_;
};

// Raises the framework's exception with the code and text of the error
// library's current error.
[[noreturn]] void RaiseCurrent();

// The unit's start-up: codes 110, 141 and 154 raise, and the task library's
// termination exception leaves no stack record.
void RegisterTaskErrors();

// Interim, until the error framework is in: what was reported, for tests,
// and the exception RaiseCurrent raises.
struct Reported {
  int32_t code;
  std::string text;
};
std::vector<Reported> TakeReports();

class ReportedError : public Exception {
 public:
  ReportedError(int32_t code, const std::string& text) : Exception(text), code_(code) {}
  const char* ClassName() const override { return "ProcessErrorException"; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

}  // namespace qx::task_errors
