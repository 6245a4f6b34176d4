// Record ranges of a table: inserting and deleting runs of records page by
// page so that an interruption can be replayed, and rewriting one record in
// place.
//
// Both range operations keep their page progress in the control page's
// page field, which the crash-safe write of each page sets to that page:
// on disk the field always names the last page whose write completed (or
// is completed by replaying flag 1). An insert works from the top page down
// and is undone by a replay; a delete works from the bottom page up and is
// finished by a replay.
#include <algorithm>
#include <cstring>

#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbNotify.h"
#include "UdbRecordLayout.h"
#include "UdbTable.h"

namespace qx {

int32_t TOTable::InsertRange(int32_t at, std::span<const uint8_t> records) {
  return InsertRecords(at, records, nullptr);
}

int32_t TOTable::InsertRecords(int32_t at, std::span<const uint8_t> records, const TUdbRecordRun* then) {
  const size_t recordSize = RecordSize();
  const int32_t count = static_cast<int32_t>(records.size() / recordSize);
  return UnderLock([&]() -> int32_t {
    const int32_t oldCount = RecordCount();
    if (at < 0 || at > oldCount || count <= 0) return udbOk;
    const TUdbRecordLayout layout{RecordsPerPage(), recordSize};
    // Records appended from the first slot of a page on change no page
    // that holds a record: until the control page counts them they are
    // stale slots, so their pages are written in place (or appended with
    // the chain's growth) and one control write commits them. Anything
    // else moves or shares pages with records and is undone by a replay.
    if (!then && at == oldCount && layout.Slot(at) == 0) return AppendPages(at, records);
    if (const int32_t reserved = Reserve(count); reserved != udbOk) return reserved;
    const int32_t newCount = oldCount + count;
    TUdbPendingState pending = control_.Pending();
    pending.flags |= kUdbPendingInsert;
    pending.firstRecord = at;
    pending.count = count;
    pending.page = layout.Page(newCount - 1) + 1;
    control_.SetPending(pending);
    control_.Set(TUdbControlField::RecordCount, newCount);
    control_.RaiseChangeCounter();
    if (const int32_t written = WriteControlPage(); written != udbOk) return written;

    // Targets from the top page down to `at`'s page, each built in slot 0
    // from the old records (read into slot 1) and the new ones.
    int32_t sourcePage = -1;
    for (int32_t page = layout.Page(newCount - 1); page >= layout.Page(at); --page) {
      const int32_t low = std::max(at, page * layout.perPage);
      const int32_t high = std::min(newCount, (page + 1) * layout.perPage);
      std::span<uint8_t> target = SlotBytes(0);
      if (low > page * layout.perPage) {
        // The records before `at` in its page stay where they are.
        if (sourcePage == page) {
          std::copy(SlotBytes(1).begin(), SlotBytes(1).end(), target.begin());
        } else if (const int32_t read = CopyPageIntoSlot(0, page, 0); read != udbOk) {
          return read;
        }
      }
      for (int32_t record = high - 1; record >= low; --record) {
        const uint8_t* from = nullptr;
        if (record >= at + count) {
          const int32_t old = record - count;
          if (layout.Page(old) != sourcePage) {
            if (const int32_t read = CopyPageIntoSlot(0, layout.Page(old), 1); read != udbOk) return read;
            sourcePage = layout.Page(old);
          }
          from = SlotBytes(1).data() + layout.At(old);
        } else {
          from = records.data() + static_cast<size_t>(record - at) * recordSize;
        }
        std::memcpy(target.data() + layout.At(record), from, recordSize);
      }
      EmptyCache();
      if (const int32_t written = SafeWrite(0, page, 0, false); written != udbOk) return written;
    }
    pending = control_.Pending();
    pending.flags &= static_cast<uint8_t>(~(kUdbPendingInsert | kUdbPendingPageWrite));
    if (then) {
      // The insert is complete and the delete recorded in one write: from
      // here on a replay finishes the delete instead of undoing the insert,
      // and an edit that moved its record is committed.
      pending.flags |= kUdbPendingDelete;
      pending.firstRecord = then->first;
      pending.count = then->count;
      pending.page = layout.Page(then->first) - 1;
      ApplyEditCommit();
    }
    control_.SetPending(pending);
    if (const int32_t written = WriteControlPage(); written != udbOk) return written;
    return then ? FinishDecidedChange(ContinueDelete()) : int32_t{udbOk};
  });
}

int32_t TOTable::InsertThenDelete(int32_t at, std::span<const uint8_t> records, TUdbRecordRun range) {
  const auto count = static_cast<int64_t>(records.size() / RecordSize());
  if (count == 0) return DeleteRange(range.first, range.count);
  return UnderLock([&]() -> int32_t {
    const int64_t after = RecordCount() + count;
    if (at < 0 || at > RecordCount() || range.first < 0 || range.count <= 0 ||
        range.first + int64_t{range.count} > after)
      return udbRecordNotFound;
    TUDBNotify::BeforeDelete(database_, index_, range.first, range.count);
    return InsertRecords(at, records, &range);
  });
}

int32_t TOTable::DeleteRuns(std::span<const TUdbRecordRun> runs, size_t keptBytes) {
  return UnderLock([&]() -> int32_t {
    if (editState_ != kEditNone) return udbEditNotPosted;
    const int32_t records = RecordCount();
    // The runs as they apply: inside the table, in order, apart.
    std::vector<TUdbRecordRun> valid;
    for (const TUdbRecordRun& run : runs) {
      const int32_t from = std::max(run.first, valid.empty() ? 0 : valid.back().first + valid.back().count);
      const int32_t to = static_cast<int32_t>(std::min<int64_t>(int64_t{run.first} + run.count, records));
      if (to > from) valid.push_back({from, to - from});
    }
    const size_t recordSize = RecordSize();
    std::vector<uint8_t> kept;
    // Passes from the last runs to the first: the records before a pass
    // keep their numbers.
    for (size_t end = valid.size(); end > 0;) {
      size_t begin = end - 1;
      size_t keptRecords = 0;
      while (begin > 0) {
        const TUdbRecordRun& before = valid[begin - 1];
        const auto gap = static_cast<size_t>(valid[begin].first - (before.first + before.count));
        if ((keptRecords + gap) * recordSize > keptBytes) break;
        keptRecords += gap;
        --begin;
      }
      const int32_t spanFirst = valid[begin].first;
      const int32_t spanEnd = valid[end - 1].first + valid[end - 1].count;
      kept.resize(keptRecords * recordSize);
      size_t at = 0;
      for (size_t r = begin; r + 1 < end; ++r)
        for (int32_t record = valid[r].first + valid[r].count; record < valid[r + 1].first;
             ++record, at += recordSize)
          if (const int32_t read = ReadRecord(record, std::span(kept).subspan(at, recordSize)); read != udbOk)
            return read;
      const TUdbRecordRun stretch{spanFirst + static_cast<int32_t>(keptRecords), spanEnd - spanFirst};
      if (const int32_t deleted = InsertThenDelete(spanFirst, kept, stretch); deleted != udbOk)
        return deleted;
      end = begin;
    }
    return udbOk;
  });
}

int32_t TOTable::AppendPages(int32_t at, std::span<const uint8_t> records) {
  const TUdbRecordLayout layout{RecordsPerPage(), RecordSize()};
  const auto count = static_cast<int32_t>(records.size() / layout.recordSize);
  const int32_t firstPage = layout.Page(at);
  const int32_t lastPage = layout.Page(at + count - 1);
  if (!RecordsFitChain()) return udbPageCorrupted;
  // Page `page` as it will hold its share of the records.
  const auto fill = [&](int32_t page, std::span<uint8_t> bytes) {
    if (page < firstPage || page > lastPage) return false;
    const int32_t low = page * layout.perPage;
    const int32_t high = std::min(at + count, low + layout.perPage);
    std::fill(bytes.begin(), bytes.end(), uint8_t{0xFF});
    std::memcpy(bytes.data() + layout.At(low),
                records.data() + static_cast<size_t>(low - at) * layout.recordSize,
                static_cast<size_t>(high - low) * layout.recordSize);
    return true;
  };
  if (const int32_t known = KnowWholeChain(0); known != udbOk) return known;
  const int32_t pages = PageCount(0);
  if (firstPage < pages) {
    // Pages the chain counts already: a crash must not leave one of them
    // torn, so the replay is told where they start.
    if (const int32_t guarded = GuardInPlaceWrites(0, firstPage); guarded != udbOk) return guarded;
    if (const int32_t written = WritePagesInPlace(0, firstPage, std::min(lastPage + 1, pages), fill);
        written != udbOk)
      return written;
  }
  if (lastPage >= pages) {
    // Pages past the chain are appended with their records in them. A
    // packet grows by its batches; single appends grow ahead, as Reserve.
    const int32_t ahead = (editState_ & kEditPacket) != 0 ? 0 : GrowthAhead();
    if (const int32_t grown = GrowChain(0, lastPage - pages + 1 + ahead, fill); grown != udbOk) return grown;
  }
  // The pages must be on disk before the control page counts their records.
  if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
  TUdbPendingState pending = control_.Pending();
  pending.flags &= static_cast<uint8_t>(~kUdbPendingPageWrite);
  control_.SetPending(pending);
  control_.Set(TUdbControlField::RecordCount, at + count);
  control_.RaiseChangeCounter();
  return WriteControlPage();
}

int32_t TOTable::DeleteRange(int32_t first, int32_t count) {
  return UnderLock([&]() -> int32_t {
    const int32_t records = RecordCount();
    if (first < 0 || first >= records || count <= 0) return udbOk;
    count = std::min(count, records - first);
    TUDBNotify::BeforeDelete(database_, index_, first, count);
    const TUdbRecordLayout layout{RecordsPerPage(), RecordSize()};
    TUdbPendingState pending = control_.Pending();
    pending.flags |= kUdbPendingDelete;
    pending.firstRecord = first;
    pending.count = count;
    pending.page = layout.Page(first) - 1;
    control_.SetPending(pending);
    if (const int32_t written = WriteControlPage(); written != udbOk) return written;
    // From here on a replay finishes the delete.
    return FinishDecidedChange(ContinueDelete());
  });
}

int32_t TOTable::ContinueDelete() {
  const TUdbPendingState pending = control_.Pending();
  const int32_t first = pending.firstRecord;
  const int32_t count = pending.count;
  const int32_t records = RecordCount();
  const int32_t perPage = RecordsPerPage();
  // Fields that no delete of this table can have are not acted upon.
  if (first < 0 || count <= 0 || perPage <= 0 || first + int64_t{count} > records) {
    TUdbPendingState cleared = pending;
    cleared.flags &= static_cast<uint8_t>(~(kUdbPendingDelete | kUdbPendingPageWrite));
    control_.SetPending(cleared);
    return WriteControlPage();
  }
  const TUdbRecordLayout layout{perPage, RecordSize()};
  for (int32_t page = std::max(pending.page, layout.Page(first) - 1) + 1;
       page <= layout.Page(records - count - 1); ++page)
    if (const int32_t stepped = DeleteStep(page, first, count); stepped != udbOk) return stepped;
  TUdbPendingState done = control_.Pending();
  done.flags &= static_cast<uint8_t>(~(kUdbPendingDelete | kUdbPendingPageWrite));
  control_.SetPending(done);
  control_.Set(TUdbControlField::RecordCount, records - count);
  if (records == count) control_.Set(TUdbControlField::HeapEnd, 0);  // the heap starts over
  control_.RaiseChangeCounter();
  return WriteControlPage();
}

// Fills page `page` with the records that follow the deleted range, moved
// down by `count`.
int32_t TOTable::DeleteStep(int32_t page, int32_t first, int32_t count) {
  const TUdbRecordLayout layout{RecordsPerPage(), RecordSize()};
  const int32_t records = RecordCount();
  const int32_t to = page == layout.Page(first) ? first : page * layout.perPage;
  const int32_t from = to + count;
  if (const int32_t read = ReadPageIntoSlot(0, page, 0); read != udbOk) return read;
  std::span<uint8_t> target = SlotBytes(0);
  // Old records past the table's end are stale: nothing is moved from there.
  for (int32_t moved = 0; to + moved < (page + 1) * layout.perPage && from + moved < records;) {
    const int32_t source = from + moved;
    std::span<const uint8_t> sourceBytes = target;
    if (layout.Page(source) != page) {
      if (const int32_t read = ReadPageIntoSlot(0, layout.Page(source), 1); read != udbOk) return read;
      sourceBytes = SlotBytes(1);
    }
    // A block of records that lie in one source page moves in one copy.
    const int32_t run = std::min({(page + 1) * layout.perPage - (to + moved),
                                  (layout.Page(source) + 1) * layout.perPage - source, records - source});
    std::memmove(target.data() + layout.At(to + moved), sourceBytes.data() + layout.At(source),
                 static_cast<size_t>(run) * layout.recordSize);
    moved += run;
  }
  EmptyCache();
  return SafeWrite(0, page, 0, false);
}

int32_t TOTable::WriteRecord(int32_t record, std::span<const uint8_t> bytes) {
  return UnderLock([&]() -> int32_t {
    int slot = 0;
    if (const int32_t located = LocateRecord(record, slot); located != udbOk) return located;
    const TUdbRecordLayout layout{RecordsPerPage(), RecordSize()};
    if (slot != 0) std::copy(SlotBytes(slot).begin(), SlotBytes(slot).end(), SlotBytes(0).begin());
    std::copy_n(bytes.begin(), std::min(bytes.size(), layout.recordSize),
                SlotBytes(0).begin() + layout.At(record));
    TUdbPendingState pending = control_.Pending();
    pending.firstRecord = record;
    pending.count = 1;
    control_.SetPending(pending);
    EmptyCache();
    return SafeWrite(0, layout.Page(record), 0, true);
  });
}

int32_t TOTable::ReadRecord(int32_t record, std::span<uint8_t> bytes) {
  int slot = 0;
  if (const int32_t located = LocateRecord(record, slot); located != udbOk) return located;
  const TUdbRecordLayout layout{RecordsPerPage(), RecordSize()};
  const auto page = SlotBytes(slot).subspan(layout.At(record), layout.recordSize);
  std::copy_n(page.begin(), std::min(bytes.size(), page.size()), bytes.begin());
  return udbOk;
}

}  // namespace qx
