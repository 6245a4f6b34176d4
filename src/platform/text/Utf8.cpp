/*
 * Converts between UTF-8 and UTF-16. DecodeOne validates one sequence, and the Decode template
 * walks the bytes, leaving each malformed byte to a callback that the strict, lenient and
 * byte-keeping decoders supply; Encode does the same for unpaired surrogates. A bad byte always
 * advances by exactly one, so decoding picks up again at the next byte.
 */
#include "Utf8.h"

#include <cstdint>

namespace qx {
namespace {

// One decoded sequence: its code point, or -1 when the bytes at the position
// do not form a well-formed sequence; `length` is the bytes it takes (1 for a
// bad byte, so a lenient caller skips exactly that byte).
struct Decoded {
  int32_t codePoint;
  size_t length;
};

Decoded DecodeOne(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // ASCII decodes to itself; the continuation bytes 0x80 to 0xBF and the bytes 0xF8 and above fall
  // through to the bad-byte case below.
  if (b < 0x80) return {b, 1};
  int extra;
  uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  } else {
    return {-1, 1};
  }
  // Fewer than extra bytes after the lead means a truncated sequence.
  if (i + extra >= text.size()) return {-1, 1};
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = cp << 6 | (c & 0x3F);
  }
  static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms by the smallest value each length may carry: C0 AF yields 0x2F, below
  // 0x80, so it is bad; then AF alone is a stray continuation byte, giving two bad bytes.
  if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {static_cast<int32_t>(cp), static_cast<size_t>(extra) + 1};
}

void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 gives 0xF600 after subtracting 0x10000: the high ten bits 0x3D make D83D and the low
    // ten bits 0x200 make DE00.
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Decodes with `onBad`(out, byte) deciding what a malformed byte becomes;
// answers false when it asks to stop.
template <class OnBad>
bool Decode(std::string_view text, std::u16string& out, OnBad onBad) {
  // Each input byte yields at most one UTF-16 unit (four bytes give two), so the byte count bounds
  // the output.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += static_cast<char16_t>(text[i++]);
      continue;
    }
    const Decoded d = DecodeOne(text, i);
    if (d.codePoint < 0) {
      if (!onBad(out, static_cast<unsigned char>(text[i]))) return false;
    } else {
      AppendUtf16(out, static_cast<uint32_t>(d.codePoint));
    }
    i += d.length;
  }
  return true;
}

}  // namespace

std::optional<std::u16string> Utf8DecodeStrict(std::string_view text) {
  std::u16string out;
  if (!Decode(text, out, [](std::u16string&, unsigned char) { return false; })) return std::nullopt;
  return out;
}

std::u16string Utf8DecodeLenient(std::string_view text) {
  std::u16string out;
  Decode(text, out, [](std::u16string& o, unsigned char) {
    o += u'?';
    return true;
  });
  return out;
}

std::u16string Utf8DecodeKeepingBytes(std::string_view text) {
  std::u16string out;
  Decode(text, out, [](std::u16string& o, unsigned char byte) {
    o += static_cast<char16_t>(kKeptByteUnit + byte);
    return true;
  });
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const Decoded d = DecodeOne(text, i);
    if (d.codePoint < 0) return false;
    i += d.length;
  }
  return true;
}

namespace {

// Encodes with `onUnpaired`(out, unit) deciding what an unpaired surrogate
// becomes.
template <class OnUnpaired>
std::string Encode(std::u16string_view text, OnUnpaired onUnpaired) {
  std::string out;
  // Reserves one byte per unit as a lower bound; the output may grow to three bytes per unit.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i moves past
      // the low unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      onUnpaired(out, text[i]);
      continue;
    }
    // Length by value: below 0x80 one byte, below 0x800 two, below 0x10000 three, else four;
    // continuation bytes carry six bits each.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string Utf8Encode(std::u16string_view text) {
  return Encode(text, [](std::string& out, char16_t) { out += '?'; });
}

std::string Utf8EncodeKeepingBytes(std::u16string_view text) {
  // Only units DC80 to DCFF go back to bytes; other unpaired surrogates become '?', as in
  // Utf8Encode.
  return Encode(text, [](std::string& out, char16_t unit) {
    if (unit >= kKeptByteUnit + 0x80 && unit <= kKeptByteUnit + 0xFF)
      out += static_cast<char>(unit - kKeptByteUnit);
    else
      out += '?';
  });
}

}  // namespace qx
