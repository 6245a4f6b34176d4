// Small helpers the reference framework's blob and event units share: how
// they refuse, log, keep the error library's state across a clean-up and
// hold the provider section. Internal to src/reference; not for hosts.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "foundation/errorsLib.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "reference/referent.h"

namespace qx::refimpl {

// Reports a refusal and, when the error library lets the report return,
// raises it: the refused change must not happen either way.
[[noreturn]] inline void Refuse(int32_t code, std::string_view format, ArrayOfConst args) {
  ProcessFormatError(code, format, args);
  throw EBaseReferentException(code, Format(format, args));
}

// A record on a log channel, made only when the error library wants it.
inline void LogChannel(int32_t channel, std::string_view format, ArrayOfConst args = {}) {
  if (NeedProcessForCode(channel)) ProcessFormatError(channel, format, args);
}

// The class name and message of the exception being handled.
inline void HandledException(std::string& className, std::string& message) {
  try {
    throw;
  } catch (const Exception& e) {
    className = e.ClassName();
    message = e.Message();
  } catch (...) {
    className = "Exception";
    message = GetExceptionMessage();
  }
}

// Logs the exception being handled on channel 33 as `format` with its class
// and message (and `leading` values before them).
inline void LogHandled(std::string_view format, std::vector<std::string> leading = {}) {
  if (!NeedProcessForCode(33)) return;
  std::string className, message;
  HandledException(className, message);
  leading.push_back(className);
  leading.push_back(message);
  std::vector<TVarRec> args;
  for (const std::string& value : leading) args.emplace_back(value);
  ProcessFormatError(33, format, ArrayOfConst(args));
}

// Code 360 "Server %s daemon raised error %s(%s)" for the exception being
// handled, naming the step that raised it.
inline void ReportDaemonError(const std::string& step) {
  std::string className, message;
  HandledException(className, message);
  ProcessFormatError(360, "Server %s daemon raised error %s(%s)", {step, className, message});
}

// Runs `body` with the error library's state saved and put back afterwards.
template <class Body>
void WithSavedErrorState(Body body) {
  std::unique_ptr<TErrorState> state = SaveErrorState();
  try {
    body();
  } catch (...) {
    RestoreErrorState(std::move(state), false);
    throw;
  }
  RestoreErrorState(std::move(state), false);
}

// The collection's provider section, held by the items' table access.
class ProviderSection {
 public:
  explicit ProviderSection(TReferentCollection& collection) : section_(collection.ProviderSection()) {
    EnterTCS(section_, -1, false, false);
  }
  ~ProviderSection() { LeaveTCS(section_); }
  ProviderSection(const ProviderSection&) = delete;
  ProviderSection& operator=(const ProviderSection&) = delete;

 private:
  TTaskCriticalSection& section_;
};

inline const std::string& LocalStation() {
  return ReferentSettings().localStationName;
}

inline std::string IdentText(const TReferentItem& item) {
  return IntToStr(item.GetIdent());
}

}  // namespace qx::refimpl
