// UTF-8 text into a wide string or into the 8-bit text of a Windows charset.
//
// The language dictionaries keep their texts as the UTF-8 bytes of their XML
// files and turn them into the text of the user's charset with these
// routines. Both take the text up to its first zero byte, as a converter fed
// a zero-terminated text does. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// The decoded text; an empty string for empty or invalid UTF-8.
std::u16string Utf8ToWide(std::string_view text);

// The code page of a Windows charset: 0 (the ANSI code page) for
// DEFAULT_CHARSET (1), else the charset table's page; an unknown charset
// raises EOSError.
uint32_t CharsetCodePage(uint32_t charset);

// The text converted to the code page of `charset`. Invalid UTF-8 raises
// Exception "Wrong charset: utf8 is needed (%s)" with the text; an unknown
// charset or page raises EOSError.
std::string Utf8ToCharset(std::string_view text, uint32_t charset);

}  // namespace qx
