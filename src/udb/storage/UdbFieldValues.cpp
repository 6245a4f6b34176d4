/*
 * Reads and writes the stored bytes of record fields: it turns a field's slice into a 32-bit key,
 * compares records by those keys, builds display text and copies caller values into a record. A
 * field's slice starts at the sum of the sizes of the fields before it. Multi-byte numbers are
 * read through the UdbBytes getters. A string slice holds a length byte, then the characters, and
 * every reader clamps that length to the bytes present.
 */
#include "UdbFieldValues.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Display text is cut to this length whatever maxLength allows.
constexpr size_t kMaxDisplayText = 255;

// The word at offset 0 is the low half and the word at offset 4 the high half.
uint64_t GetU64(std::span<const uint8_t> bytes) {
  return GetUdbU32(bytes, 0) | uint64_t{GetUdbU32(bytes, 4)} << 32;
}

double GetDouble(std::span<const uint8_t> bytes) {
  return std::bit_cast<double>(GetU64(bytes));
}

// The length byte is clamped to the slice, so a length of 200 in a 10-byte slice gives 9
// characters.
std::string_view StoredText(std::span<const uint8_t> stored) {
  if (stored.empty()) return {};
  const size_t length = std::min<size_t>(stored[0], stored.size() - 1);
  return {reinterpret_cast<const char*>(stored.data() + 1), length};
}

std::string TwoDigits(int value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Gives dd.mm.yyyy; a year of 987 shows as 0987 and a year of -5 as -0005.
std::string DateText(int32_t dayNumber) {
  int yearNumber = 0, month = 0, day = 0;
  DecodeDayNumber(dayNumber, yearNumber, month, day);
  // The year padded to four digits, a sign (of a day number from a damaged
  // record) in front of the padding.
  std::string year = std::to_string(yearNumber < 0 ? -int64_t{yearNumber} : int64_t{yearNumber});
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (yearNumber < 0) year.insert(0, 1, '-');
  return TwoDigits(day) + "." + TwoDigits(month) + "." + year;
}

}  // namespace

// Sums the sizes of the fields before `field`, so sizes 1, 2 and 4 give field 2 the offset 3. An
// index past the last field gives the whole record size.
size_t UdbFieldOffset(const TUdbTableDescriptor& table, size_t field) {
  size_t offset = 0;
  for (size_t f = 0; f < field && f < table.fields.size(); ++f) offset += table.fields[f].size;
  return offset;
}

int32_t UdbDoubleKeyValue(double value) {
  if (std::isnan(value)) return 0;
  if (value > 2147483647.0) return INT32_MAX;
  if (value < -2147483648.0) return INT32_MIN;
  // Banker's rounding, whatever rounding mode the thread was left in.
  const double floor = std::floor(value);
  const double fraction = value - floor;
  double rounded = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0)) rounded = floor + 1;
  return rounded > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(rounded);
}

// Small ints are sign-extended, strings are parsed as integers (0 if they are not numbers), and
// types with no case of their own read their first four bytes as a signed int.
int32_t UdbKeyValue(const TUdbFieldDescriptor& field, std::span<const uint8_t> stored) {
  switch (field.type) {
    case udbFtByte:
    case udbFtBinary:
      return stored.empty() ? 0 : stored[0];
    case udbFtSmallInt:
      return static_cast<int16_t>(GetUdbU16(stored, 0));
    case udbFtDouble:
      return UdbDoubleKeyValue(GetDouble(stored));
    case udbFtString:
      return TryStrToInt(StoredText(stored)).value_or(0);
    default:
      return GetUdbI32(stored, 0);
  }
}

// Only the first `fields` fields count, and a difference ends the walk. Strings compare by parsed
// number, so "abc" and "xyz" are equal.
int UdbCompareRecords(const TUdbTableDescriptor& table, std::span<const uint8_t> a, std::span<const uint8_t> b,
                      int fields) {
  size_t offset = 0;
  for (int f = 0; f < fields && static_cast<size_t>(f) < table.fields.size(); ++f) {
    const TUdbFieldDescriptor& field = table.fields[static_cast<size_t>(f)];
    const int32_t left = UdbKeyValue(field, a.subspan(offset, field.size));
    const int32_t right = UdbKeyValue(field, b.subspan(offset, field.size));
    if (left != right) return left < right ? -1 : 1;
    offset += field.size;
  }
  return 0;
}

// Non-finite doubles and dates outside 0 to kUdbLastDate return udbValueNotValid before anything
// is written.
int32_t UdbStoreFieldValue(const TUdbFieldDescriptor& field, std::span<const uint8_t> value,
                           std::span<uint8_t> stored) {
  if (field.type == udbFtDouble && value.size() >= 8 && !std::isfinite(GetDouble(value))) return udbValueNotValid;
  if (field.type == udbFtDate && value.size() >= 4) {
    const int32_t day = GetUdbI32(value, 0);
    if (day < 0 || day > kUdbLastDate) return udbValueNotValid;
  }
  if (field.type == udbFtString) {
    if (stored.empty() || value.empty()) return udbOk;
    // A length byte of 30 with 20 bytes after it, stored into 11 bytes, keeps 10 characters.
    const size_t length = std::min<size_t>({value[0], value.size() - 1, stored.size() - 1});
    stored[0] = static_cast<uint8_t>(length);
    std::copy_n(value.begin() + 1, length, stored.begin() + 1);
    return udbOk;
  }
  // Copies only as many bytes as both spans hold.
  std::copy_n(value.begin(), std::min(value.size(), stored.size()), stored.begin());
  return udbOk;
}

std::string UdbDisplayText(const TUdbFieldDescriptor& field, std::span<const uint8_t> stored, int32_t maxLength) {
  std::string text;
  switch (field.type) {
    case udbFtByte:
      text = std::to_string(stored[0]);
      break;
    case udbFtSmallInt:
      text = std::to_string(static_cast<int16_t>(GetUdbU16(stored, 0)));
      break;
    case udbFtLongInt:
      text = std::to_string(GetUdbI32(stored, 0));
      break;
    case udbFtDouble:
      text = FloatToStr(GetDouble(stored));
      break;
    case udbFtDate:
      text = DateText(GetUdbI32(stored, 0));
      break;
    case udbFtString:
      text = StoredText(stored);
      break;
    case udbFtBinary:
      text = "<Binary data>";
      break;
    case udbFtBlob:
      // Shows the word at offset 4, a colon, then the word at offset 0.
      text = std::to_string(GetUdbI32(stored, 4)) + ":" + std::to_string(GetUdbI32(stored, 0));
      break;
    case udbFtComp:
      text = std::to_string(static_cast<int64_t>(GetU64(stored)));
      break;
    default:
      break;
  }
  // A negative maxLength gives an empty string.
  text.resize(std::min({text.size(), kMaxDisplayText, static_cast<size_t>(std::max(maxLength, 0))}));
  return text;
}

}  // namespace qx
