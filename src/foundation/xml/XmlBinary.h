// The binary XML form: a compact store of a document of the library. It is
// the signature "< binary-xml >", a 32-bit options word, the document's name
// table and its node tree, with names as IDs and values as typed payloads.
// Numbers are little-endian; counts, IDs and lengths are packed integers.
//
// Binary XML comes from outside: the reader trusts nothing it reads. A count,
// length or ID that the data can not hold, a bucket index out of range, a
// name table that does not begin with the five fixed names (their IDs name
// text, CDATA and comment nodes), a truncated input all raise
// XmlLibException "Error reading data.", and no memory is reserved from a
// count before the input is known to hold that many items. Trees of any depth are read and written with constant stack.
//
// Writers and readers are plain objects owned by the operation that makes
// them; they belong to one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "XmlLib.h"
#include "XmlValue.h"
#include "platform/files/Streams.h"

namespace qx {

class TXmlNode;
class TXmlNameTable;
class TXmlDocument;

inline constexpr std::string_view kBinaryXmlSignature = "< binary-xml >";
// Options bit 0: strings are stored as UTF-16 (else as 8-bit strings).
inline constexpr uint32_t kBinXmlWideStrings = 1;

// Where binary XML goes. Construction of a concrete writer writes the
// signature and the options; what is buffered goes out with Flush (and,
// after a failure, when the writer is freed).
class TBinXmlWriter {
 public:
  TBinXmlWriter(const TBinXmlWriter&) = delete;
  TBinXmlWriter& operator=(const TBinXmlWriter&) = delete;
  virtual ~TBinXmlWriter() = default;

  const uint32_t Options;

  void Write(const void* buffer, size_t count) {
    if (count <= static_cast<size_t>(end_ - pos_)) {
      if (count) std::memcpy(pos_, buffer, count);
      pos_ += count;
    } else {
      Overflow(buffer, count);
    }
  }

 protected:
  TBinXmlWriter(uint32_t options, size_t bufferSize);
  // Writes the header (signature, options) into the buffer.
  void WriteHeader();
  // Hands the buffered bytes out and empties the buffer.
  virtual void Drain(const char* data, size_t count) = 0;
  // Data that does not fit: drain the buffer, then hand the data out.
  void Overflow(const void* buffer, size_t count);
  void FlushBuffer();

  std::vector<char> buffer_;
  char* pos_;
  char* end_;
};

// Into a stream, through a buffer of `bufferSize` bytes.
class TStmXmlWriter final : public TBinXmlWriter {
 public:
  static constexpr size_t kBufferSize = 65536;
  TStmXmlWriter(TStream& stream, uint32_t options, size_t bufferSize = kBufferSize);
  // Writes what is still buffered; a stream error is dropped here, since a
  // failed write already raised.
  ~TStmXmlWriter() override;
  // Writes what is buffered to the stream.
  void Flush() { FlushBuffer(); }

 protected:
  void Drain(const char* data, size_t count) override;

 private:
  TStream& stream_;
};

// Into a string.
class TStrXmlWriter final : public TBinXmlWriter {
 public:
  static constexpr size_t kBufferSize = 65536;
  explicit TStrXmlWriter(uint32_t options, size_t bufferSize = kBufferSize);
  // Everything written so far.
  std::string Result();

 protected:
  void Drain(const char* data, size_t count) override;

 private:
  std::string result_;
};

// Where binary XML is read from, past its signature. Construction of a
// concrete reader reads the options.
class TBinXmlReader {
 public:
  TBinXmlReader(const TBinXmlReader&) = delete;
  TBinXmlReader& operator=(const TBinXmlReader&) = delete;
  virtual ~TBinXmlReader() = default;

  uint32_t Options = 0;

  // Raises "Error reading data." when fewer than `count` bytes are left.
  void Read(void* buffer, size_t count) {
    if (count <= static_cast<size_t>(end_ - pos_)) {
      if (count) std::memcpy(buffer, pos_, count);
      pos_ += count;
    } else {
      Underflow(buffer, count);
    }
  }
  uint8_t ReadByte() {
    if (pos_ == end_) {
      uint8_t b;
      Underflow(&b, 1);
      return b;
    }
    return static_cast<uint8_t>(*pos_++);
  }
  // The next `count` bytes, in place when they are buffered, else copied
  // into `spill`; valid until the next read or a change of `spill`.
  std::string_view ReadView(size_t count, std::string& spill) {
    if (count <= static_cast<size_t>(end_ - pos_)) {
      const std::string_view view(pos_, count);
      pos_ += count;
      return view;
    }
    spill.resize(count);
    Underflow(spill.data(), count);
    return spill;
  }
  // The number of bytes not yet read.
  int64_t Left() const { return (end_ - pos_) + sourceLeft_; }
  // The buffered bytes not yet read, for decoding several items in place;
  // Consume(count) then marks `count` of them read.
  std::string_view Buffered() const { return {pos_, static_cast<size_t>(end_ - pos_)}; }
  void Consume(size_t count) { pos_ += count; }

