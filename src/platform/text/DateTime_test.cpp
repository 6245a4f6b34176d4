/*
 * Tests for the date-time routines of DateTime.h, each checking a routine's result against fixed
 * numbers or texts. They cover the round trip through EncodeDateTime and DecodeDateTime, the
 * FormatDateTime specifiers and DateTimeToStr, values refused outside the date range, and
 * millisecond rounding before the range check. They also cover the checked encoders with their
 * EConvertError messages. Failures are expected as EConvertError from Exceptions.h.
 */
#include "DateTime.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <limits>

#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

TEST(DateTime, EncodeDecode) {
  EXPECT_DOUBLE_EQ(0.0, EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}));
  // 1900-01-01 is two days after 1899-12-30, and noon adds half a day, giving 2.5.
  EXPECT_DOUBLE_EQ(2.5, EncodeDateTime({1900, 1, 1, 12, 0, 0, 0}));
  const TDateTimeParts parts{2026, 12, 12, 14, 5, 9, 42};
  // The 42 milliseconds must survive the rounding to the nearest millisecond that decoding
  // applies.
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
  // Upper-case specifiers work because letters compare without regard to case; "MM" follows
  // "YYYY", not an hour specifier, so it is the month "03".
  EXPECT_EQ("20260304050607", FormatDateTime("YYYYMMDDHHNNSS", t));
  EXPECT_EQ("[05:06:07]", FormatDateTime("[HH:NN:SS]", t));
  // "mm" right after "h" is minutes, "h" is unpadded and "yy" keeps two digits: "04/03/26 5:06".
  EXPECT_EQ("04/03/26 5:06", FormatDateTime("dd/mm/yy h:mm", t));
  // Quoted text is copied as it is; "zzz" pads the 8 milliseconds to three digits.
  EXPECT_EQ("at 008", FormatDateTime("'at' zzz", t));
  EXPECT_EQ("04/03/2026 05:06:07", DateTimeToStr(t));
  // A date at midnight has no time part, so only the date is written.
  EXPECT_EQ("04/03/2026", DateTimeToStr(EncodeDate(2026, 3, 4)));
}

// Values outside years 1 to 9999 (or no number at all) have no date: they
// are refused rather than turned into nonsense years.
TEST(DateTime, DecodingRefusesValuesOutsideTheDateRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // 2958466 is one day past kMaxDateTime and -693594 one day before kMinDateTime; huge values, NaN
  // and the infinities have no date at all.
  for (const double value : {1e300, -1e300, nan, infinity, -infinity, 2958466.0, -693594.0}) {
    EXPECT_THROW(DecodeDateTime(value), EConvertError) << value;
    EXPECT_THROW(FormatDateTime("yyyy-mm-dd", value), EConvertError) << value;
  }
  // Both ends of the range decode: kMinDateTime itself and noon of kMaxDateTime.
  EXPECT_EQ("0001-01-01 00:00", FormatDateTime("yyyy-mm-dd hh:nn", -693593.0));
  EXPECT_EQ("9999-12-31 12:00", FormatDateTime("yyyy-mm-dd hh:nn", 2958465.5));
}

