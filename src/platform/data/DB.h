// The abstract dataset: a cursor over records with typed fields, navigation,
// editing, bookmarks, filtering and search, as the platform's dataset gave it
// to the drivers, the table copier and the dataset links.
//
// A concrete dataset (a UDB table, a memory table, a query result) derives
// from TDataSet and implements the protected hooks: opening and closing the
// cursor, describing the fields, fetching the next, prior or current record
// into a record buffer, reading and writing field values in the active
// buffer, and editing. The base keeps the state, the begin- and end-of-file
// flags, the fields and the record buffers, runs the before and after events
// and checks every operation against the state. Nothing shows several
// records at once, so the base keeps one active record buffer and one spare
// that each fetch fills before it becomes active.
//
// Field values travel as Variants: a descendant that stores raw bytes
// converts at its own boundary. Field types keep the platform's numbers,
// which appear in stored field definitions and messages. A dataset and its
// fields belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/classes/Classes.h"
#include "platform/text/Sets.h"
#include "platform/files/Streams.h"
#include "platform/text/Variant.h"

namespace qx {

enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
};

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption>;

// How GetRecord moves, and what it found.
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };

// What a record buffer holds: a fetched record, or the new record of an
// insert before the current one or of an append at the end.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

// How Resync re-reads the current record: rmExact fails with "Record not
// found" when it is gone, instead of falling back to a neighbour.
enum TResyncModeItem : uint8_t { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeItem>;

// The events a dataset sends to what shows its data.
enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange,
};

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// A bookmark: the bytes a dataset gives for a record, BookmarkSize() long;
// empty for none.
using TBookmark = std::string;

// The platform's dataset error. Messages about a named component start with
// its name and ": ".
QX_DECLARE_EXCEPTION(EDatabaseError, Exception);
[[noreturn]] void DatabaseError(std::string_view message, const TComponent* component = nullptr);

class TDataSet;
class TField;

// The description of one field of a dataset. Size is the length of a string
// or byte field and the decimals of a BCD field; Precision the digits of a
// BCD field.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t FieldNo = 0;  // 1-based position
  bool Required = false;
  int32_t Precision = 0;
};

class TFieldDefs {
 public:
  // Appends a definition; its FieldNo is its position from 1. The size is
  // checked when the field is made ("Invalid field size").
  TFieldDef& Add(std::string name, TFieldType dataType, int32_t size = 0, bool required = false);
  void Clear() { defs_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(defs_.size()); }
  const TFieldDef& Items(int32_t index) const { return defs_.at(static_cast<size_t>(index)); }
  TFieldDef& Items(int32_t index) { return defs_.at(static_cast<size_t>(index)); }
  // The position of the definition of that name (ASCII case ignored), or -1.
  int32_t IndexOf(std::string_view name) const;
  // The definition of that name, or null.
  const TFieldDef* FindDef(std::string_view name) const;
  // The definition of that name; raises EDatabaseError "Field '%s' not found".
  const TFieldDef& Find(std::string_view name) const;

 private:
  std::vector<TFieldDef> defs_;
};

enum TIndexOption : uint8_t {
  ixPrimary,
  ixUnique,
  ixDescending,
  ixCaseInsensitive,
  ixExpression,
  ixNonMaintained,
};
using TIndexOptions = TSet<TIndexOption>;

// The description of one index: its fields separated by ";" and its options.
struct TIndexDef {
  std::string Name;
  std::string Fields;
  TIndexOptions Options;
};

class TIndexDefs {
 public:
  TIndexDef& Add(std::string name, std::string fields, TIndexOptions options = {});
  void Clear() { defs_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(defs_.size()); }
  const TIndexDef& Items(int32_t index) const { return defs_.at(static_cast<size_t>(index)); }
  // The position of the index of that name (ASCII case ignored), or -1.
  int32_t IndexOf(std::string_view name) const;
  // Raises EDatabaseError "Index '%s' not found".
  const TIndexDef& Find(std::string_view name) const;
  // The first index whose fields begin with `fields` (ASCII case ignored), or
  // null.
  const TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;

 private:
  std::vector<TIndexDef> defs_;
};

// Splits a list of field names at ";" and trims each (empty names dropped).
std::vector<std::string> SplitFieldNames(std::string_view names);

using TFieldNotifyEvent = std::function<void(TField&)>;

