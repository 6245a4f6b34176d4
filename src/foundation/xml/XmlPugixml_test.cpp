// Our parser against pugixml on generated documents: both must see the same
// names, attributes, texts, CDATA sections, comments and processing
// instructions. The generator keeps to what both accept alike (pugixml
// turns references above 127 into UTF-8 and ends a comment at the first
// "-->", so neither is generated).
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <random>

#include "XmlTestSupport.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Makes random documents from a seed, writing text directly so that each construct's form varies:
// quotes, blanks around "=", self-closing tags with or without a blank, end tags with a trailing
// blank.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Half the documents start with a UTF-8 declaration; up to two comments or processing
  // instructions come before the root and at most one after it.
  std::string Document() {
    std::string out;
    if (Chance(2)) out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    for (int i = Below(3); i > 0; --i) out += Misc();
    Element(out, 0);
    for (int i = Below(2); i > 0; --i) out += Misc();
    return out;
  }

 private:
  // Requires n > 0; the modulo of the generator's 32-bit output gives 0 to n - 1.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // True once in n draws on average, e.g. Chance(4) for a quarter.
  bool Chance(int n) { return Below(n) == 0; }

  std::string Name() {
    static constexpr std::string_view kStart = "abcxyzABCXYZ_";
    static constexpr std::string_view kRest = "abcxyzABCXYZ_0123456789.-:";
    // One start character, then up to five from the wider set, so names are 1 to 6 characters and
    // never begin with a digit, ".", "-" or ":".
    std::string name(1, kStart[Below(static_cast<int>(kStart.size()))]);
    for (int i = Below(6); i > 0; --i) name += kRest[Below(static_cast<int>(kRest.size()))];
    return name;
  }

  // Characters and references of text or an attribute value (no "<", no
  // raw "&", no `quote`); references never stand for a blank.
  std::string Chars(char quote, bool blanks) {
    static constexpr std::string_view kPlain = "abc XYZ 0189 .,;:!?()[]{}#$%^*+=/|~`'\"\t\n\xD0\x96";
    static constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    std::string out;
    // Up to 11 pieces; an empty result is possible and gives an empty value or no text.
    for (int i = Below(12); i > 0; --i) {
      switch (Below(6)) {
        case 0:
          out += kEntities[Below(5)];
          break;
        case 1:
          // 33 + Below(94) spans 33 to 126, printable ASCII without the blank and below the
          // references above 127.
          out += "&#" + std::to_string(33 + Below(94)) + ";";
          break;
        case 2: {
          char hex[8];
          // The longest result, "&#x7E;", needs 6 characters plus the terminator, within the
          // 8-byte buffer.
          std::snprintf(hex, sizeof hex, "&#x%X;", 33 + Below(94));
          out += hex;
          break;
        }
        default: {
          const char c = kPlain[Below(static_cast<int>(kPlain.size()))];
          // A quote character would end the value early, so it is dropped; without blanks, white
          // space characters are dropped too, so such text is never blank.
          if (c != quote && (blanks || static_cast<unsigned char>(c) > ' ')) out += c;
        }
      }
    }
    return out;
  }

  std::string Misc() {
    switch (Below(2)) {
      case 0:
        // Neither text holds "--", so both parsers end the comment at the same place.
        return "<!--" + std::string(Below(2) ? " note " : "x") + "-->";
      default:
        // A third of instructions have no data; otherwise the data starts with a blank, which
        // Describe trims from ours.
        return "<?" + Name() + (Chance(3) ? "" : " data " + Name()) + "?>";
    }
  }

  void Element(std::string& out, int depth) {
    const std::string name = Name();
    out += "<" + name;
    std::vector<std::string> used;
    for (int i = Below(4); i > 0; --i) {
      const std::string attr = Name();
      // Ours keeps only the last of duplicate attributes, so a repeated name is skipped.
      if (std::find(used.begin(), used.end(), attr) != used.end()) continue;
      used.push_back(attr);
      const char quote = Chance(2) ? '"' : '\'';
      out += std::string(Below(2) + 1, ' ') + attr + (Chance(3) ? " = " : "=") + quote + Chars(quote, true) +
             quote;
    }
    // Past depth 5 an element always closes itself, so nesting stays within 7 levels; the root
    // always has content, other elements close themselves one time in four.
    if (depth > 5 || (depth > 0 && Chance(4))) {
      out += Chance(2) ? "/>" : " />";
      return;
    }
    out += ">";
    // One to eight children near the top (depth below 3), one to four deeper.
    for (int i = Below(depth < 3 ? 8 : 4) + 1; i > 0; --i) {
      switch (Below(6)) {
        case 0:
          out += "<![CDATA[" + Chars('\0', true) + "]]>";
          break;
        case 1:
          out += Misc();
          break;
        case 2:
        case 3:
          Element(out, depth + 1);
          break;
        default:
          // Half the texts may hold white space and so may be blank only.
          out += Chars('\0', Chance(2));
      }
    }
    out += "</" + name + (Chance(4) ? " >" : ">");
  }

  // A fixed seed yields the same sequence of documents on every run.
  std::mt19937 rng_;
};

