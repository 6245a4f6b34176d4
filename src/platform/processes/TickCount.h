// Elapsed times and time-outs measured with the 32-bit millisecond tick
// count (GetTickCount).
//
// The count wraps to 0 about every 49.7 days, so elapsed times are always the
// unsigned difference of two counts, never a comparison of counts. Safe from
// any thread.
#pragma once

#include <cstdint>

#include "platform/text/DateTime.h"  // GetTickCount

namespace qx {

// Milliseconds from `start` to `now`, across a wrap of the count.
constexpr uint32_t TickDifference(uint32_t start, uint32_t now) {
  return now - start;
}

// Whether a time-out of `timeoutMs` has passed from `start` to `now`: never
// for a negative time-out (no limit); otherwise when the difference, read as a
// signed number, is above it.
constexpr bool TimeoutPassed(uint32_t start, uint32_t now, int32_t timeoutMs) {
  return timeoutMs >= 0 && static_cast<int32_t>(TickDifference(start, now)) > timeoutMs;
}

}  // namespace qx
