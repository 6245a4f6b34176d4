// UTF-8 <-> UTF-16 codec.
//
// Two decoders serve two kinds of caller: the strict one answers nothing for
// any malformed input (overlong forms, surrogates, values above U+10FFFF,
// stray or missing continuation bytes), as a converter asked to report
// invalid characters does; the lenient one turns each bad byte into "?" and
// is what 8-bit text in the UTF-8 code page is read with. The encoder writes
// "?" for an unpaired surrogate.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

std::optional<std::u16string> Utf8DecodeStrict(std::string_view text);
std::u16string Utf8DecodeLenient(std::string_view text);
std::string Utf8Encode(std::u16string_view text);

// True when `text` is well-formed UTF-8 (the strict decoder's rules).
bool IsValidUtf8(std::string_view text);

}  // namespace qx
