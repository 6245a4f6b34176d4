// The node classes of the XML library behind its interfaces: the child list,
// the node base with its attributes, and one class per node kind.
//
// The parser, the writer and the library's other units build and read trees
// through the non-virtual accessors here; callers outside the library use
// the interfaces of XmlLib.h. Not synchronised: a tree is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "XmlArena.h"
#include "XmlArray.h"
#include "XmlLib.h"
#include "XmlNameTable.h"
#include "XmlObject.h"
#include "XmlPool.h"

namespace qx {

class TXmlElement;
class TXmlDocument;

// An attribute: its name ID and value. The value is a base rather than a
// member, so that the ID takes the value's tail padding and a record is 32
// bytes instead of 40: a large document holds millions of them.
struct TXmlAttrData : private XmlValue {
  // An attribute with an empty value, made in its place.
  explicit TXmlAttrData(int32_t id) : nameID(id) {}
  TXmlAttrData(int32_t id, XmlValue v) : XmlValue(std::move(v)), nameID(id) {}

  XmlValue& value() { return *this; }
  const XmlValue& value() const { return *this; }

  int32_t nameID;
};
static_assert(sizeof(TXmlAttrData) == sizeof(XmlValue));
// A value owns its bytes through a plain pointer or keeps them inside.
template <>
inline constexpr bool kXmlBitwiseMovable<TXmlAttrData> = true;

// A node's children as a list, or the nodes of a selection. A node keeps
// its children in an array of its own; the list it hands out is a live view
// of that array which holds a reference to the node, so the children stay
// reachable for as long as the list is held. A selection holds one reference
// to each of its nodes and leaves their parents alone.
class TXmlNodeList final : public TXmlObject<IXmlNodeList> {
 public:
  // The children of `owner`; nil makes an empty selection.
  explicit TXmlNodeList(TXmlNode* owner);
  ~TXmlNodeList() override;

  int32_t GetCount() override { return Count(); }
  Ref<IXmlNode> GetItem(int32_t index) override;
  std::string GetXML() override;

  int32_t Count() const { return Items().Count(); }
  TXmlNode* Item(int32_t index) const { return Items()[index]; }
  TXmlNode* Owner() const { return owner_; }
  // Adds a node to a selection. REQUIRES: no owner.
  void Append(TXmlNode* node);

 private:
  const XmlArray<TXmlNode*>& Items() const;

  TXmlNode* const owner_;  // counted
  XmlArray<TXmlNode*> selection_;
};

// The name table reference a new node takes: a counted reference of its
// own, or one drawn from a batch. Converts implicitly from either, so that
// every node constructor takes both. The reference is taken only by the
// node's constructor, after every other argument was made: an argument
// that raises leaves the table's count as it was.
class TXmlTableReferences;
class TXmlTableRef {
 public:
  TXmlTableRef(TXmlNameTable& table) : table_(&table) {}           // NOLINT: implicit
  TXmlTableRef(TXmlTableReferences& batch) : batch_(&batch) {}     // NOLINT: implicit
  // Takes the reference (once, in the node's constructor).
  TXmlNameTable& Take() const;

 private:
  TXmlNameTable* table_ = nullptr;
  TXmlTableReferences* batch_ = nullptr;
};

// Table references for nodes made in bulk (by the parser and the binary
// reader): taken from the table some hundreds at a time and
// handed out without a locked instruction each; those left over go back
// when the batch ends. The table's count never falls below the references
// in use, so nodes freed while the batch runs are safe.
class TXmlTableReferences {
 public:
  explicit TXmlTableReferences(TXmlNameTable& table) : table_(table) {}
  TXmlTableReferences(const TXmlTableReferences&) = delete;
  TXmlTableReferences& operator=(const TXmlTableReferences&) = delete;
  ~TXmlTableReferences() {
    if (reserved_ > 0) table_.ReleaseReferences(reserved_);
  }

  // One reference for a new node.
  TXmlNameTable& Take() {
    if (reserved_ == 0) {
      table_.AddReferences(kChunk);
      reserved_ = kChunk;
    }
    --reserved_;
    return table_;
  }

 private:
  static constexpr int32_t kChunk = 512;
  TXmlNameTable& table_;
  int32_t reserved_ = 0;
};

inline TXmlNameTable& TXmlTableRef::Take() const {
  if (batch_) return batch_->Take();
  table_->AddReferences(1);
  return *table_;
}

// Queues a dead node for freeing (see XmlObject.h).
void FreeXmlNode(TXmlNode* node) noexcept;

// The node base answers IXmlElement, so that every node carries a single
// table pointer; only an element is ever handed out as one (AsElement), and
// the element operations raise EInvalidCast on any other kind. A document
// answers IXmlDocument beside it (see TXmlDocument).
class TXmlNode : public TXmlObject<IXmlElement> {
 public:
  ~TXmlNode() override;

  // The node as its callers hold it: a document's IXmlNode is that of its
  // IXmlDocument, so that a document reached from a node is the same
  // pointer as the one its maker holds.
  IXmlNode* Interface();

