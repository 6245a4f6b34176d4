/*
 * Builds the operating system's error message from an errno code and the system's text for it, and
 * raises it as EOSError.
 */
#include "OSError.h"

#include "Files.h"
#include "platform/text/Format.h"

namespace qx {

std::string OSErrorMessage(int code) {
  return Format("System Error.  Code: %d.\n%s", {code, SysErrorMessage(code)});
}

void RaiseOSError(int code) {
  throw EOSError(OSErrorMessage(code));
}

}  // namespace qx
