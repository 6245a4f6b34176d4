// Fuzz target: XML text into a document. Any input must end in a document
// or an XmlLibException, and a parsed document must survive its binary form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "XmlFuzzCheck.h"
#include "platform/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsBinaryXml(text)) return 0;  // the other target's input
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(size % 2 == 0);
  try {
    doc->LoadXML(text);
  } catch (const XmlLibException&) {
    return 0;
  }
  fuzz::CheckBinaryRoundTrip(*doc);
  return 0;
}
