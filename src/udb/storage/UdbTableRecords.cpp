// The record layer of a table: key entry and key search, the edit, append
// and packet states with their edit buffer, posting a record at its place
// by key, and the values of fields, blob values included.
//
// An edit, append or packet holds the table lock from its start to its
// post or cancel, so the pages it read stay as they are meanwhile. Records
// appended wait in the edit buffer (a page image, each at the slot its
// position gives) and are inserted in sorted runs when posted: a run is as
// many following pending records as keep their order and still go before
// the record found for the first, so that a packet of ascending keys costs
// one insert.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbFieldValues.h"
#include "UdbNotify.h"
#include "UdbTable.h"

namespace qx {
namespace {

bool IsEditing(uint8_t state) {
  return state == TOTable::kEditRecord || state == TOTable::kEditAppend ||
         state == (TOTable::kEditPacket | TOTable::kEditRecord) ||
         state == (TOTable::kEditPacket | TOTable::kEditAppend);
}

constexpr uint8_t kPacketEdit = TOTable::kEditPacket | TOTable::kEditRecord;
constexpr uint8_t kPacketAppend = TOTable::kEditPacket | TOTable::kEditAppend;

int32_t BlobLength(std::span<const uint8_t> field) {
  return GetUdbI32(field, 0);
}
int32_t BlobPosition(std::span<const uint8_t> field) {
  return GetUdbI32(field, 4);
}

std::atomic<TUdbEditEndHook> editEndHook{nullptr};

}  // namespace

void SetUdbEditEndHook(TUdbEditEndHook hook) {
  editEndHook.store(hook);
}

void NotifyUdbEditEnd(TOTable& table, TUdbEditEnd end, int32_t position) {
  if (const TUdbEditEndHook hook = editEndHook.load()) hook(table, end, position);
}

int32_t TOTable::EditedRecord() const {
  const auto state = static_cast<uint8_t>(editState_ & ~kEditKeys);
  return state == kEditRecord || state == kPacketEdit ? editPosition_ : -1;
}

int TOTable::KeyFieldCount() const {
  return std::min<int>(description_.keyFieldCount, static_cast<int>(description_.fields.size()));
}

const TUdbFieldDescriptor* TOTable::FieldAt(int32_t field) const {
  if (field < 0 || static_cast<size_t>(field) >= description_.fields.size()) return nullptr;
  return &description_.fields[static_cast<size_t>(field)];
}

std::span<uint8_t> TOTable::EditRecord(int32_t position) {
  const TUdbRecordLayout layout = Layout();
  const bool appending = (editState_ & kEditAppend) != 0;
  // Every field set asks for the same place: it is computed once.
  if (position != editPlace_.position || appending != editPlace_.appending ||
      (appending && appendFirstPage_ != editPlace_.firstPage)) {
    size_t at = layout.At(position);
    // Appended records wait in page images, the first for the page of the
    // first record waiting.
    if (appending) at += static_cast<size_t>(layout.Page(position) - appendFirstPage_) * PageSize();
    editPlace_ = {position, appending, appendFirstPage_, at};
  }
  const size_t at = editPlace_.at;
  // Records posted after a store failed wait beyond the batch.
  if (editBuffer_.size() < at + layout.recordSize) editBuffer_.resize(at + PageSize());
  return std::span<uint8_t>(editBuffer_).subspan(at, layout.recordSize);
}

int32_t TOTable::PacketPages() const {
  return std::max<int32_t>(1, static_cast<int32_t>(packetBytes_ / PageSize()));
}

std::span<const uint8_t> TOTable::CachedRecord(int slot, int32_t record) {
  const TUdbRecordLayout layout = Layout();
  return SlotBytes(slot).subspan(layout.At(record), layout.recordSize);
}

int32_t TOTable::EnterKeyMode() {
  keyBuffer_.resize(RecordSize());
  if ((editState_ & kEditKeys) == 0) editState_ = static_cast<uint8_t>(editState_ + kEditKeys);
  keyFieldsInUse_ = 0;
  return udbOk;
}

int32_t TOTable::SetFieldValue(int32_t field, std::span<const uint8_t> value) {
  if ((editState_ & kEditKeys) != 0) {
    const TUdbFieldDescriptor* descriptor = FieldAt(field);
    if (!descriptor) return udbFieldNotFound;
    if (descriptor->type == udbFtBlob) return udbIncorrectFieldType;
    const size_t at = FieldOffset(field);
    const int32_t stored =
        UdbStoreFieldValue(*descriptor, value, std::span<uint8_t>(keyBuffer_).subspan(at, descriptor->size));
    if (stored == udbOk && field < KeyFieldCount()) keyFieldsInUse_ = std::max(keyFieldsInUse_, field + 1);
    return stored;
  }
  if (editState_ == kPacketEdit && field < KeyFieldCount()) return udbKeyFieldInPacketMode;
  if (!IsEditing(editState_)) return udbNotInEditMode;
  const TUdbFieldDescriptor* descriptor = FieldAt(field);
  if (!descriptor) return udbFieldNotFound;
  if (descriptor->type == udbFtBlob) return udbIncorrectFieldType;
  const size_t at = FieldOffset(field);
  return UdbStoreFieldValue(*descriptor, value, EditRecord(editPosition_).subspan(at, descriptor->size));
}

std::span<const uint8_t> TOTable::HeldPage(uint8_t chain, int32_t page) {
  // Reads of one record's fields, and of the records after it, mostly hit
  // the slot the last one found; so do the pieces of a value.
  const auto holds = [&](int s) {
    return cache_[static_cast<size_t>(s)].page == page && cache_[static_cast<size_t>(s)].chain == chain;
  };
  if (holds(knownSlot_)) return SlotBytes(knownSlot_);
  for (int s = 0; s < kCacheSlots; ++s)
    if (holds(s)) {
      knownSlot_ = s;
      return SlotBytes(s);
    }
  return CurrentPage(chain, page);
}

std::span<const uint8_t> TOTable::KnownRecord(int32_t record) {
  const std::span<const uint8_t> known = HeldPage(0, layout_.Page(record));
  if (known.empty()) return {};
  return known.subspan(layout_.At(record), layout_.recordSize);
}

int32_t TOTable::CompareWithRecord(std::span<const uint8_t> key, int fields, int32_t record, int& order) {
  if (!controlLoaded_) (void)EnsureLoaded();
  if (record >= 0 && record < RecordCount() && layout_.perPage > 0)
    if (const auto known = KnownRecord(record); !known.empty()) {
      order = UdbCompareRecords(description_, key, known, fields);
      return udbOk;
    }
  int slot = 0;
  if (const int32_t located = LocateRecord(record, slot); located != udbOk) return located;
  order = UdbCompareRecords(description_, key, CachedRecord(slot, record), fields);
  return udbOk;
}

int32_t TOTable::SearchKey(std::span<const uint8_t> key, int fields, bool last, int32_t& position) {
  const TUdbRecordLayout layout = Layout();
  int32_t lo = 0;
  int32_t hi = RecordCount();
  int32_t equal = -1;
  // The cached pages narrow the range first: a lookup near the last one
  // often ends without reading a page.
  for (int s = 0; s < kCacheSlots && equal < 0 && lo < hi; ++s) {
    const CacheSlot& cached = cache_[static_cast<size_t>(s)];
    if (cached.page < 0 || cached.chain != 0) continue;
    const int32_t first = layout.perPage * cached.page;
    if (first < lo || first >= hi) continue;
    const int order = UdbCompareRecords(description_, key, CachedRecord(s, first), fields);
    if (order == 0) {
      equal = first;
    } else if (order < 0) {
      hi = first;
    } else {
      lo = first + 1;
      const int32_t end = std::min(hi - 1, first + layout.perPage - 1);
      const int endOrder = UdbCompareRecords(description_, key, CachedRecord(s, end), fields);
      if (endOrder == 0) {
        equal = end;
      } else if (endOrder < 0) {
        hi = end;
        break;  // the key lies in this page
      } else {
        lo = end + 1;
      }
    }
  }
  while (equal < 0 && lo < hi) {
    const int32_t probe = lo + (hi - lo) / 2;
    int order = 0;
    if (const int32_t compared = CompareWithRecord(key, fields, probe, order); compared != udbOk)
      return compared;
    if (order == 0)
      equal = probe;
    else if (order < 0)
      hi = probe;
    else
      lo = probe + 1;
  }
  if (equal < 0) {
    position = hi;
    return udbOk;
  }
  const int32_t step = last ? 1 : -1;
  const int32_t count = RecordCount();
  for (int32_t next = equal + step; next >= 0 && next < count; next += step) {
    int order = 0;
    if (const int32_t compared = CompareWithRecord(key, fields, next, order); compared != udbOk)
      return compared;
    if (order != 0) break;
    equal = next;
  }
  position = last ? equal + 1 : equal;
  return udbOk;
}

int32_t TOTable::FindFirst(int32_t& position, bool& exact) {
  const bool keys = (editState_ & kEditKeys) != 0;
  if (keys) editState_ = static_cast<uint8_t>(editState_ - kEditKeys);
  if (!keys || KeyFieldCount() == 0) return udbRecordNotFound;
  // The search's records come from one posted state: each page it reads
  // without the lock is of the state the copy shows at its end.
  return ReadOneVersion([&](bool) -> int32_t {
    if (const int32_t found = SearchKey(keyBuffer_, keyFieldsInUse_, false, position); found != udbOk)
      return found;
    exact = false;
    if (position < RecordCount()) {
      int order = 0;
      if (const int32_t compared = CompareWithRecord(keyBuffer_, keyFieldsInUse_, position, order);
          compared != udbOk)
        return compared;
      exact = order == 0;
    }
    return udbOk;
  });
}

int32_t TOTable::FindLast(int32_t& position) {
  const bool keys = (editState_ & kEditKeys) != 0;
  if (keys) editState_ = static_cast<uint8_t>(editState_ - kEditKeys);
  if (!keys || KeyFieldCount() == 0) return udbRecordNotFound;
  return ReadOneVersion([&](bool) { return SearchKey(keyBuffer_, keyFieldsInUse_, true, position); });
}

int32_t TOTable::FindRecord(std::span<const uint8_t> bytes, int32_t hint, int32_t& found) {
  if (bytes.size() != layout_.recordSize) return udbRecordNotFound;
  return ReadOneVersion([&](bool) -> int32_t {
    const int32_t count = RecordCount();
    const int fields = KeyFieldCount();
    // Whether record `record` holds the bytes, and whether it has their key.
    bool same = false;
    bool sameKey = false;
    const auto look = [&](int32_t record) -> int32_t {
      std::span<const uint8_t> stored;
      if (const int32_t read = RecordBytes(record, stored); read != udbOk) return read;
      same = std::ranges::equal(stored, bytes);
      sameKey = same || UdbCompareRecords(description_, bytes, stored, fields) == 0;
      if (same) found = record;
      return udbOk;
    };
    if (hint >= 0 && hint < count) {
      if (const int32_t looked = look(hint); looked != udbOk || same) return looked;
    }
    if (fields == 0) {
      for (int32_t record = std::min(hint, count) - 1; record >= 0; --record)
        if (const int32_t looked = look(record); looked != udbOk || same) return looked;
      return udbRecordNotFound;
    }
    int32_t first = 0;
    if (const int32_t searched = SearchKey(bytes, fields, false, first); searched != udbOk) return searched;
    for (int32_t record = first; record < count; ++record) {
      if (const int32_t looked = look(record); looked != udbOk || same) return looked;
      if (!sameKey) break;
    }
    return udbRecordNotFound;
  });
}

int32_t TOTable::RecordBytes(int32_t record, std::span<const uint8_t>& bytes) {
  if (!controlLoaded_) (void)EnsureLoaded();
  if (record >= 0 && record < RecordCount() && layout_.perPage > 0)
    if (const auto known = KnownRecord(record); !known.empty()) {
      bytes = known;
      return udbOk;
    }
  int slot = 0;
  if (const int32_t located = LocateRecord(record, slot); located != udbOk) return located;
  bytes = CachedRecord(slot, record);
  return udbOk;
}

int32_t TOTable::StoredField(int32_t field, int32_t record, std::span<const uint8_t>& bytes) {
  const TUdbFieldDescriptor* descriptor = FieldAt(field);
  if (!descriptor) return udbFieldNotFound;
  std::span<const uint8_t> whole;
  if (const int32_t read = RecordBytes(record, whole); read != udbOk) return read;
  bytes = whole.subspan(FieldOffset(field), descriptor->size);
  return udbOk;
}

int32_t TOTable::GetFieldData(int32_t field, int32_t record, std::vector<uint8_t>& bytes) {
  std::span<const uint8_t> stored;
  if (const int32_t read = StoredField(field, record, stored); read != udbOk) return read;
  bytes.assign(stored.begin(), stored.end());
  return udbOk;
}

int32_t TOTable::GetKeyValue(int32_t field, int32_t record, int32_t& value) {
  std::span<const uint8_t> stored;
  if (const int32_t read = StoredField(field, record, stored); read != udbOk) return read;
  value = UdbKeyValue(*FieldAt(field), stored);
  return udbOk;
}

int32_t TOTable::GetDisplayText(int32_t field, int32_t record, int32_t maxLength, std::string& text) {
  std::span<const uint8_t> stored;
  if (const int32_t read = StoredField(field, record, stored); read != udbOk) return read;
  text = UdbDisplayText(*FieldAt(field), stored, maxLength);
  return udbOk;
}

int32_t TOTable::SetBlobLength(int32_t field, int32_t length, bool keep) {
  if (!IsEditing(editState_)) return udbNotInEditMode;
  const TUdbFieldDescriptor* descriptor = FieldAt(field);
  if (!descriptor) return udbFieldNotFound;
  if (descriptor->type != udbFtBlob) return udbIncorrectFieldType;
  length = std::max(length, 0);
  const auto stored = EditRecord(editPosition_).subspan(FieldOffset(field), descriptor->size);
  const int32_t oldLength = BlobLength(stored);
  const int32_t oldPosition = BlobPosition(stored);
  if (length > oldLength) {
    if (oldLength > 0 && PlacedByEdit(oldPosition) && EndsAtHeapEnd(oldPosition, oldLength)) {
      // This edit placed the value and nothing was placed after it: it
      // grows where it is, so that a value written piece by piece costs its
      // length, not a copy a piece.
      if (const int32_t grown = ExtendInHeap(oldPosition, length); grown != udbOk) return grown;
      NoteEditValuePlaced();
    } else {
      // New room: the old value's bytes may be a stored record's until this
      // one is posted, and are never written or reused.
      int32_t position = 0;
      if (const int32_t allocated = AllocateInHeap(length, position); allocated != udbOk) return allocated;
      NoteEditValuePlaced();
      if (keep && oldLength > 0 && CheckHeapValue(oldPosition, oldLength) == udbOk)
        if (const int32_t copied = CopyInHeap(oldPosition, position, 0, oldLength); copied != udbOk)
          return copied;
      PutUdbI32(stored, 4, position);
    }
  }
  PutUdbI32(stored, 0, length);
  return udbOk;
}

int32_t TOTable::WriteBlobPart(int32_t field, int32_t offset, std::span<const uint8_t> bytes) {
  if (!IsEditing(editState_)) return udbNotInEditMode;
  const TUdbFieldDescriptor* descriptor = FieldAt(field);
  if (!descriptor) return udbFieldNotFound;
  const auto stored = EditRecord(editPosition_).subspan(FieldOffset(field), descriptor->size);
  if (descriptor->type == udbFtBinary) {
    if (offset < 0 || offset >= descriptor->size) return udbOk;
    const size_t length = std::min<size_t>(bytes.size(), descriptor->size - static_cast<size_t>(offset));
    std::copy_n(bytes.begin(), length, stored.begin() + offset);
    return udbOk;
  }
  if (descriptor->type != udbFtBlob) return udbIncorrectFieldType;
  const int32_t valueLength = BlobLength(stored);
  if (offset < 0 || offset >= valueLength) return udbOk;
  if (const int32_t sound = CheckHeapValue(BlobPosition(stored), valueLength); sound != udbOk) return sound;
  const auto length =
      static_cast<int32_t>(std::min<size_t>(bytes.size(), static_cast<size_t>(valueLength - offset)));
  // A stored value's bytes are kept in the undo log before they are
  // written over: a cancel or a crash before the post puts them back.
  if (!PlacedByEdit(BlobPosition(stored)))
    if (const int32_t saved = SaveUndoImage(BlobPosition(stored), offset, length); saved != udbOk)
      return saved;
  return WriteHeap(BlobPosition(stored), offset, bytes.first(static_cast<size_t>(length)));
}

int32_t TOTable::ReadValue(bool unlocked, int32_t field, int32_t record, const TUdbValueRange& range,
                           const ValueSink& sink, int32_t& copied, int32_t& valueLength) {
  copied = 0;
  valueLength = 0;
  const TUdbFieldDescriptor* descriptor = FieldAt(field);
  if (!descriptor) return udbFieldNotFound;
  const TUdbFieldDescriptor* lengthDescriptor = nullptr;
  if (range.lengthField >= 0) {
    lengthDescriptor = FieldAt(range.lengthField);
    if (!lengthDescriptor) return udbFieldNotFound;
    if (lengthDescriptor->type != udbFtLongInt) return udbIncorrectFieldType;
  }
  std::span<const uint8_t> whole;
  if (!unlocked) {
    if (const int32_t read = RecordBytes(record, whole); read != udbOk) return read;
  } else {
    if (record < 0 || record >= RecordCount() || layout_.perPage <= 0) return udbRecordNotFound;
    whole = UnlockedPage(0, layout_.Page(record));
    if (whole.empty()) return kNotHeld;
    whole = whole.subspan(layout_.At(record), layout_.recordSize);
  }
  const auto stored = whole.subspan(FieldOffset(field), descriptor->size);
  const int64_t count = range.count < 0 ? int64_t{INT32_MAX} : range.count;
  const int32_t offset = range.offset;
  if (descriptor->type == udbFtBinary) {
    valueLength = descriptor->size;
    if (offset < 0 || offset >= descriptor->size) return udbOk;
    const auto length = static_cast<size_t>(std::min<int64_t>(count, descriptor->size - offset));
    std::copy_n(stored.begin() + offset, length, sink(0, length).begin());
    copied = static_cast<int32_t>(length);
    return udbOk;
  }
  if (descriptor->type != udbFtBlob) return udbIncorrectFieldType;
  // Taken before the heap is read, which may reuse the record's cache slot.
  const int32_t storedLength = BlobLength(stored);
  const int32_t position = BlobPosition(stored);
  valueLength = storedLength;
  // A length field is only a number in the record, which a damaged or
  // crafted file may set to anything: never past the stored value.
  if (lengthDescriptor)
    valueLength = std::clamp(UdbKeyValue(*lengthDescriptor, whole.subspan(FieldOffset(range.lengthField), 4)),
                             0, std::max(storedLength, 0));
  if (offset < 0 || offset >= valueLength) return udbOk;
  if (const int32_t sound = CheckHeapValue(position, storedLength); sound != udbOk) return sound;
  const auto length = static_cast<int32_t>(std::min<int64_t>(count, valueLength - offset));
  // A piece at a time: the sink may grow its room as the pages read.
  constexpr int32_t kPiece = 1 << 16;
  for (int32_t done = 0; done < length;) {
    const int32_t piece = std::min(length - done, kPiece);
    const std::span<uint8_t> target = sink(static_cast<size_t>(done), static_cast<size_t>(piece));
    if (const int32_t read = ReadHeapPages(position, offset + done, target, unlocked); read != udbOk)
      return read;
    done += piece;
  }
  copied = length;
  return udbOk;
}

int32_t TOTable::ReadBlobPart(int32_t field, int32_t record, int32_t offset, std::span<uint8_t> bytes,
                              int32_t& copied) {
  const ValueSink sink = [bytes](size_t done, size_t length) { return bytes.subspan(done, length); };
  const TUdbValueRange range{offset, static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX))};
  int32_t valueLength = 0;
  return ReadOneVersion(
      [&](bool unlocked) { return ReadValue(unlocked, field, record, range, sink, copied, valueLength); });
}

