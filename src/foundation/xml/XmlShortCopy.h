// Copies of a few bytes, as names and short values are: a handful of
// fixed-size moves cost less than a library call for them.
#pragma once

#include <cstddef>
#include <cstring>

namespace qx {

// Copies `size` bytes, at most 32, with overlapping moves of a fixed size.
inline void CopyShort(char* to, const char* from, size_t size) {
  if (size >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

}  // namespace qx
