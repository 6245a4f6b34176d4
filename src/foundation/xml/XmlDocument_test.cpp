/*
 * Tests how a document loads, saves and looks up names. The load table runs each case through
 * LoadResult, which answers either the compact text or the raised message plus what the document
 * kept. BinaryOf turns text into binary XML, so binary and text inputs can be compared in the same
 * cases. The remaining tests cover name-table sharing, encoding taken from the declaration, file
 * and stream round trips, a FIFO in place of a file, a save-time text handler and registered
 * embedded documents.
 */
#include <gtest/gtest.h>

#include <functional>

#include "XmlBinary.h"
#include "XmlTestSupport.h"
#include "platform/files/Streams.h"
#include "platform/testing/Fifo.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

using testing::StringStream;

// The compact text of a document, or "error: " and the message of what
// `load` raised.
template <class F>
std::string LoadResult(F load) {
  // An empty root name skips NewDocument, so each case starts from a document with no children.
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  // Preserving white space makes GetXML compact, so the expected strings carry no line breaks or
  // indentation.
  doc->SetPreserveWhiteSpace(true);
  try {
    load(*doc);
  } catch (const XmlLibException& e) {
    // A failed load leaves the nodes read before the error in place, so the message is paired with
    // what the document still holds.
    return "error: " + e.Message() + " / kept: " + doc->GetXML();
  }
  return doc->GetXML();
}

// The binary form of what the text parses to (also without an element).
std::string BinaryOf(std::string_view text) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  try {
    // The missing-root error is swallowed because the declaration and comment are still read, and
    // the binary form of those nodes is what the cases need.
    doc->LoadXML(text);
  } catch (const XmlLibException&) {
  }
  return doc->GetBinaryXML();
}

TEST(XmlDocument, LoadTable) {
  const std::string commentOnly = "<?xml version='1.0'?><!-- c -->";
  struct Case {
    const char* what;
    std::function<void(IXmlDocument&)> load;
    std::string expected;
  };
  const Case cases[] = {
      {"text", [](IXmlDocument& d) { d.LoadXML("<a x='1'/>"); }, "<a x=\"1\"/>"},
      {"text without an element", [&](IXmlDocument& d) { d.LoadXML(commentOnly); },
       "error: Error: no root element / kept: <?xml version=\"1.0\"?><!-- c -->"},
      {"binary string without an element", [&](IXmlDocument& d) { d.LoadXML(BinaryOf(commentOnly)); },
       "error: Error: no root element / kept: <?xml version=\"1.0\"?><!-- c -->"},
      {"binary stream without an element",
       [&](IXmlDocument& d) {
         // Unlike LoadXML of the same bytes two cases earlier, a binary stream without an element
         // raises nothing.
         StringStream s(BinaryOf(commentOnly));
         d.LoadFromStream(s);
       },
       "<?xml version=\"1.0\"?><!-- c -->"},
      {"text stream without an element",
       [&](IXmlDocument& d) {
         StringStream s(commentOnly);
         d.LoadFromStream(s);
       },
       "error: Error: no root element / kept: <?xml version=\"1.0\"?><!-- c -->"},
      {"stream of the 14 signature bytes alone is text",
       [](IXmlDocument& d) {
         // The signature by itself is not taken as binary, so the text parser fails on the first
         // name and keeps nothing.
         StringStream s{std::string(kBinaryXmlSignature)};
         d.LoadFromStream(s);
       },
       "error: Name must start with letter or \"_\" / kept: "},
      {"stream read from its start",
       [](IXmlDocument& d) {
         StringStream s("<a/>");
         // Moving to position 3 has no effect, because LoadFromStream rewinds and reads the whole
         // stream.
         s.SetPosition(3);
         d.LoadFromStream(s);
       },
       "<a/>"},
      {"parse error keeps what was read", [](IXmlDocument& d) { d.LoadXML("<r/><a></b>"); },
       "error: \"a\" expected / kept: <r/><a/>"},
      {"load replaces children and attributes",
       [](IXmlDocument& d) {
         // The second load must also clear this attribute and the first load's element, leaving
         // only <b/>.
         d.SetAttr("stale", "1");
         d.LoadXML("<a/>");
         d.LoadXML("<b/>");
       },
       "<b/>"},
  };
  // Each case gets a fresh document from LoadResult, so no case sees another's state; `what` names
  // a failing case.
  for (const Case& c : cases) EXPECT_EQ(c.expected, LoadResult(c.load)) << c.what;
}

