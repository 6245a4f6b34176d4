// Little-endian fields of the UDB file format, read from and written to byte
// buffers one field at a time (never by laying a struct over a buffer).
// Every access is bounds-checked: a field outside its buffer fails an
// assertion instead of touching memory that is not the buffer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/classes/Assert.h"

namespace qx {

inline void CheckUdbFieldBounds(size_t size, size_t at, size_t width) {
  QX_ASSERT(at <= size && width <= size - at, "UDB field outside its buffer");
}

inline uint16_t GetUdbU16(std::span<const uint8_t> bytes, size_t at) {
  CheckUdbFieldBounds(bytes.size(), at, 2);
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline uint32_t GetUdbU32(std::span<const uint8_t> bytes, size_t at) {
  CheckUdbFieldBounds(bytes.size(), at, 4);
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

inline int32_t GetUdbI32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<int32_t>(GetUdbU32(bytes, at));
}

inline void PutUdbU16(std::span<uint8_t> bytes, size_t at, uint16_t value) {
  CheckUdbFieldBounds(bytes.size(), at, 2);
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutUdbU32(std::span<uint8_t> bytes, size_t at, uint32_t value) {
  CheckUdbFieldBounds(bytes.size(), at, 4);
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutUdbI32(std::span<uint8_t> bytes, size_t at, int32_t value) {
  PutUdbU32(bytes, at, static_cast<uint32_t>(value));
}

}  // namespace qx
