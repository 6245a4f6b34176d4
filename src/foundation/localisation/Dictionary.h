// Language dictionaries: the program's messages (one line each) mapped to
// their translations in one language.
//
// A dictionary is read from a language file in one of three forms: the
// legacy binary form (a signature and an image of LF-ended fields with every
// byte complemented), an XLIFF document, or a "Data" XML document. It is
// always written back in the legacy form. Keys are kept trimmed and sorted
// in byte order; the dictionary owns the `TDictValue` of every entry.
//
// A dictionary takes no lock: it belongs to one thread at a time, or is
// filled first and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/Streams.h"
#include "platform/classes/StringList.h"

namespace qx {

class IXmlDocument;

// The translation of one entry.
class TDictValue : public TObject {
  QX_DECLARE_CLASS()

  explicit TDictValue(std::string translation) : Translation(std::move(translation)) {}

  std::string Translation;
};

// Charset 85: texts of the XML forms are taken as they are, unconverted.
inline constexpr int32_t kNoConversionCharset = 85;
inline constexpr int32_t kRussianCharset = 204;

// The first four bytes of a legacy language file.
inline constexpr std::string_view kLegacySignature = "\x04LNG";

class TDictionary : public TStringList {
  QX_DECLARE_CLASS()

  // Empty, sorted, both charsets 204.
  TDictionary();

  // The file the dictionary was last loaded from or saved to.
  std::string FileName;
  // The language name; a dictionary whose name is empty after loading
  // counts as not loaded.
  std::string langName;
  // Windows charset numbers of the translations and of the source texts.
  int32_t toCharset = kRussianCharset;
  int32_t fromCharset = kRussianCharset;

  // The language: the file's extension in upper case with its dot, at most
  // four characters (".ENG", ".RUS"). Longer values are cut.
  const std::string& Ext() const { return ext_; }
  void SetExt(std::string_view ext);
  // The keyboard layout as eight hexadecimal digits ("00000409"); longer
  // values are cut.
  const std::string& layoutID() const { return layoutID_; }
  void SetLayoutID(std::string_view layoutID);
  // The layout's number: "$00" + layoutID read as hexadecimal (0 for an
  // empty layoutID). Raises EConvertError when it is not hexadecimal.
  int32_t Layout() const;

  // Adds `value` under the trimmed key, or replaces the translation of an
  // entry already there; returns the entry's index. A key containing LF is
  // refused: -1, or with `raiseOnError` an Exception
  // "TDictionary.AddTranslate: EOL symbols are not allowed (%s)".
  int32_t AddTranslate(std::string_view key, std::string value, bool raiseOnError);
  // Looks up the trimmed key (byte order): true with its index, or false
  // with the index where it would go.
  bool Find(std::string_view key, int32_t& index) const override;
  // REQUIRES: 0 <= index < Count().
  const std::string& GetTranslation(int32_t index) const;

  // Free the translations of the entries removed; the fields stay.
  void Delete(int32_t index) override;
  void Clear() override;

  // Detects the form by the file's first bytes and adds its entries to
  // those present. A missing file, or one that is neither XML nor legacy,
  // loads nothing. Reports code 7 (and 99 for the legacy form) through the
  // error framework. Errors of the file system, the XML library and the
  // conversions pass out; entries added before them stay.
  void LoadFromFile(const std::string& fileName);
  // Reads the plain (not complemented) legacy image from the stream's
  // position to its end.
  void LoadFromStream(TStream& stream);
  // Writes the plain legacy image. A field holding LF (which would shift
  // every later field on reading) raises an Exception
  // "TDictionary.SaveToStream: EOL symbols are not allowed (%s)" before
  // anything is written.
  void SaveToStream(TStream& stream) const;
  // Writes the legacy file named `fileName` with its extension replaced by
  // Ext() (kept when it is Ext() in another case), then makes that path
  // FileName. An empty Ext() (which would name
  // the program itself) raises an Exception and writes nothing; so does a
  // field holding LF, leaving an existing file untouched. Create and write
  // errors pass out.
  void SaveToFile(const std::string& fileName);

  // The XML forms: XLIFF when the file is one, else a "Data" document.
  void LoadFromXML(const std::string& fileName);
  // Loads the file as XLIFF; false (having loaded nothing) when the document
  // is not one.
  bool LoadFromXLIFF(const std::string& fileName);

  // A UTF-8 text of an XML language file in the dictionary's 8-bit form:
  // unchanged for charset 85; else through the language manager's
  // conversion hook when one is set; else converted to the code page of the
  // charset. Invalid UTF-8 raises "Wrong charset: utf8 is needed (%s)".
  static std::string ConvertText(std::string_view text, int32_t charset, int32_t layout);

 protected:
  void BeforeDestruction() override;

 private:
  // Takes FileName and Ext from the file the dictionary is read from.
  void SetSource(const std::string& fileName);
  // The forms of an XML language file read from its document: false, having
  // read nothing, when the document is not XLIFF.
  bool ReadXliff(IXmlDocument* document);
  void ReadData(IXmlDocument* document);

  std::string ext_;
  std::string layoutID_;
};

// The translation of `text` in `dictionary`: true with the translation, or
// false with `text` itself when the text has no entry or an empty
// translation.
bool LookupTranslation(const TDictionary& dictionary, std::string_view text, std::string& result);

// Copies the rest of `source` to `target` in blocks of 256 bytes, every
// byte complemented; true when every block was written whole.
bool CopyInverted(TStream& source, TStream& target);

}  // namespace qx
