/*
 * Converts between TDateTime values (whole days counted from 1899-12-30 plus the time as a
 * fraction of a day) and calendar parts, and formats them as text. DaysFromCivil and CivilFromDays
 * count proleptic-Gregorian days from 1970-01-01, and kEpochOffset shifts them to TDateTime days.
 * SplitDateTime and ComposeDateTime separate and join the day and time, keeping the time's
 * magnitude positive before day 0. FormatDateTime decodes the value once, then walks the format in
 * runs of one letter.
 */
#include "DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/classes/Exceptions.h"
#include "Format.h"
#include "StrUtils.h"

namespace qx {
namespace {

constexpr double kMsPerDay = 86'400'000.0;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March so the leap day ends the counted year. Tracing 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Subtracting 146096 first makes the division floor, not truncate, for days before the first
  // era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// The 1970-based day number of TDateTime's day 0; it is subtracted when encoding and added when
// decoding.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

std::string Padded(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

}  // namespace

TDayTime SplitDateTime(TDateTime value) {
  if (!std::isfinite(value)) return {value, 0};
  double day = std::trunc(value);
  // The fraction's sign is dropped, so -1.25 splits into day -1 and 21600000 ms. Rounding to whole
  // ms can reach a full day, which the next step carries into the day.
  int64_t ms = std::llround(std::fabs(value - day) * kMsPerDay);
  if (ms >= MSecsPerDay) {
    ms -= MSecsPerDay;
    day += 1;
  }
  return {day, static_cast<int32_t>(ms)};
}

TDateTime ComposeDateTime(double day, double time) {
  // Inverse of the split: day -1 with time 0.25 gives -1.25.
  return day >= 0 ? day + time : day - time;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  const double days = static_cast<double>(DaysFromCivil(p.year, p.month, p.day) - kEpochOffset);
  const double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
  return ComposeDateTime(days, ms / kMsPerDay);
}

std::optional<TDateTime> TryEncodeDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also refuses day 0 and days past the month's end; February 29 is admitted only when the year
  // is divisible by 4, and for a century year only when divisible by 400.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  return static_cast<double>(DaysFromCivil(year, month, day) - kEpochOffset);
}

std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return std::nullopt;
  // For example, 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMsPerDay;
}

TDateTime EncodeDate(int year, int month, int day) {
  const auto value = TryEncodeDate(year, month, day);
  if (!value) throw EConvertError("Invalid argument to date encode");
  return *value;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  const auto value = TryEncodeTime(hour, minute, second, millisecond);
  if (!value) throw EConvertError("Invalid argument to time encode");
  return *value;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  // Years 1 to 9999, once the time is rounded (a last moment of 9999-12-31
  // that rounds to the next midnight has no date); anything else (no number
  // included) has no date, and would overflow the day count.
  const TDayTime split = SplitDateTime(value);
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(split.day >= kMinDateTime && split.day <= kMaxDateTime))
    throw EConvertError("'%s' is not a valid date and time", {FloatToStr(value)});
  TDateTimeParts p;
  CivilFromDays(static_cast<int64_t>(split.day) + kEpochOffset, p.year, p.month, p.day);
  const int32_t ms = split.millisecond;
  // Splits the milliseconds of the day: 45296789 gives 12 h, 34 min, 56 s and 789 ms.
  p.millisecond = ms % 1000;
  p.second = ms / 1000 % 60;
  p.minute = ms / 60000 % 60;
  p.hour = ms / 3600000;
  return p;
}

void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
  CivilFromDays(int64_t{dayNumber} + kEpochOffset, year, month, day);
}

TDateTime Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  // The parts come from local time; milliseconds are the nanoseconds, truncated.
  localtime_r(&ts.tv_sec, &local);
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, static_cast<int>(ts.tv_nsec / 1'000'000)});
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  std::string out;
  bool afterHour = false;
  size_t i = 0;
  // Each step takes a run of one letter, case ignored, and the run length picks the width: "hh"
  // gives two digits, "h" one.
  while (i < format.size()) {
    const char c = format[i];
    const char u = UpCase(c);
    size_t run = 1;
    while (i + run < format.size() && UpCase(format[i + run]) == u) ++run;
    // Quoted text is copied without its quotes up to the matching quote, or to the end when none
    // closes it.
    if (c == '"' || c == '\'') {
      const size_t close = format.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    switch (u) {
      case 'Y': out += run <= 2 ? Padded(p.year % 100, 2) : Padded(p.year, 4); break;
      // M means minute right after an hour field, as in "h:mm", and month otherwise. The next D,
      // M, N or Y clears afterHour.
      case 'M':
        if (afterHour) out += Padded(p.minute, run >= 2 ? 2 : 1);
        else out += Padded(p.month, run >= 2 ? 2 : 1);
        break;
      case 'D': out += Padded(p.day, run >= 2 ? 2 : 1); break;
      case 'H': out += Padded(p.hour, run >= 2 ? 2 : 1); break;
      case 'N': out += Padded(p.minute, run >= 2 ? 2 : 1); break;
      case 'S': out += Padded(p.second, run >= 2 ? 2 : 1); break;
      case 'Z': out += Padded(p.millisecond, run >= 3 ? 3 : 1); break;
      case '/': out.append(run, DateSeparator); break;
      case ':': out.append(run, TimeSeparator); break;
      default: out.append(format.substr(i, run)); break;
    }
    if (u == 'H') afterHour = true;
    else if (u == 'M' || u == 'N' || u == 'D' || u == 'Y') afterHour = false;
    i += run;
  }
  return out;
}

std::string DateTimeToStr(TDateTime value) {
  const TDayTime split = SplitDateTime(value);
  const bool hasTime = split.millisecond != 0;
  // A nonzero time on day 0 shows only the time, and a whole day shows only the date.
  if (split.day == 0 && hasTime) return FormatDateTime(LongTimeFormat, value);
  std::string out = FormatDateTime(ShortDateFormat, value);
  if (hasTime) out += ' ' + FormatDateTime(LongTimeFormat, value);
  return out;
}

uint32_t GetTickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Milliseconds of the steady clock, cut to 32 bits, so the count wraps after 2^32 ms.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace qx
