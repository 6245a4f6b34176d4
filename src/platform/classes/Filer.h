// Component stream values: the filer that objects declare their own stream
// properties to, and the value writer and reader over a stream.
//
// Every value begins with a value-type byte (TValueType); integers take the
// smallest of 8, 16 and 32 bits (64 bits beyond), strings are short (length
// byte) up to 255 bytes and long (32-bit length) above. Multi-byte numbers
// are little-endian; floats are the 10-byte x87 form (Extended80.h), 4-byte
// singles and 8-byte doubles. A writer or reader belongs to one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/DateTime.h"
#include "Exceptions.h"
#include "platform/files/Streams.h"
#include "platform/text/VarRec.h"

namespace qx {

enum TValueType : uint8_t {
  vaNull,
  vaList,
  vaInt8,
  vaInt16,
  vaInt32,
  vaExtended,
  vaString,
  vaIdent,
  vaFalse,
  vaTrue,
  vaBinary,
  vaSet,
  vaLString,
  vaNil,
  vaCollection,
  vaSingle,
  vaCurrency,
  vaDate,
  vaWString,
  vaInt64,
  vaUTF8String,
};

class TReader;
class TWriter;
class Variant;

// A TDateTime as whole milliseconds, rounded to the nearest (ties to even),
// and back; the streams keep dates in this form while the streaming setting
// asks for it.
int64_t DateTimeToMilliseconds(TDateTime value);
TDateTime MillisecondsToDateTime(int64_t milliseconds);

using TReaderProc = std::function<void(TReader&)>;
using TWriterProc = std::function<void(TWriter&)>;
using TStreamProc = std::function<void(TStream&)>;

// What TPersistent::DefineProperties talks to: a writer writes the defined
// properties that have data, a reader reads the one it has met in the stream.
class TFiler {
 public:
  explicit TFiler(TStream& stream) : stream_(stream) {}
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;
  virtual ~TFiler() = default;

  // A property written and read as values.
  virtual void DefineProperty(const std::string& name, const TReaderProc& readData,
                              const TWriterProc& writeData, bool hasData) = 0;
  // A property written as vaBinary: a 32-bit size, then the bytes.
  virtual void DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                                    const TStreamProc& writeData, bool hasData) = 0;

  TStream& Stream() const { return stream_; }

 private:
  TStream& stream_;
};

// Values collect in the writer's buffer and reach the stream when the buffer
// fills, at FlushBuffer, and when the writer is freed; until then the
// stream's content and position lag behind the writer.
class TWriter : public TFiler {
 public:
  explicit TWriter(TStream& stream) : TFiler(stream) {}
  // Writes what is still buffered; a failure then is lost, so callers that
  // care call FlushBuffer first.
  ~TWriter() override;

  // When hasData and there is a writer: the name, then the value(s).
  void DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc& writeData,
                      bool hasData) override;
  void DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  void WriteValue(TValueType value);
  void WriteInteger(int64_t value);
  void WriteBoolean(bool value);
  // vaString up to 255 bytes, vaLString above.
  void WriteString(std::string_view value);
  // vaWString unless the UTF-8 form is shorter than two bytes a character;
  // then plain ASCII as WriteString, other text as vaUTF8String.
  void WriteWideString(std::u16string_view value);
  // vaExtended.
  void WriteFloat(double value);
  void WriteSingle(float value);
  void WriteCurrency(Currency value);
  void WriteDate(TDateTime value);
  // vaSet: the element names, then an empty name.
  void WriteSet(std::span<const std::string> names);
  // Empty as vaNil, Null as vaNull, small integers, integers and bytes as
  // integers, singles, doubles, currencies and dates in their own forms,
  // OLE strings as WriteWideString, Booleans as vaTrue/vaFalse, any other
  // type converted to an ANSI string. Arrays, and values without a text,
  // raise EWriteError "Stream write error".
  void WriteVariant(const Variant& value);
  // vaFalse, vaTrue, vaNil and vaNull for "False", "True", "nil" and "Null"
  // (ASCII case ignored), else vaIdent.
  void WriteIdent(std::string_view ident);
  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }
  // A short string without value type: length byte, then at most 255 bytes.
  void WriteStr(std::string_view value);
  // A property's name before its value; writers that keep names elsewhere
  // override it.
  virtual void WritePropName(std::string_view name) { WriteStr(name); }
  void Write(const void* buffer, int32_t count) {
    if (count == 0) return;  // an empty block may come without memory
    if (count > 0 && count <= kBufferSize - buffered_) {
      std::memcpy(buffer_ + buffered_, buffer, static_cast<size_t>(count));
      buffered_ += count;
      return;
    }
    WriteThrough(buffer, count);
  }
  // Moves the buffered bytes to the stream; raises EWriteError "Stream
  // write error" when the stream takes fewer.
  virtual void FlushBuffer();

 protected:
  // The name, then vaBinary with the bytes that `writeData` produces.
  void WriteBinaryProperty(std::string_view name, const TStreamProc& writeData);

 private:
  static constexpr int32_t kBufferSize = 4096;

  // Flushes, then buffers `buffer` or, when it would fill the buffer anyway,
  // writes it straight to the stream.
  void WriteThrough(const void* buffer, int32_t count);

  int32_t buffered_ = 0;
  char buffer_[kBufferSize];
};

