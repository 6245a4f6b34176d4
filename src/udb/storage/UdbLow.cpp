/*
 * Builds and reads the UDB header block and computes where each fixed page of a file lies. The
 * encoder fills a 0x8000-byte block with scrambled zeros, then writes the plain fields and the
 * 29-byte table descriptors in fixed slots. Field descriptors follow, back to back in table order,
 * after which the encoder checksums [8, 0x7C00) and scrambles [6, 0x7C00). The decoder reverses
 * this on a copy: it checks magic and coder, unscrambles, verifies the checksum, then reads table
 * descriptors, version and field descriptors. Each table must finally pass the same storability
 * test the encoder asserts. Versions 3 and up pack each field descriptor as name length, name,
 * type and size; lower versions use a fixed 36-byte slot.
 */
#include "UdbLow.h"

#include <algorithm>
#include <array>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "platform/classes/Assert.h"

namespace qx {
namespace {

// Header block.
constexpr size_t kMagicAt = 0;
// The coder identifier sits before kUdbHeaderScrambleFrom, so it stays readable without knowing
// the coder.
constexpr size_t kCoderAt = 4;
// The checksum lies inside the scrambled range but outside the checksummed range [8, 0x7C00), so
// it never covers its own bytes.
constexpr size_t kChecksumAt = 6;
constexpr size_t kVersionAt = 8;
constexpr size_t kTableCountAt = 10;
// The one-byte table count at 10 limits a header to 255 tables; the descriptor slots begin right
// after it.
constexpr size_t kTablesAt = 11;

// Table descriptor.
constexpr size_t kTableNameAt = 1;
// Table slot layout: a name length at 0, the name in 1..24, the key-field count at 25, a u16 page
// size at 26 and the field count at 28, for 29 bytes in all.
constexpr size_t kKeyCountAt = 25;
constexpr size_t kPageSizeAt = 26;
constexpr size_t kFieldCountAt = 28;

// Field descriptor, version 2 (version 3 packs the name and follows it
// directly with the type and the size).
constexpr size_t kFieldNameAt = 1;
// In a version-2 slot the name area spans 1..32, the type sits at 33 and a u16 size at 34..35.
constexpr size_t kFieldTypeAtV2 = 33;
constexpr size_t kFieldTailSize = 3;  // type and size

// Stored sizes of the types whose size the type fixes; 0 where the
// declaration decides (string, binary).
constexpr std::array<uint16_t, kUdbLastFieldType + 1> kFixedSize = {1, 2, 4, 8, 4, 0, 0, 8, 8};
// A length byte plus at most 255 characters.
constexpr uint16_t kMaxStringSize = 256;

bool IsPackedVersion(uint16_t version) {
  return version >= 3;
}

// Example: field "XY" takes 2 + 1 + 3 = 6 bytes in packed form and 36 in version-2 form.
size_t FieldDescriptorSize(const TUdbFieldDescriptor& field, uint16_t version) {
  return IsPackedVersion(version) ? field.name.size() + 1 + kFieldTailSize : kUdbFieldDescriptorV2Size;
}

// Page 0x1200 passes; 1000 and 0 fail.
bool PageSizeIsValid(uint16_t pageSize) {
  return pageSize != 0 && pageSize % kUdbPageUnit == 0;
}

// Strings may store 1..256 bytes. A binary field accepts any size, including 0, so an all-empty
// table is caught only by the record-size check. Every other type must match its fixed width
// exactly. `type` must already be at most kUdbLastFieldType, or kFixedSize is indexed out of
// range.
bool FieldSizeFitsType(uint8_t type, uint16_t size) {
  if (type == udbFtString) return size >= 1 && size <= kMaxStringSize;
  if (type == udbFtBinary) return true;
  return size == kFixedSize[type];
}

bool FieldIsStorable(const TUdbFieldDescriptor& field) {
  // The type check comes before FieldSizeFitsType, so the && short-circuit never indexes
  // kFixedSize with an unknown type.
  return field.name.size() <= kUdbMaxFieldName && field.type <= kUdbLastFieldType &&
         FieldSizeFitsType(field.type, field.size);
}

// The caller must have checked the name length: the length byte takes only 8 bits and `block` must
// have room for the characters.
void PutName(std::span<uint8_t> block, size_t at, const std::string& name) {
  block[at] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), block.begin() + static_cast<ptrdiff_t>(at + 1));
}

