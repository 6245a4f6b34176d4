/*
 * Lays out the pages below a UDB header as little-endian fields at fixed offsets, and seals them
 * for the file. Sealing puts the checksum of bytes 2 onward at offset 0 and then scrambles from
 * offset 0; opening reverses this. So a page read from the file must be opened before its fields
 * are read, and it must be sealed only after every field is set. TUdbControlPage keeps its 512
 * bytes plain and hands out sealed copies; its pending state is copied into each entry of a
 * 21-entry event ring. Page-list blocks are built and sealed in one call, and decoded from
 * unscrambled bytes only after acceptance checks.
 */
#include "UdbPages.h"

#include <algorithm>

#include "UdbBytes.h"
#include "UdbLow.h"
#include "platform/classes/Assert.h"

namespace qx {
namespace {

constexpr size_t kChecksumAt = 0;
constexpr uint16_t kChecksumFrom = 2;
constexpr size_t kNextPageAt = 2;

// Control page: the pending state (bytes 46 to 63) and the event ring.
constexpr size_t kPendingAt = 46;
// Flags, chain and four 32-bit values, bytes 46 to 63.
constexpr size_t kPendingSize = 18;
constexpr size_t kFlagsAt = 46;
constexpr size_t kChainAt = 47;
constexpr size_t kPendingPageAt = 48;
constexpr size_t kFirstRecordAt = 52;
constexpr size_t kCountAt = 56;
constexpr size_t kTargetAt = 60;
constexpr size_t kEventCountAt = 80;
constexpr size_t kNewestEventAt = 81;
// The ring starts at 82 and holds 21 entries of 20 bytes, so it ends at 82 + 420 = 502, exactly
// where the noise starts.
constexpr size_t kRingAt = 82;
constexpr size_t kEventSize = 20;  // code, then a copy of the pending state
constexpr size_t kNoiseAt = 502;

// Page-list block.
constexpr size_t kOwnerAt = 2;
constexpr size_t kOffsetCountAt = 4;
constexpr size_t kOffsetsAt = 8;

// Reads a pending state laid out as in the live block but starting at `at`. The live state has a
// shift of 0. A ring entry's copy is shifted: for entry 1, `at` is 82 + 20 + 2 = 104 (past the
// entry's 2-byte code), the shift is 58, and the flags are read at byte 104.
TUdbPendingState ReadPendingState(std::span<const uint8_t> bytes, size_t at) {
  const size_t shift = at - kPendingAt;
  return {bytes[kFlagsAt + shift],
          bytes[kChainAt + shift],
          GetUdbI32(bytes, kPendingPageAt + shift),
          GetUdbI32(bytes, kFirstRecordAt + shift),
          GetUdbI32(bytes, kCountAt + shift),
          GetUdbI32(bytes, kTargetAt + shift)};
}

}  // namespace

void StampUdbPage(std::span<uint8_t> page, const UdbCoder& coder) {
  // The checksum covers bytes 2 to the end, so the checksum field itself is not part of what it
  // sums.
  PutUdbU16(page, kChecksumAt, coder.Checksum(page, kChecksumFrom));
}

void SealUdbPage(std::span<uint8_t> page, const UdbCoder& coder) {
  // The stamp is taken before scrambling, so the checksum is of the plain bytes. OpenUdbPage
  // checks it only after unscrambling.
  StampUdbPage(page, coder);
  coder.Scramble(page, 0);
}

bool OpenUdbPage(std::span<uint8_t> page, const UdbCoder& coder) {
  coder.Unscramble(page, 0);
  return UdbPageChecksumHolds(page, coder);
}

bool UdbPageChecksumHolds(std::span<const uint8_t> page, const UdbCoder& coder) {
  return coder.Checksum(page, kChecksumFrom) == GetUdbU16(page, kChecksumAt);
}

int32_t UdbNextPage(std::span<const uint8_t> page) {
  return GetUdbI32(page, kNextPageAt);
}

void SetUdbNextPage(std::span<uint8_t> page, int32_t offset) {
  PutUdbI32(page, kNextPageAt, offset);
}

std::vector<uint8_t> NewUdbDataPage(uint16_t pageSize, int32_t offset, const UdbCoder& coder) {
  std::vector<uint8_t> page(pageSize, 0xFF);
  // The next page of the chain is the one appended right after this page: for example, offset
  // 0xA000 with size 2048 gives 0xA800.
  SetUdbNextPage(page, offset + pageSize);
  SealUdbPage(page, coder);
  return page;
}

int32_t UdbAppendOffset(int64_t fileSize) {
  // Rounds the size down to a whole page unit, so a partly written tail is overwritten: 0x9DFF
  // becomes 0x9C00.
  return static_cast<int32_t>(fileSize - fileSize % kUdbPageUnit);
}

TUdbControlPage TUdbControlPage::ForNewTable(const UdbCoder& coder) {
  TUdbControlPage page;
  coder.Scramble(page.bytes_, 0);
  // The whole zeroed array is scrambled first, then bytes 0 to 501 are zeroed again. Only the last
  // ten bytes keep their scrambled zeros as noise.
  std::fill(page.bytes_.begin(), page.bytes_.begin() + kNoiseAt, uint8_t{0});
  return page;
}

void TUdbControlPage::CountWrite() {
  // The noise as a little-endian number, one up (wrapping).
  for (size_t i = kNoiseAt; i < kSize && ++bytes_[i] == 0; ++i) {
  }
}

bool TUdbControlPage::IsNextWriteOf(const TUdbControlPage& earlier) const {
  TUdbControlPage next = earlier;
  next.CountWrite();
  // Compares only the noise bytes 502 to 511; every other byte may differ.
  return std::equal(bytes_.begin() + kNoiseAt, bytes_.end(), next.bytes_.begin() + kNoiseAt);
}

int32_t TUdbControlPage::Get(TUdbControlField field) const {
  return GetUdbI32(bytes_, static_cast<size_t>(field));
}

void TUdbControlPage::Set(TUdbControlField field, int32_t value) {
  PutUdbI32(bytes_, static_cast<size_t>(field), value);
}

TUdbPendingState TUdbControlPage::Pending() const {
  return ReadPendingState(bytes_, kPendingAt);
}

uint8_t TUdbControlPage::PendingFlags() const {
  return bytes_[kFlagsAt];
}

void TUdbControlPage::SetPending(const TUdbPendingState& state) {
  bytes_[kFlagsAt] = state.flags;
  bytes_[kChainAt] = state.chain;
  PutUdbI32(bytes_, kPendingPageAt, state.page);
  PutUdbI32(bytes_, kFirstRecordAt, state.firstRecord);
  PutUdbI32(bytes_, kCountAt, state.count);
  PutUdbI32(bytes_, kTargetAt, state.target);
}

void TUdbControlPage::LogEvent(uint16_t code) {
  // The count stops at 21. A larger value read from a file is left as it is, not raised and not
  // cut down.
  if (bytes_[kEventCountAt] < kRingSize) ++bytes_[kEventCountAt];
  // The index advances modulo 21. Any stored value of 20 or more wraps to 0, so a value of 250
  // read from a file goes to entry 0. A new table's index of 0 puts its first event in entry 1.
  const size_t newest = bytes_[kNewestEventAt] + 1u >= kRingSize ? 0 : bytes_[kNewestEventAt] + 1u;
  bytes_[kNewestEventAt] = static_cast<uint8_t>(newest);
  const size_t at = kRingAt + kEventSize * newest;
  PutUdbU16(bytes_, at, code);
  // The entry's code is followed by the 18 bytes of the pending state, copied as they now stand.
  std::copy_n(bytes_.begin() + kPendingAt, kPendingSize, bytes_.begin() + static_cast<ptrdiff_t>(at + 2));
}

void TUdbControlPage::LogEvent(uint16_t code, const TUdbPendingState& state) {
  const TUdbPendingState pending = Pending();
  SetPending(state);
  LogEvent(code);
  // Restores the pending state that was saved above, so only the ring entry carries `state`.
  SetPending(pending);
}

uint8_t TUdbControlPage::EventCount() const {
  return bytes_[kEventCountAt];
}

uint8_t TUdbControlPage::NewestEvent() const {
  return bytes_[kNewestEventAt];
}

bool TUdbControlPage::SameEvents(const TUdbControlPage& other) const {
  // Compares bytes 80 to 501: the event count, the newest index, and all 21 entries.
  return std::equal(bytes_.begin() + kEventCountAt, bytes_.begin() + kNoiseAt,
                    other.bytes_.begin() + kEventCountAt);
}

TUdbEvent TUdbControlPage::Event(size_t index) const {
  QX_ASSERT(index < kRingSize, "TUdbControlPage::Event: index outside the ring");
  const size_t at = kRingAt + kEventSize * index;
  return {GetUdbU16(bytes_, at), ReadPendingState(bytes_, at + 2)};
}

std::array<uint8_t, TUdbControlPage::kSize> TUdbControlPage::SealedImage(const UdbCoder& coder) const {
  std::array<uint8_t, kSize> image = bytes_;
  SealUdbPage(image, coder);
  return image;
}

std::vector<uint8_t> EncodeUdbPageList(uint16_t tableIndex, std::span<const int32_t> offsets,
                                       const UdbCoder& coder) {
  QX_ASSERT(!offsets.empty(), "EncodeUdbPageList: no pages");
  // The count is capped at 12286, because 8 + 4 × 12286 = 49152 = 0xC000 exactly fills the block.
  // Offsets beyond the cap are dropped.
  const size_t count = std::min(offsets.size(), kUdbPageListCapacity);
  std::vector<uint8_t> block(kUdbPageListSize, 0);
  PutUdbU16(block, kOwnerAt, tableIndex);
  PutUdbI32(block, kOffsetCountAt, static_cast<int32_t>(count));
  for (size_t i = 0; i < count; ++i) PutUdbI32(block, kOffsetsAt + 4 * i, offsets[i]);
  SealUdbPage(block, coder);
  return block;
}

std::optional<std::vector<int32_t>> DecodeUdbPageList(std::span<const uint8_t> block, const UdbCoder& coder,
                                                      uint16_t tableIndex, int32_t pageCount,
                                                      int32_t firstPageOffset) {
  // The size is checked before any field is read. The block must already be unscrambled.
  if (block.size() != kUdbPageListSize ||
      coder.Checksum(block, kChecksumFrom) != GetUdbU16(block, kChecksumAt) ||
      GetUdbU16(block, kOwnerAt) != tableIndex)
    return std::nullopt;
  const int32_t count = GetUdbI32(block, kOffsetCountAt);
  // The count is bounded by the capacity and by the chain's page count before the vector is sized.
  // This keeps it from being negative or too large for the block.
  if (count < 1 || count > static_cast<int32_t>(kUdbPageListCapacity) || count > pageCount ||
      GetUdbI32(block, kOffsetsAt) != firstPageOffset)
    return std::nullopt;
  std::vector<int32_t> offsets(static_cast<size_t>(count));
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = GetUdbI32(block, kOffsetsAt + 4 * i);
  return offsets;
}

}  // namespace qx
