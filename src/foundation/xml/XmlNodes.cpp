/*
 * Builds and tears down the node tree of a document. Nodes, node lists and name tables share one
 * release path in TXmlBase. A parent takes one reference on each child and sets the child's parent
 * link (Adopt and LetGo), and FreeXmlNode frees a whole subtree iteratively once a count reaches
 * zero, giving back one table reference per freed node. Elements hold either children or a single
 * stored value, and their text is joined from the children or read from that value. TXmlNodeMaker
 * lets large inputs carve attribute arrays and strings from an arena. Documents clear themselves
 * before loading from text, binary data, streams, files or resources, and text loads must yield a
 * root element.
 */
#include "XmlNodes.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "XmlBase64.h"
#include "XmlBinary.h"
#include "XmlParser.h"
#include "XmlResources.h"
#include "XmlWriter.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Set through SetSharedNameTable, which holds one reference on it. A document asked to use this
// table gets a fresh table instead (see DocumentTable).
IXmlNameTable* gSharedNameTable = nullptr;

constexpr std::string_view kBadListIndex = "Ошибка получения элемента списка: индекс выходит за пределы";

// Whether a child takes part in an element's or a document's text.
bool TakesPartInText(const TXmlNode& child) {
  const int32_t type = child.NodeType();
  // Comments and processing instructions never contribute. Elements contribute unless the global
  // TextExcludesElements is set.
  return type == TEXT_NODE || type == CDATA_SECTION_NODE || (type == ELEMENT_NODE && !TextExcludesElements);
}

// What goes between two texts of children: an element's texts are joined
// directly when it preserves white space, else with a space before every
// text but a CDATA section's (a CDATA section continues the text before it);
// a document's always with a space.
enum class TextJoin { Direct, SpaceBeforeText, Space };

bool SpaceBefore(const TXmlNode& child, TextJoin join) {
  return join == TextJoin::Space ||
         (join == TextJoin::SpaceBeforeText && child.NodeType() != CDATA_SECTION_NODE);
}

// The texts of the children that take part, empty ones skipped, joined as
// `join` says.
std::string ChildrenText(const TXmlNode& node, TextJoin join, uint16_t codePage) {
  std::string text;
  bool first = true;
  for (TXmlNode* item : node.Children()) {
    TXmlNode& child = *item;
    if (!TakesPartInText(child)) continue;
    // Text nodes are converted straight from their value with the given code page; other children
    // recurse through GetText, which applies their own joining rule. Example: children "a", CDATA
    // "b" and text "c" under SpaceBeforeText give "ab c".
    const std::string part = child.NodeType() == TEXT_NODE
                                 ? XmlValueToStr(static_cast<TXmlText&>(child).Value(), codePage)
                                 : child.GetText();
    if (part.empty()) continue;
    if (!first && SpaceBefore(child, join)) text += ' ';
    text += part;
    first = false;
  }
  return text;
}

// Raises when inserting `node` into the children of `owner` would make the
// tree a cycle: `owner` is the node itself or lies in its subtree.
void CheckNotInsideItself(TXmlNode& owner, TXmlNode& node) {
  // A leaf that is not `owner` itself cannot contain it, so the walk is skipped.
  if (&owner != &node && !node.HasChildren()) return;
  // A depth-first walk with an explicit stack. Inserting root into its own child a finds a in
  // root's subtree and raises.
  std::vector<TXmlNode*> pending{&node};
  while (!pending.empty()) {
    TXmlNode* n = pending.back();
    pending.pop_back();
    if (n == &owner) throw XmlLibException("Node can not be inserted into itself or into its descendant");
    for (TXmlNode* child : n->Children()) pending.push_back(child);
  }
}

}  // namespace

// ---- TXmlBase

int32_t TXmlBase::ReleaseReferences(int32_t count) noexcept {
  // Frees the object only when DropReferences reports the last reference gone; otherwise it
  // answers the count that remains. Nodes go through FreeXmlNode rather than delete, so deep trees
  // free without recursion.
  if (!DropReferences(count)) return RefCount();
  switch (kind_) {
    case Kind::Node:
      FreeXmlNode(static_cast<TXmlNode*>(this));
      break;
    case Kind::NodeList:
      delete static_cast<TXmlNodeList*>(this);
      break;
    case Kind::NameTable:
      delete static_cast<TXmlNameTable*>(this);
      break;
  }
  return 0;
}

