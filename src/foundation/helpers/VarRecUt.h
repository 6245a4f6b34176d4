// Array-of-const values: conversions, display texts and owned copies.
//
// A TVarRec only points at what its caller keeps alive; a `TOwnedVarRec`
// holds its own copy of what the value points to, so argument lists can be
// stored (query parameters, result rows, deferred log records).
// `TArrayOfConst` is a dynamic array of owned values. Conversions raise
// `EVarRecException`. Nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/classes/Exceptions.h"
#include "platform/classes/Interfaced.h"
#include "platform/classes/TypInfo.h"
#include "platform/text/VarRec.h"
#include "platform/text/Variant.h"

namespace qx {

QX_DECLARE_EXCEPTION(EVarRecException, Exception);

// The value class of each kind.
enum TVarRecValueKind : uint8_t {
  vkNone = 0,
  vkString = 1,
  vkWideString = 2,
  vkInteger = 3,
  vkExtended = 4,
  vkClass = 5,
  vkInstance = 6,
  vkInterface = 7,
  vkNilPointer = 8,
};

// One owned array-of-const value. Copies are deep (AssignVarRec);
// destruction finalises it (FinalizeVarRec).
class TOwnedVarRec {
 public:
  // Kind 0, value 0.
  TOwnedVarRec();
  // AssignVarRec of `source`.
  TOwnedVarRec(const TVarRec& source);
  TOwnedVarRec(const TOwnedVarRec& other);
  TOwnedVarRec& operator=(const TOwnedVarRec& other);
  TOwnedVarRec(TOwnedVarRec&& other) noexcept;
  TOwnedVarRec& operator=(TOwnedVarRec&& other) noexcept;
  ~TOwnedVarRec();

  const TVarRec& Rec() const { return rec_; }
  uint8_t VType() const { return rec_.VType; }

 private:
  friend void AssignVarRec(const TVarRec& source, TOwnedVarRec& target);
  friend void FinalizeVarRec(TOwnedVarRec& value);

  // What the value points to, on the heap so that moving keeps it in place.
  struct Storage {
    double extended = 0;
    std::string text;
    Currency currency;
    int64_t int64 = 0;
    Variant variant;
  };

  TVarRec rec_;
  std::unique_ptr<Storage> storage_;
};

using TArrayOfConst = std::vector<TOwnedVarRec>;

// The values of an owned array as an argument list (valid while the array
// is unchanged).
std::vector<TVarRec> ArrayOfConstValues(const TArrayOfConst& values);

// Text of kinds 2, 4, 6, 11 and 13; other kinds raise "illegal type for
// string".
std::string VarRecToStr(const TVarRec& value);
// Wide text of kinds 9, 10 and 15, and of the kinds VarRecToStr takes;
// other kinds raise "illegal type for wide string".
std::u16string VarRecToWideStr(const TVarRec& value);
// Kinds 0 and 16; others raise "<kind> is illegal variant type for integer".
int64_t VarRecToInt64(const TVarRec& value);
// Kind 3; others raise "<kind> is illegal variant type for extended".
double VarRecToExtended(const TVarRec& value);
// Kind 8, or the class of a kind 7 object (null for a null object), or null
// for a null pointer; other values raise.
const TClassInfo* VarRecClassRefValue(const TVarRec& value);
// Kind 7, or null for a null pointer; other values raise.
TObject* VarRecInstanceValue(const TVarRec& value);
// Kind 14, or a kind 7 object's base interface, or null for a null pointer;
// other values raise.
IInterface* VarRecInterfaceValue(const TVarRec& value);

TVarRecValueKind VarRecValueKind(const TVarRec& value);

// The one field of the value's class that VarRecGetValue fills.
struct TVarRecValue {
  std::string String;
  std::u16string WideString;
  IInterface* Interface = nullptr;
  TObject* Instance = nullptr;
  const TClassInfo* ClassRef = nullptr;
  double Extended = 0;
  int64_t Integer = 0;
};
TVarRecValueKind VarRecGetValue(const TVarRec& value, TVarRecValue& out);

// Makes `target` an owned copy of `source` (finalising it first): heap
// copies of pointed-to extended, short string, currency, 64-bit integer and
// variant values; a zero-terminated string becomes an owned kind 11 string;
// an interface gets its own reference. Wide kinds (9, 10, 15) raise
// "not implemented.".
void AssignVarRec(const TVarRec& source, TOwnedVarRec& target);
// AssignVarRec of the one element of `value`.
void CopyConstToVarRec(ArrayOfConst value, TOwnedVarRec& target);
// Frees what the value holds: copies are dropped and their kinds become 0;
// a string is emptied; an interface is released.
void FinalizeVarRec(TOwnedVarRec& value);
void FreeArrayOfConst(TArrayOfConst& values);

// Display text by value class: the text; the wide text in 8 bits; the
// integer; the float with "%g"; the class name; the object's class name,
// " instance " and its address in hexadecimal; "Interface instance " and
// the address; empty for the others (Boolean, character, pointer, currency,
// variant).
std::string VarRecToDisplayStr(const TVarRec& value);
// The display texts of elements 0 to `high` joined by ", "; empty for
// `high` below 0.
std::string ArrayOfConstToStr(ArrayOfConst values, int32_t high);
inline std::string ArrayOfConstToStr(ArrayOfConst values) {
  return ArrayOfConstToStr(values, static_cast<int32_t>(values.size()) - 1);
}

}  // namespace qx
