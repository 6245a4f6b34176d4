/*
 * Implements Format with a Formatter that scans the format once, copying literal text and handing
 * each "%" to Directive. Directive reads the index, alignment, width and precision, converts the
 * next argument by its type letter, and pads the result with blanks. Float texts are built from
 * ToDecimal's digit string by Scientific, GeneralText and FixedText, always with "." and ",";
 * FloatToStr and FloatToStrGeneral reuse GeneralText. TryStrToFloat checks the platform's syntax
 * by hand before from_chars reads the number, and CurrToStr prints a scaled integer with four
 * decimals. Every failure is raised as EConvertError.
 */
#include "Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/classes/Exceptions.h"
#include "StrUtils.h"

namespace qx {
namespace {

constexpr int kDefaultFloatPrecision = 15;
constexpr char kDecimalSeparator = '.';
constexpr char kThousandSeparator = ',';

// Limits on what one call may produce. A format can come from outside (a
// dictionary's translation), and widths and precisions would otherwise let a
// few bytes of format ask for gigabytes; beyond either limit Format raises its
// usual format error.
constexpr int kMaxFieldWidth = 1'000'000;
// 64 MiB, that is 67,108,864 bytes of output.
constexpr size_t kMaxOutputSize = size_t{64} << 20;

// A finite value's decimal digits: value = 0.DIGITS x 10^exponent, as the
// platform's FloatToDecimal gives them, rounded to `precision` digits and with
// trailing zeros removed.
struct DecimalDigits {
  // Negative zero counts as not negative, so zero never prints as "-0".
  bool negative = false;
  std::string digits;  // empty for zero
  // The 0.DIGITS form puts 1.5 as digits "15" with exponent 1.
  int exponent = 0;
};

DecimalDigits ToDecimal(double value, int precision) {
  DecimalDigits d;
  d.negative = std::signbit(value) && value != 0;
  if (value == 0) return d;
  char buf[64];
  // "%.*e" with precision - 1 decimals gives exactly `precision` significant digits, rounded by
  // the C library.
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, std::fabs(value));
  // buf is "D.DDDDe+XX"
  const char* e = buf;
  // Copies the digits, skipping the point, and stops at the 'e'.
  while (*e && *e != 'e') {
    if (*e >= '0' && *e <= '9') d.digits += *e;
    ++e;
  }
  // %e's exponent belongs to d.ddd, one less than the 0.ddd form's: "1.5e+00" gives exponent 1.
  d.exponent = std::atoi(e + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Decimal digits of `magnitude`, zero-filled on the left to `minDigits`.
std::string ZeroFilled(uint64_t magnitude, int minDigits) {
  const std::string digits = std::to_string(magnitude);
  const int fill = minDigits - static_cast<int>(digits.size());
  // Longer numbers are never cut; only shorter ones are padded.
  return fill > 0 ? std::string(static_cast<size_t>(fill), '0').append(digits) : digits;
}

std::string ExponentText(int exponent, bool forceSign, int minDigits) {
  std::string out = "E";
  // With forceSign and minDigits 3, exponent 0 reads "E+000".
  if (exponent < 0) out += '-';
  else if (forceSign) out += '+';
  return out.append(ZeroFilled(static_cast<uint64_t>(std::abs(exponent)), minDigits));
}

std::optional<std::string> SpecialFloatText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  return std::nullopt;
}

// Scientific form "d.ddd" with the given significant digits kept as they are.
std::string Scientific(const DecimalDigits& d, int mantissaDigits, bool padZeros, bool forceSign,
                       int minExpDigits) {
  // The digit string is empty only for zero, which is written as "0".
  std::string digits = d.digits.empty() ? "0" : d.digits;
  if (padZeros)
    while (static_cast<int>(digits.size()) < mantissaDigits) digits += '0';
  std::string out = d.negative ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += kDecimalSeparator;
    out.append(digits, 1);
  }
  // The exponent is converted back to the d.ddd form; zero always gets E0.
  return out + ExponentText(d.digits.empty() ? 0 : d.exponent - 1, forceSign, minExpDigits);
}

std::string GeneralText(double value, int precision, int minExpDigits) {
  if (auto special = SpecialFloatText(value)) return *special;
  // A precision outside 1..18 falls back to 15.
  if (precision < 1 || precision > 18) precision = kDefaultFloatPrecision;
  const DecimalDigits d = ToDecimal(value, precision);
  if (d.digits.empty()) return "0";
  // 1e20 has exponent 21 > 15 and goes to "1E20". 0.000001 has exponent -5 < -4 and goes to
  // "1E-6". 0.00001 (exponent -4) stays fixed.
  if (d.exponent > precision || d.exponent < -4)
    return Scientific(d, precision, false, false, minExpDigits);
  std::string out = d.negative ? "-" : "";
  // Zeros are placed between the point and the digits: 0.00001 has exponent -4, giving "0." +
  // "0000" + "1".
  if (d.exponent <= 0) {
    out += '0';
    out += kDecimalSeparator;
    out.append(-d.exponent, '0');
    out += d.digits;
  } else {
    std::string digits = d.digits;
    while (static_cast<int>(digits.size()) < d.exponent) digits += '0';
    out.append(digits, 0, d.exponent);
    if (static_cast<int>(digits.size()) > d.exponent) {
      out += kDecimalSeparator;
      out.append(digits, d.exponent);
    }
  }
  return out;
}

std::string InsertThousands(std::string integral) {
  std::string out;
  const int n = static_cast<int>(integral.size());
  for (int i = 0; i < n; ++i) {
    // A separator goes before every group of three digits counted from the right: "1234567"
    // becomes "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) out += kThousandSeparator;
    out += integral[i];
  }
  return out;
}

// Fixed form with `decimals` digits after the separator (types "f" and "n").
std::string FixedText(double value, int decimals, bool thousands) {
  if (auto special = SpecialFloatText(value)) return *special;
  // A precision outside 0..18 falls back to two decimals.
  if (decimals < 0 || decimals > 18) decimals = 2;
  // At or above 1e18 the value is written in scientific form with a forced sign and three exponent
  // digits (1.5e18 as "1.5E+018"), which also keeps the %f text short enough for buf.
  if (std::fabs(value) >= 1e18) return Scientific(ToDecimal(value, kDefaultFloatPrecision), 15, false, true, 3);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
  std::string text = buf;
  const size_t dot = text.find('.');
  std::string integral = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // A negative value that rounds to all zeros loses its sign: -0.001 with 2 decimals is "0.00".
  const bool isZero = integral.find_first_not_of('0') == std::string::npos &&
                      fraction.find_first_not_of('0') == std::string::npos;
  std::string out = (value < 0 && !isZero) ? "-" : "";
  out += thousands ? InsertThousands(integral) : integral;
  if (!fraction.empty()) out += kDecimalSeparator + fraction;
  return out;
}

class Formatter {
 public:
  Formatter(std::string_view format, ArrayOfConst args) : format_(format), args_(args) {}

