// The abstract dataset: a cursor over records with typed fields, navigation,
// editing and search, as the platform's dataset gave it to the drivers, the
// table copier and the dataset links.
//
// A concrete dataset (a UDB table, a memory table, a query result) derives
// from TDataSet and implements the protected hooks: opening and closing the
// cursor, describing the fields, fetching the next, prior or current record,
// and editing. The base keeps the state (inactive, browse, edit, insert), the
// begin- and end-of-file flags and the fields, and checks every operation
// against the state. The dataset keeps one current record; a field reads and
// writes the current record through the dataset.
//
// Field types keep the platform's numbers, which appear in stored field
// definitions and messages. A dataset and its fields belong to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"
#include "platform/Sets.h"
#include "platform/Variant.h"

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

// The platform's dataset error. Messages about a named component start with
// its name and ": ".
QX_DECLARE_EXCEPTION(EDatabaseError, Exception);
[[noreturn]] void DatabaseError(std::string_view message, const TComponent* component = nullptr);

class TDataSet;

// The description of one field of a dataset.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t FieldNo = 0;  // 1-based position
  bool Required = false;
};

class TFieldDefs {
 public:
  // Appends a definition; its FieldNo is its position from 1.
  TFieldDef& Add(std::string name, TFieldType dataType, int32_t size = 0, bool required = false);
  void Clear() { defs_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(defs_.size()); }
  const TFieldDef& Items(int32_t index) const { return defs_.at(static_cast<size_t>(index)); }
  // The definition of that name (ASCII case ignored), or null.
  const TFieldDef* Find(std::string_view name) const;

 private:
  std::vector<TFieldDef> defs_;
};

// One field of a dataset: reads and writes its value in the dataset's
// current record. A field without a value is Null; the typed readers give 0,
// "" or false for it.
class TField : public TPersistent {
  QX_DECLARE_CLASS()

  TField(TDataSet& dataSet, const TFieldDef& def);

  TDataSet& DataSet() const { return *dataSet_; }
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return dataType_; }
  int32_t Size() const { return size_; }
  int32_t FieldNo() const { return fieldNo_; }
  bool Required() const { return required_; }
  // Position in the dataset's field list.
  int32_t Index() const;

  virtual Variant GetValue() const;
  // Stores the value converted to the field's type (Null stays Null).
  // REQUIRES: the dataset is in edit or insert state ("Dataset not in edit
  // or insert mode" otherwise).
  virtual void SetValue(const Variant& value);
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
  void SetAsInteger(int32_t value) { SetValue(value); }
  void SetAsLargeInt(int64_t value) { SetValue(value); }
  void SetAsFloat(double value) { SetValue(value); }
  void SetAsBoolean(bool value) { SetValue(value); }
  void SetAsDateTime(TDateTime value) { SetValue(Variant::FromDate(value)); }

  bool IsStringField() const;
  bool IsBinaryField() const;

 protected:
  // The value in the form this field keeps.
  virtual Variant ConvertValue(const Variant& value) const;

 private:
  TDataSet* dataSet_;
  std::string name_;
  TFieldType dataType_;
  int32_t size_;
  int32_t fieldNo_;
  bool required_;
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

class TDataSet : public TComponent {
  QX_DECLARE_CLASS()

  explicit TDataSet(TComponent* owner);

  // --- State
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  // Opens the cursor, describes and creates the fields when there are none,
  // and goes to the first record.
  void Open();
  // Drops a pending edit, closes the cursor and frees the fields made at
  // open.
  void Close();
  TDataSetState State() const { return state_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return bof_ && eof_ && state_ != dsInsert; }
  bool Modified() const { return modified_; }

  // --- Navigation. Each posts a pending change first (or cancels it when
  // nothing was changed). Operations on a closed dataset raise
  // "Cannot perform this operation on a closed dataset".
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

  // --- Editing
  // Edit on an empty dataset inserts.
  void Edit();
  void Insert();
  void Append();
  // REQUIRES: edit or insert state ("Dataset not in edit or insert mode").
  void Post();
  // Drops the pending change; nothing outside edit and insert.
  void Cancel();
  // Deletes the current record ("Cannot perform this operation on an empty
  // dataset" when there is none); in insert state it cancels.
  void Delete();

  // --- Fields
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  TFields& Fields() { return fields_; }
  int32_t FieldCount() const { return fields_.Count(); }
  TField* FindField(std::string_view name) const { return fields_.FindField(name); }
  TField& FieldByName(std::string_view name) const { return fields_.FieldByName(name); }

  // Moves to the first record whose fields named in `keyFields` (separated
  // by ";") match `keyValues` (one value, or an array of one value per
  // field): case-insensitively for strings with loCaseInsensitive, on a
  // leading part with loPartialKey. True when found; otherwise the current
  // record stays. Unknown fields raise "Field '%s' not found".
  virtual bool Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options);

  // --- Record values, for TField. GetFieldData gives false when the field
  // has no value in the current record (no record, or null).
  virtual bool GetFieldData(const TField& field, Variant& value) const = 0;
  // REQUIRES: edit or insert state.
  void SetFieldValue(TField& field, const Variant& value);

 protected:
  void BeforeDestruction() override;

  // Cursor hooks.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  // Fills FieldDefs() from the cursor.
  virtual void InternalInitFieldDefs() = 0;
  // Puts the cursor before the first record / after the last.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  // Moves the cursor to the next or prior record, or re-reads the current
  // one, and makes it the current record.
  virtual TGetResult GetRecord(TGetMode mode) = 0;
  // Editing hooks; InternalInsert starts a new record (appended at the end
  // when `append`, else before the current record).
  virtual void InternalEdit() {}
  virtual void InternalInsert(bool append) = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void SetFieldData(TField& field, const Variant& value) = 0;
  virtual bool CanModify() const { return true; }

  // The field object for a definition; descendants choose field classes.
  virtual TField* CreateField(const TFieldDef& def);

  void CheckActive() const;
  // Posts or cancels a pending change.
  void CheckBrowseMode();
  // Re-reads the current record after the cursor moved or the record
  // changed, falling back to its neighbours when it is gone.
  void Resync();

 private:
  void CheckCanModify() const;
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  bool RecordMatches(const std::vector<TField*>& fields, const Variant& keyValues,
                     TLocateOptions options) const;

  TFieldDefs fieldDefs_;
  TFields fields_;
  bool defaultFields_ = false;
  TDataSetState state_ = dsInactive;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
};

}  // namespace qx