  // IXmlNode
  Ref<IXmlNameTable> GetNameTable() override;
  std::string GetNodeName() override { return NodeName(); }
  int32_t GetNodeNameID() override { return nameID_; }
  int32_t GetNodeType() override { return nodeType_; }
  int32_t GetDataType() override { return varString; }
  XmlValue GetValue() override { return XmlValue::String(GetText()); }
  void SetValue(const XmlValue& value) override { SetText(XmlVarToStr(value)); }
  std::string GetXML() override;
  Ref<IXmlNode> CloneNode(bool deep) override;
  Ref<IXmlNode> GetParentNode() override;
  Ref<IXmlDocument> GetOwnerDocument() override;
  Ref<IXmlNodeList> GetChildNodes() override;
  void AppendChild(IXmlNode* node) override;
  void InsertBefore(IXmlNode* node, IXmlNode* refChild) override;
  void ReplaceChild(IXmlNode* newChild, IXmlNode* oldChild) override;
  int32_t RemoveChild(IXmlNode* node) override;
  Ref<IXmlElement> AppendElementByID(int32_t id) override;
  Ref<IXmlElement> AppendElement(std::string_view name) override;
  Ref<IXmlNode> AppendText(std::string_view text) override;
  Ref<IXmlNode> AppendCDATA(std::string_view text) override;
  Ref<IXmlNode> AppendComment(std::string_view text) override;
  Ref<IXmlNode> AppendProcessingInstructionByID(int32_t id, std::string_view text) override;
  Ref<IXmlNode> AppendProcessingInstruction(std::string_view name, std::string_view text) override;
  void RemoveAllChilds() override;
  std::string GetChildTextByID(int32_t id, std::string_view defaultValue) override;
  std::string GetChildText(std::string_view name, std::string_view defaultValue) override;
  void SetChildTextByID(int32_t id, std::string_view text) override;
  void SetChildText(std::string_view name, std::string_view text) override;
  Ref<IXmlNode> NeedChildByID(int32_t id) override;
  Ref<IXmlNode> NeedChild(std::string_view name) override;
  Ref<IXmlNode> EnsureChildByID(int32_t id) override;
  Ref<IXmlNode> EnsureChild(std::string_view name) override;
  Ref<IXmlNodeList> SelectNodes(std::string_view expression) override;
  Ref<IXmlNode> SelectSingleNode(std::string_view expression) override;
  Ref<IXmlElement> FindElement(std::string_view elementName, std::string_view attrName,
                               const XmlValue& value) override;
  int32_t GetAttrCount() override { return AttrCount(); }
  int32_t GetAttrNameID(int32_t index) override { return attrs_[index].nameID; }
  std::string GetAttrName(int32_t index) override { return table_->NameRef(GetAttrNameID(index)); }
  void RemoveAttr(std::string_view name) override { RemoveAttrByID(table_->GetID(name, false)); }
  void RemoveAttrByID(int32_t id) override;
  void RemoveAllAttrs() override { attrs_.Clear(); }
  bool AttrExistsByID(int32_t id) override { return FindAttr(id) != nullptr; }
  bool AttrExists(std::string_view name) override { return AttrExistsByID(table_->GetID(name, true)); }
  int32_t GetAttrTypeByID(int32_t id) override;
  int32_t GetAttrType(std::string_view name) override { return GetAttrTypeByID(table_->GetID(name, true)); }
  XmlValue GetVarAttrByID(int32_t id, const XmlValue& defaultValue) override;
  XmlValue GetVarAttr(std::string_view name, const XmlValue& defaultValue) override {
    return GetVarAttrByID(table_->GetID(name, true), defaultValue);
  }
  void SetVarAttrByID(int32_t id, const XmlValue& value) override { SetAttrValue(id, value); }
  void SetVarAttr(std::string_view name, const XmlValue& value) override {
    SetAttrValue(table_->GetID(name, false), value);
  }
  std::string GetAttrByID(int32_t id, std::string_view defaultValue) override;
  std::string GetAttr(std::string_view name, std::string_view defaultValue) override {
    return GetAttrByID(table_->GetID(name, true), defaultValue);
  }
  std::string NeedAttrByID(int32_t id) override;
  std::string NeedAttr(std::string_view name) override { return NeedAttrByID(ReadID(name)); }
  void SetAttrByID(int32_t id, std::string_view value) override { SetAttrValue(id, XmlValue::String(value)); }
  void SetAttr(std::string_view name, std::string_view value) override { SetAttrByID(WriteID(name), value); }
  bool GetBoolAttrByID(int32_t id, bool defaultValue) override;
  bool GetBoolAttr(std::string_view name, bool defaultValue) override {
    return GetBoolAttrByID(ReadID(name), defaultValue);
  }
  void SetBoolAttrByID(int32_t id, bool value) override { SetAttrValue(id, XmlValue::Boolean(value)); }
  void SetBoolAttr(std::string_view name, bool value) override { SetBoolAttrByID(WriteID(name), value); }
  int64_t GetIntAttrByID(int32_t id, int64_t defaultValue) override;
  int64_t GetIntAttr(std::string_view name, int64_t defaultValue) override;
  void SetIntAttrByID(int32_t id, int64_t value) override;
  void SetIntAttr(std::string_view name, int64_t value) override { SetIntAttrByID(WriteID(name), value); }
  TDateTime GetDateTimeAttrByID(int32_t id, TDateTime defaultValue) override;
  TDateTime GetDateTimeAttr(std::string_view name, TDateTime defaultValue) override {
    return GetDateTimeAttrByID(ReadID(name), defaultValue);
  }
  void SetDateTimeAttrByID(int32_t id, TDateTime value) override {
    SetAttrValue(id, XmlValue::DateTime(value));
  }
  void SetDateTimeAttr(std::string_view name, TDateTime value) override {
    SetDateTimeAttrByID(WriteID(name), value);
  }
  double GetFloatAttrByID(int32_t id, double defaultValue) override;
  double GetFloatAttr(std::string_view name, double defaultValue) override {
    return GetFloatAttrByID(ReadID(name), defaultValue);
  }
  void SetFloatAttrByID(int32_t id, double value) override { SetAttrValue(id, XmlValue::Double(value)); }
  void SetFloatAttr(std::string_view name, double value) override { SetFloatAttrByID(WriteID(name), value); }
  int32_t GetHexAttr(std::string_view name, int32_t defaultValue) override {
    return GetHexAttrByID(ReadID(name), defaultValue);
  }
  int32_t GetHexAttrByID(int32_t id, int32_t defaultValue) override;
  void SetHexAttr(std::string_view name, int32_t value, int32_t digits) override {
    SetHexAttrByID(WriteID(name), value, digits);
  }
  void SetHexAttrByID(int32_t id, int32_t value, int32_t digits) override;
  int32_t GetEnumAttr(std::string_view name, const std::vector<std::string>& values,
                      int32_t defaultValue) override {
    return GetEnumAttrByID(ReadID(name), values, defaultValue);
  }
  int32_t GetEnumAttrByID(int32_t id, const std::vector<std::string>& values, int32_t defaultValue) override;
  int32_t NeedEnumAttr(std::string_view name, const std::vector<std::string>& values) override {
    return NeedEnumAttrByID(ReadID(name), values);
  }
  int32_t NeedEnumAttrByID(int32_t id, const std::vector<std::string>& values) override;
  void SortAttrs() override;
  XmlValue GetValueByPath(std::string_view path) override;
  void SetValueByPath(std::string_view path, const XmlValue& value) override;
  Ref<IXmlElement> AsElement() override { return nullptr; }
  Ref<IXmlNode> AsText() override { return nullptr; }
  Ref<IXmlNode> AsCDATASection() override { return nullptr; }
  Ref<IXmlNode> AsComment() override { return nullptr; }
  Ref<IXmlNode> AsProcessingInstruction() override { return nullptr; }
  // IXmlElement (TXmlElement's own).
  void SetTextAsCDATA(std::string_view text) override;
  void SetBinaryAsBase64(const void* data, int32_t size, int32_t lineLength) override;
  std::string GetBinaryFromBase64() override;

