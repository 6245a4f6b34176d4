#include "UPropFldUDB.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <pthread.h>

#include "udb/storage/UdbLow.h"
#include "udb/storage/UdbNotify.h"
#include "udb/storage/UdbTable.h"
#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/classes/StringList.h"

namespace qx {

TErrorDescriptor udbFieldSizeExceeded = {
    4127, false, false, false, false, {0},
    "Provider '%s', table '%s': attempting to save more data than fields '%s' size (%d/%d bytes)", 0};
TErrorDescriptor udbSideFileReadFailed = {4128, false, false, false, false, {0}, "Exception reaing blob from .bls", 0};
TErrorDescriptor udbPropertySaveFailed = {4129, false, false, false, true, {0},
                                          "Exception %s saving property %s:%s to field %s.%s", 0};

namespace {

constexpr std::string_view kSideFilePrefix = "BLST_";
constexpr std::string_view kLengthPrefix = "BLEN_";

// A side-file value written in a record edit and not yet settled: the
// record's edit names `fresh`, the stored record `old` (0: none). Both sit
// in pending slots of the side file until the edit ends: the post keeps
// `fresh` and deletes `old`, a cancel the other way round, and an open
// after a crash keeps whichever a record names.
struct TReplacement {
  uint64_t process;  // ThisProcess() of the process whose edit wrote it
  TOTable* table;    // the engine's table, whose edit ends settle the value
  int32_t field;
  TBlobFile* file;
  int32_t record;  // the record edited; -1 for one being appended, kPacketMark below
  uint8_t mode;    // the engine's edit state when written
  int32_t old;
  int32_t fresh;
};

// Guards the state and the side files: the engine calls the edit-end hook
// at every edit end, in whatever thread, beside threads writing or reading
// long values. Held only over work that never waits for a table lock
// another handle holds (the records it reads are of the caller's own edit,
// or read without waiting), so that a thread holding a table lock and
// waiting for it can not be waited for in turn.
// A fork holds it, so that a child forked while another thread changes the
// state finds it free and whole.
std::mutex stateLock;

// Which process this is among its forks: a forked child counts one more
// than its parent at the fork. A child shares its parent's side files and
// inherits its list of unsettled values, but what the parent's edits hold
// stays the parent's to settle: the child's copies of its tables and side
// files end nothing of it.
std::atomic<uint64_t> processGeneration{1};

uint64_t ThisProcess() {
  static const int counting = pthread_atfork([] { stateLock.lock(); }, [] { stateLock.unlock(); },
                                             [] {
                                               processGeneration.fetch_add(1, std::memory_order_relaxed);
                                               stateLock.unlock();
                                             });
  (void)counting;
  return processGeneration.load(std::memory_order_relaxed);
}

// An open side file and the process that opened it, the only one that
// settles values left in it by the records: a forked child can not know
// what its parent's edits hold there.
struct TOpenSideFile {
  std::unique_ptr<TBlobFile> file;
  uint64_t opener;
};

// When the values left pending in a side file are next tried: a try that
// read records but could not finish (the state moved between its parts, or
// a page needed the lock) cost a scan, so each one doubles the number of
// the process's edit ends that pass before the next, up to
// kLongestSettleWait. A file whose state never holds still through a scan
// costs one scan in that many edit ends; a write short of slots tries at
// once.
struct TLeftValues {
  uint32_t wait = 0;
  uint32_t skip = 0;
};
constexpr uint32_t kLongestSettleWait = 1024;

// The process-wide state of the unit, made at start-up and freed at
// shut-down.
struct TLongValueState {
  // Side-file name to the open side file.
  std::map<std::string, TOpenSideFile> sideFiles;
  // Pending-write key to a blob number of the side file: the blob a stream
  // fills until its final piece, then the blob it leaves to the finish.
  std::map<std::string, int32_t, std::less<>> pending;
  // Blobs a stream keeps open between its pieces.
  std::set<std::pair<const TBlobFile*, int32_t>> held;
  // The blob a write without key fills, until its final piece.
  std::map<const TUdbField*, int32_t> inPlace;
  // Values written in record edits that have not ended yet.
  std::vector<TReplacement> replacements;
  // Side files whose pending slots hold values that the records are still
  // to settle: left by a process that died, a post that failed or a table
  // destroyed with its edit open.
  std::map<const TBlobFile*, TLeftValues> unsettled;
  std::vector<tRegRecord> registry;
};

TLongValueState* state = nullptr;

// SideFileOf, with the state's lock held.
TBlobFile& OpenSideFile(const TUdbField& field);

TLongValueState& State() {
  QX_ASSERT(state != nullptr, "long field values used before start-up");
  return *state;
}

bool EqualLettersAside(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string SideFileName(const TODatabase& database) {
  return std::filesystem::path(database.FileName()).replace_extension(".bls").string();
}

// The engine's table of the field's component; null when it has none.
TOTable* EngineTable(TUdbField& field) {
  return field.Table().Database().Table(field.Table().TableIndex());
}

// The engine's edit state of a table, key entry aside.
uint8_t EditMode(const TOTable* table) {
  if (table == nullptr) return TOTable::kEditNone;
  return static_cast<uint8_t>(table->EditState() & ~TOTable::kEditKeys);
}

bool IsAppend(uint8_t mode) {
  return (mode & TOTable::kEditAppend) != 0;
}
bool IsPacket(uint8_t mode) {
  return (mode & TOTable::kEditPacket) != 0;
}

// Reports a failed side-file read; runs inside the handler of the failure.
void ReportReadFailure() {
  SaveExceptionErrorInfo(0, false);
  ProcessErrorDescriptor(udbSideFileReadFailed);
}

// Opens blob `id` unless an earlier piece of a stream left it open.
void EnsureOpen(TBlobFile& file, int32_t id) {
  if (!State().held.contains({&file, id})) file.BlobOpen(id);
}

// Closes a blob being filled; it stays pending, so that a crash before its
// value is settled leaves nothing behind.
void CloseQuietly(TBlobFile& file, int32_t id) {
  State().held.erase({&file, id});
  try {
    file.BlobClose(id, /*keepPending=*/true);
  } catch (const EBlobException&) {
    // Closing only forgets the blob; a failure leaves nothing to undo.
  }
}

void ForgetKey(std::string_view key) {
  auto& pending = State().pending;
  const auto it = pending.find(key);
  if (it != pending.end()) pending.erase(it);
}

void DeleteIgnoringErrors(TBlobFile& file, int32_t id) {
  State().held.erase({&file, id});
  try {
    file.BlobDelete(id);
  } catch (const EBlobException&) {
    // A superseded blob that can not be deleted is only lost space, and
    // still pending: the next open deletes it.
  }
}

void ClearPendingIgnoringErrors(TBlobFile& file, int32_t id) {
  try {
    file.BlobClearPending(id);
  } catch (const EBlobException&) {
    // The blob stays pending: the next open keeps it, as a record names it.
  }
}

// ---- Side-file values written in record edits ----
//
// A new value always goes to a new blob, created pending and filled while
// the record still names the old one; once whole it is closed (still
// pending) and the record's edit names it, the old blob recorded pending
// beside it. The edit's end settles both: a post deletes the old blob and
// takes the new one out of its slot, a cancel deletes the new blob and
// takes the old one out. A crash or kill on the way leaves both in their
// slots, and the side file's next open (SideFileOf) keeps whichever a
// record names and deletes the other: the value reads wholly old or wholly
// new, and no blob is left that no record names.

constexpr const char* kNoPendingSlot = "No pending slot left for a new value";

// The record a value is written for: the one the engine's edit changes,
// -1 for one appended.
int32_t RecordOf(const TOTable& table, uint8_t mode) {
  return IsAppend(mode) ? -1 : table.EditedRecord();
}

TReplacement* FindReplacement(const TOTable& table, int32_t field, int32_t record) {
  for (TReplacement& replacement : State().replacements)
    if (replacement.table == &table && replacement.field == field && replacement.record == record)
      return &replacement;
  return nullptr;
}

// The blob the stored record `record` names in the field (0: none).
int32_t StoredBlob(TUdbField& field, TOTable& table, int32_t record) {
  int32_t value = 0;
  field.Table().Check(table.GetKeyValue(field.Index(), record, value), field.FieldName());
  return std::max(value, 0);
}

// Whether this process holds a value of the file whose fate is still open:
// one of a record edit, or a stream's or an unkeyed write's being filled.
bool HoldsUnsettled(const TBlobFile& file) {
  const TLongValueState& s = State();
  return !s.pending.empty() || !s.inPlace.empty() ||
         std::ranges::any_of(s.replacements, [&](const TReplacement& r) { return r.file == &file; }) ||
         std::ranges::any_of(s.held, [&](const auto& blob) { return blob.first == &file; });
}

// How a scan of the records for the blobs they name ended.
enum class TScan { kNamed, kNotAtRest, kUnfinished };
TScan NamedBlobs(TODatabase& database, std::set<int32_t>& named);

// Settles the values left pending in `file` (entered in `unsettled`) by
// the records of `database`: a pending blob a record names is kept, and
// every other blob no record names is deleted. Only when every table can
// be read without waiting for another handle (NamedBlobs); else they stay
// pending for a later call, put off after a scan that did not finish.
bool SettleByRecords(TBlobFile& file, TODatabase& database) {
  std::set<int32_t> named;
  const TScan scan = NamedBlobs(database, named);
  if (scan == TScan::kNamed) {
    file.SettlePending([&](int32_t id) { return named.contains(id); }, /*sweep=*/true);
    State().unsettled.erase(&file);
    return true;
  }
  if (scan == TScan::kUnfinished) {
    TLeftValues& left = State().unsettled[&file];
    left.wait = std::min(std::max(2 * left.wait, uint32_t{1}), kLongestSettleWait);
    left.skip = left.wait;
  }
  return false;
}

// Whether this process opened the side file: only that one settles what
// is left in it by the records.
bool OpenedHere(const TBlobFile& file) {
  for (const auto& [name, open] : State().sideFiles)
    if (open.file.get() == &file) return open.opener == ThisProcess();
  return false;
}

// SettleByRecords for values left pending in `file`, once this process
// holds none of its own there (those the sweep can not tell from blobs no
// record names) and opened the file; unless `now`, not before the wait
// after an unfinished try has passed.
void SettleLeftValues(TBlobFile& file, TODatabase& database, bool now) {
  const auto left = State().unsettled.find(&file);
  if (left == State().unsettled.end() || HoldsUnsettled(file) || !OpenedHere(file)) return;
  if (!now && left->second.skip > 0) {
    --left->second.skip;
    return;
  }
  (void)SettleByRecords(file, database);
}

// A new empty blob in a pending slot, open. Refused while fewer slots are
// empty than the write needs (`slots`) and a delete takes on the way: a blob
// of an unsettled value is never left unrecorded. Values left pending take
// slots until they are settled: they are first, when too few are empty.
int32_t CreatePendingBlob(TBlobFile& file, TODatabase& database, int32_t slots) {
  if (file.EmptyPendingSlots() < slots + 1) SettleLeftValues(file, database, /*now=*/true);
  if (file.EmptyPendingSlots() < slots + 1)
    throw EBlobException(blobFieldLocked, kNoPendingSlot, file.FileName());
  return file.BlobCreate(/*pending=*/true);
}

// The record of a packet append's mark: an empty blob that no record
// names, pending from the packet's first side-file value until the packet
// is stored whole. A packet stores its records in batches (a full edit
// buffer, each place of a keyed table) and each record's value leaves its
// pending slot at the record's post: while the mark is pending a crash
// shows, and the side file's next open deletes every blob no record names,
// those of the records the packet did not store among them.
constexpr int32_t kPacketMark = -2;

bool NeedsPacketMark(const TOTable& table, const TBlobFile& file, uint8_t mode) {
  if (!IsPacket(mode) || !IsAppend(mode)) return false;
  const uint64_t process = ThisProcess();
  return std::ranges::none_of(State().replacements, [&](const TReplacement& r) {
    return r.table == &table && r.file == &file && r.process == process && r.record == kPacketMark;
  });
}

// A new empty blob in a pending slot, closed; refused without an empty
// slot, as a mark not recorded would show nothing.
int32_t MakePacketMark(TBlobFile& file) {
  if (file.EmptyPendingSlots() < 1) throw EBlobException(blobFieldLocked, kNoPendingSlot, file.FileName());
  const int32_t mark = file.BlobCreate(/*pending=*/true);
  file.BlobClose(mark, /*keepPending=*/true);
  return mark;
}

// The whole value in `fresh` (closed, pending) becomes the field's in the
// record edit; the first of a packet append makes the packet's mark. The
// stored record's blob is recorded pending first; an earlier value of this
// edit is deleted once the edit no longer names it, and never while the
// stored record names it.
void Adopt(TUdbField& field, TBlobFile& file, TOTable& table, uint8_t mode, int32_t fresh) {
  const int32_t record = RecordOf(table, mode);
  TReplacement* earlier = FindReplacement(table, field.Index(), record);
  int32_t stored = 0;
  int32_t old = 0;
  bool marked = false;
  int32_t mark = 0;
  try {
    if (NeedsPacketMark(table, file, mode)) mark = MakePacketMark(file);
    if (!IsAppend(mode)) stored = StoredBlob(field, table, record);
    if (earlier == nullptr) old = stored;
    if (old != 0) {
      try {
        marked = file.BlobMarkPending(old);
      } catch (const EBlobException& e) {
        if (e.Code() != blobBadBlockNumber) throw;
        // The record names no blob of the file: the value was lost before.
        ReportReadFailure();
        old = 0;
      }
      if (old != 0 && !marked) throw EBlobException(blobFieldLocked, kNoPendingSlot, file.FileName());
    }
    field.SetAsInteger(fresh);
  } catch (...) {
    DeleteIgnoringErrors(file, fresh);
    if (marked) ClearPendingIgnoringErrors(file, old);
    if (mark != 0) DeleteIgnoringErrors(file, mark);
    throw;
  }
  if (mark != 0)
    State().replacements.push_back({ThisProcess(), &table, -1, &file, kPacketMark, mode, 0, mark});
  if (earlier != nullptr) {
    if (stored != 0 && stored == earlier->fresh) {
      // A packet edit stored its page meanwhile: the earlier value is the
      // record's now, and the one before it no record's.
      if (earlier->old != 0) DeleteIgnoringErrors(file, earlier->old);
      earlier->old = earlier->fresh;
    } else {
      DeleteIgnoringErrors(file, earlier->fresh);
    }
    earlier->fresh = fresh;
    return;
  }
  State().replacements.push_back({ThisProcess(), &table, field.Index(), &file, record, mode, old, fresh});
}

// What an edit's end means for one of its values.
enum class TFate { kWait, kKeep, kDrop, kLeave };

// What an edit's end means for a packet's mark.
TFate MarkFateOf(TUdbEditEnd end) {
  switch (end) {
    case TUdbEditEnd::kPacketPosted:
      return TFate::kDrop;  // every record stored: the crash it shows can no longer come
    case TUdbEditEnd::kPosted:
    case TUdbEditEnd::kCancelled:
      return TFate::kWait;  // another record of the packet
    case TUdbEditEnd::kFailed:
    case TUdbEditEnd::kClosed:
      break;
  }
  return TFate::kLeave;
}

// What the stored record `record` names decides: the new blob is kept
// where it names that, dropped where it names the old one, and both are
// left to the records' settling where it names neither or can not be read.
TFate FateByRecord(const TReplacement& replacement, int32_t record) {
  int32_t value = 0;
  if (replacement.table->GetKeyValue(replacement.field, record, value) != udbOk) return TFate::kLeave;
  if (value == replacement.fresh) return TFate::kKeep;
  return std::max(value, 0) == replacement.old ? TFate::kDrop : TFate::kLeave;
}

TFate FateOf(const TReplacement& replacement, TUdbEditEnd end, int32_t position) {
  if (replacement.record == kPacketMark) return MarkFateOf(end);
  const bool packet = IsPacket(replacement.mode);
  const bool packetEdit = packet && !IsAppend(replacement.mode);
  const bool packetAppend = packet && IsAppend(replacement.mode);
  switch (end) {
    case TUdbEditEnd::kPosted:
      // A packet edit's change is stored at the packet's post; a packet
      // append's record is the packet's from its own post on, and the
      // packet's mark shows a crash before the packet is stored whole.
      if (packetEdit) return TFate::kWait;
      if (packetAppend) return TFate::kKeep;
      return FateByRecord(replacement, position);  // the record posted, where it lies now
    case TUdbEditEnd::kPacketPosted:
      // A packet edit stores its records in place.
      if (packetEdit) return FateByRecord(replacement, replacement.record);
      return packetAppend ? TFate::kDrop : TFate::kLeave;
    case TUdbEditEnd::kCancelled:
      return packetEdit ? TFate::kWait : TFate::kDrop;
    case TUdbEditEnd::kClosed:
      // A single edit or append never stored its record; what a packet
      // stored the records tell.
      return packet ? TFate::kLeave : TFate::kDrop;
    case TUdbEditEnd::kFailed:
      break;
  }
  // What the file holds now is for the records to settle.
  return TFate::kLeave;
}

// The engine's edit end settles the table's values: every edit, through
// whatever layer, ends there.
void SettleEditEnd(TOTable& table, TUdbEditEnd end, int32_t position) {
  auto& replacements = state->replacements;
  const uint64_t process = ThisProcess();
  for (size_t i = 0; i < replacements.size();) {
    const TReplacement replacement = replacements[i];
    // A forked child's copy of its parent's table ends nothing of the
    // parent's edit.
    if (replacement.table != &table || replacement.process != process) {
      ++i;
      continue;
    }
    const TFate fate = FateOf(replacement, end, position);
    if (fate == TFate::kWait) {
      ++i;
      continue;
    }
    replacements.erase(replacements.begin() + static_cast<std::ptrdiff_t>(i));
    if (fate == TFate::kKeep) {
      ClearPendingIgnoringErrors(*replacement.file, replacement.fresh);
      if (replacement.old != 0) DeleteIgnoringErrors(*replacement.file, replacement.old);
    } else if (fate == TFate::kDrop) {
      DeleteIgnoringErrors(*replacement.file, replacement.fresh);
      if (replacement.old != 0) ClearPendingIgnoringErrors(*replacement.file, replacement.old);
    } else {
      state->unsettled.try_emplace(replacement.file);
    }
  }
  // Values left pending are settled at the process's next edit end that
  // can read every table without waiting; a table being destroyed can not
  // be read.
  if (end == TUdbEditEnd::kClosed || state->unsettled.empty()) return;
  const auto side = state->sideFiles.find(SideFileName(table.Database()));
  if (side != state->sideFiles.end()) SettleLeftValues(*side->second.file, table.Database(), /*now=*/false);
}

// The engine's edit-end hook, which must not raise.
void EditEnded(TOTable& table, TUdbEditEnd end, int32_t position) {
  const std::lock_guard guard(stateLock);
  if (state == nullptr) return;
  try {
    SettleEditEnd(table, end, position);
  } catch (...) {
    // What is not settled stays pending: a later edit end, or the next
    // open, settles it by the records.
  }
}

// The bytes of records one part of a scan reads: a read without the lock
// keeps each page it read until it ends, so a table is read in parts of
// about this many record bytes, each its own read of one posted state.
constexpr size_t kScanPartBytes = size_t{1} << 20;

// The side-file blobs that records of `table`'s `fields` name, read in
// parts without waiting for another handle. Every part must read the state
// the first one read, the same control page to its last byte (every write
// counts in it): a record moved between parts would otherwise be missed.
TScan NamedBlobsOfTable(TOTable& table, const std::vector<int32_t>& fields, std::set<int32_t>& named) {
  const auto part =
      static_cast<int32_t>(std::max<size_t>(kScanPartBytes / std::max<size_t>(table.RecordSize(), 1), 1));
  TUdbControlPage first;
  int32_t count = 0;
  std::vector<int32_t> values;
  for (int32_t from = 0; from == 0 || from < count; from += part) {
    TUdbControlPage seen;
    int32_t result = udbOk;
    const bool read = table.TryReadPostedState(
        [&]() -> int32_t {
          values.clear();
          seen = table.Control();
          if (from == 0) count = table.RecordCount();
          for (int32_t r = from; r < std::min(count, from + part); ++r)
            for (const int32_t f : fields) {
              int32_t value = 0;
              if (const int32_t got = table.GetKeyValue(f, r, value); got != udbOk) return got;
              if (value > 0) values.push_back(value);
            }
          return udbOk;
        },
        result);
    if (!read || result != udbOk) return TScan::kUnfinished;
    if (from == 0) {
      first = seen;
    } else if (!std::ranges::equal(seen.Bytes(), first.Bytes())) {
      return TScan::kUnfinished;
    }
    named.insert(values.begin(), values.end());
  }
  return TScan::kNamed;
}

// The side-file blobs that records of the database's tables name, each
// table read in one posted state without waiting for another handle:
// kNotAtRest when a table is found not at rest before any is read (a look
// at its control copy), kUnfinished when a read could not be finished so.
TScan NamedBlobs(TODatabase& database, std::set<int32_t>& named) {
  // The side-file fields of each table.
  std::vector<std::vector<int32_t>> sideFields(static_cast<size_t>(database.TableCount()));
  for (int32_t t = 0; t < database.TableCount(); ++t) {
    const auto& described = database.Table(t)->Description().fields;
    for (size_t f = 0; f < described.size(); ++f)
      if (described[f].type == udbFtLongInt && described[f].name.starts_with(kSideFilePrefix))
        sideFields[static_cast<size_t>(t)].push_back(static_cast<int32_t>(f));
  }
  for (int32_t t = 0; t < database.TableCount(); ++t) {
    int32_t looked = udbOk;
    if (!sideFields[static_cast<size_t>(t)].empty() &&
        !database.Table(t)->TryReadPostedState([] { return int32_t{udbOk}; }, looked))
      return TScan::kNotAtRest;
  }
  for (int32_t t = 0; t < database.TableCount(); ++t) {
    const std::vector<int32_t>& fields = sideFields[static_cast<size_t>(t)];
    if (fields.empty()) continue;
    if (const TScan scan = NamedBlobsOfTable(*database.Table(t), fields, named); scan != TScan::kNamed)
      return scan;
  }
  return TScan::kNamed;
}

// The allocation of a blob with a length companion: 512 doubled until it
// holds `length`.
int32_t CompanionAllocation(int32_t start, int32_t length) {
  int64_t allocation = start;
  while (allocation < length) allocation *= 2;
  return static_cast<int32_t>(std::min<int64_t>(allocation, INT32_MAX));
}

// `read` of the side-file value that the current record's field names, as
// the record's own: a record holds the bytes its field was read from
// before the read and again after it, else 15. The side file is shared by
// every handle of the process: another's post may delete the blob, or give
// its blocks to another value, before the read or during it, and such a
// post changes or deletes the record. Looked at outside the side-file lock,
// as the look may wait for a writer that needs it.
template <class Read>
auto ReadOfStandingRecord(TUdbField& field, Read&& read) {
  field.Table().CheckCurrentRecordStands(field.FieldName());
  auto value = read();
  field.Table().CheckCurrentRecordStands(field.FieldName());
  return value;
}

// The bytes of side-file blob `id` that field `field` names, from
// `offset`, at most `count` bytes (-1: to its end); `more` when bytes
// follow them.
std::string ReadSideFileBlob(TUdbField& field, int32_t id, int32_t offset, int32_t count, bool& more) {
  const std::lock_guard guard(stateLock);
  std::string text;
  int32_t size = 0;
  TBlobFile* file = nullptr;
  try {
    file = &OpenSideFile(field);
    size = file->BlobOpen(id);
    try {
      file->BlobSeek(id, std::min(offset, size));
      int32_t length;
      if (count != -1 && size >= static_cast<int64_t>(count) + offset) {
        length = count;
      } else if (size < offset) {
        length = 0;
      } else {
        length = size - offset;
      }
      text.resize(static_cast<size_t>(length));
      text.resize(static_cast<size_t>(file->BlobRead(id, text.data(), length)));
    } catch (...) {
      file->BlobClose(id);
      throw;
    }
    file->BlobClose(id);
  } catch (const Exception&) {
    ReportReadFailure();
    text.clear();
    size = 0;
  }
  more = count != -1 && static_cast<int64_t>(text.size()) + offset < size;
  return text;
}

std::string ReadSideFileValue(TUdbField& field, int32_t offset, int32_t count, bool& more) {
  const int32_t id = field.GetAsInteger();
  more = false;
  if (id == 0) return {};
  return ReadOfStandingRecord(field, [&] { return ReadSideFileBlob(field, id, offset, count, more); });
}

void WriteSideFileChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                        const TLongValuePiece& piece) {
  // Outside an edit the field could not name the value: refused before
  // anything is written.
  TOTable* table = EngineTable(field);
  const uint8_t mode = EditMode(table);
  if (mode == TOTable::kEditNone) field.Table().Check(udbNotInEditMode, field.FieldName());
  const std::lock_guard guard(stateLock);
  TBlobFile& file = OpenSideFile(field);
  const bool appending = piece.inserting || IsAppend(mode);
  // The value as this edit has it so far: its own earlier value, else the
  // stored record's (an appended record has none).
  const int32_t record = RecordOf(*table, mode);
  const TReplacement* earlier = FindReplacement(*table, field.Index(), record);
  const int32_t current = earlier != nullptr ? earlier->fresh
                          : appending        ? 0
                                             : StoredBlob(field, *table, record);
  const bool keyed = !piece.key.empty() && !(piece.whole && piece.first && piece.final);
  auto& pending = State().pending;
  auto& inPlace = State().inPlace;
  int32_t blob = 0;
  if (keyed) {
    if (const auto entry = pending.find(piece.key); entry != pending.end()) blob = entry->second;
  } else if (const auto entry = inPlace.find(&field); entry != inPlace.end()) {
    blob = entry->second;
  }
  const auto forget = [&] {
    if (keyed)
      ForgetKey(piece.key);
    else
      inPlace.erase(&field);
  };
  bool copied = false;
  if (blob != 0) {
    EnsureOpen(file, blob);
  } else {
    // The old value's slot, and a packet's mark, beside the new one's.
    const int32_t slots =
        1 + (earlier == nullptr && current != 0 ? 1 : 0) + (NeedsPacketMark(*table, file, mode) ? 1 : 0);
    blob = CreatePendingBlob(file, field.Table().Database(), slots);
    if (keyed)
      pending.emplace(piece.key, blob);
    else
      inPlace[&field] = blob;
    // A write that does not replace the whole value starts from a copy.
    if (current != 0 && !(piece.truncate && offset == 0)) {
      try {
        file.BlobCopy(current, blob);
        copied = true;
      } catch (const EBlobException& e) {
        if (e.Code() != blobBadBlockNumber) {
          forget();
          DeleteIgnoringErrors(file, blob);
          throw;
        }
        // The record names no blob of the file: the value was lost before.
        ReportReadFailure();
      }
    }
  }
  try {
    // After a copy the position is the copy's end, not the piece's offset.
    if (offset > 0 || copied) file.BlobSeek(blob, offset);
    if (count > 0) file.BlobWrite(blob, bytes, count);
    if (piece.truncate) file.BlobTruncate(blob);
  } catch (...) {
    if (keyed) {
      // Closed, so that a later piece or the finish can open it again.
      CloseQuietly(file, blob);
    } else {
      inPlace.erase(&field);
      DeleteIgnoringErrors(file, blob);
    }
    throw;
  }
  if (!piece.final) {
    State().held.insert({&file, blob});
  } else {
    forget();
    State().held.erase({&file, blob});
    file.BlobClose(blob, /*keepPending=*/true);
    Adopt(field, file, *table, mode, blob);
  }
  // The new value on disk before a post can name it.
  file.Flush();
}

void WriteUdbBlobChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                       const TLongValuePiece& piece) {
  const int32_t end = offset + count;
  TUdbField* companion = FindLengthField(&field);
  // An appended record has no stored value yet.
  const int32_t stored = piece.inserting ? 0 : field.DataSize();
  int32_t allocation;
  if (companion != nullptr) {
    allocation = CompanionAllocation(piece.inserting || stored == 0 ? kCompanionFirstAllocation : stored, end);
  } else {
    allocation = piece.inserting || end >= stored || piece.truncate ? end : stored;
  }
  const bool truncates = piece.truncate && companion == nullptr;
  if (offset > 0 && !piece.inserting && (truncates || stored < allocation)) {
    // The engine keeps the value's bytes when it grows or moves it.
    field.SetBlobLength(allocation, true);
  } else if (offset == 0 && (truncates || piece.inserting || stored < allocation)) {
    field.SetBlobLength(allocation);
  }
  WriteBlobRange(field, bytes, offset, count);
  if (companion != nullptr && (piece.inserting || piece.truncate || companion->GetAsInteger() < end)) {
    companion->SetAsInteger(end);
  }
}

void StartUnit() {
  const std::lock_guard guard(stateLock);
  (void)ThisProcess();  // counts the forks from now on
  state = new TLongValueState();
  RegisterRecordClass(TStringList::StaticClassInfo(), &ReadStringsValue, &WriteStringsValue);
  udbFieldSizeExceeded.raise = true;
  udbPropertySaveFailed.raise = true;
  ExceptErrors({udbFieldSizeExceeded.code, udbPropertySaveFailed.code});
  SetUdbEditEndHook(&EditEnded);
}

void FinishUnit() {
  const std::lock_guard guard(stateLock);
  if (state == nullptr) return;
  SetUdbEditEndHook(nullptr);
  // Values of edits still open stay pending: the next open settles them.
  for (auto& [name, open] : state->sideFiles) open.file.reset();
  delete state;
  state = nullptr;
}

}  // namespace

