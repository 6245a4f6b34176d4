// Node access by name and path, typed attributes, and the library's
// start-up, with the error library's stand-in beside the program (the
// "need" operations report through it).
#include <gtest/gtest.h>

#include <memory>

#include "XmlTestSupport.h"
#include "foundation/errors/errors.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

// Start-up of the error and XML units runs once for the whole suite. Each test gets a freshly
// loaded document, so changes made in one test do not reach another.
class XmlNodeAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const UnitEntry units[] = {errorsUnit, XmlLibUnit};
    runner_ = std::make_unique<UnitRunner>(units);
  }
  static void TearDownTestSuite() { runner_.reset(); }

  void SetUp() override {
    doc_ = NewXmlDocument("", "", "", nullptr);
    // The root attributes cover each typed getter: n is an integer, x is no number of any kind, h
    // is hex digits, e is an enum name, f is a float, d is a date-time, and t and no are booleans.
    // The children are two a elements (only the first holds a b), a b of root's own, and an empty
    // c.
    doc_->LoadXML(
        "<root n='12' x='x' h='1F' e='B' f='1.5' d='2010-05-31T13:45:00' t='1' no='False'>"
        "<a id='1'><b>first b</b></a><a id='2' k='v'/><b>root b</b><c/></root>");
    root_ = doc_->GetDocumentElement();
  }

  static std::unique_ptr<UnitRunner> runner_;
  Ref<IXmlDocument> doc_;
  Ref<IXmlElement> root_;
};

std::unique_ptr<UnitRunner> XmlNodeAccess::runner_;

TEST_F(XmlNodeAccess, StartUpMakesTheSharedTableAndRegistersTheExceptionClass) {
  ASSERT_NE(nullptr, SharedNameTable());
  EXPECT_TRUE(testing::Halvex32Control().IgnoresStackOf("XmlLibException"));
  // A document made on the shared table gets one of its own.
  EXPECT_NE(SharedNameTable(), NewXmlDocument("r", "1.0", "", SharedNameTable())->GetNameTable().get());
}

// The text of what a selection found: names joined, "nil" for nothing.
std::string Found(const Ref<IXmlNode>& node) {
  return node ? node->GetNodeName() + ":" + node->GetText() : "nil";
}

TEST_F(XmlNodeAccess, SelectSingleNodeTable) {
  // onRoot picks the starting node: the root element, or else the document.
  const struct {
    bool onRoot;
    const char* path;
    std::string expected;
  } cases[] = {
      {false, "root/a", "a:"},
      {false, "a", "nil"},
      {true, "a/b", "b:first b"},
      {true, "b", "b:root b"},
      {false, "/root//b", "b:root b"},
      {true, "a/../b", "nil"},
      {true, "a/x", "nil"},
      {true, "", "root:"},
      {true, "A", "a:"},
  };
  // Traces: "a" from the document is nil, because the document's only element child is root. "a/b"
  // takes the first a, whose b holds "first b". "a/../b" stops at "..", which is no simple name.
  // "A" finds a, so the name lookup here ignores case.
  for (const auto& c : cases) {
    IXmlNode& from = c.onRoot ? static_cast<IXmlNode&>(*root_) : static_cast<IXmlNode&>(*doc_);
    EXPECT_EQ(c.expected, Found(from.SelectSingleNode(c.path))) << c.path;
  }
}

TEST_F(XmlNodeAccess, SelectNodesAndFindElement) {
  // Item 1 is the second a; the selection takes references without moving the nodes.
  Ref<IXmlNodeList> list = root_->SelectNodes("a");
  ASSERT_EQ(2, list->GetCount());
  EXPECT_EQ(root_.get(), list->GetItem(1)->GetParentNode().get());  // the nodes keep their parent
  EXPECT_EQ(0, root_->SelectNodes("none")->GetCount());
  // "a/b" is no simple name, so SelectNodes refuses it.
  try {
    root_->SelectNodes("a/b");
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Select node by expression is not implemented in XmlLib", e.Message());
  }
  // The integer 2 equals the attribute text "2" under variant comparison.
  EXPECT_EQ("2",
            root_->FindElement("a", "id", XmlValue::Integer(varInteger, 2))->GetAttr("id", ""));
  EXPECT_EQ("1", root_->FindElement("a", "id", XmlValue::String("1"))->GetAttr("id", ""));
  EXPECT_FALSE(root_->FindElement("a", "id", XmlValue::String("one")));  // not comparable: unequal
  EXPECT_FALSE(root_->FindElement("a", "k", XmlValue::String("w")));
  // A fresh leaf has no children, so FindElement answers null before converting anything.
  EXPECT_FALSE(root_->AppendElement("leaf")->FindElement("a", "id", XmlValue::String("1")));
}

