#include "XmlWriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "XmlNodes.h"
#include "XmlShortCopy.h"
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

// The first byte in [p, end) that escaping changes (a byte below 0x20 or
// one of the double quote, "&", "<" and ">"), or `end`. Text is scanned
// sixteen bytes at a time where the processor allows.
const char* FindEscaped(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), amp = _mm_set1_epi8('&'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned: a byte is below 0x20 when its minimum with 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, below), chunk);
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, amp)),
                                       _mm_or_si128(_mm_cmpeq_epi8(chunk, lt), _mm_cmpeq_epi8(chunk, gt)));
    if (const int mask = _mm_movemask_epi8(_mm_or_si128(control, marks)))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p)
    if (kEscapes[static_cast<unsigned char>(*p)]) return p;
  return end;
}

// The text being written, gathered in pieces of a fixed size and appended
// to the string once, at its exact length, when the write ends: the many
// short parts of a tree (names, quotes, brackets) are copied in place
// without a library call each, and the string is not grown and copied step
// by step. Positions count from the start of the string.
class Output {
 public:
  explicit Output(std::string& out) : out_(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  size_t Size() const { return CurrentStart() + Used(); }
  // Moves the gathered text to the string.
  void Flush() {
    if (pieces_.empty()) return;
    out_.reserve(Size());
    for (size_t i = 0; i + 1 < pieces_.size(); ++i) out_.append(pieces_[i].get(), kPieceSize);
    out_.append(pieces_.back().get(), Used());
    // The last piece serves on.
    std::swap(pieces_.front(), pieces_.back());
    pieces_.resize(1);
    current_ = pieces_.front().get();
    used_ = 0;
  }
  // The text written from `from` on; valid until the next change.
  std::string_view From(size_t from) {
    if (pieces_.empty() || from < CurrentStart()) {
      Flush();
      return std::string_view(out_).substr(from);
    }
    return {current_ + (from - CurrentStart()), Size() - from};
  }
  bool EndsWith(std::string_view tail) { return Size() >= tail.size() && From(Size() - tail.size()) == tail; }
  bool HasLineBreak(size_t from) {
    const std::string_view text = From(from);
    return std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size());
  }
  // Drops what was written after `size`.
  void CutTo(size_t size) {
    if (pieces_.empty() || size < CurrentStart()) {
      Flush();
      out_.resize(size);
      return;
    }
    used_ = size - CurrentStart();
  }

  Output& operator+=(char c) {
    if (used_ == kPieceSize) NextPiece();
    current_[used_++] = c;
    return *this;
  }
  Output& operator+=(std::string_view text) {
    if (kPieceSize - used_ < text.size() || text.empty()) return AppendAcrossPieces(text);
    if (text.size() <= 16)
      CopyShort(current_ + used_, text.data(), text.size());
    else
      std::memcpy(current_ + used_, text.data(), text.size());
    used_ += text.size();
    return *this;
  }

 private:
  // Below the size the allocator serves from fresh mappings, so that the
  // pieces of one write are reused by the next.
  static constexpr size_t kPieceSize = 64 * 1024 - 64;

