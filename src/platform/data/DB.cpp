/*
 * Implements the generic dataset cursor. TDataSet keeps an active record buffer and a spare one,
 * fetches into the spare through GetRecord, and swaps the two on success. Around that it drives
 * the Internal* hooks a descendant supplies for real storage. The state (browse, edit, insert, or
 * the temporary filter and calc-field states) decides which buffer ActiveBuffer returns, which
 * writes SetFieldValue accepts and which events fire. Open must come before navigation, editing or
 * search. Each edit ends through Post, Cancel or AddRecord in ReturnToBrowse, which resyncs the
 * active record. Field and index lists and ';'-separated name splitting back this with
 * case-insensitive lookup.
 */
#include "DB.h"

#include <algorithm>
#include <utility>

#include "DBBlobStream.h"
#include "DBFields.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {

// Always throws. When the component has a name it prefixes the message, so a component named
// Orders gives "Orders: message".
void DatabaseError(std::string_view message, const TComponent* component) {
  if (component && !component->Name().empty())
    throw EDatabaseError("%s: %s", {component->Name(), std::string(message)});
  throw EDatabaseError(std::string(message));
}

// Splits on ';', trims each piece and drops empty ones: "A; B;;C" gives A, B, C. Looping while
// start <= size visits the trailing piece, and "" yields an empty vector.
std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start <= names.size()) {
    // find gives npos when no ';' remains; min clamps that to the end of the text.
    const size_t end = std::min(names.find(';', start), names.size());
    std::string name = Trim(names.substr(start, end - start));
    if (!name.empty()) result.push_back(std::move(name));
    start = end + 1;
  }
  return result;
}

// ---------------------------------------------------------------------------
// TFieldDefs, TIndexDefs

TFieldDef& TFieldDefs::Add(std::string name, TFieldType dataType, int32_t size, bool required) {
  // Field numbers are 1-based and follow insertion order: the third definition added gets 3.
  const int32_t fieldNo = Count() + 1;
  return defs_.emplace_back(TFieldDef{std::move(name), dataType, size, fieldNo, required});
}

