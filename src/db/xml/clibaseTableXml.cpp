/*
 * Writes a dataset into the memory-table XML form and rebuilds a memory table from that form or
 * from the client-dataset form. The table kMemTableTypes ties each field type to its data-type
 * name, to how its values are written and read, and to the size attributes its column carries;
 * kPacketTypes maps packet field types onto entries of it. Both readers first turn every column
 * element into a TColumnSpec, then CreateTable rebuilds the table and LoadRows appends one record
 * per row, parsing each value text by its column's kind. Byte values are hexadecimal in the
 * memory-table form and Base64 in the packet form.
 */
#include "clibaseTableXml.h"

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "clibaseConvertToCD.h"
#include "db/qxDataBaseIntf.h"
#include "foundation/xml/XmlBase64.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// How a value is written as text and read back.
enum class TValueKind { kInteger, kFloat, kBcd, kBoolean, kDate, kTime, kDateTime, kText, kBytes };

// Which size attributes a column has.
enum class TSizeKind { kNone, kLength, kBcd };

// One entry per field type; several field types may share a data-type name, and lookups by name
// return the first such entry.
struct TMemTableType {
  TFieldType fieldType;
  std::string_view dataType;
  TValueKind kind;
  TSizeKind size;
};

// Order matters: TypeOfDataType returns the first match, so Int32 reads back as ftInteger rather
// than ftAutoInc, BCD as ftBCD and Blob as ftBlob.
constexpr TMemTableType kMemTableTypes[] = {
    {ftSmallint, "Int16", TValueKind::kInteger, TSizeKind::kNone},
    {ftWord, "UInt16", TValueKind::kInteger, TSizeKind::kNone},
    {ftInteger, "Int32", TValueKind::kInteger, TSizeKind::kNone},
    {ftAutoInc, "Int32", TValueKind::kInteger, TSizeKind::kNone},
    {ftLargeint, "Int64", TValueKind::kInteger, TSizeKind::kNone},
    {ftFloat, "Double", TValueKind::kFloat, TSizeKind::kNone},
    {ftCurrency, "Currency", TValueKind::kFloat, TSizeKind::kNone},
    {ftBCD, "BCD", TValueKind::kBcd, TSizeKind::kBcd},
    {ftFMTBcd, "BCD", TValueKind::kBcd, TSizeKind::kBcd},
    {ftBoolean, "Boolean", TValueKind::kBoolean, TSizeKind::kNone},
    {ftDate, "Date", TValueKind::kDate, TSizeKind::kNone},
    {ftTime, "Time", TValueKind::kTime, TSizeKind::kNone},
    {ftDateTime, "DateTime", TValueKind::kDateTime, TSizeKind::kNone},
    {ftTimeStamp, "DateTime", TValueKind::kDateTime, TSizeKind::kNone},
    {ftString, "AnsiString", TValueKind::kText, TSizeKind::kLength},
    {ftFixedChar, "AnsiString", TValueKind::kText, TSizeKind::kLength},
    {ftWideString, "WideString", TValueKind::kText, TSizeKind::kLength},
    {ftFixedWideChar, "WideString", TValueKind::kText, TSizeKind::kLength},
    {ftMemo, "Memo", TValueKind::kText, TSizeKind::kNone},
    {ftWideMemo, "WideMemo", TValueKind::kText, TSizeKind::kNone},
    {ftBlob, "Blob", TValueKind::kBytes, TSizeKind::kNone},
    {ftBytes, "Blob", TValueKind::kBytes, TSizeKind::kNone},
    {ftVarBytes, "Blob", TValueKind::kBytes, TSizeKind::kNone},
    {ftGraphic, "Blob", TValueKind::kBytes, TSizeKind::kNone},
    {ftTypedBinary, "Blob", TValueKind::kBytes, TSizeKind::kNone},
};

// The client-dataset field types, each read as the first memory-table type
// of that field type.
struct TPacketType {
  std::string_view fieldType;
  TFieldType memTableType;
};

// Each memTableType here must appear in kMemTableTypes, since TypeOfPacketField dereferences that
// lookup without a null check.
constexpr TPacketType kPacketTypes[] = {
    {"i8", ftLargeint}, {"i4", ftInteger}, {"i2", ftSmallint}, {"string", ftString}, {"dateTime", ftDateTime},
    {"date", ftDate},   {"fixed", ftBCD},  {"r8", ftFloat},    {"bin.hex", ftBlob},
};

