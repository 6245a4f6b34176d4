// The UDB tables behind the platform's dataset, so that the drivers and the
// table copier treat a UDB table like any other table.
//
// `IqxDatabase` and `IqxTable` are what the driver layer asks of a database
// and of a table; neither counts references: the objects stay with their
// owners. `TUdbDatabase` is one UDB file and the datasets of its tables,
// made on demand; `TUdbDataTable` is a dataset over one `TUdbTable`.
//
// A record buffer holds only the record number: field values are read from
// and written to the UDB table's current record, and every read puts the
// UDB table on the buffer's record first unless an edit or insert holds it.
// Values cross as the dataset's Variants: a date field as its day number,
// a 64-bit field read as a date-time field as milliseconds (divided by
// 86400000 into days), a blob as its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "udb/components/UdbFile.h"
#include "udb/components/UdbTableComponent.h"
#include "platform/classes/Exceptions.h"
#include "platform/data/DB.h"
#include "platform/data/DBFields.h"

namespace qx {

QX_DECLARE_EXCEPTION(UDBDataException, Exception);

class IqxTable;

class IqxDatabase {
 public:
  static constexpr const char* kIID = "{5A8A7DF9-1291-4064-A732-3ED355E357F8}";
  virtual bool Active() = 0;
  virtual int32_t TableCount() = 0;
  // Null for an index out of range.
  virtual IqxTable* GetTable(int32_t index) = 0;
  virtual std::string FileName() = 0;
  virtual void SetActive(bool value) = 0;
  virtual void SetFileName(const std::string& name) = 0;
  // Null when not found or the database is closed.
  virtual IqxTable* FindTable(const std::string& name) = 0;

 protected:
  virtual ~IqxDatabase() = default;
};

// All but DataSet act only while the dataset's UDB table is open; otherwise
// they answer 0, -1, null or false and do nothing.
class IqxTable {
 public:
  static constexpr const char* kIID = "{60DAB46C-8E19-4F52-9A4B-43B498C767C8}";
  virtual TDataSet* DataSet() = 0;
  // The table's change counter; -1 when closed.
  virtual int32_t GetVersion() = 0;
  virtual int32_t KeyFieldCount() = 0;
  // Null outside [0, KeyFieldCount()).
  virtual TField* KeyField(int32_t index) = 0;
  virtual void SetVersion(int32_t version) = 0;
  virtual bool FindKey(const std::vector<int32_t>& keys) = 0;
  virtual void Reserve(int32_t count) = 0;
  // Deletes up to `count` records from the UDB table's current record on;
  // a dataset in browse state then stands on the record that followed them.
  virtual void DeleteRecords(int32_t count) = 0;
  virtual void PacketAppend() = 0;
  virtual void PacketEdit() = 0;
  virtual void PacketPost() = 0;
  // Deletes every record and goes to the first position.
  virtual void EmptyTable() = 0;
  // A TUdbBlobStream's Allocate(size); 0 for any other stream.
  virtual int32_t AllocateBlob(TStream& stream, int32_t size) = 0;

 protected:
  virtual ~IqxTable() = default;
};

class TUdbDataTable;

class TUdbDatabase final : public IqxDatabase {
 public:
  TUdbDatabase();
  ~TUdbDatabase() override;
  TUdbDatabase(const TUdbDatabase&) = delete;
  TUdbDatabase& operator=(const TUdbDatabase&) = delete;

  // The file in use: the given one when set, else the own one.
  TUdbFile& File() const { return given_ ? *given_ : *own_; }
  void SetFile(TUdbFile* file);
  void Open();
  std::string Alias() const { return File().Alias(); }
  void SetAlias(const std::string& alias);
  void SetPassword(const std::string& password);
  bool SideFilesAsBlobs() const { return sideFilesAsBlobs_; }
  void SetSideFilesAsBlobs(bool value) { sideFilesAsBlobs_ = value; }

  bool Active() override { return File().Active(); }
  int32_t TableCount() override;
  IqxTable* GetTable(int32_t index) override;
  std::string FileName() override { return File().FileName(); }
  void SetActive(bool value) override;
  void SetFileName(const std::string& name) override;
  IqxTable* FindTable(const std::string& name) override;

 private:
  void FreeTables();

  TUdbFile* own_;
  TUdbFile* given_ = nullptr;
  std::vector<TUdbDataTable*> tables_;
  bool sideFilesAsBlobs_ = false;
};

class TUdbDataTable : public TDataSet, public IqxTable {
  QX_DECLARE_CLASS()

  explicit TUdbDataTable(TComponent* owner);

  TUdbTable* UdbTable() const { return table_; }
  // Closes the dataset, attaches `table` (its name becomes the dataset's
  // name), clears the field definitions and reopens when it was open.
  void SetUdbTable(TUdbTable* table);
  bool OwnsTable() const { return ownsTable_; }
  void SetOwnsTable(bool value) { ownsTable_ = value; }
  bool SideFilesAsBlobs() const { return sideFilesAsBlobs_; }
  void SetSideFilesAsBlobs(bool value) { sideFilesAsBlobs_ = value; }
  // Whether an edit or insert holds the UDB table on its record.
  bool Positioned() const { return positioned_; }

