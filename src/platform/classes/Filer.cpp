/*
 * Encodes and decodes the typed values of a component stream. TWriter turns each value into a type
 * byte plus a little-endian payload and gathers the bytes in its buffer. TReader reverses this:
 * every read checks the type byte, and DefineProperty acts only when the name matches propName_,
 * which the caller sets before the property's value. The reader reads through the stream's memory
 * view when it has one and through the stream otherwise. Either path raises EReadError when a
 * length goes past the data that is left.
 */
#include "Filer.h"

#include <bit>
#include <cmath>
#include <utility>

#include "platform/text/CodePages.h"
#include "platform/text/Extended80.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "platform/text/Utf8.h"
#include "platform/text/Variant.h"

namespace qx {
namespace {

// Emits the low byte first, whatever the host byte order; for example int16_t -2 becomes 0xFFFE
// and is written as FE FF.
template <class T>
void WriteLittleEndian(TWriter& writer, T value) {
  uint8_t bytes[sizeof(T)];
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i, bits = static_cast<decltype(bits)>(bits >> 8))
    bytes[i] = static_cast<uint8_t>(bits);
  writer.Write(bytes, sizeof bytes);
}

// Rebuilds the value from the last byte down, so FE FF read as int16_t gives 0xFFFE, which is -2.
template <class T>
T ReadLittleEndian(TReader& reader) {
  uint8_t bytes[sizeof(T)];
  reader.Read(bytes, sizeof bytes);
  std::make_unsigned_t<T> bits = 0;
  for (size_t i = sizeof(T); i-- > 0;) bits = static_cast<decltype(bits)>(bits << 8 | bytes[i]);
  return static_cast<T>(bits);
}

struct IdentValue {
  const char* name;
  TValueType value;
};
constexpr IdentValue kIdentValues[] = {
    {"False", vaFalse}, {"True", vaTrue}, {"nil", vaNil}, {"Null", vaNull}};

// Converts a TDateTime day fraction to milliseconds: 0.5 days is 43200000.
constexpr double kMillisecondsPerDay = 86400000.0;

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

[[noreturn]] void StreamWriteError() { throw EWriteError("Stream write error"); }
[[noreturn]] void StreamReadError() { throw EReadError("Stream read error"); }

}  // namespace

int64_t DateTimeToMilliseconds(TDateTime value) {
  // nearbyint rounds in the default mode, to nearest with ties to even.
  const double milliseconds = std::nearbyint(value * kMillisecondsPerDay);
  // The negated comparison also rejects NaN, and the 2^63 bound keeps the conversion to int64_t
  // defined.
  if (!(std::fabs(milliseconds) < 0x1p63)) StreamWriteError();
  return static_cast<int64_t>(milliseconds);
}

TDateTime MillisecondsToDateTime(int64_t milliseconds) {
  return static_cast<double>(milliseconds) / kMillisecondsPerDay;
}

// ---------------------------------------------------------------------------
// TWriter

TWriter::~TWriter() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor cannot report; callers that care flushed before.
  }
}

void TWriter::FlushBuffer() {
  if (buffered_ == 0) return;
  // buffered_ is zeroed before the write, so a throwing WriteBuffer leaves the buffer empty rather
  // than holding bytes that would be written again.
  const int32_t count = std::exchange(buffered_, 0);
  Stream().WriteBuffer(buffer_, count);
}

void TWriter::WriteThrough(const void* buffer, int32_t count) {
  FlushBuffer();
  // After the flush the buffer is empty, so a block smaller than the whole buffer fits. Only a
  // block of kBufferSize or more goes straight to the stream.
  if (count >= 0 && count < kBufferSize) {
    std::memcpy(buffer_, buffer, static_cast<size_t>(count));
    buffered_ = count;
    return;
  }
  Stream().WriteBuffer(buffer, count);
}

void TWriter::DefineProperty(const std::string& name, const TReaderProc&, const TWriterProc& writeData,
                             bool hasData) {
  // Writes nothing when there is no data or no writer callback, so the property is left out of the
  // stream entirely.
  if (!hasData || !writeData) return;
  WritePropName(name);
  writeData(*this);
}

void TWriter::DefineBinaryProperty(const std::string& name, const TStreamProc&, const TStreamProc& writeData,
                                   bool hasData) {
  if (!hasData || !writeData) return;
  WriteBinaryProperty(name, writeData);
}

