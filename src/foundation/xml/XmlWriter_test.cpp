#include "XmlWriter.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

namespace qx {
namespace {

using testing::StringStream;

TEST(XmlEscapeText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 'quoted'", "plain text 'quoted'"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {"\x01"
       "a\x1F",
       "a"},
      {"<>&\"", "&lt;&gt;&amp;&quot;"},
      {"\xD0\x96\x7F\xFF", "\xD0\x96\x7F\xFF"},
      {std::string("a\0b", 3), "ab"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escaped, XmlEscapeText(text)) << text;
}

// Long text is scanned in blocks: a byte to escape (or a high or border
// byte that must stay) is found at every offset of a block and past it.
TEST(XmlEscapeText, EveryOffsetOfLongText) {
  const std::pair<char, std::string> bytes[] = {
      {'<', "&lt;"}, {'"', "&quot;"},  {'\n', "&#10;"},  {'\x1F', ""},     {'\0', ""},
      {' ', " "},    {'\x7F', "\x7F"}, {'\x80', "\x80"}, {'\xFF', "\xFF"}, {'\'', "'"},
  };
  for (const auto& [byte, written] : bytes) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[at] = byte;
      text += "&";
      EXPECT_EQ(std::string(at, 'x') + written + std::string(39 - at, 'x') + "&amp;", XmlEscapeText(text))
          << static_cast<int>(byte) << " at " << at;
    }
  }
}

// A document exercising every node kind, written both ways.
Ref<IXmlDocument> SampleDocument() {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  Ref<IXmlElement> root = doc->NewDocument("1.0", "", "root");
  doc->InsertBefore(doc->CreateComment(" made by a test ").get(), root.get());
  root->SetAttr("id", "1");
  root->SetAttr("note", "line\nbreak\t\"q\"\x01");
  Ref<IXmlElement> a = root->AppendElement("a");
  a->AppendElement("b")->SetText("x");
  a->AppendElement("empty");
  root->AppendElement("value")->SetValue(XmlValue::Double(2.5));
  Ref<IXmlElement> mixed = root->AppendElement("mixed");
  mixed->AppendText("t<1>");
  mixed->AppendCDATA("a]]>b");
  mixed->AppendComment("c");
  mixed->AppendProcessingInstruction("pi", "data");
  mixed->AppendElement("inner");
  return doc;
}

TEST(XmlWriter, GoldenFormattedAndCompact) {
  Ref<IXmlDocument> doc = SampleDocument();
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- made by a test -->\r\n"
      "<root id=\"1\" note=\"line&#10;break&#9;&quot;q&quot;\">\r\n"
      "\t<a>\r\n"
      "\t\t<b>x</b>\r\n"
      "\t\t<empty/>\r\n"
      "\t</a>\r\n"
      "\t<value>2.5</value>\r\n"
      "\t<mixed>t&lt;1&gt;<![CDATA[a]]]><![CDATA[]>b]]><!--c--><?pi data?>\r\n"
      "\t\t<inner/>\r\n"
      "\t</mixed>\r\n"
      "</root>",
      doc->GetXML());
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- made by a test -->"
      "<root id=\"1\" note=\"line&#10;break&#9;&quot;q&quot;\"><a><b>x</b><empty/></a><value>2.5</value>"
      "<mixed>t&lt;1&gt;<![CDATA[a]]]><![CDATA[]>b]]><!--c--><?pi data?><inner/></mixed></root>",
      doc->GetXML());
  // The text reads back to a tree that writes the same text.
  Ref<IXmlDocument> again = NewXmlDocument("", "", "", nullptr);
  again->SetPreserveWhiteSpace(true);
  again->LoadXML(doc->GetXML());
  EXPECT_EQ(doc->GetXML(), again->GetXML());
}

// The parser keeps the blank after an instruction's name in its data; the
// writer adds one only when the data lacks it, so that reading and writing
// again changes nothing.
TEST(XmlWriter, ProcessingInstructionsWrittenAsRead) {
  const char* const texts[] = {
      "<?pi data?><r/>", "<?pi?><r/>", "<?pi ?><r/>", "<?pi   spaced  ?><r/>", "<?pi\tdata?><r/>",
      "<r><?in x='1' y?></r>",
  };
  for (const char* text : texts) {
    for (bool preserve : {true, false}) {
      Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
      doc->SetPreserveWhiteSpace(preserve);
      doc->LoadXML(text);
      const std::string written = doc->GetXML();
      if (preserve) {
        EXPECT_EQ(text, written);
      }
      doc->LoadXML(written);
      EXPECT_EQ(written, doc->GetXML()) << text;
    }
  }
  // Data given without the blank gets exactly one.
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  EXPECT_EQ("<?p d?>", doc->CreateProcessingInstruction("p", "d")->GetXML());
  EXPECT_EQ("<?p d?>", doc->CreateProcessingInstruction("p", " d")->GetXML());
  EXPECT_EQ("<?p\nd?>", doc->CreateProcessingInstruction("p", "\nd")->GetXML());
}