const UnitEntry UPropFldUDBUnit = {"UPropFldUDB", &StartUnit, &FinishUnit};

bool IsSideFileField(const TUdbField* field) {
  return state != nullptr && field != nullptr && field->Type() == udbFtLongInt &&
         field->FieldName().starts_with(kSideFilePrefix);
}

TUdbField* FindLengthField(const TUdbField* field) {
  if (field == nullptr || field->Type() != udbFtBlob) return nullptr;
  const TUdbTable& table = field->Table();
  const std::string name = std::string(kLengthPrefix) + field->FieldName();
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    TUdbField* candidate = table.GetField(i);
    if (candidate->Type() == udbFtLongInt && EqualLettersAside(candidate->FieldName(), name)) return candidate;
  }
  return nullptr;
}

int32_t SideFileValueSize(TUdbField& field) {
  const int32_t id = field.GetAsInteger();
  if (id <= 0) return 0;
  return ReadOfStandingRecord(field, [&] {
    const std::lock_guard guard(stateLock);
    TBlobFile& file = OpenSideFile(field);
    const int32_t size = file.BlobOpen(id);
    file.BlobClose(id);
    return size;
  });
}

TBlobFile& SideFileOf(const TUdbField& field) {
  const std::lock_guard guard(stateLock);
  return OpenSideFile(field);
}