TEST_F(XmlNodeAccess, TypedGettersTable) {
  EXPECT_EQ(5, root_->GetIntAttr("missing", 5));
  EXPECT_EQ(12, root_->GetIntAttr("n", 5));
  EXPECT_EQ(31, root_->GetHexAttr("h", 0));
  EXPECT_EQ(1, root_->GetEnumAttr("e", {"a", "b"}, -1));
  EXPECT_EQ(-1, root_->GetEnumAttr("missing", {"a", "b"}, -1));
  EXPECT_DOUBLE_EQ(1.5, root_->GetFloatAttr("f", 0));
  EXPECT_DOUBLE_EQ(EncodeDate(2010, 5, 31) + EncodeTime(13, 45, 0, 0), root_->GetDateTimeAttr("d", 0));
  EXPECT_TRUE(root_->GetBoolAttr("t", false));
  EXPECT_FALSE(root_->GetBoolAttr("no", true));
  EXPECT_TRUE(root_->GetBoolAttr("missing", true));
  EXPECT_EQ("x", root_->NeedAttr("x"));
  // A missing attribute reports the type code of a string, which is 256 here.
  EXPECT_EQ(256, root_->GetAttrType("missing"));

  // The same bad text "x" fails differently per getter: GetIntAttr wraps it in XmlLibException,
  // the ByID form and the float parse raise EConvertError, and the bool and hex reads raise the
  // variant cast error.
  try {
    root_->GetIntAttr("x", 0);
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Bad integer attribute x value: \"x\"", e.Message());
  }
  EXPECT_THROW(root_->GetIntAttrByID(root_->GetNameTable()->GetID("x", false), 0), EConvertError);
  EXPECT_THROW(root_->GetFloatAttr("x", 0), EConvertError);
  EXPECT_THROW(root_->GetBoolAttr("x", false), EVariantTypeCastError);
  EXPECT_THROW(root_->GetHexAttr("x", 0), EVariantTypeCastError);
  // 'B' is allowed by {a,b} but not by {a,c}. The message names the attribute, the element and the
  // allowed list.
  try {
    root_->GetEnumAttr("e", {"a", "c"}, 0);
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Неверное значение атрибута \"e\" элемента \"root\".\r\nДопустимые значения:\r\na\r\nc",
              e.Message());
  }
}

TEST_F(XmlNodeAccess, SettersStoreTheirKinds) {
  Ref<IXmlElement> e = root_->AppendElement("set");
  e->SetIntAttr("i", 7);
  e->SetHexAttr("h", 31, 4);
  e->SetHexAttr("neg", -1, 2);
  e->SetBoolAttr("b", true);
  e->SetFloatAttr("f", 0.5);
  e->SetDateTimeAttr("d", 2.0);
  // The int and hex setters store text, so they share the string's type code 256; bool, float and
  // date-time keep their own type codes.
  const std::pair<const char*, int32_t> types[] = {{"i", 256}, {"h", 256}, {"b", 11}, {"f", 5}, {"d", 7}};
  for (const auto& [name, type] : types) EXPECT_EQ(type, e->GetAttrType(name)) << name;
  // digits is a minimum width: 4 pads 31 to "001F", while -1 needs all eight digits of its 32-bit
  // pattern.
  EXPECT_EQ("001F", e->GetAttr("h", ""));
  EXPECT_EQ("FFFFFFFF", e->GetAttr("neg", ""));
  EXPECT_EQ(31, e->GetHexAttr("h", 0));
  EXPECT_TRUE(e->GetBoolAttr("b", false));
  EXPECT_DOUBLE_EQ(2.0, e->GetDateTimeAttr("d", 0));
  EXPECT_DOUBLE_EQ(0.5, e->GetFloatAttr("f", 0));
  EXPECT_EQ("True", e->GetAttr("b", ""));                      // the platform's variant text
  EXPECT_THROW(e->GetHexAttr("f", 0), EVariantTypeCastError);  // "$" + a number is no sum
}

// Hexadecimal attributes hold 32 bits: every value written reads back,
// negative ones included; more than 32 bits is no integer.
TEST_F(XmlNodeAccess, HexAttrsReadBackEveryValue) {
  const struct {
    int32_t value;
    int32_t digits;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {1, 1, "1"},
      {-1, 2, "FFFFFFFF"},
      {INT32_MIN, 0, "80000000"},
      {INT32_MAX, 0, "7FFFFFFF"},
      {-31, 4, "FFFFFFE1"},
      {255, 8, "000000FF"},
      {INT32_MIN + 1, 10, "0080000001"},
  };
  for (const auto& c : cases) {
    // Each case writes the value, checks the exact text, then reads it back. The last case pads to
    // 10 digits with zeros and still reads as a 32-bit number.
    root_->SetHexAttr("hx", c.value, c.digits);
    EXPECT_EQ(c.text, root_->GetAttr("hx", "")) << c.value;
    EXPECT_EQ(c.value, root_->GetHexAttr("hx", 0)) << c.value;
  }
  // Nine significant hex digits exceed 32 bits, so TryStrToInt fails and the variant conversion
  // raises.
  root_->SetAttr("hx", "1FFFFFFFF");
  EXPECT_THROW(root_->GetHexAttr("hx", 0), EVariantTypeCastError);
}

