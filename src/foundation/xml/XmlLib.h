// The XML document library: documents kept in memory as trees of
// reference-counted nodes whose element and attribute names are interned in
// a name table, read from XML text and written back to it.
//
// Callers work through the interfaces below and the free functions at the
// end; every object is reached through a `Ref<>` and freed with its last
// reference. A node holds one reference to each of its children and one to
// its name table; the child list it hands out is a live view that holds the
// node. The link from a node to its parent is not counted and is cleared
// when the node leaves the parent's children or the parent goes away. Every
// failure raises XmlLibException unless an operation says otherwise.
//
// Thread-safety: a name table may be shared between threads (names are added
// under its lock and read without one). Nodes, lists and documents are not
// synchronised: one document is used by one thread at a time. Reference
// counts are atomic (a parse takes the first reference of the nodes it
// makes, which no other thread can see yet, without a locked instruction). The library settings are made before any caller runs
// and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "XmlValue.h"
#include "platform/classes/Interfaced.h"
#include "platform/files/Streams.h"
#include "platform/processes/Units.h"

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

class IXmlBase : public IInterface {
 public:
  // The implementing object; nodes passed in are reached through it.
  virtual TXmlBase* GetObject() = 0;
};

// The names of elements, attributes and processing instructions of one or
// more documents. A name's ID is its index in order of first use; every
// table begins with "#text" (0), "#cdata-section" (1), "#comment" (2),
// "#document" (3) and "xml" (4). IDs are valid only for the table that gave
// them.
class IXmlNameTable : public IXmlBase {
 public:
  // The ID of `name`, added when it is not there yet; -1 for an empty name.
  // With `tryCase`, a name not found as given is also looked up with its
  // first character's ASCII case swapped before it is added.
  virtual int32_t GetID(std::string_view name, bool tryCase) = 0;
  // The name of an ID; an empty string for an ID the table did not give.
  virtual std::string GetName(int32_t id) = 0;
};

class IXmlNodeList : public IXmlBase {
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
class IXmlNode : public IXmlBase {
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
  // A live view of the node's children; it keeps the node alive while held.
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

  // Children by name: the first child of any kind with that name ID. Reads
  // by name look the name up with tryCase.
  // The child's text, or the default when there is none.
  virtual std::string GetChildTextByID(int32_t id, std::string_view defaultValue) = 0;
  virtual std::string GetChildText(std::string_view name, std::string_view defaultValue) = 0;
  // Sets the child's text, appending an element of that name when absent.
  virtual void SetChildTextByID(int32_t id, std::string_view text) = 0;
  virtual void SetChildText(std::string_view name, std::string_view text) = 0;
  // The child; when absent, error 3486 raised by the error framework.
  virtual Ref<IXmlNode> NeedChildByID(int32_t id) = 0;
  virtual Ref<IXmlNode> NeedChild(std::string_view name) = 0;
  // The child, appended as a new element when absent.
  virtual Ref<IXmlNode> EnsureChildByID(int32_t id) = 0;
  virtual Ref<IXmlNode> EnsureChild(std::string_view name) = 0;