namespace {

TBlobFile& OpenSideFile(const TUdbField& field) {
  auto& files = State().sideFiles;
  TODatabase& database = field.Table().Database();
  const std::string name = SideFileName(database);
  auto it = files.find(name);
  if (it == files.end())
    it = files.emplace(name, TOpenSideFile{std::make_unique<TBlobFile>(database.Env()), ThisProcess()}).first;
  TBlobFile& file = *it->second.file;
  if (!file.IsOpen()) {
    try {
      std::error_code ignored;
      if (std::filesystem::exists(name, ignored)) {
        // Blobs still pending belong to values whose edit never ended (a
        // crash, a kill): the records tell which of them were posted, and
        // such a crash also leaves the blobs of a packet never stored
        // unnamed. While a table is not at rest the records can not tell
        // without waiting for its writer: they stay pending until an edit
        // end of this process, or the next open, can read them.
        file.OpenLeavingPending(name);
        if (file.EmptyPendingSlots() < kBlobPendingSlots) {
          State().unsettled.try_emplace(&file);
          (void)SettleByRecords(file, database);
        }
      } else {
        file.CreateNew(name, kSideFileBlockSize, kSideFileInitialBlocks);
      }
    } catch (...) {
      State().unsettled.erase(&file);
      files.erase(it);
      throw;
    }
  }
  return file;
}

}  // namespace