TXmlNode* TXmlBase::AsNodeObject() {
  return kind_ == Kind::Node ? static_cast<TXmlNode*>(this) : nullptr;
}

TXmlNameTable* TXmlBase::AsNameTableObject() {
  return kind_ == Kind::NameTable ? static_cast<TXmlNameTable*>(this) : nullptr;
}

void FreeXmlNode(TXmlNode* node) noexcept {
  // Dead nodes waiting to be freed form a stack linked through their parent
  // links; each keeps in `freeIndex_` the next child it still has to let
  // go. A tree is walked depth first with constant call stack, and each
  // child is freed right after its last reference went, while its memory is
  // still in the cache.
  thread_local TXmlNode* top = nullptr;
  thread_local bool freeing = false;
  node->parent_ = top;
  node->freeIndex_ = 0;
  top = node;
  // A call made while the outer loop runs only pushes its node; the outer loop frees it.
  if (freeing) return;
  freeing = true;
  // The nodes of a tree share a table: their references to it are dropped
  // together, one step per run of nodes on the same table.
  TXmlNameTable* table = nullptr;
  int32_t tableReferences = 0;
  // Likewise the references of nodes carved from one arena.
  TXmlArena* arena = nullptr;
  int32_t arenaReferences = 0;
  while (top) {
    TXmlNode* n = top;
    XmlArray<TXmlNode*>& children = n->children_;
    if (n->freeIndex_ < children.Count()) {
      const int32_t i = n->freeIndex_++;
      if (i + TXmlNode::kFreePrefetchDistance < children.Count())
        __builtin_prefetch(children[i + TXmlNode::kFreePrefetchDistance]);
      TXmlNode* child = children[i];
      // The parent link is cleared only when it still points at n, because it is about to be
      // reused as the stack link.
      if (child->parent_ == n) child->parent_ = nullptr;
      // A child whose last reference just went is pushed and walked next. Its other holders keep
      // any child that still has references.
      if (child->DropReferences(1)) {
        child->parent_ = top;
        child->freeIndex_ = 0;
        top = child;
      }
      continue;
    }
    // All children are handled, so n is popped and its own resources are released.
    top = n->parent_;
    children.Clear();  // every child was let go above
    if (n->table_ != table) {
      if (table) table->ReleaseReferences(tableReferences);
      table = n->table_;
      tableReferences = 0;
    }
    ++tableReferences;
    if (!n->inArena_) {
      delete n;
      continue;
    }
    TXmlArena& from = TXmlArena::Of(n);
    // A node that holds only arena memory needs no destructor run, because the arena reclaims it
    // as a whole.
    if (!n->HoldsOnlyArenaMemory()) n->~TXmlNode();
    if (&from != arena) {
      // Only nodes already gone give their references back: the arena
      // stays while any node of it lives.
      if (arena) arena->ReleaseReferences(arenaReferences);
      arena = &from;
      arenaReferences = 0;
    }
    ++arenaReferences;
  }
  // Example: freeing 1000 nodes on one table and one arena takes one ReleaseReferences(1000) call
  // on each.
  if (table) table->ReleaseReferences(tableReferences);
  if (arena) arena->ReleaseReferences(arenaReferences);
  freeing = false;
}

// ---- TXmlNodeMaker

TXmlNodeMaker::TXmlNodeMaker(TXmlNameTable& table, int64_t inputBytes) : tables_(table) {
  // Small inputs get no arena, and arena_ stays null.
  if (inputBytes < kArenaInput) return;
  arena_ = TXmlArena::Make();
  arena_->AddReferences(1);  // the maker's own, until it ends
}

TXmlNodeMaker::~TXmlNodeMaker() {
  // Gives back its own reference plus the arenaReserved_ ones.
  if (arena_) arena_->ReleaseReferences(1 + arenaReserved_);
}

void TXmlNodeMaker::StoreAttrs(TXmlNode& node, XmlArray<TXmlAttrData>& attrs) {
  // Only a node of the arena may use its memory: it never outlives it.
  const size_t bytes = static_cast<size_t>(attrs.Count()) * sizeof(TXmlAttrData);
  // The arena block is used only when the node has no attribute storage yet (capacity 0) and the
  // block fits kMaxBlock. Otherwise TakeAttrs uses the node's own storage.
  if (node.inArena_ && node.attrs_.Capacity() == 0 && !attrs.Empty() && bytes <= TXmlArena::kMaxBlock)
    node.attrs_.AdoptStorage(static_cast<TXmlAttrData*>(arena_->Allocate(bytes)), attrs.Count());
  node.TakeAttrs(attrs);
}

