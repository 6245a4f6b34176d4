/*
 * Exercises the XML node classes through their interfaces: node kinds and names, how each kind
 * reads and sets text and values, child-list edits, the cycle check, attribute storage, cloning,
 * name tables shared between documents, and document loading, saving and encoding. Most tests
 * build a document with NewDoc or NewXmlDocument and compare results as strings. Where capacities
 * or name tables must be seen, they reach the concrete node through XmlNodeOf. Two tests change
 * process-wide settings, TextExcludesElements and the shared name table, and set them back to true
 * and nullptr before they end, so later tests see those values.
 */
#include "XmlNodes.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

namespace qx {
namespace {

// The version makes the document start with an xml declaration before the root. An empty encoding
// leaves the default, which the encoding test shows to be utf-8. A null table gives the document a
// table of its own, as NamesFromAnotherTable checks.
Ref<IXmlDocument> NewDoc(std::string_view root = "root") {
  return NewXmlDocument(root, "1.0", "", nullptr);
}

// The children's node names, comma-separated.
std::string ChildNames(IXmlNode* node) {
  std::string names;
  Ref<IXmlNodeList> list = node->GetChildNodes();
  // Puts a comma before every name but the first, so a node without children gives an empty
  // string.
  for (int32_t i = 0; i < list->GetCount(); ++i) names += (i ? "," : "") + list->GetItem(i)->GetNodeName();
  return names;
}

// For each kind, checks the type constant and node name, and that only the matching As* cast is
// non-null. The document counts as its own owner document.
TEST(XmlNodes, KindsNamesAndTypes) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> root = doc->GetDocumentElement();
  struct Case {
    Ref<IXmlNode> node;
    int32_t type;
    const char* name;
  };
  const Case cases[] = {
      {doc, DOCUMENT_NODE, "#document"},
      {root, ELEMENT_NODE, "root"},
      {root->AppendText("t"), TEXT_NODE, "#text"},
      {root->AppendCDATA("c"), CDATA_SECTION_NODE, "#cdata-section"},
      {root->AppendComment("m"), COMMENT_NODE, "#comment"},
      {root->AppendProcessingInstruction("pi", "d"), PROCESSING_INSTRUCTION_NODE, "pi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type, c.node->GetNodeType()) << c.name;
    EXPECT_EQ(c.name, c.node->GetNodeName());
    EXPECT_EQ(c.type == ELEMENT_NODE, bool(c.node->AsElement()));
    EXPECT_EQ(c.type == TEXT_NODE, bool(c.node->AsText()));
    EXPECT_EQ(c.type == CDATA_SECTION_NODE, bool(c.node->AsCDATASection()));
    EXPECT_EQ(c.type == COMMENT_NODE, bool(c.node->AsComment()));
    EXPECT_EQ(c.type == PROCESSING_INSTRUCTION_NODE, bool(c.node->AsProcessingInstruction()));
    EXPECT_EQ(doc.get(), c.node->GetOwnerDocument().get());
  }
  EXPECT_EQ(doc->GetNameTable(), root->GetNameTable());
  // The declaration made from the version comes first, as a processing instruction named xml.
  EXPECT_EQ("xml,root", ChildNames(doc.get()));
  EXPECT_FALSE(doc->GetParentNode());
  // The first child of root is the text node appended in the case table, and its parent is root
  // itself.
  EXPECT_EQ(root.get(), static_cast<IXmlNode*>(root->GetChildNodes()->GetItem(0)->GetParentNode().get()));
}

// However a document is reached, it is the node its maker holds.
TEST(XmlNodes, ADocumentIsOneNodeWhicheverWayItIsReached) {
  Ref<IXmlDocument> doc = NewDoc();
  const IXmlNode* const asNode = doc.get();
  EXPECT_EQ(asNode, doc->GetDocumentElement()->GetParentNode().get());
  EXPECT_EQ(asNode, doc->SelectSingleNode("/").get());
  // A deep copy of a document is a new document that owns itself, not the original.
  Ref<IXmlNode> copy = doc->CloneNode(true);
  EXPECT_EQ(copy.get(), static_cast<IXmlNode*>(copy->GetOwnerDocument().get()));
  Ref<IXmlElement> holder = NewDoc()->GetDocumentElement();
  // The document goes under an element of another document as the same object, not a copy.
  // EnsureChild then finds it by the name #document instead of making a new element.
  holder->AppendChild(doc.get());
  EXPECT_EQ(asNode, holder->GetChildNodes()->GetItem(0).get());
  EXPECT_EQ(asNode, holder->EnsureChild("#document").get());
}

TEST(XmlNodes, TextAndValueByKind) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> e = doc->CreateElement("e");
  // An element without children: its value.
  EXPECT_EQ("", e->GetText());
  // With nothing set, an element's value reads as an empty string of type varString.
  EXPECT_EQ(varString, e->GetDataType());
  e->SetValue(XmlValue::Double(1.5));
  EXPECT_EQ("1.5", e->GetText());
  EXPECT_EQ(varDouble, e->GetDataType());
  EXPECT_EQ(XmlValue::Double(1.5), e->GetValue());
  // With children the children decide; the value is kept.
  e->AppendText("a");
  e->AppendCDATA("b");
  e->AppendText("c");
  e->AppendElement("x")->SetText("inner");
  // Text and CDATA children join with a space before the second text child only. The element child
  // is left out while TextExcludesElements is true.
  EXPECT_EQ("ab c", e->GetText());
  EXPECT_EQ(varString, e->GetDataType());
  // The value now comes from the children, so it turns into the joined string.
  EXPECT_EQ(XmlValue::String("ab c"), e->GetValue());
  // This is a process-wide switch, so it is set back straight after the check.
  TextExcludesElements = false;
  EXPECT_EQ("ab c inner", e->GetText());
  TextExcludesElements = true;
  // Joined directly under a document that preserves white space.
  doc->GetDocumentElement()->AppendChild(e.get());
  doc->SetPreserveWhiteSpace(true);
  EXPECT_EQ("abc", e->GetText());
  // SetText and SetValue on an element drop the children.
  e->SetText("plain");
  EXPECT_EQ(0, e->GetChildNodes()->GetCount());
  EXPECT_EQ(XmlValue::String("plain"), e->GetValue());

