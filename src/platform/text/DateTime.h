// TDateTime: days since 1899-12-30 as a double, the fraction being the time
// of day. Local time comes from the Linux time zone; the date and time texts
// use fixed separators ("/" and ":"), not the Linux locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

using TDateTime = double;

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

inline constexpr char DateSeparator = '/';
inline constexpr char TimeSeparator = ':';
// The fixed date and time formats of DateTimeToStr.
inline constexpr std::string_view ShortDateFormat = "dd/mm/yyyy";
inline constexpr std::string_view LongTimeFormat = "hh:nn:ss";

inline constexpr int32_t MSecsPerDay = 86400000;

// A date-time taken apart: its calendar day (days since 1899-12-30, a whole
// number) and the time of that day in whole milliseconds, rounded to the
// nearest. A time that rounds to 24:00 is midnight of the next calendar day,
// whatever the sign: -1.9999999999 (1899-12-29 at 23:59:59.9999999) is day
// 0 at 00:00, as 0.9999999999 is day 1. Every routine that reads a date or
// a time of day from a date-time takes it apart here, so that a text, a
// stored day and a stored time never disagree about a value near midnight.
// No range is checked; a value that is no number (or infinite) is its own
// day, at 00:00.
struct TDayTime {
  double day = 0;
  int32_t millisecond = 0;  // 0 .. MSecsPerDay - 1
};
TDayTime SplitDateTime(TDateTime value);
// The date-time of a day and a time of that day (a fraction of a day, 0 to
// below 1): before the epoch the time still counts forwards from midnight,
// so it is taken away from a negative day.
TDateTime ComposeDateTime(double day, double time);

TDateTime Now();
TDateTime EncodeDateTime(const TDateTimeParts& parts);

// Checked encoders: a date of years 1..9999 with a valid month and day, a
// time below 24:00:00.000. The Try forms answer nullopt, the others raise
// EConvertError "Invalid argument to date encode" / "... time encode".
std::optional<TDateTime> TryEncodeDate(int year, int month, int day);
std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int millisecond);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond);
// The first and the last day of the date range (0001-01-01, 9999-12-31).
inline constexpr TDateTime kMinDateTime = -693593.0;
inline constexpr TDateTime kMaxDateTime = 2958465.0;
// The parts of `value`, taken apart by SplitDateTime. A value whose day,
// after the time's rounding, lies outside the date range (or no number)
// raises EConvertError "'%s' is not a valid date and time"; so do the
// formatting routines below, which decode.
TDateTimeParts DecodeDateTime(TDateTime value);
// The proleptic calendar's date of a whole day number (days since
// 1899-12-30), for every 32-bit day number: years before 1 come out as 0
// and below, for texts that must show whatever a stored day holds.
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);

// The platform's FormatDateTime for the numeric specifiers: y yy yyyy, m mm
// (minutes right after an hour specifier), d dd, h hh, n nn, s ss, z zzz,
// "/" and ":" for the separators, and text in single or double quotes kept
// as it is. Letters compare without regard to case; anything else is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);

// The platform's DateTimeToStr: the date in ShortDateFormat, then a blank and
// the time in LongTimeFormat when the time is not midnight; a value of day 0
// gives the time alone.
std::string DateTimeToStr(TDateTime value);

// Milliseconds of a steady clock as a 32-bit tick count that wraps; compare
// two ticks by their difference taken as a signed 32-bit value.
uint32_t GetTickCount();

}  // namespace qx
