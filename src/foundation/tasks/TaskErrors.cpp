/*
 * Reads the error library's current error block on this thread and throws it as
 * ProcessErrorException, and registers the task unit's raising codes and termination exception
 * class.
 */
#include "foundation/tasks/TaskErrors.h"

#include <cstring>

namespace qx::task_errors {

void RaiseCurrent() {
  const auto* block = static_cast<const uint8_t*>(GetErrorInfoPtr());
  int32_t code;
  std::memcpy(&code, block + kLibCodeOffset, sizeof code);
  const auto* text = reinterpret_cast<const TShortString*>(block + kLibTextOffset);
  throw ProcessErrorException(code, text->str());
}

void RegisterTaskErrors() {
  ExceptErrors({110, 141, 154});
  AddIgnoreStackExceptionClassName("tTaskTerminate");
}

}  // namespace qx::task_errors
