#include "UdbTableComponent.h"

#include <algorithm>
#include <cstring>

#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"
#include "udb/storage/UdbFieldValues.h"
#include "udb/storage/UdbTable.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

constexpr int32_t kMaxText = 255;
constexpr int32_t kStreamChunk = 32768;

}  // namespace

// ---------------------------------------------------------------------------
// TUdbTable

const TClassInfo& TUdbTable::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TUdbTable>("TUdbTable", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Property("Active", &TUdbTable::Active, &TUdbTable::SetActive, {.Default = false})
                                   .Property("Alias", &TUdbTable::Alias, &TUdbTable::SetAlias)
                                   .Property("TableName", &TUdbTable::TableName, &TUdbTable::SetTableName));
  return info;
}

TUdbTable::TUdbTable(TComponent* owner) : TComponent(owner) {}

void TUdbTable::BeforeDestruction() {
  Destroying();
  SetActive(false);
  TComponent::BeforeDestruction();
}

void TUdbTable::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == file_) {
    // The file closes its tables before it goes; nothing is left to close.
    file_ = nullptr;
    active_ = false;
    FreeFields();
    watch_.reset();
    ForgetRecordView();
    engine_ = nullptr;
  }
  TComponent::Notification(component, operation);
}

std::span<const uint8_t> TUdbTable::ReadCurrentRecord() {
  CheckActive();
  Check(CopyRecord(RecordNumber()));
  HoldRecord();
  return held_;
}

int32_t TUdbTable::CopyRecord(int32_t record) {
  std::span<const uint8_t> stored;
  if (const int32_t read = engine_->RecordBytes(record, stored); read != udbOk) return read;
  // Sized once: a record's bytes are copied at every move, and a scan moves
  // at every record.
  if (held_.size() != stored.size()) held_.resize(stored.size());
  std::memcpy(held_.data(), stored.data(), stored.size());
  heldNumber_ = record;
  return udbOk;
}

int32_t TUdbTable::FindHeldRecord(int32_t& record) {
  if (const int32_t found = engine_->FindRecord(held_, heldNumber_, record); found != udbOk) return found;
  heldNumber_ = record;
  return udbOk;
}

void TUdbTable::HoldRecord() {
  recordHeld_ = true;
}

int32_t TUdbTable::UnderTableLock(const std::function<int32_t()>& operation, bool reportUnlock) {
  if (const int32_t locked = engine_->Lock(); locked != udbOk) return locked;
  int32_t result = udbOk;
  try {
    result = operation();
  } catch (...) {
    (void)engine_->Unlock();
    throw;
  }
  const int32_t released = engine_->Unlock();
  return result != udbOk || !reportUnlock ? result : released;
}

int32_t TUdbTable::ReadAtCurrentRecord(const std::function<int32_t(TOTable& table, int32_t record)>& read) {
  (void)CurrentRecordBytes();
  TOTable& table = *engine_;
  return table.ReadPostedState([&]() -> int32_t {
    int32_t record = 0;
    if (const int32_t found = FindHeldRecord(record); found != udbOk) return found;
    return read(table, record);
  });
}

void TUdbTable::CheckCurrentRecordStands(std::string_view field) {
  Check(ReadAtCurrentRecord([](TOTable&, int32_t) { return int32_t{udbOk}; }), field);
}

void TUdbTable::Check(int32_t code, std::string_view field) {
  if (code != udbOk) throw EUdbError(code, FileName(), tableName_, field);
}

void TUdbTable::RaiseClosed() {
  throw EUdbError(udbTableClosed, alias_, tableName_);
}

void TUdbTable::SetAlias(const std::string& alias) {
  if (active_) throw EUdbError(udbTableOpen, FileName(), tableName_);
  alias_ = alias;
}

void TUdbTable::SetTableName(const std::string& name) {
  if (active_) throw EUdbError(udbTableOpen, FileName(), tableName_);
  tableName_ = name.substr(0, kUdbMaxTableName);
}

void TUdbTable::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) SetActive(true);
}