  // Library-internal access.
  int32_t NodeType() const { return nodeType_; }
  int32_t NameID() const { return nameID_; }
  const std::string& NodeName() const { return table_->NameRef(nameID_); }
  TXmlNameTable& Table() const { return *table_; }
  TXmlNode* Parent() const { return parent_; }
  int32_t ChildCount() const { return children_.Count(); }
  TXmlNode* Child(int32_t index) const { return children_[index]; }
  const XmlArray<TXmlNode*>& Children() const { return children_; }
  int32_t ChildCapacity() const { return children_.Capacity(); }
  bool HasChildren() const { return !children_.Empty(); }

  // The child list operations. Inserting references the node and makes this
  // node its parent (adding this table's names to the node's table when the
  // tables differ); deleting or replacing a node clears its parent and drops
  // the reference; clearing clears the parents that name this node.
  // REQUIRES 0 <= index <= ChildCount(), or -1 for the end.
  void InsertChild(TXmlNode* node, int32_t index);
  // REQUIRES 0 <= index < ChildCount() for DeleteChild and SetChild.
  void DeleteChild(int32_t index);
  void SetChild(int32_t index, TXmlNode* node);
  void ClearChildren();
  int32_t IndexOfChild(const TXmlNode* node) const;

  // Appends a node made for this tree (same table, no cycle possible).
  void AppendNew(TXmlNode* node) { InsertChild(node, -1); }
  // _Release for the library's own references, without a virtual call.
  void ReleaseNode() noexcept {
    if (DropReferences(1)) FreeXmlNode(this);
  }
  // Appends a node just made, which nothing refers to yet; it takes the
  // child list's reference as its first. Adopts it like InsertChild.
  void AppendFresh(TXmlNode* node) {
    node->TakeFirstReference();
    node->parent_ = this;
    children_.Append(node);
    if (node->table_ != table_) ShareNamesWith(*node);
  }
  TXmlDocument* OwnerDocumentObject();
  // The code page values are written with: the owner document's, else that
  // of "utf-8".
  uint16_t OutputCodePage();
  // Whether text of this node's children is joined without spaces.
  bool PreservesWhiteSpace();