// Bounds that keep a hostile file from asking for absurd fields.
constexpr int64_t kMaxTextLength = 1 << 20;
constexpr int64_t kMaxBcdDecimals = 32;
constexpr int64_t kMaxBcdPrecision = 64;
constexpr int64_t kDefaultBcdDecimals = 4;
// Currency values hold the amount times this scale, so 1.25 is scaled 12500; CurrencyText divides
// by it and ParseCurrency pads the fraction to four digits to match.
constexpr int64_t kCurrencyScale = 10000;

// A null result means the field type has no XML form; MemTableToXml turns that into an exception,
// while SetValue relies on CreateTable having used only listed types.
const TMemTableType* TypeOfField(TFieldType fieldType) {
  for (const TMemTableType& type : kMemTableTypes)
    if (type.fieldType == fieldType) return &type;
  return nullptr;
}

// The comparison is exact, so a name in another case, such as int32, raises the exception.
const TMemTableType& TypeOfDataType(const std::string& dataType) {
  for (const TMemTableType& type : kMemTableTypes)
    if (type.dataType == dataType) return type;
  throw EClientDataBaseException(Format("Unsupported TADMemTable data type \"%s\"", {dataType}));
}

const TMemTableType& TypeOfPacketField(const std::string& fieldType) {
  for (const TPacketType& type : kPacketTypes)
    if (type.fieldType == fieldType) return *TypeOfField(type.memTableType);
  throw EClientDataBaseException(Format("Unsupported DATAPACKET field type \"%s\"", {fieldType}));
}

// ---------------------------------------------------------------------------
// Value texts