  bool IsCursorOpen() const override { return table_ && table_->Active(); }
  int32_t RecordCount() const override;
  int32_t RecNo() const override { return current_ + 1; }
  void SetRecNo(int32_t value) override;
  int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
  bool BookmarkValid(const TBookmark& bookmark) const override;
  bool GetFieldData(const TField& field, Variant& value) const override;
  bool GetFieldInteger(const TField& field, int64_t& value) const override;
  // From a field of another UDB dataset of the same UDB type and size (not
  // a binary or blob field, nor a side-file field): its stored bytes, a
  // string its text.
  bool CopyFieldValue(TField& destination, const TField& source) override;
  const TClassInfo* GetFieldClass(TFieldType fieldType) const override;
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;

  // IqxTable
  TDataSet* DataSet() override { return this; }
  int32_t GetVersion() override;
  int32_t KeyFieldCount() override;
  TField* KeyField(int32_t index) override;
  void SetVersion(int32_t version) override;
  bool FindKey(const std::vector<int32_t>& keys) override;
  void Reserve(int32_t count) override;
  void DeleteRecords(int32_t count) override;
  void PacketAppend() override;
  void PacketEdit() override;
  void PacketPost() override;
  void EmptyTable() override;
  int32_t AllocateBlob(TStream& stream, int32_t size) override;

  // Deletes the runs of records (0-based record numbers, in increasing
  // order, apart) in passes of one operation each (TUdbTable::DeleteRuns);
  // a dataset in browse state then stands on its first record.
  void DeleteRuns(const std::vector<TUdbTable::Run>& runs);

  // For the blob stream: puts the UDB table on `record` unless an edit or
  // insert holds it.
  void PositionOn(int32_t record) const;

 protected:
  void BeforeDestruction() override;
  void Notification(TComponent* component, TOperation operation) override;

  std::unique_ptr<TRecordBuffer> AllocRecordBuffer() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  void InternalFirst() override { current_ = -1; }
  void InternalLast() override { current_ = RecordCount(); }
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) override;
  void InternalSetToRecord(TRecordBuffer& buffer) override;
  TBookmark GetBookmarkData(const TRecordBuffer& buffer) const override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalEdit() override;
  void InternalInsert(bool append) override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer& buffer, bool append) override;
  void SetFieldData(TField& field, const Variant& value) override;

 private:
  bool TableOpen() const { return IsCursorOpen(); }

  TUdbTable* table_ = nullptr;
  bool ownsTable_ = false;
  bool sideFilesAsBlobs_ = false;
  int32_t current_ = -1;  // 0-based; -1 before the first
  bool positioned_ = false;
  std::vector<uint8_t> fieldBytes_;  // the stored bytes of the value written last
};

// A stream over a blob field of the dataset's record: a UDB blob, or a
// side-file field shown as a blob. Writes go to the record straight away
// (the dataset must be in edit or insert state); freeing a stream that
// wrote marks the field modified and sends the field-change event. A
// side-file value is written to a fresh blob under the stream's key, which
// the stream's end finishes; while inserting, a value written in several
// pieces needs Allocate with its length first. A stream that only reads
// gives one posted version of a UDB blob value of up to 4 MB in all its
// reads (HoldForReading).
class TUdbBlobStream final : public TStream {
 public:
  TUdbBlobStream(TField& field, TBlobStreamMode mode);
  ~TUdbBlobStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  // Sets the blob's length before it is written in pieces. REQUIRES: the
  // position is 0.
  int32_t Allocate(int32_t size);
  // "UDBI" and a number counting the streams of the process.
  const std::string& PendingWriteKey() const { return key_; }

 private:
  TUdbField& UdbField() const;
  void PositionTable() const;
  // A writing stream keeps the value it wrote: the engine reads a record's
  // stored bytes, not those of its pending edit.
  void HoldValue();
  // A reading stream (mode bmRead) takes a value of at most kHeldReadBytes
  // whole at its first look (its size or a read), in one read of the
  // engine: all its reads then give that one posted version, whatever other
  // handles post meanwhile, for one more copy of the bytes in memory. A
  // longer value is read call by call, each call of one posted version: a
  // post by another handle between two reads shows in the later one.
  static constexpr int32_t kHeldReadBytes = 4 << 20;
  void HoldForReading();
  // Sets the blob's length, keeping what it held.
  void Resize(int32_t length);
  // Stores the length of the value held, which was `old` bytes long, and
  // writes its bytes from `from` on (from the old end when `from` lies past
  // it, so that the bytes between read as zeros).
  void StoreLength(size_t old, size_t from);
  // A piece of a side-file value, through the long-value chunk writer.
  int32_t WriteSideFilePiece(const void* buffer, int32_t count);

  TField& field_;
  TUdbDataTable& dataSet_;
  int32_t record_ = -1;
  TBlobStreamMode mode_;
  int32_t fieldNo_;
  int32_t position_ = 0;
  int32_t allocated_ = 0;
  std::string key_;
  bool modified_ = false;
  bool sideFile_ = false;
  bool holdsValue_ = false;
  std::string value_;
};

// A binary field of fixed length: its text is its raw bytes.
class TFixedBytes : public TStringField {
  QX_DECLARE_CLASS()
  using TStringField::TStringField;
  int32_t DataSize() const override { return Size(); }
  // Its values are byte arrays of its size.
  bool KeepsEvery(const TStoredValues&) const override { return false; }
  std::string AsString() const override;
  Variant GetValue() const override;
  // Nothing for a size of 0 or less; shorter texts are padded with zero
  // bytes, longer ones cut to the size.
  void SetText(const std::string& text) override;

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
};

// 0 for no field; the calendar day of a date or date-time field (its whole
// days, the time rounded as SplitDateTime rounds it); else the field's
// integer value.
int32_t FieldAsInteger(const TField* field);

}  // namespace qx
