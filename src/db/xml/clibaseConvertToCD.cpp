/*
 * Converts one memory-table XML document into the data-packet XML form or into a JSON array of
 * rows. TSourceTable reads the document's column list, maps each DataType through kColumnTypes to
 * a data-packet field type, a width rule and an optional value converter, and keeps the row nodes.
 * Its Row gives each row's values in a fixed order, already converted. ToDataPacket turns the
 * columns into FIELD elements and the rows into ROW attributes, while ToJsonRows turns each row
 * into one object. A column type outside the table stops either conversion with
 * EClientDataBaseException.
 */
#include "clibaseConvertToCD.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "db/qxDataBaseIntf.h"
#include "foundation/xml/XmlBase64.h"
#include "platform/text/Format.h"

namespace qx {

std::string TDateTimeDataConverter::Convert(const std::string& value) const {
  // A value such as "YYYYMMDDThhmmss" (15 characters, 'T' at index 8) becomes "YYYYMMDDThh:mm:ss";
  // characters past the fifteenth are dropped, and shorter texts or texts without the 'T' are
  // returned unchanged.
  if (value.size() <= 14 || value[8] != 'T') return value;
  return value.substr(0, 11) + ":" + value.substr(11, 2) + ":" + value.substr(13, 2);
}

std::string TBinDataConverter::Convert(const std::string& value) const {
  const std::string bytes = HexToBinText(value);
  // When the hex text decodes to no bytes, the value becomes empty rather than an encoded empty
  // text.
  if (bytes.empty()) return {};
  return BinaryToBase64(bytes.data(), static_cast<int32_t>(bytes.size()), 0);
}

namespace {

// One shared instance each; the type table holds these getters, not the objects, so that it can
// stay constexpr.
const TDataConverter* DateTimeConverter() {
  static const TDateTimeDataConverter converter;
  return &converter;
}

const TDataConverter* BinConverter() {
  static const TBinDataConverter converter;
  return &converter;
}

// Where a data-packet field's width comes from.
enum class TWidthSource { kNone, kColumnSize, kBcdDigits };

// One memory-table data type as the other forms know it.
struct TColumnType {
  // The type name in the memory-table column's DataType attribute.
  std::string_view dataType;
  // The data-packet fieldtype that the type is written as.
  std::string_view fieldType;
  TWidthSource width;
  // Null for types whose values pass unchanged.
  const TDataConverter* (*converter)();
};

// A BCD field always gets width 32, whatever its column says; its decimals come from "Scale", or 4
// when that is absent.
constexpr int32_t kBcdWidth = 32;
constexpr int64_t kDefaultDecimals = 4;

// Searched in order for an exact name match; "WideString", for instance, is not listed and is
// refused.
constexpr TColumnType kColumnTypes[] = {
    {"Int64", "i8", TWidthSource::kNone, nullptr},
    {"Int32", "i4", TWidthSource::kNone, nullptr},
    {"Int16", "i2", TWidthSource::kNone, nullptr},
    {"AnsiString", "string", TWidthSource::kColumnSize, nullptr},
    {"DateTime", "dateTime", TWidthSource::kNone, DateTimeConverter},
    {"Date", "date", TWidthSource::kNone, nullptr},
    {"BCD", "fixed", TWidthSource::kBcdDigits, nullptr},
    {"Double", "r8", TWidthSource::kNone, nullptr},
    {"Blob", "bin.hex", TWidthSource::kNone, BinConverter},
};

const TColumnType& ColumnTypeOf(const std::string& dataType) {
  for (const TColumnType& type : kColumnTypes)
    if (type.dataType == dataType) return type;
  throw EClientDataBaseException(Format("Unsupported TADMemTable data type \"%s\"", {dataType}));
}

struct TColumn {
  std::string name;
  const TColumnType* type;
  // 0 means that no WIDTH attribute is written.
  int64_t width;
  // Only BCD columns use this value.
  int64_t decimals;
};

// A value as it goes out: the column (attribute or key) name and its text.
using TRowValues = std::vector<std::pair<std::string, std::string>>;

// The columns and rows of a memory-table document.
class TSourceTable {
 public:
  explicit TSourceTable(IXmlDocument& document) {
    Ref<IXmlElement> root = document.GetDocumentElement();
    // The same message as for a container text without a root.
    if (!root) throw EClientDataBaseException("Unknown stream format");
    // One table is read from each document, found under Manager, TableList and Table.
    Ref<IXmlNode> table = root->NeedChild("Manager")->NeedChild("TableList")->NeedChild("Table");
    Ref<IXmlNodeList> columns = table->NeedChild("ColumnList")->SelectNodes("Column");
    for (int32_t i = 0; i < columns->GetCount(); ++i) ReadColumn(*columns->GetItem(i));
    rows_ = table->NeedChild("TableRowList")->SelectNodes("Row");
  }

  const std::vector<TColumn>& Columns() const { return columns_; }
  int32_t RowCount() const { return rows_->GetCount(); }