  // Selection. An expression is a simple name (a letter, digit or "_", then
  // letters, digits and "_-.:&") or, for SelectSingleNode, a "/"-separated
  // path of them (empty parts are skipped).
  // Every child element of that name, in a new list without owner; raises
  // XmlLibException for an expression that is not a simple name.
  virtual Ref<IXmlNodeList> SelectNodes(std::string_view expression) = 0;
  // The first element the path reaches, or nil.
  virtual Ref<IXmlNode> SelectSingleNode(std::string_view expression) = 0;
  // The first child element of that name whose attribute equals `value`
  // (variant comparison; values that can not be compared are unequal).
  virtual Ref<IXmlElement> FindElement(std::string_view elementName, std::string_view attrName,
                                       const XmlValue& value) = 0;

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
  // The value as text (the variant's text), or the default when absent.
  virtual std::string GetAttrByID(int32_t id, std::string_view defaultValue) = 0;
  virtual std::string GetAttr(std::string_view name, std::string_view defaultValue) = 0;
  // As GetAttr; when absent, error 3485 ("Attribute "<path>/@<name>" is not
  // found") raised by the error framework.
  virtual std::string NeedAttrByID(int32_t id) = 0;
  virtual std::string NeedAttr(std::string_view name) = 0;
  // Stores the text as an 8-bit string value.
  virtual void SetAttrByID(int32_t id, std::string_view value) = 0;
  virtual void SetAttr(std::string_view name, std::string_view value) = 0;
  // Typed getters answer the default when the attribute is absent and
  // raise the platform's conversion errors for a value of no such form.
  // Booleans: "0"/"1", numbers, "True"/"False"; stored as a Boolean value.
  virtual bool GetBoolAttrByID(int32_t id, bool defaultValue) = 0;
  virtual bool GetBoolAttr(std::string_view name, bool defaultValue) = 0;
  virtual void SetBoolAttrByID(int32_t id, bool value) = 0;
  virtual void SetBoolAttr(std::string_view name, bool value) = 0;
  // The text read as a decimal 64-bit integer; by name a bad text raises
  // XmlLibException "Bad integer attribute <name> value: "<text>"". Stored
  // as decimal text.
  virtual int64_t GetIntAttrByID(int32_t id, int64_t defaultValue) = 0;
  virtual int64_t GetIntAttr(std::string_view name, int64_t defaultValue) = 0;
  virtual void SetIntAttrByID(int32_t id, int64_t value) = 0;
  virtual void SetIntAttr(std::string_view name, int64_t value) = 0;
  // Text read by XmlStrToDateTime; stored as a date value.
  virtual TDateTime GetDateTimeAttrByID(int32_t id, TDateTime defaultValue) = 0;
  virtual TDateTime GetDateTimeAttr(std::string_view name, TDateTime defaultValue) = 0;
  virtual void SetDateTimeAttrByID(int32_t id, TDateTime value) = 0;
  virtual void SetDateTimeAttr(std::string_view name, TDateTime value) = 0;
  // Text read by XmlStrToFloat; stored as a double value.
  virtual double GetFloatAttrByID(int32_t id, double defaultValue) = 0;
  virtual double GetFloatAttr(std::string_view name, double defaultValue) = 0;
  virtual void SetFloatAttrByID(int32_t id, double value) = 0;
  virtual void SetFloatAttr(std::string_view name, double value) = 0;
  // Text read as hexadecimal digits; stored as upper-case digits, at least
  // `digits` of them.
  virtual int32_t GetHexAttr(std::string_view name, int32_t defaultValue) = 0;
  virtual int32_t GetHexAttrByID(int32_t id, int32_t defaultValue) = 0;
  virtual void SetHexAttr(std::string_view name, int32_t value, int32_t digits) = 0;
  virtual void SetHexAttrByID(int32_t id, int32_t value, int32_t digits) = 0;
  // The index of the first of `values` equal to the text, case ignored; a
  // text equal to none raises XmlLibException listing the allowed values.
  virtual int32_t GetEnumAttr(std::string_view name, const std::vector<std::string>& values,
                              int32_t defaultValue) = 0;
  virtual int32_t GetEnumAttrByID(int32_t id, const std::vector<std::string>& values, int32_t defaultValue) = 0;
  // As GetEnumAttr; when absent, error 3485.
  virtual int32_t NeedEnumAttr(std::string_view name, const std::vector<std::string>& values) = 0;
  virtual int32_t NeedEnumAttrByID(int32_t id, const std::vector<std::string>& values) = 0;
  // Orders the attributes by name (ordinal byte comparison).
  virtual void SortAttrs() = 0;
  // Values by path: "" the node's own value, "@name" an attribute (absent:
  // an empty 8-bit string), else the element SelectSingleNode finds (none:
  // an empty 8-bit string). Setting through a path that finds nothing
  // appends an element named by the whole path.
  virtual XmlValue GetValueByPath(std::string_view path) = 0;
  virtual void SetValueByPath(std::string_view path, const XmlValue& value) = 0;

