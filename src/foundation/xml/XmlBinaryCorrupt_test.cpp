// Binary XML from outside: every corrupted input ends in XmlLibException and
// never reads, writes or reserves beyond what the input holds. Built with
// AddressSanitizer.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "XmlBinary.h"
#include "XmlTestSupport.h"

namespace qx {
namespace {

using testing::StringStream;
using Build = std::function<void(TBinXmlWriter&)>;

// Each value goes through WritePackedInt, so 0x80..0x7EFF takes two bytes and anything outside
// 0..0x7EFF, negatives included, takes 0xFF and four bytes; the cases rely on this to store counts
// and IDs the reader must refuse.
void Packed(TBinXmlWriter& w, std::initializer_list<int32_t> values) {
  for (int32_t v : values) WritePackedInt(w, v);
}

// Four unpacked bytes: the form the IDs inside a bucket take, as GoodTable writes them.
void Raw32(TBinXmlWriter& w, int32_t v) {
  w.Write(&v, 4);  // little-endian host
}

// The name count and the names: the five every table begins with, then
// `more`.
void Names(TBinXmlWriter& w, std::initializer_list<std::string_view> more = {}) {
  // The reader requires exactly these five spellings at IDs 0 to 4 in this order; two cases below
  // break the order or the case to be refused.
  static constexpr std::string_view kFixed[] = {"#text", "#cdata-section", "#comment", "#document", "xml"};
  // The count covers the fixed names and `more`, so Names(w, {"x"}) writes 6.
  Packed(w, {static_cast<int32_t>(std::size(kFixed) + more.size())});
  for (std::string_view name : kFixed) WriteXmlString(w, name);
  for (std::string_view name : more) WriteXmlString(w, name);
}

// A table of the fixed names and "x" (ID 5), all in bucket 0 of 1.
void GoodTable(TBinXmlWriter& w) {
  Names(w, {"x"});
  // Trace: bucket count 1, one non-empty bucket listed, its index 0, six IDs in it; then the loop
  // writes IDs 0 to 5 raw.
  Packed(w, {1, 1, 0, 6});
  for (int32_t id = 0; id < 6; ++id) Raw32(w, id);
}

std::string Data(const Build& build) {
  // Options 0: the header is written at construction and every string is stored as 8-bit.
  TStrXmlWriter writer(0);
  build(writer);
  return writer.Result();
}

// Loads through the string reader and through a stream; answers the
// message of the failure, or "loaded".
std::string LoadMessage(const std::string& data) {
  std::string result;
  // Pass 0 reads through LoadBinaryXML, pass 1 through LoadFromStream; pass 0's message is kept in
  // `result` to compare with pass 1's.
  for (int pass = 0; pass < 2; ++pass) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    std::string message = "loaded";
    try {
      if (pass == 0) {
        doc->LoadBinaryXML(data);
      } else {
        StringStream stream(data);
        doc->LoadFromStream(stream);
      }
    } catch (const XmlLibException& e) {
      message = e.Message();
    }
    // Answering both messages makes the EXPECT_EQ in a case fail with the two readers' results
    // shown.
    if (pass == 1 && message != result) return "string and stream disagree: " + result + " / " + message;
    result = message;
  }
  return result;
}

constexpr std::string_view kReadError = "Error reading data.";

TEST(XmlBinaryCorrupt, Table) {
  struct Case {
    const char* what;
    Build build;
    std::string_view message;
  };
  const Case cases[] = {
      {"valid",
       [](auto& w) {
         GoodTable(w);
         // Body trace: document with 0 attributes and 1 child; element (type 1) with name ID 0,
         // empty value (type 0), 0 attributes, 0 children.
         Packed(w, {0, 1, 1, 0, 0, 0, 0});
       },
       "loaded"},
      {"bucket count 0",
       [](auto& w) {
         Names(w);
         // A bucket count of 0 is refused even with no buckets listed.
         Packed(w, {0, 0});
       },
       kReadError},
      {"bucket count negative",
       [](auto& w) {
         Names(w);
         Packed(w, {-5, 0});
       },
       kReadError},
      {"bucket count huge",
       [](auto& w) {
         Names(w);
         // Refused before anything is reserved from the count; the test runs under
         // AddressSanitizer.
         Packed(w, {INT32_MAX, 0});
       },
       kReadError},
      {"more buckets than the count",
       [](auto& w) {
         Names(w);
         // Two non-empty buckets listed for a count of 1.
         Packed(w, {1, 2, 0, 0, 0, 0});
       },
       kReadError},
      {"bucket index out of range",
       [](auto& w) {
         Names(w);
         // Bucket count 4 allows indexes 0 to 3, so index 4 is past the end.
         Packed(w, {4, 1, 4, 0, 0, 0});
       },
       kReadError},
      {"bucket index negative",
       [](auto& w) {
         Names(w);
         Packed(w, {4, 1, -1, 0, 0, 0});
       },
       kReadError},
      {"bucket listed twice",
       [](auto& w) {
         Names(w);
         // Bucket 1 listed twice, each time with no IDs.
         Packed(w, {4, 2, 1, 0, 1, 0, 0, 0});
       },
       kReadError},
      {"name ID out of range",
       [](auto& w) {
         Names(w);
         // Names(w) writes only IDs 0 to 4, so ID 5 names nothing.
         Packed(w, {4, 1, 0, 1});
         Raw32(w, 5);
         Packed(w, {0, 0});
       },
       kReadError},
      {"name ID negative",
       [](auto& w) {
         Names(w, {"x"});
         Packed(w, {4, 1, 0, 1});
         Raw32(w, -1);
         Packed(w, {0, 0});
       },
       kReadError},
      {"name listed twice",
       [](auto& w) {
         Names(w, {"x"});
         // The same ID twice in one bucket.
         Packed(w, {4, 1, 0, 2});
         Raw32(w, 5);
         Raw32(w, 5);
       },
       kReadError},
      {"no names",
       [](auto& w) {
         // A name count of 0 leaves out the five fixed names, so the rest is refused even though
         // it is well-formed.
         Packed(w, {0, 1, 0, 0, 0});
       },
       kReadError},
      {"only one of the fixed names",
       [](auto& w) {
         Packed(w, {1});
         WriteXmlString(w, "#text");
         Packed(w, {1, 0, 0, 0});
       },
       kReadError},
      {"fixed names in another order",
       [](auto& w) {
         Packed(w, {5});
         for (std::string_view name : {"#text", "#cdata-section", "#comment", "xml", "#document"})
           WriteXmlString(w, name);
         Packed(w, {1, 0, 0, 0});
       },
       kReadError},
      {"a fixed name in another case",
       [](auto& w) {
         Packed(w, {5});
         for (std::string_view name : {"#text", "#cdata-section", "#comment", "#document", "XML"})
           WriteXmlString(w, name);
         Packed(w, {1, 0, 0, 0});
       },
       kReadError},
      {"name count negative", [](auto& w) { Packed(w, {-1}); }, kReadError},
      {"name count huge", [](auto& w) { Packed(w, {INT32_MAX}); }, kReadError},
      {"name length huge",
       [](auto& w) {
         // One name of 0x7000 bytes with none following: longer than the input left.
         Packed(w, {1, 0x7000});
       },
       kReadError},
      {"name length negative",
       [](auto& w) {
         Packed(w, {1, -2});
       },
       kReadError},
      {"IDs in a bucket huge",
       [](auto& w) {
         Names(w);
         // 0x7EFF, the largest two-byte value, IDs declared and none of their four-byte entries
         // present.
         Packed(w, {4, 1, 0, 0x7EFF});
       },
       kReadError},
      {"attribute count huge",
       [](auto& w) {
         GoodTable(w);
         // After the table the root's attribute count is the first item read.
         Packed(w, {INT32_MAX});
       },
       kReadError},
      {"attribute count negative",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {-3});
       },
       kReadError},
      {"attribute name out of range",
       [](auto& w) {
         GoodTable(w);
         // One attribute named by ID 6, one past "x" at ID 5.
         Packed(w, {1, 6, 0, 0});
       },
       kReadError},
      {"child count huge",
       [](auto& w) {
         GoodTable(w);
         // 0x7EFF children declared, then a single text node (type 3) with an empty value before
         // the input ends.
         Packed(w, {0, 0x7EFF, 3, 0});
       },
       kReadError},
      {"child count negative",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {0, -1});
       },
       kReadError},
      {"element name out of range",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {0, 1, 1, 7, 0, 0, 0});
       },
       kReadError},
      {"element name far below",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {0, 1, 1, -9, 0, 0, 0});
       },
       kReadError},
      {"instruction name out of range",
       [](auto& w) {
         GoodTable(w);
         // Node type 7, an instruction, named by ID 6.
         Packed(w, {0, 1, 7, 6, 0, 0, 0});
       },
       kReadError},
      {"text length huge",
       [](auto& w) {
         GoodTable(w);
         // 0x100 is the 8-bit string type, packed as 0x81 0x00 in the golden tests; its length
         // INT32_MAX exceeds the input.
         Packed(w, {0, 1, 3, 0x100, INT32_MAX});
       },
       kReadError},
      {"wide text length huge",
       [](auto& w) {
         GoodTable(w);
         // UTF-16 lengths count two-byte units, so 0x4000 asks for 0x8000 bytes.
         Packed(w, {0, 1, 3, 8, 0x4000});
       },
       kReadError},
      {"byte array length negative",
       [](auto& w) {
         GoodTable(w);
         // 0x2011 is the byte-array type, packed as 0xA0 0x11.
         Packed(w, {0, 1, 3, 0x2011, -1});
       },
       kReadError},
      {"node type unknown",
       [](auto& w) {
         GoodTable(w);
         // An unknown node type gets its own message instead of kReadError.
         Packed(w, {0, 1, 9, 0, 0});
       },
       "Ошибка чтения двоичного XML: некорректный тип узла"},
      {"value type unknown",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {0, 1, 3, 0x4711});
       },
       "Error reading value: bad type."},
      {"value type negative",
       [](auto& w) {
         GoodTable(w);
         // -1 packs as 0xFF and four bytes, a code no type has.
         Packed(w, {0, 1, 3, -1});
       },
       "Error reading value: bad type."},
      {"deep nesting cut short",
       [](auto& w) {
         GoodTable(w);
         Packed(w, {0, 1});
         // Each round is an element (type 1, name 0, empty value, 0 attributes) with one child,
         // the next round; the last promised child never comes, after 100000 levels.
         for (int i = 0; i < 100000; ++i) Packed(w, {1, 0, 0, 0, 1});
       },
       kReadError},
  };
  // Each case is written after a header with options 0 and loaded both ways.
  for (const Case& c : cases) EXPECT_EQ(c.message, LoadMessage(Data(c.build))) << c.what;
}

