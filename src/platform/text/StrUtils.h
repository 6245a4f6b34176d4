// String helpers of the platform: integer texts, ASCII case folding, trimming
// and the 8-bit/wide conversions.
//
// Case-insensitive comparisons fold ASCII letters only; the system compares
// names, not natural-language text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The platform's integer parser: leading blanks, an optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "0x" or "0X"; nothing
// may follow. Decimal values must fit 32 signed bits; hexadecimal ones 32 bits
// (so "$FFFFFFFF" is -1).
std::optional<int32_t> TryStrToInt(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t defaultValue);
// TryStrToInt, raising EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);
// The same rules for 64 bits.
std::optional<int64_t> TryStrToInt64(std::string_view text);
// TryStrToInt64, raising EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(std::string_view text);

std::string IntToStr(int64_t value);
// Upper-case hexadecimal digits of the value, at least `digits` of them.
std::string IntToHex(uint64_t value, int digits);

char UpCase(char c);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
// Negative, zero or positive as a orders before, equal to or after b with
// ASCII letters folded to upper case.
int CompareText(std::string_view a, std::string_view b);
// An identifier of the language: an ASCII letter or "_", then letters,
// digits and "_".
bool IsValidIdent(std::string_view text);

// Remove characters up to and including blanks (control characters too) at
// either end, as the platform's Trim does.
std::string Trim(std::string_view text);
// Trim's result as a view into `text`, without a copy.
std::string_view TrimView(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// 8-bit text is in the process's ANSI code page (CodePages.h), UTF-8 by
// default. Characters the page cannot hold, unpaired surrogates and invalid
// bytes become "?".
std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);

}  // namespace qx
