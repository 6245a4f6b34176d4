// Variant: one self-describing value, typed by the OLE Automation type codes.
//
// The system passes variants as locate keys, as values of variant properties
// and of dataset fields, and (with two codes of its own) as XML values. A
// Variant is a value type: copies are independent (array contents are shared
// but never changed in place). Conversions follow the platform's rules and
// raise EVariantTypeCastError "Could not convert variant of type (%s) into
// type (%s)" when a value has no form of the asked type. Float texts use the
// fixed decimal separator ".". No locking: a Variant belongs to its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DateTime.h"
#include "platform/classes/Exceptions.h"
#include "platform/classes/Interfaced.h"
#include "VarRec.h"

namespace qx {

// OLE Automation type codes, and the platform's own 8-bit string code.
enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varString = 0x0100,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
  varByRef = 0x4000,
};


class Variant {
 public:
  // Unassigned (varEmpty).
  Variant() = default;
  Variant(int8_t v) : type_(varShortInt), value_(int64_t{v}) {}
  Variant(uint8_t v) : type_(varByte), value_(int64_t{v}) {}
  Variant(int16_t v) : type_(varSmallint), value_(int64_t{v}) {}
  Variant(uint16_t v) : type_(varWord), value_(int64_t{v}) {}
  Variant(int32_t v) : type_(varInteger), value_(int64_t{v}) {}
  Variant(uint32_t v) : type_(varLongWord), value_(int64_t{v}) {}
  Variant(int64_t v) : type_(varInt64), value_(v) {}
  Variant(bool v) : type_(varBoolean), value_(int64_t{v ? -1 : 0}) {}
  Variant(float v) : type_(varSingle), value_(double{v}) {}
  Variant(double v) : type_(varDouble), value_(v) {}
  Variant(Currency v) : type_(varCurrency), value_(v.scaled) {}
  Variant(std::string v) : type_(varString), value_(std::move(v)) {}
  Variant(const char* v) : Variant(std::string(v)) {}
  Variant(std::u16string v) : type_(varOleStr), value_(std::move(v)) {}
  Variant(const char16_t* v) : Variant(std::u16string(v)) {}

  static Variant Null();
  static Variant FromDate(TDateTime value);
  static Variant FromError(int32_t code);
  static Variant FromInterface(Ref<IInterface> value);
  // A one-dimensional array with lower bound 0 of varVariant elements
  // (VarArrayOf).
  static Variant ArrayOf(std::vector<Variant> items);
  // An array of bytes with lower bound 0 (varArray | varByte).
  static Variant ByteArray(std::string bytes);

  TVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsArray() const { return (type_ & varArray) != 0; }

  // Conversions, raising EVariantTypeCastError. Empty converts to 0, "" or
  // false; Null converts to nothing. Floats become integers by rounding half
  // to even; Booleans are -1 and 0 as numbers; strings are parsed.
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  std::string AsString() const;
  std::u16string AsWideString() const;
  Ref<IInterface> AsInterface() const;

  // Arrays: the highest index (-1 for an empty array); an element (a byte
  // array's elements are varByte values); a byte array's bytes. Raise
  // EVariantError on a value that is not such an array or an index outside it.
  int32_t ArrayHighBound() const;
  Variant Element(int32_t index) const;
  const std::string& Bytes() const;
  // The stored text of a varString value and the stored units of a varOleStr
  // value, without a copy. REQUIRES: a value of that type.
  const std::string& StringRef() const { return std::get<std::string>(value_); }
  const std::u16string& WideStringRef() const { return std::get<std::u16string>(value_); }

  // Same type code and same value.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Items = std::shared_ptr<const std::vector<Variant>>;
  using Storage =
      std::variant<std::monostate, int64_t, double, std::string, std::u16string, Ref<IInterface>, Items>;
  Variant(TVarType type, Storage value) : type_(type), value_(std::move(value)) {}
  [[noreturn]] void CastError(TVarType target) const;
  bool IsIntegerType() const;
  std::optional<int64_t> ToInt64() const;

  TVarType type_ = varEmpty;
  Storage value_;
};

// The type's name as the platform spells it in messages ("Integer", "OleStr",
// "Array Byte"); an unknown code as "$XXXX".
std::string VarTypeName(uint16_t type);

// The value's text; Empty and Null give "". Raises for values without a text.
std::string VarToStr(const Variant& value);

// The platform's equality of two variants (the "=" of variants): Null equals
// only Null; two texts compare as texts (case matters); a text and Empty
// compare as texts; a Boolean and anything compare as Booleans; integers
// compare exactly; other numbers, dates and texts beside numbers compare as
// doubles; arrays compare element by element. Raises
// EVariantTypeCastError when one side has no form of the other's kind
// ("abc" beside 5).
bool VarSameValue(const Variant& a, const Variant& b);

}  // namespace qx