// Every cut of a valid document fails cleanly; every single changed byte
// either loads or fails cleanly.
TEST(XmlBinaryCorrupt, EveryTruncationAndEveryByteChange) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  root->SetAttr("a", "value");
  root->SetVarAttr("w", XmlValue::Wide(u"wide"));
  root->AppendElement("child")->AppendCDATA("cdata");
  root->AppendComment("note");
  std::string data;
  {
    StringStream stream;
    // UTF-16 strings, so cuts also fall between the two bytes of a unit.
    doc->SaveBinary(stream, kBinXmlWideStrings);
    data = stream.Data();
  }
  for (size_t length = 0; length < data.size(); ++length) {
    const std::string message = LoadMessage(data.substr(0, length));
    if (length <= 14) {
      // Too short to be told apart from text: a parse error of the text.
      EXPECT_NE("loaded", message) << length;
    } else {
      // From 15 bytes on the signature is whole, so each cut truncates the options, table or body.
      EXPECT_EQ(kReadError, message) << length;
    }
  }
  // Starts past the 14-byte signature and the 4-byte options; the four bytes hit the packed forms'
  // edges: 0x7F the largest one-byte value, 0x80 the first two-byte lead, 0xFF the long-form
  // marker.
  for (size_t i = 18; i < data.size(); ++i)
    for (const char change : {'\x00', '\x7F', '\x80', '\xFF'}) {
      std::string changed = data;
      changed[i] = change;
      // The message is not checked, since a changed byte may still give a valid document;
      // AddressSanitizer reports any access out of bounds.
      LoadMessage(changed);  // must not crash or read out of bounds
    }
}

}  // namespace
}  // namespace qx
