// The convenience operations of nodes: typed attributes, "need" operations
// reporting through the error framework, children by name, selection and
// values by path.
#include <optional>

#include "XmlNodes.h"
#include "foundation/errors/errors.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// Error descriptors for the "need" operations. The %s takes the attribute path or the child name,
// and the number is the code that ProcessErrorException reports (3485 and 3486 in the tests).
TErrorDescriptor eXmlAttrNotFound = {3485, true, false, false, false, 0, "Attribute \"%s\" is not found", 0};
TErrorDescriptor eXmlChildNotFound = {
    3486, true, false, false, false, 0, "Error: child element \"%s\" not found", 0};

// Digits and the underscore may start a name here, so "1a" counts as a simple name.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Besides the start characters, '-', '.', ':' and '&' may follow. '.' cannot start a name, so a
// path step ".." is not a simple name.
bool IsNameChar(char c) {
  return IsNameStart(c) || c == '-' || c == '.' || c == ':' || c == '&';
}

// A name and nothing else: a name start, then name characters.
bool IsSimpleName(std::string_view text) {
  if (text.empty() || !IsNameStart(text[0])) return false;
  for (char c : text.substr(1))
    if (!IsNameChar(c)) return false;
  return true;
}

// The element names from the outermost element down to `node`, joined with
// "/"; empty when `node` is not an element.
std::string XmlNodePath(TXmlNode& node) {
  std::string path;
  // Walks parent links and stops at the first node that is not an element, such as the document. A
  // node under the first a under root therefore gives "root/a/c".
  for (TXmlNode* n = &node; n && n->NodeType() == ELEMENT_NODE; n = n->Parent())
    path = path.empty() ? n->NodeName() : n->NodeName() + "/" + path;
  return path;
}

bool IsTextValue(const XmlValue& value) {
  return value.Type() == varString || value.Type() == varOleStr;
}

}  // namespace

TXmlNode* TXmlNode::FindChild(int32_t id) const {
  // Matches any node type by name ID, unlike FindChildElement. The first match in child order
  // wins.
  for (TXmlNode* child : children_)
    if (child->GetNodeNameID() == id) return child;
  return nullptr;
}

TXmlElement* TXmlNode::FindChildElement(int32_t id) const {
  for (TXmlNode* child : children_)
    if (child->NodeType() == ELEMENT_NODE && child->NameID() == id) return static_cast<TXmlElement*>(child);
  return nullptr;
}

// ---- children by name

std::string TXmlNode::GetChildTextByID(int32_t id, std::string_view defaultValue) {
  TXmlNode* child = FindChild(id);
  return child ? child->GetText() : std::string(defaultValue);
}

std::string TXmlNode::GetChildText(std::string_view name, std::string_view defaultValue) {
  return GetChildTextByID(ReadID(name), defaultValue);
}

void TXmlNode::SetChildTextByID(int32_t id, std::string_view text) {
  // Rewrites the first child with that name, whatever its type, or appends a new element when
  // there is none.
  if (TXmlNode* child = FindChild(id))
    child->SetText(text);
  else
    AppendElementByID(id)->SetText(text);
}

void TXmlNode::SetChildText(std::string_view name, std::string_view text) {
  SetChildTextByID(WriteID(name), text);
}

Ref<IXmlNode> TXmlNode::NeedChildByID(int32_t id) {
  TXmlNode* child = FindChild(id);
  // ProcessErrorDescriptor raises ProcessErrorException (as the tests show), so the next line runs
  // only when a child was found.
  if (!child) ProcessErrorDescriptor(eXmlChildNotFound, {table_->NameRef(id)});
  return child->Interface();
}

Ref<IXmlNode> TXmlNode::NeedChild(std::string_view name) {
  return NeedChildByID(ReadID(name));
}

Ref<IXmlNode> TXmlNode::EnsureChildByID(int32_t id) {
  // Any node with the name counts as found; only a missing name appends an element.
  if (TXmlNode* child = FindChild(id)) return child->Interface();
  return AppendElementByID(id);
}

Ref<IXmlNode> TXmlNode::EnsureChild(std::string_view name) {
  return EnsureChildByID(ReadID(name));
}

// ---- selection