int32_t TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < defs_.size(); ++i)
    if (SameText(defs_[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

const TFieldDef* TFieldDefs::FindDef(std::string_view name) const {
  const int32_t index = IndexOf(name);
  return index < 0 ? nullptr : &defs_[static_cast<size_t>(index)];
}

const TFieldDef& TFieldDefs::Find(std::string_view name) const {
  if (const TFieldDef* def = FindDef(name)) return *def;
  // DatabaseError always throws, so control never falls off the end here.
  DatabaseError(Format("Field '%s' not found", {std::string(name)}));
}

TIndexDef& TIndexDefs::Add(std::string name, std::string fields, TIndexOptions options) {
  return defs_.emplace_back(TIndexDef{std::move(name), std::move(fields), options});
}

int32_t TIndexDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < defs_.size(); ++i)
    if (SameText(defs_[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
  const int32_t index = IndexOf(name);
  if (index < 0) DatabaseError(Format("Index '%s' not found", {std::string(name)}));
  return defs_[static_cast<size_t>(index)];
}

// Matches an index whose field list begins with the wanted names, ignoring case: "a;b" matches an
// index on "A;B;C" but not one on "B;A". The case-insensitive option must equal the argument
// exactly. The first such index in list order wins.
const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  for (const TIndexDef& def : defs_) {
    if (def.Options.Contains(ixCaseInsensitive) != caseInsensitive) continue;
    const std::vector<std::string> own = SplitFieldNames(def.Fields);
    if (own.size() >= wanted.size() &&
        std::equal(wanted.begin(), wanted.end(), own.begin(),
                   [](const std::string& a, const std::string& b) { return SameText(a, b); }))
      return &def;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// TFields

TField& TFields::operator[](int32_t index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (%d)", {index});
  return *fields_[static_cast<size_t>(index)];
}

// Linear search that ignores case; the first field with the name wins.
TField* TFields::FindField(std::string_view name) const {
  for (TField* field : fields_)
    if (SameText(field->FieldName(), name)) return field;
  return nullptr;
}

TField& TFields::FieldByName(std::string_view name) const {
  if (TField* field = FindField(name)) return *field;
  // Names the owning dataset in the message through the back reference given at construction.
  DatabaseError("Field '" + std::string(name) + "' not found", &dataSet_);
}

int32_t TFields::IndexOf(const TField* field) const {
  const auto at = std::find(fields_.begin(), fields_.end(), field);
  return at == fields_.end() ? -1 : static_cast<int32_t>(at - fields_.begin());
}

// The list frees every field it holds, so fields must not be freed elsewhere after Clear.
void TFields::Clear() {
  for (TField* field : fields_) field->Free();
  fields_.clear();
}

// ---------------------------------------------------------------------------
// TDataSet: opening and closing

const TClassInfo& TDataSet::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDataSet>("TDataSet", TComponent::StaticClassInfo()));
  return info;
}

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fields_(*this) {}

void TDataSet::BeforeDestruction() {
  // Closing here, while the descendant is whole, runs its own close; the
  // close events are not sent to a dataset that is going away.
  Destroying();
  // Destroying() comes first, so BeingDestroyed() is already true when Close decides whether to
  // fire its events.
  Close();
  // Also frees fields that were added before opening, not only the default ones Close would free.
  fields_.Clear();
  TComponent::BeforeDestruction();
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

const TClassInfo* TDataSet::GetFieldClass(TFieldType fieldType) const { return DefaultFieldClass(fieldType); }

TField* TDataSet::CreateField(const TFieldDef& def) {
  const TClassInfo* fieldClass = GetFieldClass(def.DataType);
  if (!fieldClass) DatabaseError(Format("Field '%s' is of an unknown type", {def.Name}), this);
  // Each field class is built through its factory taking the dataset and the definition.
  auto* field = static_cast<TField*>(fieldClass->Create<TDataSet*, const TFieldDef*>(this, &def));
  try {
    field->CheckTypeSize(def.Size);
  } catch (...) {
    // A field whose size check fails is freed before the error goes on, so it is not leaked.
    field->Free();
    throw;
  }
  return field;
}

void TDataSet::Open() {
  // Opening an open dataset does nothing and fires no events.
  if (Active()) return;
  Fire(BeforeOpen);
  state_ = dsOpening;
  try {
    InternalOpen();
    // Default fields are made only when none exist. defaultFields_ marks them so Close, or a
    // failed open, frees them again.
    if (fields_.Count() == 0) {
      if (fieldDefs_.Count() == 0) InternalInitFieldDefs();
      defaultFields_ = true;
      for (int32_t i = 0; i < fieldDefs_.Count(); ++i) fields_.Add(CreateField(fieldDefs_.Items(i)));
    }
    // Counting calculated fields lets GetCalcFields and InitRecord skip calc-value work when there
    // are none.
    calcFieldCount_ = 0;
    for (int32_t i = 0; i < fields_.Count(); ++i)
      if (fields_[i].Calculated()) ++calcFieldCount_;
    // The two buffers are allocated only after the field list is final.
    active_ = AllocRecordBuffer();
    spare_ = AllocRecordBuffer();
  } catch (...) {
    // Undoes a partial open: the cursor is closed if it got opened, and default fields are
    // dropped.
    state_ = dsInactive;
    if (IsCursorOpen()) InternalClose();
    if (defaultFields_) fields_.Clear();
    defaultFields_ = false;
    throw;
  }
  // ClearBuffers sets both bof and eof; InternalFirst then places the cursor before the first
  // record, and the gmNext fetch clears eof if a record exists. On an empty dataset eof stays
  // true.
  SetState(dsBrowse);
  ClearBuffers();
  InternalFirst();
  GetAdjacentRecord(gmNext);
  bof_ = true;
  Fire(AfterOpen);
  // AfterScroll fires only when a first record was actually fetched.
  if (!IsEmpty()) Fire(AfterScroll);
}

void TDataSet::Close() {
  if (!Active()) return;
  if (!BeingDestroyed()) Fire(BeforeClose);
  // A pending edit or insert is discarded, not posted.
  if (state_ == dsEdit || state_ == dsInsert) InternalCancel();
  SetState(dsInactive);
  ClearBuffers();
  InternalClose();
  // The buffers are released only after InternalClose, which may still use them.
  active_.reset();
  spare_.reset();
  if (defaultFields_) {
    fields_.Clear();
    defaultFields_ = false;
  }
  if (!BeingDestroyed()) Fire(AfterClose);
}

void TDataSet::SetState(TDataSetState state) {
  // Setting the current state again changes nothing: modified_ is kept and no event is sent.
  if (state_ == state) return;
  state_ = state;
  modified_ = false;
  DataEvent(deUpdateState, nullptr);
}

// Switches without events or resetting modified_, and returns the old state so the caller can put
// it back.
TDataSetState TDataSet::SetTempState(TDataSetState state) { return std::exchange(state_, state); }

// ---------------------------------------------------------------------------
// Record buffers and the fetch step

TRecordBuffer* TDataSet::ActiveBuffer() const {
  switch (state_) {
    // In browse with no fetched record there is no buffer, so field reads see null; the filter and
    // calc states point at the record being evaluated.
    case dsBrowse: return recordCount_ > 0 ? active_.get() : nullptr;
    case dsEdit: case dsInsert: return active_.get();
    case dsFilter: return filterBuffer_;
    case dsCalcFields: return calcBuffer_;
    default: return nullptr;
  }
}

void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  cursorOnActive_ = false;
  SetBofEof(true, true);
}

// Moves the storage cursor back onto the shown record only when it may have wandered off and the
// record is a real one (bfCurrent), not an inserted or appended one.
void TDataSet::UpdateCursorPos() {
  if (cursorOnActive_ || recordCount_ == 0 || GetBookmarkFlag(*active_) != bfCurrent) return;
  InternalSetToRecord(*active_);
  cursorOnActive_ = true;
}

bool TDataSet::FetchInto(TRecordBuffer& buffer, TGetMode mode) {
  if (GetRecord(buffer, mode, true) != grOK) return false;
  // Calculated fields are computed only for a record that was actually fetched.
  GetCalcFields(buffer);
  return true;
}

void TDataSet::ActivateFetched() {
  // Swapping, not copying, makes the fetched record active and leaves the old one as the spare for
  // the next fetch.
  std::swap(active_, spare_);
  recordCount_ = 1;
  cursorOnActive_ = true;
}

bool TDataSet::GetAdjacentRecord(TGetMode mode) {
  if (recordCount_ > 0) UpdateCursorPos();
  if (!FetchInto(*spare_, mode)) {
    // On failure the shown record stays, but the storage cursor may have moved, so it is marked as
    // off the active record.
    CursorPosChanged();
    return false;
  }
  ActivateFetched();
  (mode == gmNext ? eof_ : bof_) = false;
  return true;
}

void TDataSet::Resync(TResyncMode mode) {
  // An exact resync requires the record under the cursor and throws if it is gone. Otherwise the
  // fallback order is current, then prior, then next, then an empty buffer.
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (!FetchInto(*spare_, gmCurrent)) DatabaseError("Record not found", this);
    ActivateFetched();
    SetBofEof(false, false);
  } else if (FetchInto(*spare_, gmCurrent)) {
    ActivateFetched();
    SetBofEof(false, false);
  } else if (FetchInto(*spare_, gmPrior)) {
    // The record is gone (deleted, or a cancelled append): its neighbour
    // before, else after, becomes current.
    ActivateFetched();
    // A prior neighbour was found because nothing follows it, so eof is set; a next neighbour
    // found sets bof instead.
    SetBofEof(false, true);
  } else if (FetchInto(*spare_, gmNext)) {
    ActivateFetched();
    SetBofEof(true, false);
  } else {
    ClearBuffers();
  }
  DataEvent(deDataSetChange, nullptr);
}

bool TDataSet::FilterRecord(TRecordBuffer& buffer) {
  // With filtering off or no handler, every record is accepted.
  if (!filtered_ || !onFilterRecord_) return true;
  // The scope points filterBuffer_ at the candidate and switches to dsFilter so field reads inside
  // the handler see that record.
  const TempBufferScope scope(*this, dsFilter, filterBuffer_, buffer);
  bool accept = true;
  onFilterRecord_(*this, accept);
  return accept;
}

void TDataSet::GetCalcFields(TRecordBuffer& buffer) {
  if (calcFieldCount_ == 0) return;
  // Calc values are sized to the whole field list, indexed by field index, and reset to null
  // before the handler runs; with no handler they stay null.
  buffer.CalcValues.assign(static_cast<size_t>(fields_.Count()), Variant::Null());
  if (!OnCalcFields) return;
  const TempBufferScope scope(*this, dsCalcFields, calcBuffer_, buffer);
  OnCalcFields(*this);
}

// ---------------------------------------------------------------------------
// Navigation

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // The event goes out first so controls can write pending values; the record is then posted if it
  // was modified and cancelled if not.
  DataEvent(deCheckBrowseMode, nullptr);
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (modified_) Post();
  else Cancel();
}

void TDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ClearBuffers();
  InternalFirst();
  GetAdjacentRecord(gmNext);
  // bof is forced true even when the fetch failed; an empty dataset ends with both flags set.
  bof_ = true;
  DataEvent(deDataSetChange, nullptr);
  Fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ClearBuffers();
  InternalLast();
  GetAdjacentRecord(gmPrior);
  eof_ = true;
  DataEvent(deDataSetChange, nullptr);
  Fire(AfterScroll);
}

