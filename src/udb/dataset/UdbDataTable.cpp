#include "UdbDataTable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "udb/longvalues/UPropFldUDB.h"
#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbLow.h"
#include "platform/classes/Assert.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {

constexpr double kMillisecondsPerDay = 86400000.0;

// The record buffer: the record number, which is also the bookmark.
struct TUdbRecordBuffer final : TRecordBuffer {
  int32_t Record = -1;
};

int32_t BufferRecord(const TRecordBuffer& buffer) {
  return static_cast<const TUdbRecordBuffer&>(buffer).Record;
}

TFieldType DatasetType(uint8_t udbType) {
  switch (udbType) {
    case udbFtByte:
    case udbFtSmallInt:
      return ftSmallint;
    case udbFtLongInt:
      return ftInteger;
    case udbFtDouble:
      return ftFloat;
    case udbFtDate:
      return ftDate;
    case udbFtString:
      return ftString;
    case udbFtBinary:
      return ftBytes;
    case udbFtBlob:
      return ftBlob;
    case udbFtComp:
      return ftLargeint;
    default:
      return ftUnknown;
  }
}

int64_t GetI64(std::span<const uint8_t> bytes) {
  return static_cast<int64_t>(GetUdbU32(bytes, 0) | (uint64_t{GetUdbU32(bytes, 4)} << 32));
}

