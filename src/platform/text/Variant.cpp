/*
 * Implements Variant's factories and conversions. Each As* method switches on the stored type code
 * and reads the std::variant alternative that code implies: every integer width, Booleans and
 * error codes are kept as int64_t, floats and dates as double, and currency as its scaled int64_t.
 * ToInt64 is the shared path for AsInteger and AsInt64. AsFloat underlies AsBoolean for non-texts,
 * AsCurrency and AsDateTime, and those three re-raise its cast error under their own target name.
 * Every failed conversion ends in CastError, which names both types through VarTypeName.
 * VarSameValue picks a comparison kind from both sides' type codes before it converts anything.
 */
#include "Variant.h"

#include <cmath>
#include <limits>

#include "Format.h"
#include "StrUtils.h"

namespace qx {
namespace {

// Maps a scalar type code to the name used in messages; array codes are named by VarTypeName from
// their element code.
struct TypeName {
  uint16_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {varEmpty, "Empty"},       {varNull, "Null"},         {varSmallint, "Smallint"}, {varInteger, "Integer"},
    {varSingle, "Single"},     {varDouble, "Double"},     {varCurrency, "Currency"}, {varDate, "Date"},
    {varOleStr, "OleStr"},     {varDispatch, "Dispatch"}, {varError, "Error"},       {varBoolean, "Boolean"},
    {varVariant, "Variant"},   {varUnknown, "Unknown"},   {varShortInt, "ShortInt"}, {varByte, "Byte"},
    {varWord, "Word"},         {varLongWord, "LongWord"}, {varInt64, "Int64"},       {varString, "String"},
};

// Rounds half to even into 64 bits; nothing when out of range.
std::optional<int64_t> RoundToInt64(double v) {
  const double r = std::nearbyint(v);
  // The negated test also rejects NaN, since every comparison with NaN is false. The upper bound
  // is exclusive because 2^63 does not fit in an int64_t.
  if (!(r >= -0x1p63 && r < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(r);
}

// A currency amount rounded half to even to a whole number.
int64_t RoundCurrency(int64_t scaled) {
  int64_t whole = scaled / 10000;
  const int64_t rest = scaled % 10000;  // same sign as scaled
  const int64_t half = rest < 0 ? -rest : rest;
  // C++ division truncates toward zero. For 35000, whole is 3 and rest is 5000, a tie on an odd
  // number, so the result is 4. For -25000, whole is -2 and half is 5000, a tie on an even number,
  // so the result stays -2.
  if (half > 5000 || (half == 5000 && whole % 2 != 0)) whole += rest < 0 ? -1 : 1;
  return whole;
}

}  // namespace

Variant Variant::Null() { return Variant(varNull, std::monostate{}); }
Variant Variant::FromDate(TDateTime value) { return Variant(varDate, value); }
// The code is stored as int64_t, which is why IsIntegerType counts varError as an integer for
// numeric conversions.
Variant Variant::FromError(int32_t code) { return Variant(varError, int64_t{code}); }
Variant Variant::FromInterface(Ref<IInterface> value) { return Variant(varUnknown, std::move(value)); }

Variant Variant::ArrayOf(std::vector<Variant> items) {
  // The elements sit behind a shared pointer to a const vector, so copies of the Variant share
  // them and nothing can change them in place.
  return Variant(static_cast<TVarType>(varArray | varVariant),
                 std::make_shared<const std::vector<Variant>>(std::move(items)));
}

Variant Variant::ByteArray(std::string bytes) {
  // The bytes use the same std::string alternative as varString values; only the type code tells
  // the two apart.
  return Variant(static_cast<TVarType>(varArray | varByte), std::move(bytes));
}

// CastError is declared noreturn, which lets the As* methods end in a call to it without a return
// statement.
void Variant::CastError(TVarType target) const {
  throw EVariantTypeCastError("Could not convert variant of type (%s) into type (%s)",
                              {VarTypeName(type_), VarTypeName(target)});
}

bool Variant::IsIntegerType() const {
  switch (type_) {
    // Booleans, stored as -1 or 0, and error codes count here because they share the int64_t
    // alternative.
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varBoolean: case varError:
      return true;
    default:
      return false;
  }
}

std::optional<int64_t> Variant::ToInt64() const {
  // Empty is handled before the alternative is read, since it stores std::monostate.
  if (type_ == varEmpty) return 0;
  if (IsIntegerType()) return std::get<int64_t>(value_);
  std::optional<int64_t> v;
  switch (type_) {
    // A float out of the int64_t range, or NaN, leaves the result empty, and the caller turns that
    // into a cast error.
    case varSingle: case varDouble: case varDate: v = RoundToInt64(std::get<double>(value_)); break;
    case varCurrency: v = RoundCurrency(std::get<int64_t>(value_)); break;
    case varString: case varOleStr: {
      const std::string text = AsString();
      // Text is tried as an integer first, then as a float rounded half to even, so "1.5" gives 2.
      v = TryStrToInt64(text);
      if (!v) {
        if (const auto f = TryStrToFloat(text)) v = RoundToInt64(*f);
      }
      break;
    }
    // Null, arrays and interfaces have no integer form and return nothing.
    default: break;
  }
  return v;
}

int64_t Variant::AsInt64() const {
  const auto v = ToInt64();
  if (!v) CastError(varInt64);
  return *v;
}

int32_t Variant::AsInteger() const {
  const auto v = ToInt64();
  // A value outside the 32-bit range, such as 1 << 40, fails with an error that names the source
  // type as Int64.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) CastError(varInteger);
  return static_cast<int32_t>(*v);
}

double Variant::AsFloat() const {
  if (type_ == varEmpty) return 0;
  // A Boolean true becomes -1.0, because it is stored as -1.
  if (IsIntegerType()) return static_cast<double>(std::get<int64_t>(value_));
  switch (type_) {
    case varSingle: case varDouble: case varDate: return std::get<double>(value_);
    // The stored amount is ten thousand times the value, so -25000 becomes -2.5.
    case varCurrency: return static_cast<double>(std::get<int64_t>(value_)) / 10000.0;
    case varString: case varOleStr:
      if (const auto f = TryStrToFloat(AsString())) return *f;
      break;
    default: break;
  }
  // Reached for Null, arrays, interfaces, error-free unparsable text and any other type with no
  // float form.
  CastError(varDouble);
}

bool Variant::AsBoolean() const {
  if (type_ == varString || type_ == varOleStr) {
    const std::string text = AsString();
    // SameText compares without regard to case, so "true" is accepted. After that, any text that
    // parses as a number is true when nonzero, so "0" is false.
    if (SameText(text, "True")) return true;
    if (SameText(text, "False")) return false;
    if (const auto f = TryStrToFloat(text)) return *f != 0;
    CastError(varBoolean);
  }
  if (type_ == varEmpty || IsIntegerType() || type_ == varSingle || type_ == varDouble || type_ == varDate ||
      type_ == varCurrency)
    return AsFloat() != 0;
  CastError(varBoolean);
}

Currency Variant::AsCurrency() const {
  if (type_ == varCurrency) return Currency{std::get<int64_t>(value_)};
  if (type_ == varEmpty) return Currency{};
  if (IsIntegerType()) {
    const int64_t v = std::get<int64_t>(value_);
    // The range is checked before multiplying by 10000, so the product cannot overflow.
    if (v > INT64_MAX / 10000 || v < INT64_MIN / 10000) CastError(varCurrency);
    return Currency{v * 10000};
  }
  double f = 0;
  try {
    f = AsFloat();
  } catch (const EVariantTypeCastError&) {
    // AsFloat's error names Double as the target, so it is raised again naming Currency.
    CastError(varCurrency);
  }
  // For example, "1.5" gives 1.5, which scales to 15000. A product beyond the int64_t range is
  // refused.
  const auto scaled = RoundToInt64(f * 10000.0);
  if (!scaled) CastError(varCurrency);
  return Currency{*scaled};
}

TDateTime Variant::AsDateTime() const {
  try {
    // A date is stored as a double, so any float-convertible value is accepted as a date.
    return AsFloat();
  } catch (const EVariantTypeCastError&) {
    CastError(varDate);
  }
}

std::string Variant::AsString() const {
  switch (type_) {
    case varEmpty: return {};
    case varString: return std::get<std::string>(value_);
    case varOleStr: return WideToAnsi(std::get<std::u16string>(value_));
    // Any nonzero stored value reads as "True".
    case varBoolean: return std::get<int64_t>(value_) ? "True" : "False";
    // Formatting to 7 significant digits keeps a float widened to double from printing its extra
    // binary digits, so 0.1f gives "0.1".
    case varSingle: return FloatToStrGeneral(std::get<double>(value_), 7);
    case varDouble: return FloatToStr(std::get<double>(value_));
    case varDate: return DateTimeToStr(std::get<double>(value_));
    case varCurrency: return CurrToStr(Currency{std::get<int64_t>(value_)});
    default:
      // varError is stored as an integer but has no text. It falls through to the cast error along
      // with Null, arrays and interfaces.
      if (IsIntegerType() && type_ != varError) return IntToStr(std::get<int64_t>(value_));
      CastError(varString);
  }
}

std::u16string Variant::AsWideString() const {
  // OleStr units are returned unchanged; every other type goes through its 8-bit text, and
  // AsString's error is renamed to target OleStr.
  if (type_ == varOleStr) return std::get<std::u16string>(value_);
  try {
    return AnsiToWide(AsString());
  } catch (const EVariantTypeCastError&) {
    CastError(varOleStr);
  }
}

Ref<IInterface> Variant::AsInterface() const {
  if (type_ == varUnknown || type_ == varDispatch) return std::get<Ref<IInterface>>(value_);
  if (type_ == varEmpty) return nullptr;
  CastError(varUnknown);
}

int32_t Variant::ArrayHighBound() const {
  // Subtracting one makes an empty array report -1.
  if (type_ == (varArray | varByte)) return static_cast<int32_t>(std::get<std::string>(value_).size()) - 1;
  if (type_ == (varArray | varVariant)) return static_cast<int32_t>(std::get<Items>(value_)->size()) - 1;
  throw EVariantError("Variant is not an array");
}

Variant Variant::Element(int32_t index) const {
  // Calling ArrayHighBound first also raises for a value that is not an array, before any index is
  // used.
  if (index < 0 || index > ArrayHighBound()) throw EVariantError("Variant or safe array index out of bounds");
  if (type_ == (varArray | varByte))
    return Variant(static_cast<uint8_t>(std::get<std::string>(value_)[static_cast<size_t>(index)]));
  return (*std::get<Items>(value_))[static_cast<size_t>(index)];
}

const std::string& Variant::Bytes() const {
  if (type_ != (varArray | varByte)) throw EVariantError("Variant is not an array of bytes");
  return std::get<std::string>(value_);
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.type_ != b.type_) return false;
  // Arrays of variants compare the vectors they point to, element by element. Comparing the shared
  // pointers would only compare addresses.
  if (a.type_ == (varArray | varVariant)) {
    const auto& x = *std::get<Variant::Items>(a.value_);
    const auto& y = *std::get<Variant::Items>(b.value_);
    return x == y;
  }
  // Because the type codes already matched, Integer 1 and Int64 1 never get this far and are
  // unequal.
  return a.value_ == b.value_;
}

std::string VarTypeName(uint16_t type) {
  // The array flag is stripped and the element type is named, so 0x2011 gives "Array Byte".
  if (type & varArray) return "Array " + VarTypeName(type & varTypeMask);
  for (const auto& entry : kTypeNames)
    if (entry.type == type) return entry.name;
  // A code with no name is printed as "$" followed by four hex digits.
  return Format("$%.4x", {int32_t{type}});
}

// Null gives "" here, although AsString raises on Null.
std::string VarToStr(const Variant& value) { return value.IsNull() ? std::string() : value.AsString(); }

}  // namespace qx

namespace qx {
namespace {

bool IsText(const Variant& v) { return v.VarType() == varString || v.VarType() == varOleStr; }

// Unlike IsIntegerType, this excludes Boolean and Error, so those take the Boolean and float
// branches of VarSameValue.
bool IsWholeNumber(const Variant& v) {
  switch (v.VarType()) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool VarSameValue(const Variant& a, const Variant& b) {
  // Null equals Null only; checking it first keeps Null out of the conversions below, where it
  // would raise.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.IsArray() || b.IsArray()) return a == b;
  // Converting both sides to UTF-16 lets a varString and a varOleStr with the same characters
  // compare equal, with case taken into account.
  if (IsText(a) && IsText(b)) return a.AsWideString() == b.AsWideString();
  // Empty's text is "", so Empty equals only the empty text.
  if ((IsText(a) && b.IsEmpty()) || (a.IsEmpty() && IsText(b))) return a.AsString() == b.AsString();
  // If either side is Boolean, both are read as Booleans, so "True" beside true is equal.
  if (a.VarType() == varBoolean || b.VarType() == varBoolean) return a.AsBoolean() == b.AsBoolean();
  // Whole numbers compare as int64_t, so 1 << 40 and (1 << 40) + 1 stay distinct without any
  // rounding through double.
  if (IsWholeNumber(a) && IsWholeNumber(b)) return a.AsInt64() == b.AsInt64();
  // Everything else, including a text beside a number, compares as doubles. A text with no float
  // form raises here.
  return a.AsFloat() == b.AsFloat();
}

}  // namespace qx