void TXmlNodeMaker::AssignLongString(XmlValue& slot, std::string_view text) {
  // Longer texts get memory of their own. Shorter ones are copied into the arena, and the slot
  // borrows them without owning them.
  if (text.size() > TXmlArena::kMaxBlock) {
    slot.AssignBytes(varString, text);
    return;
  }
  char* bytes = static_cast<char*>(arena_->Allocate(text.size()));
  std::memcpy(bytes, text.data(), text.size());
  slot.AssignBorrowedBytes(varString, {bytes, text.size()});
}

// ---- TXmlNodeList

TXmlNodeList::TXmlNodeList(TXmlNode* owner) : TXmlObject(Kind::NodeList), owner_(owner) {
  // A list with an owner is a live view of the owner's children and keeps one reference on the
  // owner. A list without one is a selection that keeps a reference on each appended node.
  if (owner_) owner_->_AddRef();
}

TXmlNodeList::~TXmlNodeList() {
  if (owner_) {
    owner_->_Release();
    return;
  }
  for (TXmlNode* node : selection_) node->_Release();
}

const XmlArray<TXmlNode*>& TXmlNodeList::Items() const {
  return owner_ ? owner_->Children() : selection_;
}

Ref<IXmlNode> TXmlNodeList::GetItem(int32_t index) {
  // Indices run from 0 to Count()-1; anything else raises XmlLibException.
  if (index < 0 || index >= Count()) throw XmlLibException(std::string(kBadListIndex));
  return Item(index)->Interface();
}

std::string TXmlNodeList::GetXML() {
  std::string out;
  for (TXmlNode* node : Items()) AppendXml(out, *node);
  return out;
}

void TXmlNodeList::Append(TXmlNode* node) {
  node->_AddRef();
  selection_.Append(node);
}

// ---- TXmlNode

void TXmlNode::ReplaceTable(TXmlNameTable& table) {
  // AddRef comes before Release, so passing the current table cannot free it on the way.
  table._AddRef();
  table_->_Release();
  table_ = &table;
}

TXmlNode::~TXmlNode() {
  // Nodes are freed by FreeXmlNode, which lets the children go first.
  if (!attrsOwnMemory_) attrs_.ForgetAll();
}

IXmlNode* TXmlNode::Interface() {
  // A document answers through its IXmlDocument base, so callers get the matching interface
  // pointer for it.
  if (nodeType_ == DOCUMENT_NODE) return static_cast<IXmlDocument*>(static_cast<TXmlDocument*>(this));
  return this;
}

void TXmlNode::SetTextAsCDATA(std::string_view) {
  // Only elements accept CDATA or base64 content; on other node kinds these operations raise
  // EInvalidCast.
  throw EInvalidCast("Invalid class typecast");
}

void TXmlNode::SetBinaryAsBase64(const void*, int32_t, int32_t) {
  throw EInvalidCast("Invalid class typecast");
}

std::string TXmlNode::GetBinaryFromBase64() {
  throw EInvalidCast("Invalid class typecast");
}

TXmlNode& XmlNodeOf(IXmlNode* node) {
  // A null interface, or one whose object is not a node, raises EInvalidCast.
  TXmlNode* object = node ? node->GetObject()->AsNodeObject() : nullptr;
  if (!object) throw EInvalidCast("Invalid class typecast");
  return *object;
}

Ref<IXmlNameTable> TXmlNode::GetNameTable() {
  return table_;
}

std::string TXmlNode::GetXML() {
  std::string out;
  AppendXml(out, *this);
  return out;
}

Ref<IXmlNode> TXmlNode::CloneNode(bool deep) {
  Ref<IXmlNode> root(CloneShallow()->Interface());
  if (!deep) return root;
  // Copies the subtree with a work list, so that depth costs no stack.
  std::vector<std::pair<TXmlNode*, TXmlNode*>> pending{{this, &XmlNodeOf(root.get())}};
  while (!pending.empty()) {
    const auto [source, copy] = pending.back();
    pending.pop_back();
    for (TXmlNode* sourceChild : source->Children()) {
      TXmlNode* child = sourceChild->CloneShallow();
      copy->AppendFresh(child);
      pending.emplace_back(sourceChild, child);
    }
  }
  return root;
}

Ref<IXmlNode> TXmlNode::GetParentNode() {
  return parent_ ? parent_->Interface() : nullptr;
}

