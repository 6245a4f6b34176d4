// The XML document library: documents kept in memory as trees of
// reference-counted nodes whose element and attribute names are interned in
// a name table, read from XML text and written back to it.
//
// Callers work through the interfaces below and the free functions at the
// end; every object is reached through a `Ref<>` and freed with its last
// reference. A child list holds one reference to each of its nodes, a node
// one to its child list and one to its name table; the link from a node to
// its parent is not counted and is cleared when the parent or the list goes
// away. Every failure raises XmlLibException unless an operation says
// otherwise.
//
// Thread-safety: a name table may be shared between threads (names are added
// under its lock and read without one). Nodes, lists and documents are not
// synchronised: one document is used by one thread at a time. Reference
// counts are atomic. The library settings are made before any caller runs
// and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "XmlValue.h"
#include "platform/Interfaced.h"
#include "platform/Streams.h"

namespace qx {

class TXmlBase;
class IXmlNode;
class IXmlElement;
class IXmlDocument;

// Library settings (process-wide).
// PreserveWhiteSpace of new documents, and for nodes without a document.
inline bool DefaultPreserveWhiteSpace = false;
// Element and document text take only text and CDATA children.
inline bool TextExcludesElements = true;
// Text and attribute values read under a UTF-8 declaration are decoded.
inline bool DecodeUtf8Text = false;
// The indentation unit of formatted output.
inline std::string_view DefaultIndentText = "\t";
// The encoding of new documents and of documents without a declaration.
inline std::string_view DefaultEncoding = "utf-8";

// Node type codes (the DOM's numbers).
enum : int32_t {
  ELEMENT_NODE = 1,
  TEXT_NODE = 3,
  CDATA_SECTION_NODE = 4,
  PROCESSING_INSTRUCTION_NODE = 7,
  COMMENT_NODE = 8,
  DOCUMENT_NODE = 9,
};

class IXmlBase : public virtual IInterface {
 public:
  // The implementing object; nodes passed in are reached through it.
  virtual TXmlBase* GetObject() = 0;
};

// The names of elements, attributes and processing instructions of one or
// more documents. A name's ID is its index in order of first use; every
// table begins with "#text" (0), "#cdata-section" (1), "#comment" (2),
// "#document" (3) and "xml" (4). IDs are valid only for the table that gave
// them.
class IXmlNameTable : public virtual IXmlBase {
 public:
  // The ID of `name`, added when it is not there yet; -1 for an empty name.
  // With `tryCase`, a name not found as given is also looked up with its
  // first character's ASCII case swapped before it is added.
  virtual int32_t GetID(std::string_view name, bool tryCase) = 0;
  // The name of an ID; an empty string for an ID the table did not give.
  virtual std::string GetName(int32_t id) = 0;
};

class IXmlNodeList : public virtual IXmlBase {
 public:
  virtual int32_t GetCount() = 0;
  // Raises XmlLibException for an index outside 0..count-1.
  virtual Ref<IXmlNode> GetItem(int32_t index) = 0;
  // The XML text of all nodes in order.
  virtual std::string GetXML() = 0;
};

// A node of any kind. Operations taking a node accept only nodes of this
// library (never nil, except InsertBefore's reference child) and raise
// EInvalidCast otherwise, before anything changes. Inserting a node under
// itself or under one of its descendants raises XmlLibException.
class IXmlNode : public virtual IXmlBase {
 public:
  virtual Ref<IXmlNameTable> GetNameTable() = 0;
  virtual std::string GetNodeName() = 0;
  virtual int32_t GetNodeNameID() = 0;
  virtual int32_t GetNodeType() = 0;
  virtual std::string GetText() = 0;
  virtual void SetText(std::string_view text) = 0;
  // The value's type code; 256 where there is no value of another type.
  virtual int32_t GetDataType() = 0;
  virtual XmlValue GetValue() = 0;
  virtual void SetValue(const XmlValue& value) = 0;
  virtual std::string GetXML() = 0;
  // A detached copy on the same name table; `deep` copies the children too.
  virtual Ref<IXmlNode> CloneNode(bool deep) = 0;
  virtual Ref<IXmlNode> GetParentNode() = 0;
  // The first document on the way up from the node itself, or nil.
  virtual Ref<IXmlDocument> GetOwnerDocument() = 0;
  // The node's own, live child list (made on first call).
  virtual Ref<IXmlNodeList> GetChildNodes() = 0;

  // A node inserted into a second list stays in the first; its parent is
  // then the later owner.
  virtual void AppendChild(IXmlNode* node) = 0;
  // At refChild's index; at the end when refChild is nil or not a child.
  virtual void InsertBefore(IXmlNode* node, IXmlNode* refChild) = 0;
  // Nothing when oldChild is not a child or is newChild itself.
  virtual void ReplaceChild(IXmlNode* newChild, IXmlNode* oldChild) = 0;
  // The former index, or -1 when the node is not a child.
  virtual int32_t RemoveChild(IXmlNode* node) = 0;
  virtual Ref<IXmlElement> AppendElementByID(int32_t id) = 0;
  virtual Ref<IXmlElement> AppendElement(std::string_view name) = 0;
  virtual Ref<IXmlNode> AppendText(std::string_view text) = 0;
  virtual Ref<IXmlNode> AppendCDATA(std::string_view text) = 0;
  virtual Ref<IXmlNode> AppendComment(std::string_view text) = 0;
  virtual Ref<IXmlNode> AppendProcessingInstructionByID(int32_t id, std::string_view text) = 0;
  virtual Ref<IXmlNode> AppendProcessingInstruction(std::string_view name, std::string_view text) = 0;
  virtual void RemoveAllChilds() = 0;