  int32_t AttrCount() const { return attrs_.Count(); }
  int32_t AttrCapacity() const { return attrs_.Capacity(); }
  const TXmlAttrData& Attr(int32_t index) const { return attrs_[index]; }
  const XmlValue* FindAttr(int32_t id) const;
  // Sets the attribute, appending it when absent. The parser and the
  // setters come through here.
  void SetAttrValue(int32_t id, XmlValue value);
  // Appends an attribute. REQUIRES: the node has none with that ID.
  void AppendAttr(int32_t id, XmlValue value);
  // Moves every attribute of `attrs` here in one step, leaving it empty.
  // REQUIRES: the node has no attributes.
  void TakeAttrs(XmlArray<TXmlAttrData>& attrs);

  // Name IDs of names read (looked up with tryCase) and written (as given).
  int32_t ReadID(std::string_view name) const { return table_->GetID(name, true); }
  int32_t WriteID(std::string_view name) const { return table_->GetID(name, false); }
  // The first child with that name ID, of any kind; nil when none.
  TXmlNode* FindChild(int32_t id) const;
  // The first child element with that name ID; nil when none.
  TXmlElement* FindChildElement(int32_t id) const;

  // A detached copy of this node alone (no children), as CloneNode makes it.
  virtual TXmlNode* CloneShallow() = 0;

  // Whether the node holds no memory but that of its arena, so that it may
  // go without its destructor (the nodes of a load mostly do).
  bool HoldsOnlyArenaMemory() const;

 protected:
  // Inline, so that making a node of a known kind stores its one table
  // pointer directly.
  TXmlNode(int32_t nodeType, TXmlTableRef table, int32_t nameID)
      : TXmlObject(Kind::Node),
        table_(&table.Take()),
        nameID_(nameID),
        nodeType_(static_cast<uint8_t>(nodeType)) {}

  // Removes the text and CDATA children, last to first.
  void RemoveTextChildren();
  // Moves the node to another name table (a document loading binary XML).
  void ReplaceTable(TXmlNameTable& table);

 private:
  friend void FreeXmlNode(TXmlNode* node) noexcept;

  void InsertAt(TXmlNode* node, int32_t index);
  void Adopt(TXmlNode* node);
  // Adds this node's names to the table of `node` when the tables differ.
  void ShareNamesWith(TXmlNode& node);
  // Drop a child's reference, clearing its parent: always (a node removed
  // from this list), or only when it names this node (the list emptied or
  // going away; a node also held by a later list keeps that parent).
  void LetGo(TXmlNode* node);
  void LetGoOwn(TXmlNode* node);

  // The owner (not counted); also the link of FreeXmlNode's stack once the
  // node is dead.
  TXmlNode* parent_ = nullptr;
  // Counted; the reference is dropped by FreeXmlNode, which drops those of
  // many nodes of one table in one step.
  TXmlNameTable* table_;
  XmlArray<TXmlNode*> children_;  // one reference each
  XmlArray<TXmlAttrData> attrs_;
  union {
    int32_t nameID_;
    // Once the node is dead: the next child FreeXmlNode lets go.
    int32_t freeIndex_;
  };
  const uint8_t nodeType_;
  // Whether an attribute value may own memory; when none does, freeing
  // the node leaves the attribute array unread.
  bool attrsOwnMemory_ = false;

 protected:
  // A text node's Raw flag, kept in this padding: a text node is then a
  // size class smaller.
  bool textRaw_ = false;

 private:
  friend class TXmlNodeMaker;
  // The node's memory was carved from a load's arena (XmlArena.h).
  bool inArena_ = false;
  // How many children ahead FreeXmlNode asks for the memory of a child.
  static constexpr int32_t kFreePrefetchDistance = 4;
};

// The node object behind an interface; raises EInvalidCast for nil or a node
// of another implementation.
TXmlNode& XmlNodeOf(IXmlNode* node);

class TXmlElement final : public TXmlNode {
 public:
  TXmlElement(TXmlTableRef table, int32_t nameID) : TXmlNode(ELEMENT_NODE, table, nameID) {}

  std::string GetText() override;
  void SetText(std::string_view text) override;
  int32_t GetDataType() override;
  XmlValue GetValue() override;
  void SetValue(const XmlValue& value) override;
  Ref<IXmlElement> AsElement() override { return this; }
  void SetTextAsCDATA(std::string_view text) override;
  void SetBinaryAsBase64(const void* data, int32_t size, int32_t lineLength) override;
  std::string GetBinaryFromBase64() override;
  TXmlNode* CloneShallow() override;
  ~TXmlElement() override;

  // The element's own value; the empty value when none was set.
  const XmlValue& Value() const { return value_ ? *value_ : EmptyValue(); }
  bool HasValue() const { return value_ != nullptr; }

 private:
  static const XmlValue& EmptyValue();
  void StoreValue(XmlValue value);

