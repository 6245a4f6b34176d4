// Fuzz target: the legacy image of a language dictionary. Any input must
// load without failing, and what loaded must come back unchanged from the
// image the dictionary writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/localisation/Dictionary.h"
#include "platform/files/MemoryStreams.h"

namespace {

using Dictionary = std::unique_ptr<qx::TDictionary, qx::TObjectDeleter>;

Dictionary Load(std::string image) {
  Dictionary dictionary(new qx::TDictionary);
  qx::TStringStream stream(std::move(image));
  dictionary->LoadFromStream(stream);
  return dictionary;
}

bool SameContent(const qx::TDictionary& a, const qx::TDictionary& b) {
  if (a.langName != b.langName || a.layoutID() != b.layoutID() || a.toCharset != b.toCharset ||
      a.fromCharset != b.fromCharset || a.Count() != b.Count())
    return false;
  for (int32_t i = 0; i < a.Count(); ++i)
    if (a.Strings(i) != b.Strings(i) || a.GetTranslation(i) != b.GetTranslation(i)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Dictionary loaded = Load(std::string(reinterpret_cast<const char*>(data), size));
  qx::TStringStream image;
  loaded->SaveToStream(image);
  if (!SameContent(*loaded, *Load(image.DataString()))) std::abort();
  return 0;
}
