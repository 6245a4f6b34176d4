/*
 * Checks the wrap-aware tick arithmetic against fixed pairs of counts, and the real tick count
 * against a sleep.
 */
#include "TickCount.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx {
namespace {

TEST(TickCount, DifferencesAndTimeOutsAcrossTheWrap) {
  struct Case {
    uint32_t start, now;
    int32_t timeout;
    uint32_t difference;
    bool passed;
  };
  // Across the wrap, 0xFFFFFF00 to 0x10 is 0x100 + 0x10 = 0x110 = 272 ms, above 200 and below 300;
  // a difference of 0x80000000 or more reads as negative once cast to int32, so it never passes.
  const Case cases[] = {
      {1000, 1500, 400, 500, true},
      {1000, 1500, 500, 500, false},  // only above the time-out
      {0xFFFFFF00u, 0x00000010u, 200, 0x110, true},
      {0xFFFFFF00u, 0x00000010u, 300, 0x110, false},
      {0xFFFFFFFFu, 0, 0, 1, true},
      {1000, 1000, 0, 0, false},
      {1000, 999, 0, 0xFFFFFFFFu, false},          // a count before the start reads as negative
      {0, 0x7FFFFFFFu, -1, 0x7FFFFFFFu, false},    // -1: no limit
      {0, 0x80000000u, 1000, 0x80000000u, false},  // beyond half the range: negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.now << " / " << c.timeout);
    EXPECT_EQ(c.difference, TickDifference(c.start, c.now));
    EXPECT_EQ(c.passed, TimeoutPassed(c.start, c.now, c.timeout));
  }
}

TEST(TickCount, CountsMilliseconds) {
  const uint32_t start = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint32_t elapsed = TickDifference(start, GetTickCount());
  // 29 allows one tick of slack under the 30 ms sleep; 2000 only catches a grossly wrong count.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 2000u);
}

}  // namespace
}  // namespace qx
