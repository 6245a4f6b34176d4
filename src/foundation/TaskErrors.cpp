// Interim form, until the error framework binds the error library: reports
// are kept in memory, in order, where the tests read them, and nothing asks
// for a raise.
#include "foundation/TaskErrors.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/Format.h"

namespace qx::task_errors {

namespace {

std::mutex gLock;
std::vector<Reported> gReports;
int32_t gCurrentCode = 0;
std::string gCurrentText;

void Record(int32_t code, std::string text) {
  std::lock_guard<std::mutex> guard(gLock);
  gReports.push_back({code, text});
  gCurrentCode = code;
  gCurrentText = std::move(text);
}

}  // namespace

void Report(int32_t code, const std::string& text) {
  Record(code, text);
}

void ReportFormat(int32_t code, std::string_view format, ArrayOfConst args) {
  Record(code, Format(format, args));
}

void ClearSpecials(int32_t code) {
  Record(-code, "ClearErrorSpecials");
}

ProtocolLevel::ProtocolLevel() = default;
ProtocolLevel::~ProtocolLevel() = default;

SavedState::SavedState() : state_(nullptr) {}
SavedState::~SavedState() = default;

void RaiseCurrent() {
  std::lock_guard<std::mutex> guard(gLock);
  throw ReportedError(gCurrentCode, gCurrentText);
}

void RegisterTaskErrors() {
  for (int32_t code : {110, 141, 154}) Record(code, "ExceptError");
  Record(0, "AddIgnoreStackExceptionClassName tTaskTerminate");
}

std::vector<Reported> TakeReports() {
  std::lock_guard<std::mutex> guard(gLock);
  return std::exchange(gReports, {});
}

}  // namespace qx::task_errors
