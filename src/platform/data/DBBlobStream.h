// The dataset's own blob stream: a stream over the value of one blob field in
// the dataset's active record, for datasets that keep field values as
// Variants. Reading streams take the value when they are made; writing
// streams (bmWrite starts empty, bmReadWrite with the value) store what was
// written into the field when they are freed, which sends the field-change
// event and marks the field modified.
#pragma once

#include <string>

#include "DB.h"

namespace qx {

class TFieldValueBlobStream : public TStream {
 public:
  // A writing stream needs edit or insert state ("Dataset not in edit or
  // insert mode") and a field that is not read-only ("Field '%s' cannot be
  // modified").
  TFieldValueBlobStream(TField& field, TBlobStreamMode mode);
  ~TFieldValueBlobStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Nothing is written to a reading stream.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t newSize) override;

 private:
  TField& field_;
  TBlobStreamMode mode_;
  std::string data_;
  int64_t position_ = 0;
  bool modified_ = false;
};

}  // namespace qx
