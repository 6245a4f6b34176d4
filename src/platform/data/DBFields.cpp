/*
 * Implements the dataset's field classes. The base TField reads values through its dataset:
 * calculated fields come from the active record buffer, other fields from GetFieldData. It writes
 * a value with SetFieldValue after the virtual ConvertValue has put it into the field's own form.
 * Subclasses narrow ConvertValue, give edit and display texts through GetText, check definition
 * sizes in CheckTypeSize, and some report through KeepsEvery whether they can hold a set of stored
 * values. Text dates and times are parsed by small scanners chained in ScanAll, and blob fields
 * move their values through the dataset's blob streams.
 */
#include "DBFields.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/files/MemoryStreams.h"
#include "platform/text/DateTime.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

// ---------------------------------------------------------------------------
// TField

const TClassInfo& TField::StaticClassInfo() {
  // The static local builds the class info once, on first use. Its factory takes the same dataset
  // and field definition pointers as the constructor.
  static const TClassInfo info(
      TClassDef<TField>("TField", TPersistent::StaticClassInfo()).Factory<TDataSet*, const TFieldDef*>());
  return info;
}

TField::TField(TDataSet* dataSet, const TFieldDef* def)
    : dataSet_(dataSet),
      name_(def->Name),
      dataType_(def->DataType),
      size_(def->Size),
      precision_(def->Precision),
      fieldNo_(def->FieldNo),
      required_(def->Required) {}

// The field's position in its dataset's field list; GetValue uses it to find calculated values.
int32_t TField::Index() const { return dataSet_->Fields().IndexOf(this); }

void TField::CheckTypeSize(int32_t size) const {
  // The base field accepts only a size of 0.
  if (size != 0) DatabaseError("Invalid field size");
}

Variant TField::GetValue() const {
  // A calculated value comes from the active buffer's CalcValues slot at this field's index. With
  // no active buffer, or an index past the end of CalcValues, the result is Null.
  if (Calculated()) {
    const TRecordBuffer* buffer = dataSet_->ActiveBuffer();
    const auto index = static_cast<size_t>(Index());
    return buffer && index < buffer->CalcValues.size() ? buffer->CalcValues[index] : Variant::Null();
  }
  Variant value;
  // A false return from GetFieldData means the field holds no value, so the result is Null.
  if (!dataSet_->GetFieldData(*this, value)) return Variant::Null();
  return value;
}

void TField::SetValue(const Variant& value) {
  // A read-only field can still be set while the dataset is in dsCalcFields state, which is when
  // calculated values are filled in.
  if (readOnly_ && dataSet_->State() != dsCalcFields)
    DatabaseError(Format("Field '%s' cannot be modified", {DisplayName()}));
  // Each value passes through the subclass's ConvertValue, which may cut it, reject it with an
  // error, or turn it into Null.
  dataSet_->SetFieldValue(*this, ConvertValue(value));
}

// Several types are in more than one group: ftMemo is a string field and a blob, and ftBlob is
// binary and a blob.
bool TField::IsStringField() const {
  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftFixedWideChar: case ftMemo: case ftFmtMemo:
    case ftWideMemo: case ftGuid:
      return true;
    default:
      return false;
  }
}

bool TField::IsBinaryField() const {
  switch (dataType_) {
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob:
      return true;
    default:
      return false;
  }
}

bool TField::IsBlob() const {
  switch (dataType_) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob: case ftWideMemo:
      return true;
    default:
      return false;
  }
}

// The base keeps a value of any type in the nearest Variant form; the field
// classes narrow it.
Variant TField::ConvertValue(const Variant& value) const {
  if (value.IsNull() || value.IsEmpty()) return Variant::Null();
  // Binary fields keep byte arrays; any other value is taken as text and wrapped as bytes.
  if (IsBinaryField())
    return value.VarType() == (varArray | varByte) ? value : Variant::ByteArray(value.AsString());
  return value;
}

std::string TField::GetText(bool) const { return AsString(); }