TEST(XmlWriter, DeclarationNestingCDataAndInstructions) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root/>", doc->GetXML());
  Ref<IXmlDocument> plain = NewXmlDocument("", "", "", nullptr);
  plain->AppendElement("a")->AppendElement("b")->SetText("x");
  EXPECT_EQ("\r\n<a>\r\n\t<b>x</b>\r\n</a>", plain->GetXML());
  plain->SetPreserveWhiteSpace(true);
  EXPECT_EQ("<a><b>x</b></a>", plain->GetXML());
  // CDATA that holds its own terminator, more than once.
  Ref<IXmlElement> e = plain->CreateElement("e");
  EXPECT_EQ("<![CDATA[a]]]><![CDATA[]>b]]>", e->AppendCDATA("a]]>b")->GetXML());
  EXPECT_EQ("<![CDATA[]]]><![CDATA[]>]]]><![CDATA[]>]]>", e->AppendCDATA("]]>]]>")->GetXML());
  // A processing instruction with data writes no attributes.
  Ref<IXmlNode> pi = plain->CreateProcessingInstruction("p", "d");
  pi->SetAttr("x", "1");
  EXPECT_EQ("<?p d?>", pi->GetXML());
  pi->SetText("");
  EXPECT_EQ("<?p x=\"1\"?>", pi->GetXML());
  // A node list writes its nodes one after the other.
  EXPECT_EQ("<![CDATA[a]]]><![CDATA[]>b]]><![CDATA[]]]><![CDATA[]>]]]><![CDATA[]>]]>",
            e->GetChildNodes()->GetXML());
  // An empty document writes nothing.
  EXPECT_EQ("", NewXmlDocument("", "", "", nullptr)->GetXML());
}

TEST(XmlWriter, FormattedEndTagFollowsTheInnerLineBreaks) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  Ref<IXmlElement> root = doc->AppendElement("r");
  const auto raw = [&](const char* name, const char* text) {
    Ref<IXmlElement> e = root->AppendElement(name);
    e->AppendComment(text);
    return e;
  };
  raw("none", "x");
  raw("crlf", "x\r\n");
  raw("lf", "x\ny");
  EXPECT_EQ(
      "\r\n<r>\r\n"
      "\t<none><!--x--></none>\r\n"
      "\t<crlf><!--x\r\n-->\r\n\t</crlf>\r\n"
      "\t<lf><!--x\ny-->\r\n\t</lf>\r\n"
      "</r>",
      doc->GetXML());
  // Raw text (Base64) is written unescaped; its CR LF ending puts the end
  // tag straight after it.
  Ref<IXmlElement> bin = root->AppendElement("bin");
  bin->SetBinaryAsBase64("foo", 3, 4);
  EXPECT_EQ("\r\n<bin>Zm9v\r\n</bin>", bin->GetXML());
}

TEST(XmlWriter, WideValuesInTheDocumentsCodePage) {
  Ref<IXmlDocument> doc = NewXmlDocument("r", "1.0", "Windows-1251", nullptr);
  doc->GetDocumentElement()->SetValue(XmlValue::Wide(u"\u041F\u0440\u0438"));
  EXPECT_EQ("\r\n<r>\xCF\xF0\xE8</r>", doc->GetDocumentElement()->GetXML());
  // Detached nodes write UTF-8.
  Ref<IXmlNode> text = doc->CreateText("");
  text->SetValue(XmlValue::Wide(u"\u041F"));
  EXPECT_EQ("\xD0\x9F", text->GetXML());
}

// Collects the handler's calls as "element:text" and fills empty elements.
struct RecordingHandler {
  std::string calls;
  TElementTextHandler Handler() {
    return [this](IXmlElement* element, std::string& text) {
      calls += element->GetNodeName() + ":" + text + ";";
      if (text.empty()) text = "H";
    };
  }
};

std::string SaveWith(IXmlDocument* doc, std::string_view name, const TElementTextHandler& handler) {
  StringStream out;
  doc->SaveToStreamWithHandler(out, name, handler);
  return out.Data();
}

TEST(XmlWriter, TextHandler) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  Ref<IXmlElement> root = doc->AppendElement("r");
  root->AppendElement("v");                          // empty: filled
  Ref<IXmlElement> full = root->AppendElement("v");  // two children: seen, not changed
  full->AppendText("a");
  full->AppendElement("z");
  root->AppendElement("v")->AppendElement("w");  // single child: the handler moves to w
  root->AppendElement("v")->AppendText("t");     // single text child: nothing
  struct Case {
    bool preserve;
    const char* name;
    const char* xml;
    const char* calls;
  };
  const Case cases[] = {
      {true, "v", "<r><v>H</v><v>a<z/></v><v><w>H</w></v><v>t</v></r>", "v:;w:;"},
      {true, "w", "<r><v/><v>a<z/></v><v><w>H</w></v><v>t</v></r>", "w:;"},
      {false, "v",
       "\r\n<r>\r\n\t<v>H</v>\r\n\t<v>a\r\n\t\t<z/>\r\n\t</v>\r\n\t<v>\r\n\t\t<w>H</w>\r\n\t</v>\r\n\t<v>t</"
       "v>\r\n</r>",
       "v:;v:a\r\n\t\t<z/>;w:;"},
  };
  for (const Case& c : cases) {
    doc->SetPreserveWhiteSpace(c.preserve);
    RecordingHandler recorder;
    EXPECT_EQ(c.xml, SaveWith(doc.get(), c.name, recorder.Handler())) << c.name;
    EXPECT_EQ(c.calls, recorder.calls) << c.name;
  }
  // Without a handler the write is plain, and the state is restored.
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ("<r><v/><v>a<z/></v><v><w/></v><v>t</v></r>", doc->GetXML());
}

