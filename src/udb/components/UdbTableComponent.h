// The component for one table of a UDB file, found through the file's
// alias, with a current position in a range of its records, and the
// components of its fields. Engine codes become EUdbError naming the
// field, the table and the file.
//
// The record range is all records, or those between key bounds (integer
// values for the first key fields, given with SetRange). Each move to a
// record (First, Last, Next, GoTo, FindKey) and each RangeCount first looks
// whether the table's change counter moved since the range was computed,
// and computes it again when it did, so a table changed by another
// component or process is seen from the next record on. Reading the
// fields of the current record does not look again: a record costs one
// look, not one per value read.
//
// The current record is one record, known by its stored bytes alone: its
// fields read a copy of them, taken at the first read after a move
// (FindKey takes it in the state its search found the record in), and
// read nothing else until the next move. Its values (a blob's bytes, a
// long value that a field names) are read from a posted state in which a
// record holds exactly those bytes, wherever other handles' inserts and
// deletes have moved it by then; Edit and DeleteRecords change the record
// that holds them under the table lock they change it under. A record
// another handle changed or deleted holds them no more: its values, Edit
// and DeleteRecords give code 15 until the next move, while its fields
// still show the copy; never another record's values, nor a change of
// another record. Post and PacketPost go to the record posted as of the
// state the post left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "UdbChangeWatch.h"
#include "UdbFile.h"
#include "platform/classes/Classes.h"
#include "platform/files/Streams.h"
#include "udb/storage/UdbLow.h"
#include "udb/storage/UdbTable.h"

namespace qx {

class TUdbField;
class TUdbTable;

class TUdbTable : public TComponent {
  QX_DECLARE_CLASS()

  explicit TUdbTable(TComponent* owner);

  bool Active() const { return active_; }
  // Opening attaches to the file of the alias (opening it when closed),
  // finds the table, makes the field components and goes to the first
  // record of the whole table. EUdbError2 "Alias <A> not found. Table:
  // NAME" when no file has the alias; code 13 when the file has no such
  // table.
  void SetActive(bool active);
  const std::string& Alias() const { return alias_; }
  // Both raise code 26 while the table is active; the name is cut to 24.
  void SetAlias(const std::string& alias);
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void Loaded() override;

  // Key bounds of the range: values for the first key fields, in order;
  // empty for no bound. The range is computed again.
  void SetRange(std::vector<int32_t> lower, std::vector<int32_t> upper);

  void First();
  void Last();
  void Next();
  // Goes to absolute record `record`; at or past the range end, Last.
  void GoTo(int32_t record);
  // GoTo in the range as last computed, without looking for changes (at or
  // past its end, to its last record): for a caller that has just looked
  // (RangeCount) before the same record.
  void MoveTo(int32_t record);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // The absolute number of the current record.
  int32_t RecordNumber() const { return rangeStart_ + position_; }
  int32_t RangeCount();
  // Key values for the first key fields: goes to the first record not
  // before them; true when it has them and lies in the range. The search,
  // the range and the record gone to are of one posted state.
  bool FindKey(const std::vector<int32_t>& keys);

  void Append();
  void PacketAppend();
  void PacketEdit();
  // Code 15 when the position is past the range.
  void Edit();
  void Post();
  void PacketPost();
  void Cancel();
  void EmptyTable();
  // Deletes up to `count` records from the current one, within the range.
  void DeleteRecords(int32_t count);
  // A run of records: the absolute number of the first, and how many.
  using Run = TUdbRecordRun;
  // Deletes every run of `runs` (in increasing order, apart from one
  // another) through the engine's TOTable::DeleteRuns: each pass inserts
  // the records kept between its runs before its first run and deletes the
  // stretch as one operation, so a crash keeps or costs a whole pass and
  // every record is there once, in key order. The kept records of one
  // pass take at most `keptBytes` of memory; more make more passes. Runs
  // past the table's end are cut; code 25 while an edit is open. Then goes
  // to the first record.
  void DeleteRuns(const std::vector<Run>& runs, size_t keptBytes = 8u << 20);
  void Delete() { DeleteRecords(1); }
  void Reserve(int32_t count);
  // Holds one more level of the table's lock (Unlock releases it): no
  // other process changes the table meanwhile, so pages are read and
  // changes looked for without taking the lock again. Every Lock needs its
  // Unlock; the lock is not released by closing.
  void Lock();
  void Unlock();
  int32_t ChangeCounter();
  void SetChangeCounter(int32_t counter);

  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TUdbField* GetField(int32_t index) const;
  // Code 14 with the name when missing; FindField answers null.
  TUdbField* FieldByName(std::string_view name) const;
  TUdbField* FindField(std::string_view name) const;
  std::string FileName() const { return file_ ? file_->FileName() : std::string(); }