  std::string Run() {
    while (pos_ < format_.size()) {
      // Literal text is copied up to the next "%"; without one, the rest of the format is copied
      // and scanning ends.
      const size_t percent = format_.find('%', pos_);
      if (percent == std::string_view::npos) {
        out_.append(format_.substr(pos_));
        break;
      }
      out_.append(format_.substr(pos_, percent - pos_));
      pos_ = percent + 1;
      Directive();
      // The size is checked after each directive so that a format of many wide fields stops soon
      // after passing the limit, not at the end.
      if (out_.size() > kMaxOutputSize) Invalid();
    }
    // This check catches the limit being passed by the final literal text.
    if (out_.size() > kMaxOutputSize) Invalid();
    return std::move(out_);
  }

 private:
  [[noreturn]] void Invalid() const {
    // The message carries the whole format, not just the failing directive.
    throw EConvertError("Format '%s' invalid or incompatible with argument", {std::string(format_)});
  }
  [[noreturn]] void Missing() const {
    throw EConvertError("No argument for format '%s'", {std::string(format_)});
  }

  const TVarRec& NextArg() {
    // Arguments are taken in order; an index directive moves argIndex_, and the following
    // directives continue from there.
    if (argIndex_ >= args_.size()) Missing();
    return args_[argIndex_++];
  }

  // Answers '\0' past the end, which matches no digit, '*', ':', '-' or '.'.
  char Peek() const { return pos_ < format_.size() ? format_[pos_] : '\0'; }

  // Reads a number of the directive, or "*" taking the next integer
  // argument, into `value`; false (and `value` untouched) when neither is
  // there. Either form beyond kMaxFieldWidth raises. (Plain integers rather
  // than optionals: GCC's maybe-uninitialized analysis misreads those here.)
  bool Number(int& value) {
    if (Peek() == '*') {
      ++pos_;
      const TVarRec& arg = NextArg();
      // A "*" argument must be a 32-bit integer no greater than kMaxFieldWidth.
      if (arg.VType != vtInteger || arg.VInteger > kMaxFieldWidth) Invalid();
      value = arg.VInteger;
      return true;
    }
    if (Peek() < '0' || Peek() > '9') return false;
    value = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + (format_[pos_++] - '0');
      // Checking after every digit stops the value before it can overflow int.
      if (value > kMaxFieldWidth) Invalid();
    }
    return true;
  }