void PutI64(std::span<uint8_t> bytes, int64_t value) {
  PutUdbU32(bytes, 0, static_cast<uint32_t>(value));
  PutUdbU32(bytes, 4, static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
}

// The day a date field keeps of a date-time: its calendar day, the time
// rounded as every text of the value shows it. A day that no 32-bit number
// holds (or no number) becomes one that no date field takes, which the
// engine refuses.
int32_t DayNumberOf(TDateTime value) {
  const double day = SplitDateTime(value).day;
  return day >= INT32_MIN && day <= INT32_MAX ? static_cast<int32_t>(day) : INT32_MIN;
}

// The dataset value of a UDB field's stored bytes.
Variant ValueOf(const TField& field, TUdbField& udb, std::span<const uint8_t> stored) {
  if (udb.Type() == udbFtString) {
    const auto end = std::find(stored.begin(), stored.end(), uint8_t{0});
    return std::string(stored.begin(), end);
  }
  if (udb.Type() == udbFtBinary) {
    std::string bytes(stored.begin(), stored.begin() + std::min<size_t>(stored.size(), udb.Size()));
    bytes.resize(udb.Size(), '\0');
    return Variant::ByteArray(std::move(bytes));
  }
  // Numbers: at most eight bytes, zero-padded.
  std::array<uint8_t, 8> raw{};
  std::copy_n(stored.begin(), std::min(stored.size(), raw.size()), raw.begin());
  switch (udb.Type()) {
    case udbFtByte:
      return int32_t{raw[0]};
    case udbFtSmallInt:
      return static_cast<int32_t>(static_cast<int16_t>(GetUdbU16(raw, 0)));
    case udbFtLongInt:
      return GetUdbI32(raw, 0);
    case udbFtDouble: {
      double value;
      std::memcpy(&value, raw.data(), sizeof value);
      return value;
    }
    case udbFtDate:
      return Variant::FromDate(static_cast<TDateTime>(GetUdbI32(raw, 0)));
    case udbFtComp:
      // A date-time kept in a 64-bit field counts milliseconds.
      if (field.DataType() == ftDateTime)
        return Variant::FromDate(static_cast<double>(GetI64(raw)) / kMillisecondsPerDay);
      return GetI64(raw);
    default:
      return Variant::Null();
  }
}

// The stored bytes of a dataset value for a UDB field (not a blob or a
// string, which the field takes in their own forms), into `raw`.
void RawOf(const TField& field, const TUdbField& udb, const Variant& value, std::vector<uint8_t>& raw) {
  raw.assign(std::max<size_t>(udb.Size(), 8), 0);
  if (value.IsNull() || value.IsEmpty()) return;
  switch (udb.Type()) {
    case udbFtByte:
      raw[0] = static_cast<uint8_t>(value.AsInteger());
      break;
    case udbFtSmallInt:
      PutUdbU16(raw, 0, static_cast<uint16_t>(value.AsInteger()));
      break;
    case udbFtLongInt:
      PutUdbI32(raw, 0, value.AsInteger());
      break;
    case udbFtDouble: {
      const double d = value.AsFloat();
      std::memcpy(raw.data(), &d, sizeof d);
      break;
    }
    case udbFtDate:
      PutUdbI32(raw, 0, DayNumberOf(value.AsDateTime()));
      break;
    case udbFtBinary: {
      const std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
      std::memcpy(raw.data(), bytes.data(), std::min<size_t>(bytes.size(), udb.Size()));
      break;
    }
    case udbFtComp:
      // Halves round to even (the default rounding mode).
      PutI64(raw, field.DataType() == ftDateTime
                      ? static_cast<int64_t>(std::nearbyint(value.AsDateTime() * kMillisecondsPerDay))
                      : value.AsInt64());
      break;
    default:
      break;
  }
}

std::string BytesOf(const Variant& value) {
  if (value.IsNull() || value.IsEmpty()) return {};
  return value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
}

void WriteWholeBlob(TUdbField& field, const std::string& bytes) {
  field.SetBlobLength(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty())
    field.WritePart(0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// TUdbDatabase

TUdbDatabase::TUdbDatabase() : own_(new TUdbFile(nullptr)) {
  // Every (re)open makes the table list anew.
  own_->BeforeOpen = [this](TUdbFile&) { FreeTables(); };
}

TUdbDatabase::~TUdbDatabase() {
  FreeTables();
  own_->Free();
}

void TUdbDatabase::SetFile(TUdbFile* file) {
  FreeTables();
  given_ = file;
}

void TUdbDatabase::Open() {
  File().Open();
}

void TUdbDatabase::SetAlias(const std::string& alias) {
  FreeTables();
  if (alias == File().Alias()) return;
  File().Close();
  File().SetAlias(alias);
}

void TUdbDatabase::SetFileName(const std::string& name) {
  FreeTables();
  if (name == File().FileName()) return;
  File().Close();
  File().SetFileName(name);
}

void TUdbDatabase::SetPassword(const std::string& password) {
  File().Close();
  File().SetPassword(password);
}

void TUdbDatabase::SetActive(bool value) {
  FreeTables();
  if (File().Active() == value) return;
  File().Close();
  if (value) File().Open();
}

int32_t TUdbDatabase::TableCount() {
  return File().Active() ? File().GetTableCount() : 0;
}

IqxTable* TUdbDatabase::GetTable(int32_t index) {
  const int32_t count = TableCount();
  if (index < 0 || index >= count) return nullptr;
  if (static_cast<int32_t>(tables_.size()) != count) {
    FreeTables();
    tables_.assign(static_cast<size_t>(count), nullptr);
  }
  TUdbDataTable*& slot = tables_[static_cast<size_t>(index)];
  if (!slot) {
    std::string name;
    uint16_t pageSize = 0;
    uint8_t keyFieldCount = 0;
    File().GetTableInfo(index, name, pageSize, keyFieldCount);
    TUdbTable* table = CreateUdbTable(File().Alias(), name, true);
    auto* dataSet = new TUdbDataTable(nullptr);
    dataSet->SetSideFilesAsBlobs(sideFilesAsBlobs_);
    dataSet->SetUdbTable(table);
    slot = dataSet;
  }
  return slot;
}

IqxTable* TUdbDatabase::FindTable(const std::string& name) {
  if (!Active()) return nullptr;
  for (int32_t i = 0; i < TableCount(); ++i) {
    IqxTable* table = GetTable(i);
    if (table && SameText(table->DataSet()->Name(), name)) return table;
  }
  return nullptr;
}

void TUdbDatabase::FreeTables() {
  std::vector<TUdbDataTable*> tables;
  tables.swap(tables_);
  for (TUdbDataTable* dataSet : tables) {
    if (!dataSet) continue;
    TUdbTable* table = dataSet->UdbTable();
    dataSet->SetUdbTable(nullptr);
    if (table) table->Free();
    dataSet->Free();
  }
}

// ---------------------------------------------------------------------------
// TUdbDataTable

const TClassInfo& TUdbDataTable::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TUdbDataTable>("TUdbDataTable", TDataSet::StaticClassInfo()));
  return info;
}

TUdbDataTable::TUdbDataTable(TComponent* owner) : TDataSet(owner) {
  SetBookmarkSize(4);
}

void TUdbDataTable::BeforeDestruction() {
  TDataSet::BeforeDestruction();
  if (table_) {
    TUdbTable* table = std::exchange(table_, nullptr);
    table->RemoveFreeNotification(this);
    if (ownsTable_) {
      table->Close();
      table->Free();
    }
  }
}

void TUdbDataTable::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component == table_) SetUdbTable(nullptr);
  TDataSet::Notification(component, operation);
}