void TDataSet::Next() { MoveBy(1); }
void TDataSet::Prior() { MoveBy(-1); }

int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  Fire(BeforeScroll);
  // Skips fetching when already at the end in the requested direction. For example, MoveBy(3) with
  // two records left moves 2, sets eof and returns 2; moves backward return negative counts. A
  // distance of 0 still fires both scroll events but no DataEvent.
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    SetBofEof(false, false);
    for (; distance > 0; --distance, ++moved)
      if (!GetAdjacentRecord(gmNext)) {
        eof_ = true;
        break;
      }
    for (; distance < 0; ++distance, --moved)
      if (!GetAdjacentRecord(gmPrior)) {
        bof_ = true;
        break;
      }
    DataEvent(deDataSetScroll, nullptr);
  }
  Fire(AfterScroll);
  return moved;
}

// ---------------------------------------------------------------------------
// Bookmarks

TBookmark TDataSet::GetBookmark() const {
  // An empty bookmark means there is no real current record: no fetched record, a new unposted
  // one, or a state other than browse, edit or insert.
  if ((state_ != dsBrowse && state_ != dsEdit && state_ != dsInsert) || recordCount_ == 0 ||
      GetBookmarkFlag(*active_) != bfCurrent)
    return {};
  return GetBookmarkData(*active_);
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  // An empty bookmark is ignored without any events.
  if (bookmark.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll);
  CursorPosChanged();
  InternalGotoBookmark(bookmark);
  Resync({rmExact, rmCenter});
  Fire(AfterScroll);
}