TXmlDocument* TXmlNode::OwnerDocumentObject() {
  // Walks parent links. A detached node has no document, so OutputCodePage falls back to the code
  // page for "utf-8", and PreservesWhiteSpace falls back to DefaultPreserveWhiteSpace.
  for (TXmlNode* n = this; n; n = n->parent_)
    if (n->nodeType_ == DOCUMENT_NODE) return static_cast<TXmlDocument*>(n);
  return nullptr;
}

Ref<IXmlDocument> TXmlNode::GetOwnerDocument() {
  return OwnerDocumentObject();
}

uint16_t TXmlNode::OutputCodePage() {
  TXmlDocument* doc = OwnerDocumentObject();
  return doc ? doc->CodePage() : EncodingHook()("utf-8");
}

bool TXmlNode::PreservesWhiteSpace() {
  TXmlDocument* doc = OwnerDocumentObject();
  return doc ? doc->GetPreserveWhiteSpace() : DefaultPreserveWhiteSpace;
}

Ref<IXmlNodeList> TXmlNode::GetChildNodes() {
  // The list is a live view: later insertions and removals show through it.
  return new TXmlNodeList(this);
}

void TXmlNode::Adopt(TXmlNode* node) {
  node->_AddRef();
  node->parent_ = this;
  // Every name of this node's table is registered, in ID order, in the child's table when the
  // child uses another table.
  ShareNamesWith(*node);
}

void TXmlNode::ShareNamesWith(TXmlNode& node) {
  TXmlNameTable& nodeTable = node.Table();
  if (table_ != &nodeTable)
    for (int32_t id = 0, n = table_->Count(); id < n; ++id) nodeTable.GetID(table_->NameRef(id), true);
}

void TXmlNode::LetGo(TXmlNode* node) {
  node->parent_ = nullptr;
  node->ReleaseNode();
}

void TXmlNode::LetGoOwn(TXmlNode* node) {
  // Unlike LetGo, this clears the link only when it still points here.
  if (node->parent_ == this) node->parent_ = nullptr;
  node->ReleaseNode();
}

void TXmlNode::InsertChild(TXmlNode* node, int32_t index) {
  // A negative index appends.
  children_.Insert(index < 0 ? ChildCount() : index, node);
  Adopt(node);
}

void TXmlNode::DeleteChild(int32_t index) {
  TXmlNode* node = Child(index);
  children_.Erase(index);
  LetGo(node);
}

void TXmlNode::SetChild(int32_t index, TXmlNode* node) {
  TXmlNode* old = Child(index);
  if (old == node) return;
  children_[index] = node;
  // Adopt runs before LetGo, so `node` stays alive even when `old` held its only other reference,
  // for example when `node` is a child of `old`. Its parent link now points here, so freeing `old`
  // leaves it alone.
  Adopt(node);
  LetGo(old);
}

void TXmlNode::ClearChildren() {
  for (TXmlNode* node : children_) LetGoOwn(node);
  children_.Clear();
}

int32_t TXmlNode::IndexOfChild(const TXmlNode* node) const {
  const auto it = std::find(children_.begin(), children_.end(), node);
  return it == children_.end() ? -1 : static_cast<int32_t>(it - children_.begin());
}

void TXmlNode::InsertAt(TXmlNode* node, int32_t index) {
  CheckNotInsideItself(*this, *node);
  InsertChild(node, index);
}

void TXmlNode::AppendChild(IXmlNode* node) {
  InsertAt(&XmlNodeOf(node), -1);
}

void TXmlNode::InsertBefore(IXmlNode* node, IXmlNode* refChild) {
  TXmlNode& object = XmlNodeOf(node);
  // A refChild that is not a child gives -1, so the node is appended, just as with a null
  // refChild.
  const int32_t index = refChild ? IndexOfChild(&XmlNodeOf(refChild)) : -1;
  InsertAt(&object, index);
}

void TXmlNode::ReplaceChild(IXmlNode* newChild, IXmlNode* oldChild) {
  TXmlNode& fresh = XmlNodeOf(newChild);
  TXmlNode& old = XmlNodeOf(oldChild);
  const int32_t index = IndexOfChild(&old);
  // Nothing happens when oldChild is not a child or is newChild itself.
  if (index < 0 || &fresh == &old) return;
  CheckNotInsideItself(*this, fresh);
  SetChild(index, &fresh);
}

