/*
 * Converts text between UTF-16, UTF-8 and the process's ANSI code page for the SQLite boundary,
 * and compares dotted versions. Each conversion first turns a pointer and signed length into a
 * view. It then either copies the bytes through unchanged, when the ANSI code page is UTF-8, or
 * goes by way of UTF-16. Version comparison splits each version into four parts, strips leading
 * zeros, and compares the parts first by digit count and then digit by digit.
 */
#include "sqlite/SQLite3Utils.h"

#include <cstring>
#include <vector>

#include "platform/text/CodePages.h"
#include "platform/classes/Exceptions.h"
#include "platform/text/StrUtils.h"
#include "platform/text/Utf8.h"

namespace qx {

namespace {

constexpr uint32_t kUtf8CodePage = 65001;

// A negative length reads up to the first NUL, while a null pointer or a zero length gives an
// empty view, so callers never pass null on to the decoders.
std::string_view BytesOf(const char* bytes, int length) {
  if (!bytes || length == 0) return {};
  return length < 0 ? std::string_view(bytes) : std::string_view(bytes, static_cast<size_t>(length));
}

// The first four parts of a dotted version; missing ones are "0".
std::vector<std::string_view> VersionParts(std::string_view version) {
  std::vector<std::string_view> parts;
  // This always yields exactly four parts, so CompareVersions can index both sides alike: "3.31"
  // becomes 3, 31, 0, 0, and anything after a fourth dot is dropped.
  while (parts.size() < 4) {
    if (version.empty()) {
      parts.push_back("0");
      continue;
    }
    const size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    // An empty part, such as the middle of "3..1", is kept here and later rejected by Significant.
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return parts;
}

// A numeric part without its leading zeros, so that longer means greater.
std::string_view Significant(std::string_view part) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
    throw EConvertError("'%s' is not a valid integer value", {std::string(part)});
  const size_t first = part.find_first_not_of('0');
  // An all-zero part becomes empty, so "0", "00" and a missing part all compare equal.
  return first == std::string_view::npos ? std::string_view() : part.substr(first);
}

}  // namespace

std::string UTF8FromWide(std::u16string_view text) {
  return Utf8Encode(text);
}

std::u16string WideFromUTF8(const char* bytes, int length) {
  return Utf8DecodeLenient(BytesOf(bytes, length));
}

bool AnsiIsUTF8() {
  return AnsiCodePage() == kUtf8CodePage;
}

std::string UTF8FromAnsi(std::string_view text) {
  if (AnsiCodePage() == kUtf8CodePage) return std::string(text);
  return Utf8Encode(AnsiToWide(text));
}

std::string AnsiFromUTF8(const char* bytes, int length) {
  if (AnsiCodePage() == kUtf8CodePage) return std::string(BytesOf(bytes, length));
  return WideToAnsi(WideFromUTF8(bytes, length));
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> left = VersionParts(a);
  const std::vector<std::string_view> right = VersionParts(b);
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string_view l = Significant(left[i]);
    const std::string_view r = Significant(right[i]);
    // With leading zeros gone, more digits means a larger number, so "10000" beats "9999" on size
    // alone; equal sizes fall back to a digit-by-digit compare, which then matches numeric order.
    if (l.size() != r.size()) return l.size() > r.size() ? 1 : 2;
    if (const int order = l.compare(r); order != 0) return order > 0 ? 1 : 2;
  }
  return 0;
}

}  // namespace qx