void TUdbTable::SetActive(bool active) {
  if (ComponentState().Contains(csLoading)) {
    streamedActive_ = active;
    return;
  }
  if (!active) {
    // Also a table whose opening failed half way: it is detached.
    if (file_) {
      file_->DetachTable(this);
      RemoveFreeNotification(file_);
      file_ = nullptr;
    }
    FreeFields();
    watch_.reset();
    ForgetRecordView();
    engine_ = nullptr;
    active_ = false;
    return;
  }
  if (active_) return;
  TUdbFile* file = FindUdbFile(alias_);
  if (!file) throw EUdbError2("Alias <" + alias_ + "> not found. Table: " + Name());
  file_ = file;
  FreeNotification(file_);
  file_->AttachTable(this);
  try {
    if (!file_->Active()) file_->SetActive(true);
    TODatabase& database = file_->Database();
    tableIndex_ = database.FindTable(tableName_);
    if (tableIndex_ < 0) Check(udbTableNotFound);
    engine_ = database.Table(tableIndex_);
    std::string name;
    Check(database.GetTableInfo(tableIndex_, name, keyFieldCount_, pageSize_));
    Check(database.GetRecordSize(tableIndex_, recordSize_));
    Check(database.GetRecordsPerPage(tableIndex_, recordsPerPage_));
    int32_t count = 0;
    Check(database.GetFieldCount(tableIndex_, count));
    active_ = true;
    for (int32_t f = 0; f < count; ++f) new TUdbField(this);
    watch_ = std::make_unique<TUdbChangeWatch>(database, tableIndex_);
    lower_.clear();
    upper_.clear();
    UpdateRange(true);
    First();
  } catch (...) {
    SetActive(false);
    throw;
  }
}

void TUdbTable::FreeFields() {
  // Taken out of the list first: each one leaves the owner as it is freed.
  std::vector<TUdbField*> fields;
  fields.swap(fields_);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) (*it)->Free();
}

void TUdbTable::SetRange(std::vector<int32_t> lower, std::vector<int32_t> upper) {
  lower_ = std::move(lower);
  upper_ = std::move(upper);
  if (active_) {
    UpdateRange(true);
    First();
  }
}

int32_t TUdbTable::SearchBound(const std::vector<int32_t>& keys, bool last, int32_t& position) {
  TODatabase& database = Database();
  if (const int32_t entered = database.SetKeyMode(tableIndex_); entered != udbOk) return entered;
  for (size_t k = 0; k < keys.size() && k < fields_.size(); ++k) fields_[k]->SetAsInteger(keys[k]);
  bool exact = false;
  return last ? database.FindLast(tableIndex_, position) : database.FindFirst(tableIndex_, position, exact);
}

void TUdbTable::UpdateRange(bool force) {
  if (!force && watch_ && !watch_->MayHaveChanged()) return;
  // The counter and the range are read from one posted state of the table,
  // which the watch then records: without the lock while the table is at
  // rest, so that a look for changes waits for no other handle's edit that
  // has written nothing.
  CheckActive();
  TOTable& table = *engine_;
  Check(table.ReadPostedState([&] { return ComputeRange(table, force); }));
  if (watch_) watch_->Seen();
}

int32_t TUdbTable::ComputeRange(TOTable& table, bool force) {
  // Not the change counter, which a writer may set back to a value seen
  // before: the engine tells any other state of the table.
  const uint64_t state = table.ControlGeneration();
  if (!force && state == seenControl_) return udbOk;
  int32_t start = 0;
  int32_t end = 0;
  if (!lower_.empty())
    if (const int32_t found = SearchBound(lower_, false, start); found != udbOk) return found;
  if (const int32_t found =
          upper_.empty() ? Database().GetRecordCount(tableIndex_, end) : SearchBound(upper_, true, end);
      found != udbOk)
    return found;
  rangeStart_ = start;
  rangeEnd_ = std::max(end, start);
  seenControl_ = state;
  return udbOk;
}

int32_t TUdbTable::RangeCount() {
  UpdateRange();
  return rangeEnd_ - rangeStart_;
}

void TUdbTable::SetEnds() {
  eof_ = bof_ = RangeCount() == 0;
}

void TUdbTable::First() {
  ForgetRecordView();
  position_ = 0;
  SetEnds();
}

void TUdbTable::Last() {
  ForgetRecordView();
  position_ = RangeCount() - 1;
  SetEnds();
}

void TUdbTable::Next() {
  ForgetRecordView();
  if (position_ < RangeCount() - 1)
    ++position_;
  else
    eof_ = true;
}

void TUdbTable::GoTo(int32_t record) {
  UpdateRange();
  MoveTo(record);
}

void TUdbTable::MoveTo(int32_t record) {
  ForgetRecordView();
  if (record >= rangeEnd_) {
    position_ = rangeEnd_ - rangeStart_ - 1;
    eof_ = bof_ = rangeEnd_ == rangeStart_;
    return;
  }
  position_ = record - rangeStart_;
  eof_ = bof_ = false;
}