// Every value a stored field can hand its dataset field, by its stored
// kind: the whole numbers from Low to High, any finite double, whole day
// numbers as dates, or texts of up to Length bytes.
struct TStoredValues {
  enum TKind : uint8_t { svWhole, svFloat, svDays, svText };
  TKind Kind = svWhole;
  int64_t Low = 0, High = 0;  // svWhole
  int32_t Length = 0;         // svText
};

// One field of a dataset: reads and writes its value in the dataset's active
// record buffer. A field without a value is Null; the typed readers give 0,
// "" or false for it. The field classes (DBFields.h) convert and check
// values and give their texts; this base keeps the value as it is given.
class TField : public TPersistent {
  QX_DECLARE_CLASS()

  TField(TDataSet* dataSet, const TFieldDef* def);

  TDataSet& DataSet() const { return *dataSet_; }
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return dataType_; }
  int32_t Size() const { return size_; }
  int32_t Precision() const { return precision_; }
  int32_t FieldNo() const { return fieldNo_; }
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  TFieldKind FieldKind() const { return fieldKind_; }
  // REQUIRES: the dataset is closed.
  void SetFieldKind(TFieldKind value) { fieldKind_ = value; }
  bool Calculated() const { return fieldKind_ == fkCalculated; }
  bool Lookup() const { return fieldKind_ == fkLookup; }
  // Position in the dataset's field list.
  int32_t Index() const;
  // The label shown for the field: DisplayLabel, or the field name.
  std::string DisplayName() const { return displayLabel_.empty() ? name_ : displayLabel_; }
  void SetDisplayLabel(std::string value) { displayLabel_ = std::move(value); }
  // Bytes the field takes in a native record.
  virtual int32_t DataSize() const { return 0; }
  // Checks a size for this field class; raises EDatabaseError "Invalid field
  // size". This base takes only 0.
  virtual void CheckTypeSize(int32_t size) const;
  // Whether SetValue keeps every one of `values` as it is: the class's
  // conversion gives each back unchanged, neither rounded, cut nor refused.
  // A dataset may then move such values into this field without making
  // them Variants. False unless the class says so; a class that converts
  // otherwise than its parent answers for itself.
  virtual bool KeepsEvery(const TStoredValues&) const { return false; }

  virtual Variant GetValue() const;
  // Stores the value converted to the field's type (Null stays Null) and
  // sends the field-change event. REQUIRES: the dataset is in edit or insert
  // state ("Dataset not in edit or insert mode" otherwise), the field is not
  // read-only ("Field '%s' cannot be modified").
  virtual void SetValue(const Variant& value);
  // The value as SetValue would store it: converted to the field's type
  // (Null stays Null), with the field class's conversion errors.
  Variant Converted(const Variant& value) const { return ConvertValue(value); }
  Variant AsVariant() const { return GetValue(); }
  void SetAsVariant(const Variant& value) { SetValue(value); }
  bool IsNull() const { return GetValue().IsNull(); }
  void Clear() { SetValue(Variant::Null()); }

  // Byte fields give their bytes.
  virtual std::string AsString() const;
  std::u16string AsWideString() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  Currency AsCurrency() const;

  void SetAsString(const std::string& value) { SetValue(value); }
  void SetAsWideString(const std::u16string& value) { SetValue(value); }
  void SetAsInteger(int32_t value) { SetValue(value); }
  void SetAsLargeInt(int64_t value) { SetValue(value); }
  void SetAsFloat(double value) { SetValue(value); }
  void SetAsBoolean(bool value) { SetValue(value); }
  void SetAsDateTime(TDateTime value) { SetValue(Variant::FromDate(value)); }
  void SetAsCurrency(Currency value) { SetValue(value); }

  // The edit text (Text) and the display text (DisplayText); "" for Null.
  std::string Text() const { return GetText(false); }
  std::string DisplayText() const { return GetText(true); }
  // Sets the value from an edit text.
  virtual void SetText(const std::string& text) { SetAsString(text); }

  bool IsStringField() const;
  bool IsBinaryField() const;
  bool IsBlob() const;

  // Called after the field's value changed.
  TFieldNotifyEvent OnChange;

 protected:
  // The value in the form this field keeps; raises the field's conversion
  // errors.
  virtual Variant ConvertValue(const Variant& value) const;
  virtual std::string GetText(bool displayText) const;

 private:
  TDataSet* dataSet_;
  std::string name_;
  TFieldType dataType_;
  int32_t size_;
  int32_t precision_;
  int32_t fieldNo_;
  bool required_;
  bool readOnly_ = false;
  TFieldKind fieldKind_ = fkData;
  std::string displayLabel_;
};

