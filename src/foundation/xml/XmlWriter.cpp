#include "XmlWriter.h"

#include <array>
#include <cstring>
#include <vector>

#include "XmlNodes.h"
#include "XmlParser.h"

namespace qx {
namespace {

// What each byte becomes in escaped text: nullptr for itself.
constexpr std::array<const char*, 256> MakeEscapes() {
  std::array<const char*, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = "";
  table['\t'] = "&#9;";
  table['\n'] = "&#10;";
  table['\r'] = "&#13;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['&'] = "&amp;";
  table['"'] = "&quot;";
  return table;
}
constexpr std::array<const char*, 256> kEscapes = MakeEscapes();

bool HasLineBreak(const std::string& text, size_t from) {
  const char* p = text.data() + from;
  const size_t n = text.size() - from;
  return std::memchr(p, '\n', n) || std::memchr(p, '\r', n);
}

// The document a node writes for and the code page of its values.
struct Context {
  TXmlDocument* doc;
  uint16_t codePage;
};

Context ContextOf(TXmlNode& node) {
  TXmlDocument* doc = node.OwnerDocumentObject();
  return {doc, doc ? doc->CodePage() : EncodingHook()("utf-8")};
}

void AppendValue(std::string& out, const XmlValue& value, uint16_t codePage) {
  if (value.Type() == varString)
    out += value.AsString();
  else
    out += XmlValueToStr(value, codePage);
}

void AppendEscapedValue(std::string& out, const XmlValue& value, uint16_t codePage) {
  if (value.Type() == varString)
    AppendEscaped(out, value.AsString());
  else
    AppendEscaped(out, XmlValueToStr(value, codePage));
}

void AppendAttributes(std::string& out, TXmlNode& node, uint16_t codePage) {
  for (int32_t i = 0; i < node.AttrCount(); ++i) {
    const TXmlAttrData& attr = node.Attr(i);
    out += ' ';
    out += node.Table().NameRef(attr.nameID);
    out += "=\"";
    AppendEscapedValue(out, attr.value, codePage);
    out += '"';
  }
}

// Writes a tree with an explicit stack of the elements and documents whose
// children are being written.
//
// Each node writes with the settings of its own owner document: a child
// whose parent is the node writing it shares that node's document; a node
// also held by another document's list is the other's (its parent link
// names it) and looks its document up.
//
// A document's text handler is the only code that runs during a write and
// can change the tree: it may remove the element it is offered, or empty
// or drop the document. Before it runs, every element and document being
// written, and their documents, take a reference that they keep until
// their end is written; a write without a handler takes none.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Write(TXmlNode& node) {
    try {
      Visit(node, ContextOf(node));
      while (!frames_.empty()) {
        Frame& frame = frames_.back();
        if (frame.next < frame.node->ChildCount()) {
          TXmlNode& child = *frame.node->Child(frame.next++);
          Visit(child, child.Parent() == frame.node ? frame.context : ContextOf(child));
          continue;
        }
        const bool lineBreak = Finish(frame);
        Pop();
        if (!frames_.empty()) frames_.back().lineBreak |= lineBreak;
      }
    } catch (...) {
      while (!frames_.empty()) {
        Restore(frames_.back());
        Pop();
      }
      throw;
    }
  }

 private:
  struct Frame {
    Frame(TXmlNode* n, Context c) : node(n), context(c) {}

    TXmlNode* node;  // an element, or a document (no tags of its own)
    Context context;
    int32_t next = 0;
    size_t tagStart = 0;
    size_t tagEnd = 0;  // after "<name attributes"
    size_t innerStart = 0;
    bool compact = true;
    bool tagLineBreak = false;  // in the element's own tags
    bool lineBreak = false;     // in the inner text written so far
    bool indentRaised = false;
    bool handedOver = false;
    bool held = false;        // the node and its document hold a reference for the write
    std::string handlerName;  // the handler's element name before a hand-over
  };

  // Gives every frame a reference on its node and document, from the top
  // down to the first that has them (those below it have them too).
  void HoldFrames() {
    for (auto it = frames_.rbegin(); it != frames_.rend() && !it->held; ++it) {
      it->node->AddReferences(1);
      if (it->context.doc) it->context.doc->AddReferences(1);
      it->held = true;
    }
  }

  // Ends the top frame, dropping its references (which may free its node).
  void Pop() {
    const Frame& frame = frames_.back();
    TXmlNode* const held = frame.held ? frame.node : nullptr;
    TXmlDocument* const doc = frame.context.doc;
    frames_.pop_back();
    if (!held) return;
    if (doc) doc->ReleaseNode();
    held->ReleaseNode();
  }

  void Visit(TXmlNode& node, Context context) {
    switch (node.NodeType()) {
      case ELEMENT_NODE:
        StartElement(static_cast<TXmlElement&>(node), context);
        return;
      case DOCUMENT_NODE: {
        auto& doc = static_cast<TXmlDocument&>(node);
        frames_.emplace_back(&node, Context{&doc, doc.CodePage()});
        return;
      }
      default: {
        const size_t start = out_.size();
        WriteLeaf(node, context.codePage);
        if (!frames_.empty() && HasLineBreak(out_, start)) frames_.back().lineBreak = true;
      }
    }
  }