  void Directive() {
    if (Peek() == '%') {
      out_ += '%';
      ++pos_;
      return;
    }
    int first = 0;
    // A leading number is an index if ':' follows and a width otherwise.
    bool hasFirst = Number(first);
    if (Peek() == ':') {
      ++pos_;
      // "%:" without a number means index 0. In "%1:s %0:s %s" the third directive takes argument
      // 1, giving "b a b".
      argIndex_ = static_cast<size_t>(hasFirst ? first : 0);
      hasFirst = false;
    }
    bool leftAlign = false;
    // The '-' flag is read only when no number has already been taken as the width.
    if (!hasFirst && Peek() == '-') {
      leftAlign = true;
      ++pos_;
    }
    int width = 0;
    if (hasFirst) width = first;
    else Number(width);
    std::optional<int> precision;
    // A '.' without digits gives precision 0.
    if (Peek() == '.') {
      ++pos_;
      int digits = 0;
      Number(digits);
      precision = digits;
    }
    // A lone '%' at the end of the format raises.
    if (pos_ >= format_.size()) Invalid();
    // OR-ing in 0x20 lowercases an ASCII letter, so "%S" is handled as "%s".
    const char type = static_cast<char>(format_[pos_++] | 0x20);
    // Any "*" arguments were taken by Number above, so the value is the argument after them.
    std::string text = Convert(type, NextArg(), precision);
    // Padding only widens; a text longer than the width is kept whole.
    if (static_cast<int>(text.size()) < width) {
      const std::string pad(width - text.size(), ' ');
      text = leftAlign ? text + pad : pad + text;
    }
    out_ += text;
  }

  std::string Convert(char type, const TVarRec& arg, std::optional<int> precision) {
    switch (type) {
      case 'd': return IntegerText(arg, precision, false);
      case 'u': return IntegerText(arg, precision, true);
      case 'x': return HexText(arg, precision);
      case 's': {
        std::string text = StringText(arg);
        // For "%s" the precision is a maximum length: "%.3s" of "abcdef" is "abc".
        if (precision && *precision < static_cast<int>(text.size())) text.resize(*precision);
        return text;
      }
      case 'p': {
        if (arg.VType != vtPointer) Invalid();
        char buf[32];
        // The pointer is printed in upper-case hex, at least 8 digits.
        std::snprintf(buf, sizeof buf, "%08llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(arg.VPointer)));
        return buf;
      }
      case 'e': {
        const double v = FloatArg(arg);
        if (auto special = SpecialFloatText(v)) return *special;
        // Unlike "%g", "%e" keeps trailing zeros (padZeros), so 1.5 becomes
        // "1.50000000000000E+000".
        const int digits = precision && *precision >= 1 && *precision <= 18 ? *precision : kDefaultFloatPrecision;
        return Scientific(ToDecimal(v, digits), digits, true, true, 3);
      }
      case 'f': return FixedText(FloatArg(arg), precision.value_or(2), false);
      case 'n': return FixedText(FloatArg(arg), precision.value_or(2), true);
      case 'g': return GeneralText(FloatArg(arg), precision.value_or(kDefaultFloatPrecision), 0);
      default: Invalid();
    }
  }

  std::string IntegerText(const TVarRec& arg, std::optional<int> precision, bool asUnsigned) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (arg.VType == vtInteger) {
      // "%u" reads the 32 bits as unsigned: -1 prints as 4294967295.
      if (asUnsigned) magnitude = static_cast<uint32_t>(arg.VInteger);
      else {
        negative = arg.VInteger < 0;
        // Negating in 64 bits keeps INT32_MIN's magnitude from overflowing.
        magnitude = negative ? -static_cast<int64_t>(arg.VInteger) : arg.VInteger;
      }
    } else if (arg.VType == vtInt64) {
      const int64_t v = *arg.VInt64;
      if (asUnsigned) magnitude = static_cast<uint64_t>(v);
      else {
        negative = v < 0;
        // Unsigned subtraction gives INT64_MIN its magnitude 9223372036854775808 without signed
        // overflow.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      }
    } else {
      Invalid();
    }
    const std::string digits = ZeroFilled(magnitude, precision.value_or(0));
    return negative ? std::string("-").append(digits) : digits;
  }

  std::string HexText(const TVarRec& arg, std::optional<int> precision) {
    uint64_t v = 0;
    // A negative 32-bit integer prints as its 32-bit two's complement, for example -1 as FFFFFFFF.
    if (arg.VType == vtInteger) v = static_cast<uint32_t>(arg.VInteger);
    else if (arg.VType == vtInt64) v = static_cast<uint64_t>(*arg.VInt64);
    else Invalid();
    char buf[32];
    const int length = std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
    // The precision is a minimum digit count: "%.8x" of 255 is "000000FF".
    const int fill = precision.value_or(0) - length;
    return fill > 0 ? std::string(static_cast<size_t>(fill), '0').append(buf) : std::string(buf);
  }

  std::string StringText(const TVarRec& arg) {
    switch (arg.VType) {
      case vtChar: return std::string(1, arg.VChar);
      case vtString:
      case vtAnsiString: return *arg.VAnsiString;
      // A null character pointer gives an empty text.
      case vtPChar: return arg.VPChar ? std::string(arg.VPChar) : std::string();
      case vtWideChar: return WideToAnsi(std::u16string(1, arg.VWideChar));
      case vtPWideChar: return arg.VPWideChar ? WideToAnsi(arg.VPWideChar) : std::string();
      case vtWideString: return WideToAnsi(*arg.VWideString);
      default: Invalid();
    }
  }

  double FloatArg(const TVarRec& arg) {
    if (arg.VType == vtExtended) return *arg.VExtended;
    // Currency holds the value times 10000.
    if (arg.VType == vtCurrency) return static_cast<double>(arg.VCurrency->scaled) / 10000.0;
    Invalid();
  }

  std::string_view format_;
  ArrayOfConst args_;
  size_t pos_ = 0;
  size_t argIndex_ = 0;
  std::string out_;
};

}  // namespace

