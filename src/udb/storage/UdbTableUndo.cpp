// The undo log of an edit: the old bytes of every write an edit makes into
// a value that a stored record names, kept in the blob heap until the edit
// is posted, cancelled, or replayed after a crash.
//
// An undo record is placed at the heap's used end like a value:
//   0  i32  heap position of the value written to
//   4  i32  offset in the value of the bytes kept
//   8  i32  how many bytes are kept
//   12 i32  heap position of the record before it (0: the first)
//   16      the bytes as they were
// Records are written whole (each page safe-written) before the control
// page names the newest one, so a named record always reads whole. They
// lie past the used end the edit began at, in the order they were placed,
// so following the links back always ends.
#include <algorithm>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbTable.h"

namespace qx {
namespace {

constexpr int32_t kUndoHeaderSize = 16;

void DropLog(TUdbControlPage& control) {
  control.Set(TUdbControlField::UndoNewest, 0);
  control.Set(TUdbControlField::UndoHeapEnd, 0);
  control.Set(TUdbControlField::UndoCounter, 0);
}

}  // namespace

int32_t TOTable::SaveUndoImage(int32_t position, int32_t offset, int32_t length) {
  std::vector<uint8_t> record(static_cast<size_t>(kUndoHeaderSize) + static_cast<size_t>(length));
  PutUdbI32(record, 0, position);
  PutUdbI32(record, 4, offset);
  PutUdbI32(record, 8, length);
  PutUdbI32(record, 12, control_.Get(TUdbControlField::UndoNewest));
  if (const int32_t read = ReadHeap(position, offset, std::span(record).subspan(kUndoHeaderSize));
      read != udbOk)
    return read;
  const bool first = !HasEditUndo();
  int32_t at = 0;
  if (const int32_t placed = AllocateInHeap(static_cast<int32_t>(record.size()), at); placed != udbOk)
    return placed;
  if (const int32_t written = WriteHeap(at, 0, record); written != udbOk) return written;
  control_.Set(TUdbControlField::UndoNewest, at);
  if (first) control_.Set(TUdbControlField::UndoHeapEnd, editHeapStart_);
  return WriteControlPage();
}

bool TOTable::ReadUndoRecord(int32_t at, int64_t limit, UndoRecord& record) {
  const int32_t logStart = control_.Get(TUdbControlField::UndoHeapEnd);
  std::vector<uint8_t> header(kUndoHeaderSize);
  if (at < logStart || CheckHeapValue(at, kUndoHeaderSize) != udbOk || ReadHeap(at, 0, header) != udbOk)
    return false;
  record = {at, GetUdbI32(header, 0), GetUdbI32(header, 4), GetUdbI32(header, 8), GetUdbI32(header, 12)};
  if (record.length < 0 || record.offset < 0 || record.length > INT32_MAX - kUndoHeaderSize ||
      record.offset > INT32_MAX - record.length || record.previous < 0 || record.previous >= at)
    return false;
  int32_t left = 0;
  // The record ends where the one after it begins, or before: records never
  // overlap, so a log holds no more records than its room has bytes. The
  // bytes it kept lie wholly in a value stored before the log began.
  return CheckHeapValue(at, kUndoHeaderSize + record.length) == udbOk &&
         AdvanceHeapPosition(at, kUndoHeaderSize + record.length, 0, left) <= limit &&
         CheckHeapValue(record.value, record.offset + record.length) == udbOk &&
         AdvanceHeapPosition(record.value, record.offset + record.length, 0, left) <= logStart;
}

int32_t TOTable::RollBackUndo() {
  // The whole log is read and checked before a byte is put back: a log
  // that a damaged page broke is dropped, rather than half applied.
  const int32_t logStart = control_.Get(TUdbControlField::UndoHeapEnd);
  std::vector<UndoRecord> records;
  bool whole = logStart >= 0;
  int64_t limit = control_.Get(TUdbControlField::HeapEnd);
  for (int32_t at = control_.Get(TUdbControlField::UndoNewest); whole && at != 0;) {
    UndoRecord record;
    whole = ReadUndoRecord(at, limit, record);
    records.push_back(record);
    limit = at;
    at = record.previous;
  }
  if (!whole) {
    control_.LogEvent(kUdbEventBadScratchPage);
    DropLog(control_);
    return WriteControlPage();
  }
  std::vector<uint8_t> bytes;
  for (const UndoRecord& record : records) {
    bytes.resize(static_cast<size_t>(record.length));
    if (const int32_t read = ReadHeap(record.at, kUndoHeaderSize, bytes); read != udbOk) return read;
    if (const int32_t written = WriteHeap(record.value, record.offset, bytes); written != udbOk)
      return written;
  }
  // Nothing the edit placed is named by a stored record.
  DropLog(control_);
  control_.Set(TUdbControlField::HeapEnd, logStart);
  control_.RaiseChangeCounter();
  return WriteControlPage();
}

int32_t TOTable::DiscardEditChanges() {
  editValuesEnd_ = editHeapStart_;  // the values placed are dropped too
  if (HasEditUndo()) return RollBackUndo();
  if (control_.Get(TUdbControlField::HeapEnd) <= editHeapStart_) return udbOk;
  control_.Set(TUdbControlField::HeapEnd, editHeapStart_);
  control_.RaiseChangeCounter();
  return WriteControlPage();
}

void TOTable::ArmEditCommit() {
  editCommit_.armed = HasEditUndo();
  editCommit_.heapEnd = std::max(editValuesEnd_, control_.Get(TUdbControlField::UndoHeapEnd));
}

void TOTable::ApplyEditCommit() {
  if (!editCommit_.armed) return;
  editCommit_.armed = false;
  DropLog(control_);
  control_.Set(TUdbControlField::HeapEnd, editCommit_.heapEnd);
}

int32_t TOTable::ReplayEditUndo() {
  control_.LogEvent(kUdbEventReplayed);
  return RollBackUndo();
}

int32_t TOTable::DropOutlivedUndo() {
  // Another writer has changed the table since the log was named: its
  // bytes are no longer the ones to put back, and the room past the log's
  // start may hold the values it placed.
  control_.LogEvent(kUdbEventReplayed);
  control_.LogEvent(kUdbEventBadScratchPage);
  DropLog(control_);
  return WriteControlPage();
}

}  // namespace qx