  void WriteLeaf(TXmlNode& node, uint16_t codePage) {
    switch (node.NodeType()) {
      case TEXT_NODE: {
        auto& text = static_cast<TXmlText&>(node);
        if (text.Raw())
          AppendValue(out_, text.Value(), codePage);
        else
          AppendEscapedValue(out_, text.Value(), codePage);
        return;
      }
      case CDATA_SECTION_NODE:
        ForEachCDataSection(static_cast<TXmlCDATASection&>(node).Data(), [&](std::string_view section) {
          out_ += "<![CDATA[";
          out_ += section;
          out_ += "]]>";
        });
        return;
      case COMMENT_NODE:
        out_ += "<!--";
        out_ += static_cast<TXmlComment&>(node).Data();
        out_ += "-->";
        return;
      case PROCESSING_INSTRUCTION_NODE: {
        const std::string& data = static_cast<TXmlProcessingInstruction&>(node).Data();
        out_ += "<?";
        out_ += node.NodeName();
        if (data.empty()) {
          AppendAttributes(out_, node, codePage);
        } else {
          // Parsed data begins with the blank that followed the name; a
          // second one would grow the data on every save and load.
          if (!IsXmlBlank(data.front())) out_ += ' ';
          out_ += data;
        }
        out_ += "?>";
        return;
      }
    }
  }

  void AppendIndent(TXmlDocument* doc) {
    if (!doc) return;
    for (int32_t i = 0; i < doc->Writing().indentLevel; ++i) out_ += DefaultIndentText;
  }

  void StartElement(TXmlElement& element, Context context) {
    frames_.emplace_back(&element, context);
    Frame& frame = frames_.back();
    TXmlDocument* doc = context.doc;
    // An element of the handler's name with a single child hands the name
    // over to that child, once.
    if (doc) {
      TXmlDocument::WriteState& state = doc->Writing();
      if (state.handler && state.guard == 0 && element.ChildCount() == 1 &&
          state.handlerName == element.NodeName()) {
        frame.handlerName = std::move(state.handlerName);
        frame.handedOver = true;
        ++state.guard;
        state.handlerName = element.Child(0)->NodeName();
      }
    }
    frame.compact = doc ? doc->GetPreserveWhiteSpace() : DefaultPreserveWhiteSpace;
    if (!frame.compact) {
      out_ += "\r\n";
      AppendIndent(doc);
    }
    frame.tagStart = out_.size();
    out_ += '<';
    out_ += element.NodeName();
    AppendAttributes(out_, element, context.codePage);
    frame.tagEnd = out_.size();
    frame.tagLineBreak = HasLineBreak(out_, frame.tagStart);
    out_ += '>';
    frame.innerStart = out_.size();
    if (element.HasChildren()) {
      if (!frame.compact && doc) {
        ++doc->Writing().indentLevel;
        frame.indentRaised = true;
      }
    } else if (!element.Value().IsEmpty()) {
      AppendEscapedValue(out_, element.Value(), context.codePage);
    }
  }

  // Closes the frame's element; answers whether its text holds a line break.
  bool Finish(Frame& frame) {
    if (frame.node->NodeType() == DOCUMENT_NODE) return frame.lineBreak;
    auto& element = static_cast<TXmlElement&>(*frame.node);
    TXmlDocument* doc = frame.context.doc;
    if (frame.indentRaised) {
      --doc->Writing().indentLevel;
      frame.indentRaised = false;
    }
    if (doc) OfferToHandler(element, frame);
    const std::string& name = element.NodeName();
    if (out_.size() == frame.innerStart) {
      out_.resize(frame.tagEnd);
      out_ += "/>";
    } else if (frame.compact || !frame.lineBreak) {
      out_ += "</";
      out_ += name;
      out_ += '>';
    } else {
      if (out_.compare(out_.size() - 2, 2, "\r\n") != 0) out_ += "\r\n";
      AppendIndent(doc);
      out_ += "</";
      out_ += name;
      out_ += '>';
    }
    const bool lineBreak = !frame.compact || frame.tagLineBreak || frame.lineBreak;
    Restore(frame);
    return lineBreak;
  }

  // The handler sees an empty inner text as its variable; in formatted
  // output it also sees a copy of any other inner text, which it cannot
  // change.
  void OfferToHandler(TXmlElement& element, Frame& frame) {
    TXmlDocument::WriteState& state = frame.context.doc->Writing();
    if (!state.handler || state.handlerName != element.NodeName()) return;
    HoldFrames();
    if (out_.size() == frame.innerStart) {
      std::string text;
      state.handler(&element, text);
      out_ += text;
      frame.lineBreak |= HasLineBreak(out_, frame.innerStart);
    } else if (!frame.compact) {
      std::string scratch(out_, frame.innerStart);
      state.handler(&element, scratch);
    }
  }

  // Gives the document back the write state the frame changed.
  static void Restore(Frame& frame) {
    TXmlDocument* doc = frame.context.doc;
    if (frame.indentRaised) {
      --doc->Writing().indentLevel;
      frame.indentRaised = false;
    }
    if (frame.handedOver) {
      doc->Writing().handlerName = std::move(frame.handlerName);
      --doc->Writing().guard;
      frame.handedOver = false;
    }
  }

  std::string& out_;
  std::vector<Frame> frames_;
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t done = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (!escape) continue;
    out.append(text, done, i - done);
    out += escape;
    done = i + 1;
  }
  out.append(text, done);
}

std::string XmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void AppendXml(std::string& out, TXmlNode& node) {
  Writer(out).Write(node);
}

}  // namespace qx