std::string ReadBlobRange(TUdbField& field, int32_t offset, int32_t count) {
  // One read of the engine, which grows the result as it reads: a count
  // taken from a damaged record sizes nothing before its read fails. Bytes
  // past the value read as zeros, never as whatever memory held.
  std::string result = field.ReadRange(offset, std::max(count, 0));
  result.resize(std::max(result.size(), static_cast<size_t>(std::max(count, 0))), '\0');
  return result;
}

void WriteBlobRange(TUdbField& field, const void* bytes, int32_t offset, int32_t count) {
  const auto* source = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const int32_t piece = std::min(count, kBlobWritePiece);
    field.WritePart(offset, std::span<const uint8_t>(source, static_cast<size_t>(piece)));
    source += piece;
    offset += piece;
    count -= piece;
  }
}

std::string ReadLongValue(TUdbField* field) {
  if (field == nullptr) return {};
  if (IsSideFileField(field)) {
    const int32_t id = field->GetAsInteger();
    if (id < 1) return {};
    return ReadOfStandingRecord(*field, [&]() -> std::string {
      try {
        const std::lock_guard guard(stateLock);
        return OpenSideFile(*field).BlobReadWhole(id);
      } catch (const Exception&) {
        ReportReadFailure();
      }
      return {};
    });
  }
  if (FindLengthField(field) != nullptr) {
    bool more = false;
    return ReadLongValueChunk(field, 0, -1, more);
  }
  return field->ReadRange(0, -1);
}