std::string TField::AsString() const {
  const Variant v = GetValue();
  // A byte array comes back as its raw bytes, not through VarToStr.
  if (v.VarType() == (varArray | varByte)) return v.Bytes();
  return VarToStr(v);
}

std::u16string TField::AsWideString() const {
  const Variant v = GetValue();
  if (v.VarType() == varOleStr) return v.AsWideString();
  // Only a value already stored as varOleStr comes back unchanged; anything else is widened from
  // AsString.
  return AnsiToWide(AsString());
}
// Each typed value reads the record once: a read can be costly (a stored
// table checks for changes by other processes on every read).
int32_t TField::AsInteger() const {
  int64_t stored = 0;
  // The fast path is taken only for stored values that fit in 32 bits. A larger stored value, or a
  // calculated field, falls back to GetValue.
  if (!Calculated() && dataSet_->GetFieldInteger(*this, stored) && stored >= INT32_MIN && stored <= INT32_MAX)
    return static_cast<int32_t>(stored);
  const Variant v = GetValue();
  return v.IsNull() ? 0 : v.AsInteger();
}
int64_t TField::AsLargeInt() const {
  int64_t stored = 0;
  if (!Calculated() && dataSet_->GetFieldInteger(*this, stored)) return stored;
  const Variant v = GetValue();
  return v.IsNull() ? 0 : v.AsInt64();
}
double TField::AsFloat() const {
  const Variant v = GetValue();
  // Null reads as 0 here, and in the other typed getters as false, day 0 or an empty Currency.
  return v.IsNull() ? 0 : v.AsFloat();
}
bool TField::AsBoolean() const {
  const Variant v = GetValue();
  return v.IsNull() ? false : v.AsBoolean();
}
TDateTime TField::AsDateTime() const {
  const Variant v = GetValue();
  return v.IsNull() ? 0 : v.AsDateTime();
}
Currency TField::AsCurrency() const {
  const Variant v = GetValue();
  return v.IsNull() ? Currency{} : v.AsCurrency();
}

// ---------------------------------------------------------------------------
// Conversion helpers

namespace {

bool IsText(const Variant& value) { return value.VarType() == varString || value.VarType() == varOleStr; }
bool IsNothing(const Variant& value) { return value.IsNull() || value.IsEmpty(); }

// Reads the unsigned decimal number at `at`; advances past it.
std::optional<int> ReadNumber(std::string_view text, size_t& at) {
  const size_t start = at;
  int value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
    value = value * 10 + (text[at++] - '0');
  if (at == start) return std::nullopt;
  return value;
}

void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size() && text[at] == ' ') ++at;
}

// "d/m/y" in the fixed short date format (day first); a year below 100 is
// taken as 2000 + year.
std::optional<TDateTime> ScanDate(std::string_view text, size_t& at) {
  // For example, the digits 5, 3 and 24 with the date separator between them give day 5, month 3,
  // year 2024. TryEncodeDate decides whether such a day exists.
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != DateSeparator) return std::nullopt;
      ++at;
    }
    const std::optional<int> n = ReadNumber(text, at);
    if (!n) return std::nullopt;
    parts[i] = *n;
  }
  const int year = parts[2] < 100 ? 2000 + parts[2] : parts[2];
  return TryEncodeDate(year, parts[1], parts[0]);
}

// "h:n[:s[.z]]".
std::optional<TDateTime> ScanTime(std::string_view text, size_t& at) {
  // Hours and minutes are required, and seconds are optional. For example, "7:30" gives 7, 30, 0
  // and 0. The number after '.' is read only when seconds are present, and it goes to
  // TryEncodeTime as the fourth part.
  int parts[4] = {0, 0, 0, 0};
  int count = 0;
  for (; count < 3; ++count) {
    if (count > 0) {
      if (at >= text.size() || text[at] != TimeSeparator) break;
      ++at;
    }
    const std::optional<int> n = ReadNumber(text, at);
    if (!n) return std::nullopt;
    parts[count] = *n;
  }
  // A lone number is not a time, so "7" fails.
  if (count < 2) return std::nullopt;
  if (count == 3 && at < text.size() && text[at] == '.') {
    ++at;
    const std::optional<int> n = ReadNumber(text, at);
    if (!n) return std::nullopt;
    parts[3] = *n;
  }
  return TryEncodeTime(parts[0], parts[1], parts[2], parts[3]);
}