  friend int32_t ReadPackedInt(TBinXmlReader& reader);

 protected:
  TBinXmlReader() = default;
  // Copies the next `count` bytes of the source (beyond the buffered ones)
  // into `buffer` and refills the buffer. REQUIRES count <= sourceLeft_.
  virtual void Fetch(char* buffer, size_t count) = 0;
  void Underflow(void* buffer, size_t count);
  void ReadOptions();
  // A packed integer of two or five bytes, or one at the buffer's end.
  int32_t ReadLongPackedInt();

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  int64_t sourceLeft_ = 0;  // source bytes not yet buffered
};

// From a stream positioned just after the signature, up to its end.
class TStmXmlReader final : public TBinXmlReader {
 public:
  static constexpr size_t kBufferSize = 65536;
  explicit TStmXmlReader(TStream& stream, size_t bufferSize = kBufferSize);

 protected:
  void Fetch(char* buffer, size_t count) override;

 private:
  void Refill();

  TStream& stream_;
  std::vector<char> buffer_;
};

// From a string whose first 14 bytes (the signature's place) are skipped
// unread. The string must outlive the reader.
class TStrXmlReader final : public TBinXmlReader {
 public:
  explicit TStrXmlReader(std::string_view data);

 protected:
  void Fetch(char*, size_t) override {}
};

// Packed integer: 0..0x7F one byte; 0x80..0x7EFF two bytes (high byte with
// 0x80 set, then the low byte); anything else 0xFF and four bytes.
void WritePackedInt(TBinXmlWriter& writer, int32_t value);
// Decodes a packed integer of the one- or two-byte form (which counts, IDs
// and type codes take) at `p` when `end` leaves room for two bytes, and
// steps past it; false, with `p` unchanged, otherwise.
inline bool DecodeShortPackedInt(const char*& p, const char* end, int32_t& value) {
  if (end - p < 2) return false;
  const auto b = static_cast<uint8_t>(p[0]);
  if (b < 0x80) {
    value = b;
    p += 1;
    return true;
  }
  if (b == 0xFF) return false;
  value = ((b & 0x7F) << 8) | static_cast<uint8_t>(p[1]);
  p += 2;
  return true;
}

// Inline for the short forms.
inline int32_t ReadPackedInt(TBinXmlReader& reader) {
  int32_t value;
  if (DecodeShortPackedInt(reader.pos_, reader.end_, value)) return value;
  return reader.ReadLongPackedInt();
}

// By options bit 0: 8-bit bytes, or UTF-16 converted with the ANSI code page.
// The UTF-16 form keeps every byte: under UTF-8 a byte outside any
// well-formed sequence is stored as the unit U+DC00 + byte; under a
// double-byte page a text the page can not carry raises XmlLibException
// "Error writing string: bytes not valid in the ANSI code page.".
void WriteXmlString(TBinXmlWriter& writer, std::string_view text);
std::string ReadXmlString(TBinXmlReader& reader);
// The type code (packed) and the payload. Raise XmlLibException "Error
// writing value: bad type." / "Error reading value: bad type." for a type
// code the form has no payload for.
void WriteXmlVariant(TBinXmlWriter& writer, const XmlValue& value);
XmlValue ReadXmlVariant(TBinXmlReader& reader);

// Every name in ID order, the bucket count, then the non-empty buckets.
void WriteNameTable(TBinXmlWriter& writer, const TXmlNameTable& table);
// A table holding exactly the names and buckets read.
Ref<TXmlNameTable> ReadNameTable(TBinXmlReader& reader);

// The attributes and the subtree of `node`. Every node of the subtree must
// use `node`'s name table; a node of another table raises XmlLibException,
// as does a document inside the tree.
void WriteNodeBody(TBinXmlWriter& writer, TXmlNode& node);
// Reads attributes and children into `node` (on its table). Nodes read
// before a failure stay.
void ReadNodeBody(TBinXmlReader& reader, TXmlNode& node);

// A whole document: table and body.
void WriteBinaryDocument(TBinXmlWriter& writer, TXmlDocument& document);
// Empties `document`, gives it the table read and reads its body.
void ReadBinaryDocument(TBinXmlReader& reader, TXmlDocument& document);

}  // namespace qx