// The time is rounded to the millisecond first, then the date range is
// checked: a time that rounds to 24:00 is the next calendar day's midnight,
// whatever the sign (the day of a negative value is the one it truncates to,
// its time counting forwards from that day's midnight).
TEST(DateTime, TimesRoundToTheMillisecondBeforeTheDateRangeIsChecked) {
  struct Case {
    double value;
    const char* text;  // "" when the value has no date
    double day;        // SplitDateTime's
    int32_t millisecond;
  };
  // For -1.25 the day truncates to -1 and the time 0.25 counts forwards from that midnight: 6 h =
  // 21600000 ms, 1899-12-29 06:00. For -1.999999 the fraction 0.999999 is 86399913.6 ms, rounding
  // to 86399914.
  const Case cases[] = {
      {0, "1899-12-30 00:00:00.000", 0, 0},
      {0.9999999999, "1899-12-31 00:00:00.000", 1, 0},
      {-0.5, "1899-12-30 12:00:00.000", 0, 43200000},
      {-0.99999999999, "1899-12-31 00:00:00.000", 1, 0},
      {-1.25, "1899-12-29 06:00:00.000", -1, 21600000},
      {-1.0000000001, "1899-12-29 00:00:00.000", -1, 0},
      {-1.9999999999, "1899-12-30 00:00:00.000", 0, 0},
      {-1.999999, "1899-12-29 23:59:59.914", -1, 86399914},
      {45000.99999999999, "2023-03-16 00:00:00.000", 45001, 0},
      {2958465.5, "9999-12-31 12:00:00.000", 2958465, 43200000},
      {2958465.99999998, "9999-12-31 23:59:59.998", 2958465, 86399998},
      {2958465.9999999991, "", 2958466, 0},
      {2958466.0, "", 2958466, 0},
      {-693593.0, "0001-01-01 00:00:00.000", -693593, 0},
      {-693593.5, "0001-01-01 12:00:00.000", -693593, 43200000},
      {-693593.99999999895, "0001-01-02 00:00:00.000", -693592, 0},
      {-693594.0, "", -693594, 0},
      {-693594.5, "", -693594, 43200000},
      {-693594.9999999999, "0001-01-01 00:00:00.000", -693593, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(17) << c.value);
    const TDayTime split = SplitDateTime(c.value);
    EXPECT_EQ(c.day, split.day);
    EXPECT_EQ(c.millisecond, split.millisecond);
    // An empty text marks a value whose rounded day lies outside the date range.
    if (*c.text == 0) {
      EXPECT_THROW(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", c.value), EConvertError);
      EXPECT_THROW(DateTimeToStr(c.value), EConvertError);
      continue;
    }
    EXPECT_EQ(c.text, FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", c.value));
    // Composing the parts again gives the rounded value.
    const TDateTimeParts p = DecodeDateTime(c.value);
    // ComposeDateTime takes the time away from a negative day, so re-encoding the decoded parts
    // must land on the same rounded value.
    EXPECT_NEAR(ComposeDateTime(c.day, c.millisecond / double{MSecsPerDay}), EncodeDateTime(p), 1e-9);
  }
  // -1.5 is day -1 plus 12:00 counted forwards, so 29/12/1899 at noon.
  EXPECT_EQ("29/12/1899 12:00:00", DateTimeToStr(-1.5));
  // -1.9999999999 rounds up to day 0 at midnight, and the text is the date alone.
  EXPECT_EQ("30/12/1899", DateTimeToStr(-1.9999999999));
  // Day 0 with a time gives the time alone.
  EXPECT_EQ("12:00:00", DateTimeToStr(-0.5));
}

TEST(DateTime, CheckedEncoders) {
  EXPECT_DOUBLE_EQ(EncodeDateTime({2024, 2, 29, 0, 0, 0, 0}), EncodeDate(2024, 2, 29));
  EXPECT_DOUBLE_EQ(0.5, EncodeTime(12, 0, 0, 0));
  // In order: 2023 is not a leap year, 1900 is a century year that is not a leap year, years 0 and
  // 10000 are outside 1..9999, month 13, April 31 and day 0.
  const int badDates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1},   {10000, 1, 1},
                             {2020, 13, 1}, {2020, 4, 31}, {2020, 1, 0}};
  for (const auto& d : badDates)
    EXPECT_EQ(std::nullopt, TryEncodeDate(d[0], d[1], d[2])) << d[0] << "-" << d[1] << "-" << d[2];
  // 24:00 and 1000 milliseconds are both out of range.
  EXPECT_EQ(std::nullopt, TryEncodeTime(24, 0, 0, 0));
  EXPECT_EQ(std::nullopt, TryEncodeTime(0, 0, 0, 1000));
  // The try form is used so that the message text of EncodeDate can be checked as well as the
  // exception type.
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