  // A text node: its value; setting clears Raw.
  Ref<IXmlNode> t = doc->CreateText("x");
  // A text node stores the typed value itself, so its data type follows the value and its text is
  // the formatted number.
  t->SetValue(XmlValue::Integer(varInteger, 7));
  EXPECT_EQ(varInteger, t->GetDataType());
  EXPECT_EQ("7", t->GetText());
  // Others: text as an 8-bit string; values set through their text.
  Ref<IXmlNode> c = doc->CreateComment("  note ");
  EXPECT_EQ("note", c->GetText());  // no document: trimmed by default
  doc->GetDocumentElement()->AppendChild(c.get());
  // Under a document that preserves white space the comment comes back untrimmed. Turning
  // preservation off trims it again.
  EXPECT_EQ("  note ", c->GetText());
  doc->SetPreserveWhiteSpace(false);
  EXPECT_EQ("note", c->GetText());
  // A non-element node stores the value as text, so a boolean becomes True and the type stays
  // varString.
  c->SetValue(XmlValue::Boolean(true));
  EXPECT_EQ("True", c->GetText());
  EXPECT_EQ(varString, c->GetDataType());
  // A byte string cannot be turned into a comment's text, so the cast error escapes.
  EXPECT_THROW(c->SetValue(XmlValue::Bytes("x")), EVariantTypeCastError);
  // The document's text: its text children joined by spaces.
  Ref<IXmlDocument> d2 = NewXmlDocument("", "", "", nullptr);
  // SetText on a document adds a text child rather than replacing one, so the appended text
  // becomes a second child, joined with a space.
  d2->SetText("whole");
  d2->AppendText("more");
  EXPECT_EQ("whole more", d2->GetText());
  EXPECT_EQ(TEXT_NODE, d2->GetChildNodes()->GetItem(0)->GetNodeType());
}

// How text and CDATA children join: an element puts a space before a text
// child only, none at all when white space is preserved; a document always
// puts one.
TEST(XmlNodes, TextAndCDataJoins) {
  struct Case {
    const char* children;  // t: text child, c: CDATA child, e: empty text child
    const char* element;
    const char* elementPreserving;
    const char* document;
  } cases[] = {
      {"tt", "x y", "xy", "x y"}, {"tc", "xy", "xy", "x y"},  {"ct", "x y", "xy", "x y"},
      {"cc", "xy", "xy", "x y"},  {"tec", "xy", "xy", "x y"}, {"cet", "x y", "xy", "x y"},
  };
  for (const Case& c : cases) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    Ref<IXmlElement> e = doc->CreateElement("e");
    // next becomes y after the first non-empty child, so every case has exactly one x part and one
    // y part.
    const char* next = "x";
    for (const char* kind = c.children; *kind; ++kind) {
      // Each child is added to both the document and the element, so both hold the same sequence.
      for (IXmlNode* parent : {static_cast<IXmlNode*>(doc.get()), static_cast<IXmlNode*>(e.get())}) {
        if (*kind == 'c')
          parent->AppendCDATA(next);
        else
          parent->AppendText(*kind == 'e' ? "" : next);
      }
      if (*kind != 'e') next = "y";
    }
    // The element joins the document last. The document's expected text never includes the
    // element's text, so the document reads only its own text and CDATA children.
    doc->AppendChild(e.get());
    EXPECT_EQ(c.element, e->GetText()) << c.children;
    EXPECT_EQ(c.document, doc->GetText()) << c.children;
    // Preservation changes only the element's joining. The document's result is the same both
    // times.
    doc->SetPreserveWhiteSpace(true);
    EXPECT_EQ(c.elementPreserving, e->GetText()) << c.children;
    EXPECT_EQ(c.document, doc->GetText()) << c.children;
  }
}

