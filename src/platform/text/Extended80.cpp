/*
 * Converts between an IEEE double and the 10-byte extended layout by bit manipulation alone.
 * DoubleToExtended splits the double into sign, exponent and fraction, rebiases the exponent,
 * makes the integer bit explicit and hands the pieces to Pack. Pack writes the mantissa
 * little-endian, then sign and exponent. ExtendedToDouble reads the same layout back and leaves
 * rounding, overflow and underflow to the double conversion and ldexp.
 */
#include "Extended80.h"

#include <bit>
#include <cmath>

namespace qx {
namespace {

constexpr int kDoubleBias = 1023;
constexpr int kExtendedBias = 16383;
constexpr uint16_t kMaxExponent = 0x7FFF;
// The extended format stores the leading integer bit that a double leaves implicit.
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;

TExtended80 Pack(bool negative, uint16_t exponent, uint64_t mantissa) {
  TExtended80 bytes{};
  // Mantissa bytes 0..7 go least significant first.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(mantissa >> (8 * i));
  const uint16_t top = static_cast<uint16_t>((negative ? 0x8000 : 0) | exponent);
  bytes[8] = static_cast<uint8_t>(top);
  bytes[9] = static_cast<uint8_t>(top >> 8);
  return bytes;
}

}  // namespace

TExtended80 DoubleToExtended(double value) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  // Infinity or NaN: the all-ones exponent maps to 0x7FFF; the 52-bit fraction is shifted into
  // bits 62..11, so a NaN's payload is kept.
  if (exponent == 0x7FF) return Pack(negative, kMaxExponent, kIntegerBit | fraction << 11);
  // Rebias: 1.0 has double exponent 1023, which becomes 1023 - 1023 + 16383 = 16383.
  if (exponent != 0)
    return Pack(negative, static_cast<uint16_t>(exponent - kDoubleBias + kExtendedBias),
                kIntegerBit | fraction << 11);
  if (fraction == 0) return Pack(negative, 0, 0);
  // A subnormal double is fraction * 2^-1074; the extended form has the
  // exponent range to hold it normalised.
  const int top = 63 - std::countl_zero(fraction);
  return Pack(negative, static_cast<uint16_t>(top - 1074 + kExtendedBias), fraction << (63 - top));
}

double ExtendedToDouble(const TExtended80& bytes) {
  uint64_t mantissa = 0;
  // Bytes 7 down to 0 rebuild the little-endian mantissa.
  for (int i = 7; i >= 0; --i) mantissa = mantissa << 8 | bytes[i];
  const uint16_t top = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
  const bool negative = (top & 0x8000) != 0;
  const int exponent = top & kMaxExponent;
  double magnitude;
  if (exponent == kMaxExponent) {
    // A NaN keeps the top 52 payload bits; bit 51 is forced on so the result is a NaN even when
    // the kept payload bits are all zero.
    const uint64_t payload = (mantissa & ~kIntegerBit) >> 11;
    magnitude = (mantissa & ~kIntegerBit) == 0
                    ? HUGE_VAL
                    : std::bit_cast<double>(uint64_t{0x7FF} << 52 | payload | uint64_t{1} << 51);
  } else {
    // value = mantissa * 2^(exponent - bias - 63); exponent 0 is the
    // denormal range, scaled as exponent 1. ldexp overflows to infinity.
    const int scale = (exponent == 0 ? 1 : exponent) - kExtendedBias - 63;
    // For 1.0 (mantissa 2^63, exponent 16383) the scale is -63, and ldexp gives 1.0.
    magnitude = std::ldexp(static_cast<double>(mantissa), scale);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace qx