TEST(XmlDocument, NewDocumentsAndTheirTables) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><root/>", doc->GetXML());
  EXPECT_EQ("utf-8", doc->GetEncoding());
  Ref<IXmlDocument> empty = NewXmlDocument("", "1.0", "utf-8", nullptr);
  EXPECT_EQ(0, empty->GetChildNodes()->GetCount());
  // A nil table gives each document a table of its own.
  EXPECT_NE(doc->GetNameTable().get(), empty->GetNameTable().get());
  // Passing an existing table makes the new document share it.
  Ref<IXmlDocument> sharing = NewXmlDocument("x", "1.0", "", doc->GetNameTable().get());
  EXPECT_EQ(doc->GetNameTable().get(), sharing->GetNameTable().get());

  StringStream out;
  empty->SaveToStream(out);
  // A document with no children writes nothing at all.
  EXPECT_EQ("", out.Data());
}

TEST(XmlDocument, EncodingFromTheFirstChild) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<?xml version=\"1.0\" encoding=\"Windows-1251\"?><r/>");
  EXPECT_EQ("Windows-1251", doc->GetEncoding());
  doc->GetDocumentElement()->SetValue(XmlValue::Wide(u"\u0416"));
  // After the declaration names an encoding, the value is written in that encoding rather than as
  // UTF-8.
  EXPECT_NE(std::string::npos, doc->GetXML().find("<r>\xC6</r>"));
  // A byte-order mark is a text node before the declaration.
  doc->LoadXML("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"Windows-1251\"?><r/>");
  // The byte-order mark becomes the first child, so the declaration is no longer first and the
  // encoding falls back to DefaultEncoding.
  EXPECT_EQ("utf-8", doc->GetEncoding());
}

TEST(XmlDocument, FilesAndStreams) {
  testing::ScopedTempDir dir;
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  doc->GetDocumentElement()->SetAttr("a", "1");
  doc->SaveToFile(dir / "text.xml");
  doc->SaveBinaryToFile(dir / "binary.xml", kBinXmlWideStrings);
  // The file loader tells the text and binary files apart by the signature, so both must give the
  // same XML.
  for (const char* name : {"text.xml", "binary.xml"}) {
    Ref<IXmlDocument> loaded = XmlDocumentFromFile(dir / name);
    EXPECT_EQ(doc->GetXML(), loaded->GetXML()) << name;
    TFileStream file(dir / name, fmOpenRead);
    EXPECT_EQ(doc->GetXML(), XmlDocumentFromStream(file)->GetXML()) << name;
  }
  // Saving over an existing file replaces it.
  NewXmlDocument("other", "1.0", "", nullptr)->SaveToFile(dir / "binary.xml");
  EXPECT_EQ("other", XmlDocumentFromFile(dir / "binary.xml")->GetDocumentElement()->GetNodeName());
  EXPECT_THROW(XmlDocumentFromFile(dir / "missing.xml"), EFOpenError);
}

// A FIFO in a document's place (text or binary form alike) is refused at
// once rather than waited on.
TEST(XmlDocument, AFifoIsRefusedWithoutWaiting) {
  testing::ScopedTempDir dir;
  const testing::FifoInPlace fifo(dir / "fifo.xml");
  EXPECT_THROW(XmlDocumentFromFile(fifo.path()), EFOpenError);
  // The open must be refused without blocking on the FIFO.
  EXPECT_FALSE(fifo.WasWaitedOn());
}

TEST(XmlDocument, SaveWithHandlerRestoresTheOneBefore) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  doc->GetDocumentElement()->AppendElement("e");
  StringStream out;
  // The handler fills the inner text of every "e" element, but only for this one write.
  doc->SaveToStreamWithHandler(out, "e", [](IXmlElement*, std::string& text) { text = "filled"; });
  EXPECT_NE(std::string::npos, out.Data().find("<e>filled</e>"));
  // Afterwards the document itself still holds the empty element.
  EXPECT_NE(std::string::npos, doc->GetXML().find("<e/>"));
}

TEST(XmlDocument, EmbeddedDocuments) {
  Ref<IXmlDocument> doc = NewXmlDocument("kept", "1.0", "", nullptr);
  // A missing resource and an empty resource both leave the loaded document unchanged.
  doc->LoadFromResource("XML", "MISSING");
  EXPECT_EQ("kept", doc->GetDocumentElement()->GetNodeName());
  RegisterXmlResource("XML", "EMPTY", "");
  doc->LoadFromResource("XML", "EMPTY");
  EXPECT_EQ("kept", doc->GetDocumentElement()->GetNodeName());
  RegisterXmlResource("XML", "Defaults", "<defaults/>");
  // Lookup here succeeds even though the type and name differ in case from how they were
  // registered.
  doc->LoadFromResource("xml", "DEFAULTS");
  EXPECT_EQ("defaults", doc->GetDocumentElement()->GetNodeName());
  // A resource registered in binary form is recognised by its signature.
  RegisterXmlResource("XML", "BINARY", BinaryOf("<bin/>"));
  doc->LoadFromResource("XML", "BINARY");
  EXPECT_EQ("bin", doc->GetDocumentElement()->GetNodeName());
}

}  // namespace
}  // namespace qx