int32_t TXmlNode::RemoveChild(IXmlNode* node) {
  TXmlNode& object = XmlNodeOf(node);
  const int32_t index = IndexOfChild(&object);
  // Answers the former index, or -1 when the node was not a child.
  if (index >= 0) DeleteChild(index);
  return index;
}

Ref<IXmlElement> TXmlNode::AppendElementByID(int32_t id) {
  auto* element = new TXmlElement(*table_, id);
  // The reference is taken before appending, so the result holds its own reference apart from the
  // parent's.
  Ref<IXmlElement> result(element);
  AppendNew(element);
  return result;
}

Ref<IXmlElement> TXmlNode::AppendElement(std::string_view name) {
  return AppendElementByID(table_->GetID(name, false));
}

// Appends a node made here and answers it.
template <class Node, class... Args>
Ref<IXmlNode> AppendMade(TXmlNode& parent, Args&&... args) {
  auto* node = new Node(std::forward<Args>(args)...);
  Ref<IXmlNode> result(node);
  parent.AppendNew(node);
  return result;
}

Ref<IXmlNode> TXmlNode::AppendText(std::string_view text) {
  return AppendMade<TXmlText>(*this, *table_, XmlValue::String(text));
}

Ref<IXmlNode> TXmlNode::AppendCDATA(std::string_view text) {
  return AppendMade<TXmlCDATASection>(*this, *table_, std::string(text));
}

Ref<IXmlNode> TXmlNode::AppendComment(std::string_view text) {
  return AppendMade<TXmlComment>(*this, *table_, std::string(text));
}

Ref<IXmlNode> TXmlNode::AppendProcessingInstructionByID(int32_t id, std::string_view text) {
  return AppendMade<TXmlProcessingInstruction>(*this, *table_, id, std::string(text));
}

Ref<IXmlNode> TXmlNode::AppendProcessingInstruction(std::string_view name, std::string_view text) {
  return AppendProcessingInstructionByID(table_->GetID(name, false), text);
}

void TXmlNode::RemoveAllChilds() {
  ClearChildren();
}

void TXmlNode::RemoveTextChildren() {
  // Walks backwards, so erasing does not shift the indices still to be visited.
  for (int32_t i = ChildCount() - 1; i >= 0; --i) {
    const int32_t type = Child(i)->NodeType();
    if (type == TEXT_NODE || type == CDATA_SECTION_NODE) DeleteChild(i);
  }
}

const XmlValue* TXmlNode::FindAttr(int32_t id) const {
  for (const TXmlAttrData& a : attrs_)
    if (a.nameID == id) return &a.value();
  return nullptr;
}

void TXmlNode::SetAttrValue(int32_t id, XmlValue value) {
  attrsOwnMemory_ |= value.OwnsMemory();
  // The first attribute with the ID is replaced; a new ID is appended at the end.
  for (TXmlAttrData& a : attrs_)
    if (a.nameID == id) {
      a.value() = std::move(value);
      return;
    }
  AppendAttr(id, std::move(value));
}

void TXmlNode::AppendAttr(int32_t id, XmlValue value) {
  attrsOwnMemory_ |= value.OwnsMemory();
  attrs_.Append(TXmlAttrData{id, std::move(value)});
}

void TXmlNode::TakeAttrs(XmlArray<TXmlAttrData>& attrs) {
  for (const TXmlAttrData& a : attrs) attrsOwnMemory_ |= a.value().OwnsMemory();
  attrs_.TakeAll(attrs);
}

void TXmlNode::RemoveAttrByID(int32_t id) {
  for (int32_t i = 0; i < AttrCount(); ++i)
    if (attrs_[i].nameID == id) {
      attrs_.Erase(i);
      return;
    }
}

int32_t TXmlNode::GetAttrTypeByID(int32_t id) {
  const XmlValue* value = FindAttr(id);
  // A missing attribute reports the string type.
  return value ? value->Type() : int32_t{varString};
}

XmlValue TXmlNode::GetVarAttrByID(int32_t id, const XmlValue& defaultValue) {
  const XmlValue* value = FindAttr(id);
  return value ? *value : defaultValue;
}

std::string TXmlNode::GetAttrByID(int32_t id, std::string_view defaultValue) {
  const XmlValue* value = FindAttr(id);
  return value ? XmlVarToStr(*value) : std::string(defaultValue);
}

