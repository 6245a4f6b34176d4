/*
 * Implements XmlValue, a tagged union that holds a number, or bytes kept inline (up to 24), on the
 * heap or borrowed. It also implements the free conversions of such values to text and to the
 * platform's Variant. Copies always own their bytes, while moves hand over whatever storage the
 * source had. Date text is parsed here with a tolerant hand-written reader. A process-wide atomic
 * hook maps encoding names to code pages.
 */
#include "XmlValue.h"

#include <atomic>
#include <cstring>

#include "XmlBase64.h"
#include "platform/text/CodePages.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// The hook starts as EncodingCodePage and is swapped only through SetEncodingHook. Being atomic,
// it can be read from any thread while another thread sets it.
std::atomic<TEncodingHook> gEncodingHook{&EncodingCodePage};

}  // namespace

XmlValue::XmlValue(const XmlValue& other) : XmlValue() {
  CopyFrom(other);
}

XmlValue& XmlValue::operator=(const XmlValue& other) {
  if (this != &other) {
    // The copy is built before anything is released, so if allocating its bytes throws, this value
    // is left unchanged.
    XmlValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

XmlValue& XmlValue::operator=(XmlValue&& other) noexcept {
  if (this != &other) {
    // Frees this value's own heap bytes first, then takes the other value's union bit for bit.
    // Resetting the other value to empty with size 0 stops its destructor from freeing bytes that
    // now belong to this one.
    Release();
    number_ = other.number_;
    type_ = other.type_;
    inlineSize_ = other.inlineSize_;
    other.type_ = varEmpty;
    other.inlineSize_ = 0;
  }
  return *this;
}

void XmlValue::CopyFrom(const XmlValue& other) {
  // Heap and borrowed bytes are copied into storage this value owns. WithBytes places them inline
  // when there are 24 or fewer, so a borrowed 10-byte string becomes an inline copy.
  if (other.inlineSize_ == kOnHeap || other.inlineSize_ == kBorrowed) {
    *this = WithBytes(other.type_, other.Stored());
  } else {
    // Numbers and inline bytes live entirely in the union, so copying the union and size
    // reproduces the value exactly.
    number_ = other.number_;
    type_ = other.type_;
    inlineSize_ = other.inlineSize_;
  }
}

std::string_view XmlValue::Stored() const {
  if (inlineSize_ == kOnHeap || inlineSize_ == kBorrowed) return {number_.heap.data, number_.heap.size};
  // For numeric types inlineSize_ is 0, so this gives an empty view rather than the number's
  // bytes.
  return {number_.bytes, inlineSize_};
}

void XmlValue::AssignHeapBytes(std::string_view bytes) {
  // Callers only reach this after Release, and only for more than kInlineBytes bytes.
  char* data = new char[bytes.size()];
  std::memcpy(data, bytes.data(), bytes.size());
  number_.heap.data = data;
  number_.heap.size = bytes.size();
  inlineSize_ = kOnHeap;
}

XmlValue XmlValue::Wide(std::u16string_view text) {
  // Each UTF-16 unit is stored as two raw bytes, so a six-unit string takes 12 bytes and stays
  // inline.
  return WithBytes(varOleStr, {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)});
}

XmlValue XmlValue::Integer(uint16_t type, int64_t value) {
  XmlValue v;
  v.type_ = type;
  switch (type) {
    case varSmallint:
    case varBoolean:
      // Each case sign- or zero-extends through the type's width. For example, varShortInt 255
      // becomes int8 -1, and varByte -1 becomes 255. Other codes, such as varInt64 and
      // varCurrency, keep the full 64 bits.
      value = static_cast<int16_t>(value);
      break;
    case varInteger:
      value = static_cast<int32_t>(value);
      break;
    case varShortInt:
      value = static_cast<int8_t>(value);
      break;
    case varByte:
      value = static_cast<uint8_t>(value);
      break;
    case varWord:
      value = static_cast<uint16_t>(value);
      break;
    case varLongWord:
      value = static_cast<uint32_t>(value);
      break;
    default:
      break;
  }
  v.number_.integer = value;
  return v;
}

XmlValue XmlValue::Single(float value) {
  XmlValue v;
  v.type_ = varSingle;
  v.number_.single = value;
  return v;
}

XmlValue XmlValue::Double(double value) {
  XmlValue v;
  v.type_ = varDouble;
  v.number_.real = value;
  return v;
}

XmlValue XmlValue::DateTime(TDateTime value) {
  // The date shares the double payload; only the type code differs.
  XmlValue v = Double(value);
  v.type_ = varDate;
  return v;
}

XmlValue XmlValue::Curr(Currency value) {
  XmlValue v;
  v.type_ = varCurrency;
  v.number_.integer = value.scaled;
  return v;
}

XmlValue XmlValue::OfType(uint16_t type) {
  XmlValue v;
  v.type_ = type;
  return v;
}

double XmlValue::AsDouble() const {
  // A single is widened to double; date and double are read from the same field.
  return type_ == varSingle ? number_.single : number_.real;
}

std::u16string XmlValue::AsWide() const {
  const std::string_view bytes = Stored();
  // The length is the byte count halved, so an odd trailing byte is dropped.
  std::u16string wide(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
  return wide;
}

bool operator==(const XmlValue& a, const XmlValue& b) {
  // Values of different type codes are never equal, even with the same bytes, such as a string and
  // a byte array both holding "x".
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case varString:
    case XmlValue::varByteArray:
    case varOleStr:
      return a.Stored() == b.Stored();
    case varSingle:
      return a.number_.single == b.number_.single;
    case varDouble:
    case varDate:
      return a.number_.real == b.number_.real;
    default:
      // Empty, null, integers, Booleans and currency compare by their 64-bit field, which the
      // constructors set to 0 when there is no payload.
      return a.number_.integer == b.number_.integer;
  }
}

std::string XmlValueToStr(const XmlValue& value, uint16_t codePage) {
  try {
    switch (value.Type()) {
      case varNull:
        // Null has its own marker text here, whereas XmlVarToStr turns null into "".
        return "{{null}}";
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        return std::to_string(value.AsInteger());
      case varSingle:
      case varDouble:
        return XmlFloatToStr(value.AsDouble());
      case varCurrency:
        // The currency's scaled integer is rebuilt into a Currency; for example, 125000 prints as
        // "12.5".
        return XmlCurrToStr(Currency{value.AsInteger()});
      case varDate:
        return XmlDateTimeToStr(value.AsDouble());
      case varOleStr:
        return WideToCodePage(value.AsWide(), codePage);
      case varBoolean:
        // Any nonzero word prints "1", so Integer(varBoolean, 1) and Boolean(true), stored as -1,
        // give the same text.
        return value.AsBoolean() ? "1" : "0";
      case varString:
        return std::string(value.AsString());
      case XmlValue::varByteArray:
        // A line length of 0 asks for Base64 text with no line breaks.
        return BinaryToBase64(value.AsString().data(), static_cast<int32_t>(value.AsString().size()), 0);
      default:
        return XmlVarToStr(value);
    }
  } catch (...) {
    // Any failure, such as an unknown code page for a wide string or a type the variant path
    // cannot take, becomes this marker instead of propagating.
    return "*** ERROR !!! ***";
  }
}

Variant XmlValueToVariant(const XmlValue& value) {
  switch (value.Type()) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint:
      // The casts give each Variant the width of its type code, because AsInteger always returns
      // 64 bits.
      return Variant(static_cast<int16_t>(value.AsInteger()));
    case varInteger:
      return Variant(static_cast<int32_t>(value.AsInteger()));
    case varShortInt:
      return Variant(static_cast<int8_t>(value.AsInteger()));
    case varByte:
      return Variant(static_cast<uint8_t>(value.AsInteger()));
    case varWord:
      return Variant(static_cast<uint16_t>(value.AsInteger()));
    case varLongWord:
      return Variant(static_cast<uint32_t>(value.AsInteger()));
    case varInt64:
      return Variant(value.AsInteger());
    case varSingle:
      return Variant(value.AsSingle());
    case varDouble:
      return Variant(value.AsDouble());
    case varCurrency:
      return Variant(Currency{value.AsInteger()});
    case varDate:
      return Variant::FromDate(value.AsDouble());
    case varOleStr:
      return Variant(value.AsWide());
    case varBoolean:
      return Variant(value.AsBoolean());
    case varString:
      return Variant(std::string(value.AsString()));
    case XmlValue::varByteArray:
      return Variant::ByteArray(std::string(value.AsString()));
    default:
      // Type codes without a case, such as those made through OfType, throw; XmlValueToStr catches
      // this and gives its marker text.
      throw EVariantTypeCastError("Could not convert variant of type (%s) into type (%s)",
                                  {VarTypeName(value.Type()), "Variant"});
  }
}