// Writes one table descriptor at `at`.
void PutTableDescriptor(std::span<uint8_t> block, size_t at, const TUdbTableDescriptor& table) {
  PutName(block, at, table.name);
  // A key-field count above the field count is written as the field count, e.g. 3 keys over 1
  // field becomes 1.
  block[at + kKeyCountAt] = static_cast<uint8_t>(std::min<size_t>(table.keyFieldCount, table.fields.size()));
  PutUdbU16(block, at + kPageSizeAt, table.pageSize);
  block[at + kFieldCountAt] = static_cast<uint8_t>(table.fields.size());
}

// Writes one field descriptor at `at`; returns where the next one starts.
size_t PutFieldDescriptor(std::span<uint8_t> block, size_t at, const TUdbFieldDescriptor& field,
                          uint16_t version) {
  PutName(block, at, field.name);
  // In version-2 form the bytes between the name's end and 33 are not written, so they keep the
  // noise laid down first.
  const size_t tailAt = IsPackedVersion(version) ? at + 1 + field.name.size() : at + kFieldTypeAtV2;
  block[tailAt] = field.type;
  PutUdbU16(block, tailAt + 1, field.size);
  return at + FieldDescriptorSize(field, version);
}

// Reads field descriptors in `version`'s form from the unscrambled header.
// A descriptor that runs past the header's end or describes what no field
// can be reads as false.
class FieldDescriptorReader {
 public:
  FieldDescriptorReader(std::span<const uint8_t> head, uint16_t version) : head_(head), version_(version) {}

  // On success `at` moves to the next descriptor. The name length is checked against 32 before any
  // end offset is computed, and the whole descriptor must fit before any byte of it is read.
  // `field` may be filled even when the result is false; the caller then drops it.
  bool Read(size_t& at, TUdbFieldDescriptor& field) const {
    if (!Fits(at, 1)) return false;
    const size_t nameLength = head_[at];
    if (nameLength > kUdbMaxFieldName) return false;
    const size_t tailAt = IsPackedVersion(version_) ? at + 1 + nameLength : at + kFieldTypeAtV2;
    const size_t next = IsPackedVersion(version_) ? tailAt + kFieldTailSize : at + kUdbFieldDescriptorV2Size;
    if (!Fits(at, next - at)) return false;
    const auto name = head_.subspan(at + kFieldNameAt, nameLength);
    field.name.assign(name.begin(), name.end());
    field.type = head_[tailAt];
    field.size = GetUdbU16(head_, tailAt + 1);
    at = next;
    return FieldIsStorable(field);
  }

 private:
  // Checking `at <= size` first and then comparing width with `size - at` avoids the overflow that
  // `at + width` could cause.
  bool Fits(size_t at, size_t width) const { return at <= head_.size() && width <= head_.size() - at; }

  std::span<const uint8_t> head_;
  uint16_t version_;
};

// Table descriptor `index` without its fields, and its field count. False
// for a name over 24 characters, a page size no table can have, or more key
// fields than fields.
bool ReadTableDescriptor(std::span<const uint8_t> head, size_t index, TUdbTableDescriptor& table,
                         size_t& fieldCount) {
  // `head` must hold this slot. For index 254 the slot ends at 11 + 29 * 255 = 7406, inside the
  // 0x7C00 bytes the decoder copies.
  const size_t at = kTablesAt + kUdbTableDescriptorSize * index;
  const size_t nameLength = head[at];
  table.keyFieldCount = head[at + kKeyCountAt];
  table.pageSize = GetUdbU16(head, at + kPageSizeAt);
  fieldCount = head[at + kFieldCountAt];
  // Keys are judged against the field count the slot itself claims, before any field descriptor
  // has been read.
  if (nameLength > kUdbMaxTableName || !PageSizeIsValid(table.pageSize) || table.keyFieldCount > fieldCount)
    return false;
  const auto name = head.subspan(at + kTableNameAt, nameLength);
  table.name.assign(name.begin(), name.end());
  return true;
}

}  // namespace

