// Byte helpers the driver file tests and the XML container share: stream
// equality and hexadecimal text to bytes.
#include <algorithm>
#include <array>
#include <optional>

#include "db/qxDataBaseIntf.h"
#include "platform/files/Streams.h"

namespace qx {

namespace {

std::optional<uint8_t> HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

bool StreamsEqual(TStream* a, TStream* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->GetSize() != b->GetSize()) return false;
  a->SetPosition(0);
  b->SetPosition(0);
  // Both are read to their end even past a difference, so that they are
  // left in the same place whatever the answer.
  bool equal = true;
  std::array<char, 4096> bufferA;
  std::array<char, 4096> bufferB;
  for (;;) {
    const int32_t readA = a->Read(bufferA.data(), static_cast<int32_t>(bufferA.size()));
    const int32_t readB = b->Read(bufferB.data(), static_cast<int32_t>(bufferB.size()));
    if (readA != readB) {
      equal = false;
    } else if (!std::equal(bufferA.begin(), bufferA.begin() + readA, bufferB.begin())) {
      equal = false;
    }
    if (readA <= 0 && readB <= 0) return equal;
  }
}

std::string HexToBinText(std::string_view hexText) {
  // The result keeps its full length even when a pair that is not
  // hexadecimal stops the conversion; the bytes after it stay zero.
  std::string bytes(hexText.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::optional<uint8_t> high = HexDigitValue(hexText[2 * i]);
    const std::optional<uint8_t> low = HexDigitValue(hexText[2 * i + 1]);
    if (!high || !low) break;
    bytes[i] = static_cast<char>((*high << 4) | *low);
  }
  return bytes;
}

}  // namespace qx