TEST(XmlNodes, ChildListOperations) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> root = doc->GetDocumentElement();
  Ref<IXmlElement> a = doc->CreateElement("a");
  Ref<IXmlElement> b = doc->CreateElement("b");
  Ref<IXmlElement> c = doc->CreateElement("c");
  root->AppendChild(a.get());
  root->InsertBefore(b.get(), a.get());
  // A null reference node appends at the end.
  root->InsertBefore(c.get(), nullptr);
  EXPECT_EQ("b,a,c", ChildNames(root.get()));
  // The reference node is not a child here, so the new node is appended at the end rather than
  // refused.
  root->InsertBefore(doc->CreateElement("d").get(), doc->CreateElement("stranger").get());
  EXPECT_EQ("b,a,c,d", ChildNames(root.get()));
  // The replacement takes a's position, and a loses its parent.
  root->ReplaceChild(doc->CreateElement("e").get(), a.get());
  EXPECT_EQ("b,e,c,d", ChildNames(root.get()));
  EXPECT_FALSE(a->GetParentNode());
  // Replacing a non-child, or a node with itself, leaves the list as it was, and f is never added.
  root->ReplaceChild(doc->CreateElement("f").get(), a.get());  // not a child
  root->ReplaceChild(b.get(), b.get());                        // the same node
  EXPECT_EQ("b,e,c,d", ChildNames(root.get()));
  // RemoveChild returns the index the node had, and -1 when it is not a child.
  EXPECT_EQ(2, root->RemoveChild(c.get()));
  EXPECT_EQ(-1, root->RemoveChild(c.get()));
  EXPECT_EQ("b,e,d", ChildNames(root.get()));
  try {
    // With three children, index 3 is one past the end and throws the library's out-of-range
    // message.
    root->GetChildNodes()->GetItem(3);
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Ошибка получения элемента списка: индекс выходит за пределы", e.Message());
  }
  EXPECT_THROW(root->GetChildNodes()->GetItem(-1), XmlLibException);
  root->RemoveAllChilds();
  EXPECT_EQ(0, root->GetChildNodes()->GetCount());
  // A null child raises EInvalidCast, not XmlLibException.
  EXPECT_THROW(root->AppendChild(nullptr), EInvalidCast);

  // A single child is kept without storage of its own: replaced, removed,
  // and joined by a second one in front of it.
  Ref<IXmlElement> one = doc->CreateElement("one");
  // a and b are free at this point, because a was replaced earlier and root was emptied.
  one->AppendChild(a.get());
  one->ReplaceChild(b.get(), a.get());
  EXPECT_EQ("b", ChildNames(one.get()));
  // The only child is reported at index 0.
  EXPECT_EQ(0, one->RemoveChild(b.get()));
  EXPECT_EQ("", ChildNames(one.get()));
  one->AppendChild(c.get());
  // Inserting before the only child puts the new node first.
  one->InsertBefore(a.get(), c.get());
  EXPECT_EQ("a,c", ChildNames(one.get()));
  // The parents are compared through GetObject, not by interface pointer.
  EXPECT_EQ(one->GetObject(), c->GetParentNode()->GetObject());
  EXPECT_EQ(one->GetObject(), a->GetParentNode()->GetObject());
}