// The fields of a dataset, in order; owns them.
class TFields {
 public:
  explicit TFields(TDataSet& dataSet) : dataSet_(dataSet) {}
  TFields(const TFields&) = delete;
  TFields& operator=(const TFields&) = delete;
  ~TFields() { Clear(); }

  int32_t Count() const { return static_cast<int32_t>(fields_.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TField& operator[](int32_t index) const;
  TField* FindField(std::string_view name) const;
  // Raises EDatabaseError "Field '%s' not found".
  TField& FieldByName(std::string_view name) const;
  int32_t IndexOf(const TField* field) const;

  void Add(TField* field) { fields_.push_back(field); }
  void Clear();

 private:
  TDataSet& dataSet_;
  std::vector<TField*> fields_;
};

// One record buffer. A descendant that keeps more per record (a record
// number, a copy of the values) derives from it and makes its buffers in
// AllocRecordBuffer. The base keeps the bookmark flag and the values of the
// calculated fields.
struct TRecordBuffer {
  TRecordBuffer() = default;
  TRecordBuffer(const TRecordBuffer&) = delete;
  TRecordBuffer& operator=(const TRecordBuffer&) = delete;
  virtual ~TRecordBuffer() = default;

  TBookmarkFlag BookmarkFlag = bfCurrent;
  std::vector<Variant> CalcValues;
};

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
using TDataEventHandler = std::function<void(TDataSet&, TDataEvent, TField*)>;

class TDataSet : public TComponent {
  QX_DECLARE_CLASS()

  explicit TDataSet(TComponent* owner);

  // --- State
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  // Opens the cursor, describes and creates the fields when there are none,
  // and fetches the first record. Before/AfterOpen run around it, and
  // AfterScroll when there is a record.
  void Open();
  // Drops a pending edit, closes the cursor and frees the fields made at
  // open. Before/AfterClose run around it.
  void Close();
  TDataSetState State() const { return state_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return recordCount_ == 0 && state_ != dsInsert; }
  bool Modified() const { return modified_; }
  // Whether the descendant's cursor is open.
  virtual bool IsCursorOpen() const = 0;

  // --- Navigation. Each posts a pending change first (or cancels it when
  // nothing was changed) and runs Before/AfterScroll. Operations on a closed
  // dataset raise "Cannot perform this operation on a closed dataset".
  void First();
  void Last();
  // At the last record, Next sets Eof and stays there; at the first, Prior
  // sets Bof.
  void Next();
  void Prior();
  // Moves up to |distance| records; returns how many it moved (signed).
  int32_t MoveBy(int32_t distance);
  // The number of records; -1 when the dataset cannot tell.
  virtual int32_t RecordCount() const { return -1; }
  // 1-based number of the current record; -1 when the dataset cannot tell.
  virtual int32_t RecNo() const { return -1; }
  // Moves to that record when the dataset can.
  virtual void SetRecNo(int32_t) {}

  // --- Bookmarks. GetBookmark gives "" without a record; GotoBookmark of a
  // bookmark the dataset cannot find raises the descendant's error, or
  // "Record not found".
  int32_t BookmarkSize() const { return bookmarkSize_; }
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  // Negative, zero or positive as the records order; the base compares
  // nothing (0). Empty bookmarks come first.
  virtual int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b) const;
  virtual bool BookmarkValid(const TBookmark&) const { return false; }

  // Re-reads the active record from the cursor (rmExact: it must be there,
  // else "Record not found"; otherwise a gone record falls back to its
  // neighbour before, setting Eof, or after, setting Bof).
  void Resync(TResyncMode mode);
  // The cursor no longer stands on the active record; the next operation
  // that needs it puts it back (InternalSetToRecord).
  void CursorPosChanged() { cursorOnActive_ = false; }

  // --- Editing
  // Edit on an empty dataset inserts.
  void Edit();
  void Insert();
  void Append();
  // REQUIRES: edit or insert state ("Dataset not in edit or insert mode").
  // Required fields must have values ("Field '%s' must have a value").
  void Post();
  // Drops the pending change; nothing outside edit and insert.
  void Cancel();
  // Deletes the current record ("Cannot perform this operation on an empty
  // dataset" when there is none); in insert state it cancels.
  void Delete();
  // A new record with these values (one per field from the first; Null
  // leaves a field empty), stored through InternalAddRecord.
  void InsertRecord(const std::vector<Variant>& values);
  void AppendRecord(const std::vector<Variant>& values);
  // Posts or cancels a pending change.
  void CheckBrowseMode();

  // --- Fields
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  const TFieldDefs& FieldDefs() const { return fieldDefs_; }
  TFields& Fields() { return fields_; }
  const TFields& Fields() const { return fields_; }
  int32_t FieldCount() const { return fields_.Count(); }
  TField* FindField(std::string_view name) const { return fields_.FindField(name); }
  TField& FieldByName(std::string_view name) const { return fields_.FieldByName(name); }
  // The value of one field, or an array of the values of fields separated by
  // ";".
  Variant FieldValues(std::string_view fieldNames) const;
  void SetFieldValues(std::string_view fieldNames, const Variant& value);
  // The field class for a data type; null for a type no class holds
  // ("Field '%s' is of an unknown type" when a field of it is made).
  virtual const TClassInfo* GetFieldClass(TFieldType fieldType) const;

  // --- Search. Both match the fields named in `keyFields` (separated by
  // ";") against `keyValues` (one value, or an array of one value per
  // field): case-insensitively for strings with loCaseInsensitive, on a
  // leading part with loPartialKey. Unknown fields raise "Field '%s' not
  // found".
  // Locate makes the first match current (with the scroll events) and gives
  // true; otherwise the current record stays.
  virtual bool Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options);
  // The values of `resultFields` in the first record matching exactly; Null
  // when none does. The current record stays.
  virtual Variant Lookup(std::string_view keyFields, const Variant& keyValues, std::string_view resultFields);