void TUdbDataTable::SetUdbTable(TUdbTable* table) {
  if (table == table_) return;
  const bool wasActive = Active();
  Close();
  if (table_) table_->RemoveFreeNotification(this);
  SetName(table ? table->TableName() : std::string());
  table_ = table;
  if (table_) table_->FreeNotification(this);
  FieldDefs().Clear();
  current_ = -1;
  if (table_ && wasActive) Open();
}

int32_t TUdbDataTable::RecordCount() const {
  return TableOpen() ? table_->RangeCount() : 0;
}

void TUdbDataTable::SetRecNo(int32_t value) {
  if (State() != dsBrowse || value == current_ + 1 || value <= 0 || value > RecordCount()) return;
  if (BeforeScroll) BeforeScroll(*this);
  current_ = value - 1;
  Resync({});
  if (AfterScroll) AfterScroll(*this);
}

int32_t TUdbDataTable::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  if (a.size() != 4 || b.size() != 4) return TDataSet::CompareBookmarks(a, b);
  int32_t x, y;
  std::memcpy(&x, a.data(), 4);
  std::memcpy(&y, b.data(), 4);
  return (x > y) - (x < y);
}

bool TUdbDataTable::BookmarkValid(const TBookmark& bookmark) const {
  if (bookmark.size() != 4 || !TableOpen()) return false;
  int32_t record;
  std::memcpy(&record, bookmark.data(), 4);
  return record >= 0 && record < RecordCount();
}

std::unique_ptr<TRecordBuffer> TUdbDataTable::AllocRecordBuffer() {
  return std::make_unique<TUdbRecordBuffer>();
}

void TUdbDataTable::InternalOpen() {
  if (!table_) DatabaseError("Missing UDB table", this);
  current_ = -1;
  positioned_ = false;
  table_->Open();
  if (FieldDefs().Count() == 0) InternalInitFieldDefs();
}

void TUdbDataTable::InternalClose() {
  positioned_ = false;
  if (table_) table_->Close();
}

void TUdbDataTable::InternalInitFieldDefs() {
  FieldDefs().Clear();
  for (int32_t i = 0; i < table_->FieldCount(); ++i) {
    const TUdbField& udb = *table_->GetField(i);
    // With the option on, a side-file field shows as a blob under its name
    // without the "BLST_" prefix.
    if (sideFilesAsBlobs_ && IsSideFileField(&udb)) {
      FieldDefs().Add(udb.FieldName().substr(5), ftBlob);
      continue;
    }
    const TFieldType type = DatasetType(udb.Type());
    const int32_t size = type == ftString ? udb.Size() - 1 : type == ftBytes ? udb.Size() : 0;
    FieldDefs().Add(udb.FieldName(), type, size);
  }
}

TGetResult TUdbDataTable::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool) {
  if (!TableOpen()) return grError;
  const int32_t count = RecordCount();
  if (count == 0) return mode == gmPrior ? grBOF : grEOF;
  switch (mode) {
    case gmCurrent:
      if (current_ < 0 || current_ >= count) return grError;
      break;
    case gmNext:
      if (current_ >= count - 1) return grEOF;
      ++current_;
      break;
    case gmPrior:
      if (current_ <= 0) return grBOF;
      --current_;
      break;
    default:
      return grError;
  }
  // RecordCount looked for changes of the table: once for each record.
  table_->MoveTo(current_);
  static_cast<TUdbRecordBuffer&>(buffer).Record = current_;
  buffer.BookmarkFlag = bfCurrent;
  // No record filter is kept: every record passes unless a handler would
  // have to judge it, which this dataset does not offer.
  if (Filtered()) QX_ASSERT(!HasFilterHandler(), "TUdbDataTable.FilterRecord not implemented");
  return grOK;
}

