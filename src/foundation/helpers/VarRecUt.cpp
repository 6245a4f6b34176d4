/*
 * Owns, copies, releases and converts TVarRec values, the tagged records of an array of const.
 * TOwnedVarRec pairs a record with heap Storage holding copies of the values it points to;
 * constructors, copy assignment and the destructor go through AssignVarRec and FinalizeVarRec to
 * fill or empty that pair. The converters read a record by its VType and throw EVarRecException
 * for kinds they cannot serve. VarRecValueKind maps the kind number through kValueKinds, and
 * VarRecGetValue and VarRecToDisplayStr dispatch on the resulting class.
 */
#include "foundation/helpers/VarRecUt.h"

#include <utility>

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// The value class of each kind, by kind number.
constexpr TVarRecValueKind kValueKinds[] = {
    vkInteger,     // 0 integer
    vkNone,        // 1 Boolean
    vkNone,        // 2 character
    vkExtended,    // 3 extended
    vkString,      // 4 short string
    vkNilPointer,  // 5 pointer
    vkString,      // 6 zero-terminated string
    vkInstance,    // 7 object
    vkClass,       // 8 class
    vkWideString,  // 9 wide character
    vkWideString,  // 10 zero-terminated wide string
    vkString,      // 11 string
    vkNone,        // 12 currency
    vkNone,        // 13 variant
    vkInterface,   // 14 interface
    vkWideString,  // 15 wide string
    vkInteger,     // 16 64-bit integer
};

// The message names the number and the target: an object (kind 7) passed to VarRecToInt64 gives "7
// is illegal variant type for integer". Being noreturn lets the converters end without a return.
[[noreturn]] void IllegalKind(const TVarRec& value, const char* target) {
  throw EVarRecException("%d is illegal variant type for %s", {int32_t{value.VType}, target});
}

// A null pointer is accepted where a class, instance or interface is asked
// for; any other pointer is refused with `who`'s message.
void CheckNullPointer(const TVarRec& value, const char* who) {
  if (value.VPointer) throw EVarRecException("%s: only null pointers acceptable", {who});
}

// The state an owned record starts and ends in: an integer 0, which FinalizeVarRec leaves alone.
TVarRec ZeroRec() { return TVarRec(int32_t{0}); }

std::string AddressText(const void* address) {
  // The address is widened to 64 bits and shown as at least eight hex digits.
  return Format("%.8x", {static_cast<int64_t>(reinterpret_cast<uintptr_t>(address))});
}

}  // namespace

// ---------------------------------------------------------------------------
// TOwnedVarRec

TOwnedVarRec::TOwnedVarRec() : rec_(ZeroRec()) {}
// Delegating first leaves rec_ at zero, so AssignVarRec finalises a harmless target.
TOwnedVarRec::TOwnedVarRec(const TVarRec& source) : TOwnedVarRec() { AssignVarRec(source, *this); }
TOwnedVarRec::TOwnedVarRec(const TOwnedVarRec& other) : TOwnedVarRec() { AssignVarRec(other.rec_, *this); }

TOwnedVarRec& TOwnedVarRec::operator=(const TOwnedVarRec& other) {
  // Self-assignment is skipped; the copy is made fresh otherwise.
  if (this != &other) AssignVarRec(other.rec_, *this);
  return *this;
}

TOwnedVarRec::TOwnedVarRec(TOwnedVarRec&& other) noexcept
    : rec_(std::exchange(other.rec_, ZeroRec())), storage_(std::move(other.storage_)) {}

TOwnedVarRec& TOwnedVarRec::operator=(TOwnedVarRec&& other) noexcept {
  if (this != &other) {
    // The old contents are finalised first so an interface reference held here is released.
    FinalizeVarRec(*this);
    rec_ = std::exchange(other.rec_, ZeroRec());
    storage_ = std::move(other.storage_);
  }
  return *this;
}

TOwnedVarRec::~TOwnedVarRec() { FinalizeVarRec(*this); }

// The records point into the owned values' storage, so they are valid only while `values` lives
// unchanged.
std::vector<TVarRec> ArrayOfConstValues(const TArrayOfConst& values) {
  std::vector<TVarRec> recs;
  recs.reserve(values.size());
  for (const TOwnedVarRec& v : values) recs.push_back(v.Rec());
  return recs;
}