  // For the field components.
  TODatabase& Database() {
    CheckActive();
    return file_->Database();
  }
  // The stored bytes of the current record (one whole record), as its
  // fields give them until the next move; raises as the engine's reads do
  // (15 past the table's records, or for a record changed or deleted since
  // it was read).
  std::span<const uint8_t> CurrentRecordBytes() {
    if (recordHeld_) return held_;
    return ReadCurrentRecord();
  }
  // Runs `read` (reads of this handle) at the current record in one posted
  // state where a record holds the bytes CurrentRecordBytes gives, with
  // that record's number; 15 when none does. Its code.
  int32_t ReadAtCurrentRecord(const std::function<int32_t(TOTable& table, int32_t record)>& read);
  // Raises 15 (naming `field`) unless a record holds the bytes
  // CurrentRecordBytes gives in the posted state read now: a value that
  // lives outside the table (a side-file blob its field names) is the
  // current record's only while the record is still there.
  void CheckCurrentRecordStands(std::string_view field = {});
  int32_t TableIndex() const { return tableIndex_; }
  // Raises EUdbError for a non-zero code with the table's and file's names.
  void Check(int32_t code, std::string_view field = {});

 protected:
  void BeforeDestruction() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TUdbField;
  // Every field read and write asks: the check is inline, the raise not.
  void CheckActive() {
    if (!active_ || !file_) RaiseClosed();
  }
  [[noreturn]] void RaiseClosed();
  void UpdateRange(bool force = false);
  // UpdateRange's reads, in the posted state the engine reads now: the
  // range computed again when that state is not the one it was computed in
  // (or with `force`).
  int32_t ComputeRange(TOTable& table, bool force);
  // CurrentRecordBytes where the record is not held: its bytes copied.
  std::span<const uint8_t> ReadCurrentRecord();
  // Copies the stored bytes of record `record` as the engine reads them now
  // into the current record's copy.
  int32_t CopyRecord(int32_t record);
  // Where the record of the copy lies in the posted state being read
  // (inside a ReadPostedState or the lock): the record that holds exactly
  // its bytes. 15 when none does.
  int32_t FindHeldRecord(int32_t& record);
  // Runs `operation` under one level of the table lock: its code, else the
  // unlock's when `reportUnlock`.
  int32_t UnderTableLock(const std::function<int32_t()>& operation, bool reportUnlock = true);
  // Goes to the position that `locate` gives; `locate`, the range and the
  // copy of the record gone to are of one posted state, read under the
  // table lock with `underLock` (for a change that `locate` makes), else
  // by ReadPostedState (where `locate` may run more than once).
  void GoToLocated(const std::function<int32_t(int32_t& position)>& locate, bool underLock);
  // The bound of the range that `keys` set: its code.
  int32_t SearchBound(const std::vector<int32_t>& keys, bool last, int32_t& position);
  void SetEnds();
  void FreeFields();
  void ForgetRecordView() { recordHeld_ = false; }
  // Holds the copy as the current record's, read now.
  void HoldRecord();

  bool active_ = false;
  bool streamedActive_ = false;
  std::string alias_;
  std::string tableName_;
  TUdbFile* file_ = nullptr;
  int32_t tableIndex_ = -1;
  uint8_t keyFieldCount_ = 0;
  uint16_t pageSize_ = 0;
  uint16_t recordSize_ = 0;
  int32_t recordsPerPage_ = 0;
  std::vector<TUdbField*> fields_;
  std::vector<int32_t> lower_;
  std::vector<int32_t> upper_;
  int32_t rangeStart_ = 0;
  int32_t rangeEnd_ = 0;
  uint64_t seenControl_ = 0;  // the engine's ControlGeneration when the range was computed
  // Whether the table may have changed since the range was computed.
  std::unique_ptr<TUdbChangeWatch> watch_;
  TOTable* engine_ = nullptr;  // the engine's object of the table while active
  // The current record's stored bytes as its fields read them, from its
  // first read after a move to the next move.
  bool recordHeld_ = false;
  int32_t heldNumber_ = -1;  // the record number they were last found at
  std::vector<uint8_t> held_;
  int32_t position_ = 0;
  bool eof_ = true;
  bool bof_ = true;
  bool packet_ = false;
};

class TUdbField : public TComponent {
  QX_DECLARE_CLASS()