// The whole text must be what the scanners read, blanks around it aside.
template <class... Scanners>
std::optional<TDateTime> ScanAll(std::string_view text, Scanners... scanners) {
  size_t at = 0;
  SkipBlanks(text, at);
  TDateTime sum = 0;
  bool first = true;
  // The first scanner's result starts the sum, and each later part is merged into it with
  // ComposeDateTime.
  for (auto scan : {scanners...}) {
    if (!first) {
      // When the text ends right after the date, the time scanner is skipped. The date alone then
      // stands, with no time of day.
      if (at >= text.size()) break;  // the time after a date is optional
      SkipBlanks(text, at);
    }
    const std::optional<TDateTime> part = scan(text, at);
    if (!part) return std::nullopt;
    sum = first ? *part : ComposeDateTime(sum, *part);
    first = false;
  }
  SkipBlanks(text, at);
  // Any unread characters, such as a third time part or other trailing text, make the whole parse
  // fail.
  if (at != text.size()) return std::nullopt;
  return sum;
}

using Scanner = std::optional<TDateTime> (*)(std::string_view, size_t&);

[[noreturn]] void ConvertError(const char* what, const std::string& text) {
  throw EConvertError(Format("'%s' is not a valid %s", {text, std::string(what)}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Field classes

#define QX_FIELD_CLASS(Class, Parent)                                                               \
  const TClassInfo& Class::StaticClassInfo() {                                                      \
    static const TClassInfo info(                                                                   \
        TClassDef<Class>(#Class, Parent::StaticClassInfo()).Factory<TDataSet*, const TFieldDef*>()); \
    return info;                                                                                    \
  }

QX_FIELD_CLASS(TStringField, TField)
QX_FIELD_CLASS(TWideStringField, TStringField)
QX_FIELD_CLASS(TIntegerField, TField)
QX_FIELD_CLASS(TSmallintField, TIntegerField)
QX_FIELD_CLASS(TWordField, TIntegerField)
QX_FIELD_CLASS(TAutoIncField, TIntegerField)
QX_FIELD_CLASS(TLargeintField, TField)
QX_FIELD_CLASS(TFloatField, TField)
QX_FIELD_CLASS(TCurrencyField, TFloatField)
QX_FIELD_CLASS(TBCDField, TField)
QX_FIELD_CLASS(TBooleanField, TField)
QX_FIELD_CLASS(TDateTimeField, TField)
QX_FIELD_CLASS(TDateField, TDateTimeField)
QX_FIELD_CLASS(TTimeField, TDateTimeField)
QX_FIELD_CLASS(TBinaryField, TField)
QX_FIELD_CLASS(TBytesField, TBinaryField)
QX_FIELD_CLASS(TVarBytesField, TBinaryField)
QX_FIELD_CLASS(TBlobField, TField)
QX_FIELD_CLASS(TMemoField, TBlobField)
QX_FIELD_CLASS(TWideMemoField, TMemoField)

#undef QX_FIELD_CLASS

const TClassInfo* DefaultFieldClass(TFieldType fieldType) {
  // Types not listed get nullptr. ftVariant gets the base TField, which keeps a value in its
  // nearest Variant form.
  switch (fieldType) {
    case ftString: case ftFixedChar: case ftGuid: return &TStringField::StaticClassInfo();
    case ftWideString: case ftFixedWideChar: return &TWideStringField::StaticClassInfo();
    case ftSmallint: return &TSmallintField::StaticClassInfo();
    case ftInteger: return &TIntegerField::StaticClassInfo();
    case ftWord: return &TWordField::StaticClassInfo();
    case ftAutoInc: return &TAutoIncField::StaticClassInfo();
    case ftLargeint: return &TLargeintField::StaticClassInfo();
    case ftFloat: return &TFloatField::StaticClassInfo();
    case ftCurrency: return &TCurrencyField::StaticClassInfo();
    case ftBCD: case ftFMTBcd: return &TBCDField::StaticClassInfo();
    case ftBoolean: return &TBooleanField::StaticClassInfo();
    case ftDate: return &TDateField::StaticClassInfo();
    case ftTime: return &TTimeField::StaticClassInfo();
    case ftDateTime: case ftTimeStamp: return &TDateTimeField::StaticClassInfo();
    case ftBytes: return &TBytesField::StaticClassInfo();
    case ftVarBytes: return &TVarBytesField::StaticClassInfo();
    case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob: case ftParadoxOle: case ftDBaseOle:
      return &TBlobField::StaticClassInfo();
    case ftMemo: case ftFmtMemo: case ftOraClob: return &TMemoField::StaticClassInfo();
    case ftWideMemo: return &TWideMemoField::StaticClassInfo();
    case ftVariant: return &TField::StaticClassInfo();
    default: return nullptr;
  }
}

void TStringField::CheckTypeSize(int32_t size) const {
  // Size 0 is allowed, and KeepsEvery and ConvertValue treat it as unlimited.
  if (size < 0) DatabaseError("Invalid field size");
}

bool TStringField::KeepsEvery(const TStoredValues& values) const {
  return values.Kind == TStoredValues::svText && (Size() <= 0 || values.Length <= Size());
}

Variant TStringField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  std::string text = value.AsString();
  // For example, with size 5, "abcdefg" is stored as "abcde".
  if (Size() > 0 && text.size() > static_cast<size_t>(Size())) text.resize(static_cast<size_t>(Size()));
  return text;
}

Variant TWideStringField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  std::u16string text = value.AsWideString();
  // The limit counts UTF-16 code units, not bytes.
  if (Size() > 0 && text.size() > static_cast<size_t>(Size())) text.resize(static_cast<size_t>(Size()));
  return text;
}

bool TIntegerField::KeepsEvery(const TStoredValues& values) const {
  return values.Kind == TStoredValues::svWhole && values.Low >= MinRange() && values.High <= MaxRange();
}

Variant TIntegerField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  int64_t number;
  // Text is parsed as a 32-bit integer; empty text clears the field instead of failing.
  if (IsText(value)) {
    const std::string text = value.AsString();
    if (text.empty()) return Variant::Null();
    const std::optional<int32_t> parsed = TryStrToInt(text);
    if (!parsed) DatabaseError(Format("'%s' is not a valid integer value for field '%s'", {text, DisplayName()}));
    number = *parsed;
  } else {
    number = value.AsInt64();
  }
  // The range comes from the virtual MinRange and MaxRange. For example, a TSmallintField given
  // 40000 fails with "The allowed range is -32768 to 32767".
  if (number < MinRange() || number > MaxRange()) {
    const double shown = static_cast<double>(number), low = static_cast<double>(MinRange()),
                 high = static_cast<double>(MaxRange());
    DatabaseError(Format("%g is not a valid value for field '%s'. The allowed range is %g to %g",
                         {shown, DisplayName(), low, high}));
  }
  // Stored is reached only after the range check, so its cast to int32_t does not overflow for any
  // of the ranges shown.
  return Stored(number);
}

Variant TLargeintField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  if (!IsText(value)) return value.AsInt64();
  const std::string text = value.AsString();
  if (text.empty()) return Variant::Null();
  return StrToInt64(text);
}

Variant TFloatField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  if (!IsText(value)) return value.AsFloat();
  const std::string text = value.AsString();
  if (text.empty()) return Variant::Null();
  const std::optional<double> parsed = TryStrToFloat(text);
  if (!parsed)
    DatabaseError(Format("'%s' is not a valid floating point value for field '%s'", {text, DisplayName()}));
  return *parsed;
}