// A node placed under a node of another table receives that table's names;
// a deep copy of such a subtree places its copies the same way.
TEST(XmlNodes, ChildrenOfAnotherTableReceiveTheOwnersNames) {
  Ref<IXmlDocument> a = NewXmlDocument("a", "1.0", "", nullptr);
  Ref<IXmlDocument> b = NewXmlDocument("b", "1.0", "", nullptr);
  Ref<IXmlElement> foreign = b->CreateElement("foreign");
  a->GetDocumentElement()->AppendChild(foreign.get());
  // The concrete node's table is read directly, to scan the names b holds.
  TXmlNameTable& bTable = XmlNodeOf(b.get()).Table();
  // Scans every ID, so the check sees names however they were added.
  const auto bHas = [&](std::string_view name) {
    for (int32_t id = 0; id < bTable.Count(); ++id)
      if (bTable.NameRef(id) == name) return true;
    return false;
  };
  // Appending foreign under a's root copied a's names, including the root name a, into b's table.
  EXPECT_TRUE(bHas("a"));
  a->GetDocumentElement()->SetAttr("late", "1");  // a name a gets afterwards
  // A name given to a after the append is not copied on its own.
  EXPECT_FALSE(bHas("late"));
  Ref<IXmlNode> copy = a->GetDocumentElement()->CloneNode(true);
  // Deep-copying a's root places the copy of foreign again, which copies a's current names, late
  // included.
  EXPECT_TRUE(bHas("late"));
  EXPECT_EQ("foreign", copy->GetChildNodes()->GetItem(0)->GetNodeName());
}

TEST(XmlNodes, NodeInTwoListsAndTheCycleCheck) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> first = doc->CreateElement("first");
  Ref<IXmlElement> second = doc->CreateElement("second");
  Ref<IXmlElement> shared = first->AppendElement("shared");
  // A node may sit in two child lists at once. Its parent is the list it joined last.
  second->AppendChild(shared.get());
  EXPECT_EQ("shared", ChildNames(first.get()));
  EXPECT_EQ("shared", ChildNames(second.get()));
  EXPECT_EQ(second.get(), static_cast<IXmlNode*>(shared->GetParentNode().get()));
  // Removing it from first clears its parent even though second still lists it.
  first->RemoveChild(shared.get());
  EXPECT_FALSE(shared->GetParentNode());
  EXPECT_EQ("shared", ChildNames(second.get()));

  // Inserting a node under itself or under a descendant is refused, also
  // through a second list, and leaves the tree as it was.
  Ref<IXmlElement> deep = shared->AppendElement("deep");
  EXPECT_THROW(shared->AppendChild(shared.get()), XmlLibException);
  // second is an ancestor of deep, through shared.
  EXPECT_THROW(deep->AppendChild(second.get()), XmlLibException);
  // shared is deep's parent, so placing it under deep would form a cycle.
  EXPECT_THROW(deep->InsertBefore(shared.get(), nullptr), XmlLibException);
  first->AppendChild(deep.get());  // deep now also under first
  // deep is now also under first, so first counts as an ancestor through that second list.
  EXPECT_THROW(deep->AppendChild(first.get()), XmlLibException);
  // The x argument is appended before ReplaceChild runs. The refusal leaves x in place and puts
  // nothing else there.
  EXPECT_THROW(deep->ReplaceChild(first.get(), deep->AppendElement("x").get()), XmlLibException);
  EXPECT_EQ("x", ChildNames(deep.get()));
  try {
    shared->AppendChild(shared.get());
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Node can not be inserted into itself or into its descendant", e.Message());
  }
}

