// The UDB file format: the header block with its table and field
// descriptors, and where every fixed region of a file lies.
//
// A UDB file is a 0x8000-byte header block (descriptors, noise, and the lock
// bytes at 0x7C00), one 512-byte control page per table from 0x8000, then
// per table a scratch page and a backup control page, then data pages and
// page-list blocks appended as tables grow. Every integer is little-endian;
// the header's [6, 0x7C00) is stored scrambled by the file's page coder.
//
// The header comes from outside: DecodeUdbHeader trusts nothing it reads.
// A file stored with the null coder has no working checksum, so the
// structural checks are all that stands between a crafted header and the
// engine's page arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "UdbCoder.h"

namespace qx {

inline constexpr uint32_t kUdbMagic = 0xAF52C369;
inline constexpr size_t kUdbHeaderBlockSize = 0x8000;  // written at creation
inline constexpr size_t kUdbHeaderSize = 0x7C00;       // the part readers read
inline constexpr uint16_t kUdbHeaderScrambleFrom = 6;  // magic and coder identifier stay plain
inline constexpr uint16_t kUdbHeaderChecksumFrom = 8;
inline constexpr size_t kUdbTableDescriptorSize = 29;
inline constexpr size_t kUdbFieldDescriptorV2Size = 36;
inline constexpr uint16_t kUdbLatestVersion = 3;

inline constexpr size_t kUdbMaxTables = 255;
inline constexpr size_t kUdbMaxFields = 255;
inline constexpr size_t kUdbMaxTableName = 24;
inline constexpr size_t kUdbMaxFieldName = 32;

inline constexpr uint16_t kUdbPageUnit = 512;  // page sizes and appended blocks are multiples
inline constexpr uint16_t kUdbMaxPageSize = 0xFE00;
inline constexpr uint16_t kUdbControlPageSize = 512;
inline constexpr uint16_t kUdbPageHeaderSize = 6;  // checksum and next-page offset

// Lock bytes (byte-range locks only; nothing is stored there).
inline constexpr int32_t kUdbDatabaseLockByte = 0x7FFF;
inline constexpr int32_t kUdbTableLockBase = 0x7C00;

enum TUdbFieldType : uint8_t {
  udbFtByte = 0,      // unsigned byte
  udbFtSmallInt = 1,  // signed 16-bit
  udbFtLongInt = 2,   // signed 32-bit
  udbFtDouble = 3,    // IEEE double
  udbFtDate = 4,      // signed 32-bit day number, 0 = 30 December 1899
  udbFtString = 5,    // length byte, then the characters
  udbFtBinary = 6,    // raw bytes
  udbFtBlob = 7,      // i32 length, i32 position in the table's blob heap
  udbFtComp = 8,      // signed 64-bit
};
inline constexpr uint8_t kUdbLastFieldType = udbFtComp;

struct TUdbFieldDescriptor {
  std::string name;  // at most 32 characters
  uint8_t type = udbFtByte;
  uint16_t size = 0;  // stored size (UdbStoredFieldSize)
  bool operator==(const TUdbFieldDescriptor&) const = default;
};

struct TUdbTableDescriptor {
  std::string name;           // at most 24 characters
  uint8_t keyFieldCount = 0;  // the first K fields form the sort key
  uint16_t pageSize = 0;
  std::vector<TUdbFieldDescriptor> fields;
  bool operator==(const TUdbTableDescriptor&) const = default;
};

struct TUdbHeader {
  uint16_t coderId = 0;
  uint16_t version = 0;
  std::vector<TUdbTableDescriptor> tables;
};

// The bytes a field of `type` declared with `declaredSize` takes in a
// record: a string one more than its declared characters, at most 256; a
// binary field its declared size; the others their type's width. 0 for a
// type above 8.
uint16_t UdbStoredFieldSize(uint8_t type, uint16_t declaredSize);

// Sum of the field sizes; above 0xFFFF only for a table no file can hold.
uint32_t UdbRecordSize(const TUdbTableDescriptor& table);

// Records per data page, (P - 6) div record size. REQUIRES: a record size
// above 0 (every table that UdbTableIsStorable accepts).
uint32_t UdbRecordsPerPage(uint16_t pageSize, uint32_t recordSize);

// True when a file can hold the table as described: name, page size
// (a non-zero multiple of 512), at most 255 fields with known types, sizes
// their types allow and names of at most 32 characters, and at least one
// record fitting a page. Its key-field count is not judged: the writer cuts
// it to the field count.
bool UdbTableIsStorable(const TUdbTableDescriptor& table);

// Bytes the descriptors take in `version`'s form: 11 + 29 per table + 36
// per field (version 2 or less) or name length + 4 per field (version 3).
size_t UdbHeaderSize(std::span<const TUdbTableDescriptor> tables, uint16_t version);

// The version a new file is written in: 2 when the version-2 form fits in
// the header, else 3 when the packed form fits, else 0 (the tables can not
// be stored).
uint16_t ChooseUdbVersion(std::span<const TUdbTableDescriptor> tables);

// File offsets of table `index`'s fixed pages, in a file of `tables`.
int32_t UdbControlPageOffset(size_t index);
int32_t UdbScratchPageOffset(std::span<const TUdbTableDescriptor> tables, size_t index);
int32_t UdbBackupControlPageOffset(std::span<const TUdbTableDescriptor> tables, size_t index);
// Where a new file of `tables` ends: right after the last backup control page.
int32_t UdbNewFileSize(std::span<const TUdbTableDescriptor> tables);
inline int32_t UdbTableLockByte(size_t index) {
  return kUdbTableLockBase + static_cast<int32_t>(index);
}
// The gate of a lock byte, in the same unused area: a handle that has waited
// long for the lock holds its gate, and the others leave the lock to it.
// Table byte 0x7C00 + i has its gate at 0x7D00 + i, the database byte at
// 0x7FFE.
inline int32_t UdbLockGateByte(int32_t lockByte) {
  return lockByte == kUdbDatabaseLockByte ? kUdbDatabaseLockByte - 1 : lockByte + 0x100;
}

// The header block of a new file (0x8000 bytes: noise, then magic, coder
// identifier, checksum, version, table count and descriptors; [6, 0x7C00)
// scrambled). Key-field counts are cut to the field counts. REQUIRES: every
// table storable and `version` 2 or 3 with the descriptors fitting in it.
std::vector<uint8_t> EncodeUdbHeader(std::span<const TUdbTableDescriptor> tables, uint16_t version,
                                     const UdbCoder& coder);

// Reads the first 0x7C00 bytes of a file into `header`. Returns 0, or, in
// the order the checks run:
//   2  shorter than 0x7C00 bytes, or the magic is wrong;
//   3  stored under another coder than `coder`;
//   4  the checksum fails (a wrong password), or a table descriptor is
//      impossible: a name over 24 characters, a page size that is 0 or not
//      a multiple of 512, more key fields than fields;
//   5  a version above 3;
//   4  a field descriptor is impossible: descriptors running past 0x7C00, a
//      name over 32 characters, a type above 8 or a size its type does not
//      allow; or a table's record size is 0 or leaves no record in a page.
// `header` is changed only on success.
int32_t DecodeUdbHeader(std::span<const uint8_t> head, const UdbCoder& coder, TUdbHeader& header);

}  // namespace qx