void TXmlNode::SortAttrs() {
  const int32_t count = AttrCount();
  // Each attribute is compared with every earlier one and swapped when the earlier name sorts
  // after it, which leaves the list ascending by name text. Example: c,a,b becomes a,c,b, then
  // a,b,c.
  for (int32_t i = 1; i < count; ++i)
    for (int32_t j = 0; j < i; ++j)
      if (table_->NameRef(attrs_[j].nameID) > table_->NameRef(attrs_[i].nameID))
        std::swap(attrs_[j], attrs_[i]);
}

// ---- TXmlElement

std::string TXmlElement::GetText() {
  // With children the text is joined from them, without separators when white space is preserved.
  // Otherwise the stored value is shown as text, and an empty value gives "".
  if (HasChildren())
    return ChildrenText(*this, PreservesWhiteSpace() ? TextJoin::Direct : TextJoin::SpaceBeforeText,
                        OutputCodePage());
  return Value().IsEmpty() ? std::string() : XmlValueToStr(Value(), OutputCodePage());
}

void TXmlElement::SetText(std::string_view text) {
  // Children are removed first, because an element holds either children or a stored value.
  RemoveAllChilds();
  StoreValue(XmlValue::String(text));
}

int32_t TXmlElement::GetDataType() {
  // The type is varString whenever there are children or no value.
  return HasChildren() || Value().IsEmpty() ? int32_t{varString} : Value().Type();
}

XmlValue TXmlElement::GetValue() {
  return HasChildren() ? XmlValue::String(GetText()) : Value();
}

void TXmlElement::SetValue(const XmlValue& value) {
  RemoveAllChilds();
  StoreValue(value);
}

TXmlElement::~TXmlElement() {
  // value_ is made lazily in pool memory by StoreValue, so it is destroyed and returned to the
  // pool by hand.
  if (!value_) return;
  value_->~XmlValue();
  XmlPoolFree(value_, sizeof(XmlValue));
}

const XmlValue& TXmlElement::EmptyValue() {
  static const XmlValue empty;
  return empty;
}

void TXmlElement::StoreValue(XmlValue value) {
  if (value_) {
    *value_ = std::move(value);
    return;
  }
  value_ = new (XmlPoolAlloc(sizeof(XmlValue))) XmlValue(std::move(value));
}

void TXmlElement::SetTextAsCDATA(std::string_view text) {
  // Only text and CDATA children are removed; other children stay. One CDATA child is appended for
  // each section that ForEachCDataSection yields.
  RemoveTextChildren();
  ForEachCDataSection(text, [&](std::string_view section) {
    AppendNew(new TXmlCDATASection(Table(), std::string(section)));
  });
}

void TXmlElement::SetBinaryAsBase64(const void* data, int32_t size, int32_t lineLength) {
  // Encoded first, so that bad arguments leave the element as it was.
  XmlValue encoded = XmlValue::String(BinaryToBase64(data, size, lineLength));
  RemoveTextChildren();
  auto* text = new TXmlText(Table(), std::move(encoded));
  // The raw flag is cleared again by TXmlText::SetText and SetValue.
  text->SetRaw(true);
  AppendNew(text);
}

std::string TXmlElement::GetBinaryFromBase64() {
  return Base64ToBinary(GetText());
}

TXmlNode* TXmlElement::CloneShallow() {
  auto* copy = new TXmlElement(Table(), NameID());
  for (int32_t i = 0; i < AttrCount(); ++i) copy->SetAttrValue(Attr(i).nameID, Attr(i).value());
  return copy;
}

// ---- TXmlText, TXmlComment

void TXmlText::SetText(std::string_view text) {
  value_ = XmlValue::String(text);
  textRaw_ = false;
}

void TXmlText::SetValue(const XmlValue& value) {
  value_ = value;
  textRaw_ = false;
}

std::string TXmlComment::GetText() {
  // Leading and trailing white space is trimmed unless the document preserves white space.
  return PreservesWhiteSpace() ? data_ : Trim(data_);
}

// ---- TXmlDocument

namespace {

TXmlNameTable& DocumentTable(IXmlNameTable* nameTable) {
  // A null table or the shared one gives a fresh table. Any other table must be a TXmlNameTable,
  // otherwise EInvalidCast is raised.
  if (!nameTable || nameTable == gSharedNameTable) return *new TXmlNameTable();
  auto* table = nameTable->GetObject()->AsNameTableObject();
  if (!table) throw EInvalidCast("Invalid class typecast");
  return *table;
}

}  // namespace

