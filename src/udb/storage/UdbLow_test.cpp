/*
 * Tests the header format: stored sizes, the byte layout of both descriptor forms, the choice of
 * version by size, round trips under a keyed scrambler, refusal of wrong keys, coders and
 * impossible headers, and the offsets of the fixed pages. Most cases encode a valid header, trim
 * it to the part readers read, and then alter single bytes.
 */
#include "UdbLow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbScrambler.h"
#include "platform/classes/Assert.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::Field;
using testing::ManyTables;
using testing::TwoTables;
using Bytes = std::vector<uint8_t>;

// Trims the block to 0x7C00 bytes, the part DecodeUdbHeader reads, dropping the tail that is never
// decoded.
Bytes HeadOf(const std::vector<TUdbTableDescriptor>& tables, uint16_t version, const UdbCoder& coder) {
  Bytes block = EncodeUdbHeader(tables, version, coder);
  block.resize(kUdbHeaderSize);
  return block;
}

// A long integer declared 9 still stores 4 bytes, a string declared 0xFFFF is capped at 256, and
// type 9 gives 0.
TEST(UdbLow, StoredFieldSizes) {
  const struct {
    uint8_t type;
    uint16_t declared;
    uint16_t stored;
  } cases[] = {
      {udbFtByte, 0, 1},       {udbFtSmallInt, 0, 2},
      {udbFtLongInt, 9, 4},    {udbFtDouble, 0, 8},
      {udbFtDate, 0, 4},       {udbFtString, 0, 1},
      {udbFtString, 10, 11},   {udbFtString, 254, 255},
      {udbFtString, 255, 256}, {udbFtString, 0xFFFF, 256},
      {udbFtBinary, 17, 17},   {udbFtBlob, 100, 8},
      {udbFtComp, 0, 8},       {9, 4, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.stored, UdbStoredFieldSize(c.type, c.declared)) << int(c.type) << " " << c.declared;
}

TEST(UdbLow, EncodesDescriptorsFieldByField) {
  const TUdbNullCoder coder;
  const std::vector<TUdbTableDescriptor> tables = {{"AB", 3, 0x1200, {Field("XY", udbFtSmallInt)}}};
  const Bytes v2 = HeadOf(tables, 2, coder);
  // The magic appears in little-endian byte order. Bytes 4..5 hold the coder identifier, 8..9 the
  // version and 10 the table count.
  EXPECT_EQ((Bytes{0x69, 0xC3, 0x52, 0xAF, 0, 0, 0xA5, 0x5A, 2, 0, 1}), Bytes(v2.begin(), v2.begin() + 11));
  // Name, key-field count cut to the field count, page size, field count.
  EXPECT_EQ((Bytes{2, 'A', 'B'}), Bytes(v2.begin() + 11, v2.begin() + 14));
  // At 11 + 25 = 36: the key count cut from 3 to 1, page size 0x1200 as 0x00 0x12, then one field.
  EXPECT_EQ((Bytes{1, 0x00, 0x12, 1}), Bytes(v2.begin() + 36, v2.begin() + 40));
  EXPECT_EQ((Bytes{2, 'X', 'Y'}), Bytes(v2.begin() + 40, v2.begin() + 43));
  // The field slot starts at 11 + 29 = 40, so the version-2 type sits at 40 + 33 = 73. In version
  // 3 it comes straight after the two-character name, at 43.
  EXPECT_EQ((Bytes{udbFtSmallInt, 2, 0}), Bytes(v2.begin() + 73, v2.begin() + 76));
  const Bytes v3 = HeadOf(tables, 3, coder);
  EXPECT_EQ((Bytes{2, 'X', 'Y', udbFtSmallInt, 2, 0}), Bytes(v3.begin() + 40, v3.begin() + 46));
}

// 13 tables of 67 fields fill the header exactly in version-2 form:
// 11 + 29 * 13 + 36 * 871 = 0x7C00.
TEST(UdbLow, VersionTwoWhileTheWideDescriptorsFit) {
  std::vector<TUdbTableDescriptor> tables = ManyTables(13, 67, 20);
  ASSERT_EQ(kUdbHeaderSize, UdbHeaderSize(tables, 2));
  EXPECT_EQ(2, ChooseUdbVersion(tables));
  // One more field puts the version-2 form 36 bytes over the limit. The packed form takes 11 + 377
  // + 871 * 24 + 12 bytes, so version 3 is chosen.
  tables.back().fields.push_back(Field("ONE_MORE", udbFtByte));
  EXPECT_EQ(3, ChooseUdbVersion(tables));
  EXPECT_EQ(11 + 29 * 13 + 871 * (20 + 4) + (8 + 4), UdbHeaderSize(tables, 3));
  // 65025 fields overflow 0x7C00 in both forms, so no version fits.
  EXPECT_EQ(0, ChooseUdbVersion(ManyTables(255, 255, 32)));
  EXPECT_EQ(2, ChooseUdbVersion(TwoTables()));
}

TEST(UdbLow, HeaderDecodesToWhatWasEncoded) {
  TUdbScrambler coder;
  coder.SetKey("alpha");
  std::vector<TUdbTableDescriptor> wide = ManyTables(13, 67, 20);
  wide.back().fields.push_back(Field("ONE_MORE", udbFtString, 300));
  for (const auto& [tables, version] : {std::pair{TwoTables(), uint16_t{2}}, std::pair{wide, uint16_t{3}},
                                        std::pair{std::vector<TUdbTableDescriptor>{}, uint16_t{2}}}) {
    TUdbHeader header;
    ASSERT_EQ(udbOk, DecodeUdbHeader(HeadOf(tables, version, coder), coder, header));
    EXPECT_EQ(kUdbScramblerId, header.coderId);
    EXPECT_EQ(version, header.version);
    EXPECT_EQ(tables, header.tables);
  }
}

// Beta passes the plain magic and coder checks, but its unscrambling breaks the checksum, so it
// gets udbWrongPassword. The null coder's identifier differs from the scrambler's, so it gets
// udbUnknownDecoder. Both failures leave `header` unchanged.
TEST(UdbLow, HeaderUnderAnotherKeyOrCoderIsRefused) {
  TUdbScrambler alpha, beta;
  alpha.SetKey("alpha");
  beta.SetKey("beta");
  const Bytes head = HeadOf(TwoTables(), 2, alpha);
  TUdbHeader header;
  EXPECT_EQ(udbWrongPassword, DecodeUdbHeader(head, beta, header));
  EXPECT_EQ(udbUnknownDecoder, DecodeUdbHeader(head, TUdbNullCoder(), header));
  EXPECT_TRUE(header.tables.empty());
}

// Offsets in the version-2 header of TwoTables().
constexpr size_t kOrders = 11;
constexpr size_t kNotes = 11 + 29;
// Field slots begin after the two 29-byte table slots, at 69, and are 36 bytes apart.
constexpr size_t FieldAt(size_t index) {
  return 11 + 2 * 29 + 36 * index;
}

// Headers that only a corrupt or crafted file holds. With the null coder
// the checksum passes whatever the bytes, so each must be caught by what
// the decoder checks itself.
TEST(UdbLow, ImpossibleHeadersAreRefused) {
  // Each case alters one copy of a valid null-coder head and must fail with the listed code
  // without touching `header`. 0xFF00 is refused because it is not a multiple of 512. The
  // oversized record case relies on the other fields summing to 12: 4079 + 12 = 4091 exceeds 4096
  // - 6.
  const struct {
    const char* what;
    std::function<void(Bytes&)> craft;
    int32_t code;
  } cases[] = {
      {"file shorter than the header", [](Bytes& h) { h.pop_back(); }, udbNotUdbFile},
      {"wrong magic", [](Bytes& h) { h[3] = 0; }, udbNotUdbFile},
      {"scrambler's header", [](Bytes& h) { h[4] = 1; }, udbUnknownDecoder},
      {"table name of 25 characters", [](Bytes& h) { h[kOrders] = 25; }, udbWrongPassword},
      {"page size 0", [](Bytes& h) { PutUdbU16(h, kOrders + 26, 0); }, udbWrongPassword},
      {"page size not a multiple of 512", [](Bytes& h) { PutUdbU16(h, kNotes + 26, 1000); },
       udbWrongPassword},
      {"page size above 0xFE00", [](Bytes& h) { PutUdbU16(h, kNotes + 26, 0xFF00); }, udbWrongPassword},
      {"more key fields than fields", [](Bytes& h) { h[kOrders + 25] = 6; }, udbWrongPassword},
      {"version 4", [](Bytes& h) { h[8] = 4; }, udbOlderVersion},
      {"version 4 with a bad table", [](Bytes& h) { h[8] = 4, h[kNotes] = 30; }, udbWrongPassword},
      {"field name of 33 characters", [](Bytes& h) { h[FieldAt(0)] = 33; }, udbWrongPassword},
      {"field type 9", [](Bytes& h) { h[FieldAt(1) + 33] = 9; }, udbWrongPassword},
      {"long integer of 2 bytes", [](Bytes& h) { PutUdbU16(h, FieldAt(0) + 34, 2); }, udbWrongPassword},
      {"string of 257 bytes", [](Bytes& h) { PutUdbU16(h, FieldAt(2) + 34, 257); }, udbWrongPassword},
      {"table without fields", [](Bytes& h) { h[kNotes + 28] = 0; }, udbWrongPassword},
      {"record size 0",
       [](Bytes& h) {
         // The comma operator chains three writes: one field for the table, made binary, of size
         // 0.
         h[kNotes + 28] = 1, h[FieldAt(5) + 33] = udbFtBinary, PutUdbU16(h, FieldAt(5) + 34, 0);
       },
       udbWrongPassword},
      {"record larger than its page", [](Bytes& h) { PutUdbU16(h, FieldAt(7) + 34, 4090 - 11); },
       udbWrongPassword},
  };
  const Bytes valid = HeadOf(TwoTables(), 2, TUdbNullCoder());
  for (const auto& c : cases) {
    Bytes head = valid;
    c.craft(head);
    TUdbHeader header;
    EXPECT_EQ(c.code, DecodeUdbHeader(head, TUdbNullCoder(), header)) << c.what;
    EXPECT_TRUE(header.tables.empty()) << c.what;
  }
  // The last case's boundary: a record of exactly P - 6 bytes fits.
  Bytes head = valid;
  // 4078 + 12 = 4090 = 4096 - 6, exactly one record per page.
  PutUdbU16(head, FieldAt(7) + 34, 4090 - 12);
  TUdbHeader header;
  EXPECT_EQ(udbOk, DecodeUdbHeader(head, TUdbNullCoder(), header));
}

// 255 tables of 255 valid one-byte fields claim far more descriptors than
// the header holds; the reader must stop at 0x7C00 in either form.
TEST(UdbLow, DescriptorsRunningPastTheHeaderAreRefused) {
  for (const uint16_t version : {2, 3}) {
    // The version-2 header for no tables is patched in place. Each of the 255 table slots gets a
    // valid page size and claims 255 fields, 65025 descriptors that cannot fit.
    Bytes head = HeadOf({}, 2, TUdbNullCoder());
    PutUdbU16(head, 8, version);
    head[10] = 255;
    for (size_t t = 0; t < 255; ++t) {
      PutUdbU16(head, 11 + 29 * t + 26, 512);
      head[11 + 29 * t + 28] = 255;
    }
    // Version 2 uses 36-byte slots; version 3 uses 4 bytes for an empty name: the length byte, the
    // type and a u16 size.
    const size_t descriptor = version == 2 ? 36 : 4;
    for (size_t at = 11 + 29 * 255; at + descriptor <= head.size(); at += descriptor) {
      head[at] = 0;
      // `descriptor - 3` is the type position in both forms (33 and 1), so every descriptor is a
      // valid one-byte field. Running out of header is then the only possible failure.
      head[at + descriptor - 3] = udbFtByte;
      PutUdbU16(head, at + descriptor - 2, 1);
    }
    TUdbHeader header;
    EXPECT_EQ(udbWrongPassword, DecodeUdbHeader(head, TUdbNullCoder(), header)) << version;
  }
}

TEST(UdbLow, OffsetsOfTheFixedPages) {
  const std::vector<TUdbTableDescriptor> tables = TwoTables();  // pages of 1024 and 4096 bytes
  // Expected offsets: control pages at 0x8000 and 0x8200, then 0x8400 + 1024 = 0x8800, + 512 =
  // 0x8A00, + 4096 = 0x9A00 and + 512 = 0x9C00.
  EXPECT_EQ(0x8000, UdbControlPageOffset(0));
  EXPECT_EQ(0x8200, UdbControlPageOffset(1));
  EXPECT_EQ(0x8400, UdbScratchPageOffset(tables, 0));
  EXPECT_EQ(0x8800, UdbBackupControlPageOffset(tables, 0));
  EXPECT_EQ(0x8A00, UdbScratchPageOffset(tables, 1));
  EXPECT_EQ(0x9A00, UdbBackupControlPageOffset(tables, 1));
  EXPECT_EQ(0x9C00, UdbNewFileSize(tables));
  EXPECT_EQ(0x8000, UdbNewFileSize({}));
  EXPECT_EQ(0x7C00 + 7, UdbTableLockByte(7));
  EXPECT_EQ(17u, UdbRecordsPerPage(1024, 58));  // (1024 - 6) div 58
}

}  // namespace
}  // namespace qx
