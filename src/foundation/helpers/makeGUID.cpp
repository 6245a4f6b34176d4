/*
 * Formats a newly created GUID as braced upper-case text.
 */
#include "foundation/helpers/makeGUID.h"

#include "platform/text/Guid.h"

namespace qx {

std::string TMakeGUID::NewGUIDString() { return GUIDToString(CreateGUID()); }

}  // namespace qx
