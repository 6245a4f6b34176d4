#include "DB.h"

#include <algorithm>

#include "platform/StrUtils.h"

namespace qx {

void DatabaseError(std::string_view message, const TComponent* component) {
  if (component && !component->Name().empty())
    throw EDatabaseError("%s: %s", {component->Name(), std::string(message)});
  throw EDatabaseError(std::string(message));
}

// ---------------------------------------------------------------------------
// TFieldDefs

TFieldDef& TFieldDefs::Add(std::string name, TFieldType dataType, int32_t size, bool required) {
  const int32_t fieldNo = Count() + 1;
  return defs_.emplace_back(TFieldDef{std::move(name), dataType, size, fieldNo, required});
}

const TFieldDef* TFieldDefs::Find(std::string_view name) const {
  for (const TFieldDef& def : defs_)
    if (SameText(def.Name, name)) return &def;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TField

const TClassInfo& TField::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TField>("TField", TPersistent::StaticClassInfo()));
  return info;
}

TField::TField(TDataSet& dataSet, const TFieldDef& def)
    : dataSet_(&dataSet),
      name_(def.Name),
      dataType_(def.DataType),
      size_(def.Size),
      fieldNo_(def.FieldNo),
      required_(def.Required) {}

int32_t TField::Index() const { return dataSet_->Fields().IndexOf(this); }

Variant TField::GetValue() const {
  Variant value;
  if (!dataSet_->GetFieldData(*this, value)) return Variant::Null();
  return value;
}

void TField::SetValue(const Variant& value) { dataSet_->SetFieldValue(*this, ConvertValue(value)); }

bool TField::IsStringField() const {
  switch (dataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftMemo: case ftFmtMemo: case ftGuid: return true;
    default: return false;
  }
}

bool TField::IsBinaryField() const {
  switch (dataType_) {
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob:
      return true;
    default:
      return false;
  }
}

Variant TField::ConvertValue(const Variant& value) const {
  if (value.IsNull() || value.IsEmpty()) return Variant::Null();
  switch (dataType_) {
    case ftWideString: return value.AsWideString();
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: return value.AsInteger();
    case ftLargeint: return value.AsInt64();
    case ftBoolean: return value.AsBoolean();
    case ftFloat: case ftCurrency: return value.AsFloat();
    case ftBCD: case ftFMTBcd: return value.AsCurrency();
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: return Variant::FromDate(value.AsDateTime());
    default: break;
  }
  if (IsStringField()) return value.AsString();
  if (IsBinaryField())
    return value.VarType() == (varArray | varByte) ? value : Variant::ByteArray(value.AsString());
  return value;
}

std::string TField::AsString() const {
  const Variant v = GetValue();
  if (v.VarType() == (varArray | varByte)) return v.Bytes();
  return VarToStr(v);
}

std::u16string TField::AsWideString() const { return AnsiToWide(AsString()); }
int32_t TField::AsInteger() const { return IsNull() ? 0 : GetValue().AsInteger(); }
int64_t TField::AsLargeInt() const { return IsNull() ? 0 : GetValue().AsInt64(); }
double TField::AsFloat() const { return IsNull() ? 0 : GetValue().AsFloat(); }
bool TField::AsBoolean() const { return IsNull() ? false : GetValue().AsBoolean(); }
TDateTime TField::AsDateTime() const { return IsNull() ? 0 : GetValue().AsDateTime(); }
Currency TField::AsCurrency() const { return IsNull() ? Currency{} : GetValue().AsCurrency(); }

// ---------------------------------------------------------------------------
// TFields

TField& TFields::operator[](int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (%d)", {index});
  return *fields_[static_cast<size_t>(index)];
}

TField* TFields::FindField(std::string_view name) const {
  for (TField* field : fields_)
    if (SameText(field->FieldName(), name)) return field;
  return nullptr;
}

TField& TFields::FieldByName(std::string_view name) const {
  if (TField* field = FindField(name)) return *field;
  DatabaseError("Field '" + std::string(name) + "' not found", &dataSet_);
}

int32_t TFields::IndexOf(const TField* field) const {
  const auto at = std::find(fields_.begin(), fields_.end(), field);
  return at == fields_.end() ? -1 : static_cast<int32_t>(at - fields_.begin());
}

void TFields::Clear() {
  for (TField* field : fields_) field->Free();
  fields_.clear();
}

// ---------------------------------------------------------------------------
// TDataSet

const TClassInfo& TDataSet::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDataSet>("TDataSet", TComponent::StaticClassInfo()));
  return info;
}

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fields_(*this) {}

void TDataSet::BeforeDestruction() {
  // Closing here, while the descendant is whole, runs its own close.
  Close();
  fields_.Clear();
  TComponent::BeforeDestruction();
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (modified_) Post();
  else Cancel();
}

TField* TDataSet::CreateField(const TFieldDef& def) { return new TField(*this, def); }

void TDataSet::Open() {
  if (Active()) return;
  state_ = dsOpening;
  try {
    InternalOpen();
    if (fields_.Count() == 0) {
      if (fieldDefs_.Count() == 0) InternalInitFieldDefs();
      for (int32_t i = 0; i < fieldDefs_.Count(); ++i) fields_.Add(CreateField(fieldDefs_.Items(i)));
      defaultFields_ = true;
    }
  } catch (...) {
    state_ = dsInactive;
    throw;
  }
  state_ = dsBrowse;
  modified_ = false;
  First();
}

