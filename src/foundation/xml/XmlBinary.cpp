#include "XmlBinary.h"

#include <bit>

#include "XmlNameTable.h"
#include "XmlNodes.h"
#include "platform/StrUtils.h"

namespace qx {
namespace {

constexpr std::string_view kReadError = "Error reading data.";
constexpr std::string_view kBadNodeRead = "Ошибка чтения двоичного XML: некорректный тип узла";
constexpr std::string_view kBadNodeWrite = "Ошибка записи двоичного XML: некорректный тип узла";
// Tables of the library have 4096 buckets; a stored count far above that
// is not taken from outside data.
constexpr int32_t kMaxBucketCount = 1 << 20;

[[noreturn]] void ReadError() {
  throw XmlLibException(std::string(kReadError));
}

// A count or length read from the data: not negative, and at most as many
// items of `itemSize` bytes as the data has left.
int32_t ReadCount(TBinXmlReader& reader, int64_t itemSize) {
  const int32_t count = ReadPackedInt(reader);
  if (count < 0 || count > reader.Left() / itemSize) ReadError();
  return count;
}

template <class T>
void WriteLE(TBinXmlWriter& writer, T value) {
  unsigned char bytes[sizeof(T)];
  auto bits = std::bit_cast<
      std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>>(
      value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  writer.Write(bytes, sizeof(T));
}

template <class T>
T ReadLE(TBinXmlReader& reader) {
  using U =
      std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
  unsigned char bytes[sizeof(T)];
  reader.Read(bytes, sizeof(T));
  U bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(bytes[i]) << (8 * i);
  return std::bit_cast<T>(bits);
}

// UTF-16 code units as little-endian pairs of bytes.
void WriteUnits(TBinXmlWriter& writer, std::u16string_view text) {
  WritePackedInt(writer, static_cast<int32_t>(text.size()));
  for (char16_t unit : text) WriteLE<uint16_t>(writer, unit);
}

std::u16string ReadUnits(TBinXmlReader& reader) {
  const int32_t count = ReadCount(reader, 2);
  std::u16string text(static_cast<size_t>(count), u'\0');
  for (char16_t& unit : text) unit = ReadLE<uint16_t>(reader);
  return text;
}

void WriteBytes(TBinXmlWriter& writer, std::string_view bytes) {
  WritePackedInt(writer, static_cast<int32_t>(bytes.size()));
  writer.Write(bytes.data(), bytes.size());
}

// A length-prefixed run of bytes; see TBinXmlReader::ReadView.
std::string_view ReadBytes(TBinXmlReader& reader, std::string& spill) {
  return reader.ReadView(static_cast<size_t>(ReadCount(reader, 1)), spill);
}

// The payload width of the fixed-size value types; 0 for the others.
int FixedPayloadSize(uint16_t type) {
  switch (type) {
    case varSmallint:
    case varBoolean:
    case varWord:
      return 2;
    case varInteger:
    case varSingle:
    case varLongWord:
      return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
      return 8;
    case varShortInt:
    case varByte:
      return 1;
    default:
      return 0;
  }
}

// A name ID read from the data: one the table gave, or -1 (a nameless
// element, as an empty name makes).
int32_t ReadNameID(TBinXmlReader& reader, const TXmlNameTable& table) {
  const int32_t id = ReadPackedInt(reader);
  if (id < -1 || id >= table.Count()) ReadError();
  return id;
}

}  // namespace

bool IsBinaryXml(std::string_view text) {
  return text.starts_with(kBinaryXmlSignature);
}

// ---- writers

TBinXmlWriter::TBinXmlWriter(uint32_t options, size_t bufferSize)
    : Options(options), buffer_(std::max<size_t>(bufferSize, 32)) {
  pos_ = buffer_.data();
  end_ = buffer_.data() + buffer_.size();
}

void TBinXmlWriter::WriteHeader() {
  Write(kBinaryXmlSignature.data(), kBinaryXmlSignature.size());
  WriteLE<uint32_t>(*this, Options);
}

void TBinXmlWriter::FlushBuffer() {
  const size_t count = static_cast<size_t>(pos_ - buffer_.data());
  pos_ = buffer_.data();
  if (count) Drain(buffer_.data(), count);
}

void TBinXmlWriter::Overflow(const void* buffer, size_t count) {
  FlushBuffer();
  Drain(static_cast<const char*>(buffer), count);
}

TStmXmlWriter::TStmXmlWriter(TStream& stream, uint32_t options, size_t bufferSize)
    : TBinXmlWriter(options, bufferSize), stream_(stream) {
  WriteHeader();
}

TStmXmlWriter::~TStmXmlWriter() {
  try {
    FlushBuffer();
  } catch (...) {
  }
}

void TStmXmlWriter::Drain(const char* data, size_t count) {
  while (count > 0) {
    const auto part = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    stream_.WriteBuffer(data, part);
    data += part;
    count -= static_cast<size_t>(part);
  }
}

TStrXmlWriter::TStrXmlWriter(uint32_t options, size_t bufferSize) : TBinXmlWriter(options, bufferSize) {
  WriteHeader();
}

void TStrXmlWriter::Drain(const char* data, size_t count) {
  result_.append(data, count);
}

std::string TStrXmlWriter::Result() {
  FlushBuffer();
  return result_;
}

// ---- readers

void TBinXmlReader::Underflow(void* buffer, size_t count) {
  const auto buffered = static_cast<size_t>(end_ - pos_);
  if (static_cast<int64_t>(count - buffered) > sourceLeft_) ReadError();
  std::memcpy(buffer, pos_, buffered);
  pos_ = end_;
  Fetch(static_cast<char*>(buffer) + buffered, count - buffered);
}

void TBinXmlReader::ReadOptions() {
  Options = ReadLE<uint32_t>(*this);
}

TStmXmlReader::TStmXmlReader(TStream& stream, size_t bufferSize)
    : stream_(stream), buffer_(std::max<size_t>(bufferSize, 32)) {
  sourceLeft_ = std::max<int64_t>(stream.GetSize() - stream.GetPosition(), 0);
  pos_ = end_ = buffer_.data();
  ReadOptions();
}

void TStmXmlReader::Fetch(char* buffer, size_t count) {
  while (count > 0) {
    const auto part = static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
    stream_.ReadBuffer(buffer, part);
    sourceLeft_ -= part;
    buffer += part;
    count -= static_cast<size_t>(part);
  }
  Refill();
}

void TStmXmlReader::Refill() {
  const auto count =
      static_cast<int32_t>(std::min<int64_t>(sourceLeft_, static_cast<int64_t>(buffer_.size())));
  if (count > 0) stream_.ReadBuffer(buffer_.data(), count);
  sourceLeft_ -= count;
  pos_ = buffer_.data();
  end_ = pos_ + count;
}

TStrXmlReader::TStrXmlReader(std::string_view data) {
  if (data.size() < kBinaryXmlSignature.size()) ReadError();
  pos_ = data.data() + kBinaryXmlSignature.size();
  end_ = data.data() + data.size();
  ReadOptions();
}

// ---- packed integers, strings, values

void WritePackedInt(TBinXmlWriter& writer, int32_t value) {
  if (value >= 0 && value <= 0x7F) {
    const auto b = static_cast<unsigned char>(value);
    writer.Write(&b, 1);
  } else if (value >= 0x80 && value <= 0x7EFF) {
    const unsigned char b[2] = {static_cast<unsigned char>((value >> 8) | 0x80),
                                static_cast<unsigned char>(value)};
    writer.Write(b, 2);
  } else {
    const unsigned char b = 0xFF;
    writer.Write(&b, 1);
    WriteLE<int32_t>(writer, value);
  }
}

int32_t ReadPackedInt(TBinXmlReader& reader) {
  const uint8_t b = reader.ReadByte();
  if (b < 0x80) return b;
  if (b == 0xFF) return ReadLE<int32_t>(reader);
  return ((b & 0x7F) << 8) | reader.ReadByte();
}

void WriteXmlString(TBinXmlWriter& writer, std::string_view text) {
  if (writer.Options & kBinXmlWideStrings)
    WriteUnits(writer, AnsiToWide(text));
  else
    WriteBytes(writer, text);
}

std::string ReadXmlString(TBinXmlReader& reader) {
  if (reader.Options & kBinXmlWideStrings) return WideToAnsi(ReadUnits(reader));
  std::string spill;
  return std::string(ReadBytes(reader, spill));
}

void WriteXmlVariant(TBinXmlWriter& writer, const XmlValue& value) {
  const uint16_t type = value.Type();
  switch (type) {
    case varEmpty:
    case varNull:
    case varSmallint:
    case varBoolean:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varSingle:
    case varDouble:
    case varDate:
    case varOleStr:
    case varString:
    case XmlValue::varByteArray:
      break;
    default:
      throw XmlLibException("Error writing value: bad type.");
  }
  WritePackedInt(writer, type);
  switch (type) {
    case varSingle:
      WriteLE<float>(writer, value.AsSingle());
      return;
    case varDouble:
    case varDate:
      WriteLE<double>(writer, value.AsDouble());
      return;
    case varOleStr:
      WriteUnits(writer, value.AsWide());
      return;
    case varString:
    case XmlValue::varByteArray:
      WriteBytes(writer, value.AsString());
      return;
    default:
      break;
  }
  // Integers: the low bytes of the 64-bit value, little-endian.
  const int size = FixedPayloadSize(type);
  const auto bits = static_cast<uint64_t>(value.AsInteger());
  unsigned char bytes[8];
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  writer.Write(bytes, static_cast<size_t>(size));
}

XmlValue ReadXmlVariant(TBinXmlReader& reader) {
  const int32_t code = ReadPackedInt(reader);
  if (code < 0 || code > 0xFFFF) throw XmlLibException("Error reading value: bad type.");
  const auto type = static_cast<uint16_t>(code);
  switch (type) {
    case varEmpty:
    case varNull:
      return XmlValue::OfType(type);
    case varSingle:
      return XmlValue::Single(ReadLE<float>(reader));
    case varDouble:
      return XmlValue::Double(ReadLE<double>(reader));
    case varDate:
      return XmlValue::DateTime(ReadLE<double>(reader));
    case varCurrency:
      return XmlValue::Curr(Currency{ReadLE<int64_t>(reader)});
    case varOleStr:
      return XmlValue::Wide(ReadUnits(reader));
    case varString: {
      std::string spill;
      return XmlValue::String(ReadBytes(reader, spill));
    }
    case XmlValue::varByteArray: {
      std::string spill;
      return XmlValue::Bytes(ReadBytes(reader, spill));
    }
    default:
      break;
  }
  const int size = FixedPayloadSize(type);
  if (size == 0) throw XmlLibException("Error reading value: bad type.");
  unsigned char bytes[8];
  reader.Read(bytes, static_cast<size_t>(size));
  uint64_t bits = 0;
  for (int i = 0; i < size; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return XmlValue::Integer(type, static_cast<int64_t>(bits));  // cut to the type's width and sign
}

// ---- name table

void WriteNameTable(TBinXmlWriter& writer, const TXmlNameTable& table) {
  const int32_t count = table.Count();
  WritePackedInt(writer, count);
  for (int32_t id = 0; id < count; ++id) WriteXmlString(writer, table.NameRef(id));
  std::vector<std::pair<int32_t, std::vector<int32_t>>> buckets;
  for (int32_t i = 0; i < table.BucketCount(); ++i)
    if (std::vector<int32_t> ids = table.Bucket(i); !ids.empty()) buckets.emplace_back(i, std::move(ids));
  WritePackedInt(writer, table.BucketCount());
  WritePackedInt(writer, static_cast<int32_t>(buckets.size()));
  for (const auto& [index, ids] : buckets) {
    WritePackedInt(writer, index);
    WritePackedInt(writer, static_cast<int32_t>(ids.size()));
    for (const int32_t id : ids) WriteLE<int32_t>(writer, id);
  }
}

Ref<TXmlNameTable> ReadNameTable(TBinXmlReader& reader) {
  const int32_t count = ReadCount(reader, 1);  // every name takes at least its length byte
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) names.push_back(ReadXmlString(reader));
  const int32_t bucketCount = ReadPackedInt(reader);
  if (bucketCount <= 0 || bucketCount > kMaxBucketCount) ReadError();
  const int32_t nonEmpty = ReadCount(reader, 2);
  if (nonEmpty > bucketCount) ReadError();
  std::vector<TXmlNameTable::StoredBucket> buckets;
  for (int32_t i = 0; i < nonEmpty; ++i) {
    TXmlNameTable::StoredBucket& bucket = buckets.emplace_back();
    bucket.index = ReadPackedInt(reader);
    const int32_t ids = ReadCount(reader, 4);
    for (int32_t j = 0; j < ids; ++j) bucket.ids.push_back(ReadLE<int32_t>(reader));
  }
  Ref<TXmlNameTable> table = TXmlNameTable::Restore(std::move(names), bucketCount, buckets);
  if (!table) ReadError();
  return table;
}

// ---- node tree

namespace {

void WriteAttrs(TBinXmlWriter& writer, const TXmlNode& node) {
  WritePackedInt(writer, node.AttrCount());
  for (int32_t i = 0; i < node.AttrCount(); ++i) {
    WritePackedInt(writer, node.Attr(i).nameID);
    WriteXmlVariant(writer, node.Attr(i).value);
  }
}

void ReadAttrs(TBinXmlReader& reader, TXmlNode& node) {
  const int32_t count = ReadCount(reader, 2);
  node.ReserveAttrs(node.AttrCount() + count);  // bounded by the bytes left
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = ReadNameID(reader, node.Table());
    node.SetAttrValue(id, ReadXmlVariant(reader));
  }
}

// The node's own part, before its body (elements and processing
// instructions) or in full (the others). Answers whether a body follows.
bool WriteNodeHead(TBinXmlWriter& writer, TXmlNode& node, const TXmlNameTable& table) {
  if (&node.Table() != &table) throw XmlLibException("Binary XML can not hold a node of another name table");
  const int32_t type = node.NodeType();
  const auto typeByte = static_cast<unsigned char>(type);
  writer.Write(&typeByte, 1);
  switch (type) {
    case ELEMENT_NODE: {
      auto& element = static_cast<TXmlElement&>(node);
      WritePackedInt(writer, element.NameID());
      WriteXmlVariant(writer, element.HasChildren() ? XmlValue() : element.Value());
      return true;
    }
    case TEXT_NODE:
      WriteXmlVariant(writer, static_cast<TXmlText&>(node).Value());
      return false;
    case CDATA_SECTION_NODE:
    case COMMENT_NODE:
      WriteXmlString(writer, static_cast<TXmlCharacterData&>(node).Data());
      return false;
    case PROCESSING_INSTRUCTION_NODE:
      WritePackedInt(writer, node.NameID());
      WriteXmlString(writer, static_cast<TXmlProcessingInstruction&>(node).Data());
      return true;
    default:
      throw XmlLibException(std::string(kBadNodeWrite));
  }
}

// Reads one node and appends it to `parent`; answers it when a body follows.
TXmlNode* ReadNodeHead(TBinXmlReader& reader, TXmlNode& parent) {
  TXmlNameTable& table = parent.Table();
  TXmlNode* node = nullptr;
  bool hasBody = false;
  switch (reader.ReadByte()) {
    case ELEMENT_NODE: {
      const int32_t id = ReadNameID(reader, table);
      auto* element = new TXmlElement(table, id);
      parent.AppendNew(element);
      element->SetValue(ReadXmlVariant(reader));
      node = element;
      hasBody = true;
      break;
    }
    case TEXT_NODE:
      parent.AppendNew(new TXmlText(table, ReadXmlVariant(reader)));
      break;
    case CDATA_SECTION_NODE:
      parent.AppendNew(new TXmlCDATASection(table, ReadXmlString(reader)));
      break;
    case PROCESSING_INSTRUCTION_NODE: {
      const int32_t id = ReadNameID(reader, table);
      node = new TXmlProcessingInstruction(table, id, ReadXmlString(reader));
      parent.AppendNew(node);
      hasBody = true;
      break;
    }
    case COMMENT_NODE:
      parent.AppendNew(new TXmlComment(table, ReadXmlString(reader)));
      break;
    default:
      throw XmlLibException(std::string(kBadNodeRead));
  }
  return hasBody ? node : nullptr;
}

}  // namespace

namespace {

// Walks the bodies of a subtree depth first with constant stack: `open(n)`
// handles a body's own part and answers its child count; `step(parent, i)`
// handles child i and answers it when a body of its own follows.
template <class Open, class Step>
void WalkBodies(TXmlNode& root, Open open, Step step) {
  struct Frame {
    TXmlNode* node;
    int32_t next;
    int32_t count;
  };
  std::vector<Frame> stack;
  const auto push = [&](TXmlNode& n) {
    if (const int32_t count = open(n); count > 0) stack.push_back({&n, 0, count});
  };
  push(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.count) {
      stack.pop_back();
      continue;
    }
    // The parent holds the child, so the pointer stays valid.
    if (TXmlNode* body = step(*top.node, top.next++)) push(*body);
  }
}

}  // namespace

