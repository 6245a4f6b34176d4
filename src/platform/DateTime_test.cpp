/*
 * Checks date-time encoding against fixed points and a full round trip, then formats one fixed
 * moment with several specifier patterns.
 */
#include "DateTime.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(DateTime, EncodeDecode) {
  // Day 0 is 1899-12-30. 1900-01-01 is two days later, and noon adds half a day, giving 2.5.
  EXPECT_DOUBLE_EQ(0.0, EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(2.5, EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}));
  const TDateTimeParts parts{2026, 12, 12, 14, 5, 9, 42};
  const TDateTimeParts back = DecodeDateTime(EncodeDateTime(parts));
  EXPECT_EQ(2026, back.year);
  EXPECT_EQ(12, back.month);
  EXPECT_EQ(12, back.day);
  EXPECT_EQ(14, back.hour);
  EXPECT_EQ(5, back.minute);
  EXPECT_EQ(9, back.second);
  EXPECT_EQ(42, back.millisecond);
}

TEST(DateTime, FormatDateTime) {
  const TDateTime t = EncodeDateTime({2026, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ("20260304050607", FormatDateTime("YYYYMMDDHHNNSS", t));
  EXPECT_EQ("[05:06:07]", FormatDateTime("[HH:NN:SS]", t));
  // After h, mm means minutes (06) rather than the month, and a single h leaves the hour unpadded
  // (5).
  EXPECT_EQ("04/03/26 5:06", FormatDateTime("dd/mm/yy h:mm", t));
  // Quoted text is copied as-is, and zzz pads the milliseconds to three digits: 8 becomes 008.
  EXPECT_EQ("at 008", FormatDateTime("'at' zzz", t));
}

}  // namespace
}  // namespace qx