int32_t TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  // An empty bookmark sorts before a non-empty one, and two empty ones compare equal.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Editing

void TDataSet::InitRecord(TRecordBuffer& buffer, TBookmarkFlag flag) {
  InternalInitRecord(buffer);
  // Calc values get a slot per field only when calculated fields exist; otherwise the vector is
  // empty.
  buffer.CalcValues.assign(calcFieldCount_ > 0 ? static_cast<size_t>(fields_.Count()) : 0, Variant::Null());
  SetBookmarkFlag(buffer, flag);
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckActive();
  // Editing an empty dataset becomes an insert.
  if (IsEmpty()) return Insert();
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit);
  // The storage cursor must stand on the record before InternalEdit works on it.
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(*active_);
  SetState(dsEdit);
  DataEvent(deRecordChange, nullptr);
  Fire(AfterEdit);
}

void TDataSet::BeginInsertAppend(bool append) {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert);
  Fire(BeforeScroll);
  UpdateCursorPos();
  // The new record is built in the active buffer over the shown one. An appended record is flagged
  // bfEOF and an inserted one bfInserted, so UpdateCursorPos never tries to position on either.
  InitRecord(*active_, append ? bfEOF : bfInserted);
  InternalInsert(append);
  recordCount_ = 1;
  cursorOnActive_ = true;
}