int32_t TOTable::ReadBlobValue(int32_t field, int32_t record, int32_t offset, int32_t count,
                               std::string& bytes) {
  int32_t valueLength = 0;
  return ReadBlobValue(field, record, TUdbValueRange{offset, count}, bytes, valueLength);
}

int32_t TOTable::ReadBlobValue(int32_t field, int32_t record, const TUdbValueRange& range, std::string& bytes,
                               int32_t& valueLength) {
  const ValueSink sink = [&bytes](size_t done, size_t length) {
    bytes.resize(done + length);
    return std::span(reinterpret_cast<uint8_t*>(bytes.data()) + done, length);
  };
  int32_t copied = 0;
  const int32_t result = ReadOneVersion([&](bool unlocked) {
    bytes.clear();
    return ReadValue(unlocked, field, record, range, sink, copied, valueLength);
  });
  bytes.resize(static_cast<size_t>(copied));
  return result;
}

int32_t TOTable::BeginAppend(bool packet) {
  if (editState_ == kEditAppend || editState_ == kPacketAppend) return udbOk;
  if (editState_ != kEditNone) return udbEditNotPosted;
  LockLevel level(*this);
  if (const int32_t locked = level.Take(); locked != udbOk) return locked;
  editBuffer_.assign(size_t{PageSize()} * (packet ? PacketPages() : 1), 0);
  editState_ = packet ? kPacketAppend : uint8_t{kEditAppend};
  MarkEditHeapStart();
  pendingCount_ = 0;
  editPosition_ = RecordCount();
  appendFirstPage_ = Layout().Page(editPosition_);
  level.Keep();
  return udbOk;
}

