/*
 * Raises read errors as EReadError exceptions carrying the given message.
 */
#include "foundation/PropInfoUt.h"

#include "platform/Exceptions.h"

namespace qx {

void RaiseReadError(const std::string& message) { throw EReadError(message); }

}  // namespace qx
