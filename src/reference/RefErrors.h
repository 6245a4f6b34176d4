// How the reference framework's units report through the error framework:
// refusals that stop what they refuse, the channel-33 record of a handled
// exception, and the error library's state or protocol level kept around a
// piece of work. Internal to the framework's units.
//
// Thread-safety: as the error framework's own routines; the saved state and
// the protocol level belong to the calling thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/errors.h"
#include "platform/text/VarRec.h"

namespace qx::refErrors {

// Reports the refusal and, when the error library lets the report return,
// raises EBaseReferentException with its code and text: the refused change
// must not happen either way.
[[noreturn]] void Refuse(int32_t code, std::string_view format, ArrayOfConst args);

// The class name and message of the exception being handled.
// REQUIRES: called inside a handler.
struct HandledFailure {
  std::string className;
  std::string message;
};
HandledFailure HandledException();

// Records the exception being handled on channel 33 as `format` with its
// class name and message, when the library wants the channel.
// REQUIRES: called inside a handler.
void LogHandled(std::string_view format);

// The same with `leading` values before the class name and message.
void LogHandled(std::string_view format, std::initializer_list<std::string> leading);

// When the exception being handled is the task library's termination
// ("tTaskTerminate", in any case), tells the error library (SendSysErrorInfo
// with 0, 0 and an empty text) and raises it again: a handler that would go
// on must not keep a task alive that is being ended.
// REQUIRES: called inside a handler.
void PassOnTaskTermination();

// A record on a log channel, made only when the error library wants the
// channel (start-up switches some off).
void LogChannel(int32_t channel, std::string_view format, ArrayOfConst args = {});

// Code 360 "Server %s daemon raised error %s(%s)" for the exception being
// handled, naming the step that raised it. REQUIRES: called inside a handler.
void ReportDaemonError(std::string_view step);

// Runs `body` with the error library's state saved and put back afterwards,
// so that work done inside a handler does not replace the error being
// handled; the body's own exception passes on.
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

// A level of the error library's protocol stack for a scope, so that the
// reports made inside nest.
class ProtocolLevel {
 public:
  ProtocolLevel();
  ~ProtocolLevel();
  ProtocolLevel(const ProtocolLevel&) = delete;
  ProtocolLevel& operator=(const ProtocolLevel&) = delete;
};

}  // namespace qx::refErrors