void TUdbDataTable::InternalSetToRecord(TRecordBuffer& buffer) {
  if (buffer.BookmarkFlag == bfCurrent) InternalGotoBookmark(GetBookmarkData(buffer));
}

TBookmark TUdbDataTable::GetBookmarkData(const TRecordBuffer& buffer) const {
  const int32_t record = BufferRecord(buffer);
  return TBookmark(reinterpret_cast<const char*>(&record), 4);
}

void TUdbDataTable::InternalGotoBookmark(const TBookmark& bookmark) {
  int32_t record = -1;
  if (bookmark.size() == 4) std::memcpy(&record, bookmark.data(), 4);
  if (record < 0 || record >= RecordCount())
    throw UDBDataException(Format("Bookmark %d not found!", {record}));
  current_ = record;
}

void TUdbDataTable::PositionOn(int32_t record) const {
  if (!TableOpen() || positioned_ || record < 0) return;
  // The record's fetch looked for changes of the table; its values are read
  // without looking again.
  if (table_->RecordNumber() != record) table_->MoveTo(record);
}

void TUdbDataTable::InternalEdit() {
  table_->GoTo(current_);
  table_->Edit();
  current_ = table_->RecordNumber();
  positioned_ = true;
}

void TUdbDataTable::InternalInsert(bool) {
  table_->Append();
  current_ = table_->RecordNumber();
  positioned_ = true;
}

void TUdbDataTable::InternalPost() {
  if (!ActiveBuffer()) return;
  if (!positioned_) table_->GoTo(current_);
  table_->Post();
  positioned_ = false;
  // A changed key moves the record to its place in key order.
  current_ = table_->RecordNumber();
}

void TUdbDataTable::InternalCancel() {
  table_->Cancel();
  positioned_ = false;
}

void TUdbDataTable::InternalDelete() {
  table_->GoTo(current_);
  table_->DeleteRecords(1);
}

void TUdbDataTable::InternalAddRecord(TRecordBuffer&, bool) {
  throw UDBDataException("Not implemented!");
}

bool TUdbDataTable::GetFieldData(const TField& field, Variant& value) const {
  const TRecordBuffer* buffer = ActiveBuffer();
  if (!TableOpen() || !buffer) return false;
  TUdbField& udb = *table_->GetField(field.FieldNo() - 1);
  // A new record (appended or inserted) is not stored yet: its fields read
  // as zero bytes.
  if (buffer->BookmarkFlag != bfCurrent) {
    value = field.IsBlob() ? Variant::ByteArray({})
                           : ValueOf(field, udb, std::vector<uint8_t>(std::max<size_t>(udb.Size(), 8), 0));
    return true;
  }
  PositionOn(BufferRecord(*buffer));
  if (field.IsBlob() && IsSideFileField(&udb)) {
    value = Variant::ByteArray(ReadLongValue(&udb));
  } else if (udb.Type() == udbFtBlob) {
    value = Variant::ByteArray(udb.ReadRange(0, -1));
  } else if (udb.Type() == udbFtByte || udb.Type() == udbFtSmallInt || udb.Type() == udbFtLongInt) {
    // The engine's key value is the integer itself: no bytes to copy.
    value = udb.GetAsInteger();
  } else if (udb.Type() == udbFtString) {
    value = std::string(udb.StoredText());
  } else {
    // The record's bytes as the engine holds them: nothing is copied
    // before the value is made.
    value = ValueOf(field, udb, udb.StoredBytes());
  }
  return true;
}

