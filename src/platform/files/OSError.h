// The operating system's error as an exception: `EOSError` for an errno
// code, with the platform's message "System Error.  Code: %d.\n%s" (the code
// and the system's text for it).
#pragma once

#include <string>

#include "platform/classes/Exceptions.h"

namespace qx {

// The message of the operating system's error exception for `code`.
std::string OSErrorMessage(int code);

// Raises EOSError for `code`.
[[noreturn]] void RaiseOSError(int code);

}  // namespace qx
