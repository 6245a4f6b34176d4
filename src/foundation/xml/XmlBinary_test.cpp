#include "XmlBinary.h"

#include <gtest/gtest.h>

#include <functional>

#include "XmlTestSupport.h"
#include "platform/text/CodePages.h"

namespace qx {
namespace {

using testing::StringStream;

// The bytes a write makes, without the 18-byte header.
template <class F>
std::string Written(uint32_t options, F write) {
  TStrXmlWriter writer(options, 64);  // a small buffer, so writes also overflow it
  write(writer);
  return writer.Result().substr(18);
}

// A reader over the bytes as they follow a header with `options`.
std::string WithHeader(std::string_view body, uint32_t options = 0) {
  std::string data(kBinaryXmlSignature);
  for (int i = 0; i < 4; ++i) data += static_cast<char>(options >> (8 * i));
  return data.append(body);
}

TEST(XmlBinary, PackedIntegersBothWays) {
  const std::pair<int32_t, std::string> cases[] = {
      {0, {"\x00", 1}},
      {0x7F, "\x7F"},
      {0x80, "\x80\x80"},
      {0x1234, "\x92\x34"},
      {0x7EFF, "\xFE\xFF"},
      {0x7F00, {"\xFF\x00\x7F\x00\x00", 5}},
      {0x8000, {"\xFF\x00\x80\x00\x00", 5}},
      {-1, "\xFF\xFF\xFF\xFF\xFF"},
      {INT32_MIN, {"\xFF\x00\x00\x00\x80", 5}},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(bytes, Written(0, [&value = value](TBinXmlWriter& w) { WritePackedInt(w, value); })) << value;
    const std::string data = WithHeader(bytes);
    TStrXmlReader reader(data);
    EXPECT_EQ(value, ReadPackedInt(reader));
    EXPECT_EQ(0, reader.Left());
  }
}

TEST(XmlBinary, StringsByOptions) {
  EXPECT_EQ(
      "\x01"
      "a",
      Written(0, [](TBinXmlWriter& w) { WriteXmlString(w, "a"); }));
  EXPECT_EQ(std::string("\x01"
                        "a\x00",
                        3),
            Written(kBinXmlWideStrings, [](TBinXmlWriter& w) { WriteXmlString(w, "a"); }));
  // UTF-16 from the ANSI code page (UTF-8): one unit for a two-byte letter.
  EXPECT_EQ(std::string("\x01\x16\x04", 3),
            Written(kBinXmlWideStrings, [](TBinXmlWriter& w) { WriteXmlString(w, "\xD0\x96"); }));
  EXPECT_EQ(std::string(1, '\0'),
            Written(kBinXmlWideStrings, [](TBinXmlWriter& w) { WriteXmlString(w, ""); }));
  const std::string wide = WithHeader(std::string("\x01\x16\x04", 3), kBinXmlWideStrings);
  TStrXmlReader reader(wide);
  EXPECT_EQ("\xD0\x96", ReadXmlString(reader));
}

// UTF-16 strings keep every byte: a byte the ANSI code page (UTF-8) does
// not define is stored as the unpaired unit U+DC00 + byte and read back as
// that byte; the rest of the text is stored as before.
TEST(XmlBinary, WideStringsKeepBytesTheCodePageDoesNotDefine) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF", {"\x02\x61\x00\xFF\xDC", 5}},
      {"\xD0\x96\x80", {"\x02\x16\x04\x80\xDC", 5}},
      {"\xC3\x28", {"\x02\xC3\xDC\x28\x00", 5}},              // lead byte without its follower
      {"\xED\xA0\x80", {"\x03\xED\xDC\xA0\xDC\x80\xDC", 7}},  // an encoded surrogate
      {"\xC0\xAF", {"\x02\xC0\xDC\xAF\xDC", 5}},              // overlong form
      {"\xE2\x82", {"\x02\xE2\xDC\x82\xDC", 5}},              // cut short at the end
      {"\xCF\xF0\xE8\xE2\xE5\xF2", {"\x06\xCF\xDC\xF0\xDC\xE8\xDC\xE2\xDC\xE5\xDC\xF2\xDC", 13}},  // 1251
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(bytes, Written(kBinXmlWideStrings, [&text = text](TBinXmlWriter& w) { WriteXmlString(w, text); }));
    const std::string data = WithHeader(bytes, kBinXmlWideStrings);
    TStrXmlReader reader(data);
    EXPECT_EQ(text, ReadXmlString(reader));
  }

