/*
 * Encodes three bytes at a time into four alphabet characters, optionally breaking lines with CR
 * LF. Decodes by dropping every byte up to space and then mapping characters through a 256-entry
 * table in which -1 marks any byte outside the alphabet. Both directions size their output before
 * writing it.
 */
#include "XmlBase64.h"

#include <array>

#include "XmlValue.h"

namespace qx {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

[[noreturn]] void BadFormat() {
  throw XmlLibException("Bad Base64 format");
}

int Sextet(char c) {
  const int v = kDecode[static_cast<unsigned char>(c)];
  if (v < 0) BadFormat();
  return v;
}

}  // namespace

std::string BinaryToBase64(const void* data, int32_t size, int32_t lineLength) {
  if (size < 0) throw XmlLibException("Bad binary data size: %d", {size});
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const int64_t encoded = (static_cast<int64_t>(size) + 2) / 3 * 4;
  // Rounded down so breaks fall between groups: 10 becomes 8.
  const int64_t line = lineLength > 0 ? lineLength / 4 * 4 : 0;
  std::string out;
  out.reserve(static_cast<size_t>(encoded + (line > 0 ? 2 * (encoded / line) : 0)));
  int64_t column = 0;
  for (int32_t i = 0; i < size; i += 3) {
    const int left = size - i;
    // A last partial group takes zero for its missing bytes; '=' then stands for their characters.
    const uint32_t group =
        bytes[i] << 16 | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[group >> 12 & 63];
    out += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
    column += 4;
    if (line > 0 && column == line) {
      out += "\r\n";
      column = 0;
    }
  }
  return out;
}

std::string Base64ToBinary(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) > ' ') clean += c;
  const size_t length = clean.size();
  if (length == 0) return std::string();
  if (length % 4 != 0) BadFormat();
  // Three bytes per group, less one for each trailing '=': "QQ==" gives 3 - 2 = 1 byte.
  size_t n = (length + 3) / 4 * 3;
  if (clean[length - 2] == '=')
    n -= 2;
  else if (clean[length - 1] == '=')
    n -= 1;
  std::string out(n, '*');
  size_t at = 0;
  for (size_t g = 0; g < length && at < n; g += 4, at += 3) {
    // Drops bytes past n, which only the padded last group can produce.
    const auto put = [&](size_t k, int value) {
      if (at + k < n) out[at + k] = static_cast<char>(value);
    };
    const int a = Sextet(clean[g]);
    const int b = Sextet(clean[g + 1]);
    put(0, a << 2 | b >> 4);
    if (clean[g + 2] == '=') continue;
    const int c = Sextet(clean[g + 2]);
    put(1, (b << 4 | c >> 2) & 0xFF);
    if (clean[g + 3] == '=') continue;
    const int d = Sextet(clean[g + 3]);
    put(2, (c << 6 | d) & 0xFF);
  }
  return out;
}

}  // namespace qx