std::string TFloatField::GetText(bool) const { return IsNull() ? std::string() : FloatToStr(AsFloat()); }

std::string TCurrencyField::GetText(bool) const {
  // A value of 3.5 shows as "3.50".
  return IsNull() ? std::string() : Format("%.2f", {AsFloat()});
}

void TBCDField::CheckTypeSize(int32_t size) const {
  // The size counts decimals, from 0 to 32.
  if (size < 0 || size > 32) DatabaseError("Invalid field size");
}

Variant TBCDField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  if (!IsText(value)) return value.AsCurrency();
  const std::string text = value.AsString();
  if (text.empty()) return Variant::Null();
  const std::optional<double> parsed = TryStrToFloat(text);
  if (!parsed)
    DatabaseError(Format("'%s' is not a valid floating point value for field '%s'", {text, DisplayName()}));
  // The text is parsed as a double first and then turned into Currency.
  return Variant(*parsed).AsCurrency();
}

std::string TBCDField::GetText(bool) const { return IsNull() ? std::string() : CurrToStr(AsCurrency()); }

Variant TBooleanField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  if (!IsText(value)) return value.AsBoolean();
  const std::string text = value.AsString();
  if (text.empty()) return Variant::Null();
  // A leading part of a text value is enough; "False" is asked first.
  for (const bool answer : {false, true}) {
    const std::string_view name = answer ? "True" : "False";
    // The name is cut to the text's length before comparing. So "f" is compared with "F" and "tr"
    // with "Tr", both with case ignored. A text longer than the name, like "Falsey", meets the
    // whole name and does not match.
    if (SameText(text, name.substr(0, text.size()))) return answer;
  }
  DatabaseError(Format("'%s' is not a valid boolean value for field '%s'", {text, DisplayName()}));
}

