// Lifetimes of nodes, child lists and name tables. Built with
// AddressSanitizer: a dangling parent link or list owner, a double release
// or a read of moved name storage fails the run.
#include <gtest/gtest.h>

#include <thread>

#include "XmlTestSupport.h"

namespace qx {
namespace {

TEST(XmlLifetime, ChildOutlivesItsParent) {
  Ref<IXmlNode> child;
  {
    Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
    child = doc->GetDocumentElement()->AppendElement("child");
    child->AppendText("text");
  }
  EXPECT_FALSE(child->GetParentNode());
  EXPECT_FALSE(child->GetOwnerDocument());
  EXPECT_EQ("child", child->GetNodeName());  // its name table lives on with it
  EXPECT_EQ("\r\n<child>text</child>", child->GetXML());
}

TEST(XmlLifetime, ChildListKeepsItsNode) {
  Ref<IXmlNodeList> list;
  Ref<IXmlNode> held;
  {
    Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
    Ref<IXmlElement> root = doc->GetDocumentElement();
    root->AppendElement("a");
    list = root->GetChildNodes();
    root->AppendText("t");  // the list is live
  }
  ASSERT_EQ(2, list->GetCount());
  held = list->GetItem(0);
  Ref<IXmlNode> owner = held->GetParentNode();
  ASSERT_TRUE(owner);
  EXPECT_EQ("root", owner->GetNodeName());
  EXPECT_FALSE(owner->GetParentNode());  // the document has gone
  EXPECT_EQ("\r\n<a/>t", list->GetXML());
  list = nullptr;
  owner = nullptr;
  EXPECT_FALSE(held->GetParentNode());
  EXPECT_EQ("a", held->GetNodeName());
}

TEST(XmlLifetime, NodeInTwoListsWhoseOwnersDieInTurn) {
  Ref<IXmlElement> shared;
  Ref<IXmlDocument> first = NewXmlDocument("first", "1.0", "", nullptr);
  {
    Ref<IXmlDocument> second = NewXmlDocument("second", "1.0", "", nullptr);
    shared = first->GetDocumentElement()->AppendElement("shared");
    second->GetDocumentElement()->AppendChild(shared.get());  // the parent is now second's root
  }
  EXPECT_FALSE(shared->GetParentNode());
  EXPECT_EQ(1, first->GetDocumentElement()->GetChildNodes()->GetCount());
  first = nullptr;
  EXPECT_EQ("shared", shared->GetNodeName());
}

TEST(XmlLifetime, ReplacingANodeByItsOwnChild) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  IXmlElement* inner;
  {
    Ref<IXmlElement> outer = root->AppendElement("outer");
    inner = outer->AppendElement("inner").get();
  }
  // outer is held only by root's list, inner only by outer's list.
  Ref<IXmlNode> outer = root->GetChildNodes()->GetItem(0);
  Ref<IXmlNode> innerNode = outer->GetChildNodes()->GetItem(0);
  outer = nullptr;
  innerNode = nullptr;
  root->ReplaceChild(inner, root->GetChildNodes()->GetItem(0).get());
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ("<root><inner/></root>", root->GetXML());
}

TEST(XmlLifetime, RemovedAndClearedNodesStayUsable) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  Ref<IXmlNode> a = root->AppendElement("a");
  Ref<IXmlNode> b = root->AppendElement("b");
  root->RemoveChild(a.get());
  root->RemoveAllChilds();
  doc->RemoveAllChilds();
  EXPECT_FALSE(a->GetParentNode());
  EXPECT_FALSE(b->GetParentNode());
  EXPECT_FALSE(root->GetParentNode());
  b->AppendChild(a.get());
  EXPECT_EQ(b.get(), a->GetParentNode().get());
}

TEST(XmlLifetime, FailedParseAndFailedWriteLeaveSoundTrees) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  EXPECT_THROW(doc->LoadXML("<a><b x='1'><c>&bad;</c></b>"), XmlLibException);
  Ref<IXmlNode> a = doc->GetDocumentElement();
  doc = nullptr;
  EXPECT_EQ(1, a->GetChildNodes()->GetCount());
  Ref<IXmlDocument> writer = NewXmlDocument("v", "1.0", "", nullptr);
  testing::StringStream out;
  EXPECT_THROW(writer->SaveToStreamWithHandler(
                   out, "v", [](IXmlElement*, std::string&) { throw XmlLibException("x"); }),
               XmlLibException);
}