void WriteNodeBody(TBinXmlWriter& writer, TXmlNode& node) {
  const TXmlNameTable& table = node.Table();
  WalkBodies(
      node,
      [&](TXmlNode& n) {
        WriteAttrs(writer, n);
        const int32_t count = n.ChildCount();
        WritePackedInt(writer, count);
        return count;
      },
      [&](TXmlNode& parent, int32_t index) {
        TXmlNode* child = parent.Child(index);
        return WriteNodeHead(writer, *child, table) ? child : nullptr;
      });
}

void ReadNodeBody(TBinXmlReader& reader, TXmlNode& node) {
  WalkBodies(
      node,
      [&](TXmlNode& n) {
        ReadAttrs(reader, n);
        return ReadCount(reader, 2);  // a node takes at least two bytes
      },
      [&](TXmlNode& parent, int32_t) { return ReadNodeHead(reader, parent); });
}

void WriteBinaryDocument(TBinXmlWriter& writer, TXmlDocument& document) {
  WriteNameTable(writer, document.Table());
  WriteNodeBody(writer, document);
}

void ReadBinaryDocument(TBinXmlReader& reader, TXmlDocument& document) {
  document.ResetForLoad();
  document.ReplaceNameTable(*new TXmlNameTable());
  Ref<TXmlNameTable> table = ReadNameTable(reader);
  document.ReplaceNameTable(*table);
  ReadNodeBody(reader, document);
}

}  // namespace qx
