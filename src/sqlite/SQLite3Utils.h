// Units `SQLite3Utils` and `CSQLite3Utils`: text conversions at the SQLite
// boundary (the library takes and gives UTF-8) and the dotted-version
// comparison the encrypting binding's version check uses.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qx {

std::string UTF8FromWide(std::u16string_view text);
// `length` below 0: the bytes end at the first NUL; 0: the empty text;
// above 0: exactly that many bytes. Malformed bytes decode as "?". A null
// `bytes` gives the empty text.
std::u16string WideFromUTF8(const char* bytes, int length);

// The same for the ANSI texts the drivers pass (the process's code page).
std::string UTF8FromAnsi(std::string_view text);
// Whether the ANSI code page is UTF-8, so that texts need no conversion.
bool AnsiIsUTF8();
std::string AnsiFromUTF8(const char* bytes, int length);

// Compares two dotted versions of up to four numeric parts, missing parts
// counting as 0: 0 when equal, 1 when `a` is greater, 2 when `a` is smaller
// ("3.31.0.0" and "3.31.0" are equal). Parts are compared as numbers, so a
// part of more than four digits counts by its value; parts past the fourth
// are ignored. A part that is not a number raises EConvertError.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace qx
