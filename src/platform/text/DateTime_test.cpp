#include "DateTime.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

TEST(DateTime, EncodeDecode) {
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
  EXPECT_EQ("04/03/26 5:06", FormatDateTime("dd/mm/yy h:mm", t));
  EXPECT_EQ("at 008", FormatDateTime("'at' zzz", t));
  EXPECT_EQ("04/03/2026 05:06:07", DateTimeToStr(t));
  EXPECT_EQ("04/03/2026", DateTimeToStr(EncodeDate(2026, 3, 4)));
}

// Values outside years 1 to 9999 (or no number at all) have no date: they
// are refused rather than turned into nonsense years.
TEST(DateTime, DecodingRefusesValuesOutsideTheDateRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  for (const double value : {1e300, -1e300, nan, infinity, -infinity, 2958466.0, -693594.0}) {
    EXPECT_THROW(DecodeDateTime(value), EConvertError) << value;
    EXPECT_THROW(FormatDateTime("yyyy-mm-dd", value), EConvertError) << value;
  }
  EXPECT_EQ("0001-01-01 00:00", FormatDateTime("yyyy-mm-dd hh:nn", -693593.0));
  EXPECT_EQ("9999-12-31 12:00", FormatDateTime("yyyy-mm-dd hh:nn", 2958465.5));
}

TEST(DateTime, CheckedEncoders) {
  EXPECT_DOUBLE_EQ(EncodeDateTime({2024, 2, 29, 0, 0, 0, 0}), EncodeDate(2024, 2, 29));
  EXPECT_DOUBLE_EQ(0.5, EncodeTime(12, 0, 0, 0));
  const int badDates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1},   {10000, 1, 1},
                             {2020, 13, 1}, {2020, 4, 31}, {2020, 1, 0}};
  for (const auto& d : badDates)
    EXPECT_EQ(std::nullopt, TryEncodeDate(d[0], d[1], d[2])) << d[0] << "-" << d[1] << "-" << d[2];
  EXPECT_EQ(std::nullopt, TryEncodeTime(24, 0, 0, 0));
  EXPECT_EQ(std::nullopt, TryEncodeTime(0, 0, 0, 1000));
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ("Invalid argument to date encode", e.Message());
  }
  EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
}

}  // namespace
}  // namespace qx