void AssignVarRec(const TVarRec& source, TOwnedVarRec& target) {
  // The copy is made in fresh storage before the target is finalised, so a
  // source that points into the target's own storage stays readable.
  auto storage = std::make_unique<TOwnedVarRec::Storage>();
  TOwnedVarRec::Storage& s = *storage;
  TVarRec rec = source;
  // Kinds that point at a value have it copied into the fresh storage and the record redirected
  // there.
  switch (source.VType) {
    case vtExtended:
      s.extended = *source.VExtended;
      rec.VExtended = &s.extended;
      break;
    case vtString:
      s.text = *source.VString;
      rec.VString = &s.text;
      break;
    case vtCurrency:
      s.currency = *source.VCurrency;
      rec.VCurrency = &s.currency;
      break;
    case vtInt64:
      s.int64 = *source.VInt64;
      rec.VInt64 = &s.int64;
      break;
    case vtVariant:
      s.variant = *source.VVariant;
      rec.VVariant = &s.variant;
      break;
    case vtPChar:
      // A null character pointer becomes an empty string, and the kind becomes vtAnsiString.
      s.text = source.VPChar ? source.VPChar : "";
      rec.VType = vtAnsiString;
      rec.VAnsiString = &s.text;
      break;
    case vtAnsiString:
      s.text = *source.VAnsiString;
      rec.VAnsiString = &s.text;
      break;
    case vtInterface:
      // The interface is shared, not copied; the reference taken here is released by
      // FinalizeVarRec.
      if (rec.VInterface) rec.VInterface->_AddRef();
      break;
    case vtWideChar:
    case vtPWideChar:
    case vtWideString:
      // Thrown before the target is touched, so the target keeps its old value.
      throw EVarRecException("not implemented.");
    default:
      // Plain kinds (integer, Boolean, character, object, class, pointer) are copied as they
      // stand, with no ownership of objects.
      break;
  }
  // The target is finalised only once the copy has succeeded.
  FinalizeVarRec(target);
  target.rec_ = rec;
  target.storage_ = std::move(storage);
}

void CopyConstToVarRec(ArrayOfConst value, TOwnedVarRec& target) {
  // Anything but exactly one value is refused, including none.
  if (value.size() != 1) throw EVarRecException("CopyConstToVarRec: one value expected");
  AssignVarRec(value[0], target);
}

void FinalizeVarRec(TOwnedVarRec& value) {
  TVarRec& rec = value.rec_;
  switch (rec.VType) {
    case vtExtended:
    case vtString:
    case vtPChar:
    case vtPWideChar:
    case vtCurrency:
    case vtInt64:
    case vtVariant:
      value.storage_.reset();
      // The storage is dropped and the record goes back to an integer 0.
      rec = ZeroRec();
      break;
    case vtAnsiString:
      // Stays a string, now empty.
      if (value.storage_) value.storage_->text.clear();
      break;
    case vtInterface:
      // The pointer is cleared before the release, so a second finalise does not release twice.
      if (IInterface* intf = std::exchange(rec.VInterface, nullptr)) intf->_Release();
      break;
    default:
      break;
  }
}

// Clearing destroys each TOwnedVarRec, whose destructor finalises it.
void FreeArrayOfConst(TArrayOfConst& values) { values.clear(); }

// ---------------------------------------------------------------------------
// Conversions

std::string VarRecToStr(const TVarRec& value) {
  switch (value.VType) {
    case vtChar: return std::string(1, value.VChar);
    case vtString: return *value.VString;
    case vtPChar: return value.VPChar ? value.VPChar : "";
    // A null string pointer gives an empty string.
    case vtAnsiString: return value.VAnsiString ? *value.VAnsiString : std::string();
    case vtVariant: return VarToStr(*value.VVariant);
    default: throw EVarRecException("illegal type for string");
  }
}

std::u16string VarRecToWideStr(const TVarRec& value) {
  switch (value.VType) {
    case vtWideChar: return std::u16string(1, value.VWideChar);
    case vtPWideChar: return value.VPWideChar ? value.VPWideChar : u"";
    case vtWideString: return *value.VWideString;
    case vtChar: case vtString: case vtPChar: case vtAnsiString: case vtVariant:
      // Narrow kinds go through VarRecToStr and are then widened with AnsiToWide.
      return AnsiToWide(VarRecToStr(value));
    default:
      throw EVarRecException("illegal type for wide string");
  }
}