bool TUdbTable::FindKey(const std::vector<int32_t>& keys) {
  TODatabase& database = Database();
  // The search, the range and the record found are read in one posted
  // state: a position found in one state names another record in the next.
  bool exact = false;
  int32_t found = 0;
  GoToLocated(
      [&](int32_t& position) -> int32_t {
        if (const int32_t entered = database.SetKeyMode(tableIndex_); entered != udbOk) return entered;
        for (size_t k = 0; k < keys.size() && k < fields_.size(); ++k) fields_[k]->SetAsInteger(keys[k]);
        const int32_t searched = database.FindFirst(tableIndex_, position, exact);
        found = position;
        return searched;
      },
      false);
  return exact && found >= rangeStart_ && found < rangeEnd_;
}

void TUdbTable::GoToLocated(const std::function<int32_t(int32_t& position)>& locate, bool underLock) {
  TOTable& table = *engine_;
  int32_t position = 0;
  bool copied = false;
  // The watch records the state read when it had seen another, or when the
  // range was computed in another.
  const bool look = !watch_ || watch_->MayHaveChanged();
  const uint64_t rangeState = seenControl_;
  const auto read = [&]() -> int32_t {
    copied = false;
    if (const int32_t located = locate(position); located != udbOk) return located;
    if (const int32_t computed = ComputeRange(table, false); computed != udbOk) return computed;
    // The record MoveTo goes to, when there is one.
    const int32_t record = position >= rangeEnd_ ? rangeEnd_ - 1 : position;
    if (record < rangeStart_ || record < 0 || record >= table.RecordCount()) return udbOk;
    const int32_t read = CopyRecord(record);
    copied = read == udbOk;
    return read;
  };
  // A change that `locate` made is done whatever the unlock says, as when
  // the change gives back its own level.
  Check(underLock ? UnderTableLock(read, false) : table.ReadPostedState(read));
  if (watch_ && (look || seenControl_ != rangeState)) watch_->Seen();
  MoveTo(position);
  if (copied) HoldRecord();
}

void TUdbTable::Append() {
  Check(Database().Append(tableIndex_));
}

void TUdbTable::PacketAppend() {
  Check(Database().PacketAppend(tableIndex_));
  packet_ = true;
}

void TUdbTable::PacketEdit() {
  Check(Database().PacketEdit(tableIndex_));
  packet_ = true;
}

void TUdbTable::Edit() {
  TODatabase& database = Database();
  if (!recordHeld_) {
    if (position_ >= RangeCount()) Check(udbRecordNotFound);
    (void)CurrentRecordBytes();
  }
  // The record the fields show, found again by its bytes under the lock the
  // edit then keeps: another handle's post since they read it may have
  // moved it to another number, or changed or deleted it (15).
  Check(UnderTableLock([&] {
    int32_t record = 0;
    if (const int32_t found = FindHeldRecord(record); found != udbOk) return found;
    return database.Edit(tableIndex_, record);
  }));
}

void TUdbTable::Post() {
  TODatabase& database = Database();
  if (packet_) {
    int32_t position = 0;
    Check(database.Post(tableIndex_, position));
    return;
  }
  // The position the post returns names the record posted only in the
  // state the post left: the lock is held from the post to the copy.
  GoToLocated([&](int32_t& position) { return database.Post(tableIndex_, position); }, true);
}

void TUdbTable::PacketPost() {
  TODatabase& database = Database();
  GoToLocated(
      [&](int32_t& position) {
        const int32_t posted = database.PacketPost(tableIndex_, position);
        packet_ = false;
        return posted;
      },
      true);
}

void TUdbTable::Cancel() {
  Check(Database().Cancel(tableIndex_));
}

void TUdbTable::EmptyTable() {
  Check(Database().EmptyTable(tableIndex_));
  First();
}

void TUdbTable::DeleteRecords(int32_t count) {
  TODatabase& database = Database();
  if (!recordHeld_) {
    if (RangeCount() - position_ <= 0) return;
    (void)CurrentRecordBytes();
  }
  // The records from the one the fields show, found again by its bytes
  // under the lock the delete is made under, to the range's end in that
  // state: another handle's post since they read it may have moved it, or
  // changed or deleted it (15).
  int32_t record = 0;
  Check(UnderTableLock([&] {
    if (const int32_t computed = ComputeRange(*engine_, false); computed != udbOk) return computed;
    if (const int32_t found = FindHeldRecord(record); found != udbOk) return found;
    if (record < rangeStart_ || record >= rangeEnd_) return int32_t{udbRecordNotFound};
    return database.DeleteRecords(tableIndex_, record, std::min(count, rangeEnd_ - record));
  }));
  position_ = record - rangeStart_;
  // The record that followed the deleted ones is the current one now.
  ForgetRecordView();
  if (position_ >= RangeCount()) {
    Last();
    eof_ = true;
  }
}