  // The node itself when it is of that kind, else nil.
  virtual Ref<IXmlElement> AsElement() = 0;
  virtual Ref<IXmlNode> AsText() = 0;
  virtual Ref<IXmlNode> AsCDATASection() = 0;
  virtual Ref<IXmlNode> AsComment() = 0;
  virtual Ref<IXmlNode> AsProcessingInstruction() = 0;
};

class IXmlElement : public IXmlNode {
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

class IXmlDocument : public IXmlNode {
 public:
  // The first child element, or nil.
  virtual Ref<IXmlElement> GetDocumentElement() = 0;
  // The document in binary form, options 0.
  virtual std::string GetBinaryXML() = 0;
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
  // Loads replace the children and attributes by those read. Binary XML is
  // recognised by its signature; anything else is parsed as XML text. Parse
  // errors and binary read errors pass out with the nodes read before them
  // left in place.
  // Raises XmlLibException "Error: no root element" when no element was
  // read, keeping what was read.
  virtual void LoadXML(std::string_view text) = 0;
  // Binary XML from the string's byte 14 on (its first 14 bytes unread).
  virtual void LoadBinaryXML(std::string_view data) = 0;
  // The whole stream, from its start. Binary XML without an element is
  // accepted; text without one raises "Error: no root element".
  virtual void LoadFromStream(TStream& stream) = 0;
  // The file, opened for reading with writers kept out; a missing file
  // raises the platform's open error.
  virtual void LoadFromFile(std::string_view fileName) = 0;
  // LoadXML of an embedded document (RegisterXmlResource); nothing happens
  // when there is none or it is empty.
  virtual void LoadFromResource(std::string_view resourceType, std::string_view resourceName) = 0;
  // Write the document's XML text (nothing for an empty document).
  virtual void SaveToStream(TStream& stream) = 0;
  // As SaveToStream, offering `handler` the inner text of every element
  // named `elementName` for the length of this one write.
  virtual void SaveToStreamWithHandler(TStream& stream, std::string_view elementName,
                                       const TElementTextHandler& handler) = 0;
  // Creates (or overwrites) the file and writes the text.
  virtual void SaveToFile(std::string_view fileName) = 0;
  // The binary form with those options (bit 0: strings as UTF-16).
  virtual void SaveBinary(TStream& stream, uint32_t options) = 0;
  virtual void SaveBinaryToFile(std::string_view fileName, uint32_t options) = 0;
};

// A new document on `nameTable` (nil or the shared table: a table of its
// own); with a root name, NewDocument(version, encoding, rootName) follows.
Ref<IXmlDocument> NewXmlDocument(std::string_view rootName, std::string_view version,
                                 std::string_view encoding, IXmlNameTable* nameTable);

// A new document with a table of its own, loaded from the stream (from its
// start) or the file; see IXmlDocument::LoadFromStream.
Ref<IXmlDocument> XmlDocumentFromStream(TStream& stream);
Ref<IXmlDocument> XmlDocumentFromFile(std::string_view fileName);

// True when the text begins with the binary XML signature.
bool IsBinaryXml(std::string_view text);

// The program's embedded documents, which LoadFromResource reads: the bytes
// of one document under a type and a name (the last registration wins).
// Safe from any thread.
void RegisterXmlResource(std::string_view resourceType, std::string_view resourceName, std::string data);

// The process-wide marker table: a document made on it makes its own table.
// Set by the library's start-up; nil until then.
IXmlNameTable* SharedNameTable();
void SetSharedNameTable(IXmlNameTable* table);

// The library's start-up and shut-down: the shared name table, the encoding
// hook, and "XmlLibException" registered with the error library as a class
// whose stack it does not record (which loads the error library). Starts
// after the error framework's unit.
extern const UnitEntry XmlLibUnit;

// The text with bytes below 0x20 and the characters " & < > escaped for XML
// (TAB, LF and CR as character references, other control bytes dropped).
std::string XmlEscapeText(std::string_view text);

}  // namespace qx