  // Kept apart and made only once a value is set: most elements never hold
  // one, and each of them is then a size class smaller.
  XmlValue* value_ = nullptr;
};

class TXmlText final : public TXmlNode {
 public:
  TXmlText(TXmlTableRef table, XmlValue value)
      : TXmlNode(TEXT_NODE, table, TXmlNameTable::kTextID), value_(std::move(value)) {}

  std::string GetText() override { return XmlValueToStr(value_, OutputCodePage()); }
  void SetText(std::string_view text) override;
  int32_t GetDataType() override { return value_.Type(); }
  XmlValue GetValue() override { return value_; }
  void SetValue(const XmlValue& value) override;
  Ref<IXmlNode> AsText() override { return this; }
  TXmlNode* CloneShallow() override { return new TXmlText(Table(), value_); }

  const XmlValue& Value() const { return value_; }
  // The value is written without escaping.
  bool Raw() const { return textRaw_; }
  void SetRaw(bool raw) { textRaw_ = raw; }

 private:
  XmlValue value_;
};

inline bool TXmlNode::HoldsOnlyArenaMemory() const {
  if (!inArena_ || attrsOwnMemory_ || attrs_.OwnsStorage() || children_.OwnsStorage()) return false;
  switch (nodeType_) {
    case ELEMENT_NODE:
      return !static_cast<const TXmlElement*>(this)->HasValue();
    case TEXT_NODE:
      return !static_cast<const TXmlText*>(this)->Value().OwnsMemory();
    default:
      return false;
  }
}

// The common base of CDATA sections and comments.
class TXmlCharacterData : public TXmlNode {
 public:
  std::string GetText() override { return data_; }
  void SetText(std::string_view text) override { data_ = text; }
  const std::string& Data() const { return data_; }

 protected:
  TXmlCharacterData(int32_t nodeType, TXmlTableRef table, int32_t nameID, std::string data)
      : TXmlNode(nodeType, table, nameID), data_(std::move(data)) {}

  std::string data_;
};

class TXmlCDATASection final : public TXmlCharacterData {
 public:
  TXmlCDATASection(TXmlTableRef table, std::string data)
      : TXmlCharacterData(CDATA_SECTION_NODE, table, TXmlNameTable::kCDataID, std::move(data)) {}

  Ref<IXmlNode> AsCDATASection() override { return this; }
  TXmlNode* CloneShallow() override { return new TXmlCDATASection(Table(), data_); }
};

class TXmlComment final : public TXmlCharacterData {
 public:
  TXmlComment(TXmlTableRef table, std::string data)
      : TXmlCharacterData(COMMENT_NODE, table, TXmlNameTable::kCommentID, std::move(data)) {}

  // Trimmed unless white space is preserved.
  std::string GetText() override;
  Ref<IXmlNode> AsComment() override { return this; }
  TXmlNode* CloneShallow() override { return new TXmlComment(Table(), data_); }
};

class TXmlProcessingInstruction final : public TXmlNode {
 public:
  TXmlProcessingInstruction(TXmlTableRef table, int32_t nameID, std::string data)
      : TXmlNode(PROCESSING_INSTRUCTION_NODE, table, nameID), data_(std::move(data)) {}

  std::string GetText() override { return data_; }
  void SetText(std::string_view text) override { data_ = text; }
  Ref<IXmlNode> AsProcessingInstruction() override { return this; }
  // The copy has no attributes.
  TXmlNode* CloneShallow() override { return new TXmlProcessingInstruction(Table(), NameID(), data_); }

  const std::string& Data() const { return data_; }
  void SetData(std::string data) { data_ = std::move(data); }

 private:
  std::string data_;
};

// A document answers IXmlDocument beside the node base's interface: the
// operations of the node that both reach are one and the same.
class TXmlDocument final : public TXmlNode, public IXmlDocument {
 public:
  // On `nameTable`; nil or the shared table give the document a table of
  // its own. Raises EInvalidCast for a table of another implementation.
  explicit TXmlDocument(IXmlNameTable* nameTable);

  std::string GetText() override;
  void SetText(std::string_view text) override;
  TXmlNode* CloneShallow() override;