bool TUdbDataTable::GetFieldInteger(const TField& field, int64_t& value) const {
  const TRecordBuffer* buffer = ActiveBuffer();
  if (!TableOpen() || !buffer || buffer->BookmarkFlag != bfCurrent) return false;
  // Only the integer field classes take the stored value as it is.
  switch (field.DataType()) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftLargeint:
      break;
    default:
      return false;
  }
  TUdbField& udb = *table_->GetField(field.FieldNo() - 1);
  if (udb.Type() != udbFtByte && udb.Type() != udbFtSmallInt && udb.Type() != udbFtLongInt) return false;
  PositionOn(BufferRecord(*buffer));
  value = udb.GetAsInteger();
  return true;
}

namespace {

// Every value a UDB field of this type and size hands the dataset: the
// stored form's range. Nothing for the types whose values are not copied
// as they are stored (binary, blob).
std::optional<TStoredValues> StoredValuesOf(const TUdbField& field) {
  switch (field.Type()) {
    case udbFtByte:
      return TStoredValues{TStoredValues::svWhole, 0, UINT8_MAX};
    case udbFtSmallInt:
      return TStoredValues{TStoredValues::svWhole, INT16_MIN, INT16_MAX};
    case udbFtLongInt:
      return TStoredValues{TStoredValues::svWhole, INT32_MIN, INT32_MAX};
    case udbFtComp:
      return TStoredValues{TStoredValues::svWhole, INT64_MIN, INT64_MAX};
    case udbFtDouble:
      return TStoredValues{TStoredValues::svFloat};
    case udbFtDate:
      return TStoredValues{TStoredValues::svDays};
    case udbFtString:
      return TStoredValues{TStoredValues::svText, 0, 0, std::max(field.Size() - 1, 0)};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool TUdbDataTable::CopyFieldValue(TField& destination, const TField& source) {
  if (&source.DataSet().ClassType() != &StaticClassInfo()) return false;
  const auto& from = static_cast<const TUdbDataTable&>(source.DataSet());
  // As SetValue would: a state that writes, a field that may be written.
  if ((State() != dsEdit && State() != dsInsert) || !TableOpen() || !ActiveBuffer() || !from.TableOpen())
    return false;
  if (destination.ReadOnly() || destination.Calculated() || source.Calculated() || destination.IsBlob() ||
      source.IsBlob() || destination.DataType() != source.DataType())
    return false;
  const TRecordBuffer* buffer = from.ActiveBuffer();
  if (!buffer || buffer->BookmarkFlag != bfCurrent) return false;
  TUdbField& to = *table_->GetField(destination.FieldNo() - 1);
  TUdbField& stored = *from.table_->GetField(source.FieldNo() - 1);
  if (to.Type() != stored.Type() || to.Size() != stored.Size()) return false;
  // The source reads the stored value as it is (a field of the same type
  // over the same stored form); the stored bytes are the value SetValue
  // stores only where the destination's class keeps every such value
  // unchanged. A class that rounds (BCD over a double), checks a narrower
  // range (a small integer over a 32-bit one) or cuts texts (a string
  // shorter than the stored one) takes the value through SetValue.
  const std::optional<TStoredValues> values = StoredValuesOf(to);
  if (!values || !destination.KeepsEvery(*values)) return false;
  from.PositionOn(BufferRecord(*buffer));
  if (to.Type() == udbFtString)
    to.SetText(stored.StoredText());
  else
    to.StoreValue(stored.StoredBytes());
  DataEvent(deFieldChange, &destination);
  return true;
}

void TUdbDataTable::SetFieldData(TField& field, const Variant& value) {
  if (!TableOpen() || !ActiveBuffer()) return;
  TUdbField& udb = *table_->GetField(field.FieldNo() - 1);
  if (field.IsBlob() && IsSideFileField(&udb)) {
    WriteLongValue(udb, BytesOf(value));
    return;
  }
  switch (udb.Type()) {
    case udbFtString:
      // A text value is stored from where the Variant holds it.
      if (value.VarType() == varString)
        udb.SetText(value.StringRef());
      else
        udb.SetText(value.IsNull() || value.IsEmpty() ? std::string() : value.AsString());
      break;
    case udbFtBlob:
      WriteWholeBlob(udb, BytesOf(value));
      break;
    default:
      RawOf(field, udb, value, fieldBytes_);
      udb.SetData(fieldBytes_.data());
      break;
  }
}

const TClassInfo* TUdbDataTable::GetFieldClass(TFieldType fieldType) const {
  if (fieldType == ftBytes) return &TFixedBytes::StaticClassInfo();
  return TDataSet::GetFieldClass(fieldType);
}

std::unique_ptr<TStream> TUdbDataTable::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TUdbBlobStream>(field, mode);
}

int32_t TUdbDataTable::GetVersion() {
  return TableOpen() ? table_->ChangeCounter() : -1;
}

int32_t TUdbDataTable::KeyFieldCount() {
  if (!TableOpen()) return 0;
  std::string name;
  uint8_t keyFieldCount = 0;
  uint16_t pageSize = 0;
  table_->Check(table_->Database().GetTableInfo(table_->TableIndex(), name, keyFieldCount, pageSize));
  return keyFieldCount;
}

TField* TUdbDataTable::KeyField(int32_t index) {
  if (index < 0 || index >= KeyFieldCount()) return nullptr;
  for (int32_t i = 0; i < Fields().Count(); ++i)
    if (Fields()[i].FieldNo() == index + 1) return &Fields()[i];
  return nullptr;
}

void TUdbDataTable::SetVersion(int32_t version) {
  if (TableOpen()) table_->SetChangeCounter(version);
}

bool TUdbDataTable::FindKey(const std::vector<int32_t>& keys) {
  if (!TableOpen()) return false;
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  if (!table_->FindKey(keys)) return false;
  current_ = table_->RecordNumber();
  Resync({rmCenter});
  if (AfterScroll) AfterScroll(*this);
  return true;
}

void TUdbDataTable::Reserve(int32_t count) {
  if (TableOpen()) table_->Reserve(count);
}
void TUdbDataTable::DeleteRecords(int32_t count) {
  if (!TableOpen()) return;
  table_->DeleteRecords(count);
  // The dataset goes on at the record that followed the deleted ones (the
  // last record when they ended the table), its buffers read again: its
  // fields stay bound, so conditions over them keep working.
  if (State() != dsBrowse) return;
  current_ = table_->RecordNumber();
  Resync({});
}
void TUdbDataTable::DeleteRuns(const std::vector<TUdbTable::Run>& runs) {
  if (!TableOpen()) return;
  table_->DeleteRuns(runs);
  if (State() != dsBrowse) return;
  current_ = table_->RecordNumber();
  Resync({});
}

void TUdbDataTable::PacketAppend() {
  if (TableOpen()) table_->PacketAppend();
}
void TUdbDataTable::PacketEdit() {
  if (TableOpen()) table_->PacketEdit();
}
void TUdbDataTable::PacketPost() {
  if (TableOpen()) table_->PacketPost();
}
void TUdbDataTable::EmptyTable() {
  if (!TableOpen()) return;
  table_->EmptyTable();
  table_->First();
  // The dataset's buffers named records that are gone.
  if (State() != dsBrowse) return;
  current_ = -1;
  Resync({});
}

int32_t TUdbDataTable::AllocateBlob(TStream& stream, int32_t size) {
  if (!TableOpen()) return 0;
  auto* blob = dynamic_cast<TUdbBlobStream*>(&stream);
  return blob ? blob->Allocate(size) : 0;
}

// ---------------------------------------------------------------------------
// TUdbBlobStream

namespace {
std::atomic<int64_t> blobStreamCounter{0};
}

TUdbBlobStream::TUdbBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field),
      dataSet_(dynamic_cast<TUdbDataTable&>(field.DataSet())),
      mode_(mode),
      fieldNo_(field.FieldNo()) {
  if (const TRecordBuffer* buffer = dataSet_.ActiveBuffer()) {
    record_ = BufferRecord(*buffer);
    if (dataSet_.State() == dsFilter)
      DatabaseError(Format("Cannot access field '%s' in a filter", {field.DisplayName()}));
  }
  key_ = "UDBI" + IntToStr(++blobStreamCounter);
  sideFile_ = dataSet_.UdbTable() && IsSideFileField(&UdbField());
}

TUdbBlobStream::~TUdbBlobStream() {
  if (modified_) {
    try {
      if (auto* blob = dynamic_cast<TBlobField*>(&field_)) blob->SetModified(true);
      dataSet_.DataEvent(deFieldChange, &field_);
    } catch (...) {
      // A failing listener must not turn the stream's end into a second
      // fault.
    }
  }
  if (sideFile_) {
    try {
      FinishLongValueWrite(UdbField(), key_);
    } catch (...) {
      // What is left under the key goes at the side file's next open.
    }
  }
}

TUdbField& TUdbBlobStream::UdbField() const {
  return *dataSet_.UdbTable()->GetField(fieldNo_ - 1);
}

void TUdbBlobStream::PositionTable() const {
  if (dataSet_.Active()) dataSet_.PositionOn(record_);
}

int64_t TUdbBlobStream::GetSize() {
  if (!holdsValue_ && mode_ == bmRead && !sideFile_) HoldForReading();
  if (holdsValue_) return static_cast<int64_t>(value_.size());
  PositionTable();
  if (!sideFile_) return UdbField().DataSize();
  return SideFileValueSize(UdbField());
}

int32_t TUdbBlobStream::Read(void* buffer, int32_t count) {
  if (position_ < 0) return 0;  // before the value: nothing there, as in a memory stream
  const int64_t available = GetSize() - position_;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, available));
  if (n <= 0) return 0;
  int32_t read = n;
  if (sideFile_) {
    bool more = false;
    const std::string bytes = ReadLongValueChunk(&UdbField(), position_, n, more);
    read = static_cast<int32_t>(std::min<size_t>(bytes.size(), static_cast<size_t>(n)));
    std::memcpy(buffer, bytes.data(), static_cast<size_t>(read));
  } else if (holdsValue_)
    std::memcpy(buffer, value_.data() + position_, static_cast<size_t>(n));
  else
    read = std::max(
        UdbField().ReadPart(position_, std::span(static_cast<uint8_t*>(buffer), static_cast<size_t>(n))), 0);
  position_ += read;
  return read;
}