// One line per node, depth-first: kind, name, attributes and text.
void Describe(IXmlNode* node, int depth, std::string& out) {
  Ref<IXmlNodeList> children = node->GetChildNodes();
  for (int32_t i = 0; i < children->GetCount(); ++i) {
    Ref<IXmlNode> child = children->GetItem(i);
    std::string line(static_cast<size_t>(depth), ' ');
    switch (child->GetNodeType()) {
      case ELEMENT_NODE:
        line += "element " + child->GetNodeName();
        break;
      case TEXT_NODE:
        // Ours keeps empty text nodes when white space is preserved, as TreeShape shows; they are
        // skipped here.
        if (child->GetText().empty()) continue;  // pugixml makes no empty text
        line += "text [" + child->GetText() + "]";
        break;
      case CDATA_SECTION_NODE:
        line += "cdata [" + child->GetText() + "]";
        break;
      case COMMENT_NODE:
        line += "comment [" + child->GetText() + "]";
        break;
      case PROCESSING_INSTRUCTION_NODE:
        // Ours keeps the declaration as an instruction named "xml"; it becomes "declaration" to
        // match pugixml's node kind, and other instructions' data loses its leading blank.
        line += child->GetNodeName() == "xml"
                    ? std::string("declaration")
                    : "pi " + child->GetNodeName() + " [" + TrimLeft(child->GetText()) + "]";
        break;
    }
    // The declaration's attributes are listed too, so version and encoding are compared as well.
    for (int32_t a = 0; a < child->GetAttrCount(); ++a)
      line += " @" + child->GetAttrName(a) + "=[" + child->GetAttr(child->GetAttrName(a), "") + "]";
    out += line + "\n";
    if (child->GetNodeType() == ELEMENT_NODE) Describe(child.get(), depth + 1, out);
  }
}

void Describe(pugi::xml_node node, int depth, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    std::string line(static_cast<size_t>(depth), ' ');
    switch (child.type()) {
      case pugi::node_element:
        line += std::string("element ") + child.name();
        break;
      case pugi::node_pcdata:
        line += std::string("text [") + child.value() + "]";
        break;
      case pugi::node_cdata:
        line += std::string("cdata [") + child.value() + "]";
        break;
      case pugi::node_comment:
        line += std::string("comment [") + child.value() + "]";
        break;
      case pugi::node_declaration:
        line += "declaration";
        break;
      case pugi::node_pi:
        line += std::string("pi ") + child.name() + " [" + child.value() + "]";
        break;
      // The generator makes no other kinds, so an "other" line can only appear as a mismatch.
      default:
        line += "other";
        break;
    }
    for (pugi::xml_attribute a : child.attributes())
      line += std::string(" @") + a.name() + "=[" + a.value() + "]";
    out += line + "\n";
    if (child.type() == pugi::node_element) Describe(child, depth + 1, out);
  }
}

TEST(XmlPugixml, SameTreesOnGeneratedDocuments) {
  // Without parse_ws_pcdata pugixml drops blank text, matching ours without preserved white space;
  // the flag is added when preserving.
  constexpr unsigned kBaseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                    pugi::parse_pi | pugi::parse_declaration;
  Generator generator(20240611);
  for (int n = 0; n < 400; ++n) {
    const std::string text = generator.Document();
    for (const bool preserve : {false, true}) {
      Ref<IXmlDocument> ours = NewXmlDocument("", "", "", nullptr);
      ours->SetPreserveWhiteSpace(preserve);
      // Half the documents come through the stream source in small blocks.
      testing::StringStream stream(text);
      // Odd documents go through the stream source with blocks of 1 to 61 bytes, changing with n
      // so that edges fall at varied offsets.
      if (n % 2) {
        auto& doc = static_cast<TXmlDocument&>(XmlNodeOf(ours.get()));
        TXmlStmSource source(stream, 1 + n % 61);
        ParseXML(doc, source, preserve);
      } else {
        ours->LoadXML(text);
      }
      // Preserved white space is comments' only difference: pugixml never trims.
      ours->SetPreserveWhiteSpace(true);
      pugi::xml_document theirs;
      // A document pugixml rejects fails the test with its text printed, so the generator must
      // make only input both accept.
      ASSERT_TRUE(theirs.load_buffer(text.data(), text.size(),
                                     kBaseOptions | (preserve ? pugi::parse_ws_pcdata : 0u),
                                     pugi::encoding_utf8))
          << text;
      std::string ourTree;
      std::string theirTree;
      Describe(ours.get(), 0, ourTree);
      Describe(theirs, 0, theirTree);
      // The two descriptions are compared line for line, printing the document on the first
      // difference.
      ASSERT_EQ(theirTree, ourTree) << text;
    }
  }
}

}  // namespace
}  // namespace qx
