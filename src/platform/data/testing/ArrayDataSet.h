// Test support: a dataset over rows of values held in memory, the smallest
// complete implementation of the dataset hooks. Its record buffers hold a
// row number (the bookmark) and, while editing, a copy of the row, as a
// dataset over a record store does.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "platform/data/DB.h"

namespace qx::testing {

// current_ is the cursor: a row index, with -1 before the first row and rows_.size() past the
// last, which is where InternalFirst and InternalLast leave it.
class TArrayDataSet : public TDataSet {
 public:
  using Row = std::vector<Variant>;

  TArrayDataSet(std::vector<TFieldDef> defs, std::vector<Row> rows, TComponent* owner = nullptr)
      : TDataSet(owner), defs_(std::move(defs)), rows_(std::move(rows)) {
    // A bookmark is the row index as 4 bytes, matching GetBookmarkData and InternalGotoBookmark.
    SetBookmarkSize(sizeof(int32_t));
  }

  const std::vector<Row>& Rows() const { return rows_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  bool IsCursorOpen() const override { return cursorOpen_; }
  int32_t RecordCount() const override { return cursorOpen_ ? static_cast<int32_t>(rows_.size()) : 0; }
  // RecNo counts from 1, and is -1 while the cursor sits before the first row or past the last.
  int32_t RecNo() const override { return HasRecord() ? current_ + 1 : -1; }
  void SetRecNo(int32_t value) override {
    CheckBrowseMode();
    // A number outside 1 to the row count, or the record already current, leaves the cursor as it
    // is; otherwise the 0-based row is taken and Resync is handed the move.
    if (value < 1 || value > static_cast<int32_t>(rows_.size()) || value == current_ + 1) return;
    current_ = value - 1;
    Resync({});
  }

  bool GetFieldData(const TField& field, Variant& value) const override {
    const auto* buffer = static_cast<const Buffer*>(ActiveBuffer());
    if (!buffer) return false;
    // While the buffer is being edited or inserted, fields are read from its copy, so unposted
    // changes show; otherwise they come from the stored row. FieldNo counts from 1.
    const Row& row = buffer->editing ? buffer->values : rows_[static_cast<size_t>(buffer->row)];
    value = row[static_cast<size_t>(field.FieldNo() - 1)];
    // A Null value is reported as no data through the false result, with the Null still stored in
    // value.
    return !value.IsNull();
  }

 protected:
  // row is the row this buffer shows (-1 for none); values holds a full copy of a row only while
  // editing is set.
  struct Buffer : TRecordBuffer {
    int32_t row = -1;
    bool editing = false;
    Row values;
  };

  // Every record buffer the dataset passes to these hooks was made here, which the casts to Buffer
  // below rely on.
  std::unique_ptr<TRecordBuffer> AllocRecordBuffer() override { return std::make_unique<Buffer>(); }
  void InternalOpen() override { cursorOpen_ = true; }
  void InternalClose() override { cursorOpen_ = false; }
  void InternalInitFieldDefs() override {
    for (const TFieldDef& def : defs_) FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
  }
  void InternalFirst() override { current_ = -1; }
  void InternalLast() override { current_ = static_cast<int32_t>(rows_.size()); }
  // The loop steps on past rows FilterRecord rejects; a rejected current row is an error instead,
  // since gmCurrent does not move.
  TGetResult GetRecord(TRecordBuffer& record, TGetMode mode, bool) override {
    const auto count = static_cast<int32_t>(rows_.size());
    for (;;) {
      switch (mode) {
        case gmCurrent:
          if (!HasRecord()) return grError;
          break;
        case gmNext:
          if (current_ + 1 >= count) return grEOF;
          ++current_;
          break;
        case gmPrior:
          if (current_ - 1 < 0 || count == 0) return grBOF;
          // The min brings a cursor past the end back onto the last row: with 3 rows, current_ 3
          // after InternalLast becomes 2, and current_ 1 becomes 0.
          current_ = std::min(current_, count) - 1;
          break;
      }
      auto& buffer = static_cast<Buffer&>(record);
      buffer.row = current_;
      buffer.editing = false;
      buffer.BookmarkFlag = bfCurrent;
      if (FilterRecord(buffer)) return grOK;
      if (mode == gmCurrent) return grError;
    }
  }
  void InternalSetToRecord(TRecordBuffer& record) override { current_ = static_cast<Buffer&>(record).row; }
  TBookmark GetBookmarkData(const TRecordBuffer& record) const override {
    const int32_t row = static_cast<const Buffer&>(record).row;
    return TBookmark(reinterpret_cast<const char*>(&row), sizeof row);
  }
  void InternalGotoBookmark(const TBookmark& bookmark) override {
    int32_t row = -1;
    // A bookmark of any other size leaves row at -1 and is therefore reported as not found.
    if (bookmark.size() == sizeof row) std::memcpy(&row, bookmark.data(), sizeof row);
    if (row < 0 || row >= static_cast<int32_t>(rows_.size())) DatabaseError("Record not found", this);
    current_ = row;
  }
  void InternalInitRecord(TRecordBuffer& record) override {
    auto& buffer = static_cast<Buffer&>(record);
    // A new record starts with every field Null, in a copy that joins rows_ only when posted.
    buffer.values.assign(defs_.size(), Variant::Null());
    buffer.editing = true;
  }
  void InternalEdit() override {
    auto* buffer = static_cast<Buffer*>(ActiveBuffer());
    // Edits go to a copy of the row, so rows_ stays unchanged until InternalPost.
    buffer->values = rows_[static_cast<size_t>(buffer->row)];
    buffer->editing = true;
  }
  void InternalInsert(bool append) override {
    // Appending, or inserting with no current row, adds at the end; otherwise the new row goes
    // before the current one, at index 2 when row index 2 is current.
    insertAt_ = append || !HasRecord() ? static_cast<int32_t>(rows_.size()) : current_;
  }
  void InternalPost() override {
    auto* buffer = static_cast<Buffer*>(ActiveBuffer());
    // An edit overwrites the row the cursor is on; an insert puts the row at the index
    // InternalInsert chose and moves the cursor onto it.
    if (State() == dsEdit) {
      rows_[static_cast<size_t>(current_)] = buffer->values;
    } else {
      rows_.insert(rows_.begin() + insertAt_, buffer->values);
      current_ = insertAt_;
    }
  }
  // Rows after the erased one move up, so current_ then names the next row, or equals the row
  // count after the last row is deleted.
  void InternalDelete() override { rows_.erase(rows_.begin() + current_); }
  void SetFieldData(TField& field, const Variant& value) override {
    // Writes only into the buffer's copy, which InternalInitRecord or InternalEdit sized to one
    // value per field def.
    static_cast<Buffer*>(ActiveBuffer())->values[static_cast<size_t>(field.FieldNo() - 1)] = value;
  }
  bool CanModify() const override { return !readOnly_; }

 private:
  bool HasRecord() const { return current_ >= 0 && current_ < static_cast<int32_t>(rows_.size()); }

  std::vector<TFieldDef> defs_;
  std::vector<Row> rows_;
  int32_t current_ = -1;
  int32_t insertAt_ = 0;
  bool cursorOpen_ = false;
  bool readOnly_ = false;
};

}  // namespace qx::testing