  // Field number `table.FieldCount()` of the table; joins its list.
  explicit TUdbField(TUdbTable* table);

  int32_t Index() const { return index_; }
  const std::string& FieldName() const { return name_; }
  uint8_t Type() const { return type_; }
  uint16_t Size() const { return size_; }
  TUdbTable& Table() const { return table_; }

  // The key value of the current record's field; 0 for an empty range.
  int32_t GetAsInteger();
  // The display text (at most 255 characters); empty for an empty range.
  std::string GetAsString();
  // The stored bytes; a string as its text and a zero byte when that fits.
  std::vector<uint8_t> GetData();
  // GetData into `bytes`, reusing its room.
  void ReadData(std::vector<uint8_t>& bytes);
  // The field's stored bytes in the current record, valid until the table
  // moves or changes.
  std::span<const uint8_t> StoredBytes() { return table_.CurrentRecordBytes().subspan(offset_, size_); }
  // A string field's text in the current record, up to its first zero
  // byte; valid as StoredBytes.
  std::string_view StoredText();
  // A string from a zero-terminated text (null: empty); others the stored
  // bytes from `data`.
  void SetData(const void* data);
  // 9 for a field wider than 4 bytes; a 64-bit field takes 0 only; a
  // string field takes the decimal text (cut to its length).
  void SetAsInteger(int32_t value);
  void SetAsString(const std::string& value);  // 9 unless a string field
  // A string field's text: up to its first zero byte, cut to the field's
  // length. REQUIRES: a string field.
  void SetText(std::string_view text);
  // Stores `value`, the field's stored form, in the record being edited.
  void StoreValue(std::span<const uint8_t> value);
  void SetAsInt64(int64_t value);  // 9 unless a 64-bit field
  // Blob fields only; with `keep` a value that must move to grow takes its
  // bytes along.
  void SetBlobLength(int32_t length, bool keep = false);
  // A blob's length; the stored size of any other field.
  int32_t DataSize();
  void LoadFromStream(TStream& stream);
  // The whole value, read in one read of the engine (one posted version of
  // it) and then written to the stream.
  void SaveToStream(TStream& stream);
  // Bytes of the current record's value from `offset`; each call reads one
  // posted version (another handle's post between two calls shows in the
  // second). How many bytes there were.
  int32_t ReadPart(int32_t offset, std::span<uint8_t> bytes);
  // The current record's value from `offset`, at most `count` bytes (-1: to
  // its end), in one read of the engine: one posted version, however long.
  std::string ReadRange(int32_t offset, int32_t count);
  // ReadRange, and in `length` the value's length: its stored length, or
  // with `lengthField` (a 32-bit field of the table, a long value's length
  // companion) that field's value cut to the stored length, the value then
  // ending there. The length and the bytes are of one posted version.
  std::string ReadRange(int32_t offset, int32_t count, const TUdbField* lengthField, int32_t& length);
  void WritePart(int32_t offset, std::span<const uint8_t> bytes);

 private:
  void Check(int32_t code);
  TUdbTable& table_;
  int32_t index_;
  std::string name_;
  uint8_t type_ = 0;
  uint16_t size_ = 0;
  TUdbFieldDescriptor descriptor_;  // name, type and size as the engine keeps them
  size_t offset_ = 0;               // where the field starts in a record
  std::vector<uint8_t> stored_;     // the stored form of the value set last
};

// A table without owner (the caller frees it) for `alias` and `tableName`,
// opened at its first record when `open` is set.
TUdbTable* CreateUdbTable(const std::string& alias, const std::string& tableName, bool open);

}  // namespace qx
