// Conversion of a memory table's XML text (root "ADBS", see clibaseTableXml.h)
// into the forms other programs read: the client dataset's data packet (root
// "DATAPACKET") and JSON rows.
//
// Both read the same paths of the memory-table form, map each column's data
// type through one table and pass the values of date-time and blob columns
// through a value converter. A document without a path they rely on raises
// the XML library's error 3486 (element) or 3485 (attribute); a data type
// outside the table raises EClientDataBaseException.
//
// Pure functions of their input; safe from any thread for distinct documents.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "foundation/xml/XmlLib.h"
#include "platform/classes/Exceptions.h"
#include "platform/classes/TypInfo.h"

namespace qx {

// Every failure of the client-dataset container that is its own.
QX_DECLARE_EXCEPTION(EClientDataBaseException, Exception);

// Turns one value text of the memory-table form into the text of the other
// forms.
class TDataConverter : public TObject {
 public:
  virtual std::string Convert(const std::string& value) const = 0;
};

// "20120304T050607123" (date, "T", hours, minutes, seconds, milliseconds)
// becomes "20120304T05:06:07"; a text that does not have that shape stays.
class TDateTimeDataConverter final : public TDataConverter {
 public:
  std::string Convert(const std::string& value) const override;
};

// Hexadecimal text becomes Base64 text without line breaks.
class TBinDataConverter final : public TDataConverter {
 public:
  std::string Convert(const std::string& value) const override;
};

class TAdMemTableConverter {
 public:
  TAdMemTableConverter() = delete;

  // A new data-packet document: "METADATA" with one "FIELD" per column and
  // an empty "PARAMS", then "ROWDATA" with one "ROW" per row. String columns
  // without a value in a row get an empty attribute.
  static Ref<IXmlDocument> ToDataPacket(IXmlDocument& memTable);
  // An array with one object per row: the values as strings under their
  // column names, in the order the row holds them; string columns without a
  // value give "".
  static nlohmann::ordered_json ToJsonRows(IXmlDocument& memTable);
};

}  // namespace qx