  // A whole document of such text survives.
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  root->SetAttr("a", "\xCF\xF0\xE8");
  root->AppendCDATA("\xFF\xFE");
  root->AppendComment("\x80");
  root->AppendElement("\xE9l\xE9ment");
  StringStream binary;
  doc->SaveBinary(binary, kBinXmlWideStrings);
  Ref<IXmlDocument> loaded = NewXmlDocument("", "", "", nullptr);
  loaded->LoadFromStream(binary);
  EXPECT_EQ(doc->GetXML(), loaded->GetXML());

  // A double-byte code page can not carry them at all: the writer refuses.
  struct AnsiCodePageFor {
    explicit AnsiCodePageFor(uint32_t page) { SetAnsiCodePage(page); }
    ~AnsiCodePageFor() { SetAnsiCodePage(CP_UTF8); }
  } shiftJis(932);
  EXPECT_EQ(std::string("\x01\xE5\x65", 3),
            Written(kBinXmlWideStrings, [](TBinXmlWriter& w) { WriteXmlString(w, "\x93\xFA"); }));
  try {
    Written(kBinXmlWideStrings, [](TBinXmlWriter& w) { WriteXmlString(w, "a\x93"); });
    ADD_FAILURE();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Error writing string: bytes not valid in the ANSI code page.", e.Message());
  }
}

TEST(XmlBinary, ValuesGoldenAndBack) {
  const std::pair<XmlValue, std::string> cases[] = {
      {XmlValue(), {"\x00", 1}},
      {XmlValue::Null(), "\x01"},
      {XmlValue::Integer(varSmallint, -2), "\x02\xFE\xFF"},
      {XmlValue::Boolean(true), "\x0B\xFF\xFF"},
      {XmlValue::Boolean(false), {"\x0B\x00\x00", 3}},
      {XmlValue::Integer(varInteger, 0x01020304), "\x03\x04\x03\x02\x01"},
      {XmlValue::Single(1.0f), {"\x04\x00\x00\x80\x3F", 5}},
      {XmlValue::Double(1.0), {"\x05\x00\x00\x00\x00\x00\x00\xF0\x3F", 9}},
      {XmlValue::Curr(Currency{15000}), {"\x06\x98\x3A\x00\x00\x00\x00\x00\x00", 9}},
      {XmlValue::DateTime(2.5), {"\x07\x00\x00\x00\x00\x00\x00\x04\x40", 9}},
      {XmlValue::Wide(u"ab"), {"\x08\x02\x61\x00\x62\x00", 6}},
      {XmlValue::Integer(varShortInt, -1), "\x10\xFF"},
      {XmlValue::Integer(varByte, 200), "\x11\xC8"},
      {XmlValue::Integer(varWord, 0xFFFE), "\x12\xFE\xFF"},
      {XmlValue::Integer(varLongWord, 0xFFFFFFFF), "\x13\xFF\xFF\xFF\xFF"},
      {XmlValue::Integer(varInt64, -2), "\x14\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
      {XmlValue::String("ab"),
       {"\x81\x00\x02"
        "ab",
        5}},
      {XmlValue::Bytes("\x01\x02\x03"), "\xA0\x11\x03\x01\x02\x03"},
  };
  for (const auto& [value, bytes] : cases) {
    for (const uint32_t options : {0u, kBinXmlWideStrings}) {
      EXPECT_EQ(bytes, Written(options, [&value = value](TBinXmlWriter& w) { WriteXmlVariant(w, value); }))
          << value.Type();
      const std::string data = WithHeader(bytes, options);
      TStrXmlReader reader(data);
      EXPECT_EQ(value, ReadXmlVariant(reader)) << value.Type();
    }
  }
  // A byte array reads back as bytes with bounds 0 to 2.
  const std::string data = WithHeader("\xA0\x11\x03xyz");
  TStrXmlReader reader(data);
  EXPECT_EQ(2, XmlValueToVariant(ReadXmlVariant(reader)).ArrayHighBound());
  EXPECT_THROW(Written(0, [](TBinXmlWriter& w) { WriteXmlVariant(w, XmlValue::OfType(0x4711)); }),
               XmlLibException);
}

TEST(XmlBinary, NodesGolden) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  auto& object = static_cast<TXmlDocument&>(XmlNodeOf(doc.get()));
  Ref<IXmlElement> root = doc->CreateElement("r");  // ID 5
  doc->AppendChild(root.get());
  root->SetIntAttr("n", 7);                  // ID 6, "7" as an 8-bit string
  root->SetValue(XmlValue::String("lost"));  // dropped: the element has children
  root->AppendText("ab");
  Ref<IXmlElement> leaf = root->AppendElement("r");
  leaf->SetValue(XmlValue::Integer(varInteger, 1));
  doc->AppendComment("c");
  const std::string expected(
      "\x00"          // document: no attributes
      "\x02"          // two children
      "\x01\x05\x00"  // element r, empty value
      "\x01\x06\x81\x00\x01"
      "7"     // attribute n = "7"
      "\x02"  // two children
      "\x03\x81\x00\x02"
      "ab"                                    // text "ab"
      "\x01\x05\x03\x01\x00\x00\x00\x00\x00"  // element r = 1, no attributes, no children
      "\x08\x01"
      "c",  // comment "c"
      30);
  EXPECT_EQ(expected, Written(0, [&](TBinXmlWriter& w) { WriteNodeBody(w, object); }));
}

