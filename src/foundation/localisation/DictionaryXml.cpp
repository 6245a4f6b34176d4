// The XML forms of a language file: XLIFF and "Data" documents, read only.
#include <string>

#include "Dictionary.h"
#include "Localize.h"
#include "foundation/errors.h"
#include "foundation/xml/XmlLib.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/StrUtils.h"
#include "platform/Utf8Charset.h"

namespace qx {
namespace {

// The document of an XML language file. The one place that reads a file
// into a document, so that the library's own file loading can take over.
Ref<IXmlDocument> LanguageDocument(const std::string& fileName) {
  Ref<IXmlDocument> document = NewXmlDocument("", "", "", nullptr);
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  document->LoadFromStream(file);
  return document;
}

// The first child element named `name` (looked up as the library looks up
// names it reads), or nil.
Ref<IXmlNode> ChildElement(IXmlNode* node, std::string_view name) {
  const int32_t id = node->GetNameTable()->GetID(name, true);
  const Ref<IXmlNodeList> children = node->GetChildNodes();
  for (int32_t i = 0; i < children->GetCount(); ++i) {
    Ref<IXmlNode> child = children->GetItem(i);
    if (child->GetNodeType() == ELEMENT_NODE && child->GetNodeNameID() == id) return child;
  }
  return nullptr;
}

// The text of the child element `name`; empty when there is none.
std::string ChildText(IXmlNode* node, std::string_view name) {
  const Ref<IXmlNode> child = ChildElement(node, name);
  return child ? child->GetText() : std::string();
}

// The attribute read as an integer, or the default when absent.
int32_t IntAttr(IXmlNode* node, std::string_view name, int32_t defaultValue) {
  if (!node->AttrExists(name)) return defaultValue;
  const std::string text = node->GetAttr(name, "");
  const std::optional<int64_t> value = TryStrToInt64(text);
  if (!value) throw XmlLibException("Bad integer attribute %s value: \"%s\"", {std::string(name), text});
  return static_cast<int32_t>(*value);
}

}  // namespace

std::string TDictionary::ConvertText(std::string_view text, int32_t charset, int32_t layout) {
  if (charset == kNoConversionCharset) return std::string(text);
  if (const TDictList* manager = DictList(); manager && manager->OnConvertText) {
    std::string result;
    manager->OnConvertText(charset, layout, Utf8ToWide(text), result);
    return result;
  }
  return Utf8ToCharset(text, static_cast<uint32_t>(charset));
}

bool TDictionary::LoadFromXLIFF(const std::string& fileName) {
  const Ref<IXmlDocument> document = LanguageDocument(fileName);
  SetSource(fileName);
  return ReadXliff(document.get());
}

void TDictionary::LoadFromXML(const std::string& fileName) {
  ProcessFormatError(7, "Localize: TDictionary.LoadFromXML %s", {ExpandFileName(fileName)});
  if (!FileExists(fileName)) {
    ProcessFormatError(7, "Localize: File %s not exist", {fileName});
    return;
  }
  const Ref<IXmlDocument> document = LanguageDocument(fileName);
  SetSource(fileName);
  if (!ReadXliff(document.get())) ReadData(document.get());
}

bool TDictionary::ReadXliff(IXmlDocument* document) {
  const Ref<IXmlElement> root = document->GetDocumentElement();
  if (!root || !SameText(root->GetNodeName(), "xliff")) return false;
  const Ref<IXmlNode> file = ChildElement(root.get(), "file");
  if (!file) return false;

  fromCharset = kRussianCharset;
  toCharset = IntAttr(file.get(), "orvellng:charset", kNoConversionCharset);
  SetLayoutID(file->GetAttr("orvellng:kbdname", ""));
  langName = file->GetAttr("target-language", "");
  const int32_t layout = Layout();

  const Ref<IXmlNode> body = ChildElement(file.get(), "body");
  if (!body) return true;
  const int32_t transUnit = body->GetNameTable()->GetID("trans-unit", true);
  const Ref<IXmlNodeList> units = body->GetChildNodes();
  for (int32_t i = 0; i < units->GetCount(); ++i) {
    const Ref<IXmlNode> unit = units->GetItem(i);
    if (unit->GetNodeType() != ELEMENT_NODE || unit->GetNodeNameID() != transUnit) continue;
    const std::string key = ConvertText(ChildText(unit.get(), "source"), fromCharset, 0);
    std::string translation = ConvertText(ChildText(unit.get(), "target"), toCharset, layout);
    if (translation.empty()) translation = key;
    AddTranslate(key, std::move(translation), true);
  }
  return true;
}

void TDictionary::ReadData(IXmlDocument* document) {
  const Ref<IXmlNode> data = ChildElement(document, "Data");
  if (!data) return;
  fromCharset = IntAttr(data.get(), "fromCharset", 0);
  toCharset = IntAttr(data.get(), "toCharset", 0);
  SetLayoutID(data->GetAttr("layoutID", ""));
  const int32_t layout = Layout();
  langName = ConvertText(data->GetAttr("langName", ""), toCharset, layout);

  // Every child node is an entry, whatever its kind.
  const Ref<IXmlNodeList> entries = data->GetChildNodes();
  for (int32_t i = 0; i < entries->GetCount(); ++i) {
    const Ref<IXmlNode> entry = entries->GetItem(i);
    AddTranslate(ConvertText(entry->GetAttr("from", ""), fromCharset, 0),
                 ConvertText(entry->GetAttr("to", ""), toCharset, layout), true);
  }
}

}  // namespace qx
