// Array-of-const values: the argument form of Format, the loggers, the error
// framework and query parameters.
//
// A `TVarRec` is a kind tag and one value word. Like the platform's open array
// of constants it does not own what it points to: a call such as
// `Format("%s=%d", {name, 5})` keeps its temporaries alive for the whole call,
// which is the only lifetime a `TVarRec` may rely on. Owned copies are kept by
// the foundation's `TArrayOfConst`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace qx {

class IInterface;
class TClassInfo;
class TObject;
class Variant;

// Kind tags, numbered as the platform numbers them.
enum TVarRecKind : uint8_t {
  vtInteger = 0,
  vtBoolean = 1,
  vtChar = 2,
  vtExtended = 3,
  vtString = 4,
  vtPointer = 5,
  vtPChar = 6,
  vtObject = 7,
  vtClass = 8,
  vtWideChar = 9,
  vtPWideChar = 10,
  vtAnsiString = 11,
  vtCurrency = 12,
  vtVariant = 13,
  vtInterface = 14,
  vtWideString = 15,
  vtInt64 = 16,
};

// A currency value: the amount times 10000, as a distinct type so that it
// travels as its own kind.
struct Currency {
  int64_t scaled = 0;
};

struct TVarRec {
  uint8_t VType = vtPointer;
  union {
    int32_t VInteger;
    bool VBoolean;
    char VChar;
    const double* VExtended;
    const std::string* VString;
    const void* VPointer;
    const char* VPChar;
    TObject* VObject;
    const TClassInfo* VClass;
    char16_t VWideChar;
    const char16_t* VPWideChar;
    const std::string* VAnsiString;
    const Currency* VCurrency;
    const Variant* VVariant;
    IInterface* VInterface;
    const std::u16string* VWideString;
    const int64_t* VInt64;
  };

  TVarRec() : VPointer(nullptr) {}
  TVarRec(int32_t v) : VType(vtInteger), VInteger(v) {}
  TVarRec(bool v) : VType(vtBoolean), VBoolean(v) {}
  TVarRec(char v) : VType(vtChar), VChar(v) {}
  TVarRec(const double& v) : VType(vtExtended), VExtended(&v) {}
  TVarRec(std::nullptr_t) : VType(vtPointer), VPointer(nullptr) {}
  TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}
  TVarRec(const char* v) : VType(vtPChar), VPChar(v) {}
  TVarRec(TObject* v) : VType(vtObject), VObject(v) {}
  TVarRec(const TClassInfo* v) : VType(vtClass), VClass(v) {}
  TVarRec(char16_t v) : VType(vtWideChar), VWideChar(v) {}
  TVarRec(const char16_t* v) : VType(vtPWideChar), VPWideChar(v) {}
  TVarRec(const std::string& v) : VType(vtAnsiString), VAnsiString(&v) {}
  TVarRec(const Currency& v) : VType(vtCurrency), VCurrency(&v) {}
  TVarRec(const Variant& v) : VType(vtVariant), VVariant(&v) {}
  TVarRec(IInterface* v) : VType(vtInterface), VInterface(v) {}
  TVarRec(const std::u16string& v) : VType(vtWideString), VWideString(&v) {}
  TVarRec(const int64_t& v) : VType(vtInt64), VInt64(&v) {}
};

// An open array of constants: a view of TVarRec values, from a braced list or
// from any contiguous sequence. It owns nothing.
class ArrayOfConst {
 public:
  ArrayOfConst() = default;
  ArrayOfConst(std::initializer_list<TVarRec> list) : items_(list.begin(), list.size()) {}
  ArrayOfConst(std::span<const TVarRec> items) : items_(items) {}
  ArrayOfConst(const std::vector<TVarRec>& items) : items_(items) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const TVarRec& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::span<const TVarRec> items_;
};

}  // namespace qx