std::string TBooleanField::GetText(bool) const {
  return IsNull() ? std::string() : (AsBoolean() ? "True" : "False");
}

Variant TDateTimeField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  // Non-text values go through the virtual Stored, so date fields drop the time and time fields
  // drop the day.
  if (!IsText(value)) return Variant::FromDate(Stored(value.AsDateTime()));
  const std::string text = value.AsString();
  if (text.empty()) return Variant::Null();
  return Variant::FromDate(Stored(Parse(text)));
}

TDateTime TDateTimeField::Parse(const std::string& text) const {
  // A date with an optional time is tried first, then a time alone. A time alone gives a value
  // below one day.
  if (auto v = ScanAll<Scanner>(text, ScanDate, ScanTime)) return *v;
  if (auto v = ScanAll<Scanner>(text, ScanTime)) return *v;
  ConvertError("date and time", text);
}

std::string TDateTimeField::GetText(bool) const { return IsNull() ? std::string() : DateTimeToStr(AsDateTime()); }

TDateTime TDateField::Stored(TDateTime value) const {
  // Only the calendar day is kept; the time is dropped.
  return SplitDateTime(value).day;
}

TDateTime TDateField::Parse(const std::string& text) const {
  if (auto v = ScanAll<Scanner>(text, ScanDate)) return *v;
  ConvertError("date", text);
}

std::string TDateField::GetText(bool) const {
  return IsNull() ? std::string() : FormatDateTime(ShortDateFormat, AsDateTime());
}

TDateTime TTimeField::Stored(TDateTime value) const {
  if (!std::isfinite(value)) return std::numeric_limits<double>::quiet_NaN();  // no time of day
  // The time becomes a fraction of a day. For example, 12:00 is 43,200,000 ms and gives 0.5.
  return SplitDateTime(value).millisecond / double{MSecsPerDay};
}

TDateTime TTimeField::Parse(const std::string& text) const {
  if (auto v = ScanAll<Scanner>(text, ScanTime)) return *v;
  ConvertError("time", text);
}