void TDataSet::Insert() {
  BeginInsertAppend(false);
  SetState(dsInsert);
  SetBofEof(false, false);
  Fire(OnNewRecord);
  // Cleared after OnNewRecord, so defaults set by that handler do not count as changes; leaving an
  // untouched insert through CheckBrowseMode then cancels it rather than posting it.
  modified_ = false;
  DataEvent(deDataSetChange, nullptr);
  Fire(AfterInsert);
  Fire(AfterScroll);
}

void TDataSet::Append() {
  BeginInsertAppend(true);
  SetState(dsInsert);
  // An appended record sits past the last one, so eof is set.
  SetBofEof(false, true);
  Fire(OnNewRecord);
  modified_ = false;
  DataEvent(deDataSetChange, nullptr);
  Fire(AfterInsert);
  Fire(AfterScroll);
}

void TDataSet::InsertRecord(const std::vector<Variant>& values) { AddRecord(values, false); }
void TDataSet::AppendRecord(const std::vector<Variant>& values) { AddRecord(values, true); }

void TDataSet::InternalAddRecord(TRecordBuffer&, bool) { InternalPost(); }

void TDataSet::AddRecord(const std::vector<Variant>& values, bool append) {
  BeginInsertAppend(append);
  SetState(dsInsert);
  try {
    Fire(OnNewRecord);
    // Values beyond the field count are ignored; with fewer values the remaining fields keep what
    // OnNewRecord and InitRecord left.
    for (size_t i = 0; i < values.size() && i < static_cast<size_t>(fields_.Count()); ++i)
      fields_[static_cast<int32_t>(i)].SetValue(values[i]);
    Fire(BeforePost);
    CheckRequiredFields();
    InternalAddRecord(*active_, append);
  } catch (...) {
    // On any failure the insert is cancelled and the dataset returned to browse before the error
    // goes on, so it is never left in insert state.
    InternalCancel();
    ReturnToBrowse();
    throw;
  }
  ReturnToBrowse();
  Fire(AfterPost);
  Fire(AfterScroll);
}

void TDataSet::ReturnToBrowse() {
  SetState(dsBrowse);
  // An empty resync mode lets a deleted or cancelled record give way to a neighbour instead of
  // throwing.
  Resync({});
}