int64_t TUdbBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t position = position_;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position = offset;
      break;
    case TSeekOrigin::soCurrent:
      position += offset;
      break;
    case TSeekOrigin::soEnd:
      position = GetSize() + offset;
      break;
  }
  // Any position may be set; reads and writes refuse those before the start.
  position_ = static_cast<int32_t>(std::clamp<int64_t>(position, INT32_MIN, INT32_MAX));
  return position_;
}

void TUdbBlobStream::HoldValue() {
  if (holdsValue_) return;
  PositionTable();
  value_ = mode_ == bmWrite ? std::string() : UdbField().ReadRange(0, -1);
  holdsValue_ = true;
}

void TUdbBlobStream::HoldForReading() {
  if (!dataSet_.Active()) return;
  PositionTable();
  // The length only bounds the memory taken: the value is read whole, in
  // one read of the engine, whatever its length by then.
  if (UdbField().DataSize() <= kHeldReadBytes) HoldValue();
}

void TUdbBlobStream::Resize(int32_t length) {
  HoldValue();
  const size_t old = value_.size();
  value_.resize(static_cast<size_t>(std::max(length, 0)), '\0');
  StoreLength(old, value_.size());
}

void TUdbBlobStream::StoreLength(size_t old, size_t from) {
  // The engine grows the value in place, or moves it with its bytes: only
  // what lies past the old end is written, never the whole value again.
  TUdbField& udb = UdbField();
  udb.SetBlobLength(static_cast<int32_t>(value_.size()), true);
  from = std::min(from, old);
  if (from < value_.size())
    udb.WritePart(static_cast<int32_t>(from),
                  std::span(reinterpret_cast<const uint8_t*>(value_.data()) + from, value_.size() - from));
}