// Takes the table lock in `level` and checks that `record` is still what
// the cache held before (when the lock was not held and its page was
// cached): 15 when it changed or vanished.
int32_t TOTable::CheckUnchanged(int32_t record, LockLevel& level) {
  std::vector<uint8_t> seen;
  if (lockDepth_ == 0 && record >= 0 && record < RecordCount() && layout_.perPage > 0) {
    const auto bytes = KnownRecord(record);
    seen.assign(bytes.begin(), bytes.end());
  }
  if (const int32_t locked = level.Take(); locked != udbOk) return locked;
  int slot = 0;
  int32_t result = LocateRecord(record, slot);
  if (result == udbOk && !seen.empty() && !std::ranges::equal(seen, CachedRecord(slot, record)))
    result = udbRecordNotFound;
  return result;
}

int32_t TOTable::BeginEdit(int32_t record) {
  if (editState_ == kPacketEdit) {
    const TUdbRecordLayout layout = Layout();
    if (record < 0 || record >= RecordCount()) return udbRecordNotFound;
    const bool otherPage = layout.Page(record) != layout.Page(packetRecord_);
    if (packetChanged_ && otherPage)
      if (const int32_t written = WritePacketPage(); written != udbOk) return written;
    if (!packetChanged_ || otherPage) {
      // The buffer is read anew: a change not posted is dropped, with what
      // it wrote to stored values and the room it took.
      if (!packetChanged_)
        if (const int32_t discarded = DiscardEditChanges(); discarded != udbOk) return discarded;
      int slot = 0;
      if (const int32_t located = LocateRecord(record, slot); located != udbOk) return located;
      editBuffer_.assign(SlotBytes(slot).begin(), SlotBytes(slot).end());
      packetRecord_ = record;
    }
    pendingCount_ = 0;
    editPosition_ = record;
    return udbOk;
  }
  if (editState_ != kEditNone) return udbEditNotPosted;
  LockLevel level(*this);
  if (const int32_t checked = CheckUnchanged(record, level); checked != udbOk) return checked;
  int slot = 0;
  (void)LocateRecord(record, slot);  // cached by the check
  editBuffer_.assign(SlotBytes(slot).begin(), SlotBytes(slot).end());
  editState_ = kEditRecord;
  MarkEditHeapStart();
  pendingCount_ = 0;
  editPosition_ = record;
  level.Keep();
  return udbOk;
}