std::string ReadLongValueChunk(TUdbField* field, int32_t offset, int32_t count, bool& more) {
  more = false;
  if (field == nullptr) return {};
  if (IsSideFileField(field)) return ReadSideFileValue(*field, offset, count, more);
  // The value's length (its companion's, cut to the stored length) and its
  // bytes come from one read of the engine: one posted version. Never past
  // that length: with a companion the storage beyond it holds no value, or
  // what a longer earlier value left there.
  int32_t total = 0;
  std::string text =
      field->ReadRange(offset, count == -1 ? -1 : std::max(count, 0), FindLengthField(field), total);
  const int64_t left = std::max<int64_t>(int64_t{total} - offset, 0);
  const auto wanted = static_cast<size_t>(count == -1 ? left : std::clamp<int64_t>(count, 0, left));
  // Bytes past what the value held read as zeros, never as whatever memory
  // held.
  text.resize(wanted, '\0');
  more = static_cast<int64_t>(text.size()) + offset < total;
  return text;
}

void WriteLongValue(TUdbField& field, std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  if (IsSideFileField(&field)) {
    WriteSideFileChunk(field, text.data(), length, 0,
                       {.truncate = true, .first = true, .final = true, .whole = true});
    return;
  }
  if (TUdbField* companion = FindLengthField(&field)) {
    field.SetBlobLength(CompanionAllocation(kCompanionFirstAllocation, length));
    WriteBlobRange(field, text.data(), 0, length);
    companion->SetAsInteger(length);
    return;
  }
  TStringStream stream{std::string(text)};
  field.LoadFromStream(stream);
}