TEST(XmlNodes, GrowthSteps) {
  Ref<IXmlDocument> doc = NewDoc();
  // Capacities exist only on the concrete element, so XmlNodeOf reaches it.
  auto& root = XmlNodeOf(doc->GetDocumentElement().get());
  std::vector<int32_t> listSteps{root.ChildCapacity()};
  std::vector<int32_t> attrSteps{root.AttrCapacity()};
  // Each round adds one child and one new attribute, and records each capacity change.
  for (int i = 0; i < 100; ++i) {
    root.AppendElement("c");
    root.SetAttr("a" + std::to_string(i), "v");
    if (root.ChildCapacity() != listSteps.back()) listSteps.push_back(root.ChildCapacity());
    if (root.AttrCapacity() != attrSteps.back()) attrSteps.push_back(root.AttrCapacity());
  }
  // Steps of 4 up to 12, then steps of 16 up to 76, then a quarter of the capacity: 76+19=95 and
  // 95+23=118. Children and attributes grow alike.
  const std::vector<int32_t> expected = {0, 4, 8, 12, 28, 44, 60, 76, 95, 118};
  EXPECT_EQ(expected, listSteps);
  EXPECT_EQ(expected, attrSteps);
  // Removing all entries keeps the capacity already reserved.
  root.RemoveAllAttrs();
  EXPECT_EQ(0, root.GetAttrCount());
  EXPECT_EQ(118, root.AttrCapacity());
  root.RemoveAllChilds();
  EXPECT_EQ(118, root.ChildCapacity());
}

TEST(XmlNodes, Attributes) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> e = doc->GetDocumentElement();
  e->SetAttr("Item", "1");
  EXPECT_EQ("1", e->GetAttr("item", "none"));  // getters vary the first character's case
  e->SetAttr("item", "2");                     // setters do not
  // The setters match names exactly, so item is a second attribute after Item.
  EXPECT_EQ(2, e->GetAttrCount());
  EXPECT_EQ("Item", e->GetAttrName(0));
  EXPECT_EQ("item", e->GetAttrName(1));
  // Only the first character's case is varied, so ITEM matches neither name.
  EXPECT_FALSE(e->AttrExists("ITEM"));
  EXPECT_EQ("none", e->GetAttr("missing", "none"));
  // A missing attribute reports varString.
  EXPECT_EQ(varString, e->GetAttrType("missing"));
  e->SetVarAttr("n", XmlValue::Integer(varInteger, 5));
  EXPECT_EQ(varInteger, e->GetAttrType("n"));
  EXPECT_EQ("5", e->GetAttr("n", ""));
  EXPECT_EQ(XmlValue::Null(), e->GetVarAttr("missing", XmlValue::Null()));
  e->SetAttr("Item", "3");  // overwrites in place
  // The ID of the first name reads the same attribute as its name does.
  EXPECT_EQ("3", e->GetAttrByID(e->GetAttrNameID(0), ""));
  // One of the two item names goes, leaving two attributes with n second. Removing an absent name
  // changes nothing.
  e->RemoveAttr("item");
  e->RemoveAttr("absent");
  EXPECT_EQ(2, e->GetAttrCount());
  EXPECT_EQ("n", e->GetAttrName(1));
  e->SetAttr("b", "");
  e->SetAttr("B", "");
  e->SetAttr("a", "");
  e->SortAttrs();
  std::string order;
  for (int32_t i = 0; i < e->GetAttrCount(); ++i) order += e->GetAttrName(i) + " ";
  // Sorting compares names by byte value, so upper-case names come before lower-case ones.
  EXPECT_EQ("B Item a b n ", order);
}

