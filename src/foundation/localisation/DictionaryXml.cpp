// The XML forms of a language file: XLIFF and "Data" documents, read only.
#include <string>

#include "Dictionary.h"
#include "Localize.h"
#include "foundation/errors/errors.h"
#include "foundation/xml/XmlLib.h"
#include "platform/files/Files.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"
#include "platform/text/Utf8Charset.h"

namespace qx {

// Conversion order: charset 85 returns the bytes as they are; a TDictList with OnConvertText gets
// the text as a wide string; otherwise Utf8ToCharset maps it to the charset's code page.
std::string TDictionary::ConvertText(std::string_view text, int32_t charset, int32_t layout) {
  if (charset == kNoConversionCharset) return std::string(text);
  if (const TDictList* manager = DictList(); manager && manager->OnConvertText) {
    std::string result;
    manager->OnConvertText(charset, layout, Utf8ToWide(text), result);
    return result;
  }
  return Utf8ToCharset(text, static_cast<uint32_t>(charset));
}

// Unlike LoadFromXML, there is no existence check or report. SetSource runs before the root is
// checked, so Ext and FileName change even when false is returned.
bool TDictionary::LoadFromXLIFF(const std::string& fileName) {
  const Ref<IXmlDocument> document = XmlDocumentFromFile(fileName);
  SetSource(fileName);
  return ReadXliff(document.get());
}

void TDictionary::LoadFromXML(const std::string& fileName) {
  ProcessFormatError(7, "Localize: TDictionary.LoadFromXML %s", {ExpandFileName(fileName)});
  if (!FileExists(fileName)) {
    ProcessFormatError(7, "Localize: File %s not exist", {fileName});
    return;
  }
  const Ref<IXmlDocument> document = XmlDocumentFromFile(fileName);
  SetSource(fileName);
  // A document that is not XLIFF, or has no "file" element, is read as a "Data" document.
  if (!ReadXliff(document.get())) ReadData(document.get());
}

bool TDictionary::ReadXliff(IXmlDocument* document) {
  const Ref<IXmlElement> root = document->GetDocumentElement();
  // The name is compared ignoring case, so an "XLIFF" root is accepted.
  if (!root || !SameText(root->GetNodeName(), "xliff")) return false;
  const Ref<IXmlNode> file = root->SelectSingleNode("file");
  if (!file) return false;

  // Sources are always taken as charset 204; translations default to 85, which keeps their UTF-8
  // bytes.
  fromCharset = kRussianCharset;
  toCharset = static_cast<int32_t>(file->GetIntAttr("orvellng:charset", kNoConversionCharset));
  SetLayoutID(file->GetAttr("orvellng:kbdname", ""));
  langName = file->GetAttr("target-language", "");
  // Computed once, before any entry; a layout that is not hexadecimal raises with nothing added.
  const int32_t layout = Layout();

  const Ref<IXmlNode> body = file->SelectSingleNode("body");
  // A file without body is still XLIFF: its header is read, and no entries are added.
  if (!body) return true;
  // Only "trans-unit" children are entries; other elements such as a note are skipped.
  const Ref<IXmlNodeList> units = body->SelectNodes("trans-unit");
  for (int32_t i = 0; i < units->GetCount(); ++i) {
    const Ref<IXmlNode> unit = units->GetItem(i);
    const std::string key = ConvertText(unit->GetChildText("source", ""), fromCharset, 0);
    std::string translation = ConvertText(unit->GetChildText("target", ""), toCharset, layout);
    // A missing or empty target maps the key to its converted, untrimmed source: " Close " maps
    // "Close" to " Close ".
    if (translation.empty()) translation = key;
    // An LF in a source raises here, leaving the units before it loaded.
    AddTranslate(key, std::move(translation), true);
  }
  return true;
}

void TDictionary::ReadData(IXmlDocument* document) {
  const Ref<IXmlNode> data = document->SelectSingleNode("Data");
  // Without a "Data" element nothing is read and the charsets keep their values.
  if (!data) return;
  // Missing charset attributes give 0, replacing the constructor's 204.
  fromCharset = static_cast<int32_t>(data->GetIntAttr("fromCharset", 0));
  toCharset = static_cast<int32_t>(data->GetIntAttr("toCharset", 0));
  SetLayoutID(data->GetAttr("layoutID", ""));
  const int32_t layout = Layout();
  langName = ConvertText(data->GetAttr("langName", ""), toCharset, layout);

  // Every child node is an entry, whatever its kind.
  const Ref<IXmlNodeList> entries = data->GetChildNodes();
  for (int32_t i = 0; i < entries->GetCount(); ++i) {
    const Ref<IXmlNode> entry = entries->GetItem(i);
    // A child without "from" gives an empty key; a conversion error raises mid-loop, keeping the
    // entries before it.
    AddTranslate(ConvertText(entry->GetAttr("from", ""), fromCharset, 0),
                 ConvertText(entry->GetAttr("to", ""), toCharset, layout), true);
  }
}

}  // namespace qx
