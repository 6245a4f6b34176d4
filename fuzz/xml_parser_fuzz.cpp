// Fuzz target: XML text into a document. Any input must end in a document
// or an XmlLibException; read from a stream in small blocks it must give
// the same document or the same error as read from one string, so that no
// shortcut the parser takes inside a block changes what it reads; and a
// parsed document must survive its binary form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "XmlFuzzCheck.h"
#include "foundation/xml/XmlNodes.h"
#include "foundation/xml/XmlParser.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/MemoryStreams.h"

namespace {

// The document's text, or the error's message after "error: ".
template <class Load>
std::string Outcome(qx::IXmlDocument& doc, bool preserve, Load load) {
  doc.SetPreserveWhiteSpace(preserve);
  std::string outcome;
  try {
    load();
  } catch (const qx::XmlLibException& e) {
    outcome = "error: " + e.Message() + "\n";
  }
  return outcome + doc.GetXML();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (IsBinaryXml(text)) return 0;  // the other target's input
  const bool preserve = size % 2 == 0;
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  const std::string whole = Outcome(*doc, preserve, [&] { doc->LoadXML(text); });

  Ref<IXmlDocument> blocks = NewXmlDocument("", "", "", nullptr);
  const std::string inBlocks = Outcome(*blocks, preserve, [&] {
    TStringStream stream{std::string(text)};
    TXmlStmSource source(stream, 1 + static_cast<int32_t>(size % 13));
    ParseXML(XmlNodeOf(blocks.get()), source, preserve);
    if (!blocks->GetDocumentElement()) throw XmlLibException("Error: no root element");
  });
  if (inBlocks != whole) std::abort();

  if (whole.starts_with("error: ")) return 0;
  fuzz::CheckBinaryRoundTrip(*doc);
  return 0;
}
