// Test support: language files built from their plain images. Header-only;
// used by tests only.
#pragma once

#include <string>
#include <string_view>

namespace qx::testing {

// A legacy language file: the signature, then the image complemented.
inline std::string LegacyLanguageFile(std::string_view plainImage) {
  std::string file = "\x04LNG";
  for (char c : plainImage) file += static_cast<char>(~c);
  return file;
}

}  // namespace qx::testing
