// Fuzz target: binary XML (the bytes after the signature) into a document,
// from a string and from a stream. Any input must end in a document or an
// XmlLibException, without touching memory outside the input, and a loaded
// document must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "XmlFuzzCheck.h"
#include "platform/files/MemoryStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string input = "< binary-xml >" + std::string(reinterpret_cast<const char*>(data), size);
  for (const bool fromStream : {false, true}) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    doc->SetPreserveWhiteSpace(true);
    try {
      if (fromStream) {
        TStringStream stream(input);
        doc->LoadFromStream(stream);
      } else {
        doc->LoadBinaryXML(input);
      }
    } catch (const XmlLibException&) {
      continue;
    }
    fuzz::CheckBinaryRoundTrip(*doc);
  }
  return 0;
}
