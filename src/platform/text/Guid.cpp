/*
 * Makes random version 4 GUIDs from kernel randomness and writes them in the platform's braced
 * upper-case form. CreateGUID fills 16 bytes with getrandom, packs them big-endian into the
 * fields, then stamps the version and variant bits.
 */
#include "Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/classes/Exceptions.h"

namespace qx {

TGUID CreateGUID() {
  uint8_t bytes[16];
  size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped;
  // EINTR retries, and any other failure throws.
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError("CreateGUID: no random source");
    }
    filled += static_cast<size_t>(n);
  }
  TGUID g;
  g.D1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  // Keeps twelve random bits and sets the top nibble to 4, the version; D4[0] then gets its top
  // two bits set to binary 10, the variant.
  g.D3 = static_cast<uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

std::string GUIDToString(const TGUID& g) {
  // 38 characters plus the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3,
                g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return text;
}

}  // namespace qx
