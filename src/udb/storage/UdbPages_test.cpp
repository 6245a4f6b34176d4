/*
 * Tests the page primitives under a scrambler keyed in SetUp. They cover sealing and opening, new
 * data pages and append offsets, the byte positions of control-page fields, the event ring
 * including values read from a file, and page-list blocks: their encoding, their cap, and the
 * blocks that decoding must refuse.
 */
#include "UdbPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "UdbBytes.h"
#include "UdbScrambler.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

class UdbPages : public ::testing::Test {
 protected:
  // With a key set, sealed bytes differ from plain ones, so the tests show that scrambling takes
  // place.
  void SetUp() override { coder_.SetKey("pages"); }
  TUdbScrambler coder_;
};

TEST_F(UdbPages, SealedPageOpensOnlyWhenIntact) {
  Bytes page(1024);
  // Fills the page with 0, 1, ..., 255, repeating, so each byte has a known value.
  std::iota(page.begin(), page.end(), 0);
  const Bytes plain = page;
  SealUdbPage(page, coder_);
  Bytes reread = page;
  ASSERT_TRUE(OpenUdbPage(reread, coder_));
  EXPECT_TRUE(std::equal(plain.begin() + 2, plain.end(), reread.begin() + 2));
  // After a round trip, bytes 2 onward come back unchanged and offset 0 holds the checksum of the
  // plain bytes.
  EXPECT_EQ(coder_.Checksum(plain, 2), GetUdbU16(reread, 0));
  // Flipping a single bit of the stored, scrambled image is enough to make the checksum fail.
  page[700] ^= 0x10;
  EXPECT_FALSE(OpenUdbPage(page, coder_));
}

TEST_F(UdbPages, AppendedDataPagePointsPastItself) {
  Bytes page = NewUdbDataPage(2048, 0xA000, coder_);
  ASSERT_EQ(2048u, page.size());
  ASSERT_TRUE(OpenUdbPage(page, coder_));
  // 0xA000 + 2048 = 0xA800.
  EXPECT_EQ(0xA800, UdbNextPage(page));
  EXPECT_TRUE(std::all_of(page.begin() + 6, page.end(), [](uint8_t b) { return b == 0xFF; }));
  SetUdbNextPage(page, kUdbNoNextPage);
  // 0x7FFFFFFF stored little-endian.
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0x7F}), Bytes(page.begin() + 2, page.begin() + 6));
  EXPECT_EQ(0x9C00, UdbAppendOffset(0x9C00));
  // 0x9DFF rounds down to the 512-byte boundary at 0x9C00.
  EXPECT_EQ(0x9C00, UdbAppendOffset(0x9DFF));
}

TEST_F(UdbPages, ControlPageFieldsSitAtTheirOffsets) {
  TUdbControlPage page;
  const struct {
    TUdbControlField field;
    size_t at;
  } fields[] = {
      {TUdbControlField::PageCount0, 2},     {TUdbControlField::PageCount1, 6},
      {TUdbControlField::FirstPage0, 10},    {TUdbControlField::FirstPage1, 14},
      {TUdbControlField::RecordCount, 18},   {TUdbControlField::HeapEnd, 22},
      {TUdbControlField::ChangeCounter, 26}, {TUdbControlField::PageListOffset, 30},
  };
  for (const auto& f : fields) {
    // The low byte of each value is the field's offset, so the stored bytes show where it landed:
    // for offset 30, the bytes are 1E 33 22 11.
    page.Set(f.field, int32_t(0x11223300 + f.at));
    EXPECT_EQ((Bytes{uint8_t(f.at), 0x33, 0x22, 0x11}),
              Bytes(page.Bytes().begin() + f.at, page.Bytes().begin() + f.at + 4));
    EXPECT_EQ(int32_t(0x11223300 + f.at), page.Get(f.field));
  }
  // Flags 3 are page write and delete together; -3 is stored as FD FF FF FF and 1000 as E8 03.
  const TUdbPendingState pending = {kUdbPendingPageWrite | kUdbPendingDelete, 1, 7, -3, 1000, 0x7FFFFFFE};
  page.SetPending(pending);
  EXPECT_EQ(pending, page.Pending());
  EXPECT_EQ((Bytes{3, 1, 7, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F}),
            Bytes(page.Bytes().begin() + 46, page.Bytes().begin() + 64));
  // The zero areas stay zero.
  EXPECT_TRUE(
      std::all_of(page.Bytes().begin() + 34, page.Bytes().begin() + 46, [](uint8_t b) { return b == 0; }));
  // Setting the counters and the pending state leaves bytes 64 to 79 alone.
  EXPECT_TRUE(
      std::all_of(page.Bytes().begin() + 64, page.Bytes().begin() + 80, [](uint8_t b) { return b == 0; }));
}

