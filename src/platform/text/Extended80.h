// The 10-byte x87 extended float of stored values, converted explicitly to
// and from double so that the bytes are the same on every processor.
//
// Layout (little-endian): 8 bytes of mantissa with an explicit integer bit
// (bit 63), then 2 bytes holding the sign (bit 15) and a 15-bit exponent
// biased by 16383. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace qx {

using TExtended80 = std::array<uint8_t, 10>;

// Exact for every double: zeros keep their sign, subnormals become normal
// extended numbers, infinities and NaNs keep their sign (NaNs their payload).
TExtended80 DoubleToExtended(double value);

// Rounded to the nearest double; values beyond the double range become
// infinities, values below it zeros or subnormals. Any NaN stays a NaN.
double ExtendedToDouble(const TExtended80& bytes);

}  // namespace qx