int64_t VarRecToInt64(const TVarRec& value) {
  // 32-bit integers are widened; every other kind throws.
  if (value.VType == vtInteger) return value.VInteger;
  if (value.VType == vtInt64) return *value.VInt64;
  IllegalKind(value, "integer");
}

double VarRecToExtended(const TVarRec& value) {
  if (value.VType == vtExtended) return *value.VExtended;
  IllegalKind(value, "extended");
}

const TClassInfo* VarRecClassRefValue(const TVarRec& value) {
  switch (value.VType) {
    case vtClass: return value.VClass;
    // An object answers with its class; a null object answers nil.
    case vtObject: return value.VObject ? &value.VObject->ClassType() : nullptr;
    case vtPointer: CheckNullPointer(value, "VarRecClassRefValue"); return nullptr;
    default: IllegalKind(value, "class");
  }
}

TObject* VarRecInstanceValue(const TVarRec& value) {
  switch (value.VType) {
    case vtObject: return value.VObject;
    case vtPointer: CheckNullPointer(value, "VarRecInstanceValue"); return nullptr;
    default: IllegalKind(value, "instance");
  }
}

IInterface* VarRecInterfaceValue(const TVarRec& value) {
  switch (value.VType) {
    case vtInterface: return value.VInterface;
    // An object answers only if it implements IInterface; otherwise the cast gives null.
    case vtObject: return dynamic_cast<IInterface*>(value.VObject);
    case vtPointer: CheckNullPointer(value, "VarRecInterfaceValue"); return nullptr;
    default: IllegalKind(value, "interface");
  }
}

TVarRecValueKind VarRecValueKind(const TVarRec& value) {
  // Kinds past the table count as vkNone: a VType of 17 or more gives vkNone.
  return value.VType < std::size(kValueKinds) ? kValueKinds[value.VType] : vkNone;
}

// Only the member of the returned kind is written; vkNone and vkNilPointer leave `out` untouched.
TVarRecValueKind VarRecGetValue(const TVarRec& value, TVarRecValue& out) {
  const TVarRecValueKind kind = VarRecValueKind(value);
  switch (kind) {
    case vkString: out.String = VarRecToStr(value); break;
    case vkWideString: out.WideString = VarRecToWideStr(value); break;
    case vkInteger: out.Integer = VarRecToInt64(value); break;
    case vkExtended: out.Extended = VarRecToExtended(value); break;
    case vkClass: out.ClassRef = VarRecClassRefValue(value); break;
    case vkInstance: out.Instance = VarRecInstanceValue(value); break;
    case vkInterface: out.Interface = VarRecInterfaceValue(value); break;
    case vkNone: case vkNilPointer: break;
  }
  return kind;
}

std::string VarRecToDisplayStr(const TVarRec& value) {
  switch (VarRecValueKind(value)) {
    case vkString: return VarRecToStr(value);
    case vkWideString: return WideToAnsi(VarRecToWideStr(value));
    case vkInteger: return IntToStr(VarRecToInt64(value));
    // %g prints the value compactly: 1.5 gives "1.5".
    case vkExtended: return Format("%g", {*value.VExtended});
    case vkClass: {
      const TClassInfo* c = VarRecClassRefValue(value);
      return c ? c->Name() : "nil";
    }
    case vkInstance:
      if (!value.VObject) return "nil";
      // The class name, " instance " and the address in at least eight hex digits.
      return value.VObject->ClassName() + " instance " + AddressText(value.VObject);
    case vkInterface: return "Interface instance " + AddressText(value.VInterface);
    // Boolean, character, currency and variant map to vkNone in the table, so they display as an
    // empty string.
    case vkNone: case vkNilPointer: return {};
  }
  return {};
}

std::string ArrayOfConstToStr(ArrayOfConst values, int32_t high) {
  // `high` is clamped to the last index: three values with a high of 10 give 2; an empty list or a
  // negative high runs no loop and returns "".
  high = std::min(high, static_cast<int32_t>(values.size()) - 1);
  std::string text;
  for (int32_t i = 0; i <= high; ++i) {
    if (i > 0) text += ", ";
    text += VarRecToDisplayStr(values[static_cast<size_t>(i)]);
  }
  return text;
}

}  // namespace qx