int32_t TOTable::BeginPacketEdit() {
  if (editState_ != kEditNone) return udbEditNotPosted;
  if (const int32_t locked = Lock(); locked != udbOk) return locked;
  editState_ = kPacketEdit;
  MarkEditHeapStart();
  pendingCount_ = 0;
  packetChanged_ = false;
  packetRecord_ = 0;
  return udbOk;
}

void TOTable::EndEdit() {
  editState_ = kEditNone;
  pendingCount_ = 0;
  packetChanged_ = false;
  (void)Unlock();
}

int32_t TOTable::Post(int32_t& position) {
  ++editPosition_;
  ++pendingCount_;
  TUDBNotify::BeforePost(database_, index_);
  position = 0;
  switch (editState_) {
    case kEditAppend: {
      const int32_t flushed = FlushPending(position);
      NotifyUdbEditEnd(*this, flushed == udbOk ? TUdbEditEnd::kPosted : TUdbEditEnd::kFailed, position);
      EndEdit();
      return flushed;
    }
    case kPacketAppend: {
      // A full edit buffer goes to the table; the packet goes on.
      const TUdbRecordLayout layout = Layout();
      if (layout.Slot(editPosition_) != 0 || layout.Page(editPosition_) - appendFirstPage_ < PacketPages()) {
        NotifyUdbEditEnd(*this, TUdbEditEnd::kPosted);
        return udbOk;
      }
      const int32_t flushed = FlushPending(position);
      // Stored or not, the record waits in the packet.
      NotifyUdbEditEnd(*this, TUdbEditEnd::kPosted);
      if (flushed != udbOk) return flushed;
      std::fill(editBuffer_.begin(), editBuffer_.end(), uint8_t{0});
      appendFirstPage_ = layout.Page(editPosition_);
      position = 0;
      return udbOk;
    }
    case kEditRecord: {
      const int32_t posted = PostEdit(position);
      NotifyUdbEditEnd(*this, posted == udbOk ? TUdbEditEnd::kPosted : TUdbEditEnd::kFailed, position);
      EndEdit();
      return posted;
    }
    case kPacketEdit:
      packetChanged_ = true;
      packetRecord_ = editPosition_ - 1;
      NotifyUdbEditEnd(*this, TUdbEditEnd::kPosted, packetRecord_);
      return udbOk;
    default:
      return udbOk;
  }
}