void TUdbTable::DeleteRuns(const std::vector<Run>& runs, size_t keptBytes) {
  Check(Database().Table(tableIndex_)->DeleteRuns(runs, keptBytes));
  First();
}

void TUdbTable::Reserve(int32_t count) {
  Check(Database().Reserve(tableIndex_, count));
}

void TUdbTable::Lock() {
  Check(Database().Table(tableIndex_)->Lock());
}

void TUdbTable::Unlock() {
  Check(Database().Table(tableIndex_)->Unlock());
}

int32_t TUdbTable::ChangeCounter() {
  int32_t counter = 0;
  Check(Database().GetChangeCounter(tableIndex_, counter));
  return counter;
}

void TUdbTable::SetChangeCounter(int32_t counter) {
  if (counter != ChangeCounter()) Check(Database().SetChangeCounter(tableIndex_, counter));
}

TUdbField* TUdbTable::GetField(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= fields_.size()) throw EUdbError(udbFieldNotFound, FileName(), tableName_, std::to_string(index));
  return fields_[static_cast<size_t>(index)];
}

TUdbField* TUdbTable::FindField(std::string_view name) const {
  for (TUdbField* field : fields_)
    if (SameText(field->FieldName(), name)) return field;
  return nullptr;
}

TUdbField* TUdbTable::FieldByName(std::string_view name) const {
  if (TUdbField* field = FindField(name)) return field;
  throw EUdbError(udbFieldNotFound, FileName(), tableName_, name);
}

TUdbTable* CreateUdbTable(const std::string& alias, const std::string& tableName, bool open) {
  auto* table = new TUdbTable(nullptr);
  try {
    table->SetAlias(alias);
    table->SetTableName(tableName);
    if (open) {
      table->SetActive(true);
      table->First();
    }
  } catch (...) {
    table->Free();
    throw;
  }
  return table;
}

// ---------------------------------------------------------------------------
// TUdbField

const TClassInfo& TUdbField::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TUdbField>("TUdbField", TComponent::StaticClassInfo()));
  return info;
}

TUdbField::TUdbField(TUdbTable* table)
    : TComponent(table), table_(*table), index_(static_cast<int32_t>(table->fields_.size())) {
  table_.Check(table_.Database().GetFieldInfo(table_.tableIndex_, index_, name_, type_, size_));
  descriptor_ = {name_, type_, size_};
  for (const TUdbField* before : table_.fields_) offset_ += before->size_;
  table_.fields_.push_back(this);
}

void TUdbField::Check(int32_t code) {
  table_.Check(code, name_);
}

int32_t TUdbField::GetAsInteger() {
  if (table_.rangeEnd_ == table_.rangeStart_) return 0;
  return UdbKeyValue(descriptor_, StoredBytes());
}

std::string TUdbField::GetAsString() {
  if (table_.rangeEnd_ == table_.rangeStart_) return {};
  return UdbDisplayText(descriptor_, StoredBytes(), kMaxText);
}

std::vector<uint8_t> TUdbField::GetData() {
  std::vector<uint8_t> bytes;
  ReadData(bytes);
  return bytes;
}

void TUdbField::ReadData(std::vector<uint8_t>& bytes) {
  const std::span<const uint8_t> stored = StoredBytes();
  bytes.assign(stored.begin(), stored.end());
  if (type_ != udbFtString || bytes.empty()) return;
  // The length byte goes; the text moves to the front.
  const size_t length = std::min<size_t>(bytes[0], bytes.size() - 1);
  std::copy(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(length), bytes.begin());
  bytes.resize(length);
  if (length < size_) bytes.push_back(0);
}

std::string_view TUdbField::StoredText() {
  const std::span<const uint8_t> stored = StoredBytes();
  if (stored.empty()) return {};
  const size_t length = std::min<size_t>(stored[0], stored.size() - 1);
  const std::string_view text(reinterpret_cast<const char*>(stored.data()) + 1, length);
  return text.substr(0, text.find('\0'));
}

void TUdbField::StoreValue(std::span<const uint8_t> value) {
  Check(table_.Database().SetFieldValue(table_.tableIndex_, index_, value));
}

void TUdbField::SetData(const void* data) {
  if (type_ == udbFtString) {
    const char* text = data ? static_cast<const char*>(data) : "";
    // No further than the field holds: the text need not end before.
    SetText(std::string_view(text, strnlen(text, size_)));
    return;
  }
  StoreValue(std::span(static_cast<const uint8_t*>(data), size_));
}