  // The values of row `index`: its attributes in order (also empty ones),
  // then its child elements in order (only those with a text left after
  // conversion), then every string column still without a value, empty.
  TRowValues Row(int32_t index) const {
    // A row's values are taken from its "Original" child.
    Ref<IXmlNode> original = rows_->GetItem(index)->NeedChild("Original");
    TRowValues values;
    std::set<std::string> given;
    for (int32_t i = 0; i < original->GetAttrCount(); ++i) {
      std::string name = original->GetAttrName(i);
      // Attributes are kept even when empty, unlike child elements below.
      std::string text = Converted(name, original->GetAttrByID(original->GetAttrNameID(i), ""));
      given.insert(name);
      values.emplace_back(std::move(name), std::move(text));
    }
    Ref<IXmlNodeList> children = original->GetChildNodes();
    for (int32_t i = 0; i < children->GetCount(); ++i) {
      Ref<IXmlNode> child = children->GetItem(i);
      if (child->GetNodeType() != ELEMENT_NODE) continue;
      std::string name = child->GetNodeName();
      std::string text = Converted(name, child->GetText());
      // An empty child, for example a Blob whose hex decodes to nothing, is left out and counted
      // as not given.
      if (text.empty()) continue;
      given.insert(name);
      values.emplace_back(std::move(name), std::move(text));
    }
    for (const std::string& name : stringColumns_)
      if (!given.contains(name)) values.emplace_back(name, std::string());
    return values;
  }

 private:
  void ReadColumn(IXmlNode& column) {
    TColumn c{column.NeedAttr("Name"), &ColumnTypeOf(column.NeedAttr("DataType")), 0, 0};
    switch (c.type->width) {
      case TWidthSource::kNone:
        break;
      case TWidthSource::kColumnSize:
        // A missing Size gives 0, so no WIDTH is written.
        c.width = column.GetIntAttr("Size", 0);
        break;
      case TWidthSource::kBcdDigits:
        c.width = kBcdWidth;
        c.decimals = column.GetIntAttr("Scale", kDefaultDecimals);
        break;
    }
    // If two columns share a name, the first one's converter is kept.
    if (c.type->converter) converters_.emplace(c.name, c.type->converter());
    if (c.type->fieldType == "string") stringColumns_.insert(c.name);
    columns_.push_back(std::move(c));
  }

  // The text through the converter of the column of exactly that name.
  std::string Converted(const std::string& column, std::string text) const {
    auto it = converters_.find(column);
    // Names without a converter, including those spelled in a different case, pass unchanged.
    return it == converters_.end() ? text : it->second->Convert(text);
  }

  std::vector<TColumn> columns_;
  std::map<std::string, const TDataConverter*> converters_;  // byte order of names
  std::set<std::string> stringColumns_;                      // byte order of names
  Ref<IXmlNodeList> rows_;
};

void AppendField(IXmlNode& fields, const TColumn& column) {
  Ref<IXmlElement> field = fields.AppendElement("FIELD");
  field->SetAttr("attrname", column.name);
  field->SetAttr("fieldtype", column.type->fieldType);
  // DECIMALS appears only on BCD fields, next to their fixed WIDTH of 32.
  if (column.type->width == TWidthSource::kBcdDigits) field->SetIntAttr("DECIMALS", column.decimals);
  if (column.width > 0) field->SetIntAttr("WIDTH", column.width);
  if (column.type->fieldType == "bin.hex") field->SetAttr("SUBTYPE", "Binary");
}

}  // namespace

Ref<IXmlDocument> TAdMemTableConverter::ToDataPacket(IXmlDocument& memTable) {
  // All columns are read before anything is built, so an unsupported type raises before the packet
  // exists.
  const TSourceTable source(memTable);
  Ref<IXmlDocument> packet = NewXmlDocument("DATAPACKET", "1.0", "utf-8", nullptr);
  Ref<IXmlElement> root = packet->GetDocumentElement();
  root->SetAttr("Version", "2.0");
  Ref<IXmlNode> metadata = root->EnsureChild("METADATA");
  Ref<IXmlNode> fields = metadata->EnsureChild("FIELDS");
  for (const TColumn& column : source.Columns()) AppendField(*fields, column);
  // PARAMS is written empty.
  metadata->EnsureChild("PARAMS");
  Ref<IXmlElement> rowData = root->AppendElement("ROWDATA");
  for (int32_t i = 0; i < source.RowCount(); ++i) {
    Ref<IXmlElement> row = rowData->AppendElement("ROW");
    for (const auto& [name, text] : source.Row(i)) row->SetAttr(name, text);
  }
  return packet;
}

nlohmann::ordered_json TAdMemTableConverter::ToJsonRows(IXmlDocument& memTable) {
  const TSourceTable source(memTable);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int32_t i = 0; i < source.RowCount(); ++i) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    // A name that occurs twice in a row leaves one key: the later value replaces the earlier, in
    // the first one's position.
    for (auto& [name, text] : source.Row(i)) row[name] = std::move(text);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qx