void TDataSet::Close() {
  if (!Active()) return;
  if (state_ == dsEdit || state_ == dsInsert) InternalCancel();
  state_ = dsInactive;
  modified_ = false;
  SetBofEof(true, true);
  InternalClose();
  if (defaultFields_) {
    fields_.Clear();
    defaultFields_ = false;
  }
}

void TDataSet::First() {
  CheckBrowseMode();
  InternalFirst();
  if (GetRecord(gmNext) == grOK) SetBofEof(true, false);
  else SetBofEof(true, true);
}

void TDataSet::Last() {
  CheckBrowseMode();
  InternalLast();
  if (GetRecord(gmPrior) == grOK) SetBofEof(false, true);
  else SetBofEof(true, true);
}

void TDataSet::Next() {
  CheckBrowseMode();
  if (eof_) return;
  if (GetRecord(gmNext) == grOK) bof_ = false;
  else eof_ = true;
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  if (GetRecord(gmPrior) == grOK) eof_ = false;
  else bof_ = true;
}

int32_t TDataSet::MoveBy(int32_t distance) {
  int32_t moved = 0;
  for (; distance > 0 && !eof_; --distance) {
    Next();
    if (!eof_) ++moved;
  }
  for (; distance < 0 && !bof_; ++distance) {
    Prior();
    if (!bof_) --moved;
  }
  return moved;
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  if (IsEmpty()) return Insert();
  CheckBrowseMode();
  CheckCanModify();
  InternalEdit();
  state_ = dsEdit;
  modified_ = false;
}

void TDataSet::Insert() {
  CheckBrowseMode();
  CheckCanModify();
  InternalInsert(false);
  state_ = dsInsert;
  modified_ = false;
  SetBofEof(false, false);
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  InternalInsert(true);
  state_ = dsInsert;
  modified_ = false;
  SetBofEof(false, true);
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
  InternalPost();
  state_ = dsBrowse;
  modified_ = false;
  Resync();
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  InternalCancel();
  state_ = dsBrowse;
  modified_ = false;
  Resync();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == dsInsert) return Cancel();
  if (IsEmpty()) DatabaseError("Cannot perform this operation on an empty dataset", this);
  CheckCanModify();
  if (state_ == dsEdit) InternalCancel();
  InternalDelete();
  state_ = dsBrowse;
  modified_ = false;
  Resync();
}

void TDataSet::Resync() {
  if (GetRecord(gmCurrent) == grOK) return SetBofEof(false, false);
  // The record is gone (deleted, or a cancelled append): its neighbour
  // before, else after, becomes current.
  if (GetRecord(gmPrior) == grOK) return SetBofEof(false, true);
  if (GetRecord(gmNext) == grOK) return SetBofEof(true, false);
  SetBofEof(true, true);
}

void TDataSet::SetFieldValue(TField& field, const Variant& value) {
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
  SetFieldData(field, value);
  modified_ = true;
}

bool TDataSet::Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  CheckBrowseMode();
  std::vector<TField*> fields;
  size_t start = 0;
  while (start <= keyFields.size()) {
    const size_t end = std::min(keyFields.find(';', start), keyFields.size());
    const std::string name = Trim(keyFields.substr(start, end - start));
    if (!name.empty()) fields.push_back(&FieldByName(name));
    start = end + 1;
  }
  if (fields.empty()) return false;
  const int32_t saved = RecNo();
  for (First(); !eof_; Next())
    if (RecordMatches(fields, keyValues, options)) return true;
  if (saved > 0) SetRecNo(saved);
  return false;
}

bool TDataSet::RecordMatches(const std::vector<TField*>& fields, const Variant& keyValues,
                             TLocateOptions options) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    const Variant key = fields.size() == 1 ? keyValues : keyValues.Element(static_cast<int32_t>(i));
    const Variant value = field.GetValue();
    if (key.IsNull() || value.IsNull()) {
      if (key.IsNull() != value.IsNull()) return false;
      continue;
    }
    if (field.IsStringField()) {
      std::string text = VarToStr(value);
      std::string wanted = VarToStr(key);
      if (options.Contains(loCaseInsensitive)) {
        text = UpperCase(text);
        wanted = UpperCase(wanted);
      }
      if (options.Contains(loPartialKey) ? text.compare(0, wanted.size(), wanted) != 0 : text != wanted)
        return false;
    } else if (field.IsBinaryField()) {
      if (field.AsString() != key.AsString()) return false;
    } else if (value.VarType() == varDouble || value.VarType() == varDate || value.VarType() == varSingle) {
      if (value.AsFloat() != key.AsFloat()) return false;
    } else if (value.VarType() == varCurrency) {
      if (value.AsCurrency().scaled != key.AsCurrency().scaled) return false;
    } else if (value.VarType() == varBoolean) {
      if (value.AsBoolean() != key.AsBoolean()) return false;
    } else if (value.AsInt64() != key.AsInt64()) {
      return false;
    }
  }
  return true;
}

}  // namespace qx
