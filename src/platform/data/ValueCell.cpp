/*
 * Stores a Variant in a 16-byte cell by sorting its type code into one of the cell's forms, and
 * reads it back by the type code alone. Set dispatches by type: empty and null keep only the type;
 * integer types (currency as its scaled integer) and float types become a number at kPayload;
 * 8-bit texts, wide texts and byte arrays go through SetBytes, inline up to 12 bytes or else into
 * a malloc block; any other type is copied into a heap Variant. Get switches on the same type
 * codes, so each type must be read back in the form Set chose for it.
 */
#include "ValueCell.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace qx {

namespace {

// The type codes whose value fits an int64 and is stored through SetWhole; Get narrows each back
// to its own width.
bool IsWholeType(uint16_t type) {
  switch (type) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean:
    case varError:
    case varCurrency:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Clear calls this only for the two heap forms: a heap text came from malloc in SetBytes and goes
// back with free, while a heap Variant came from new in Set.
void TValueCell::Release() {
  if (form_ == kHeapText)
    std::free(Pointer());
  else
    delete static_cast<Variant*>(Pointer());
}

// Clear comes first so that a heap value held before is freed; the number then lies at kPayload,
// over bytes an inline text may have used.
void TValueCell::SetWhole(TVarType type, int64_t value) {
  Clear();
  type_ = type;
  form_ = kWhole;
  SetNumber(value);
}

void TValueCell::SetFloat(TVarType type, double value) {
  Clear();
  type_ = type;
  form_ = kFloat;
  SetNumber(value);
}

void TValueCell::SetBytes(TVarType type, std::string_view bytes) {
  // The size is kept in 32 bits: a longer value is refused, never cut.
  if (bytes.size() > UINT32_MAX) throw std::length_error("A field value of 4 GB or more");
  // Up to kInlineBytes, the whole of data_, the bytes stay in place with their count in size_: a
  // 12-byte text stays inline, a 13-byte one goes to the heap.
  if (bytes.size() <= kInlineBytes) {
    Clear();
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = static_cast<uint8_t>(bytes.size());
    form_ = kInline;
  } else {
    // The block first: a cell whose value cannot be stored keeps the one it had.
    const auto size = static_cast<uint32_t>(bytes.size());
    void* block = std::malloc(size);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, bytes.data(), size);
    Clear();
    // The heap form keeps the 32-bit size in the first 4 bytes of data_ and the pointer in the 8
    // bytes from kPayload, which fill data_ exactly.
    std::memcpy(data_, &size, sizeof size);
    SetNumber(block);
    form_ = kHeapText;
  }
  type_ = type;
}

void TValueCell::SetWide(std::u16string_view units) {
  // A wide text is stored as its 16-bit units, two bytes each: 6 units make 12 bytes and stay
  // inline, 7 units make 14 and go to a heap block.
  SetBytes(varOleStr, std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2));
}

void TValueCell::CopyFrom(const TValueCell& other) {
  if (this == &other) return;
  // A heap form cannot be copied bytewise, since both cells would then free the same block, so it
  // gets a fresh copy; the other forms own nothing and are copied as 16 bytes once Clear has
  // released this cell's own heap value.
  if (other.form_ == kHeapText) {
    SetBytes(other.VarType(), other.Bytes());
  } else if (other.form_ == kHeapVariant) {
    Set(*static_cast<const Variant*>(other.Pointer()));
  } else {
    Clear();
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  }
}

std::string_view TValueCell::Bytes() const {
  // Every form other than the two text forms yields an empty view.
  if (form_ == kInline) return {data_, size_};
  if (form_ != kHeapText) return {};
  uint32_t size;
  std::memcpy(&size, data_, sizeof size);
  return {static_cast<const char*>(Pointer()), size};
}

void TValueCell::Set(const Variant& value) {
  const uint16_t type = value.VarType();
  if (type == varEmpty || type == varNull) {
    Clear();
    type_ = type;
  } else if (IsWholeType(type)) {
    // Currency keeps its scaled integer rather than a converted value, so Get rebuilds the same
    // Currency.
    SetWhole(static_cast<TVarType>(type), type == varCurrency ? value.AsCurrency().scaled : value.AsInt64());
  } else if (type == varDouble || type == varSingle || type == varDate) {
    SetFloat(static_cast<TVarType>(type), value.AsFloat());
  } else if (type == varString) {
    SetBytes(varString, value.StringRef());
  } else if (type == (varArray | varByte)) {
    SetBytes(static_cast<TVarType>(type), value.Bytes());
  } else if (type == varOleStr) {
    SetWide(value.WideStringRef());
  } else {
    // The copy is made before Clear, so a copy that throws leaves the cell's old value in place.
    auto* copy = new Variant(value);
    Clear();
    type_ = type;
    form_ = kHeapVariant;
    SetNumber(static_cast<void*>(copy));
  }
}

Variant TValueCell::Get() const {
  switch (type_) {
    case varEmpty:
      return Variant();
    case varNull:
      return Variant::Null();
    case varSmallint:
      return Variant(static_cast<int16_t>(Whole()));
    case varInteger:
      return Variant(static_cast<int32_t>(Whole()));
    case varShortInt:
      return Variant(static_cast<int8_t>(Whole()));
    case varByte:
      return Variant(static_cast<uint8_t>(Whole()));
    case varWord:
      return Variant(static_cast<uint16_t>(Whole()));
    case varLongWord:
      return Variant(static_cast<uint32_t>(Whole()));
    case varInt64:
      return Variant(Whole());
    case varBoolean:
      // Any nonzero whole number reads back as true.
      return Variant(Whole() != 0);
    case varError:
      return Variant::FromError(static_cast<int32_t>(Whole()));
    case varCurrency:
      return Variant(Currency{Whole()});
    case varDouble:
      return Variant(Float());
    case varSingle:
      // A single was widened to double when stored, so narrowing it returns the same float.
      return Variant(static_cast<float>(Float()));
    case varDate:
      return Variant::FromDate(Float());
    case varString:
      return Variant(std::string(Bytes()));
    case varArray | varByte:
      return Variant::ByteArray(std::string(Bytes()));
    case varOleStr: {
      const std::string_view bytes = Bytes();
      // Halving the byte count gives the unit count, since SetWide stored two bytes per unit.
      std::u16string units(bytes.size() / 2, u'\0');
      std::memcpy(units.data(), bytes.data(), bytes.size());
      return Variant(std::move(units));
    }
    default:
      // Each type Set did not map to another form was stored as a heap Variant, which is copied
      // out here.
      return *static_cast<const Variant*>(Pointer());
  }
}

}  // namespace qx