// An attribute's name ID is kept beside its value's bytes: no kind or
// size of value, set or overwritten, touches the names.
TEST(XmlNodes, AttributeNamesBesideEveryKindOfValue) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> e = doc->GetDocumentElement();
  const XmlValue values[] = {
      XmlValue::String(std::string(24, 'i')),  // the longest kept inside the value
      XmlValue::String(std::string(25, 'h')),  // the shortest kept apart
      XmlValue::Bytes(std::string(24, '\xFF')),
      XmlValue::Wide(u"\u0416\u0416\u0416\u0416\u0416\u0416"),
      XmlValue::Double(-1.5),
      XmlValue::Boolean(true),
      XmlValue(),
  };
  const int32_t count = static_cast<int32_t>(std::size(values));
  for (int round = 0; round < 2; ++round) {  // set, then overwritten by the next kind
    // In round one each index gets the next kind, so every attribute is overwritten with a value
    // of a different kind or size.
    for (int32_t i = 0; i < count; ++i) e->SetVarAttr("a" + std::to_string(i), values[(i + round) % count]);
    ASSERT_EQ(count, e->GetAttrCount());
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ("a" + std::to_string(i), e->GetAttrName(i));
      EXPECT_EQ(values[(i + round) % count], e->GetVarAttr("a" + std::to_string(i), XmlValue::Null()));
    }
  }
  // A shallow copy keeps the attributes, in order and under their names.
  Ref<IXmlNode> copy = e->CloneNode(false);
  for (int32_t i = 0; i < count; ++i) EXPECT_EQ("a" + std::to_string(i), copy->GetAttrName(i));
}

TEST(XmlNodes, Cloning) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> e = doc->CreateElement("e");
  e->SetValue(XmlValue::String("v"));
  e->SetAttr("x", "1");
  Ref<IXmlNode> copy = e->CloneNode(false);
  // substr(2) skips the line break that a detached node's XML starts with, as the deep copy below
  // shows.
  EXPECT_EQ("<e x=\"1\"/>", copy->GetXML().substr(2));
  EXPECT_FALSE(copy->GetParentNode());
  // A copy made inside one document shares that document's name table.
  EXPECT_EQ(e->GetNameTable(), copy->GetNameTable());

  Ref<IXmlElement> root = doc->GetDocumentElement();
  root->AppendElement("a")->AppendText("t");
  root->AppendComment("c");
  Ref<IXmlNode> shallow = root->CloneNode(false);
  EXPECT_EQ(0, shallow->GetChildNodes()->GetCount());
  Ref<IXmlNode> deep = root->CloneNode(true);
  EXPECT_EQ("\r\n<root>\r\n<a>t</a><!--c-->\r\n</root>", deep->GetXML());  // detached: no indentation
  EXPECT_EQ("a,#comment", ChildNames(deep.get()));

  Ref<IXmlElement> bin = doc->CreateElement("bin");
  bin->SetBinaryAsBase64("foo", 3, 0);
  Ref<IXmlNode> text = bin->GetChildNodes()->GetItem(0)->CloneNode(false);
  // A shallow copy of the text child that SetBinaryAsBase64 made comes back with Raw off.
  EXPECT_FALSE(static_cast<TXmlText&>(XmlNodeOf(text.get())).Raw());

  Ref<IXmlNode> pi = doc->GetChildNodes()->GetItem(0)->CloneNode(true);
  EXPECT_EQ("xml", pi->GetNodeName());
  // The copied declaration reports no attributes.
  EXPECT_EQ(0, pi->GetAttrCount());

  doc->SetPreserveWhiteSpace(true);
  Ref<IXmlNode> docCopy = doc->CloneNode(true);
  EXPECT_EQ(doc->GetNameTable(), docCopy->GetNameTable());
  // The copy shares the name table but does not take the preservation flag.
  EXPECT_FALSE(docCopy->GetOwnerDocument()->GetPreserveWhiteSpace());
  EXPECT_EQ(ChildNames(doc.get()), ChildNames(docCopy.get()));
}