Ref<IXmlNodeList> TXmlNode::SelectNodes(std::string_view expression) {
  // Only a bare child name is served. The answer is a selection that takes a reference on each
  // matching element child, in child order.
  if (!IsSimpleName(expression))
    throw XmlLibException("Select node by expression is not implemented in XmlLib");
  const int32_t id = ReadID(expression);
  Ref<TXmlNodeList> list(new TXmlNodeList(nullptr));
  for (TXmlNode* child : children_)
    if (child->NodeType() == ELEMENT_NODE && child->NameID() == id) list->Append(child);
  return list;
}

Ref<IXmlNode> TXmlNode::SelectSingleNode(std::string_view expression) {
  // A bare name needs no walk. Otherwise each "/"-separated step moves to the first element child
  // of that name. Empty steps (leading, doubled or trailing slashes) are skipped, so "/root//b"
  // from the document finds root's own b. A step that is no simple name answers null, and an empty
  // expression answers this node.
  if (IsSimpleName(expression)) return FindChildElement(ReadID(expression));
  TXmlNode* current = this;
  while (current) {
    const size_t slash = expression.find('/');
    const std::string_view part = expression.substr(0, slash);
    if (!part.empty()) {
      if (!IsSimpleName(part)) return nullptr;
      current = current->FindChildElement(current->ReadID(part));
    }
    if (slash == std::string_view::npos) break;
    expression.remove_prefix(slash + 1);
  }
  return current ? current->Interface() : nullptr;
}

Ref<IXmlElement> TXmlNode::FindElement(std::string_view elementName, std::string_view attrName,
                                       const XmlValue& value) {
  if (!HasChildren()) return nullptr;
  const int32_t elementID = ReadID(elementName);
  const int32_t attrID = ReadID(attrName);
  // `value` is converted at most once, and only when some candidate carries the attribute. A
  // conversion or comparison error on a candidate counts as unequal and the search goes on.
  // Example: id='2' matches an integer 2 through VarSameValue.
  std::optional<Variant> wanted;
  for (TXmlNode* child : children_) {
    if (child->NodeType() != ELEMENT_NODE || child->NameID() != elementID) continue;
    const XmlValue* attr = child->FindAttr(attrID);
    if (!attr) continue;
    try {
      if (!wanted) wanted = XmlValueToVariant(value);
      if (VarSameValue(XmlValueToVariant(*attr), *wanted)) return static_cast<TXmlElement*>(child);
    } catch (const EVariantError&) {
      // Values that can not be compared are unequal.
    }
  }
  return nullptr;
}

// ---- attributes

std::string TXmlNode::NeedAttrByID(int32_t id) {
  const XmlValue* value = FindAttr(id);
  // The reported path is the element path plus "/@name", for example "root/a/c/@id".
  if (!value) ProcessErrorDescriptor(eXmlAttrNotFound, {XmlNodePath(*this) + "/@" + table_->NameRef(id)});
  return XmlVarToStr(*value);
}

bool TXmlNode::GetBoolAttrByID(int32_t id, bool defaultValue) {
  const XmlValue* value = FindAttr(id);
  // The value goes through a variant, so a text such as "x" raises the platform's cast error
  // instead of reading as false.
  return value ? XmlValueToVariant(*value).AsBoolean() : defaultValue;
}

int64_t TXmlNode::GetIntAttrByID(int32_t id, int64_t defaultValue) {
  const XmlValue* value = FindAttr(id);
  // The conversion works on the attribute's text, so a bad text raises the conversion error of
  // StrToInt64 (EConvertError in the tests).
  return value ? StrToInt64(XmlVarToStr(*value)) : defaultValue;
}

int64_t TXmlNode::GetIntAttr(std::string_view name, int64_t defaultValue) {
  const int32_t id = ReadID(name);
  try {
    return GetIntAttrByID(id, defaultValue);
  } catch (const Exception&) {
    throw XmlLibException("Bad integer attribute %s value: \"%s\"", {std::string(name), GetAttrByID(id, "")});
  }
}

void TXmlNode::SetIntAttrByID(int32_t id, int64_t value) {
  SetAttrValue(id, XmlValue::String(IntToStr(value)));
}