// The message of the framework error an operation raises.
template <class F>
std::string FrameworkError(F operation) {
  // Only ProcessErrorException is caught here; any other exception leaves the helper and fails the
  // test.
  try {
    operation();
  } catch (const ProcessErrorException& e) {
    return std::to_string(e.GetErrorCode()) + " " + e.Message();
  }
  return "no error";
}

TEST_F(XmlNodeAccess, NeedOperationsReportThroughTheFramework) {
  // c is appended under the first a, so its missing id is reported as root/a/c/@id.
  Ref<IXmlNode> c = root_->SelectSingleNode("a")->AppendElement("c");
  EXPECT_EQ("3485 OrvelERR(3485):Attribute \"root/a/c/@id\" is not found",
            FrameworkError([&] { c->NeedAttr("id"); }));
  EXPECT_EQ("3485 OrvelERR(3485):Attribute \"root/@id\" is not found",
            FrameworkError([&] { root_->NeedEnumAttr("id", {"a"}); }));
  EXPECT_EQ("3486 OrvelERR(3486):Error: child element \"zz\" not found",
            FrameworkError([&] { root_->NeedChild("zz"); }));
  EXPECT_EQ("c", root_->NeedChild("c")->GetNodeName());
  // A present attribute goes straight to the enum lookup, where 'B' gives 1.
  EXPECT_EQ(1, root_->NeedEnumAttr("e", {"a", "b"}));
}

TEST_F(XmlNodeAccess, ChildTextAndValuesByPath) {
  EXPECT_EQ("root b", root_->GetChildText("b", "none"));
  EXPECT_EQ("none", root_->GetChildText("zz", "none"));
  // b exists and gets its text replaced; fresh does not exist and is appended.
  root_->SetChildText("b", "changed");
  root_->SetChildText("fresh", "new");
  EXPECT_EQ("changed", root_->GetChildText("b", ""));
  EXPECT_EQ("new", root_->GetChildText("fresh", ""));
  // EnsureChild finds the existing c instead of appending another.
  EXPECT_EQ(root_->NeedChild("c").get(), root_->EnsureChild("c").get());
  const int32_t before = root_->GetChildNodes()->GetCount();
  EXPECT_EQ("made", root_->EnsureChild("made")->GetNodeName());
  EXPECT_EQ(before + 1, root_->GetChildNodes()->GetCount());

  // A child path reads the element's value, "@n" reads the stored attribute text, and missing
  // nodes or attributes read as empty strings.
  EXPECT_EQ(XmlValue::String("first b"), root_->GetValueByPath("a/b"));
  EXPECT_EQ(XmlValue::String("12"), root_->GetValueByPath("@n"));
  EXPECT_EQ(XmlValue::String(""), root_->GetValueByPath("@none"));
  EXPECT_EQ(XmlValue::String(""), root_->GetValueByPath("none/x"));
  // An integer written to an attribute still reads back through GetIntAttr.
  root_->SetValueByPath("@n", XmlValue::Integer(varInteger, 13));
  EXPECT_EQ(13, root_->GetIntAttr("n", 0));
  root_->SetValueByPath("a/b", XmlValue::String("set"));
  EXPECT_EQ("set", root_->SelectSingleNode("a/b")->GetText());
  // There is no x, so one element named by the whole path "x/y" is appended as the last child.
  root_->SetValueByPath("x/y", XmlValue::String("v"));
  Ref<IXmlNode> last = root_->GetChildNodes()->GetItem(root_->GetChildNodes()->GetCount() - 1);
  EXPECT_EQ("x/y", last->GetNodeName());
  EXPECT_EQ("v", last->GetText());
  Ref<IXmlElement> leaf = root_->AppendElement("leaf");
  // The empty path addresses the leaf itself. With no children, its stored value keeps its integer
  // type.
  leaf->SetValueByPath("", XmlValue::Integer(varInteger, 4));
  EXPECT_EQ(XmlValue::Integer(varInteger, 4), leaf->GetValueByPath(""));
}

}  // namespace
}  // namespace qx