void TDataSet::CheckRequiredFields() const {
  for (int32_t i = 0; i < fields_.Count(); ++i) {
    const TField& field = fields_[i];
    // Read-only, calculated and lookup fields are skipped; only writable data fields can fail the
    // check.
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == fkData && field.IsNull())
      DatabaseError(Format("Field '%s' must have a value", {field.DisplayName()}));
  }
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
  // Controls write their pending values before BeforePost and the required-field check see the
  // record.
  DataEvent(deUpdateRecord, nullptr);
  Fire(BeforePost);
  CheckRequiredFields();
  UpdateCursorPos();
  InternalPost();
  ReturnToBrowse();
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  // Only cancelling an insert changes which record is shown, so only then do the scroll events
  // fire.
  const bool scrolls = state_ == dsInsert;
  Fire(BeforeCancel);
  if (scrolls) Fire(BeforeScroll);
  UpdateCursorPos();
  InternalCancel();
  ReturnToBrowse();
  Fire(AfterCancel);
  if (scrolls) Fire(AfterScroll);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record that was never posted is a cancel.
  if (state_ == dsInsert) return Cancel();
  if (recordCount_ == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
  CheckCanModify();
  Fire(BeforeDelete);
  Fire(BeforeScroll);
  // An open edit is discarded before the stored record is deleted.
  if (state_ == dsEdit) InternalCancel();
  UpdateCursorPos();
  InternalDelete();
  ReturnToBrowse();
  Fire(AfterDelete);
  Fire(AfterScroll);
}

// ---------------------------------------------------------------------------
// Field values and events

void TDataSet::SetFieldValue(TField& field, const Variant& value) {
  switch (state_) {
    // Writes are allowed only in editing states and in the temporary states where handlers fill in
    // values.
    case dsEdit: case dsInsert: case dsCalcFields: case dsFilter: case dsNewValue: case dsSetKey: break;
    default: DatabaseError("Dataset not in edit or insert mode", this);
  }
  if (field.Calculated()) {
    TRecordBuffer* buffer = ActiveBuffer();
    // A calculated field needs a buffer with a slot for it. When there are no calculated fields,
    // CalcValues is empty and the write is refused.
    if (!buffer || buffer->CalcValues.size() <= static_cast<size_t>(field.Index()))
      DatabaseError(Format("Field '%s' cannot be modified", {field.DisplayName()}));
    buffer->CalcValues[static_cast<size_t>(field.Index())] = value;
  } else {
    SetFieldData(field, value);
  }
  // Writes made while computing, filtering or setting new values send no deFieldChange, so they
  // neither set modified_ nor run OnChange.
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) DataEvent(deFieldChange, &field);
}

Variant TDataSet::FieldValues(std::string_view fieldNames) const {
  const std::vector<std::string> names = SplitFieldNames(fieldNames);
  // One name returns the plain value; several return an array in the order given.
  if (names.size() == 1) return FieldByName(names[0]).GetValue();
  std::vector<Variant> values;
  for (const std::string& name : names) values.push_back(FieldByName(name).GetValue());
  return Variant::ArrayOf(std::move(values));
}

void TDataSet::SetFieldValues(std::string_view fieldNames, const Variant& value) {
  const std::vector<std::string> names = SplitFieldNames(fieldNames);
  std::vector<TField*> fields;
  // Every name is resolved before any write, so an unknown name throws with no field changed.
  for (const std::string& name : names) fields.push_back(&FieldByName(name));
  if (fields.size() == 1) return fields[0]->SetValue(value);
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->SetValue(value.Element(static_cast<int32_t>(i)));
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // Blob streams are refused while a filter handler runs.
  if (state_ == dsFilter) DatabaseError(Format("Cannot access field '%s' in a filter", {field.DisplayName()}), this);
  return std::make_unique<TFieldValueBlobStream>(field, mode);
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  if (event == deFieldChange && field) {
    // Only data and internal-calc fields mark the record modified, and calculated values are
    // recomputed after each change during an edit or insert.
    if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) modified_ = true;
    if (calcFieldCount_ > 0 && (state_ == dsEdit || state_ == dsInsert)) GetCalcFields(*active_);
    if (field->OnChange) field->OnChange(*field);
  }
  // While the dataset is being destroyed, field-level handling above still runs but no
  // notification goes out.
  if (BeingDestroyed()) return;
  if (!ControlsDisabled()) {
    if (OnDataEvent) OnDataEvent(*this, event, field);
  } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
    enableEvent_ = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  // Calls nest; only the outermost one records the state and resets the pending event to
  // deDataSetChange.
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  // An unmatched call is ignored, and only the outermost enable sends anything: first a state
  // change if one happened, then the pending event if the dataset was open before and after.
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, nullptr);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, nullptr);
}