// A text handler may change the tree it is offered an element of: the
// nodes being written, and the document, stay alive until the write is done.
std::string SaveCompactWith(IXmlDocument* doc, const TElementTextHandler& handler) {
  doc->SetPreserveWhiteSpace(true);
  testing::StringStream out;
  doc->SaveToStreamWithHandler(out, "v", handler);
  return out.Data();
}

TEST(XmlLifetime, TextHandlerRemovesTheElementItIsOffered) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<r><v/><w/></r>");
  const auto remove = [](IXmlElement* element, std::string& text) {
    text = "H";
    element->GetParentNode()->RemoveChild(element);
  };
  // The removed element is written whole; the list goes on at the next
  // index, which w has moved away from.
  EXPECT_EQ("<r><v>H</v></r>", SaveCompactWith(doc.get(), remove));
  EXPECT_EQ("<r><w/></r>", doc->GetXML());
}

TEST(XmlLifetime, TextHandlerEmptiesTheDocument) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<r><a><v/></a><b/></r>");
  const auto empty = [&](IXmlElement*, std::string& text) {
    text = "H";
    doc->RemoveAllChilds();
  };
  EXPECT_EQ("<r><a><v>H</v></a><b/></r>", SaveCompactWith(doc.get(), empty));
  EXPECT_EQ("", doc->GetXML());
}

TEST(XmlLifetime, TextHandlerDropsTheLastReferenceToTheDocument) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<r><v/></r>");
  IXmlDocument* const writing = doc.get();
  const auto drop = [&](IXmlElement*, std::string& text) {
    text = "H";
    doc = nullptr;
  };
  EXPECT_EQ("<r><v>H</v></r>", SaveCompactWith(writing, drop));
  EXPECT_FALSE(doc);
}

// A node whose content fails to read is never made; the name table must
// not keep a reference for it (the leak checker of this build sees a
// table that outlives its documents).
TEST(XmlLifetime, FailedContentLeavesNoTableReference) {
  for (const char* text : {"<a><!-- open", "<a><![CDATA[ open", "<a><?pi open", "<a>&bad;</a>"}) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    EXPECT_THROW(doc->LoadXML(text), XmlLibException) << text;
  }
}

TEST(XmlLifetime, DeepTreesAreFreedWithoutRecursion) {
  constexpr int kDepth = 100000;
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  Ref<IXmlNode> node = doc;
  for (int i = 0; i < kDepth; ++i) node = node->AppendElement("e");
  Ref<IXmlNode> copy = doc->GetDocumentElement()->CloneNode(true);
  node = nullptr;
  doc = nullptr;   // frees the first tree
  copy = nullptr;  // and the copy
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<e>";
  for (int i = 0; i < kDepth; ++i) text += "</e>";
  Ref<IXmlDocument> parsed = NewXmlDocument("", "", "", nullptr);
  parsed->LoadXML(text);
}

// Values too long to be kept inside the value own memory; every way an
// attribute gets one must let the node know that freeing it has to free
// them (the leak checker of this build fails the run otherwise). Each way
// on an element of its own, whose other attributes are short.
TEST(XmlLifetime, AttributeValuesOwningMemoryAreFreed) {
  const std::string longText(100, 'x');
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<r><parsed a='" + longText + "' s='1'/><replaced b='short'/><set/><bytes/></r>");
  Ref<IXmlElement> root = doc->GetDocumentElement();
  const auto child = [&](int index) { return root->GetChildNodes()->GetItem(index); };
  child(1)->SetAttr("b", longText);
  child(2)->SetAttr("c", longText);
  child(3)->SetVarAttr("d", XmlValue::Bytes(longText));
  child(0)->SortAttrs();
  Ref<IXmlNode> copy = child(0)->CloneNode(false);
  Ref<IXmlDocument> again = NewXmlDocument("", "", "", nullptr);
  again->LoadBinaryXML(doc->GetBinaryXML());
  EXPECT_EQ(longText, copy->GetAttr("a", ""));
  EXPECT_EQ(longText, again->GetDocumentElement()->GetChildNodes()->GetItem(1)->GetAttr("b", ""));
}