TXmlDocument::TXmlDocument(IXmlNameTable* nameTable)
    : TXmlNode(DOCUMENT_NODE, DocumentTable(nameTable), TXmlNameTable::kDocumentID),
      preserveWhiteSpace_(DefaultPreserveWhiteSpace) {}

std::string TXmlDocument::GetText() {
  return ChildrenText(*this, TextJoin::Space, OutputCodePage());
}

void TXmlDocument::SetText(std::string_view text) {
  RemoveAllChilds();
  InsertChild(new TXmlText(Table(), XmlValue::String(text)), 0);
}

TXmlNode* TXmlDocument::CloneShallow() {
  return new TXmlDocument(&Table());
}

Ref<IXmlElement> TXmlDocument::GetDocumentElement() {
  for (TXmlNode* child : Children())
    if (child->NodeType() == ELEMENT_NODE) return static_cast<TXmlElement*>(child);
  return nullptr;
}

std::string TXmlDocument::GetEncoding() {
  if (!HasChildren()) return std::string(DefaultEncoding);
  // The encoding is read from the first child, which NewDocumentByID makes the declaration. A
  // document with no children reports DefaultEncoding.
  return Child(0)->GetAttr("encoding", DefaultEncoding);
}

uint16_t TXmlDocument::CodePage() {
  // 0 means the code page is not yet computed. NewDocumentByID and ResetForLoad set it back to 0.
  if (codePage_ != 0) return codePage_;
  const uint16_t codePage = EncodingHook()(GetEncoding());
  codePage_ = codePage;
  return codePage;
}

Ref<IXmlElement> TXmlDocument::NewDocumentByID(std::string_view version, std::string_view encoding,
                                               int32_t rootID) {
  codePage_ = 0;
  RemoveAllChilds();
  auto* declaration = new TXmlProcessingInstruction(Table(), TXmlNameTable::kXmlID, std::string());
  // The reference keeps the declaration owned while its attributes are set. The declaration goes
  // to index 0 and the root to index 1.
  Ref<IXmlNode> hold(declaration);
  declaration->SetAttr("version", version);
  declaration->SetAttr("encoding", encoding.empty() ? DefaultEncoding : encoding);
  InsertChild(declaration, 0);
  auto* root = new TXmlElement(Table(), rootID);
  Ref<IXmlElement> result(root);
  InsertChild(root, 1);
  return result;
}

Ref<IXmlElement> TXmlDocument::NewDocument(std::string_view version, std::string_view encoding,
                                           std::string_view rootName) {
  return NewDocumentByID(version, encoding, Table().GetID(rootName, false));
}

Ref<IXmlElement> TXmlDocument::CreateElementByID(int32_t id) {
  return new TXmlElement(Table(), id);
}

Ref<IXmlElement> TXmlDocument::CreateElement(std::string_view name) {
  return CreateElementByID(Table().GetID(name, false));
}

Ref<IXmlNode> TXmlDocument::CreateText(std::string_view text) {
  return new TXmlText(Table(), XmlValue::String(text));
}

Ref<IXmlNode> TXmlDocument::CreateCDATASection(std::string_view text) {
  return new TXmlCDATASection(Table(), std::string(text));
}

Ref<IXmlNode> TXmlDocument::CreateComment(std::string_view text) {
  return new TXmlComment(Table(), std::string(text));
}

Ref<IXmlNode> TXmlDocument::CreateProcessingInstruction(std::string_view name, std::string_view text) {
  return CreateProcessingInstructionByID(Table().GetID(name, false), text);
}

Ref<IXmlNode> TXmlDocument::CreateProcessingInstructionByID(int32_t id, std::string_view text) {
  return new TXmlProcessingInstruction(Table(), id, std::string(text));
}

void TXmlDocument::ResetForLoad() {
  RemoveAllChilds();
  RemoveAllAttrs();
  // The cached code page belongs to the declaration being replaced.
  codePage_ = 0;
}

void TXmlDocument::CheckRootElement() {
  if (!GetDocumentElement()) throw XmlLibException("Error: no root element");
}

std::string TXmlDocument::GetBinaryXML() {
  TStrXmlWriter writer(0);
  WriteBinaryDocument(writer, *this);
  return writer.Result();
}

void TXmlDocument::LoadXML(std::string_view text) {
  // Binary data is recognised by its signature. Either path must leave a root element, or
  // XmlLibException is raised.
  if (IsBinaryXml(text)) {
    LoadBinaryXML(text);
  } else {
    ResetForLoad();
    TXmlStrSource source(text);
    ParseXML(*this, source, preserveWhiteSpace_);
  }
  CheckRootElement();
}