  size_t Used() const { return pieces_.empty() ? 0 : used_; }
  // Where the current piece starts.
  size_t CurrentStart() const {
    return out_.size() + (pieces_.empty() ? 0 : (pieces_.size() - 1) * kPieceSize);
  }
  void NextPiece() {
    pieces_.push_back(std::make_unique_for_overwrite<char[]>(kPieceSize));
    current_ = pieces_.back().get();
    used_ = 0;
  }
  [[gnu::noinline]] Output& AppendAcrossPieces(std::string_view text) {
    while (!text.empty()) {
      if (used_ == kPieceSize) NextPiece();
      const size_t n = std::min(text.size(), kPieceSize - used_);
      std::memcpy(current_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return *this;
  }

  std::string& out_;
  // Full pieces, then the current one with `used_` bytes written; with no
  // piece yet `used_` says the (absent) current one is full.
  std::vector<std::unique_ptr<char[]>> pieces_;
  char* current_ = nullptr;
  size_t used_ = kPieceSize;
};

template <class Out>
void AppendEscapedTo(Out& out, std::string_view text) {
  if (text.empty()) return;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* special = FindEscaped(p, end);
    if (special != p) out += std::string_view(p, static_cast<size_t>(special - p));
    if (special == end) return;
    out += kEscapes[static_cast<unsigned char>(*special)];
    p = special + 1;
  }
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

void AppendValue(Output& out, const XmlValue& value, uint16_t codePage) {
  if (value.Type() == varString)
    out += value.AsString();
  else
    out += XmlValueToStr(value, codePage);
}

void AppendEscapedValue(Output& out, const XmlValue& value, uint16_t codePage) {
  if (value.Type() == varString)
    AppendEscapedTo(out, value.AsString());
  else
    AppendEscapedTo(out, XmlValueToStr(value, codePage));
}

// The names of the nodes written, looked up in their table once: a write
// meets the few names of a document over and over. A table's names never
// change or move.
class NameCache {
 public:
  std::string_view Name(const TXmlNameTable& table, int32_t id) {
    Slot& slot = slots_[static_cast<uint32_t>(id) % kSlots];
    if (slot.table != &table || slot.id != id) slot = {&table, id, table.NameRef(id)};
    return slot.name;
  }
  // Forgets every name (a text handler may free a table, and a new one
  // may then be made at its address).
  void Clear() {
    for (Slot& slot : slots_) slot = {};
  }

 private:
  static constexpr uint32_t kSlots = 64;
  struct Slot {
    const TXmlNameTable* table = nullptr;
    int32_t id = 0;
    std::string_view name;
  };
  Slot slots_[kSlots];
};

void AppendAttributes(Output& out, NameCache& names, TXmlNode& node, uint16_t codePage) {
  for (int32_t i = 0; i < node.AttrCount(); ++i) {
    const TXmlAttrData& attr = node.Attr(i);
    out += ' ';
    out += names.Name(node.Table(), attr.nameID);
    out += "=\"";
    AppendEscapedValue(out, attr.value(), codePage);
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
      out_.Flush();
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
        const size_t start = out_.Size();
        WriteLeaf(node, context.codePage);
        // Escaped text holds no line break of its own: escaping writes them
        // as references.
        const bool escaped = node.NodeType() == TEXT_NODE && !static_cast<TXmlText&>(node).Raw();
        if (formatted_ && !frames_.empty() && !escaped && out_.HasLineBreak(start))
          frames_.back().lineBreak = true;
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
        out_ += names_.Name(node.Table(), node.NameID());
        if (data.empty()) {
          AppendAttributes(out_, names_, node, codePage);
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
    formatted_ |= !frame.compact;
    if (!frame.compact) {
      out_ += "\r\n";
      AppendIndent(doc);
    }
    frame.tagStart = out_.Size();
    out_ += '<';
    out_ += names_.Name(element.Table(), element.NameID());
    AppendAttributes(out_, names_, element, context.codePage);
    frame.tagEnd = out_.Size();
    frame.tagLineBreak = formatted_ && out_.HasLineBreak(frame.tagStart);
    out_ += '>';
    frame.innerStart = out_.Size();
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
    const std::string_view name = names_.Name(element.Table(), element.NameID());
    if (out_.Size() == frame.innerStart) {
      out_.CutTo(frame.tagEnd);
      out_ += "/>";
    } else if (frame.compact || !frame.lineBreak) {
      out_ += "</";
      out_ += name;
      out_ += '>';
    } else {
      if (!out_.EndsWith("\r\n")) out_ += "\r\n";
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
    names_.Clear();  // the handler may free a table, and another take its place
    if (out_.Size() == frame.innerStart) {
      std::string text;
      state.handler(&element, text);
      out_ += text;
      frame.lineBreak |= out_.HasLineBreak(frame.innerStart);
    } else if (!frame.compact) {
      std::string scratch(out_.From(frame.innerStart));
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

  Output out_;
  NameCache names_;
  std::vector<Frame> frames_;
  // Whether an element of this write is formatted. Line breaks in the text
  // written only decide how a formatted element closes, so a write that is
  // compact throughout does not look for them; a formatted element is
  // opened before the text inside it, so none is missed.
  bool formatted_ = false;
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  AppendEscapedTo(out, text);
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
