/*
 * Creates a new GUID and returns it converted to its text form.
 */
#include "foundation/makeGUID.h"

#include "platform/Guid.h"

namespace qx {

std::string TMakeGUID::NewGUIDString() { return GUIDToString(CreateGUID()); }

}  // namespace qx