  // The node operations reached through IXmlDocument.
  int32_t _AddRef() noexcept override { return TXmlNode::_AddRef(); }
  int32_t _Release() noexcept override { return TXmlNode::_Release(); }
  TXmlBase* GetObject() override { return TXmlNode::GetObject(); }
  Ref<IXmlNameTable> GetNameTable() override { return TXmlNode::GetNameTable(); }
  std::string GetNodeName() override { return TXmlNode::GetNodeName(); }
  int32_t GetNodeNameID() override { return TXmlNode::GetNodeNameID(); }
  int32_t GetNodeType() override { return TXmlNode::GetNodeType(); }
  int32_t GetDataType() override { return TXmlNode::GetDataType(); }
  XmlValue GetValue() override { return TXmlNode::GetValue(); }
  void SetValue(const XmlValue& value) override { TXmlNode::SetValue(value); }
  std::string GetXML() override { return TXmlNode::GetXML(); }
  Ref<IXmlNode> CloneNode(bool deep) override { return TXmlNode::CloneNode(deep); }
  Ref<IXmlNode> GetParentNode() override { return TXmlNode::GetParentNode(); }
  Ref<IXmlDocument> GetOwnerDocument() override { return TXmlNode::GetOwnerDocument(); }
  Ref<IXmlNodeList> GetChildNodes() override { return TXmlNode::GetChildNodes(); }
  void AppendChild(IXmlNode* node) override { TXmlNode::AppendChild(node); }
  void InsertBefore(IXmlNode* node, IXmlNode* refChild) override { TXmlNode::InsertBefore(node, refChild); }
  void ReplaceChild(IXmlNode* newChild, IXmlNode* oldChild) override {
    TXmlNode::ReplaceChild(newChild, oldChild);
  }
  int32_t RemoveChild(IXmlNode* node) override { return TXmlNode::RemoveChild(node); }
  Ref<IXmlElement> AppendElementByID(int32_t id) override { return TXmlNode::AppendElementByID(id); }
  Ref<IXmlElement> AppendElement(std::string_view name) override { return TXmlNode::AppendElement(name); }
  Ref<IXmlNode> AppendText(std::string_view text) override { return TXmlNode::AppendText(text); }
  Ref<IXmlNode> AppendCDATA(std::string_view text) override { return TXmlNode::AppendCDATA(text); }
  Ref<IXmlNode> AppendComment(std::string_view text) override { return TXmlNode::AppendComment(text); }
  Ref<IXmlNode> AppendProcessingInstructionByID(int32_t id, std::string_view text) override {
    return TXmlNode::AppendProcessingInstructionByID(id, text);
  }
  Ref<IXmlNode> AppendProcessingInstruction(std::string_view name, std::string_view text) override {
    return TXmlNode::AppendProcessingInstruction(name, text);
  }
  void RemoveAllChilds() override { TXmlNode::RemoveAllChilds(); }
  std::string GetChildTextByID(int32_t id, std::string_view defaultValue) override {
    return TXmlNode::GetChildTextByID(id, defaultValue);
  }
  std::string GetChildText(std::string_view name, std::string_view defaultValue) override {
    return TXmlNode::GetChildText(name, defaultValue);
  }
  void SetChildTextByID(int32_t id, std::string_view text) override { TXmlNode::SetChildTextByID(id, text); }
  void SetChildText(std::string_view name, std::string_view text) override {
    TXmlNode::SetChildText(name, text);
  }
  Ref<IXmlNode> NeedChildByID(int32_t id) override { return TXmlNode::NeedChildByID(id); }
  Ref<IXmlNode> NeedChild(std::string_view name) override { return TXmlNode::NeedChild(name); }
  Ref<IXmlNode> EnsureChildByID(int32_t id) override { return TXmlNode::EnsureChildByID(id); }
  Ref<IXmlNode> EnsureChild(std::string_view name) override { return TXmlNode::EnsureChild(name); }
  Ref<IXmlNodeList> SelectNodes(std::string_view expression) override {
    return TXmlNode::SelectNodes(expression);
  }
  Ref<IXmlNode> SelectSingleNode(std::string_view expression) override {
    return TXmlNode::SelectSingleNode(expression);
  }
  Ref<IXmlElement> FindElement(std::string_view elementName, std::string_view attrName,
                               const XmlValue& value) override {
    return TXmlNode::FindElement(elementName, attrName, value);
  }
  int32_t GetAttrCount() override { return TXmlNode::GetAttrCount(); }
  int32_t GetAttrNameID(int32_t index) override { return TXmlNode::GetAttrNameID(index); }
  std::string GetAttrName(int32_t index) override { return TXmlNode::GetAttrName(index); }
  void RemoveAttr(std::string_view name) override { TXmlNode::RemoveAttr(name); }
  void RemoveAttrByID(int32_t id) override { TXmlNode::RemoveAttrByID(id); }
  void RemoveAllAttrs() override { TXmlNode::RemoveAllAttrs(); }
  bool AttrExistsByID(int32_t id) override { return TXmlNode::AttrExistsByID(id); }
  bool AttrExists(std::string_view name) override { return TXmlNode::AttrExists(name); }
  int32_t GetAttrTypeByID(int32_t id) override { return TXmlNode::GetAttrTypeByID(id); }
  int32_t GetAttrType(std::string_view name) override { return TXmlNode::GetAttrType(name); }
  XmlValue GetVarAttrByID(int32_t id, const XmlValue& defaultValue) override {
    return TXmlNode::GetVarAttrByID(id, defaultValue);
  }
  XmlValue GetVarAttr(std::string_view name, const XmlValue& defaultValue) override {
    return TXmlNode::GetVarAttr(name, defaultValue);
  }
  void SetVarAttrByID(int32_t id, const XmlValue& value) override { TXmlNode::SetVarAttrByID(id, value); }
  void SetVarAttr(std::string_view name, const XmlValue& value) override {
    TXmlNode::SetVarAttr(name, value);
  }
  std::string GetAttrByID(int32_t id, std::string_view defaultValue) override {
    return TXmlNode::GetAttrByID(id, defaultValue);
  }
  std::string GetAttr(std::string_view name, std::string_view defaultValue) override {
    return TXmlNode::GetAttr(name, defaultValue);
  }
  std::string NeedAttrByID(int32_t id) override { return TXmlNode::NeedAttrByID(id); }
  std::string NeedAttr(std::string_view name) override { return TXmlNode::NeedAttr(name); }
  void SetAttrByID(int32_t id, std::string_view value) override { TXmlNode::SetAttrByID(id, value); }
  void SetAttr(std::string_view name, std::string_view value) override { TXmlNode::SetAttr(name, value); }
  bool GetBoolAttrByID(int32_t id, bool defaultValue) override {
    return TXmlNode::GetBoolAttrByID(id, defaultValue);
  }
  bool GetBoolAttr(std::string_view name, bool defaultValue) override {
    return TXmlNode::GetBoolAttr(name, defaultValue);
  }
  void SetBoolAttrByID(int32_t id, bool value) override { TXmlNode::SetBoolAttrByID(id, value); }
  void SetBoolAttr(std::string_view name, bool value) override { TXmlNode::SetBoolAttr(name, value); }
  int64_t GetIntAttrByID(int32_t id, int64_t defaultValue) override {
    return TXmlNode::GetIntAttrByID(id, defaultValue);
  }
  int64_t GetIntAttr(std::string_view name, int64_t defaultValue) override {
    return TXmlNode::GetIntAttr(name, defaultValue);
  }
  void SetIntAttrByID(int32_t id, int64_t value) override { TXmlNode::SetIntAttrByID(id, value); }
  void SetIntAttr(std::string_view name, int64_t value) override { TXmlNode::SetIntAttr(name, value); }
  TDateTime GetDateTimeAttrByID(int32_t id, TDateTime defaultValue) override {
    return TXmlNode::GetDateTimeAttrByID(id, defaultValue);
  }
  TDateTime GetDateTimeAttr(std::string_view name, TDateTime defaultValue) override {
    return TXmlNode::GetDateTimeAttr(name, defaultValue);
  }
  void SetDateTimeAttrByID(int32_t id, TDateTime value) override { TXmlNode::SetDateTimeAttrByID(id, value); }
  void SetDateTimeAttr(std::string_view name, TDateTime value) override {
    TXmlNode::SetDateTimeAttr(name, value);
  }
  double GetFloatAttrByID(int32_t id, double defaultValue) override {
    return TXmlNode::GetFloatAttrByID(id, defaultValue);
  }
  double GetFloatAttr(std::string_view name, double defaultValue) override {
    return TXmlNode::GetFloatAttr(name, defaultValue);
  }
  void SetFloatAttrByID(int32_t id, double value) override { TXmlNode::SetFloatAttrByID(id, value); }
  void SetFloatAttr(std::string_view name, double value) override { TXmlNode::SetFloatAttr(name, value); }
  int32_t GetHexAttr(std::string_view name, int32_t defaultValue) override {
    return TXmlNode::GetHexAttr(name, defaultValue);
  }
  int32_t GetHexAttrByID(int32_t id, int32_t defaultValue) override {
    return TXmlNode::GetHexAttrByID(id, defaultValue);
  }
  void SetHexAttr(std::string_view name, int32_t value, int32_t digits) override {
    TXmlNode::SetHexAttr(name, value, digits);
  }
  void SetHexAttrByID(int32_t id, int32_t value, int32_t digits) override {
    TXmlNode::SetHexAttrByID(id, value, digits);
  }
  int32_t GetEnumAttr(std::string_view name, const std::vector<std::string>& values,
                      int32_t defaultValue) override {
    return TXmlNode::GetEnumAttr(name, values, defaultValue);
  }
  int32_t GetEnumAttrByID(int32_t id, const std::vector<std::string>& values, int32_t defaultValue) override {
    return TXmlNode::GetEnumAttrByID(id, values, defaultValue);
  }
  int32_t NeedEnumAttr(std::string_view name, const std::vector<std::string>& values) override {
    return TXmlNode::NeedEnumAttr(name, values);
  }
  int32_t NeedEnumAttrByID(int32_t id, const std::vector<std::string>& values) override {
    return TXmlNode::NeedEnumAttrByID(id, values);
  }
  void SortAttrs() override { TXmlNode::SortAttrs(); }
  XmlValue GetValueByPath(std::string_view path) override { return TXmlNode::GetValueByPath(path); }
  void SetValueByPath(std::string_view path, const XmlValue& value) override {
    TXmlNode::SetValueByPath(path, value);
  }
  Ref<IXmlElement> AsElement() override { return TXmlNode::AsElement(); }
  Ref<IXmlNode> AsText() override { return TXmlNode::AsText(); }
  Ref<IXmlNode> AsCDATASection() override { return TXmlNode::AsCDATASection(); }
  Ref<IXmlNode> AsComment() override { return TXmlNode::AsComment(); }
  Ref<IXmlNode> AsProcessingInstruction() override { return TXmlNode::AsProcessingInstruction(); }

