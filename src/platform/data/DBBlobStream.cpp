/*
 * Wraps one field's value as a byte string that can be read, written, sought and resized like a
 * stream. The constructor refuses writing streams when the field is read-only or its dataset is
 * not editing. Unless the mode is bmWrite, it also copies the field's current value into data_.
 * Read, Write, Seek and SetSize work only on that copy. The destructor stores the copy back into
 * the field, and only when a write, a resize or the bmWrite mode set modified_.
 */
#include "DBBlobStream.h"

#include <algorithm>
#include <cstring>

#include "DBFields.h"
#include "platform/text/Format.h"

namespace qx {

namespace {

// Blob fields choose their own encoding; a wide memo, for example, gives two bytes per character.
// Other fields give their byte array as is, or their text.
std::string BytesOf(const TField& field, const Variant& value) {
  if (const auto* blob = dynamic_cast<const TBlobField*>(&field)) return blob->ValueBytes(value);
  if (value.IsNull() || value.IsEmpty()) return {};
  return value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
}

// The inverse of BytesOf: blob fields rebuild their own Variant kind, and any other field gets a
// plain byte array.
Variant ValueOf(const TField& field, std::string bytes) {
  if (const auto* blob = dynamic_cast<const TBlobField*>(&field)) return blob->BytesValue(std::move(bytes));
  return Variant::ByteArray(std::move(bytes));
}

}  // namespace

TFieldValueBlobStream::TFieldValueBlobStream(TField& field, TBlobStreamMode mode) : field_(field), mode_(mode) {
  if (mode != bmRead) {
    if (field.ReadOnly()) DatabaseError(Format("Field '%s' cannot be modified", {field.DisplayName()}));
    const TDataSetState state = field.DataSet().State();
    if (state != dsEdit && state != dsInsert && state != dsNewValue)
      DatabaseError("Dataset not in edit or insert mode", &field.DataSet());
  }
  // bmWrite starts from an empty buffer, so the old value is never read.
  if (mode != bmWrite) data_ = BytesOf(field, field.GetValue());
  // Writing from the start replaces the value, even when nothing is written.
  modified_ = mode == bmWrite;
}

TFieldValueBlobStream::~TFieldValueBlobStream() {
  if (!modified_) return;
  try {
    // A bmWrite stream that ends empty stores Null. A bmReadWrite stream that was emptied stores
    // whatever ValueOf makes of zero bytes.
    field_.SetValue(data_.empty() && mode_ == bmWrite ? Variant::Null() : ValueOf(field_, std::move(data_)));
    if (auto* blob = dynamic_cast<TBlobField*>(&field_)) blob->SetModified(true);
  } catch (const Exception&) {
    // A destructor cannot report; the value stays as it was.
  }
}

int32_t TFieldValueBlobStream::Read(void* buffer, int32_t count) {
  // A negative position, or one at or past the end, reads nothing.
  if (count <= 0 || position_ < 0 || position_ >= GetSize()) return 0;
  // For example, with size 10, position 8 and count 5, this gives n = 2.
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, GetSize() - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TFieldValueBlobStream::Write(const void* buffer, int32_t count) {
  if (mode_ == bmRead || count <= 0 || position_ < 0) return 0;
  const auto end = static_cast<size_t>(position_ + count);
  // Writing past the end grows the value with zero bytes. For example, writing 3 bytes at position
  // 5 of an empty value gives size 8, with bytes 0 to 4 zero.
  if (data_.size() < end) data_.resize(end, '\0');
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TFieldValueBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    // No bounds are checked here; Read and Write reject negative positions.
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = GetSize() + offset; break;
  }
  return position_;
}

void TFieldValueBlobStream::SetSize(int64_t newSize) {
  if (mode_ == bmRead || newSize < 0) return;
  data_.resize(static_cast<size_t>(newSize), '\0');
  modified_ = true;
}

}  // namespace qx