// Output of a few hundred kilobytes, so that tags, empty elements and the
// text a handler is shown fall on every kind of boundary of the writer's
// buffers: the whole is its parts written alone.
TEST(XmlWriter, LongOutputIsItsPartsWrittenAlone) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  Ref<IXmlElement> root = doc->AppendElement("r");
  for (int i = 0; i < 4000; ++i) {
    Ref<IXmlElement> e = root->AppendElement("e");
    e->SetAttr("a", std::string(static_cast<size_t>(i % 97), 'x') + "<");
    if (i % 3 == 0) continue;  // written as an empty element
    e->AppendText(std::string(static_cast<size_t>(i % 13), 't'));
    e->AppendElement("v");
  }
  std::string parts = "<r>";
  for (int i = 0; i < root->GetChildNodes()->GetCount(); ++i) parts += root->GetChildNodes()->GetItem(i)->GetXML();
  parts += "</r>";
  ASSERT_GT(parts.size(), 200000u);
  EXPECT_EQ(parts, root->GetXML());
  EXPECT_EQ(parts, doc->GetXML());

  // Formatted, a handler of the root is shown its whole inner text.
  doc->SetPreserveWhiteSpace(false);
  std::string shown;
  const std::string xml = SaveWith(doc.get(), "r", [&](IXmlElement*, std::string& text) { shown = text; });
  ASSERT_GT(xml.size(), 11u);
  EXPECT_EQ(xml.substr(5, xml.size() - 11), shown);
  EXPECT_EQ("\r\n<r>", xml.substr(0, 5));
  EXPECT_EQ("\r\n</r>", xml.substr(xml.size() - 6));
}

TEST(XmlWriter, NestedHandOverAndAFailingHandler) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  doc->AppendElement("v")->AppendElement("v");  // the name hands over to the inner v
  RecordingHandler recorder;
  EXPECT_EQ("<v><v>H</v></v>", SaveWith(doc.get(), "v", recorder.Handler()));
  EXPECT_EQ("v:;", recorder.calls);

  doc->SetPreserveWhiteSpace(false);
  const TElementTextHandler failing = [](IXmlElement*, std::string&) {
    throw XmlLibException("handler failed");
  };
  StringStream out;
  EXPECT_THROW(doc->SaveToStreamWithHandler(out, "v", failing), XmlLibException);
  EXPECT_EQ("", out.Data());
  auto& state = static_cast<TXmlDocument&>(XmlNodeOf(doc.get())).Writing();
  EXPECT_FALSE(state.handler);
  EXPECT_EQ("", state.handlerName);
  EXPECT_EQ(0, state.guard);
  EXPECT_EQ(0, state.indentLevel);
  EXPECT_EQ("\r\n<v>\r\n\t<v/>\r\n</v>", doc->GetXML());
}

// A node held by lists of two documents belongs to the later one and writes
// with that one's code page, formatting, indentation and handler, also
// inside the other's text.
TEST(XmlWriter, EachNodeWritesWithItsOwnDocumentsSettings) {
  Ref<IXmlDocument> home = NewXmlDocument("r", "1.0", "Windows-1251", nullptr);
  Ref<IXmlDocument> other = NewXmlDocument("o", "1.0", "", nullptr);
  Ref<IXmlElement> root = home->GetDocumentElement();
  const auto lend = [&](IXmlNode* node) {
    root->AppendChild(node);
    other->GetDocumentElement()->AppendChild(node);  // now other's
  };
  root->AppendElement("y")->SetValue(XmlValue::Wide(u"\u041F"));
  Ref<IXmlElement> x = other->CreateElement("x");
  x->AppendElement("w")->SetValue(XmlValue::Wide(u"\u041F"));
  lend(x.get());
  lend(other->CreateElement("v").get());
  root->AppendElement("v");
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"Windows-1251\"?>";
  const std::string lent = "\r\n<x>\r\n\t<w>\xD0\x9F</w>\r\n</x>\r\n<v/>";
  const TElementTextHandler fill = [](IXmlElement*, std::string& text) { text = "H"; };
  home->SetPreserveWhiteSpace(false);
  EXPECT_EQ(declaration + "\r\n<r>\r\n\t<y>\xCF</y>" + lent + "\r\n\t<v>H</v>\r\n</r>",
            SaveWith(home.get(), "v", fill));
  home->SetPreserveWhiteSpace(true);
  EXPECT_EQ(declaration + "<r><y>\xCF</y>" + lent + "<v>H</v></r>", SaveWith(home.get(), "v", fill));
}

}  // namespace
}  // namespace qx