// A string declared 10 stores 11 bytes and one declared 255 stores 256. 0xFFFF + 1 is computed in
// 32 bits and capped at 256 instead of wrapping to 0.
uint16_t UdbStoredFieldSize(uint8_t type, uint16_t declaredSize) {
  if (type > kUdbLastFieldType) return 0;
  if (type == udbFtString)
    return static_cast<uint16_t>(std::min<uint32_t>(declaredSize + 1u, kMaxStringSize));
  if (type == udbFtBinary) return declaredSize;
  return kFixedSize[type];
}

uint32_t UdbRecordSize(const TUdbTableDescriptor& table) {
  uint32_t size = 0;
  // A 32-bit sum cannot wrap here: even 255 fields of 0xFFFF bytes total less than 2^32.
  for (const TUdbFieldDescriptor& field : table.fields) size += field.size;
  return size;
}

uint32_t UdbRecordsPerPage(uint16_t pageSize, uint32_t recordSize) {
  QX_ASSERT(recordSize > 0, "UdbRecordsPerPage: record size 0");
  // Example: (1024 - 6) / 58 = 17. A page of 6 bytes or fewer gives 0 rather than an unsigned
  // wrap.
  return pageSize > kUdbPageHeaderSize ? (pageSize - kUdbPageHeaderSize) / recordSize : 0;
}

bool UdbTableIsStorable(const TUdbTableDescriptor& table) {
  if (table.name.size() > kUdbMaxTableName || !PageSizeIsValid(table.pageSize) ||
      table.fields.size() > kUdbMaxFields)
    return false;
  // Each field is checked before the record size is summed, so the sum covers only sizes their
  // types allow.
  if (!std::all_of(table.fields.begin(), table.fields.end(), FieldIsStorable)) return false;
  const uint32_t recordSize = UdbRecordSize(table);
  // With a 4096-byte page, a record of up to 4090 bytes fits one to a page; 4091 bytes is refused.
  return recordSize > 0 && UdbRecordsPerPage(table.pageSize, recordSize) > 0;
}

size_t UdbHeaderSize(std::span<const TUdbTableDescriptor> tables, uint16_t version) {
  size_t size = kTablesAt + kUdbTableDescriptorSize * tables.size();
  for (const TUdbTableDescriptor& table : tables)
    for (const TUdbFieldDescriptor& field : table.fields) size += FieldDescriptorSize(field, version);
  return size;
}

uint16_t ChooseUdbVersion(std::span<const TUdbTableDescriptor> tables) {
  for (const uint16_t version : {2, 3})
    if (UdbHeaderSize(tables, version) <= kUdbHeaderSize) return version;
  return 0;
}

int32_t UdbControlPageOffset(size_t index) {
  // Control pages follow the header block, 512 bytes apiece: table 0 at 0x8000, table 1 at 0x8200.
  return static_cast<int32_t>(kUdbHeaderBlockSize + kUdbControlPageSize * index);
}

int32_t UdbScratchPageOffset(std::span<const TUdbTableDescriptor> tables, size_t index) {
  QX_ASSERT(index < tables.size(), "UdbScratchPageOffset: no such table");
  int32_t offset = UdbControlPageOffset(tables.size());
  // After all control pages, each earlier table takes its scratch page plus a 512-byte backup
  // control page. With pages of 1024 and 4096, table 1's scratch page starts at 0x8400 + 1024 +
  // 512 = 0x8A00.
  for (size_t i = 0; i < index; ++i) offset += tables[i].pageSize + kUdbControlPageSize;
  return offset;
}

int32_t UdbBackupControlPageOffset(std::span<const TUdbTableDescriptor> tables, size_t index) {
  return UdbScratchPageOffset(tables, index) + tables[index].pageSize;
}

int32_t UdbNewFileSize(std::span<const TUdbTableDescriptor> tables) {
  // A file with no tables is only the header block.
  if (tables.empty()) return static_cast<int32_t>(kUdbHeaderBlockSize);
  return UdbBackupControlPageOffset(tables, tables.size() - 1) + kUdbControlPageSize;
}