void TDataSet::SetFiltered(bool value) {
  if (value == filtered_) return;
  if (Active()) CheckBrowseMode();
  filtered_ = value;
  // Going back to the first record makes the new filter setting take effect on what is shown.
  if (Active()) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) CheckBrowseMode();
  onFilterRecord_ = std::move(handler);
  if (Active() && filtered_) First();
}

// ---------------------------------------------------------------------------
// Search

std::vector<TField*> TDataSet::KeyFields(std::string_view keyFields) const {
  std::vector<TField*> fields;
  // An unknown name throws through FieldByName.
  for (const std::string& name : SplitFieldNames(keyFields)) fields.push_back(&FieldByName(name));
  return fields;
}

bool TDataSet::FindMatch(const std::vector<TField*>& fields, const Variant& keyValues, TLocateOptions options,
                         const std::function<void()>& onFound) {
  // Scans from the start into the spare buffer under dsFilter, leaving the active record
  // untouched. onFound runs while the match is still in the filter buffer, so its field reads see
  // the matching record.
  CursorPosChanged();
  const TempBufferScope scope(*this, dsFilter, filterBuffer_, *spare_);
  bool found = false;
  InternalFirst();
  while (!found && GetRecord(*spare_, gmNext, true) == grOK) {
    GetCalcFields(*spare_);
    found = RecordMatches(fields, keyValues, options);
  }
  if (found && onFound) onFound();
  return found;
}

bool TDataSet::Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  CheckBrowseMode();
  const std::vector<TField*> fields = KeyFields(keyFields);
  if (fields.empty()) return false;
  Fire(BeforeScroll);
  // When nothing is found, the cursor is put back on the shown record and AfterScroll does not
  // fire, though BeforeScroll already did.
  if (!FindMatch(fields, keyValues, options, nullptr)) {
    UpdateCursorPos();
    return false;
  }
  // The cursor stands on the match: make it the active record.
  Resync({rmExact, rmCenter});
  Fire(AfterScroll);
  return true;
}

Variant TDataSet::Lookup(std::string_view keyFields, const Variant& keyValues, std::string_view resultFields) {
  CheckBrowseMode();
  const std::vector<TField*> fields = KeyFields(keyFields);
  const std::vector<TField*> results = KeyFields(resultFields);
  Variant result = Variant::Null();
  if (fields.empty()) return result;
  FindMatch(fields, keyValues, {}, [&] {
    if (results.size() == 1) {
      result = results[0]->GetValue();
      return;
    }
    std::vector<Variant> values;
    for (const TField* field : results) values.push_back(field->GetValue());
    result = Variant::ArrayOf(std::move(values));
  });
  // The shown record never changes; only the storage cursor is put back. The result stays null
  // when nothing matches or no key field is named.
  UpdateCursorPos();
  return result;
}

bool TDataSet::RecordMatches(const std::vector<TField*>& fields, const Variant& keyValues,
                             TLocateOptions options) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    // A single key field takes keyValues whole; several take element i of it.
    const Variant key = fields.size() == 1 ? keyValues : keyValues.Element(static_cast<int32_t>(i));
    const Variant value = field.GetValue();
    // Null matches only null.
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
      // With loPartialKey the key need only be a prefix: "Sm" matches "Smith". Case-insensitive
      // matching upper-cases both sides first.
      if (options.Contains(loPartialKey) ? text.compare(0, wanted.size(), wanted) != 0 : text != wanted)
        return false;
    } else if (field.IsBinaryField()) {
      if (field.AsString() != key.AsString()) return false;
    } else if (value.VarType() == varDouble || value.VarType() == varDate || value.VarType() == varSingle) {
      if (value.AsFloat() != key.AsFloat()) return false;
    } else if (value.VarType() == varCurrency) {
      // Currency values are compared by their scaled integer form.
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
