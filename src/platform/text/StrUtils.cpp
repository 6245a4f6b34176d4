/*
 * Implements the platform's string helpers. One ParseInteger serves the 32- and 64-bit parsers,
 * with limits chosen by the caller; StrToInt, StrToIntDef and the 64-bit versions wrap it as an
 * optional, a default or an exception. Case folding touches ASCII letters only, trimming drops
 * bytes up to ' ' at the ends, and the wide conversions pass the ANSI code page to the CodePages
 * routines.
 */
#include "StrUtils.h"

#include <algorithm>

#include "CodePages.h"
#include "platform/classes/Exceptions.h"

namespace qx {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses with the platform's rules into a magnitude limited by `decimalLimit`
// (for the negative end) and `hexBits`.
std::optional<int64_t> ParseInteger(std::string_view text, uint64_t decimalMax, int hexBits) {
  // Only spaces are skipped, so a leading tab makes the text invalid.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // No digits after the sign or prefix, as in "", "-", "$" or "0x", is not a number.
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  if (hex) {
    const uint64_t max = hexBits == 64 ? UINT64_MAX : (uint64_t{1} << hexBits) - 1;
    for (; i < text.size(); ++i) {
      const int d = HexDigit(text[i]);
      // Checking before the shift keeps value << 4 | d within max; leading zeros keep value at 0,
      // so "$0000000409" still fits and gives 1033.
      if (d < 0 || value > (max >> 4)) return std::nullopt;
      value = value << 4 | static_cast<uint64_t>(d);
    }
    // For 32 bits the low word is sign-extended, so "$FFFFFFFF" becomes -1 rather than 4294967295.
    if (hexBits == 32) value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
    const int64_t signedValue = static_cast<int64_t>(value);
    return negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(signedValue)) : signedValue;
  }
  // The negative end is one larger: for 32 bits the limit is 2147483648, so "-2147483648" parses
  // while "2147483648" does not.
  const uint64_t limit = negative ? decimalMax + 1 : decimalMax;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    // Stops before value * 10 + d passes limit: for "2147483648" the last step has value 214748364
    // against (2147483647 - 8) / 10 = 214748363, and fails.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Negating in unsigned arithmetic lets the largest negative magnitude map to the type's minimum,
  // for example 2^63 to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Compared unsigned, so bytes 0x80 and above, such as UTF-8 letters, are never trimmed.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The parsed value, or EConvertError for a text that is not an integer.
template <class T>
T IntegerOrRaise(std::optional<T> value, std::string_view text) {
  if (!value) throw EConvertError("'%s' is not a valid integer value", {std::string(text)});
  return *value;
}

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) {
  const auto v = ParseInteger(text, INT32_MAX, 32);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

int32_t StrToIntDef(std::string_view text, int32_t defaultValue) {
  return TryStrToInt(text).value_or(defaultValue);
}

int32_t StrToInt(std::string_view text) { return IntegerOrRaise(TryStrToInt(text), text); }

std::optional<int64_t> TryStrToInt64(std::string_view text) { return ParseInteger(text, INT64_MAX, 64); }

int64_t StrToInt64(std::string_view text) { return IntegerOrRaise(TryStrToInt64(text), text); }

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string IntToHex(uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The do-while writes one digit even for 0, giving "0"; digits are prepended from the lowest
  // nibble up.
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // Only pads: a value with more digits than asked is never cut, so 0xFFFFFFFF with 2 digits stays
  // FFFFFFFF.
  if (static_cast<int>(out.size()) < digits) out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  return out;
}

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpCase(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;  // the common case, without folding
    const auto ca = static_cast<unsigned char>(UpCase(a[i]));
    const auto cb = static_cast<unsigned char>(UpCase(b[i]));
    // Folded bytes compare unsigned, so "a" against "B" compares 'A' with 'B' and gives -1.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter orders first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The size check answers unequal lengths without a scan.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

bool IsValidIdent(std::string_view text) {
  const auto isAlpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (text.empty() || !isAlpha(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9'); });
}

std::string TrimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsTrimmed(text[i])) ++i;
  return std::string(text.substr(i));
}

std::string TrimRight(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && IsTrimmed(text[n - 1])) --n;
  return std::string(text.substr(0, n));
}

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

std::string WideToAnsi(std::u16string_view text) { return WideToCodePage(text, CP_ACP); }

std::u16string AnsiToWide(std::string_view text) { return CodePageToWide(text, CP_ACP); }

}  // namespace qx
