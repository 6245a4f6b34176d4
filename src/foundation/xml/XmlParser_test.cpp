/*
 * Checks the XML parser case by case: each input of a table is loaded through the string source
 * and through stream sources with blocks of 1 to 7 bytes, and its compact text or error message
 * must equal the expected one. Further tests look at the node tree itself, at the declaration
 * switching the source's code page and UTF-8 decoding, at a stream whose own block edge is moved
 * through every position of a sample, at reading from a stream's current position, at a stream
 * shorter than its stated size, and at 100 000 levels of nesting.
 */
#include "XmlParser.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

namespace qx {
namespace {

using testing::LoadCompact;
using testing::StringStream;

// One table row: the text to parse, whether white space is preserved, and the expected compact
// result or error.
struct ParseCase {
  std::string input;
  // Passed to the parse as its preserve-white-space flag; only the white-space rows set it, to
  // compare with the same input without it.
  bool preserve;
  std::string expected;  // compact text, or "error: " and the message
};

// Every case runs through the string source and through stream sources with
// tiny blocks, so that each token and terminator also crosses block edges.
const ParseCase kParseCases[] = {
    // text, references, entities
    {"<a>x &amp; &#65;&#x42;</a>", false, "<a>x &amp; AB</a>"},
    {"<a>&#321;&#x141;</a>", false, "<a>AA</a>"},
    {"<a>&#99999999999999999999;&#x123456789ABCDEF41;</a>", false,
     "<a>\xFF"
     "A</a>"},
    {"<a>&apos;&quot;&gt;&lt;</a>", false, "<a>'&quot;&gt;&lt;</a>"},
    {"<a>&foo;</a>", false, "error: Bad special symbol name: \"foo\""},
    {"<a>&amp</a>", false, "error: Character ; expected"},
    {"<a>& x</a>", false, "error: Name must start with letter or \"_\""},
    {"<a>&", false, "error: \"#\" expected or special symbol name"},
    {"<a>&#", false, "error: Number expected"},
    {"<a>&#;</a>", false, "error: Number expected"},
    {"<a>&#x;</a>", false, "error: Hexadecimal number expected"},
    {"<a>&#X41;</a>", false, "error: Number expected"},
    {"<a>&#65</a>", false, "error: Character ; expected"},
    {"<a>]]></a>", false, "<a>]]&gt;</a>"},
    // white space
    {"<a>  </a>", false, "<a/>"},
    {"<a>  </a>", true, "<a>  </a>"},
    {"<a>&#32;</a>", false, "<a/>"},
    {" <a> <b/> </a> ", true, " <a> <b/> </a> "},
    {"<a>\r\n x \t</a>", false, "<a>&#13;&#10; x &#9;</a>"},
    {"\xEF\xBB\xBF<a/>", false, "\xEF\xBB\xBF<a/>"},
    // elements and names
    {"<1a/>", false, "<1a/>"},
    {"<a&b.c:d-e_/>", false, "<a&b.c:d-e_/>"},
    {"<a/></b>junk", false, "<a/>"},
    {"<a></a >", false, "<a/>"},
    {"<a><b></b></a>", false, "<a><b/></a>"},
    {"<a></b>", false, "error: \"a\" expected"},
    {"<ab></a>", false, "error: \"ab\" expected"},
    {"<a></ab>", false, "error: Character > expected"},
    {"<a></a", false, "error: Character > expected"},
    {"<a>", false, "error: Character / expected"},
    {"<a>text", false, "error: Character / expected"},
    {"<a>x<", false, "error: Character / expected"},
    {"<a", false, "error: Element definition is not finished"},
    {"<a=b/>", false, "error: Bad character in element name"},
    {"<a\xC3\xA9/>", false, "error: Bad character in element name"},
    {"<>", false, "error: Name must start with letter or \"_\""},
    {"< a/>", false, "error: Name must start with letter or \"_\""},
    {"<a/", false, "error: \"/>\" expected"},
    {"<a /x>", false, "error: \"/>\" expected"},
    {"<", false, ""},
    {"<a/><", false, "<a/>"},
    // attributes
    {"<a x='1' y=\"2\"/>", false, "<a x=\"1\" y=\"2\"/>"},
    {"<a x = '1'\n y='\"'/>", false, "<a x=\"1\" y=\"&quot;\"/>"},
    {"<a x=\"1\" x=\"2\"/>", false, "<a x=\"2\"/>"},
    {"<a x=\"&lt;&#9;&#10;\"/>", false, "<a x=\"&lt;&#9;&#10;\"/>"},
    {"<a b='1' c>", false, "error: Character = expected"},
    {"<a b\"1\"/>", false, "error: Character = expected"},
    {"<a x='<'/>", false, "error: Character \"<\" can not be used in attribute values"},
    {"<a b=1/>", false, "error: String constant expected"},
    {"<a b=", false, "error: Attribute value expected"},
    {"<a b='1", false, "error: Character \"'\" expected"},
    {"<a b=\"1", false, "error: Character \"\"\" expected"},
    {"<a b='1'?>", false, "error: Character > expected"},
    {"<a b='&x;'/>", false, "error: Bad special symbol name: \"x\""},
    // comments, CDATA, document type, processing instructions
    {"<!--x---><a/>", false, "<!--x---><a/>"},
    {"<!----><a/>", false, "<!----><a/>"},
    {"<!--x", false, "error: \"-->\" expected"},
    {"<!-x-->", false, "error: \"--\" expected"},
    {"<a><![CDATA[<x>]]]]></a>", false, "<a><![CDATA[<x>]]]]></a>"},
    {"<a><![CDATA[x]]</a>", false, "error: \"]]>\" expected"},
    {"<a><![CDAT[x]]></a>", false, "error: \"[CDATA[\" expected"},
    {"<!DOCTYPE a><a/>", false, "<a/>"},
    {"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", false, "]&gt;<a/>"},
    {"<!ELEMENT a>", false, "error: \"DOCTYPE\" expected"},
    {"<a><!></a>", false, "error: \"DOCTYPE\" expected"},
    {"<a/><!", false, "<a/>"},
    {"<?pi data?><a/>", false, "<?pi data?><a/>"},
    {"<?pi?><a/>", false, "<?pi?><a/>"},
    {"<?pi ?>?><a/>", false, "<?pi ?>?&gt;<a/>"},
    {"<?pi x", false, "error: \"?>\" expected"},
    {"<?"
     "?>",
     false, "error: Name must start with letter or \"_\""},
    {"<?xml version=\"1.0\" encoding='IBM866'?><a/>", false,
     "<?xml version=\"1.0\" encoding=\"IBM866\"?><a/>"},
    {"<?xml version=\"1.0\"><a/>", false, "error: \"?>\" expected"},
    {"<?XML x?><a/>", false, "<?XML x?><a/>"},
};

TEST(XmlParser, CompactOutputOrErrorForEveryCase) {
  for (const ParseCase& c : kParseCases) {
    // The string source reads the whole input at once, so this check meets no block edges.
    EXPECT_EQ(c.expected, LoadCompact(c.input, c.preserve)) << c.input << " preserve=" << c.preserve;
    // Small, pairwise coprime block sizes put the edges at different offsets of each token; a
    // failure names the size that split it.
    for (int32_t block : {1, 2, 3, 5, 7})
      EXPECT_EQ(c.expected, LoadCompact(c.input, c.preserve, block)) << c.input << " block=" << block;
  }
}

// Parses into a document's children with the string source.
Ref<IXmlDocument> Parse(std::string_view text, bool preserve, TXmlSource* source = nullptr) {
  // The counts checked below take in only what the parse adds, so the document starts with no
  // children of its own.
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  // ParseXML works on the library's document object, reached from the interface through XmlNodeOf;
  // the cast assumes that object is a TXmlDocument.
  auto& object = static_cast<TXmlDocument&>(XmlNodeOf(doc.get()));
  // Built even when a caller passes its own source; it is then unused, and those callers give
  // empty text.
  TXmlStrSource strSource(text);
  ParseXML(object, source ? *source : strSource, preserve);
  return doc;
}

TEST(XmlParser, TreeShape) {
  // The text of an element, the comment's text, the BOM as first child.
  Ref<IXmlDocument> doc = Parse("\xEF\xBB\xBF<!--x---><a>x &amp; &#65;&#x42;</a>", false);
  Ref<IXmlNodeList> children = doc->GetChildNodes();
  ASSERT_EQ(3, children->GetCount());
  // The leading BOM is kept as a text node of its own, before the comment.
  EXPECT_EQ(TEXT_NODE, children->GetItem(0)->GetNodeType());
  // The comment's text is everything between "<!--" and the final "-->", so "<!--x--->" gives
  // "x-".
  EXPECT_EQ("x-", children->GetItem(1)->GetText());
  // Element text holds the decoded references: "&amp;" becomes "&", 65 and 0x42 become "A" and
  // "B".
  EXPECT_EQ("x & AB", children->GetItem(2)->GetText());
  // Preserved white space gives an empty text node before and after b.
  Ref<IXmlNodeList> inner = Parse("<a><b/></a>", true)->GetDocumentElement()->GetChildNodes();
  ASSERT_EQ(3, inner->GetCount());
  // With white space preserved, even the empty stretches between the tags make text nodes, here of
  // zero length.
  EXPECT_EQ("", inner->GetItem(0)->GetText());
  EXPECT_EQ("b", inner->GetItem(1)->GetNodeName());
  EXPECT_EQ(TEXT_NODE, inner->GetItem(2)->GetNodeType());
  // Without it, blank text makes no node.
  EXPECT_EQ(0, Parse("<a>  </a>", false)->GetDocumentElement()->GetChildNodes()->GetCount());
  // A processing instruction's data keeps the blank after its name.
  EXPECT_EQ(" data", Parse("<?pi data?><a/>", false)->GetChildNodes()->GetItem(0)->GetText());
  // Nodes read before an error stay.
  Ref<IXmlDocument> partial = NewXmlDocument("", "", "", nullptr);
  // The input stops after "<c>", so the parse fails at its end.
  EXPECT_THROW(partial->LoadXML("<a><b x='1'/><c>"), XmlLibException);
  // Elements read or opened before the failure remain; without preserved white space GetXML writes
  // CRLF and tab indentation, and the unclosed c appears as an empty element.
  EXPECT_EQ("\r\n<a>\r\n\t<b x=\"1\"/>\r\n\t<c/>\r\n</a>", partial->GetXML());
  // A second LoadXML replaces the earlier tree; the duplicate x keeps its last value "2" and the
  // failing "y=" leaves no attribute.
  EXPECT_THROW(partial->LoadXML("<a x='1' x='2' y=>"), XmlLibException);  // the attributes read stay too
  EXPECT_EQ("\r\n<a x=\"2\"/>", partial->GetXML());
}

TEST(XmlParser, DeclarationSetsTheSourceCodePage) {
  TXmlStrSource source("<?xml version=\"1.0\" encoding=\"IBM866\"?><a>\xA0</a>");
  Ref<IXmlDocument> doc = Parse("", false, &source);
  // The declaration's encoding name switches the source itself to code page 866, with UTF-8
  // decoding off.
  EXPECT_EQ(866, source.CodePage);
  EXPECT_FALSE(source.Utf8);
  // The byte after the declaration stays unchanged, a single-byte character of that code page.
  EXPECT_EQ("\xA0", doc->GetDocumentElement()->GetText());
}

TEST(XmlParser, Utf8DecodingWhenSwitchedOn) {
  // DecodeUtf8Text is a global switch; it is set back to false at the end so that later tests read
  // UTF-8 bytes unchanged.
  DecodeUtf8Text = true;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><a x=\"\xD0\x96\" y=\"ascii\">\xD0\x96</a>";
  TXmlStrSource source(text);
  Ref<IXmlDocument> doc = Parse("", false, &source);
  EXPECT_TRUE(source.Utf8);
  Ref<IXmlElement> a = doc->GetDocumentElement();
  // A value holding a non-ASCII character decodes to a wide string, here "\xD0\x96" to U+0416,
  // while the ASCII value y stays a narrow string.
  EXPECT_EQ(varOleStr, a->GetAttrType("x"));
  EXPECT_EQ(u"\u0416", a->GetVarAttr("x", XmlValue()).AsWide());
  EXPECT_EQ(varString, a->GetAttrType("y"));
  // The element's text node is decoded to wide as well.
  EXPECT_EQ(varOleStr, a->GetChildNodes()->GetItem(0)->GetDataType());
  // Written back in the document's code page, UTF-8 here.
  doc->SetPreserveWhiteSpace(true);
  // With white space preserved the document writes back byte for byte, the wide values encoded as
  // UTF-8 again.
  EXPECT_EQ(text, doc->GetXML());
  // 0xC3 starts a two-byte sequence but 0x28 is not a continuation byte, so decoding fails.
  EXPECT_EQ("error: Bad UTF8 format",
            LoadCompact("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\x28</a>", false));
  // 0xFF never occurs in UTF-8; attribute values are checked as text is.
  EXPECT_EQ("error: Bad UTF8 format",
            LoadCompact("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x='\xFF'/>", false));
  DecodeUtf8Text = false;
  // With the switch off the same bytes pass through unchanged and raise no error.
  EXPECT_EQ("<?xml encoding=\"UTF-8\"?><a>\xC3\x28</a>",
            LoadCompact("<?xml encoding=\"UTF-8\"?><a>\xC3\x28</a>", false));
}

TEST(XmlParser, StreamSourceAcrossItsRealBlockEdge) {
  // Every construct is placed so that the 65536-byte edge falls at each of
  // its positions in turn: names, values, references, terminators and their
  // partial matches.
  const std::string tail =
      "<ab x='1&amp;2' yy=\"v\">t&#65;x<![CDATA[c]]]>d]]><!--m--x---><?pi d?"
      "?></ab>";
  const std::string expectedTail =
      "<ab x=\"1&amp;2\" yy=\"v\">tAx<![CDATA[c]]]>d]]&gt;<!--m--x---><?pi d?"
      "?></ab>";
  for (size_t shift = 0; shift <= tail.size(); ++shift) {
    // "<r>" takes 3 bytes, so the tail starts at kBlockSize - shift: with shift 0 it begins
    // exactly at the edge, with shift equal to tail.size() the edge falls just after it, before
    // "</r>".
    const std::string padding(TXmlStmSource::kBlockSize - shift - 3, ' ');
    const std::string text = "<r>" + padding + tail + "</r>";
    StringStream stream(text);
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    // The padding above relies on LoadFromStream reading in blocks of TXmlStmSource::kBlockSize.
    doc->LoadFromStream(stream);
    // The blank padding made no node, as the load did not preserve white space; preserving now
    // only keeps GetXML from adding line breaks and indentation.
    doc->SetPreserveWhiteSpace(true);
    // ASSERT stops at the first failing shift, which the message names.
    ASSERT_EQ("<r>" + expectedTail + "</r>", doc->GetXML()) << shift;
  }
}

TEST(XmlParser, StreamSourceReadsFromTheCurrentPositionAndReportsReadErrors) {
  StringStream stream("junk<a/>");
  // Position 4 skips "junk"; the source must start reading there, not at the stream's beginning.
  stream.SetPosition(4);
  // Blocks of 3 bytes split "<a/>" across two reads.
  TXmlStmSource source(stream, 3);
  Ref<IXmlDocument> doc = Parse("", false, &source);
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ("<a/>", doc->GetXML());

  // A stream that delivers less than its size says.
  class ShortStream : public StringStream {
   public:
    using StringStream::StringStream;
    // The stream claims 100 bytes but holds 3, so the source runs short of the size it was told
    // and raises EReadError instead of ending the parse.
    int64_t GetSize() override { return 100; }
  } shortStream("<a>");
  TXmlStmSource shortSource(shortStream, 2);
  EXPECT_THROW(Parse("", false, &shortSource), EReadError);
}

TEST(XmlParser, DeepNestingUsesNoStack) {
  // Parsing, writing, cloning and freeing 100 000 levels.
  constexpr int kDepth = 100000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<e>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</e>";
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  // Preserved so that the output carries no indentation and can equal the input.
  doc->SetPreserveWhiteSpace(true);
  doc->LoadXML(text);
  EXPECT_EQ(text, doc->GetXML());
  // A detached copy writes formatted, without indentation.
  EXPECT_EQ(text.size() + 4 * kDepth - 2, doc->GetDocumentElement()->CloneNode(true)->GetXML().size());
  // Dropping the last "</e>" leaves the outermost element unclosed, giving the same error as "<a>"
  // alone.
  EXPECT_EQ("error: Character / expected", LoadCompact(text.substr(0, text.size() - 4), false));
}

}  // namespace
}  // namespace qx
