// GUIDs: creation (CoCreateGuid) and the platform's text form.
//
// Safe for concurrent use from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// A new random GUID (version 4, RFC 4122 variant) from the kernel's random
// source.
TGUID CreateGUID();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 38 characters, upper-case digits,
// the three leading fields as numbers, then the eight bytes in order.
std::string GUIDToString(const TGUID& guid);

}  // namespace qx