// The nodes of one load share memory that goes back only with the last of
// them: nodes held past their document, past a reload and past each other,
// attribute arrays grown and shrunk, and nodes moved to another document.
TEST(XmlLifetime, NodesOfALoadOutliveTheirDocumentInAnyOrder) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML("<r><a x='1' y='2'><b>t</b></a><c z='3'/></r>");
  Ref<IXmlElement> a = doc->GetDocumentElement()->SelectSingleNode("a")->AsElement();
  Ref<IXmlNode> text = a->SelectSingleNode("b")->GetChildNodes()->GetItem(0);
  Ref<IXmlNode> c = doc->GetDocumentElement()->SelectSingleNode("c");
  doc->LoadXML("<s><d/></s>");  // the first load's other nodes go
  a->SetAttr("w", "grown");     // the attribute array moves to memory of its own
  a->RemoveAttr("x");
  c->SetAttr("z", std::string(100, 'z'));
  doc->GetDocumentElement()->AppendChild(c.get());
  doc = nullptr;
  EXPECT_EQ("\r\n<a y=\"2\" w=\"grown\">\r\n<b>t</b>\r\n</a>", a->GetXML());
  a = nullptr;
  EXPECT_EQ("t", text->GetText());
  EXPECT_FALSE(text->GetParentNode());
  text = nullptr;
  EXPECT_EQ(std::string(100, 'z'), c->GetAttr("z", ""));
  EXPECT_FALSE(c->GetParentNode());
}

TEST(XmlLifetime, NodesOfABinaryLoadOutliveTheirDocument) {
  Ref<IXmlDocument> source = NewXmlDocument("", "", "", nullptr);
  source->LoadXML("<r><a x='1'>t</a><b/></r>");
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadBinaryXML(source->GetBinaryXML());
  Ref<IXmlNode> a = doc->GetDocumentElement()->SelectSingleNode("a");
  doc = nullptr;
  EXPECT_EQ("1", a->GetAttr("x", ""));
  EXPECT_EQ("t", a->GetText());
}

// Long values of a load may keep their bytes in the load's memory: they
// live as long as their nodes, copies of them longer, and the document's
// own attributes (not a node of the load) keep bytes of their own.
TEST(XmlLifetime, LongValuesOfALoadLiveAsLongAsTheirNodes) {
  const std::string longText(100, 'x');
  Ref<IXmlDocument> source = NewXmlDocument("", "", "", nullptr);
  source->LoadXML("<r a='" + longText + "'>" + longText + "</r>");
  source->SetAttr("d", longText);
  for (const bool binary : {false, true}) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    if (binary)
      doc->LoadBinaryXML(source->GetBinaryXML());
    else
      doc->LoadXML("<r a='" + longText + "'>" + longText + "</r>");
    Ref<IXmlElement> root = doc->GetDocumentElement();
    const XmlValue attribute = root->GetVarAttr("a", XmlValue());
    Ref<IXmlNode> text = root->GetChildNodes()->GetItem(0);
    doc->RemoveAllChilds();
    root = nullptr;
    EXPECT_EQ(longText, text->GetText());
    const XmlValue value = text->GetValue();
    text = nullptr;  // the last node of the load
    EXPECT_EQ(longText, value.AsString());
    EXPECT_EQ(longText, attribute.AsString());
    EXPECT_EQ(binary ? longText : "", doc->GetAttr("d", ""));
  }
}

TEST(XmlLifetime, NameStorageNeverMovesUnderConcurrentAdds) {
  Ref<TXmlNameTable> table = MakeRef<TXmlNameTable>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) table->GetID("n" + std::to_string(i), false);
    done = true;
  });
  size_t seen = 0;
  // At least one pass, also where the writer ends before this thread runs.
  do {
    for (int32_t id = table->Count() - 1; id >= 0 && id > table->Count() - 64; --id)
      seen += table->NameRef(id).size();
  } while (!done.load());
  writer.join();
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace qx
