/*
 * Serializes typed values to a stream and reads them back. Each value is a one-byte TValueType tag
 * followed by a little-endian payload. TWriter chooses the narrowest integer tag and a short or
 * long string form. TReader checks every tag, throws EReadError through InvalidValue on a
 * mismatch, and checks lengths against the bytes left in the stream. DefineProperty and
 * DefineBinaryProperty route one named property through a callback. The writer emits the name and
 * then the data. The reader runs the callback only when the name matches propName_, then clears
 * it.
 */
#include "Filer.h"

#include "MemoryStreams.h"
#include "StrUtils.h"

namespace qx {
namespace {

template <class T>
void WriteLittleEndian(TWriter& writer, T value) {
  uint8_t bytes[sizeof(T)];
  // Going through the unsigned type makes the shift logical, so negatives split into their
  // two's-complement bytes: int16_t -2 becomes 0xFFFE, written as FE FF.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i, bits = static_cast<decltype(bits)>(bits >> 8))
    bytes[i] = static_cast<uint8_t>(bits);
  writer.Write(bytes, sizeof bytes);
}

template <class T>
T ReadLittleEndian(TReader& reader) {
  uint8_t bytes[sizeof(T)];
  reader.Read(bytes, sizeof bytes);
  std::make_unsigned_t<T> bits = 0;
  // The loop walks from the last byte down, so bytes[0] ends up lowest: FE FF gives 0xFFFE, cast
  // back to -2.
  for (size_t i = sizeof(T); i-- > 0;) bits = static_cast<decltype(bits)>(bits << 8 | bytes[i]);
  return static_cast<T>(bits);
}

struct IdentValue {
  const char* name;
  TValueType value;
};
// Identifiers spelled like these words, in any case, are written as their own one-byte tag instead
// of vaIdent plus text. ReadIdent maps those tags back to these spellings.
constexpr IdentValue kIdentValues[] = {
    {"False", vaFalse}, {"True", vaTrue}, {"nil", vaNil}, {"Null", vaNull}};

}  // namespace

// ---------------------------------------------------------------------------
// TWriter

void TWriter::DefineProperty(const std::string& name, const TReaderProc&, const TWriterProc& writeData,
                             bool hasData) {
  // With no data or no writer, not even the name is written, so a reader never meets the property.
  if (!hasData || !writeData) return;
  WritePropName(name);
  writeData(*this);
}

void TWriter::DefineBinaryProperty(const std::string& name, const TStreamProc&, const TStreamProc& writeData,
                                   bool hasData) {
  if (!hasData || !writeData) return;
  // The bytes are collected first, so the output needs no seeking back.
  TCustomMemoryStream data;
  writeData(data);
  WritePropName(name);
  WriteValue(vaBinary);
  // The length is a 32-bit little-endian prefix ahead of the raw bytes.
  WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(data.GetSize()));
  Write(data.Memory(), static_cast<int32_t>(data.GetSize()));
}

void TWriter::WriteValue(TValueType value) {
  const auto byte = static_cast<uint8_t>(value);
  Write(&byte, 1);
}

void TWriter::WriteInteger(int64_t value) {
  // 200 exceeds INT8_MAX but fits 16 bits, so it is written as vaInt16 followed by C8 00.
  if (value >= INT8_MIN && value <= INT8_MAX) {
    WriteValue(vaInt8);
    WriteLittleEndian<int8_t>(*this, static_cast<int8_t>(value));
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    WriteValue(vaInt16);
    WriteLittleEndian<int16_t>(*this, static_cast<int16_t>(value));
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    WriteValue(vaInt32);
    WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(value));
  } else {
    WriteValue(vaInt64);
    WriteLittleEndian<int64_t>(*this, value);
  }
}

void TWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TWriter::WriteString(std::string_view value) {
  // Up to 255 bytes fit WriteStr's one-byte length. Longer texts use vaLString with a 32-bit
  // length.
  if (value.size() <= 255) {
    WriteValue(vaString);
    WriteStr(value);
    return;
  }
  WriteValue(vaLString);
  WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(value.size()));
  Write(value.data(), static_cast<int32_t>(value.size()));
}

void TWriter::WriteWideString(std::u16string_view value) {
  WriteValue(vaWString);
  WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(value.size()));
  // The length counts UTF-16 units, each stored as two little-endian bytes.
  for (char16_t c : value) WriteLittleEndian<uint16_t>(*this, c);
}

void TWriter::WriteIdent(std::string_view ident) {
  for (const auto& entry : kIdentValues) {
    if (SameText(ident, entry.name)) return WriteValue(entry.value);
  }
  WriteValue(vaIdent);
  WriteStr(ident);
}