std::string CurrencyText(Currency value) {
  const bool negative = value.scaled < 0;
  // The magnitude is taken in unsigned arithmetic so that the most negative scaled value negates
  // without overflow.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(value.scaled) : static_cast<uint64_t>(value.scaled);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / kCurrencyScale);
  uint64_t fraction = magnitude % kCurrencyScale;
  if (fraction == 0) return text;
  // Adding the scale before printing keeps the fraction's leading zeros: fraction 5 gives 10005,
  // then 0005, and with trailing zeros gone 0.0005; scaled 12500 gives 1 and 2500, so 1.25.
  std::string digits = std::to_string(kCurrencyScale + fraction).substr(1);
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal text with at most four decimals, exactly.
std::optional<Currency> ParseCurrency(std::string_view text) {
  // A sign is accepted once at the front; the whole part needs at least one digit, so .5 and -.5
  // fail, and more than four decimals fail rather than round.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative || (!text.empty() && text[0] == '+')) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string fraction(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
  if (whole.empty() || fraction.size() > 4) return std::nullopt;
  for (char c : whole)
    if (!IsDigit(c)) return std::nullopt;
  for (char c : fraction)
    if (!IsDigit(c)) return std::nullopt;
  // Worked: +1.5 becomes whole 1 and fraction 5000, the digits 15000 and so 15000 units; 2 becomes
  // 20000.
  fraction.resize(4, '0');
  const std::optional<int64_t> units = TryStrToInt64(std::string(whole) + fraction);
  // A digit string too long for 64 bits fails in TryStrToInt64 and so gives no value.
  if (!units || *units < 0) return std::nullopt;
  return Currency{negative ? -*units : *units};
}

std::optional<int> Digits(std::string_view text, size_t from, size_t count) {
  // A span running past the text's end fails before any character is read, which lets callers
  // probe short texts.
  if (from + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "hhnnss" with optional "zzz", from `from` to the end.
std::optional<TDateTime> ParseTime(std::string_view text, size_t from) {
  const size_t length = text.size() - from;
  // Exactly hhnnss or hhnnsszzz; callers remove separators first, so 05:06:07.123 arrives as nine
  // digits.
  if (length != 6 && length != 9) return std::nullopt;
  const auto hour = Digits(text, from, 2), minute = Digits(text, from + 2, 2),
             second = Digits(text, from + 4, 2);
  const auto millisecond = length == 9 ? Digits(text, from + 6, 3) : std::optional<int>(0);
  if (!hour || !minute || !second || !millisecond) return std::nullopt;
  return TryEncodeTime(*hour, *minute, *second, *millisecond);
}

// "yyyymmdd", optionally followed by "T" and a time.
std::optional<TDateTime> ParseDateTime(std::string_view text) {
  const auto year = Digits(text, 0, 4), month = Digits(text, 4, 2), day = Digits(text, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::optional<TDateTime> date = TryEncodeDate(*year, *month, *day);
  // Exactly eight characters is a date alone; a date that fails to encode is returned empty either
  // way.
  if (!date || text.size() == 8) return date;
  // Longer texts need the T at index 8 and a time from index 9 to the end, so 20120304T050607123
  // splits into the date and 050607123.
  if (text[8] != 'T') return std::nullopt;
  const std::optional<TDateTime> time = ParseTime(text, 9);
  if (!time) return std::nullopt;
  // The time is decoded back into its parts so that the date and time fields can be encoded as one
  // value.
  const TDateTimeParts timeParts = DecodeDateTime(*time);
  return EncodeDateTime(
      {*year, *month, *day, timeParts.hour, timeParts.minute, timeParts.second, timeParts.millisecond});
}

// The text without the separators a date or time text may carry.
std::string WithoutSeparators(std::string_view text) {
  // Separators are dropped anywhere in the text, not only at their usual places.
  std::string digits;
  for (char c : text)
    if (c != '-' && c != ':' && c != '.') digits += c;
  return digits;
}

std::optional<std::string> ParseHex(std::string_view text) {
  // An odd number of digits, such as a lone 0, leaves no whole byte and fails.
  if (text.size() % 2 != 0) return std::nullopt;
  for (char c : text)
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return HexToBinText(text);
}

std::optional<Variant> ParseBase64(std::string_view text) {
  try {
    // A text the decoder rejects raises XmlLibException, which becomes an empty result so that
    // SetValue reports the column and value.
    return Variant::ByteArray(Base64ToBinary(text));
  } catch (const XmlLibException&) {
    return std::nullopt;
  }
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Bytes are read as unsigned char so that b >> 4 of a byte above 0x7F stays within 0 to 15; byte
  // 0x0A gives 0A, always in upper case.
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::optional<bool> ParseBoolean(std::string_view text) {
  // True and False match in any case; otherwise any integer counts, nonzero as true, so 2 gives
  // true and 0 false.
  if (SameText(text, "True")) return true;
  if (SameText(text, "False")) return false;
  if (const std::optional<int64_t> number = TryStrToInt64(text)) return *number != 0;
  return std::nullopt;
}

// The form a byte value is read in.
enum class TBytesForm { kHex, kBase64 };

// An empty result means the text is not a value of that kind; text values always succeed. Date
// columns use the date-time parser too, so a date text may carry a time part.
std::optional<Variant> ParseValue(TValueKind kind, const std::string& text, TBytesForm bytesForm) {
  switch (kind) {
    case TValueKind::kInteger:
      if (const auto value = TryStrToInt64(text)) return Variant(*value);
      return std::nullopt;
    case TValueKind::kFloat:
      if (const auto value = TryStrToFloat(text)) return Variant(*value);
      return std::nullopt;
    case TValueKind::kBcd:
      if (const auto value = ParseCurrency(text)) return Variant(*value);
      return std::nullopt;
    case TValueKind::kBoolean:
      if (const auto value = ParseBoolean(text)) return Variant(*value);
      return std::nullopt;
    case TValueKind::kDate:
    case TValueKind::kDateTime:
      if (const auto value = ParseDateTime(WithoutSeparators(text))) return Variant::FromDate(*value);
      return std::nullopt;
    case TValueKind::kTime:
      if (const auto value = ParseTime(WithoutSeparators(text), 0)) return Variant::FromDate(*value);
      return std::nullopt;
    case TValueKind::kText:
      return Variant(text);
    case TValueKind::kBytes:
      // Base64 applies only to the packet form; the memory-table form keeps hexadecimal.
      if (bytesForm == TBytesForm::kBase64) return ParseBase64(text);
      if (const auto bytes = ParseHex(text)) return Variant::ByteArray(*bytes);
      return std::nullopt;
  }
  return std::nullopt;
}

// Writes what ParseValue reads back for the memory-table form: the quoted T is a literal, so a
// date-time gives 20120304T050607123, and bytes come from the field's string as hexadecimal.
std::string ValueText(TValueKind kind, const TField& field) {
  switch (kind) {
    case TValueKind::kInteger:
      return IntToStr(field.AsLargeInt());
    case TValueKind::kFloat:
      return FloatToStr(field.AsFloat());
    case TValueKind::kBcd:
      return CurrencyText(field.AsCurrency());
    case TValueKind::kBoolean:
      return field.AsBoolean() ? "True" : "False";
    case TValueKind::kDate:
      return FormatDateTime("yyyymmdd", field.AsDateTime());
    case TValueKind::kTime:
      return FormatDateTime("hhnnsszzz", field.AsDateTime());
    case TValueKind::kDateTime:
      return FormatDateTime("yyyymmdd\"T\"hhnnsszzz", field.AsDateTime());
    case TValueKind::kText:
      return field.AsString();
    case TValueKind::kBytes:
      return HexText(field.AsString());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading

struct TColumnSpec {
  std::string name;
  const TMemTableType* type;
  // The text length for string columns or the decimals for BCD columns; 0 when the type takes no
  // size.
  int64_t size;
  // Read only for BCD columns of the memory-table form; otherwise 0.
  int64_t precision;
};

// Any size below 0 or above the maximum raises with the column's name; the bounds also keep the
// later casts to int32_t in range.
int64_t CheckedSize(const TColumnSpec& column, int64_t size, int64_t maximum) {
  if (size < 0 || size > maximum)
    throw EClientDataBaseException(Format("Bad size %s of column \"%s\"", {IntToStr(size), column.name}));
  return size;
}

// The characters the XML library's parser reads in a name: ASCII letters,
// digits and "_", and after the first also "-", ".", ":" and "&".
bool IsXmlNameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_') return true;
  return !first && (c == '-' || c == '.' || c == ':' || c == '&');
}

// Column names become attribute names of the records: a name that cannot be
// one would make a file that no longer reads.
bool IsXmlName(std::string_view name) {
  // An empty name fails, and so does a first character of -, ., : or &, which only later
  // characters may use.
  if (name.empty() || !IsXmlNameChar(name[0], true)) return false;
  for (char c : name.substr(1))
    if (!IsXmlNameChar(c, false)) return false;
  return true;
}

// Closes the table and opens it empty with these columns.
void CreateTable(TADMemTable& table, const std::vector<TColumnSpec>& columns) {
  // The table stays closed until CreateDataSet; a bad name throws before that and leaves it
  // closed.
  table.Close();
  table.FieldDefs().Clear();
  // Names are compared in upper case, so ID and Id count as duplicates.
  std::set<std::string> names;
  for (const TColumnSpec& column : columns) {
    if (!IsXmlName(column.name) || !names.insert(UpperCase(column.name)).second)
      throw EClientDataBaseException(Format("Bad column name \"%s\"", {column.name}));
    TFieldDef& def =
        table.FieldDefs().Add(column.name, column.type->fieldType, static_cast<int32_t>(column.size));
    def.Precision = static_cast<int32_t>(column.precision);
  }
  table.CreateDataSet();
}

// Sets one value of the record being appended; names of no field are
// ignored.
void SetValue(TADMemTable& table, const std::string& name, const std::string& text, TBytesForm bytesForm) {
  // Names of no field, such as an extra attribute or element, are skipped rather than rejected.
  TField* field = table.FindField(name);
  if (!field) return;
  // A value is parsed by the kind of the field actually created, not by the document's data-type
  // text.
  const std::optional<Variant> value = ParseValue(TypeOfField(field->DataType())->kind, text, bytesForm);
  if (!value) throw EClientDataBaseException(Format("Bad value \"%s\" in column \"%s\"", {text, name}));
  field->SetValue(*value);
}

// Appends one record from the attributes of `values` and the texts of its
// child elements.
void AppendRecord(TADMemTable& table, IXmlNode& values, TBytesForm bytesForm) {
  table.Append();
  // Attributes are applied first and child elements after, so a child element with an attribute's
  // name overrides its value.
  for (int32_t i = 0; i < values.GetAttrCount(); ++i)
    SetValue(table, values.GetAttrName(i), values.GetAttrByID(values.GetAttrNameID(i), ""), bytesForm);
  Ref<IXmlNodeList> children = values.GetChildNodes();
  for (int32_t i = 0; i < children->GetCount(); ++i) {
    Ref<IXmlNode> child = children->GetItem(i);
    // Only element children carry values; text, comments and other nodes are passed over.
    if (child->GetNodeType() == ELEMENT_NODE)
      SetValue(table, child->GetNodeName(), child->GetText(), bytesForm);
  }
  table.Post();
}

Ref<IXmlElement> NeedRoot(IXmlDocument& document) {
  Ref<IXmlElement> root = document.GetDocumentElement();
  // A document with no root element is neither form.
  if (!root) throw EClientDataBaseException("Unknown stream format");
  return root;
}

TColumnSpec MemTableColumn(IXmlNode& node) {
  // Name and DataType are required and raise error 3485 when absent; an absent Size reads as 0, an
  // absent Scale as 4 decimals and an absent Precision as 0.
  TColumnSpec column{node.NeedAttr("Name"), &TypeOfDataType(node.NeedAttr("DataType")), 0, 0};
  switch (column.type->size) {
    case TSizeKind::kNone:
      break;
    case TSizeKind::kLength:
      column.size = CheckedSize(column, node.GetIntAttr("Size", 0), kMaxTextLength);
      break;
    case TSizeKind::kBcd:
      column.size = CheckedSize(column, node.GetIntAttr("Scale", kDefaultBcdDecimals), kMaxBcdDecimals);
      column.precision = CheckedSize(column, node.GetIntAttr("Precision", 0), kMaxBcdPrecision);
      break;
  }
  return column;
}

TColumnSpec PacketColumn(IXmlNode& node) {
  // The packet form gives no precision, so its BCD columns keep precision 0; WIDTH sets a string
  // length and DECIMALS the BCD scale, defaulting to 4.
  TColumnSpec column{node.NeedAttr("attrname"), &TypeOfPacketField(node.NeedAttr("fieldtype")), 0, 0};
  if (column.type->size == TSizeKind::kLength)
    column.size = CheckedSize(column, node.GetIntAttr("WIDTH", 0), kMaxTextLength);
  if (column.type->size == TSizeKind::kBcd)
    column.size = CheckedSize(column, node.GetIntAttr("DECIMALS", kDefaultBcdDecimals), kMaxBcdDecimals);
  return column;
}

// Keeps a table's controls disabled for its life.
class TControlsDisabled {
 public:
  // Enabling in the destructor pairs each DisableControls with EnableControls, also when an
  // exception leaves the scope.
  explicit TControlsDisabled(TDataSet& table) : table_(table) { table_.DisableControls(); }
  ~TControlsDisabled() { table_.EnableControls(); }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

 private:
  TDataSet& table_;
};

// Fills the table from `rows`, with no change pending afterwards, also when
// a row fails (the rows before it stay).
template <class ValuesOf>
void LoadRows(TADMemTable& table, IXmlNodeList& rows, TBytesForm bytesForm, ValuesOf valuesOf) {
  // Controls stay disabled until the function returns or the exception leaves it.
  const TControlsDisabled quiet(table);
  try {
    // A row for which valuesOf gives null, such as a Row without Original, is skipped.
    for (int32_t i = 0; i < rows.GetCount(); ++i)
      if (Ref<IXmlNode> values = valuesOf(*rows.GetItem(i))) AppendRecord(table, *values, bytesForm);
  } catch (...) {
    // Cancel drops the record being appended before CommitUpdates, so only the rows fully posted
    // before the failure remain.
    table.Cancel();
    table.CommitUpdates();
    throw;
  }
  // After a full load the changes are committed and the cursor put on the first record.
  table.CommitUpdates();
  table.First();
}

}  // namespace

// ---------------------------------------------------------------------------

Ref<IXmlDocument> MemTableToXml(TDataSet& table) {
  Ref<IXmlDocument> document = NewXmlDocument("ADBS", "1.0", "utf-8", nullptr);
  Ref<IXmlNode> target = document->GetDocumentElement()
                             ->AppendElement("Manager")
                             ->AppendElement("TableList")
                             ->AppendElement("Table");
  target->SetAttr("Name", table.Name());
  Ref<IXmlNode> columns = target->AppendElement("ColumnList");
  std::vector<const TMemTableType*> types;
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    const TField& field = table.Fields()[i];
    const TMemTableType* type = TypeOfField(field.DataType());
    // The name is checked before the type, so a field with both a bad name and an unknown type
    // reports its name.
    if (!IsXmlName(field.FieldName()))
      throw EClientDataBaseException(Format("Bad column name \"%s\"", {field.FieldName()}));
    if (!type)
      throw EClientDataBaseException(Format("Field \"%s\" of type %d cannot be written as XML",
                                            {field.FieldName(), static_cast<int32_t>(field.DataType())}));
    Ref<IXmlElement> column = columns->AppendElement("Column");
    column->SetAttr("Name", field.FieldName());
    column->SetAttr("DataType", type->dataType);
    if (type->size == TSizeKind::kLength) column->SetIntAttr("Size", field.Size());
    if (type->size == TSizeKind::kBcd) {
      if (field.Precision() > 0) column->SetIntAttr("Precision", field.Precision());
      column->SetIntAttr("Scale", field.Size());
    }
    // types stays parallel to the fields, so the record loop below uses index i without looking
    // each type up again.
    types.push_back(type);
  }
  Ref<IXmlNode> rows = target->AppendElement("TableRowList");
  // An inactive table yields its columns and an empty TableRowList.
  if (!table.Active()) return document;
  const TControlsDisabled quiet(table);
  // The current record is remembered so that walking every record leaves the caller's cursor where
  // it was.
  const TBookmark current = table.GetBookmark();
  for (table.First(); !table.Eof(); table.Next()) {
    Ref<IXmlElement> values = rows->AppendElement("Row")->AppendElement("Original");
    for (int32_t i = 0; i < table.FieldCount(); ++i) {
      const TField& field = table.Fields()[i];
      if (!field.IsNull())
        values->SetAttr(field.FieldName(), ValueText(types[static_cast<size_t>(i)]->kind, field));
    }
  }
  if (!current.empty()) table.GotoBookmark(current);
  return document;
}

void MemTableFromXml(TADMemTable& table, IXmlDocument& document) {
  // Each missing element on this path raises error 3486.
  Ref<IXmlNode> source = NeedRoot(document)->NeedChild("Manager")->NeedChild("TableList")->NeedChild("Table");
  // All columns are parsed and the row list found before CreateTable, so a bad column or a missing
  // TableRowList raises while the table is still untouched.
  Ref<IXmlNodeList> columnNodes = source->NeedChild("ColumnList")->SelectNodes("Column");
  std::vector<TColumnSpec> columns;
  for (int32_t i = 0; i < columnNodes->GetCount(); ++i)
    columns.push_back(MemTableColumn(*columnNodes->GetItem(i)));
  Ref<IXmlNodeList> rows = source->NeedChild("TableRowList")->SelectNodes("Row");
  CreateTable(table, columns);
  // Each Row's values sit in its Original child; a Row without one gives null and is skipped.
  LoadRows(table, *rows, TBytesForm::kHex, [](IXmlNode& row) { return row.SelectSingleNode("Original"); });
}

void MemTableFromDataPacket(TADMemTable& table, IXmlDocument& document) {
  Ref<IXmlElement> root = NeedRoot(document);
  Ref<IXmlNodeList> fieldNodes = root->NeedChild("METADATA")->NeedChild("FIELDS")->SelectNodes("FIELD");
  std::vector<TColumnSpec> columns;
  for (int32_t i = 0; i < fieldNodes->GetCount(); ++i)
    columns.push_back(PacketColumn(*fieldNodes->GetItem(i)));
  // As above, the fields and ROWDATA are all found before the table is rebuilt.
  Ref<IXmlNodeList> rows = root->NeedChild("ROWDATA")->SelectNodes("ROW");
  CreateTable(table, columns);
  // Here the ROW element itself holds the values, and blobs are Base64.
  LoadRows(table, *rows, TBytesForm::kBase64, [](IXmlNode& row) { return Ref<IXmlNode>(&row); });
}

}  // namespace qx