void TXmlDocument::LoadBinaryXML(std::string_view data) {
  // Unlike LoadXML, this path does not check for a root element.
  ResetForLoad();
  TStrXmlReader reader(data);
  ReadBinaryDocument(reader, *this);
}

void TXmlDocument::LoadFromStream(TStream& stream) {
  ResetForLoad();
  // The whole stream counts, wherever its position was left.
  stream.SetPosition(0);
  // Only a stream longer than the signature is probed. The binary path returns without the root
  // check, while a text stream is read again from position 0.
  if (stream.GetSize() > static_cast<int64_t>(kBinaryXmlSignature.size())) {
    char head[kBinaryXmlSignature.size()];
    stream.ReadBuffer(head, sizeof head);
    if (IsBinaryXml(std::string_view(head, sizeof head))) {
      TStmXmlReader reader(stream);
      ReadBinaryDocument(reader, *this);
      return;
    }
    stream.SetPosition(0);
  }
  TXmlStmSource source(stream);
  ParseXML(*this, source, preserveWhiteSpace_);
  CheckRootElement();
}

void TXmlDocument::LoadFromFile(std::string_view fileName) {
  TStringStream file(ReadWholeFileOrRaise(std::string(fileName), fmOpenRead | fmShareDenyWrite));
  LoadFromStream(file);
}

void TXmlDocument::LoadFromResource(std::string_view resourceType, std::string_view resourceName) {
  // A resource that is missing or empty leaves the document as it was.
  if (const std::optional<std::string> data = FindXmlResource(resourceType, resourceName);
      data && !data->empty())
    LoadXML(*data);
}

void TXmlDocument::SaveToStream(TStream& stream) {
  const std::string xml = GetXML();
  // Empty XML writes nothing to the stream.
  if (!xml.empty()) stream.WriteBuffer(xml.data(), static_cast<int32_t>(xml.size()));
}

void TXmlDocument::SaveToStreamWithHandler(TStream& stream, std::string_view elementName,
                                           const TElementTextHandler& handler) {
  // The handler may drop the last reference to the document.
  const Ref<IXmlDocument> self(this);
  struct Restore {
    WriteState& state;
    TElementTextHandler handler;
    std::string name;
    ~Restore() {
      state.handler = std::move(handler);
      state.handlerName = std::move(name);
    }
  } restore{writing_, std::move(writing_.handler), std::move(writing_.handlerName)};
  writing_.handler = handler;
  writing_.handlerName = elementName;
  SaveToStream(stream);
}

void TXmlDocument::SaveToFile(std::string_view fileName) {
  TFileStream file(std::string(fileName), fmCreate);
  SaveToStream(file);
}

void TXmlDocument::SaveBinary(TStream& stream, uint32_t options) {
  TStmXmlWriter writer(stream, options);
  WriteBinaryDocument(writer, *this);
  // Flush pushes out whatever the writer has not yet written to the stream.
  writer.Flush();
}

void TXmlDocument::SaveBinaryToFile(std::string_view fileName, uint32_t options) {
  TFileStream file(std::string(fileName), fmCreate);
  SaveBinary(file, options);
}

// ---- free functions

Ref<IXmlDocument> XmlDocumentFromStream(TStream& stream) {
  // Each document made here gets a fresh name table.
  Ref<IXmlDocument> doc(new TXmlDocument(nullptr));
  doc->LoadFromStream(stream);
  return doc;
}

Ref<IXmlDocument> XmlDocumentFromFile(std::string_view fileName) {
  Ref<IXmlDocument> doc(new TXmlDocument(nullptr));
  doc->LoadFromFile(fileName);
  return doc;
}

Ref<IXmlDocument> NewXmlDocument(std::string_view rootName, std::string_view version,
                                 std::string_view encoding, IXmlNameTable* nameTable) {
  Ref<IXmlDocument> doc(new TXmlDocument(nameTable));
  if (!rootName.empty()) doc->NewDocument(version, encoding, rootName);
  return doc;
}

IXmlNameTable* SharedNameTable() {
  return gSharedNameTable;
}

void SetSharedNameTable(IXmlNameTable* table) {
  // AddRef comes before Release, so setting the current table again keeps it alive.
  if (table) table->_AddRef();
  if (gSharedNameTable) gSharedNameTable->_Release();
  gSharedNameTable = table;
}

}  // namespace qx
