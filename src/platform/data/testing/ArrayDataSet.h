// Test support: a dataset over rows of values held in memory, the smallest
// complete implementation of the dataset hooks.
#pragma once

#include <utility>
#include <vector>

#include "platform/data/DB.h"

namespace qx::testing {

class TArrayDataSet : public TDataSet {
 public:
  using Row = std::vector<Variant>;

  TArrayDataSet(std::vector<TFieldDef> defs, std::vector<Row> rows, TComponent* owner = nullptr)
      : TDataSet(owner), defs_(std::move(defs)), rows_(std::move(rows)) {}

  const std::vector<Row>& Rows() const { return rows_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  int32_t RecordCount() const override { return cursorOpen_ ? static_cast<int32_t>(rows_.size()) : 0; }
  int32_t RecNo() const override { return HasRecord() ? current_ + 1 : -1; }
  void SetRecNo(int32_t value) override {
    CheckBrowseMode();
    if (value < 1 || value > static_cast<int32_t>(rows_.size()) || value == current_ + 1) return;
    current_ = value - 1;
    Resync();
  }

  bool GetFieldData(const TField& field, Variant& value) const override {
    const Row* row = State() == dsEdit || State() == dsInsert ? &buffer_
                     : HasRecord()                            ? &rows_[static_cast<size_t>(current_)]
                                                              : nullptr;
    if (!row) return false;
    value = (*row)[static_cast<size_t>(field.FieldNo() - 1)];
    return !value.IsNull();
  }

 protected:
  void InternalOpen() override { cursorOpen_ = true; }
  void InternalClose() override { cursorOpen_ = false; }
  void InternalInitFieldDefs() override {
    for (const TFieldDef& def : defs_) FieldDefs().Add(def.Name, def.DataType, def.Size, def.Required);
  }
  void InternalFirst() override { current_ = -1; }
  void InternalLast() override { current_ = static_cast<int32_t>(rows_.size()); }
  TGetResult GetRecord(TGetMode mode) override {
    const auto count = static_cast<int32_t>(rows_.size());
    switch (mode) {
      case gmCurrent: return HasRecord() ? grOK : grError;
      case gmNext:
        if (current_ + 1 >= count) return grEOF;
        ++current_;
        return grOK;
      case gmPrior:
        if (current_ - 1 < 0 || count == 0) return grBOF;
        current_ = std::min(current_, count) - 1;
        return grOK;
    }
    return grError;
  }
  void InternalEdit() override { buffer_ = rows_[static_cast<size_t>(current_)]; }
  void InternalInsert(bool append) override {
    buffer_.assign(defs_.size(), Variant::Null());
    insertAt_ = append || !HasRecord() ? static_cast<int32_t>(rows_.size()) : current_;
  }
  void InternalPost() override {
    if (State() == dsEdit) {
      rows_[static_cast<size_t>(current_)] = buffer_;
    } else {
      rows_.insert(rows_.begin() + insertAt_, buffer_);
      current_ = insertAt_;
    }
  }
  void InternalDelete() override { rows_.erase(rows_.begin() + current_); }
  void SetFieldData(TField& field, const Variant& value) override {
    buffer_[static_cast<size_t>(field.FieldNo() - 1)] = value;
  }
  bool CanModify() const override { return !readOnly_; }

 private:
  bool HasRecord() const { return current_ >= 0 && current_ < static_cast<int32_t>(rows_.size()); }

  std::vector<TFieldDef> defs_;
  std::vector<Row> rows_;
  Row buffer_;
  int32_t current_ = -1;
  int32_t insertAt_ = 0;
  bool cursorOpen_ = false;
  bool readOnly_ = false;
};

}  // namespace qx::testing
