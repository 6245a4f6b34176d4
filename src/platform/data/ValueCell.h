// A field value as a record of the memory table keeps it: 16 bytes holding
// the value's Variant type code with a number, or a text of up to 12 bytes,
// in place; a longer text (8-bit, wide or bytes) in one heap block of its
// own; any other kind of value as a Variant on the heap. A cell gives back
// exactly the Variant it was given (type code and value), at a third of a
// Variant's size for the values records mostly hold.
//
// A cell owns what it points to; it is moved (its 16 bytes, leaving the
// source Empty) or copied explicitly. Belongs to one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/Variant.h"

namespace qx {

class alignas(8) TValueCell {
 public:
  TValueCell() = default;  // Empty
  TValueCell(const TValueCell&) = delete;
  TValueCell& operator=(const TValueCell&) = delete;
  TValueCell(TValueCell&& other) noexcept { TakeFrom(other); }
  TValueCell& operator=(TValueCell&& other) noexcept {
    if (this != &other) {
      Clear();
      TakeFrom(other);
    }
    return *this;
  }
  ~TValueCell() { Clear(); }

  // The same value as `other`, with copies of what it points to.
  void CopyFrom(const TValueCell& other);

  void Set(const Variant& value);
  Variant Get() const;
  // Back to Empty.
  void Clear() {
    if (form_ >= kHeapText) Release();
    type_ = varEmpty;
    form_ = kNothing;
  }

  // The setters of the loaders, each of a value of that kind: a whole number
  // of an integer type (or varBoolean as -1 and 0), a float of varDouble,
  // varSingle or varDate, the bytes of a varString text or a byte array
  // (varArray | varByte), the units of a varOleStr text.
  void SetWhole(TVarType type, int64_t value);
  void SetFloat(TVarType type, double value);
  void SetBytes(TVarType type, std::string_view bytes);
  void SetWide(std::u16string_view units);
  void SetNull() {
    Clear();
    type_ = varNull;
  }

  // What comparisons read without making a Variant.
  TVarType VarType() const { return static_cast<TVarType>(type_); }
  bool IsNull() const { return type_ == varNull; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsArray() const { return (type_ & varArray) != 0; }
  // Whole numbers, currency (scaled) and Booleans.
  int64_t Whole() const { return Number<int64_t>(); }
  double Float() const { return Number<double>(); }
  // The bytes of a varString text or a byte array; the units of a varOleStr
  // text as bytes.
  std::string_view Bytes() const;
  // Texts and bytes of 4 GB or more are refused (std::length_error); a cell
  // whose new value cannot be stored keeps the one it had.

 private:
  enum Form : uint8_t { kNothing, kWhole, kFloat, kInline, kHeapText, kHeapVariant };
  static constexpr size_t kInlineBytes = 12;
  static constexpr size_t kPayload = 4;  // offset of the number, pointer or heap text size in data_

  template <class T>
  T Number() const {
    T value;
    std::memcpy(&value, data_ + kPayload, sizeof value);
    return value;
  }
  template <class T>
  void SetNumber(T value) {
    std::memcpy(data_ + kPayload, &value, sizeof value);
  }
  void* Pointer() const { return Number<void*>(); }
  void Release();
  // REQUIRES: this cell holds nothing on the heap.
  void TakeFrom(TValueCell& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.type_ = varEmpty;
    other.form_ = kNothing;
  }

  uint16_t type_ = varEmpty;
  uint8_t form_ = kNothing;
  uint8_t size_ = 0;  // of an inline text
  char data_[12] =
      {};  // an inline text; or from kPayload a number or a pointer; before it a heap text's size
};

static_assert(sizeof(TValueCell) == 16);

}  // namespace qx