int32_t TOTable::FlushPending(int32_t& position) {
  const TUdbRecordLayout layout = Layout();
  const int keys = KeyFieldCount();
  const int32_t first = editPosition_ - pendingCount_;
  if (pendingCount_ <= 0) return udbOk;
  // The values of the records stored now become stored values.
  MarkEditHeapStart();
  // The records waiting, side by side. (Each run reserves its own pages:
  // a run appended at the end grows the chain with its records in them.)
  std::vector<uint8_t> waiting;
  waiting.reserve(static_cast<size_t>(pendingCount_) * layout.recordSize);
  for (int32_t k = 0; k < pendingCount_; ++k) {
    const auto record = EditRecord(first + k);
    waiting.insert(waiting.end(), record.begin(), record.end());
  }
  const auto pending = [&](int32_t k) {
    return std::span<const uint8_t>(waiting).subspan(static_cast<size_t>(k) * layout.recordSize,
                                                     layout.recordSize);
  };
  int32_t k = 0;
  std::vector<TUdbRecordRun> stored;  // in the order they went in
  // A store that fails takes back the runs that went in, the last first,
  // so that the call's failure means none of its records is stored. Those
  // it can not take back stay stored and wait no more.
  const auto failed = [&](int32_t code) {
    while (!stored.empty() && DeleteRange(stored.back().first, stored.back().count) == udbOk) {
      k -= stored.back().count;
      stored.pop_back();
    }
    KeepWaiting(waiting, k);
    return code;
  };
  while (k < pendingCount_) {
    int32_t at = RecordCount();
    int32_t run = pendingCount_ - k;
    if (keys > 0) {
      if (const int32_t found = SearchKey(pending(k), keys, true, at); found != udbOk) return failed(found);
      std::vector<uint8_t> next;
      if (at < RecordCount()) {
        int slot = 0;
        if (const int32_t located = LocateRecord(at, slot); located != udbOk) return failed(located);
        const auto bytes = CachedRecord(slot, at);
        next.assign(bytes.begin(), bytes.end());
      }
      run = 1;
      while (k + run < pendingCount_ &&
             UdbCompareRecords(description_, pending(k + run), pending(k + run - 1), keys) >= 0 &&
             (next.empty() || UdbCompareRecords(description_, pending(k + run), next, keys) < 0))
        ++run;
    }
    const auto records = std::span<const uint8_t>(waiting).subspan(
        static_cast<size_t>(k) * layout.recordSize, static_cast<size_t>(run) * layout.recordSize);
    if (const int32_t inserted = InsertRange(at, records); inserted != udbOk) return failed(inserted);
    stored.push_back({at, run});
    position = at + run - 1;
    k += run;
  }
  pendingCount_ = 0;
  return udbOk;
}

