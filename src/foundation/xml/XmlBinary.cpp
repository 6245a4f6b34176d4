#include "XmlBinary.h"

#include <bit>

#include "XmlNameTable.h"
#include "XmlNodes.h"
#include "platform/text/CodePages.h"
#include "platform/text/StrUtils.h"
#include "platform/text/Utf8.h"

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
inline int32_t ReadCount(TBinXmlReader& reader, int64_t itemSize) {
  const int32_t count = ReadPackedInt(reader);
  if (count < 0 || count * itemSize > reader.Left()) ReadError();  // no overflow: itemSize <= 4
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

// The bytes of a length-prefixed run of UTF-16 units; see
// TBinXmlReader::ReadView.
std::string_view ReadUnitBytes(TBinXmlReader& reader, std::string& spill) {
  return reader.ReadView(static_cast<size_t>(ReadCount(reader, 2)) * 2, spill);
}

std::u16string UnitsOf(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                    static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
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

int32_t TBinXmlReader::ReadLongPackedInt() {
  const uint8_t b = ReadByte();
  if (b < 0x80) return b;
  if (b == 0xFF) return ReadLE<int32_t>(*this);
  return ((b & 0x7F) << 8) | ReadByte();
}

namespace {

// Wide strings hold 8-bit text converted with the ANSI code page, and no
// byte may be lost on the way. Text the page defines is stored as it always
// was, so files written before read the same. Under UTF-8 a byte outside
// any well-formed sequence is stored as the unpaired unit U+DC00 + byte,
// which no converted text holds, and read back as that byte; a single-byte
// page defines every byte; a double-byte page has no room for such bytes,
// and the write is refused.
std::u16string StoredUnits(std::string_view text) {
  const uint32_t codePage = AnsiCodePage();
  if (codePage == CP_UTF8) return Utf8DecodeKeepingBytes(text);
  std::u16string units = AnsiToWide(text);
  if (!IsSingleByteCodePage(codePage) && WideToAnsi(units) != text)
    throw XmlLibException("Error writing string: bytes not valid in the ANSI code page.");
  return units;
}

std::string TextOfStoredUnits(std::u16string_view units) {
  if (AnsiCodePage() == CP_UTF8) return Utf8EncodeKeepingBytes(units);
  return WideToAnsi(units);
}

}  // namespace

void WriteXmlString(TBinXmlWriter& writer, std::string_view text) {
  if (writer.Options & kBinXmlWideStrings)
    WriteUnits(writer, StoredUnits(text));
  else
    WriteBytes(writer, text);
}

namespace {

// ReadXmlString with the caller's spill buffer.
std::string ReadString(TBinXmlReader& reader, std::string& spill) {
  if (reader.Options & kBinXmlWideStrings) return TextOfStoredUnits(UnitsOf(ReadUnitBytes(reader, spill)));
  return std::string(ReadBytes(reader, spill));
}

}  // namespace

std::string ReadXmlString(TBinXmlReader& reader) {
  std::string spill;
  return ReadString(reader, spill);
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
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  writer.Write(bytes, static_cast<size_t>(size));
}

namespace {

[[noreturn]] void BadValueType() {
  throw XmlLibException("Error reading value: bad type.");
}

// A value of a type without a variable-length payload.
XmlValue ReadFixedVariant(TBinXmlReader& reader, uint16_t type) {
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
    default:
      break;
  }
  const int size = FixedPayloadSize(type);
  if (size == 0) BadValueType();
  unsigned char bytes[8];
  reader.Read(bytes, static_cast<size_t>(size));
  uint64_t bits = 0;
  for (int i = 0; i < size; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return XmlValue::Integer(type, static_cast<int64_t>(bits));  // cut to the type's width and sign
}

// Reads the payload of a value of type `code` into `slot`, strings and
// byte arrays in place. `slot` is left as it was when the data fails.
// With a node maker, an 8-bit string's bytes may stay in its arena (see
// TXmlNodeMaker::AssignString).
void ReadPayloadInto(TBinXmlReader& reader, int32_t code, XmlValue& slot, std::string& spill,
                     TXmlNodeMaker* maker = nullptr) {
  if (code < 0 || code > 0xFFFF) BadValueType();
  const auto type = static_cast<uint16_t>(code);
  switch (type) {
    case varString:
      if (maker) {
        maker->AssignString(slot, ReadBytes(reader, spill));
        return;
      }
      slot.AssignBytes(type, ReadBytes(reader, spill));
      return;
    case XmlValue::varByteArray:
      slot.AssignBytes(type, ReadBytes(reader, spill));
      return;
    case varOleStr: {
      const std::string_view bytes = ReadUnitBytes(reader, spill);
      if constexpr (std::endian::native == std::endian::little)
        slot.AssignBytes(varOleStr, bytes);  // the stored units are the value's own
      else
        slot = XmlValue::Wide(UnitsOf(bytes));
      return;
    }
    default:
      slot = ReadFixedVariant(reader, type);
  }
}

// A value: its type code and payload.
void ReadVariantInto(TBinXmlReader& reader, XmlValue& slot, std::string& spill,
                     TXmlNodeMaker* maker = nullptr) {
  ReadPayloadInto(reader, ReadPackedInt(reader), slot, spill, maker);
}

}  // namespace

XmlValue ReadXmlVariant(TBinXmlReader& reader) {
  XmlValue value;
  std::string spill;
  ReadVariantInto(reader, value, spill);
  return value;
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
    WriteXmlVariant(writer, node.Attr(i).value());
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

// Reads the nodes of a body into a tree. Nodes are made with table
// references from one batch and appended without a locked instruction each;
// a node's attributes are gathered first and stored in one step. The data
// is read in place from the reader's buffer wherever it can be.
class BodyReader {
 public:
  BodyReader(TBinXmlReader& reader, TXmlNode& root)
      : reader_(reader),
        nodes_(root.Table(), reader.Left()),
        nameCount_(root.Table().Count()),
        attrPlace_(static_cast<size_t>(nameCount_) + 1, 0) {}

  // Reads a body's attributes and answers its child count.
  int32_t Open(TXmlNode& node) {
    ReadAttrs(node);
    return ReadCount(reader_, 2);  // a node takes at least two bytes
  }

  // Reads one node and appends it to `parent`; answers it when a body
  // follows.
  TXmlNode* ReadChild(TXmlNode& parent) {
    switch (reader_.ReadByte()) {
      case ELEMENT_NODE: {
        const int32_t id = ReadNameID();
        auto* element = nodes_.Make<TXmlElement>(id);
        parent.AppendFresh(element);
        // An element's value is mostly empty (always when it has children).
        if (const int32_t code = ReadPackedInt(reader_); code != varEmpty) {
          ReadPayloadInto(reader_, code, value_, spill_);
          element->SetValue(value_);
        }
        return element;
      }
      case TEXT_NODE: {
        XmlValue value;
        ReadVariantInto(reader_, value, spill_, &nodes_);
        parent.AppendFresh(nodes_.Make<TXmlText>(std::move(value)));
        return nullptr;
      }
      case CDATA_SECTION_NODE:
        parent.AppendFresh(nodes_.Make<TXmlCDATASection>(ReadString(reader_, spill_)));
        return nullptr;
      case PROCESSING_INSTRUCTION_NODE: {
        const int32_t id = ReadNameID();
        auto* instruction = nodes_.Make<TXmlProcessingInstruction>(id, ReadString(reader_, spill_));
        parent.AppendFresh(instruction);
        return instruction;
      }
      case COMMENT_NODE:
        parent.AppendFresh(nodes_.Make<TXmlComment>(ReadString(reader_, spill_)));
        return nullptr;
      default:
        throw XmlLibException(std::string(kBadNodeRead));
    }
  }

 private:
  // A name ID read from the data: one the table gave, or -1 (a nameless
  // element, as an empty name makes).
  int32_t ReadNameID() {
    const int32_t id = ReadPackedInt(reader_);
    if (id < -1 || id >= nameCount_) ReadError();
    return id;
  }

  // An attribute named twice keeps its first place and its last value, as
  // setting them one by one would. The attributes read before a failure
  // are stored all the same.
  void ReadAttrs(TXmlNode& node) {
    const int32_t count = ReadCount(reader_, 2);
    // Values may stay in the arena only for a node of it (not the document).
    TXmlNodeMaker* const maker = TXmlNodeMaker::Carved(node) ? &nodes_ : nullptr;
    try {
      for (int32_t i = 0; i < count; ++i) {
        if (ReadBufferedStringAttr(maker)) continue;
        const int32_t id = ReadNameID();
        int32_t& place = attrPlace_[static_cast<size_t>(id + 1)];
        if (place > 0) {
          ReadVariantInto(reader_, staged_[place - 1].value(), spill_, maker);
          continue;
        }
        ReadVariantInto(reader_, staged_.Append(id).value(), spill_, maker);
        place = staged_.Count();
      }
    } catch (...) {
      // The attribute that failed is in the staging array only when new,
      // still empty, and without its place.
      if (!staged_.Empty() && attrPlace_[static_cast<size_t>(staged_[staged_.Count() - 1].nameID + 1)] == 0)
        staged_.Erase(staged_.Count() - 1);
      StoreAttrs(node);
      throw;
    }
    StoreAttrs(node);
  }

  // The usual attribute: a new name with an 8-bit string, its bytes all
  // buffered. Read with one cursor kept in a register, since the stores
  // into the value may alias the reader's; false, with nothing read, for
  // any other, which the checked path then reads.
  bool ReadBufferedStringAttr(TXmlNodeMaker* maker) {
    const std::string_view buffered = reader_.Buffered();
    const char* p = buffered.data();
    const char* const end = p + buffered.size();
    int32_t id, type, length;
    if (!DecodeShortPackedInt(p, end, id) || id >= nameCount_ || !DecodeShortPackedInt(p, end, type) ||
        type != varString || !DecodeShortPackedInt(p, end, length) || length > end - p)
      return false;
    int32_t& place = attrPlace_[static_cast<size_t>(id + 1)];
    if (place > 0) return false;
    const std::string_view bytes(p, static_cast<size_t>(length));
    if (maker)
      maker->AssignString(staged_.Append(id).value(), bytes);
    else
      staged_.Append(id).value().AssignBytes(varString, bytes);
    place = staged_.Count();
    reader_.Consume(static_cast<size_t>(p + length - buffered.data()));
    return true;
  }

  void StoreAttrs(TXmlNode& node) {
    for (const TXmlAttrData& attr : staged_) attrPlace_[static_cast<size_t>(attr.nameID + 1)] = 0;
    if (node.AttrCount() == 0) {
      nodes_.StoreAttrs(node, staged_);
      return;
    }
    for (TXmlAttrData& attr : staged_) node.SetAttrValue(attr.nameID, std::move(attr.value()));
    staged_.Clear();
  }

  TBinXmlReader& reader_;
  TXmlNodeMaker nodes_;
  const int32_t nameCount_;
  // Per name ID + 1: the place (from 1) of the staged attribute of that
  // name, 0 when none. Sized by the table, not by the data.
  std::vector<int32_t> attrPlace_;
  XmlArray<TXmlAttrData> staged_;
  XmlValue value_;
  std::string spill_;
};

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
  BodyReader body(reader, node);
  WalkBodies(
      node, [&](TXmlNode& n) { return body.Open(n); },
      [&](TXmlNode& parent, int32_t) { return body.ReadChild(parent); });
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