void WriteLongValueChunk(TUdbField& field, const void* bytes, int32_t count, int32_t offset,
                         const TLongValuePiece& piece) {
  if (IsSideFileField(&field)) {
    WriteSideFileChunk(field, bytes, count, offset, piece);
  } else {
    WriteUdbBlobChunk(field, bytes, count, offset, piece);
  }
}

void FinishLongValueWrite(const TUdbField& field, std::string_view key) {
  const std::lock_guard guard(stateLock);
  TBlobFile& file = OpenSideFile(field);
  auto& pending = State().pending;
  const auto it = pending.find(key);
  if (it != pending.end()) {
    const int32_t id = it->second;
    pending.erase(it);
    if (id != 0) DeleteIgnoringErrors(file, id);
  }
  file.Flush();
}

void RegisterRecordClass(const TClassInfo& classType, TRecordReader reader, TRecordWriter writer) {
  auto& registry = State().registry;
  for (tRegRecord& entry : registry) {
    if (entry.classType == &classType) {
      entry.reader = reader;
      entry.writer = writer;
      return;
    }
  }
  registry.push_back({&classType, reader, writer});
}

const tRegRecord* FindRecordClass(const TClassInfo& classType) {
  if (state == nullptr) return nullptr;
  for (const tRegRecord& entry : state->registry) {
    if (entry.classType == &classType) return &entry;
  }
  return nullptr;
}

void ReadStringsValue(TUdbField& field, TObject*& object) {
  auto* list = static_cast<TStringList*>(object);
  list->SetText(field.Type() == udbFtBlob ? ReadLongValue(&field) : field.GetAsString());
}

void WriteStringsValue(TUdbField& field, TObject* object) {
  const auto* list = static_cast<const TStringList*>(object);
  if (field.Type() == udbFtBlob) {
    WriteLongValue(field, list->Text());
  } else {
    field.SetAsString(list->Text());
  }
}

}  // namespace qx