TEST(XmlNodes, CDataAndBase64Content) {
  Ref<IXmlDocument> doc = NewDoc();
  Ref<IXmlElement> e = doc->GetDocumentElement();
  e->AppendText("old");
  e->AppendElement("keep");
  e->AppendCDATA("old");
  // Text and CDATA children are replaced and the element child stays. The text is split inside ]]>
  // into the sections a] and ]>b, so neither holds the terminator, and the element's text joins
  // them back without a space.
  e->SetTextAsCDATA("a]]>b");
  ASSERT_EQ("keep,#cdata-section,#cdata-section", ChildNames(e.get()));
  EXPECT_EQ("a]", e->GetChildNodes()->GetItem(1)->GetText());
  EXPECT_EQ("]>b", e->GetChildNodes()->GetItem(2)->GetText());
  EXPECT_EQ("a]]>b", e->GetText());

  const std::string bytes(
      "\x00\x01\xFF"
      "abc",
      6);
  // Six bytes give eight base64 characters. With a line length of 4 that is two lines, each ending
  // in CRLF, and the new text child replaces both CDATA sections.
  e->SetBinaryAsBase64(bytes.data(), 6, 4);
  ASSERT_EQ("keep,#text", ChildNames(e.get()));
  EXPECT_EQ("AAH/\r\nYWJj\r\n", e->GetText());
  EXPECT_EQ(bytes, e->GetBinaryFromBase64());
  doc->SetPreserveWhiteSpace(true);
  // With white space preserved, no indentation is added around keep or the text.
  EXPECT_EQ("<root><keep/>AAH/\r\nYWJj\r\n</root>", e->GetXML());

  // A negative size is the library's error, and the element keeps its text.
  try {
    e->SetBinaryAsBase64(bytes.data(), -1, 0);
    FAIL();
  } catch (const XmlLibException& error) {
    EXPECT_EQ("Bad binary data size: -1", error.Message());
  }
  // The failed call left the element's children unchanged.
  EXPECT_EQ("<root><keep/>AAH/\r\nYWJj\r\n</root>", e->GetXML());
}

TEST(XmlNodes, NamesFromAnotherTable) {
  Ref<IXmlDocument> one = NewDoc("one");
  Ref<IXmlDocument> two = NewDoc("two");
  EXPECT_NE(one->GetNameTable(), two->GetNameTable());
  one->GetDocumentElement()->SetAttr("onlyInOne", "1");
  Ref<IXmlElement> guest = two->CreateElement("guest");
  Ref<IXmlNameTable> twoTable = two->GetNameTable();
  const auto count = [&] { return static_cast<TXmlNameTable&>(*twoTable->GetObject()).Count(); };
  // The count before the append shows which names the append added.
  const int32_t before = count();
  // The guest's own table receives every name of the document it joins.
  one->GetDocumentElement()->AppendChild(guest.get());
  // The guest keeps its own table, which now also holds the owner's names.
  EXPECT_EQ(twoTable, guest->GetNameTable());
  EXPECT_EQ("guest", guest->GetNodeName());
  const int32_t after = count();
  // Both IDs are at or above the old count, so the append added them. The count check shows the
  // lookups with false added nothing.
  EXPECT_GE(twoTable->GetID("onlyInOne", false), before);
  EXPECT_GE(twoTable->GetID("one", false), before);
  EXPECT_EQ(after, count());
  // A document made on another's table shares it.
  Ref<IXmlDocument> sharing = NewXmlDocument("x", "1.0", "", one->GetNameTable().get());
  EXPECT_EQ(one->GetNameTable(), sharing->GetNameTable());
  // The shared marker table makes a document take its own.
  Ref<TXmlNameTable> marker = MakeRef<TXmlNameTable>();
  SetSharedNameTable(marker.get());
  EXPECT_NE(marker.get(),
            static_cast<IXmlNameTable*>(NewXmlDocument("", "", "", marker.get())->GetNameTable().get()));
  // The shared table is process-wide, so it is cleared before the test ends.
  SetSharedNameTable(nullptr);
}