  // Attributes, in order of creation; REQUIRES index below the count.
  virtual int32_t GetAttrCount() = 0;
  virtual int32_t GetAttrNameID(int32_t index) = 0;
  virtual std::string GetAttrName(int32_t index) = 0;
  virtual void RemoveAttr(std::string_view name) = 0;
  virtual void RemoveAttrByID(int32_t id) = 0;
  virtual void RemoveAllAttrs() = 0;
  // Getters by name look the name up with tryCase (and so add an unknown
  // name to the table); setters by name without.
  virtual bool AttrExistsByID(int32_t id) = 0;
  virtual bool AttrExists(std::string_view name) = 0;
  virtual int32_t GetAttrTypeByID(int32_t id) = 0;
  virtual int32_t GetAttrType(std::string_view name) = 0;
  virtual XmlValue GetVarAttrByID(int32_t id, const XmlValue& defaultValue) = 0;
  virtual XmlValue GetVarAttr(std::string_view name, const XmlValue& defaultValue) = 0;
  virtual void SetVarAttrByID(int32_t id, const XmlValue& value) = 0;
  virtual void SetVarAttr(std::string_view name, const XmlValue& value) = 0;
  // The value as text (XmlVarToStr), or the default when absent.
  virtual std::string GetAttrByID(int32_t id, std::string_view defaultValue) = 0;
  virtual std::string GetAttr(std::string_view name, std::string_view defaultValue) = 0;
  // Stores the text as an 8-bit string value.
  virtual void SetAttrByID(int32_t id, std::string_view value) = 0;
  virtual void SetAttr(std::string_view name, std::string_view value) = 0;
  // Orders the attributes by name (ordinal byte comparison).
  virtual void SortAttrs() = 0;

  // The node itself when it is of that kind, else nil.
  virtual Ref<IXmlElement> AsElement() = 0;
  virtual Ref<IXmlNode> AsText() = 0;
  virtual Ref<IXmlNode> AsCDATASection() = 0;
  virtual Ref<IXmlNode> AsComment() = 0;
  virtual Ref<IXmlNode> AsProcessingInstruction() = 0;
};

class IXmlElement : public virtual IXmlNode {
 public:
  // Replaces the text and CDATA children by CDATA sections holding `text`;
  // a "]]>" inside is split between two sections.
  virtual void SetTextAsCDATA(std::string_view text) = 0;
  // Replaces the text and CDATA children by one unescaped text node holding
  // the Base64 text of the data.
  virtual void SetBinaryAsBase64(const void* data, int32_t size, int32_t lineLength) = 0;
  virtual std::string GetBinaryFromBase64() = 0;
};

// Receives an element of the handler's name and its inner text while a
// document writes itself; it may replace the text.
using TElementTextHandler = std::function<void(IXmlElement* element, std::string& text)>;

class IXmlDocument : public virtual IXmlNode {
 public:
  // The first child element, or nil.
  virtual Ref<IXmlElement> GetDocumentElement() = 0;
  // The "encoding" attribute of the first child, else DefaultEncoding.
  virtual std::string GetEncoding() = 0;
  // True keeps text as it stands and writes compactly; false trims comment
  // text and writes formatted (CR LF, TAB indentation).
  virtual bool GetPreserveWhiteSpace() = 0;
  virtual void SetPreserveWhiteSpace(bool value) = 0;
  // Replaces the children by an XML declaration (version and encoding, an
  // empty encoding meaning DefaultEncoding) and a root element.
  virtual Ref<IXmlElement> NewDocumentByID(std::string_view version, std::string_view encoding,
                                           int32_t rootID) = 0;
  virtual Ref<IXmlElement> NewDocument(std::string_view version, std::string_view encoding,
                                       std::string_view rootName) = 0;
  // New nodes on the document's name table, not inserted anywhere.
  virtual Ref<IXmlElement> CreateElementByID(int32_t id) = 0;
  virtual Ref<IXmlElement> CreateElement(std::string_view name) = 0;
  virtual Ref<IXmlNode> CreateText(std::string_view text) = 0;
  virtual Ref<IXmlNode> CreateCDATASection(std::string_view text) = 0;
  virtual Ref<IXmlNode> CreateComment(std::string_view text) = 0;
  virtual Ref<IXmlNode> CreateProcessingInstruction(std::string_view name, std::string_view text) = 0;
  virtual Ref<IXmlNode> CreateProcessingInstructionByID(int32_t id, std::string_view text) = 0;
  // Replace the children and attributes by those parsed from XML text (from
  // the stream's start); raise XmlLibException "Error: no root element" when
  // no element was read, keeping what was read. Parse errors pass out with
  // the nodes read before them left in place.
  virtual void LoadXML(std::string_view text) = 0;
  virtual void LoadFromStream(TStream& stream) = 0;
  // Write the document's XML text (nothing for an empty document).
  virtual void SaveToStream(TStream& stream) = 0;
  // As SaveToStream, offering `handler` the inner text of every element
  // named `elementName` for the length of this one write.
  virtual void SaveToStreamWithHandler(TStream& stream, std::string_view elementName,
                                       const TElementTextHandler& handler) = 0;
};

// A new document on `nameTable` (nil or the shared table: a table of its
// own); with a root name, NewDocument(version, encoding, rootName) follows.
Ref<IXmlDocument> NewXmlDocument(std::string_view rootName, std::string_view version,
                                 std::string_view encoding, IXmlNameTable* nameTable);

// The process-wide marker table: a document made on it makes its own table.
// Set by the library's start-up; nil until then.
IXmlNameTable* SharedNameTable();
void SetSharedNameTable(IXmlNameTable* table);

// The text with bytes below 0x20 and the characters " & < > escaped for XML
// (TAB, LF and CR as character references, other control bytes dropped).
std::string XmlEscapeText(std::string_view text);

}  // namespace qx