TEST(XmlBinary, NodeOfAnotherTableOrADocumentInsideIsRefused) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlDocument> other = NewXmlDocument("x", "1.0", "", nullptr);
  doc->GetDocumentElement()->AppendChild(other->GetDocumentElement().get());
  EXPECT_THROW(doc->GetBinaryXML(), XmlLibException);
  Ref<IXmlDocument> inner = NewXmlDocument("", "", "", doc->GetNameTable().get());
  doc->GetDocumentElement()->RemoveAllChilds();
  doc->GetDocumentElement()->AppendChild(inner.get());
  try {
    doc->GetBinaryXML();
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Ошибка записи двоичного XML: некорректный тип узла", e.Message());
  }
}

// A document with every node kind and value type, written as text.
std::string SampleText() {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  Ref<IXmlElement> root = doc->NewDocument("1.0", "Windows-1251", "root");
  doc->InsertBefore(doc->CreateComment(" first ").get(), root.get());
  root->SetAttr("s", "a\"b<");
  root->SetVarAttr("w", XmlValue::Wide(u"\u0416x"));
  root->SetFloatAttr("f", 1.5);
  root->SetBoolAttr("b", true);
  root->SetDateTimeAttr("d", 40329.5);
  root->SetVarAttr("bytes", XmlValue::Bytes("\x01\x02\x03"));
  root->AppendText(" lead ");
  root->AppendCDATA("c]]>d");
  root->AppendProcessingInstruction("pi", "data here");
  Ref<IXmlNode> deep = root;
  for (int i = 0; i < 50; ++i) deep = deep->AppendElement(i % 2 ? "odd" : "even");
  deep->SetValue(XmlValue::Integer(varInt64, -12345678901234));
  root->AppendElement("empty");
  return doc->GetXML();
}

TEST(XmlBinary, TextBinaryLoadTextRoundTrips) {
  for (const uint32_t options : {0u, kBinXmlWideStrings}) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    doc->SetPreserveWhiteSpace(true);
    doc->LoadXML(SampleText());
    // The text of the parsed tree (a parsed instruction keeps the blank
    // after its name, so it differs from the sample's own text there).
    const std::string text = doc->GetXML();
    StringStream binary;
    doc->SaveBinary(binary, options);
    ASSERT_TRUE(IsBinaryXml(binary.Data()));

    Ref<IXmlDocument> loaded = NewXmlDocument("", "", "", nullptr);
    loaded->SetPreserveWhiteSpace(true);
    binary.SetPosition(binary.GetSize());  // loading starts from the stream's start anyway
    loaded->LoadFromStream(binary);
    EXPECT_EQ(text, loaded->GetXML()) << options;
    EXPECT_NE(doc->GetNameTable().get(), loaded->GetNameTable().get());

    // Through small stream buffers, so that every item is also read across
    // a buffer's end.
    for (size_t bufferSize = 32; bufferSize < 64; ++bufferSize) {
      Ref<IXmlDocument> small = NewXmlDocument("", "", "", nullptr);
      binary.SetPosition(static_cast<int64_t>(kBinaryXmlSignature.size()));
      TStmXmlReader reader(binary, bufferSize);
      ReadBinaryDocument(reader, static_cast<TXmlDocument&>(XmlNodeOf(small.get())));
      small->SetPreserveWhiteSpace(true);
      EXPECT_EQ(text, small->GetXML()) << options << " " << bufferSize;
    }

    // The string forms agree with the stream form.
    Ref<IXmlDocument> fromString = NewXmlDocument("", "", "", nullptr);
    fromString->SetPreserveWhiteSpace(true);
    fromString->LoadXML(binary.Data());
    EXPECT_EQ(text, fromString->GetXML());
    if (options == 0) {
      EXPECT_EQ(binary.Data(), doc->GetBinaryXML());
    }
  }
}

