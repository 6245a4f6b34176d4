// The blob heap of a table: the payload bytes of chain 1's pages taken as
// one byte stream. A heap position is page index x P + offset in the page
// (6 or more); values are only appended at the used end, and space comes
// back only when the table becomes empty.
#include <algorithm>
#include <cstring>
#include <vector>

#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbTable.h"

namespace qx {
namespace {

// The heap position of byte `offset` of a value at `position`: the value
// runs through the payload of its page and on at offset 6 of the next ones.
// Wide, so that positions and lengths read from a record cannot overflow.
int64_t HeapPositionAfter(int64_t position, int64_t offset, int64_t pageSize) {
  int64_t at = position;
  int64_t inPayload = at % pageSize - kUdbPageHeaderSize;
  if (inPayload < 0) {
    at -= at % pageSize - kUdbPageHeaderSize;
    inPayload = 0;
  }
  return at + offset + kUdbPageHeaderSize * ((offset + inPayload) / (pageSize - kUdbPageHeaderSize));
}

// Heap positions are stored in 32 bits: a value may not end past the
// largest.
bool IsHeapPosition(int64_t position) {
  return position <= INT32_MAX;
}

}  // namespace

int32_t TOTable::AllocateInHeap(int32_t length, int32_t& position) {
  return UnderLock([&]() -> int32_t {
    const int64_t pageSize = PageSize();
    const int64_t payload = pageSize - kUdbPageHeaderSize;
    const int64_t used = control_.Get(TUdbControlField::HeapEnd);
    // The used end comes from the control page: past the heap's pages (a
    // value may end at the last page's end, which puts it at offset 6 of
    // the next) it is damaged, and nothing is placed by it.
    if (used < 0 || used > PageCount(1) * pageSize + kUdbPageHeaderSize) return udbPageCorrupted;
    int64_t at = used;
    if (at % pageSize < kUdbPageHeaderSize) at += kUdbPageHeaderSize - at % pageSize;
    // A value that fits one page is not split across two.
    if (length <= payload && pageSize < length + at % pageSize)
      at = (at / pageSize + 1) * pageSize + kUdbPageHeaderSize;
    if (!IsHeapPosition(HeapPositionAfter(at, length, pageSize))) return udbValueNotValid;
    int64_t free = std::max<int64_t>(0, PageCount(1) * pageSize - used);
    free -= kUdbPageHeaderSize * (free / pageSize);  // each whole page keeps its header
    if (free < length) {
      const int64_t pages = (length - free - 1) / payload + 1;
      if (const int32_t grown = GrowChain(1, static_cast<int32_t>(pages)); grown != udbOk) return grown;
    }
    position = static_cast<int32_t>(at);
    int32_t left = 0;
    control_.Set(TUdbControlField::HeapEnd, AdvanceHeapPosition(position, length, length, left));
    return WriteControlPage();
  });
}

int32_t TOTable::ExtendInHeap(int32_t position, int32_t length) {
  return UnderLock([&]() -> int32_t {
    const int64_t pageSize = PageSize();
    if (!IsHeapPosition(HeapPositionAfter(position, length, pageSize))) return udbValueNotValid;
    const int64_t lastPage = HeapPositionAfter(position, int64_t{length} - 1, pageSize) / pageSize;
    if (PageCount(1) <= lastPage) {
      const auto pages = static_cast<int32_t>(lastPage + 1 - PageCount(1));
      if (const int32_t grown = GrowChain(1, pages); grown != udbOk) return grown;
    }
    control_.Set(TUdbControlField::HeapEnd,
                 static_cast<int32_t>(HeapPositionAfter(position, length, pageSize)));
    return WriteControlPage();
  });
}

bool TOTable::EndsAtHeapEnd(int32_t position, int32_t length) const {
  return CheckHeapValue(position, length) == udbOk &&
         HeapPositionAfter(position, length, PageSize()) == control_.Get(TUdbControlField::HeapEnd);
}

int32_t TOTable::CopyInHeap(int32_t from, int32_t to, int32_t offset, int32_t length) {
  constexpr int32_t kPiece = 1 << 16;
  if (length <= 0) return udbOk;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(length, kPiece)));
  for (int32_t done = 0; done < length;) {
    const auto bytes = std::span(piece).first(static_cast<size_t>(std::min(length - done, kPiece)));
    if (const int32_t read = ReadHeap(from, offset + done, bytes); read != udbOk) return read;
    if (const int32_t written = WriteHeap(to, offset + done, bytes); written != udbOk) return written;
    done += static_cast<int32_t>(bytes.size());
  }
  return udbOk;
}

int32_t TOTable::AdvanceHeapPosition(int32_t position, int32_t offset, int32_t limit, int32_t& left) const {
  const int64_t pageSize = PageSize();
  const int64_t result = HeapPositionAfter(position, offset, pageSize);
  left = static_cast<int32_t>(std::min<int64_t>(pageSize - result % pageSize, limit));
  return static_cast<int32_t>(result);
}

int32_t TOTable::CheckHeapValue(int32_t position, int32_t length) const {
  const int64_t pageSize = PageSize();
  if (position < 0 || length < 0 || position % pageSize < kUdbPageHeaderSize) return udbPageCorrupted;
  const int64_t end = HeapPositionAfter(position, length, pageSize);
  if (end > control_.Get(TUdbControlField::HeapEnd)) return udbPageCorrupted;
  // The used end itself comes from the control page: the last byte must lie
  // in a page the heap has.
  const int64_t last = length > 0 ? HeapPositionAfter(position, length - 1, pageSize) : position;
  return last < PageCount(1) * pageSize ? int32_t{udbOk} : int32_t{udbPageCorrupted};
}

int32_t TOTable::WriteHeap(int32_t position, int32_t offset, std::span<const uint8_t> bytes) {
  return UnderLock([&]() -> int32_t {
    for (size_t done = 0; done < bytes.size();) {
      int32_t chunk = 0;
      const int32_t at = AdvanceHeapPosition(position, offset + static_cast<int32_t>(done),
                                             static_cast<int32_t>(bytes.size() - done), chunk);
      int slot = 0;
      if (const int32_t located = LocatePage(1, at / PageSize(), slot); located != udbOk) return located;
      std::memcpy(SlotBytes(slot).data() + at % PageSize(), bytes.data() + done, static_cast<size_t>(chunk));
      if (const int32_t written = SafeWrite(1, at / PageSize(), slot, true); written != udbOk) return written;
      done += static_cast<size_t>(chunk);
    }
    return int32_t{udbOk};
  });
}

int32_t TOTable::ReadHeap(int32_t position, int32_t offset, std::span<uint8_t> bytes) {
  return ReadHeapPages(position, offset, bytes, false);
}

int32_t TOTable::ReadHeapPages(int32_t position, int32_t offset, std::span<uint8_t> bytes, bool unlocked) {
  for (size_t done = 0; done < bytes.size();) {
    int32_t chunk = 0;
    const int32_t at = AdvanceHeapPosition(position, offset + static_cast<int32_t>(done),
                                           static_cast<int32_t>(bytes.size() - done), chunk);
    std::span<const uint8_t> page;
    if (unlocked) {
      page = UnlockedPage(1, at / PageSize());
      if (page.empty()) return kNotHeld;
    } else {
      int slot = 0;
      if (const int32_t located = LocatePage(1, at / PageSize(), slot); located != udbOk) return located;
      page = SlotBytes(slot);
    }
    std::memcpy(bytes.data() + done, page.data() + at % PageSize(), static_cast<size_t>(chunk));
    done += static_cast<size_t>(chunk);
  }
  return udbOk;
}

}  // namespace qx
