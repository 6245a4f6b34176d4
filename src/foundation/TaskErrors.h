// The error-framework helpers of the task unit: a protocol level and a saved
// error state held for a scope, and the raise of the error library's current
// error. Internal to the foundation library.
#pragma once

#include <memory>

#include "foundation/errors.h"

namespace qx::task_errors {

// A nesting level of the error library's protocol while this lives.
class ProtocolLevel {
 public:
  ProtocolLevel() { EnterProtocolStack(); }
  ~ProtocolLevel() { LeaveProtocolStack(); }
  ProtocolLevel(const ProtocolLevel&) = delete;
  ProtocolLevel& operator=(const ProtocolLevel&) = delete;
};

// The error state saved while this lives and restored, without raising, when
// it goes.
class SavedState {
 public:
  SavedState() : state_(SaveErrorState()) {}
  ~SavedState() { RestoreErrorState(std::move(state_), false); }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  std::unique_ptr<TErrorState> state_;
};

// Raises ProcessErrorException with the code and text of the error
// library's current error (its block on this thread).
[[noreturn]] void RaiseCurrent();

// The unit's start-up: codes 110, 141 and 154 raise, and the task library's
// termination exception "tTaskTerminate" leaves no stack record.
void RegisterTaskErrors();

}  // namespace qx::task_errors
