// Recovery of a table: finishing or undoing the operation a crash
// interrupted, and cutting corrupted pages out of their chains.
#include <algorithm>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbTable.h"

namespace qx {
namespace {

void ClearFlags(TUdbControlPage& control, uint8_t flags) {
  TUdbPendingState pending = control.Pending();
  pending.flags &= static_cast<uint8_t>(~flags);
  control.SetPending(pending);
}

}  // namespace

int32_t TOTable::ReplayPending(bool withEditUndo) {
  ForgetPages();  // the replay writes pages in place
  return UnderLock([&]() -> int32_t {
    // A log that another writer outlived goes before anything here writes
    // the control page: each of our writes stamps the log it names as its
    // writer's own, and a crash after one would leave the outlived log
    // looking like the last writer's, to be rolled back over its bytes.
    if (withEditUndo && HasEditUndo() &&
        control_.Get(TUdbControlField::UndoCounter) != control_.Get(TUdbControlField::ChangeCounter))
      if (const int32_t dropped = DropOutlivedUndo(); dropped != udbOk) return dropped;
    if (control_.Pending().flags & kUdbPendingPageWrite)
      if (const int32_t replayed = ReplayPageWrite(); replayed != udbOk) return replayed;
    if (control_.Pending().flags & (kUdbPendingDelete | kUdbPendingInsert))
      if (const int32_t replayed = ReplayRange(); replayed != udbOk) return replayed;
    // An edit that never committed: its writes to stored values are undone.
    return withEditUndo && HasEditUndo() ? ReplayEditUndo() : int32_t{udbOk};
  });
}

int32_t TOTable::ReplayRange() {
  const uint8_t flags = control_.Pending().flags;
  if (replayLogged_) control_.LogEvent(kUdbEventReplayed);
  if (flags & kUdbPendingInsert) {
    // An interrupted insert is undone: the pages it wrote from the top
    // down to its progress are shifted back by deleting the same range.
    TUdbPendingState pending = control_.Pending();
    pending.flags = static_cast<uint8_t>((pending.flags & ~kUdbPendingInsert) | kUdbPendingDelete);
    pending.page -= 1;
    control_.SetPending(pending);
  }
  if (const int32_t written = WriteControlPage(); written != udbOk) return written;
  return ContinueDelete();
}

int32_t TOTable::ReplayPageWrite() {
  if (replayLogged_) control_.LogEvent(kUdbEventReplayed);
  const TUdbPendingState pending = control_.Pending();
  CacheSlot& work = cache_[0];
  work.page = -1;
  // A target that is no data page (the header, a control page) is never
  // written, whatever the control page says.
  int32_t read = udbPageCorrupted;
  if (pending.chain <= 1 && IsDataPageOffset(pending.target)) read = ReadBlock(scratchOffset_, work.bytes);
  if (read == udbOk) {
    SealUdbPage(work.bytes, database_.Coder());
    const int32_t written = WriteToFile(pending.target, work.bytes);
    database_.Coder().Unscramble(work.bytes, 0);
    if (written != udbOk) return written;
    if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
    EmptyCache();
    // A page that holds nothing counted was written ahead of pages written
    // in place after it (GuardInPlaceWrites): the crash may have torn one.
    // The flag stays on while they are mended, so that a crash in the
    // middle leaves the mending to the next open's replay; a mend that
    // fails drops it all the same, as it would not do better next time.
    const int32_t mended =
        HoldsNothingCounted(pending.chain, pending.page) ? MendPagesPast(pending.chain, pending.page) : udbOk;
    ClearFlags(control_, kUdbPendingPageWrite);
    control_.RaiseChangeCounter();
    if (const int32_t written = WriteControlPage(); written != udbOk) return written;
    return mended;
  }
  if (read != udbPageCorrupted) return read;
  // The crash came before the scratch image was whole, so the target was
  // not touched yet; reading it repairs it if it is bad all the same.
  control_.LogEvent(kUdbEventBadScratchPage);
  ClearFlags(control_, kUdbPendingPageWrite);
  if (const int32_t written = WriteControlPage(); written != udbOk) return written;
  if (pending.chain <= 1) (void)ReadPageIntoSlot(pending.chain, pending.page, 0);
  return udbOk;
}

bool TOTable::HoldsNothingCounted(uint8_t chain, int32_t page) const {
  if (chain == 0) return int64_t{page} * RecordsPerPage() >= RecordCount();
  return int64_t{page} * PageSize() >= control_.Get(TUdbControlField::HeapEnd);
}

int32_t TOTable::MendPagesPast(uint8_t chain, int32_t page) {
  TUdbChainPages& list = pageLists_[chain];
  int32_t offset = 0;
  if (const int32_t located = PageOffset(chain, page, offset); located != udbOk) return located;
  std::vector<uint8_t> buffer(PageSize());
  for (int32_t p = page; p < PageCount(chain); ++p) {
    offset = list[static_cast<size_t>(p)];
    const int32_t read = IsDataPageOffset(offset) ? ReadBlock(offset, buffer) : int32_t{udbPageCorrupted};
    if (read != udbOk && read != udbPageCorrupted) return read;
    const bool last = p + 1 == PageCount(chain);
    if (read == udbOk) {
      // A whole page links to the next one, which the list then knows.
      const int32_t next = UdbNextPage(buffer);
      if (last || static_cast<int32_t>(list.size()) > p + 1 || (IsDataPageOffset(next) && list.Append(next)))
        continue;
    }
    if (!IsDataPageOffset(offset)) return udbPageCorrupted;
    // Blank in its place; when the page after it is unknown (its link was
    // in the torn bytes), the chain ends here and the pages after it are
    // left out, holding nothing counted either.
    const bool ends = last || static_cast<int32_t>(list.size()) <= p + 1;
    std::fill(buffer.begin(), buffer.end(), uint8_t{0xFF});
    SetUdbNextPage(buffer, ends ? kUdbNoNextPage : list[static_cast<size_t>(p) + 1]);
    SealUdbPage(buffer, database_.Coder());
    if (const int32_t written = WriteToFile(offset, buffer); written != udbOk) return written;
    if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
    TUdbPendingState mended = control_.Pending();
    mended.chain = chain;
    mended.page = p;
    mended.firstRecord = 0;
    mended.count = 0;
    mended.target = offset;
    control_.LogEvent(kUdbEventPageCutOut, mended);
    if (ends) {
      control_.Set(PageCountField(chain), p + 1);
      list.Truncate(static_cast<size_t>(p) + 1);
    }
    control_.RaiseChangeCounter();
    if (const int32_t written = WriteControlPage(); written != udbOk) return written;
    if (ends && chain == 0 && control_.Get(TUdbControlField::PageListOffset) != 0)
      if (const int32_t listed = WritePageList(); listed != udbOk) return listed;
  }
  return udbOk;
}

int32_t TOTable::Repair(uint8_t chain, int32_t page) {
  ForgetPages();  // pages are cut out or rewritten in place
  return UnderLock([&]() -> int32_t {
    // The loss goes to the event only: the pending fields may belong to a
    // range operation that must still be replayed with its own values.
    TUdbPendingState loss = control_.Pending();
    loss.chain = chain;
    loss.page = page;
    loss.firstRecord = 0;
    loss.count = 0;
    loss.target = 0;
    const int32_t repaired = chain == 0 ? RepairRecordPage(page, loss) : RepairHeapPage(page, loss);
    if (repaired != udbOk) return repaired;
    EmptyCache();
    control_.RaiseChangeCounter();
    control_.LogEvent(kUdbEventPageCutOut, loss);
    return WriteControlPage();
  });
}

int32_t TOTable::RepairHeapPage(int32_t page, TUdbPendingState& loss) {
  TUdbChainPages& list = pageLists_[1];
  const int32_t used = control_.Get(TUdbControlField::HeapEnd);
  const int64_t start = int64_t{page} * PageSize();
  if (static_cast<int32_t>(list.size()) > page + 1) {
    // The chain goes on past the page: a blank page takes its place, and
    // the values that had bytes in it read 0xFF there.
    const int32_t offset = list[static_cast<size_t>(page)];
    loss.target = offset;
    if (start < used) {
      loss.firstRecord = static_cast<int32_t>(start);
      loss.count = static_cast<int32_t>(used - start);
    }
    std::vector<uint8_t> blank(PageSize(), 0xFF);
    SetUdbNextPage(blank, list[static_cast<size_t>(page) + 1]);
    SealUdbPage(blank, database_.Coder());
    return IsDataPageOffset(offset) ? WriteToFile(offset, blank) : int32_t{udbOk};
  }
  control_.Set(TUdbControlField::PageCount1, page);
  list.Truncate(static_cast<size_t>(page));
  if (start < used) {
    control_.Set(TUdbControlField::HeapEnd, static_cast<int32_t>(start));
    loss.firstRecord = static_cast<int32_t>(start);
  }
  return udbOk;
}

int32_t TOTable::RepairRecordPage(int32_t page, TUdbPendingState& loss) {
  TUdbChainPages& list = pageLists_[0];
  const int32_t records = RecordCount();
  const int64_t perPage = RecordsPerPage();
  if (static_cast<int32_t>(list.size()) <= page + 1) {
    // Nothing past the page is known: the chain ends before it.
    control_.Set(TUdbControlField::PageCount0, page);
    list.Truncate(static_cast<size_t>(page));
    if (perPage * page < records) {
      loss.firstRecord = static_cast<int32_t>(perPage * page);
      loss.count = records - loss.firstRecord;
      control_.Set(TUdbControlField::RecordCount, loss.firstRecord);
    }
    return udbOk;
  }
  loss.target = records;
  const int32_t after = list[static_cast<size_t>(page) + 1];
  // The nearest good page before the damaged one is linked to the page
  // after it; damaged pages on the way are cut out too.
  int32_t good = page - 1;
  std::vector<uint8_t> buffer(PageSize());
  for (; good >= 0; --good) {
    const int32_t offset = list[static_cast<size_t>(good)];
    const int32_t read = IsDataPageOffset(offset) ? ReadBlock(offset, buffer) : int32_t{udbPageCorrupted};
    if (read == udbOk) break;
    if (read != udbPageCorrupted) return read;
  }
  if (good < 0) {
    control_.Set(TUdbControlField::FirstPage0, after);
  } else {
    SetUdbNextPage(buffer, after);
    SealUdbPage(buffer, database_.Coder());
    if (const int32_t written = WriteToFile(list[static_cast<size_t>(good)], buffer); written != udbOk)
      return written;
  }
  const int32_t pageList = control_.Get(TUdbControlField::PageListOffset);
  control_.Set(TUdbControlField::PageListOffset, 0);
  const int32_t removed = page - good;
  control_.Set(TUdbControlField::PageCount0, std::max(0, PageCount(0) - removed));
  const int64_t first = perPage * (good + 1);
  if (first < records) {
    loss.firstRecord = static_cast<int32_t>(first);
    loss.count = records <= perPage * (page + 1) ? static_cast<int32_t>(records - first)
                                                 : static_cast<int32_t>(removed * perPage);
    control_.Set(TUdbControlField::RecordCount, records - loss.count);
  }
  loss.page = good + 1;  // where the removed pages began
  if (const int32_t written = WriteControlCopies(); written != udbOk) return written;
  list.Erase(static_cast<size_t>(good + 1), static_cast<size_t>(page + 1));
  if (pageList != 0) {
    control_.Set(TUdbControlField::PageListOffset, pageList);
    (void)WritePageList();
  }
  return udbOk;
}

}  // namespace qx