void TOTable::KeepWaiting(std::span<const uint8_t> waiting, int32_t stored) {
  // A store that failed after some runs went in: those records are in the
  // table, and only the rest may wait for the next store.
  if (stored <= 0) return;
  const size_t recordSize = Layout().recordSize;
  const int32_t first = editPosition_ - pendingCount_;
  pendingCount_ -= stored;
  editPosition_ -= stored;
  std::fill(editBuffer_.begin(), editBuffer_.end(), uint8_t{0});
  for (int32_t k = 0; k < pendingCount_; ++k) {
    const auto record = waiting.subspan(static_cast<size_t>(stored + k) * recordSize, recordSize);
    std::ranges::copy(record, EditRecord(first + k).begin());
  }
}

int32_t TOTable::PostEdit(int32_t& position) {
  const int32_t edited = editPosition_ - 1;
  const std::vector<uint8_t> record(EditRecord(edited).begin(), EditRecord(edited).end());
  const int keys = KeyFieldCount();
  bool moved = false;
  if (keys > 0) {
    int order = 0;
    if (const int32_t compared = CompareWithRecord(record, keys, edited, order); compared != udbOk)
      return compared;
    int neighbour = 0;
    if (order < 0 && edited > 0) {
      if (const int32_t compared = CompareWithRecord(record, keys, edited - 1, neighbour); compared != udbOk)
        return compared;
      moved = neighbour < 0;
    } else if (order > 0 && edited < RecordCount() - 1) {
      if (const int32_t compared = CompareWithRecord(record, keys, edited + 1, neighbour); compared != udbOk)
        return compared;
      moved = neighbour >= 0;
    }
  }
  // The write that makes the record change certain also ends the undo log;
  // no later write may.
  ArmEditCommit();
  if (!moved) {
    position = edited;
    const int32_t written = WriteRecord(edited, record);
    editCommit_.armed = false;
    return written;
  }
  // The record is inserted at its new place and the old one deleted as one
  // operation: a crash leaves it at one place or the other, never at both.
  int32_t at = 0;
  if (const int32_t found = SearchKey(record, keys, true, at); found != udbOk) return found;
  const bool before = at <= edited;
  const int32_t inserted = InsertThenDelete(at, record, {before ? edited + 1 : edited, 1});
  editCommit_.armed = false;
  if (inserted != udbOk) return inserted;
  position = before ? at : at - 1;
  return udbOk;
}