  // --- Filtering: with Filtered on, records for which OnFilterRecord
  // answers false are not shown. The descendant's fetch asks FilterRecord.
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value);
  void SetOnFilterRecord(TFilterRecordEvent handler);

  // --- Record values, for TField. GetFieldData gives false when the field
  // has no value in the active buffer (no record, or null).
  virtual bool GetFieldData(const TField& field, Variant& value) const = 0;
  // A shortcut for the integer readers of a field whose stored value is an
  // integer: true with the value in the active buffer, false when the
  // caller has to read through GetFieldData (another type, a new or no
  // record, a field class that shapes its own value). Scans and copies read
  // every integer of every record: this saves a Variant on each.
  virtual bool GetFieldInteger(const TField&, int64_t&) const { return false; }
  // Stores the value that `source`, a field of another dataset, has in its
  // current record in `destination`, a field of this dataset, as
  // destination.SetValue(source.GetValue()) would, with the same events,
  // but without the Variant; answers false, having done nothing, where this
  // dataset takes no such shortcut (the caller then goes through the
  // Variant). Copies move every value of every record.
  virtual bool CopyFieldValue(TField&, const TField&) { return false; }
  // REQUIRES: a state that writes (edit, insert, or the calculation of
  // calculated fields).
  void SetFieldValue(TField& field, const Variant& value);
  // The buffer fields read and write in the current state: browse: the
  // active record (none when empty); edit and insert: the active record;
  // filter: the record under the filter; calculated fields: the record being
  // calculated; none otherwise.
  virtual TRecordBuffer* ActiveBuffer() const;

  // A stream over the value of a blob field, in the given mode; the base's
  // stream works on the field's value. A write stream stores the value when
  // it is freed. "Cannot access field '%s' in a filter" in filter state.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);

  // --- Events to what shows the data. While controls are disabled none is
  // sent; enabling them again sends one data-set change.
  virtual void DataEvent(TDataEvent event, TField* field);
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataEventHandler OnDataEvent;

 protected:
  void BeforeDestruction() override;

  // --- Cursor hooks.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Fills FieldDefs() from the cursor.
  virtual void InternalInitFieldDefs() = 0;
  // Puts the cursor before the first record / after the last.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  // Moves the cursor to the next or prior record, or re-reads the current
  // one, and fills `buffer` with it (flag bfCurrent). A failed fetch leaves
  // the buffer undefined; `doCheck` asks the descendant to raise instead of
  // answering grError.
  virtual TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) = 0;
  virtual std::unique_ptr<TRecordBuffer> AllocRecordBuffer() { return std::make_unique<TRecordBuffer>(); }
  // Puts the cursor on the record in `buffer` (a bfCurrent buffer).
  virtual void InternalSetToRecord(TRecordBuffer&) {}
  // Bookmarks: the bytes of the buffer's record, and the move to one.
  virtual TBookmark GetBookmarkData(const TRecordBuffer&) const { return {}; }
  virtual void InternalGotoBookmark(const TBookmark&) { DatabaseError("Record not found", this); }
  virtual TBookmarkFlag GetBookmarkFlag(const TRecordBuffer& buffer) const { return buffer.BookmarkFlag; }
  virtual void SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) { buffer.BookmarkFlag = flag; }
  void SetBookmarkSize(int32_t size) { bookmarkSize_ = size; }

  // --- Editing hooks. InternalInsert starts a new record (appended at the
  // end when `append`, else before the current record) in the active buffer;
  // InternalPost stores the active buffer; InternalAddRecord stores the
  // active buffer of InsertRecord/AppendRecord.
  virtual void InternalInitRecord(TRecordBuffer&) {}
  virtual void InternalEdit() {}
  virtual void InternalInsert(bool append) = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer& buffer, bool append);
  // Stores a converted value in the active buffer; the base sends the
  // field-change event afterwards.
  virtual void SetFieldData(TField& field, const Variant& value) = 0;
  virtual bool CanModify() const { return true; }

  // The field object for a definition, of GetFieldClass's class.
  virtual TField* CreateField(const TFieldDef& def);

  // For the descendant's fetch: whether the record in `buffer` passes the
  // filter (runs OnFilterRecord in filter state).
  bool FilterRecord(TRecordBuffer& buffer);
  bool HasFilterHandler() const { return static_cast<bool>(onFilterRecord_); }
  // Fills the calculated fields of `buffer` (OnCalcFields in the calculated
  // fields' state).
  void GetCalcFields(TRecordBuffer& buffer);
  // Sets a temporary state for reading another buffer; returns the old one.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state) { state_ = state; }
  // For its life, the dataset reads `buffer` in a temporary state (filter or
  // calculated fields) through `slot`; the state and the buffer it replaced
  // come back at its end, also when an exception ends it.
  class TempBufferScope {
   public:
    TempBufferScope(TDataSet& dataSet, TDataSetState state, TRecordBuffer*& slot, TRecordBuffer& buffer)
        : dataSet_(dataSet),
          savedState_(dataSet.SetTempState(state)),
          slot_(slot),
          savedBuffer_(std::exchange(slot, &buffer)) {}
    ~TempBufferScope() {
      slot_ = savedBuffer_;
      dataSet_.RestoreState(savedState_);
    }
    TempBufferScope(const TempBufferScope&) = delete;
    TempBufferScope& operator=(const TempBufferScope&) = delete;

   private:
    TDataSet& dataSet_;
    const TDataSetState savedState_;
    TRecordBuffer*& slot_;
    TRecordBuffer* const savedBuffer_;
  };

  void CheckActive() const;
  // Puts the cursor back on the active record when it moved.
  void UpdateCursorPos();
  // Drops the active record (nothing fetched).
  void ClearBuffers();

 private:
  bool BeingDestroyed() const { return ComponentState().Contains(csDestroying); }
  void CheckCanModify() const;
  void CheckRequiredFields() const;
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  void SetState(TDataSetState state);
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  // Moves to the next (gmNext) or prior (gmPrior) record; false at the end,
  // where the flags stay as they were.
  bool GetAdjacentRecord(TGetMode mode);
  bool FetchInto(TRecordBuffer& buffer, TGetMode mode);
  void ActivateFetched();
  void BeginInsertAppend(bool append);
  void AddRecord(const std::vector<Variant>& values, bool append);
  std::vector<TField*> KeyFields(std::string_view keyFields) const;
  bool RecordMatches(const std::vector<TField*>& fields, const Variant& keyValues,
                     TLocateOptions options) const;
  // Walks the records from the first under the filter state until one
  // matches; leaves it in the spare buffer.
  bool FindMatch(const std::vector<TField*>& fields, const Variant& keyValues, TLocateOptions options,
                 const std::function<void()>& onFound);
  void InitRecord(TRecordBuffer& buffer, TBookmarkFlag flag);
  void ReturnToBrowse();

  TFieldDefs fieldDefs_;
  TFields fields_;
  bool defaultFields_ = false;
  TDataSetState state_ = dsInactive;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  std::unique_ptr<TRecordBuffer> active_;
  std::unique_ptr<TRecordBuffer> spare_;
  TRecordBuffer* filterBuffer_ = nullptr;
  TRecordBuffer* calcBuffer_ = nullptr;
  int32_t recordCount_ = 0;  // buffers holding a record: 0 or 1
  bool cursorOnActive_ = false;
  int32_t bookmarkSize_ = 0;
  int32_t calcFieldCount_ = 0;
  bool filtered_ = false;
  TFilterRecordEvent onFilterRecord_;
  int32_t disableCount_ = 0;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
};

}  // namespace qx
