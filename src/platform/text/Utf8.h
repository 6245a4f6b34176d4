// UTF-8 <-> UTF-16 codec.
//
// Two decoders serve two kinds of caller: the strict one answers nothing for
// any malformed input (overlong forms, surrogates, values above U+10FFFF,
// stray or missing continuation bytes), as a converter asked to report
// invalid characters does; the lenient one turns each bad byte into "?" and
// is what 8-bit text in the UTF-8 code page is read with. The encoder writes
// "?" for an unpaired surrogate. A third pair, the byte-keeping codec below,
// carries text that need not be UTF-8 at all through UTF-16 unchanged.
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

// A codec that loses no byte, for stores that must carry any 8-bit text as
// UTF-16: a byte that is not part of a well-formed sequence (always 0x80 or
// above) decodes to the unpaired surrogate kKeptByteUnit + byte, a unit that
// well-formed text never decodes to, and the encoder turns such a unit back
// into its byte. So Utf8EncodeKeepingBytes(Utf8DecodeKeepingBytes(t)) == t for
// every t, and well-formed text decodes as with the other decoders.
inline constexpr char16_t kKeptByteUnit = 0xDC00;
std::u16string Utf8DecodeKeepingBytes(std::string_view text);
std::string Utf8EncodeKeepingBytes(std::u16string_view text);

}  // namespace qx