TEST(XmlBinary, TypedValuesSurviveTheBinaryForm) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  root->SetVarAttr("c", XmlValue::Curr(Currency{12345}));
  root->SetValue(XmlValue::Single(0.25f));
  Ref<IXmlDocument> loaded = NewXmlDocument("", "", "", nullptr);
  loaded->LoadXML(doc->GetBinaryXML());
  Ref<IXmlElement> back = loaded->GetDocumentElement();
  EXPECT_EQ(XmlValue::Curr(Currency{12345}), back->GetVarAttr("c", XmlValue()));
  EXPECT_EQ(XmlValue::Single(0.25f), back->GetValue());
  // The table read keeps its names, IDs and buckets.
  EXPECT_EQ(doc->GetNameTable()->GetID("c", false), loaded->GetNameTable()->GetID("c", false));
  EXPECT_EQ(doc->GetBinaryXML(), loaded->GetBinaryXML());
}

TEST(XmlBinary, LoadBinaryXMLSkipsTheFirst14BytesUnread) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  std::string data = doc->GetBinaryXML();
  data.replace(0, 14, "anything here!");
  Ref<IXmlDocument> loaded = NewXmlDocument("", "", "", nullptr);
  loaded->LoadBinaryXML(data);
  EXPECT_EQ("root", loaded->GetDocumentElement()->GetNodeName());
}

// Attributes read into a fresh element: one named twice keeps its first
// place and its last value; a failure keeps those read before it, and no
// trace of the one that failed.
TEST(XmlBinary, AttributesNamedTwiceAndCutShort) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  const int32_t x = doc->GetNameTable()->GetID("x", false);
  const int32_t y = doc->GetNameTable()->GetID("y", false);
  const auto attr = [](TBinXmlWriter& w, int32_t id, std::string_view value) {
    WritePackedInt(w, id);
    WriteXmlVariant(w, XmlValue::String(value));
  };
  struct Case {
    const char* what;
    std::function<void(TBinXmlWriter&)> body;
    std::string attrs;  // name=value in order, after the load or the failure
    bool fails;
  };
  const Case cases[] = {
      {"named twice",
       [&](auto& w) {
         WritePackedInt(w, 3);
         attr(w, x, "1");
         attr(w, y, "2");
         attr(w, x, "a value too long to be kept inside");
         WritePackedInt(w, 0);
       },
       "x=a value too long to be kept inside y=2 ", false},
      {"a new one fails",
       [&](auto& w) {
         WritePackedInt(w, 3);
         attr(w, x, "1");
         attr(w, y, "2");
         WritePackedInt(w, y + 1);
         WritePackedInt(w, varUnknown);
       },
       "x=1 y=2 ", true},
      {"one named again fails",
       [&](auto& w) {
         WritePackedInt(w, 2);
         attr(w, x, "1");
         WritePackedInt(w, x);
         WritePackedInt(w, varString);
         WritePackedInt(w, 5);  // of 5 bytes, 1 follows
         w.Write("z", 1);
       },
       "x=1 ", true},
  };
  for (const Case& c : cases) {
    Ref<IXmlElement> element = doc->CreateElement("e");
    const std::string data = WithHeader(Written(0, c.body));
    TStrXmlReader reader(data);
    bool failed = false;
    try {
      ReadNodeBody(reader, XmlNodeOf(element.get()));
    } catch (const XmlLibException&) {
      failed = true;
    }
    std::string attrs;
    for (int32_t i = 0; i < element->GetAttrCount(); ++i)
      attrs += element->GetAttrName(i) + "=" + element->GetAttr(element->GetAttrName(i), "?") + " ";
    EXPECT_EQ(c.fails, failed) << c.what;
    EXPECT_EQ(c.attrs, attrs) << c.what;
  }
}

}  // namespace
}  // namespace qx
