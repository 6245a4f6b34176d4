// The lower-case text form of a GUID that the reference framework stores.
// Safe from any thread.
#pragma once

#include <string>

#include "platform/Guid.h"

namespace qx {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 characters, lower-case
// digits, the three leading fields as numbers, then the eight bytes in order.
std::string GuidToText(const TGUID& guid);

}  // namespace qx