TEST(XmlDocument, NewDocumentEncodingAndCodePage) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  // With no encoding given, the document reports utf-8.
  EXPECT_EQ("utf-8", doc->GetEncoding());
  // A line break follows the declaration.
  EXPECT_EQ("\r\n", doc->GetXML().substr(doc->GetXML().find("?>") + 2, 2));
  // An empty root name leaves the document with no children, declaration included, but the given
  // encoding is still reported.
  EXPECT_EQ(0, NewXmlDocument("", "1.0", "utf-8", nullptr)->GetChildNodes()->GetCount());
  EXPECT_EQ("utf-8", NewXmlDocument("", "1.0", "utf-8", nullptr)->GetEncoding());

  // NewDocument rebuilds the declaration and root, and returns the new root element.
  Ref<IXmlElement> root = doc->NewDocument("1.0", "Windows-1251", "r");
  EXPECT_EQ("r", doc->GetDocumentElement()->GetNodeName());
  EXPECT_EQ(root.get(), doc->GetDocumentElement().get());
  EXPECT_EQ("Windows-1251", doc->GetEncoding());
  root->SetVarAttr("w", XmlValue::Wide(u"\u0416"));
  root->AppendText("")->SetValue(XmlValue::Wide(u"\u0416\u0416"));
  doc->SetPreserveWhiteSpace(true);
  // Wide characters are written in the declared code page at one byte each, in attributes and text
  // alike.
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"Windows-1251\"?><r w=\"\xC6\">\xC6\xC6</r>", doc->GetXML());
  // GetText gives the text in that same code page.
  EXPECT_EQ("\xC6\xC6", root->GetText());

  // A load takes the code page of the encoding it reads.
  doc->LoadXML("<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>");
  doc->GetDocumentElement()->SetVarAttr("w", XmlValue::Wide(u"\u0416"));
  // After the utf-8 load the same character is written as two bytes.
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><r w=\"\xD0\x96\"/>", doc->GetXML());

  // A byte-order mark before the declaration hides the declaration's encoding.
  doc->LoadXML("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"Windows-1251\"?><r/>");
  EXPECT_EQ("utf-8", doc->GetEncoding());
}

TEST(XmlDocument, LoadingAndSaving) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  try {
    // The failed load keeps what it had read: the declaration and the comment.
    doc->LoadXML("<?xml version='1.0'?><!-- c -->");
    FAIL();
  } catch (const XmlLibException& e) {
    EXPECT_EQ("Error: no root element", e.Message());
  }
  EXPECT_EQ("xml,#comment", ChildNames(doc.get()));
  // An attribute set on the document node itself.
  doc->SetAttr("docAttr", "1");
  testing::StringStream stream("<a><b/></a>");
  stream.SetPosition(3);
  doc->LoadFromStream(stream);  // from the stream's start
  EXPECT_EQ("a", ChildNames(doc.get()));
  // Loading drops the document's own attributes as well as its former children.
  EXPECT_EQ(0, doc->GetAttrCount());
  testing::StringStream empty;
  // A document with no children writes nothing at all.
  NewXmlDocument("", "", "", nullptr)->SaveToStream(empty);
  EXPECT_EQ("", empty.Data());
  testing::StringStream out;
  doc->SaveToStream(out);
  // Saving puts CRLF before each element line and indents the child with a tab.
  EXPECT_EQ("\r\n<a>\r\n\t<b/>\r\n</a>", out.Data());
}

}  // namespace
}  // namespace qx
