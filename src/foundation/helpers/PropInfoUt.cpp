/*
 * Throws EReadError with the message, giving the header's declaration its body.
 */
#include "foundation/helpers/PropInfoUt.h"

#include "platform/classes/Exceptions.h"

namespace qx {

void RaiseReadError(const std::string& message) { throw EReadError(message); }

}  // namespace qx
