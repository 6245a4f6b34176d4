// Test support: building and taking apart component streams byte by byte,
// for the stream writer's and reader's tests. Header-only; tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files/MemoryStreams.h"
#include "reference/streaming/NetWriter.h"

namespace qx::testing {

inline std::string Bytes(TCustomMemoryStream& stream) {
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

// A length byte and the name, as the struc part keeps names.
inline std::string N(std::string_view name) {
  return std::string(1, static_cast<char>(name.size())) + std::string(name);
}

// The end pair of a level.
inline std::string E(int level) { return std::string{'\0', static_cast<char>(level)}; }

inline std::string Int32LE(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A vaString value.
inline std::string Str(std::string_view text) { return "\x06" + N(text); }

// A single-output stream from its struc part and data part.
inline std::string Framed(const std::string& struc, const std::string& data) {
  return Int32LE(static_cast<int32_t>(struc.size())) + struc + data;
}

// The single-output stream of `object`.
inline std::string SingleOutput(TObject& object, std::string_view mask = "*",
                                const std::function<void(TNetWriter&)>& configure = {}) {
  TCustomMemoryStream output;
  TNetWriter writer(output, mask);
  if (configure) configure(writer);
  writer.WriteRootObject(object);
  writer.Finish();
  return Bytes(output);
}

}  // namespace qx::testing
