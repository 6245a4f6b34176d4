// The lower-case text form of a GUID that the reference framework stores.
// Safe from any thread.
#pragma once

#include <string>

#include "platform/text/Guid.h"
#include "platform/processes/Units.h"

namespace qx {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 characters, lower-case
// digits, the three leading fields as numbers, then the eight bytes in order.
std::string GuidToText(const TGUID& guid);

// The unit has no start-up or shut-down work; its entry keeps its place in
// the start-up order.
extern const UnitEntry guidfuncUnit;

}  // namespace qx
