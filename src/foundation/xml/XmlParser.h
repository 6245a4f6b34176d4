// The XML text parser: XML text from a string or a stream into the children
// of a node.
//
// It accepts a simplified XML: ASCII names (which may begin with a digit, a
// ":" prefix being part of the name), no namespaces, no line-ending or
// attribute normalisation, a document type declaration skipped unread, and
// character references taken modulo 256 (one byte). Text is kept as the
// input's bytes unless DecodeUtf8Text is on and a declaration names UTF-8.
// Every syntax error raises XmlLibException with a fixed message and no
// position; the nodes made before it stay in the list. The parser keeps its
// own stack of open elements, so nesting of any depth costs no call stack.
//
// A source and the parse over it belong to one thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/files/Streams.h"

namespace qx {

class TXmlNode;

// A byte the parser skips as white space between the parts of markup: any
// control character and the space. A processing instruction's data keeps
// the blanks that follow its name.
constexpr bool IsXmlBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// The text a parse reads, delivered in blocks.
class TXmlSource {
 public:
  TXmlSource(const TXmlSource&) = delete;
  TXmlSource& operator=(const TXmlSource&) = delete;
  virtual ~TXmlSource() = default;

  // True once every byte has been read.
  bool IsEof() const { return pos_ == end_; }
  // The current byte; 0 at the end.
  char CurChar() const { return pos_ == end_ ? '\0' : *pos_; }
  // The number of bytes the source delivers in all.
  int64_t Length() const { return length_; }

  // Decode text and attribute values from UTF-8: set by an XML declaration
  // naming UTF-8 while DecodeUtf8Text is on.
  bool Utf8 = false;
  // The code page of the encoding named by the last XML declaration read.
  uint16_t CodePage = 0;

 protected:
  TXmlSource() = default;
  // Makes the next block current; false, changing nothing, when there is
  // none. The bytes of the previous block may be overwritten.
  virtual bool NextBlock() = 0;

  // The unread part of the current block; empty only at the end.
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  int64_t length_ = 0;

 private:
  friend class XmlParser;
};

// The whole text as one block. The text must outlive the source.
class TXmlStrSource final : public TXmlSource {
 public:
  explicit TXmlStrSource(std::string_view text);

 protected:
  bool NextBlock() override { return false; }
};

// The rest of a stream from its current position, read in blocks of
// `blockSize` bytes (65536 by default). Read failures raise the stream's
// errors.
class TXmlStmSource final : public TXmlSource {
 public:
  static constexpr int32_t kBlockSize = 65536;
  explicit TXmlStmSource(TStream& stream, int32_t blockSize = kBlockSize);

 protected:
  bool NextBlock() override;

 private:
  TStream& stream_;
  std::vector<char> buffer_;
  int64_t remaining_;
};

// Appends to the children of `parent` the nodes read from `source`, names
// interned in the parent's table, until the end of the input or an end tag at the top level
// (the rest of the input is then left unread). Without `preserveWhiteSpace`
// text that is only blanks makes no node; with it every run of text makes
// one, an empty run too.
void ParseXML(TXmlNode& parent, TXmlSource& source, bool preserveWhiteSpace);

}  // namespace qx