std::vector<uint8_t> EncodeUdbHeader(std::span<const TUdbTableDescriptor> tables, uint16_t version,
                                     const UdbCoder& coder) {
  QX_ASSERT(tables.size() <= kUdbMaxTables, "EncodeUdbHeader: too many tables");
  QX_ASSERT(std::all_of(tables.begin(), tables.end(), UdbTableIsStorable),
            "EncodeUdbHeader: table not storable");
  QX_ASSERT((version == 2 || version == 3) && UdbHeaderSize(tables, version) <= kUdbHeaderSize,
            "EncodeUdbHeader: descriptors do not fit");
  // Noise first: every byte no field covers keeps scrambled zeros.
  std::vector<uint8_t> block(kUdbHeaderBlockSize, 0);
  // Scrambling starts at 0 across the whole block, so the tail from 0x7C00 to 0x8000 also holds
  // noise; only the head is scrambled a second time later.
  coder.Scramble(block, 0);
  PutUdbU32(block, kMagicAt, kUdbMagic);
  PutUdbU16(block, kCoderAt, coder.Identifier());
  PutUdbU16(block, kVersionAt, version);
  block[kTableCountAt] = static_cast<uint8_t>(tables.size());
  for (size_t i = 0; i < tables.size(); ++i)
    PutTableDescriptor(block, kTablesAt + kUdbTableDescriptorSize * i, tables[i]);
  size_t at = kTablesAt + kUdbTableDescriptorSize * tables.size();
  for (const TUdbTableDescriptor& table : tables)
    for (const TUdbFieldDescriptor& field : table.fields) at = PutFieldDescriptor(block, at, field, version);
  const std::span<uint8_t> head = std::span(block).first(kUdbHeaderSize);
  // The checksum is taken over plain bytes and written before scrambling, so the decoder must
  // unscramble before it can compare.
  PutUdbU16(head, kChecksumAt, coder.Checksum(head, kUdbHeaderChecksumFrom));
  coder.Scramble(head, kUdbHeaderScrambleFrom);
  return block;
}

int32_t DecodeUdbHeader(std::span<const uint8_t> stored, const UdbCoder& coder, TUdbHeader& header) {
  // Magic and coder identifier are plain bytes, so both are checked before any unscrambling.
  if (stored.size() < kUdbHeaderSize || GetUdbU32(stored, kMagicAt) != kUdbMagic) return udbNotUdbFile;
  const uint16_t coderId = GetUdbU16(stored, kCoderAt);
  if (coderId != coder.Identifier()) return udbUnknownDecoder;

  // Working on a copy leaves `stored` unchanged, and `header` is assigned only once every check
  // has passed.
  std::vector<uint8_t> head(stored.begin(), stored.begin() + kUdbHeaderSize);
  coder.Unscramble(head, kUdbHeaderScrambleFrom);
  if (coder.Checksum(head, kUdbHeaderChecksumFrom) != GetUdbU16(head, kChecksumAt)) return udbWrongPassword;

  // The table descriptors have a fixed size in every version: 255 of them
  // end far before 0x7C00.
  std::vector<TUdbTableDescriptor> tables(head[kTableCountAt]);
  std::vector<size_t> fieldCounts(tables.size());
  for (size_t i = 0; i < tables.size(); ++i)
    if (!ReadTableDescriptor(head, i, tables[i], fieldCounts[i])) return udbWrongPassword;

  // The version is read only after all table slots pass, so a version-4 file with a bad table
  // returns udbWrongPassword, not udbOlderVersion.
  const uint16_t version = GetUdbU16(head, kVersionAt);
  if (version > kUdbLatestVersion) return udbOlderVersion;

  const FieldDescriptorReader reader(head, version);
  size_t at = kTablesAt + kUdbTableDescriptorSize * tables.size();
  for (size_t i = 0; i < tables.size(); ++i) {
    // Fields are kept as they are read, so that memory grows only with
    // descriptors the header really holds.
    for (size_t j = 0; j < fieldCounts[i]; ++j) {
      TUdbFieldDescriptor field;
      if (!reader.Read(at, field)) return udbWrongPassword;
      tables[i].fields.push_back(std::move(field));
    }
    // Storability is checked only after all of a table's fields are read, because the record size
    // needs every field.
    if (!UdbTableIsStorable(tables[i])) return udbWrongPassword;
  }
  header.coderId = coderId;
  header.version = version;
  header.tables = std::move(tables);
  return udbOk;
}

}  // namespace qx