  Ref<IXmlElement> GetDocumentElement() override;
  std::string GetEncoding() override;
  bool GetPreserveWhiteSpace() override { return preserveWhiteSpace_; }
  void SetPreserveWhiteSpace(bool value) override { preserveWhiteSpace_ = value; }
  Ref<IXmlElement> NewDocumentByID(std::string_view version, std::string_view encoding,
                                   int32_t rootID) override;
  Ref<IXmlElement> NewDocument(std::string_view version, std::string_view encoding,
                               std::string_view rootName) override;
  Ref<IXmlElement> CreateElementByID(int32_t id) override;
  Ref<IXmlElement> CreateElement(std::string_view name) override;
  Ref<IXmlNode> CreateText(std::string_view text) override;
  Ref<IXmlNode> CreateCDATASection(std::string_view text) override;
  Ref<IXmlNode> CreateComment(std::string_view text) override;
  Ref<IXmlNode> CreateProcessingInstruction(std::string_view name, std::string_view text) override;
  Ref<IXmlNode> CreateProcessingInstructionByID(int32_t id, std::string_view text) override;
  std::string GetBinaryXML() override;
  void LoadXML(std::string_view text) override;
  void LoadBinaryXML(std::string_view data) override;
  void LoadFromStream(TStream& stream) override;
  void LoadFromFile(std::string_view fileName) override;
  void LoadFromResource(std::string_view resourceType, std::string_view resourceName) override;
  void SaveToStream(TStream& stream) override;
  void SaveToStreamWithHandler(TStream& stream, std::string_view elementName,
                               const TElementTextHandler& handler) override;
  void SaveToFile(std::string_view fileName) override;
  void SaveBinary(TStream& stream, uint32_t options) override;
  void SaveBinaryToFile(std::string_view fileName, uint32_t options) override;

