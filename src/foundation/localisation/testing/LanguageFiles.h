// Test support: language files built from their plain images, and a
// dictionary's entries as one text. Header-only; used by tests only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/localisation/Dictionary.h"

namespace qx::testing {

// A legacy language file: the signature, then the image complemented.
inline std::string LegacyLanguageFile(std::string_view plainImage) {
  std::string file(kLegacySignature);
  for (char c : plainImage) file += static_cast<char>(~c);
  return file;
}

using OwnedDictionary = std::unique_ptr<TDictionary, TObjectDeleter>;

inline OwnedDictionary NewDictionary() {
  return OwnedDictionary(new TDictionary);
}

// The header fields as "langName|layoutID|toCharset|fromCharset".
inline std::string Header(const TDictionary& d) {
  return d.langName + "|" + d.layoutID() + "|" + std::to_string(d.toCharset) + "|" +
         std::to_string(d.fromCharset);
}

// The entries as "key=translation" joined by "|".
inline std::string Entries(const TDictionary& dictionary) {
  std::string out;
  for (int32_t i = 0; i < dictionary.Count(); ++i)
    out += (i ? "|" : "") + dictionary.Strings(i) + "=" + dictionary.GetTranslation(i);
  return out;
}

}  // namespace qx::testing