// The callback writes into a memory stream first, so its size is known before the size field is
// written.
void TWriter::WriteBinaryProperty(std::string_view name, const TStreamProc& writeData) {
  // The bytes are collected first, so the output needs no seeking back.
  TCustomMemoryStream data;
  writeData(data);
  WritePropName(name);
  WriteValue(vaBinary);
  WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(data.GetSize()));
  Write(data.Memory(), static_cast<int32_t>(data.GetSize()));
}

void TWriter::WriteValue(TValueType value) {
  const auto byte = static_cast<uint8_t>(value);
  Write(&byte, 1);
}

// Picks the narrowest width that holds the value. For example, 200 falls outside int8 and is
// written as vaInt16 followed by C8 00.
void TWriter::WriteInteger(int64_t value) {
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
  // 255 bytes still fits the one-byte length of vaString; 256 or more needs vaLString's 32-bit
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
  // The shorter form wins. Only plain ASCII is the same in every ANSI code
  // page, so only that goes as an 8-bit string; other text keeps its
  // characters as UTF-8 whatever the reader's page.
  const std::string utf8 = Utf8Encode(value);
  // "abc" gives 3 < 6 and, being ASCII, goes as a short string. "héllo" gives 6 < 10 and goes as
  // vaUTF8String. Three-byte UTF-8 text and the empty string fail the test and are written as
  // vaWString.
  if (utf8.size() < 2 * value.size()) {
    if (IsAscii(utf8)) return WriteString(utf8);
    WriteValue(vaUTF8String);
    WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(utf8.size()));
    Write(utf8.data(), static_cast<int32_t>(utf8.size()));
    return;
  }
  WriteValue(vaWString);
  WriteLittleEndian<int32_t>(*this, static_cast<int32_t>(value.size()));
  for (char16_t c : value) WriteLittleEndian<uint16_t>(*this, c);
}

void TWriter::WriteFloat(double value) {
  WriteValue(vaExtended);
  // The double is widened to the 10-byte extended form that vaExtended expects.
  const TExtended80 bytes = DoubleToExtended(value);
  Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TWriter::WriteSingle(float value) {
  WriteValue(vaSingle);
  WriteLittleEndian<uint32_t>(*this, std::bit_cast<uint32_t>(value));
}

void TWriter::WriteCurrency(Currency value) {
  WriteValue(vaCurrency);
  WriteLittleEndian<int64_t>(*this, value.scaled);
}

void TWriter::WriteDate(TDateTime value) {
  WriteValue(vaDate);
  WriteLittleEndian<uint64_t>(*this, std::bit_cast<uint64_t>(value));
}

void TWriter::WriteSet(std::span<const std::string> names) {
  WriteValue(vaSet);
  for (const std::string& name : names) WriteStr(name);
  // An empty name closes the set, since ReadSet stops at the first empty name.
  WriteStr("");
}

void TWriter::WriteVariant(const Variant& value) {
  if (value.IsArray()) StreamWriteError();
  // Types not listed here, such as 64-bit integers and strings, drop through to the text
  // conversion below.
  switch (value.VarType()) {
    case varEmpty: return WriteValue(vaNil);
    case varNull: return WriteValue(vaNull);
    case varSmallint:
    case varInteger:
    case varByte: return WriteInteger(value.AsInt64());
    case varSingle: return WriteSingle(static_cast<float>(value.AsFloat()));
    case varDouble: return WriteFloat(value.AsFloat());
    case varCurrency: return WriteCurrency(value.AsCurrency());
    case varDate: return WriteDate(value.AsDateTime());
    case varOleStr: return WriteWideString(value.AsWideString());
    case varBoolean: return WriteBoolean(value.AsBoolean());
    default: break;
  }
  std::string text;
  // A Variant that cannot become text raises EVariantError; it is turned into the stream's own
  // write error.
  try {
    text = value.AsString();
  } catch (const EVariantError&) {
    StreamWriteError();
  }
  WriteString(text);
}

void TWriter::WriteIdent(std::string_view ident) {
  for (const auto& entry : kIdentValues) {
    // The four reserved words get their own type bytes and no name bytes.
    if (SameText(ident, entry.name)) return WriteValue(entry.value);
  }
  WriteValue(vaIdent);
  WriteStr(ident);
}

void TWriter::WriteStr(std::string_view value) {
  // Longer text is cut to 255 bytes, so the length byte and the bytes written always agree.
  const auto length = static_cast<uint8_t>(std::min<size_t>(value.size(), 255));
  Write(&length, 1);
  Write(value.data(), length);
}

// ---------------------------------------------------------------------------
// TReader

void TReader::DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc&, bool) {
  // The match clears propName_, so each name met in the stream is read at most once, by the first
  // matching definition.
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
  // The end is computed before the callback runs. Setting the position there afterwards leaves the
  // stream exactly after the blob, however many bytes the callback consumed.
  const int64_t end = in.GetPosition() + size;
  readData(in);
  in.SetPosition(end);
  propName_.clear();
}