void TUdbField::SetText(std::string_view text) {
  // The stored form goes through one buffer of the field: a copy sets every
  // field of every record.
  text = text.substr(0, std::min<size_t>(text.find('\0'), size_ > 0 ? size_ - 1u : 0u));
  stored_.resize(1 + text.size());
  stored_[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), stored_.begin() + 1);
  StoreValue(stored_);
}

void TUdbField::SetAsInteger(int32_t value) {
  if (type_ == udbFtComp) {
    if (value != 0) Check(udbIncorrectFieldType);
    const std::vector<uint8_t> zero(8, 0);
    SetData(zero.data());
    return;
  }
  if (size_ > 4) Check(udbIncorrectFieldType);
  if (type_ == udbFtString) {
    // A string's key value is the integer its text parses to. A text the
    // field cannot hold whole is refused: cut, it would stand for another
    // number (1234 in three characters would find the key 123).
    const std::string text = std::to_string(value);
    if (text.size() + 1 > size_) Check(udbValueNotValid);  // a length byte, then the characters
    SetData(text.c_str());
    return;
  }
  std::vector<uint8_t> bytes(4);
  PutUdbI32(bytes, 0, value);
  bytes.resize(std::max<size_t>(size_, 4));
  SetData(bytes.data());
}

void TUdbField::SetAsString(const std::string& value) {
  if (type_ != udbFtString) Check(udbIncorrectFieldType);
  SetText(value);
}

void TUdbField::SetAsInt64(int64_t value) {
  if (type_ != udbFtComp) Check(udbIncorrectFieldType);
  std::vector<uint8_t> bytes(8);
  PutUdbU32(bytes, 0, static_cast<uint32_t>(value));
  PutUdbU32(bytes, 4, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
  SetData(bytes.data());
}

void TUdbField::SetBlobLength(int32_t length, bool keep) {
  if (type_ == udbFtBlob) Check(table_.Database().SetBlobLength(table_.tableIndex_, index_, length, keep));
}

int32_t TUdbField::DataSize() {
  if (type_ != udbFtBlob) return size_;
  return GetUdbI32(GetData(), 0);
}

int32_t TUdbField::ReadPart(int32_t offset, std::span<uint8_t> bytes) {
  int32_t copied = 0;
  Check(table_.ReadAtCurrentRecord([&](TOTable& table, int32_t record) {
    return table.ReadBlobPart(index_, record, offset, bytes, copied);
  }));
  return copied;
}

std::string TUdbField::ReadRange(int32_t offset, int32_t count) {
  std::string bytes;
  Check(table_.ReadAtCurrentRecord([&](TOTable& table, int32_t record) {
    return table.ReadBlobValue(index_, record, offset, count, bytes);
  }));
  return bytes;
}

std::string TUdbField::ReadRange(int32_t offset, int32_t count, const TUdbField* lengthField,
                                 int32_t& length) {
  std::string bytes;
  const TUdbValueRange range{offset, count, lengthField ? lengthField->Index() : -1};
  Check(table_.ReadAtCurrentRecord([&](TOTable& table, int32_t record) {
    return table.ReadBlobValue(index_, record, range, bytes, length);
  }));
  return bytes;
}

void TUdbField::WritePart(int32_t offset, std::span<const uint8_t> bytes) {
  Check(table_.Database().WriteBlobPart(table_.tableIndex_, index_, offset, bytes));
}

void TUdbField::LoadFromStream(TStream& stream) {
  SetBlobLength(static_cast<int32_t>(stream.GetSize()));
  stream.SetPosition(0);
  std::vector<uint8_t> chunk(kStreamChunk);
  for (int32_t offset = 0;;) {
    const int32_t read = stream.Read(chunk.data(), kStreamChunk);
    if (read <= 0) break;
    WritePart(offset, std::span<const uint8_t>(chunk).first(static_cast<size_t>(read)));
    offset += read;
  }
}

void TUdbField::SaveToStream(TStream& stream) {
  // Read whole first: a stream written meanwhile may take its time, and no
  // lock level is held while it does.
  const std::string value = ReadRange(0, -1);
  for (size_t offset = 0; offset < value.size(); offset += kStreamChunk) {
    const size_t length = std::min<size_t>(kStreamChunk, value.size() - offset);
    stream.WriteBuffer(value.data() + offset, static_cast<int32_t>(length));
  }
}

}  // namespace qx
