/*
 * Tests BuildNewUdbFile end to end. They check the image size and the version chosen, that the
 * header decodes back to the descriptors, and that each fixed page lies at its layout offset and
 * opens under the file's coder. They also check the plain bytes under the null coder, the switch
 * from version 2 to 3, and the assertions for a header or a table that cannot be stored.
 */
#include "UdbNewFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbPages.h"
#include "UdbScrambler.h"
#include "platform/classes/Assert.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::ManyTables;
using testing::TwoTables;
using Bytes = std::vector<uint8_t>;

// Copies `size` bytes starting at `at`, with no bounds check: the range must lie inside `image`.
Bytes Slice(const Bytes& image, int32_t at, size_t size) {
  return Bytes(image.begin() + at, image.begin() + at + static_cast<ptrdiff_t>(size));
}

// True when every byte from index `from` to the end equals `value`; also true when `from` equals
// the size.
bool AllAre(const Bytes& bytes, size_t from, uint8_t value) {
  return std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
                     [value](uint8_t b) { return b == value; });
}

TEST(UdbNewFile, EmptyDatabaseIsTheHeaderBlockAlone) {
  TUdbScrambler coder;
  const TUdbNewFile file = BuildNewUdbFile({}, coder);
  // With no tables nothing follows the header block, so the image is the 0x8000-byte header block
  // alone, written as version 2.
  EXPECT_EQ(0x8000u, file.image.size());
  EXPECT_EQ(2, file.version);
  TUdbHeader header;
  EXPECT_EQ(udbOk, DecodeUdbHeader(file.image, coder, header));
  EXPECT_TRUE(header.tables.empty());
}

// Each fixed page sits at its offset and opens under the file's coder: the
// control pages empty, their backups equal to them, the scratch pages noise.
TEST(UdbNewFile, TwoTablesLieAtTheLayoutsOffsets) {
  TUdbScrambler coder;
  coder.SetKey("layout");
  const std::vector<TUdbTableDescriptor> tables = TwoTables();
  const TUdbNewFile file = BuildNewUdbFile(tables, coder);
  // The header block plus, per table, a control page, a scratch page and a backup control page.
  ASSERT_EQ(0x9C00u, file.image.size());
  TUdbHeader header;
  ASSERT_EQ(udbOk, DecodeUdbHeader(file.image, coder, header));
  EXPECT_EQ(tables, header.tables);
  for (size_t t = 0; t < tables.size(); ++t) {
    const Bytes control = Slice(file.image, UdbControlPageOffset(t), 512);
    EXPECT_EQ(control, Slice(file.image, UdbBackupControlPageOffset(tables, t), 512)) << t;
    TUdbControlPage page;
    // The slice is copied into a TUdbControlPage so that OpenUdbPage can unscramble its bytes in
    // place. Bytes 2 to 501 must then read zero; the ten noise bytes are left out.
    std::copy(control.begin(), control.end(), page.Bytes().begin());
    ASSERT_TRUE(OpenUdbPage(page.Bytes(), coder)) << t;
    EXPECT_TRUE(
        std::all_of(page.Bytes().begin() + 2, page.Bytes().begin() + 502, [](uint8_t b) { return b == 0; }));
    Bytes scratch = Slice(file.image, UdbScratchPageOffset(tables, t), tables[t].pageSize);
    // Scratch pages hold noise, yet their checksum still has to hold.
    EXPECT_TRUE(OpenUdbPage(scratch, coder)) << t;
  }
}

// Under the null coder everything is stored as built: zeros where no field
// is, 0xFF in scratch pages, the coder's constant in every checksum.
TEST(UdbNewFile, NullCoderStoresThePagesAsBuilt) {
  const std::vector<TUdbTableDescriptor> tables = TwoTables();
  const TUdbNewFile file = BuildNewUdbFile(tables, TUdbNullCoder());
  // The header's checksum field, read at image offset 6, holds the null coder's constant.
  EXPECT_EQ(kUdbNullChecksum, GetUdbU16(file.image, 6));
  // The bytes between the end of the version-2 header and 0x8000 are the header block's padding,
  // and they are zero.
  const Bytes noise = Slice(file.image, int32_t(UdbHeaderSize(tables, 2)), 0x8000 - UdbHeaderSize(tables, 2));
  EXPECT_TRUE(AllAre(noise, 0, 0));
  for (size_t t = 0; t < tables.size(); ++t) {
    const Bytes control = Slice(file.image, UdbControlPageOffset(t), 512);
    EXPECT_EQ(kUdbNullChecksum, GetUdbU16(control, 0));
    // From offset 2 on this includes the noise bytes, since scrambled zeros stay zero under the
    // null coder.
    EXPECT_TRUE(AllAre(control, 2, 0));
    const Bytes scratch = Slice(file.image, UdbScratchPageOffset(tables, t), tables[t].pageSize);
    EXPECT_EQ(kUdbNullChecksum, GetUdbU16(scratch, 0));
    EXPECT_TRUE(AllAre(scratch, 2, 0xFF));
  }
}

TEST(UdbNewFile, WideDescriptorsAreWrittenPacked) {
  std::vector<TUdbTableDescriptor> tables = ManyTables(13, 67, 20);
  // These descriptors still fit the version-2 header. One more field on the first table pushes it
  // to the packed version 3, whose number is stored at image offset 8.
  EXPECT_EQ(2, BuildNewUdbFile(tables, TUdbNullCoder()).version);
  tables[0].fields.push_back(testing::Field("X", udbFtByte));
  const TUdbNewFile file = BuildNewUdbFile(tables, TUdbNullCoder());
  EXPECT_EQ(3, file.version);
  EXPECT_EQ(3, GetUdbU16(file.image, 8));
}

TEST(UdbNewFile, HeaderThatCanNotFitFailsTheAssertion) {
  // Even the packed form cannot hold this header, so the assertion's message must come through in
  // the exception.
  EXPECT_THAT([] { BuildNewUdbFile(ManyTables(255, 255, 32), TUdbNullCoder()); },
              ::testing::ThrowsMessage<EAssertionFailed>(
                  ::testing::HasSubstr("TODatabase.Create: can`t fit head (too many tables/fields)")));
}

TEST(UdbNewFile, KeyFieldCountIsCutToTheFieldCount) {
  // The descriptor asks for 9 key fields but has only one field, and the decoded header gives 1.
  const std::vector<TUdbTableDescriptor> tables = {{"K", 9, 512, {testing::Field("A", udbFtLongInt)}}};
  TUdbHeader header;
  ASSERT_EQ(udbOk, DecodeUdbHeader(BuildNewUdbFile(tables, TUdbNullCoder()).image, TUdbNullCoder(), header));
  EXPECT_EQ(1, header.tables[0].keyFieldCount);
}

TEST(UdbNewFile, TableNoFileCanHoldFailsAnAssertion) {
  // The three descriptors fail UdbTableIsStorable for different reasons: no fields, a page size of
  // 0, and a field too wide for a 512-byte page.
  for (const TUdbTableDescriptor& table : std::vector<TUdbTableDescriptor>{
           {"NOFIELDS", 0, 512, {}},
           {"NOPAGE", 0, 0, {testing::Field("A", udbFtLongInt)}},
           {"TOOWIDE", 0, 512, {testing::Field("A", udbFtBinary, 507)}},
       })
    EXPECT_THROW(BuildNewUdbFile({&table, 1}, TUdbNullCoder()), EAssertionFailed) << table.name;
}

}  // namespace
}  // namespace qx
