// The XML text writer: every node's XML text, compact or formatted.
//
// A document writes compactly when its PreserveWhiteSpace is set; otherwise
// every element starts a new line (CR LF) indented by DefaultIndentText per
// level. Values are written with XmlValueToStr in the owner document's code
// page and escaped with XmlEscapeText. The writer keeps its own work list,
// so a tree of any depth is written with constant stack.
//
// Not synchronised: writing changes the document's write state for its
// length, so a document is written by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace qx {

class TXmlNode;

// Appends the XML text of `node` to `out`.
void AppendXml(std::string& out, TXmlNode& node);

// Appends XmlEscapeText(text).
void AppendEscaped(std::string& out, std::string_view text);

// Calls `section` with the parts of a CDATA text: when the text holds "]]>",
// the first part ends after the first "]" of it and the rest (from the
// second "]") is split the same way; the parts together are the text.
template <class F>
void ForEachCDataSection(std::string_view text, F section) {
  for (size_t end = text.find("]]>"); end != std::string_view::npos; end = text.find("]]>")) {
    section(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  section(text);
}

}  // namespace qx