TDateTime TXmlNode::GetDateTimeAttrByID(int32_t id, TDateTime defaultValue) {
  const XmlValue* value = FindAttr(id);
  if (!value) return defaultValue;
  // Text is parsed in XML date form; any other stored type converts as a variant.
  if (IsTextValue(*value)) return XmlStrToDateTime(XmlVarToStr(*value));
  return XmlValueToVariant(*value).AsDateTime();
}

double TXmlNode::GetFloatAttrByID(int32_t id, double defaultValue) {
  const XmlValue* value = FindAttr(id);
  if (!value) return defaultValue;
  // Numeric, date and boolean values convert as variants. Everything else is parsed as text by
  // XmlStrToFloat.
  switch (value->Type()) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean:
      return XmlValueToVariant(*value).AsFloat();
    default:
      return XmlStrToFloat(XmlVarToStr(*value));
  }
}

int32_t TXmlNode::GetHexAttrByID(int32_t id, int32_t defaultValue) {
  const XmlValue* value = FindAttr(id);
  if (!value) return defaultValue;
  // "$" + value as the platform adds variants: a text is joined to "$"; any
  // other value makes the sum numeric, and "$" is no number.
  if (!IsTextValue(*value)) Variant("$").AsFloat();
  // The sum is read as the platform reads an integer text: 32 bits, so the
  // digits SetHexAttr writes for a negative value ("FFFFFFFF") read back.
  const std::string text = "$" + XmlVarToStr(*value);
  // Example: "1F" becomes "$1F", which reads as 31.
  if (const std::optional<int32_t> number = TryStrToInt(text)) return *number;
  return Variant(text).AsInteger();  // raises the platform's conversion error
}

void TXmlNode::SetHexAttrByID(int32_t id, int32_t value, int32_t digits) {
  // The value is written as its 32-bit unsigned pattern, and `digits` acts as a minimum width: -1
  // with 2 digits gives "FFFFFFFF", and 31 with 4 gives "001F".
  SetAttrValue(id, XmlValue::String(IntToHex(static_cast<uint32_t>(value), digits)));
}

int32_t TXmlNode::GetEnumAttrByID(int32_t id, const std::vector<std::string>& values, int32_t defaultValue) {
  const XmlValue* value = FindAttr(id);
  if (!value) return defaultValue;
  // Matching ignores case, so e='B' among {"a","b"} gives 1. A present value that matches none
  // raises whatever the default is, and the message lists the allowed values one per line.
  const std::string text = XmlVarToStr(*value);
  for (size_t i = 0; i < values.size(); ++i)
    if (SameText(values[i], text)) return static_cast<int32_t>(i);
  std::string allowed;
  for (const std::string& v : values) allowed += (allowed.empty() ? "" : "\r\n") + v;
  throw XmlLibException("Неверное значение атрибута \"%s\" элемента \"%s\".\r\nДопустимые значения:\r\n%s",
                        {table_->NameRef(id), NodeName(), allowed});
}

int32_t TXmlNode::NeedEnumAttrByID(int32_t id, const std::vector<std::string>& values) {
  // A missing attribute is reported through the framework before the lookup, so the default 0
  // below is never the answer for it.
  if (!FindAttr(id))
    ProcessErrorDescriptor(eXmlAttrNotFound, {XmlNodePath(*this) + "/@" + table_->NameRef(id)});
  return GetEnumAttrByID(id, values, 0);
}

// ---- values by path

XmlValue TXmlNode::GetValueByPath(std::string_view path) {
  // An empty path means this node's own value, and "@name" means an attribute of this node. Other
  // paths go through SelectSingleNode, and anything not found reads as an empty string.
  if (path.empty()) return GetValue();
  if (path[0] == '@') return GetVarAttr(path.substr(1), XmlValue::String(""));
  Ref<IXmlNode> node = SelectSingleNode(path);
  return node ? node->GetValue() : XmlValue::String("");
}

void TXmlNode::SetValueByPath(std::string_view path, const XmlValue& value) {
  if (path.empty()) return SetValue(value);
  if (path[0] == '@') return SetVarAttr(path.substr(1), value);
  Ref<IXmlNode> node = SelectSingleNode(path);
  // A missing node is appended as one element named by the whole path, so "x/y" makes a single
  // child named "x/y", not two levels.
  if (!node) node = AppendElement(path);
  node->SetValue(value);
}

}  // namespace qx