// Each event keeps the pending state of its moment; after 22 events the ring
// holds 21, the newest in entry 1 again (entries run 1, 2, ... 20, 0, 1).
TEST_F(UdbPages, EventRingAfterTwentyTwoEvents) {
  TUdbControlPage page;
  for (int32_t event = 1; event <= 22; ++event) {
    // Event n gets flags n % 8 and chain n % 2, so event 22 carries flags 6 and chain 0.
    page.SetPending({uint8_t(event % 8), uint8_t(event % 2), event, event * 10, event * 100, event * 1000});
    page.LogEvent(uint16_t(event));
    if (event == 1) {
      EXPECT_EQ(1, page.NewestEvent());
    }
  }
  EXPECT_EQ(21, page.EventCount());
  // Events 1 to 20 fill entries 1 to 20, event 21 goes to entry 0, and event 22 wraps back to
  // entry 1, overwriting event 1.
  EXPECT_EQ(1, page.NewestEvent());
  EXPECT_EQ((TUdbEvent{22, {6, 0, 22, 220, 2200, 22000}}), page.Event(1));
  EXPECT_EQ((TUdbEvent{21, {5, 1, 21, 210, 2100, 21000}}), page.Event(0));
  EXPECT_EQ((TUdbEvent{20, {4, 0, 20, 200, 2000, 20000}}), page.Event(20));
  // Only entry 1 was written twice, so entry 2 still holds event 2.
  EXPECT_EQ((TUdbEvent{2, {2, 0, 2, 20, 200, 2000}}), page.Event(2));
  EXPECT_EQ(0x00, page.Bytes()[82 + 20 * 1 + 1]);  // code 22, little-endian
  // Entry 1 starts at byte 82 + 20 = 102. Code 22 is stored as 22 then 0.
  EXPECT_EQ(22, page.Bytes()[82 + 20 * 1]);
}

TEST_F(UdbPages, RingIndexReadFromAFileStaysInRange) {
  TUdbControlPage page;
  page.Bytes()[80] = 200;
  page.Bytes()[81] = 250;
  page.LogEvent(19);
  // A count above 21 read from a file stays as it is.
  EXPECT_EQ(200, page.EventCount());
  // A newest index of 250 wraps to 0, so the event lands in entry 0.
  EXPECT_EQ(0, page.NewestEvent());
  EXPECT_EQ(19, page.Event(0).code);
}

TEST_F(UdbPages, NewTableControlPageIsZeroBeforeItsNoise) {
  const TUdbControlPage page = TUdbControlPage::ForNewTable(coder_);
  EXPECT_TRUE(
      std::all_of(page.Bytes().begin(), page.Bytes().begin() + 502, [](uint8_t b) { return b == 0; }));
  // Under this key the scrambled zeros are not all zero.
  EXPECT_FALSE(std::all_of(page.Bytes().begin() + 502, page.Bytes().end(), [](uint8_t b) { return b == 0; }));
  std::array<uint8_t, 512> image = page.SealedImage(coder_);
  ASSERT_TRUE(OpenUdbPage(image, coder_));
  // The sealed image opens back to the page's own bytes.
  EXPECT_TRUE(std::equal(image.begin() + 2, image.end(), page.Bytes().begin() + 2));
}

class UdbPageList : public UdbPages {
 protected:
  static constexpr uint16_t kTable = 3;
  static constexpr int32_t kFirst = 0x9C00;
  std::vector<int32_t> Offsets(size_t count) const {
    std::vector<int32_t> offsets(count);
    // Offsets 0x1000 apart, starting at the chain's first page 0x9C00.
    for (size_t i = 0; i < count; ++i) offsets[i] = kFirst + 0x1000 * int32_t(i);
    return offsets;
  }
  // Unscrambles a copy, as a block read from the file would be, and then decodes it.
  std::optional<std::vector<int32_t>> Reread(Bytes block, int32_t pageCount, int32_t first = kFirst) const {
    coder_.Unscramble(block, 0);
    return DecodeUdbPageList(block, coder_, kTable, pageCount, first);
  }
};

TEST_F(UdbPageList, ListsTheFirstPagesOfChainZero) {
  const Bytes block = EncodeUdbPageList(kTable, Offsets(9), coder_);
  ASSERT_EQ(0xC000u, block.size());
  EXPECT_EQ(Offsets(9), Reread(block, 9));
  // A list of 9 offsets is still accepted when the chain has 20 pages.
  EXPECT_EQ(Offsets(9), Reread(block, 20));  // a chain may have grown past its list
  Bytes plain = block;
  coder_.Unscramble(plain, 0);
  // Table index 3 is stored at byte 2, and the count 9 at byte 4.
  EXPECT_EQ((Bytes{3, 0, 9, 0, 0, 0}), Bytes(plain.begin() + 2, plain.begin() + 8));
  EXPECT_TRUE(std::all_of(plain.begin() + 8 + 4 * 9, plain.end(), [](uint8_t b) { return b == 0; }));

  const Bytes full = EncodeUdbPageList(kTable, Offsets(12300), coder_);
  // Of 12300 offsets only the first 12286 fit.
  EXPECT_EQ(Offsets(12286), Reread(full, 12300));
}

TEST_F(UdbPageList, UntrustedBlocksAreIgnored) {
  const Bytes block = EncodeUdbPageList(kTable, Offsets(9), coder_);
  EXPECT_FALSE(Reread(block, 8)) << "more offsets than pages";
  EXPECT_FALSE(Reread(block, 9, kFirst + 512)) << "first offset differs from the chain's";
  EXPECT_FALSE(Reread(EncodeUdbPageList(kTable + 1, Offsets(9), coder_), 9)) << "another table's block";
  Bytes torn = block;
  // Byte 0x5000 is zero padding past the listed offsets, but the checksum still covers it.
  torn[0x5000] ^= 1;
  EXPECT_FALSE(Reread(torn, 9)) << "checksum";
  for (const int32_t count : {0, -1, 12287}) {
    Bytes crafted = block;
    coder_.Unscramble(crafted, 0);
    PutUdbI32(crafted, 4, count);
    // The block is resealed so the checksum holds and only the count check can reject it. A page
    // count of 20000 keeps the page-count check out of the way.
    SealUdbPage(crafted, coder_);
    EXPECT_FALSE(Reread(crafted, 20000)) << "count " << count;
  }
}

}  // namespace
}  // namespace qx
