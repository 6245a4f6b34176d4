// The error-framework helpers of the task unit: a protocol level held for a
// scope, and the raise of the error library's current error. Internal to the
// foundation library.
#pragma once

#include "foundation/errors/errors.h"

namespace qx::task_errors {

// A nesting level of the error library's protocol while this lives.
class ProtocolLevel {
 public:
  ProtocolLevel() { EnterProtocolStack(); }
  ~ProtocolLevel() { LeaveProtocolStack(); }
  ProtocolLevel(const ProtocolLevel&) = delete;
  ProtocolLevel& operator=(const ProtocolLevel&) = delete;
};

// Raises ProcessErrorException with the code and text of the error
// library's current error (its block on this thread).
[[noreturn]] void RaiseCurrent();

// The unit's start-up: codes 110, 141 and 154 raise, and the task library's
// termination exception "tTaskTerminate" leaves no stack record.
void RegisterTaskErrors();

}  // namespace qx::task_errors