std::string Format(std::string_view format, ArrayOfConst args) { return Formatter(format, args).Run(); }

std::string FloatToStrGeneral(double value, int precision) { return GeneralText(value, precision, 0); }

std::string FloatToStr(double value) { return GeneralText(value, kDefaultFloatPrecision, 0); }

std::optional<double> TryStrToFloat(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // The special names are matched through SameText before the number syntax is checked.
  static constexpr std::pair<std::string_view, double> kSpecial[] = {
      {"INF", HUGE_VAL}, {"-INF", -HUGE_VAL}, {"NAN", NAN}};
  for (const auto& [name, value] : kSpecial)
    if (SameText(text, name)) return value;
  // Check the platform's syntax first: from_chars alone would also take
  // "inf", hexadecimal forms and a missing exponent.
  size_t i = 0;
  // Advances i over a run of digits and returns how many there were.
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t numberStart = i;
  size_t mantissaDigits = digits();
  if (i < text.size() && text[i] == kDecimalSeparator) {
    ++i;
    mantissaDigits += digits();
  }
  // At least one mantissa digit is needed on either side of the point: "5." and ".5" pass, "."
  // fails.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent marker needs at least one digit after its optional sign: "1e" fails.
    if (digits() == 0) return std::nullopt;
  }
  // Anything left over, such as "x" in "0x10" or the second number in "1 2", makes the text
  // invalid.
  if (i != text.size()) return std::nullopt;
  std::string number = text[numberStart] == kDecimalSeparator ? "0" : "";
  // The text is copied from after the sign, because from_chars does not accept a leading '+'; a
  // '-' is applied again at the end.
  number.append(text.substr(numberStart));
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // An out-of-range text such as "1e999" makes from_chars report an error, and the answer is
  // nullopt.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // After trimming, the first character is the sign if there is one.
  return text.front() == '-' ? -value : value;
}

double StrToFloat(std::string_view text) {
  const auto value = TryStrToFloat(text);
  if (!value) throw EConvertError("'%s' is not a valid floating point value", {std::string(text)});
  return *value;
}

std::string CurrToStr(Currency value) {
  const bool negative = value.scaled < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(value.scaled) : static_cast<uint64_t>(value.scaled);
  std::string out = negative ? "-" : "";
  out.append(std::to_string(magnitude / 10000));
  // Adding 10000 and dropping the leading "1" keeps four digits with their leading zeros: 1
  // becomes "10001", then "0001".
  std::string fraction = std::to_string(magnitude % 10000 + 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += kDecimalSeparator + fraction;
  return out;
}

}  // namespace qx