int32_t TUdbBlobStream::Allocate(int32_t size) {
  QX_ASSERT(position_ == 0, "TUdbBlobStream.Allocate: position is not 0");
  PositionTable();
  if (sideFile_) {
    // The side file takes a value as it comes: only the length is noted,
    // so that the pieces of an insert know where the value ends.
    allocated_ = size;
    return size;
  }
  HoldValue();
  value_.assign(static_cast<size_t>(std::max(size, 0)), '\0');
  UdbField().SetBlobLength(size);
  allocated_ = size;
  return size;
}

int32_t TUdbBlobStream::Write(const void* buffer, int32_t count) {
  // Nothing before the value's start or past the largest length.
  if (!dataSet_.Active() || count <= 0 || position_ < 0 || int64_t{position_} + count > INT32_MAX) return 0;
  PositionTable();
  if (sideFile_) return WriteSideFilePiece(buffer, count);
  HoldValue();
  const int32_t end = position_ + count;
  const auto length = static_cast<int32_t>(value_.size());
  // A write-mode stream that reaches the allocated end cuts the blob there;
  // any stream that writes past the end grows it (zeros before the piece).
  const bool truncate = mode_ == bmWrite && end >= allocated_;
  value_.resize(static_cast<size_t>(std::max(end, length)), '\0');
  std::memcpy(value_.data() + position_, buffer, static_cast<size_t>(count));
  if ((truncate && end != length) || end > length) {
    value_.resize(static_cast<size_t>(end));
    StoreLength(static_cast<size_t>(length), static_cast<size_t>(position_));
  } else {
    UdbField().WritePart(position_,
                         std::span(static_cast<const uint8_t*>(buffer), static_cast<size_t>(count)));
  }
  modified_ = true;
  position_ = end;
  return count;
}