void TWriter::WriteStr(std::string_view value) {
  // The length is capped at 255, the most a one-byte prefix holds, and only that many bytes are
  // written.
  const auto length = static_cast<uint8_t>(std::min<size_t>(value.size(), 255));
  Write(&length, 1);
  Write(value.data(), length);
}

// ---------------------------------------------------------------------------
// TReader

void TReader::DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc&, bool) {
  // Names match case-insensitively. Clearing propName_ stops a later definition from taking the
  // same property again.
  if (!readData || !SameText(name, propName_)) return;
  readData(*this);
  propName_.clear();
}

void TReader::DefineBinaryProperty(const std::string& name, const TStreamProc& readData, const TStreamProc&,
                                   bool) {
  if (!readData || !SameText(name, propName_)) return;
  CheckValue(vaBinary);
  const auto size = ReadLittleEndian<int32_t>(*this);
  if (size < 0) InvalidValue();
  // The callback reads from the stream itself; it must take exactly `size`
  // bytes, so it gets the stream positioned at them and the end is enforced.
  TStream& in = Stream();
  // The end is fixed before the callback, so the stream lands right after the block however much
  // the callback read.
  const int64_t end = in.GetPosition() + size;
  readData(in);
  in.SetPosition(end);
  propName_.clear();
}

void TReader::InvalidValue() { throw EReadError("Invalid property value"); }

TValueType TReader::ReadValue() {
  uint8_t byte = 0;
  Read(&byte, 1);
  // Any byte above vaUTF8String is rejected, so vaUTF8String must remain the highest tag.
  if (byte > vaUTF8String) InvalidValue();
  return static_cast<TValueType>(byte);
}

TValueType TReader::NextValue() {
  const TValueType value = ReadValue();
  // Peeks by stepping back over the tag just read, so the stream must be seekable.
  Stream().Seek(-1, TSeekOrigin::soCurrent);
  return value;
}

void TReader::CheckValue(TValueType expected) {
  if (ReadValue() != expected) InvalidValue();
}

int64_t TReader::ReadInt64() {
  switch (ReadValue()) {
    case vaInt8: return ReadLittleEndian<int8_t>(*this);
    case vaInt16: return ReadLittleEndian<int16_t>(*this);
    case vaInt32: return ReadLittleEndian<int32_t>(*this);
    case vaInt64: return ReadLittleEndian<int64_t>(*this);
    default: InvalidValue();
  }
}

int32_t TReader::ReadInteger() {
  const int64_t value = ReadInt64();
  // A value stored as vaInt64 is still accepted when it fits 32 bits.
  if (value < INT32_MIN || value > INT32_MAX) InvalidValue();
  return static_cast<int32_t>(value);
}

bool TReader::ReadBoolean() {
  switch (ReadValue()) {
    case vaTrue: return true;
    case vaFalse: return false;
    default: InvalidValue();
  }
}

std::string TReader::ReadString() {
  switch (ReadValue()) {
    case vaString: return ReadStr();
    case vaLString:
    case vaUTF8String: {
      // Long and UTF-8 strings share the 32-bit length prefix, and their bytes are returned
      // unconverted.
      return ReadBytes(ReadLittleEndian<int32_t>(*this));
    }
    case vaWString: {
      // Steps back so ReadWideString reads the vaWString tag itself.
      Stream().Seek(-1, TSeekOrigin::soCurrent);
      return WideToAnsi(ReadWideString());
    }
    default: InvalidValue();
  }
}

std::u16string TReader::ReadWideString() {
  // A narrow value is read and widened. Otherwise the vaWString tag is consumed before the length.
  if (NextValue() != vaWString) return AnsiToWide(ReadString());
  ReadValue();
  const auto length = ReadLittleEndian<int32_t>(*this);
  // The upper bound keeps length * 2 within int32_t for ReadBytes.
  if (length < 0 || length > INT32_MAX / 2) InvalidValue();
  const std::string bytes = ReadBytes(length * 2);
  std::u16string value(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return value;
}

std::string TReader::ReadIdent() {
  const TValueType value = ReadValue();
  if (value == vaIdent) return ReadStr();
  for (const auto& entry : kIdentValues)
    if (entry.value == value) return entry.name;
  InvalidValue();
}

std::string TReader::ReadStr() {
  uint8_t length = 0;
  Read(&length, 1);
  return ReadBytes(length);
}

std::string TReader::ReadBytes(int32_t count) {
  if (count < 0) InvalidValue();
  // A length read from the stream is checked against what the stream holds
  // before anything is allocated for it.
  TStream& in = Stream();
  // A length of 1000 with 10 bytes left throws here, before 1000 bytes are allocated.
  if (count > in.GetSize() - in.GetPosition()) throw EReadError("Stream read error");
  std::string bytes(static_cast<size_t>(count), '\0');
  Read(bytes.data(), count);
  return bytes;
}

}  // namespace qx