std::string XmlVarToStr(const XmlValue& value) {
  return VarToStr(XmlValueToVariant(value));
}

std::string XmlFloatToStr(double value) {
  return FloatToStr(value);
}

std::string XmlCurrToStr(Currency value) {
  return CurrToStr(value);
}

std::string XmlDateTimeToStr(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  // Only whole seconds are written, so 13:45:00.250 becomes "13:45:00"; the %.4d width pads year 1
  // to "0001".
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", {p.year, p.month, p.day, p.hour, p.minute, p.second});
}

double XmlStrToFloat(std::string_view text) {
  return StrToFloat(text);
}

TDateTime XmlStrToDateTime(std::string_view text) {
  size_t pos = 0;
  // The run of digits at the position (none: 0), then the separator: past it
  // when it is there, else to the end, so that every later number is 0.
  const auto number = [&](char separator) {
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the value reaches 100000 are still consumed but not added, so a long run
      // cannot overflow int.
      if (value < 100000) value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos < text.size() && text[pos] == separator)
      ++pos;
    else
      pos = text.size();
    return value;
  };
  const int year = number('-');
  const int month = number('-');
  // With no year the text restarts, so "T13:45:00" reads an empty day before 'T', then hour 13,
  // minute 45 and second 0.
  if (year == 0) pos = 0;
  const int day = number('T');
  const int hour = number(':');
  const int minute = number(':');
  const int second = number('.');
  // The millisecond ends at '-', so in "…07.250-03:00" the zone that follows is never read.
  const int millisecond = number('-');
  const TDateTime time = EncodeTime(hour, minute, second, millisecond);
  // An empty text reaches here with every part 0 and gives EncodeTime(0, 0, 0, 0). In "2010-05-31
  // 13:45" the space ends the day field, so the time is 0 and the result is the date alone.
  if (year == 0) return time;
  return ComposeDateTime(EncodeDate(year, month, day), time);
}

uint16_t EncodingCodePage(std::string_view encodingName) {
  static constexpr std::pair<std::string_view, uint16_t> kEncodings[] = {
      {"UTF-8", 65001}, {"Windows-1251", 1251}, {"IBM866", 866}, {"CP866", 866}};
  for (const auto& [name, codePage] : kEncodings)
    if (SameText(encodingName, name)) return codePage;
  return 0;
}

TEncodingHook EncodingHook() {
  // The acquire load pairs with the release store in SetEncodingHook.
  return gEncodingHook.load(std::memory_order_acquire);
}

void SetEncodingHook(TEncodingHook hook) {
  gEncodingHook.store(hook, std::memory_order_release);
}

}  // namespace qx
