// The pages of a UDB file below the header: data pages, the per-table
// control page with its event ring, and page-list blocks.
//
// Every page starts with the 16-bit checksum of its bytes from offset 2 on,
// computed on unscrambled data, and is stored scrambled from offset 0. The
// images here are plain byte buffers with explicit little-endian fields;
// pages read from a file are untrusted until their checksum and, for
// page-list blocks, their acceptance rules hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "UdbCoder.h"

namespace qx {

// Puts the checksum of [2, size) at offset 0.
void StampUdbPage(std::span<uint8_t> page, const UdbCoder& coder);
// Stamps the page and scrambles it from offset 0: the image to write.
void SealUdbPage(std::span<uint8_t> page, const UdbCoder& coder);
// Unscrambles a page read from the file in place; true when its checksum holds.
bool OpenUdbPage(std::span<uint8_t> page, const UdbCoder& coder);
// Whether an unscrambled page's stored checksum matches its bytes.
bool UdbPageChecksumHolds(std::span<const uint8_t> page, const UdbCoder& coder);

// Data pages: checksum, the file offset of the next page of the chain, payload.
inline constexpr int32_t kUdbNoNextPage = 0x7FFFFFFF;  // the last page the page count covers
int32_t UdbNextPage(std::span<const uint8_t> page);
void SetUdbNextPage(std::span<uint8_t> page, int32_t offset);
// The sealed image of a page appended at file offset `offset`: 0xFF bytes,
// its next-page field pointing just past itself.
std::vector<uint8_t> NewUdbDataPage(uint16_t pageSize, int32_t offset, const UdbCoder& coder);

// Where appended pages and blocks start: the file size rounded down to 512.
int32_t UdbAppendOffset(int64_t fileSize);

// The state of a pending operation, control-page bytes 46 to 63; each event
// of the ring keeps a copy as it was when the event was logged.
struct TUdbPendingState {
  uint8_t flags = 0;  // kUdbPending...
  uint8_t chain = 0;
  int32_t page = 0;         // pending page write; progress of a range operation
  int32_t firstRecord = 0;  // first record of a pending range
  int32_t count = 0;        // records of a pending range; a restore's mark
  int32_t target = 0;       // file offset of a pending page write
  bool operator==(const TUdbPendingState&) const = default;
};
inline constexpr uint8_t kUdbPendingPageWrite = 1;
inline constexpr uint8_t kUdbPendingDelete = 2;
inline constexpr uint8_t kUdbPendingInsert = 4;

struct TUdbEvent {
  uint16_t code = 0;
  TUdbPendingState state;
  bool operator==(const TUdbEvent&) const = default;
};
// Event codes.
inline constexpr uint16_t kUdbEventControlRestored = 18;
inline constexpr uint16_t kUdbEventReplayed = 19;
inline constexpr uint16_t kUdbEventPageCutOut = 20;
inline constexpr uint16_t kUdbEventBadScratchPage = 21;

// The 32-bit counters and offsets of a control page.
enum class TUdbControlField : uint8_t {
  PageCount0 = 2,  // records chain
  PageCount1 = 6,  // blob heap chain
  FirstPage0 = 10,
  FirstPage1 = 14,
  RecordCount = 18,
  HeapEnd = 22,  // where the next heap value goes
  ChangeCounter = 26,
  PageListOffset = 30,  // 0: no page-list block
  // The undo log of an open edit (bytes that stood zero before there was
  // one, so a file at rest reads the same to any build): the heap position
  // of its newest record (0: no log), the used end to go back to when it is
  // rolled back, and the change counter of the last control write that
  // named it. A log whose counter differs was left behind by a writer that
  // knew nothing of it and no longer belongs to the table's bytes.
  UndoNewest = 34,
  UndoHeapEnd = 38,
  UndoCounter = 42,
};

// One table's control page, held unscrambled (512 bytes: counters, the
// pending operation, the ring of the last 21 events, and 10 bytes of noise
// at the end). Values read from a file are taken as they are; the ring's
// count and index are kept in range whatever they held.
class TUdbControlPage {
 public:
  static constexpr size_t kSize = 512;
  static constexpr size_t kRingSize = 21;

  // All zero.
  TUdbControlPage() = default;
  // The control page of a new table: bytes 0 to 501 zero, the last ten
  // noise (scrambled zeros).
  static TUdbControlPage ForNewTable(const UdbCoder& coder);

  std::span<uint8_t, kSize> Bytes() { return bytes_; }
  std::span<const uint8_t, kSize> Bytes() const { return bytes_; }

  int32_t Get(TUdbControlField field) const;
  void Set(TUdbControlField field, int32_t value);

  // Marks a completed change for other processes. The counter only has to
  // differ from what they saw: it wraps instead of overflowing.
  void RaiseChangeCounter() {
    Set(TUdbControlField::ChangeCounter,
        static_cast<int32_t>(static_cast<uint32_t>(Get(TUdbControlField::ChangeCounter)) + 1));
  }

  TUdbPendingState Pending() const;
  // Pending().flags, read alone.
  uint8_t PendingFlags() const;
  void SetPending(const TUdbPendingState& state);

  // Records `code` with the pending state as it stands: the entry count
  // rises up to 21 and the newest index advances, wrapping from 20 to 0,
  // so a new table's first event lands in entry 1.
  void LogEvent(uint16_t code);
  // Records `code` with `state` in place of the pending state, which stays
  // as it is: an event that must not disturb a pending operation.
  void LogEvent(uint16_t code, const TUdbPendingState& state);
  uint8_t EventCount() const;
  uint8_t NewestEvent() const;
  // REQUIRES: index < 21.
  TUdbEvent Event(size_t index) const;
  // Whether the ring (its count, its newest index and every entry) holds
  // the same bytes as `other`'s: no event was logged from one page to the
  // other, unless 21 or more events wrote each entry back as it stood.
  bool SameEvents(const TUdbControlPage& other) const;

  // The image to write: a stamped, scrambled copy (the page itself stays
  // plain).
  std::array<uint8_t, kSize> SealedImage(const UdbCoder& coder) const;
  // Counts a write of the page in its ten bytes of noise, which nothing
  // reads: each writer counts on from the page it loaded, under the table's
  // lock, so a page written differs from every page the table's copies held
  // before, and other handles tell a write from none by the stored bytes
  // even where every counter came back to a value they saw.
  void CountWrite();
  // Whether this page's count is the one that the next write of `earlier`
  // leaves.
  bool IsNextWriteOf(const TUdbControlPage& earlier) const;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Page-list block: the file offsets of a table's chain-0 pages, so that a
// process opening a long table needs no walk along the chain.
inline constexpr size_t kUdbPageListSize = 0xC000;
inline constexpr size_t kUdbPageListCapacity = 12286;

// The sealed block of table `tableIndex` listing the first
// min(size, 12286) offsets. REQUIRES: at least one offset.
std::vector<uint8_t> EncodeUdbPageList(uint16_t tableIndex, std::span<const int32_t> offsets,
                                       const UdbCoder& coder);
// The offsets of an unscrambled block, or nothing when the block is not to
// be trusted: a wrong checksum, another table's index, a count outside 1 to
// 12286 or above the chain's page count, or a first offset other than the
// chain's first page.
std::optional<std::vector<int32_t>> DecodeUdbPageList(std::span<const uint8_t> block, const UdbCoder& coder,
                                                      uint16_t tableIndex, int32_t pageCount,
                                                      int32_t firstPageOffset);

}  // namespace qx