  // The code page of the document's encoding (EncodingHook of GetEncoding),
  // kept once known until NewDocument or a load.
  uint16_t CodePage();

  // Fields of a write in progress (the writer's).
  struct WriteState {
    TElementTextHandler handler;
    std::string handlerName;
    int32_t guard = 0;
    int32_t indentLevel = 0;
  };
  WriteState& Writing() { return writing_; }

  // Empties the document for a load: children and attributes.
  void ResetForLoad();
  // The document's table from now on (binary XML brings its own).
  void ReplaceNameTable(TXmlNameTable& table) { ReplaceTable(table); }

 private:
  // After a text load: "Error: no root element" when no element was read.
  void CheckRootElement();

  bool preserveWhiteSpace_;
  uint16_t codePage_ = 0;
  WriteState writing_;
};

// Makes the nodes of one load (a parse or a binary load) on one name table,
// with table references from one batch. A load of some size carves its
// nodes and their attribute arrays from an arena of its own (XmlArena.h),
// in the order it makes them; a small one takes them from the pool, where a
// small document costs no chunk of its own.
class TXmlNodeMaker {
 public:
  // Loads of at least this many bytes of input use an arena (builds with
  // AddressSanitizer: every load, so that it sees the arenas' lifetimes).
  static constexpr int64_t kArenaInput = xml_pool::kPooled ? 16 * 1024 : 0;

  TXmlNodeMaker(TXmlNameTable& table, int64_t inputBytes);
  TXmlNodeMaker(const TXmlNodeMaker&) = delete;
  TXmlNodeMaker& operator=(const TXmlNodeMaker&) = delete;
  ~TXmlNodeMaker();

  // A new node of kind T, not yet referenced: T's constructor arguments
  // after the table.
  template <class T, class... Args>
  T* Make(Args&&... args) {
    if (!arena_) return new T(tables_, std::forward<Args>(args)...);
    T* node = ::new (arena_->Allocate(sizeof(T))) T(tables_, std::forward<Args>(args)...);
    node->inArena_ = true;
    TakeArenaReference();
    return node;
  }
  // Moves every attribute of `attrs` to `node` in one step, leaving it
  // empty. REQUIRES: the node has no attributes.
  void StoreAttrs(TXmlNode& node, XmlArray<TXmlAttrData>& attrs);
  // Whether a node's memory is the arena's: only such a node may take
  // values from AssignString.
  static bool Carved(const TXmlNode& node) { return node.inArena_; }
  // Makes `slot` an 8-bit string of `text`. A load with an arena keeps the
  // bytes of a long one there, so that its nodes' values need no memory of
  // their own. REQUIRES: the value goes only to nodes this maker carves.
  void AssignString(XmlValue& slot, std::string_view text) {
    // Most values are short and kept inside the value: that path stays
    // inline in the parser's loops.
    if (text.size() <= XmlValue::kInlineBytes || !arena_)
      slot.AssignBytes(varString, text);
    else
      AssignLongString(slot, text);
  }

 private:
  void TakeArenaReference() {
    if (arenaReserved_ == 0) {
      arena_->AddReferences(kArenaChunk);
      arenaReserved_ = kArenaChunk;
    }
    --arenaReserved_;
  }

  void AssignLongString(XmlValue& slot, std::string_view text);

  static constexpr int32_t kArenaChunk = 512;
  TXmlTableReferences tables_;
  TXmlArena* arena_ = nullptr;
  int32_t arenaReserved_ = 0;
};

}  // namespace qx