std::string TTimeField::GetText(bool) const {
  return IsNull() ? std::string() : FormatDateTime(LongTimeFormat, AsDateTime());
}

void TBinaryField::CheckTypeSize(int32_t size) const {
  if (size <= 0) DatabaseError("Invalid field size");
}

std::string TBinaryField::GetText(bool) const {
  std::string name = ClassName();
  // Drops the leading "T" and the trailing "Field" of the class name. For example, TBytesField
  // shows "(Bytes)" and TVarBytesField shows "(VarBytes)".
  return "(" + name.substr(1, name.size() - 6) + ")";
}

Variant TBytesField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
  // The result has exactly Size bytes. With size 4, "ab" becomes "ab\0\0" and "abcdef" becomes
  // "abcd".
  bytes.resize(static_cast<size_t>(Size()), '\0');
  return Variant::ByteArray(std::move(bytes));
}

Variant TVarBytesField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
  // Shorter values stay as they are; only longer ones are cut.
  if (bytes.size() > static_cast<size_t>(Size())) bytes.resize(static_cast<size_t>(Size()));
  return Variant::ByteArray(std::move(bytes));
}

void TBlobField::CheckTypeSize(int32_t size) const {
  if (size < 0) DatabaseError("Invalid field size");
}

std::string TBlobField::ValueBytes(const Variant& value) const {
  if (IsNothing(value)) return {};
  return value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
}

Variant TBlobField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  // Goes through the virtual ValueBytes and BytesValue, so the stored kind matches what the
  // field's blob stream produces.
  return BytesValue(ValueBytes(value));
}

// Reads the value by saving it through a bmRead blob stream into a string stream, so it gets the
// same bytes any stream reader gets.
std::string TBlobField::AsString() const {
  TStringStream text;
  SaveToStream(text);
  return text.DataString();
}

void TBlobField::LoadFromStream(TStream& stream) {
  // Whatever this stream does with the copied bytes, it does when blob is freed at the end of this
  // method.
  const std::unique_ptr<TStream> blob = DataSet().CreateBlobStream(*this, bmWrite);
  blob->CopyFrom(stream, 0);
}

void TBlobField::SaveToStream(TStream& stream) const {
  const std::unique_ptr<TStream> blob = DataSet().CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
  // An empty value copies nothing and leaves the target stream as it was.
  if (blob->GetSize() > 0) stream.CopyFrom(*blob, 0);
}

std::string TBlobField::ClassDescription() const {
  std::string name = ClassName();
  name = name.substr(1, name.size() - 6);
  // The name is upper-cased when the field has a value. For example, a TMemoField shows "(Memo)"
  // when null and "(MEMO)" otherwise.
  return "(" + (IsNull() ? name : UpperCase(name)) + ")";
}

std::string TBlobField::GetText(bool) const { return ClassDescription(); }

Variant TMemoField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  // A byte array becomes a text Variant holding the same bytes.
  return value.VarType() == (varArray | varByte) ? Variant(value.Bytes()) : Variant(value.AsString());
}

std::string TMemoField::GetText(bool displayText) const {
  // Grids and other displays get the class description; editing gets the text itself.
  return displayText ? ClassDescription() : AsString();
}

std::string TWideMemoField::AsString() const { return WideToAnsi(AsWideString()); }

std::string TWideMemoField::ValueBytes(const Variant& value) const {
  if (IsNothing(value)) return {};
  std::string bytes;
  for (const char16_t c : value.AsWideString()) {
    // Each character becomes its low byte and then its high byte, so 'A' (0x0041) gives 0x41,
    // 0x00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

Variant TWideMemoField::BytesValue(std::string bytes) const {
  std::u16string text;
  // Bytes are read in pairs, low byte first; an odd final byte adds no character.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  return text;
}

Variant TWideMemoField::ConvertValue(const Variant& value) const {
  if (IsNothing(value)) return Variant::Null();
  return value.AsWideString();
}

}  // namespace qx