int32_t TUdbBlobStream::WriteSideFilePiece(const void* buffer, int32_t count) {
  const bool inserting = dataSet_.State() == dsInsert;
  const int32_t end = position_ + count;
  if (position_ > 0 && inserting && end > allocated_)
    throw UDBDataException("No call Allocate before large blob writing on insert");
  TLongValuePiece piece;
  piece.inserting = inserting;
  piece.final = end >= allocated_;
  piece.first = position_ == 0;
  piece.truncate = mode_ == bmWrite && end >= allocated_;
  piece.key = key_;
  WriteLongValueChunk(UdbField(), buffer, count, position_, piece);
  modified_ = true;
  position_ = end;
  return count;
}

void TUdbBlobStream::SetSize(int64_t newSize) {
  PositionTable();
  Resize(static_cast<int32_t>(newSize));
}

// ---------------------------------------------------------------------------
// TFixedBytes

const TClassInfo& TFixedBytes::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFixedBytes>("TFixedBytes", TStringField::StaticClassInfo())
                                   .Factory<TDataSet*, const TFieldDef*>());
  return info;
}

namespace {
// What a fixed-bytes field without data answers as its variant; callers
// test for data before they read it.
const Variant& FixedBytesDefault() {
  static const Variant value(int32_t{1});
  return value;
}
}  // namespace

std::string TFixedBytes::AsString() const {
  const Variant value = TField::GetValue();
  if (value.IsNull()) return {};
  std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
  bytes.resize(static_cast<size_t>(std::max(Size(), 0)), '\0');
  return bytes;
}

Variant TFixedBytes::GetValue() const {
  const Variant value = TField::GetValue();
  if (value.IsNull()) return FixedBytesDefault();
  std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
  bytes.resize(std::min(bytes.size(), static_cast<size_t>(std::max(Size(), 0))));
  return Variant::ByteArray(std::move(bytes));
}

void TFixedBytes::SetText(const std::string& text) {
  if (Size() <= 0) return;
  SetValue(Variant::ByteArray(text));
}

Variant TFixedBytes::ConvertValue(const Variant& value) const {
  if (value.IsNull() || value.IsEmpty()) return Variant::Null();
  std::string bytes = value.VarType() == (varArray | varByte) ? value.Bytes() : value.AsString();
  bytes.resize(static_cast<size_t>(std::max(Size(), 0)), '\0');
  return Variant::ByteArray(std::move(bytes));
}

std::string TFixedBytes::GetText(bool displayText) const {
  return displayText ? "<Binary>" : AsString();
}

// ---------------------------------------------------------------------------

int32_t FieldAsInteger(const TField* field) {
  if (!field) return 0;
  if (field->DataType() == ftDate || field->DataType() == ftDateTime) return DayNumberOf(field->AsDateTime());
  return field->AsInteger();
}

}  // namespace qx