int32_t TOTable::WritePacketPage() {
  const TUdbRecordLayout layout = Layout();
  TUdbPendingState pending = control_.Pending();
  pending.firstRecord = packetRecord_;
  pending.count = 1;
  control_.SetPending(pending);
  std::copy(editBuffer_.begin(), editBuffer_.end(), SlotBytes(0).begin());
  EmptyCache();
  packetChanged_ = false;
  ArmEditCommit();
  const int32_t written = SafeWrite(0, layout.Page(packetRecord_), 0, true);
  editCommit_.armed = false;
  MarkEditHeapStart();  // the page's values become stored values
  return written;
}

int32_t TOTable::PacketPost(int32_t& position) {
  position = 0;
  int32_t result = udbOk;
  if (editState_ == kPacketAppend) {
    result = FlushPending(position);
  } else if (editState_ == kPacketEdit) {
    if (packetChanged_) {
      position = packetRecord_;
      result = WritePacketPage();
    } else {
      result = DiscardEditChanges();
    }
  } else {
    return udbOk;
  }
  NotifyUdbEditEnd(*this, result == udbOk ? TUdbEditEnd::kPacketPosted : TUdbEditEnd::kFailed, position);
  EndEdit();
  return result;
}

int32_t TOTable::Cancel() {
  if (editState_ == kEditRecord || editState_ == kEditAppend) {
    // What the edit wrote to stored values is put back and the room it
    // took given back. When that fails the log stays in the control page,
    // and the next lock of any handle rolls it back.
    (void)DiscardEditChanges();
    NotifyUdbEditEnd(*this, TUdbEditEnd::kCancelled);
    EndEdit();
  } else if (editState_ == kPacketAppend) {
    const auto current = EditRecord(editPosition_);
    std::fill(current.begin(), current.end(), uint8_t{0});
    NotifyUdbEditEnd(*this, TUdbEditEnd::kCancelled);
  }
  return udbOk;
}

int32_t TOTable::DeleteRecords(int32_t first, int32_t count) {
  if (editState_ != kEditNone) return udbEditNotPosted;
  LockLevel level(*this);
  if (const int32_t checked = CheckUnchanged(first, level); checked != udbOk) return checked;
  const int32_t deleted = DeleteRange(first, count);
  const int32_t released = level.Release();
  return deleted != udbOk ? deleted : released;
}

}  // namespace qx