void TReader::InvalidValue() { throw EReadError("Invalid property value"); }

TValueType TReader::ReadValueFromStream() {
  uint8_t byte = 0;
  Read(&byte, 1);
  // vaUTF8String is the highest type value, so any larger byte cannot be a value type.
  if (byte > vaUTF8String) InvalidValue();
  return static_cast<TValueType>(byte);
}

TValueType TReader::NextValueFromStream() {
  const TValueType value = ReadValueFromStream();
  // The byte is put back by moving the view position, or by seeking the stream when there is no
  // view.
  if (view_.data) --*view_.position;
  else Stream().Seek(-1, TSeekOrigin::soCurrent);
  return value;
}

void TReader::CheckValue(TValueType expected) {
  if (ReadValue() != expected) InvalidValue();
}

int64_t TReader::ReadInt64FromStream() {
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
  // A vaInt64 value outside 32 bits is rejected rather than truncated.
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

std::string TReader::ReadStringFromStream() {
  switch (ReadValue()) {
    case vaString: return ReadStr();
    case vaLString: return ReadLongBytes();
    case vaUTF8String: {
      std::string utf8 = ReadLongBytes();
      // When the ANSI code page is already UTF-8, the bytes are returned unchanged; otherwise they
      // are decoded and narrowed.
      if (AnsiCodePage() == CP_UTF8) return utf8;
      return WideToAnsi(Utf8DecodeLenient(utf8));
    }
    case vaWString: {
      // Steps back over the type byte so that ReadWideString sees vaWString again.
      Stream().Seek(-1, TSeekOrigin::soCurrent);
      return WideToAnsi(ReadWideString());
    }
    default: InvalidValue();
  }
}

std::u16string TReader::ReadWideString() {
  if (NextValue() == vaUTF8String) {
    ReadValue();
    return Utf8DecodeLenient(ReadLongBytes());
  }
  // Any other type falls back to ReadString, which raises for non-string values.
  if (NextValue() != vaWString) return AnsiToWide(ReadString());
  ReadValue();
  const auto length = ReadLittleEndian<int32_t>(*this);
  // The upper bound keeps length * 2 within int32_t. A length of 3 reads 6 bytes, each pair low
  // byte first.
  if (length < 0 || length > INT32_MAX / 2) InvalidValue();
  const std::string bytes = ReadBytes(length * 2);
  std::u16string value(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return value;
}

double TReader::ReadFloat() {
  switch (ReadValue()) {
    case vaExtended: {
      TExtended80 bytes;
      Read(bytes.data(), static_cast<int32_t>(bytes.size()));
      return ExtendedToDouble(bytes);
    }
    case vaSingle: return std::bit_cast<float>(ReadLittleEndian<uint32_t>(*this));
    case vaDate: return std::bit_cast<double>(ReadLittleEndian<uint64_t>(*this));
    // Currency is kept scaled by 10000, so a stored 12345 gives 1.2345.
    case vaCurrency: return static_cast<double>(ReadLittleEndian<int64_t>(*this)) / 10000.0;
    case vaInt8:
    case vaInt16:
    case vaInt32:
    // Steps back over the integer's type byte so that ReadInt64 can dispatch on its width.
    case vaInt64: Stream().Seek(-1, TSeekOrigin::soCurrent); return static_cast<double>(ReadInt64());
    default: InvalidValue();
  }
}

std::vector<std::string> TReader::ReadSet() {
  CheckValue(vaSet);
  std::vector<std::string> names;
  for (std::string name = ReadStr(); !name.empty(); name = ReadStr()) names.push_back(std::move(name));
  return names;
}

Variant TReader::ReadVariant() {
  switch (NextValue()) {
    case vaNil: ReadValue(); return Variant();
    case vaNull: ReadValue(); return Variant::Null();
    case vaInt8: {
      // A negative byte stays negative: a small integer keeps its sign.
      const int64_t value = ReadInt64();
      // Variant bytes are unsigned, so -5 becomes a small integer while 100 stays a byte.
      if (value < 0) return Variant(static_cast<int16_t>(value));
      return Variant(static_cast<uint8_t>(value));
    }
    case vaInt16: return Variant(static_cast<int16_t>(ReadInt64()));
    case vaInt32: return Variant(static_cast<int32_t>(ReadInt64()));
    case vaExtended: return Variant(ReadFloat());
    case vaString:
    case vaLString: return Variant(ReadString());
    case vaFalse:
    case vaTrue: return Variant(ReadBoolean());
    case vaSingle: return Variant(static_cast<float>(ReadFloat()));
    case vaCurrency: {
      // The scaled integer is read directly, without the division in ReadFloat, so the exact value
      // survives.
      ReadValue();
      return Variant(Currency{ReadLittleEndian<int64_t>(*this)});
    }
    case vaDate: return Variant::FromDate(ReadFloat());
    case vaWString:
    case vaUTF8String: return Variant(ReadWideString());
    default: StreamReadError();
  }
}

void TReader::SkipValue() {
  uint8_t byte = 0;
  Read(&byte, 1);
  // Bit 7 is masked off before dispatch, so a flagged type byte is skipped like its plain form.
  switch (static_cast<TValueType>(byte & 0x7F)) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil: return;
    case vaList:
      while (!EndOfList()) SkipValue();
      ReadValue();
      return;
    case vaInt8: return SkipBytes(1);
    case vaInt16: return SkipBytes(2);
    case vaInt32:
    case vaSingle: return SkipBytes(4);
    case vaExtended: return SkipBytes(10);
    case vaString:
    case vaIdent: return SkipStr();
    case vaBinary:
    case vaLString:
    case vaUTF8String: return SkipBytes(ReadLittleEndian<int32_t>(*this));
    // The count is widened before doubling, so a large length cannot overflow.
    case vaWString: return SkipBytes(int64_t{ReadLittleEndian<int32_t>(*this)} * 2);
    case vaSet:
      while (!ReadStr().empty()) {
      }
      return;
    case vaCollection: return SkipCollection();
    case vaCurrency:
    case vaDate:
    case vaInt64: return SkipBytes(8);
    default: InvalidValue();
  }
}

void TReader::SkipCollection() {
  while (!EndOfList()) {
    const TValueType next = NextValue();
    // Only vaInt8 to vaInt32 count as the optional item prefix; a vaInt64 here is not skipped.
    if (next >= vaInt8 && next <= vaInt32) SkipValue();
    ReadListBegin();
    while (!EndOfList()) {
      SkipStr();
      SkipValue();
    }
    ReadListEnd();
  }
  ReadListEnd();
}

void TReader::SkipBytesInStream(int64_t count) {
  if (count < 0) InvalidValue();
  TStream& in = Stream();
  // The stream's remaining size is checked before seeking, so a bad count raises instead of
  // seeking past the end.
  if (count > in.GetSize() - in.GetPosition()) StreamReadError();
  in.Seek(count, TSeekOrigin::soCurrent);
}

std::string TReader::ReadIdent() {
  const TValueType value = ReadValue();
  if (value == vaIdent) return ReadStr();
  // The reserved type bytes map back to their names, so a vaTrue value reads as "True".
  for (const auto& entry : kIdentValues)
    if (entry.value == value) return entry.name;
  InvalidValue();
}

std::string TReader::ReadStr() {
  uint8_t length = 0;
  Read(&length, 1);
  return ReadBytes(length);
}

std::string TReader::ReadLongBytes() { return ReadBytes(ReadLittleEndian<int32_t>(*this)); }

// Shared by ReadStr and ReadLongBytes; a negative long length is rejected here.
std::string TReader::ReadBytes(int32_t count) {
  if (count < 0) InvalidValue();
  // A length read from the stream is checked against what the stream holds
  // before anything is allocated for it.
  const int64_t left = view_.data ? view_.size - *view_.position : Stream().GetSize() - Stream().GetPosition();
  if (count > left) StreamReadError();
  // With a view, the string is built straight from memory; otherwise it is allocated and filled by
  // Read.
  if (view_.data && *view_.position >= 0) {
    std::string bytes(view_.data + *view_.position, static_cast<size_t>(count));
    *view_.position += count;
    return bytes;
  }
  std::string bytes(static_cast<size_t>(count), '\0');
  Read(bytes.data(), count);
  return bytes;
}

}  // namespace qx
