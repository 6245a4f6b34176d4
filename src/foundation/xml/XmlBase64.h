// Base64 for byte data kept in XML text.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The standard Base64 text of `size` bytes ("=" padding). With a line length
// (rounded down to a multiple of 4) above 0, CR LF follows every that many
// characters, the last full line included. A negative length counts as 0;
// a negative size raises XmlLibException "Bad binary data size: %d".
std::string BinaryToBase64(const void* data, int32_t size, int32_t lineLength);

// The bytes of a Base64 text. Every byte up to space (blanks, CR, LF) is
// ignored. Raises XmlLibException "Bad Base64 format" for a length that is
// not a multiple of 4 or a character outside the alphabet. A group with "="
// in its middle leaves "*" bytes where its missing bytes would be.
std::string Base64ToBinary(std::string_view text);

}  // namespace qx
