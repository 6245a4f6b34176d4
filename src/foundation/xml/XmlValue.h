// Values of the XML library: the typed value kept for attributes, element
// values and text nodes, its text forms, and the mapping from an encoding
// name to a code page.
//
// An `XmlValue` carries an OLE Automation variant type code with its payload,
// plus two codes of the library's own: 256 for an 8-bit string and 0x2011
// for an array of bytes. It is a plain value type of 32 bytes that keeps short
// strings inside itself: copies are independent and a value belongs to one
// thread at a time. The free functions are pure and
// safe from any thread; the encoding hook is a process setting made at start-up.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/xml/XmlShortCopy.h"
#include "platform/text/DateTime.h"
#include "platform/classes/Exceptions.h"
#include "platform/text/VarRec.h"
#include "platform/text/Variant.h"

namespace qx {

// Every failure inside the XML library.
QX_DECLARE_EXCEPTION(XmlLibException, Exception);

class XmlValue {
 public:
  // The type codes are the platform's variant codes (TVarType), plus the
  // library's own code for a byte array.
  static constexpr uint16_t varByteArray = varArray | varByte;

  // The empty value (type 0).
  XmlValue() : type_(varEmpty), inlineSize_(0) { number_.integer = 0; }
  XmlValue(const XmlValue& other);
  XmlValue(XmlValue&& other) noexcept
      : number_(other.number_), type_(other.type_), inlineSize_(other.inlineSize_) {
    other.type_ = varEmpty;
    other.inlineSize_ = 0;
  }
  XmlValue& operator=(const XmlValue& other);
  XmlValue& operator=(XmlValue&& other) noexcept;
  ~XmlValue() { Release(); }

  static XmlValue Null() { return OfType(varNull); }
  static XmlValue String(std::string_view text) { return WithBytes(varString, text); }
  static XmlValue Wide(std::u16string_view text);
  static XmlValue Bytes(std::string_view bytes) { return WithBytes(varByteArray, bytes); }
  static XmlValue Boolean(bool value) { return Integer(varBoolean, value ? -1 : 0); }
  // An integer of one of the integer codes (2, 3, 16 to 20) or a Boolean's
  // 16-bit word (11); the value is cut to the type's width and signedness.
  static XmlValue Integer(uint16_t type, int64_t value);
  static XmlValue Single(float value);
  static XmlValue Double(double value);
  static XmlValue DateTime(TDateTime value);
  static XmlValue Curr(Currency value);
  // A value of any type code without a payload: the empty and null values,
  // or a code outside the table above, which text output cannot convert.
  static XmlValue OfType(uint16_t type);

  // Makes this value a string or byte array of that type code in place
  // (varString, varOleStr with UTF-16 bytes, or varByteArray).
  void AssignBytes(uint16_t type, std::string_view bytes) {
    Release();
    type_ = type;
    if (bytes.size() <= kInlineBytes) {
      CopyShort(number_.bytes, bytes.data(), bytes.size());
      inlineSize_ = static_cast<uint8_t>(bytes.size());
    } else {
      AssignHeapBytes(bytes);
    }
  }

  // Makes this value a string or byte array of that type code whose bytes
  // stay where they are, in memory the value does not own (a load's arena,
  // XmlArena.h): a copy takes bytes of its own. REQUIRES: the bytes outlive
  // the value and every value moved from it.
  void AssignBorrowedBytes(uint16_t type, std::string_view bytes) {
    Release();
    type_ = type;
    number_.heap.data = const_cast<char*>(bytes.data());
    number_.heap.size = bytes.size();
    inlineSize_ = kBorrowed;
  }

  uint16_t Type() const { return type_; }
  // Whether the value keeps its bytes in memory of its own (a long string
  // or byte array); the others need no destructor.
  bool OwnsMemory() const { return inlineSize_ == kOnHeap; }
  bool IsEmpty() const { return type_ == varEmpty; }

  // Payload accessors; each REQUIRES a matching type.
  int64_t AsInteger() const { return number_.integer; }  // integer codes, Boolean, currency (scaled)
  double AsDouble() const;                               // single, double, date
  float AsSingle() const { return number_.single; }
  bool AsBoolean() const { return number_.integer != 0; }
  // An 8-bit string's or a byte array's bytes; valid while the value lives
  // unchanged.
  std::string_view AsString() const { return Stored(); }
  std::u16string AsWide() const;

  friend bool operator==(const XmlValue& a, const XmlValue& b);

  // Bytes up to this many are kept inside the value, longer ones on the heap.
  static constexpr size_t kInlineBytes = 24;

 private:
  static constexpr uint8_t kOnHeap = 0xFF;
  static constexpr uint8_t kBorrowed = 0xFE;

  static XmlValue WithBytes(uint16_t type, std::string_view bytes) {
    XmlValue v;
    v.AssignBytes(type, bytes);
    return v;
  }
  void AssignHeapBytes(std::string_view bytes);
  static_assert(kInlineBytes <= 32, "CopyShort moves at most 32 bytes");
  std::string_view Stored() const;
  void Release() {
    if (inlineSize_ == kOnHeap) delete[] number_.heap.data;
    inlineSize_ = 0;
  }
  void CopyFrom(const XmlValue& other);

  // A number, or the bytes of a string, a byte array or a wide string's
  // UTF-16 units (inline, or on the heap).
  union {
    int64_t integer;
    double real;
    float single;
    struct {
      char* data;
      size_t size;
    } heap;
    char bytes[kInlineBytes];
  } number_;
  uint16_t type_;
  uint8_t inlineSize_;  // the inline byte count, kOnHeap or kBorrowed
};

// The value's text for output and for a node's text. Never raises: a value it
// cannot convert gives "*** ERROR !!! ***". Wide strings are written in
// `codePage` (65001: UTF-8; 0: the ANSI code page; a single-byte page: one
// byte per UTF-16 unit).
std::string XmlValueToStr(const XmlValue& value, uint16_t codePage);

// The value as the platform's variant (a byte array becomes an array of
// bytes). Raises EVariantTypeCastError for a type code the platform has no
// variant of.
Variant XmlValueToVariant(const XmlValue& value);

// The platform's variant-to-text conversion of the value (VarToStr): empty
// and null give "", a wide string its text in the ANSI code page. Raises
// EVariantTypeCastError for values without a text (byte arrays, unknown
// codes).
std::string XmlVarToStr(const XmlValue& value);

// Number and date texts, always with "." as the decimal separator.
std::string XmlFloatToStr(double value);
std::string XmlCurrToStr(Currency value);
// "yyyy-mm-ddThh:nn:ss" (no fraction, no zone).
std::string XmlDateTimeToStr(TDateTime value);
// Raise EConvertError for text they cannot read. XmlStrToDateTime reads
// "yyyy-mm-ddThh:nn:ss.zzz" and its leading parts; a text without a year
// ("T13:45:00") is a time of day.
double XmlStrToFloat(std::string_view text);
TDateTime XmlStrToDateTime(std::string_view text);

// The code page of an encoding name, case ignored: "UTF-8" 65001,
// "Windows-1251" 1251, "IBM866" and "CP866" 866, anything else 0.
uint16_t EncodingCodePage(std::string_view encodingName);

// The replaceable mapping from encoding name to code page that documents and
// the parser use; EncodingCodePage unless replaced. Set at start-up, read
// from any thread.
using TEncodingHook = uint16_t (*)(std::string_view encodingName);
TEncodingHook EncodingHook();
void SetEncodingHook(TEncodingHook hook);

}  // namespace qx