// Reading raises EReadError "Invalid property value" when a value of another
// type stands where one was asked for, and "Stream read error" at the end of
// the stream.
//
// The reader reads exactly the bytes of the values it reads, so the stream is
// left right after the last of them. A stream in memory is read through its
// memory view (it must not be written while the reader reads it).
class TReader : public TFiler {
 public:
  explicit TReader(TStream& stream) : TFiler(stream), view_(stream.MemoryView()) {}

  // The name of the property being read; DefineProperty reads the property
  // of that name (ASCII case ignored) and clears it.
  const std::string& PropName() const { return propName_; }
  void SetPropName(std::string name) { propName_ = std::move(name); }

  void DefineProperty(const std::string& name, const TReaderProc& readData, const TWriterProc& writeData,
                      bool hasData) override;
  void DefineBinaryProperty(const std::string& name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  // The value reads below take a stream in memory through its view without
  // a call: a stream is read value by value, millions of times.
  TValueType ReadValue() {
    if (const int64_t at = ViewBytesAt(1); at >= 0 && static_cast<uint8_t>(view_.data[at]) <= vaUTF8String) {
      *view_.position = at + 1;
      return static_cast<TValueType>(view_.data[at]);
    }
    return ReadValueFromStream();
  }
  // The type of the next value, without consuming it.
  TValueType NextValue() {
    if (const int64_t at = ViewBytesAt(1); at >= 0 && static_cast<uint8_t>(view_.data[at]) <= vaUTF8String)
      return static_cast<TValueType>(view_.data[at]);
    return NextValueFromStream();
  }
  bool EndOfList() { return NextValue() == vaNull; }
  int32_t ReadInteger();
  int64_t ReadInt64() {
    // An integer in memory: the type byte and the value, little-endian.
    if (const int64_t at = ViewBytesAt(1); at >= 0) {
      const uint8_t type = static_cast<uint8_t>(view_.data[at]);
      const int width = type >= vaInt8 && type <= vaInt32 ? 1 << (type - vaInt8) : type == vaInt64 ? 8 : 0;
      if (width > 0 && ViewBytesAt(1 + width) >= 0) {
        const auto* b = reinterpret_cast<const uint8_t*>(view_.data + at + 1);
        *view_.position = at + 1 + width;
        const auto le32 = [](const uint8_t* p) {
          return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        };
        switch (width) {
          case 1: return static_cast<int8_t>(b[0]);
          case 2: return static_cast<int16_t>(b[0] | b[1] << 8);
          case 4: return static_cast<int32_t>(le32(b));
          default: return static_cast<int64_t>(le32(b) | uint64_t{le32(b + 4)} << 32);
        }
      }
    }
    return ReadInt64FromStream();
  }
  bool ReadBoolean();
  // Any string value; wide and UTF-8 strings are converted to ANSI.
  std::string ReadString() {
    // vaString in memory: the type byte, the length byte and the bytes.
    if (const int64_t at = ViewBytesAt(2); at >= 0 && view_.data[at] == vaString) {
      const auto length = static_cast<uint8_t>(view_.data[at + 1]);
      if (ViewBytesAt(2 + length) >= 0) {
        *view_.position = at + 2 + length;
        return std::string(view_.data + at + 2, length);
      }
    }
    return ReadStringFromStream();
  }
  // ReadString into `target`, whose buffer a short string reuses; `target`
  // is unchanged when the read fails.
  void ReadStringInto(std::string& target) {
    if (const int64_t at = ViewBytesAt(2); at >= 0 && view_.data[at] == vaString) {
      const auto length = static_cast<uint8_t>(view_.data[at + 1]);
      if (ViewBytesAt(2 + length) >= 0) {
        *view_.position = at + 2 + length;
        target.assign(view_.data + at + 2, length);
        return;
      }
    }
    target = ReadStringFromStream();
  }
  std::u16string ReadWideString();
  // vaExtended, vaSingle, vaDate, vaCurrency or an integer.
  double ReadFloat();
  // vaSet: its element names.
  std::vector<std::string> ReadSet();
  // The inverse of TWriter::WriteVariant: vaNil Empty, vaNull Null, vaInt8
  // a byte (a negative value a small integer), vaInt16 a small integer,
  // vaInt32 an integer, vaExtended a double, vaString/vaLString a string,
  // vaFalse/vaTrue a Boolean, vaSingle, vaCurrency and vaDate their types,
  // vaWString/vaUTF8String an OLE string; any other value raises EReadError
  // "Stream read error".
  Variant ReadVariant();
  // Passes over one value of any type; bit 7 of the type byte is ignored.
  void SkipValue();
  std::string ReadIdent();
  // Consumes a value type byte, raising "Invalid property value" when it is
  // not `expected`.
  void CheckValue(TValueType expected);
  void ReadListBegin() { CheckValue(vaList); }
  void ReadListEnd() { CheckValue(vaNull); }
  std::string ReadStr();
  void Read(void* buffer, int32_t count) {
    if (view_.data && count >= 0) {
      const int64_t position = *view_.position;
      if (position >= 0 && count <= view_.size - position) {
        std::memcpy(buffer, view_.data + position, static_cast<size_t>(count));
        *view_.position = position + count;
        return;
      }
    }
    Stream().ReadBuffer(buffer, count);
  }

 protected:
  // The content of a vaCollection after its type byte, up to and including
  // its vaNull: items of self-describing properties, each an optional
  // integer, vaList and (name, value) pairs up to vaNull. Readers of other
  // collection forms override it.
  virtual void SkipCollection();
  // Moves past `count` bytes, raising EReadError "Stream read error" when the
  // stream ends first.
  void SkipBytes(int64_t count) {
    if (count >= 0 && ViewBytesAt(count) >= 0) {
      *view_.position += count;
      return;
    }
    SkipBytesInStream(count);
  }
  // The next byte, left unread.
  uint8_t PeekByte() {
    if (const int64_t at = ViewBytesAt(1); at >= 0) return static_cast<uint8_t>(view_.data[at]);
    uint8_t byte = 0;
    Read(&byte, 1);
    Stream().Seek(-1, TSeekOrigin::soCurrent);
    return byte;
  }
  // A short string's length byte and bytes, passed over.
  void SkipStr() {
    uint8_t length = 0;
    Read(&length, 1);
    SkipBytes(length);
  }

 private:
  // The position in the view when `count` more bytes are there, else -1.
  int64_t ViewBytesAt(int64_t count) const {
    if (!view_.data) return -1;
    const int64_t position = *view_.position;
    return position >= 0 && count <= view_.size - position ? position : -1;
  }
  void SkipBytesInStream(int64_t count);
  std::string ReadStringFromStream();
  TValueType ReadValueFromStream();
  TValueType NextValueFromStream();
  int64_t ReadInt64FromStream();
  std::string ReadBytes(int32_t count);
  std::string ReadLongBytes();
  [[noreturn]] static void InvalidValue();

  std::string propName_;
  TStream::TMemoryView view_;
};

}  // namespace qx
