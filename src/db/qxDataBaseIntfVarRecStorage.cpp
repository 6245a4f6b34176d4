/*
 * Implements the row store: column names are upper-cased once when the store is constructed and
 * are then found by index or by case-folded name. Rows are appended empty, with one value per
 * column, and are filled one value at a time after their indexes are checked. createVarRecStorage
 * hands a new store out as a Ref<IQXQueryResult>.
 */
#include "qxDataBaseIntfVarRecStorage.h"

#include "platform/classes/Assert.h"
#include "platform/text/StrUtils.h"

namespace qx {

namespace {

// Keeps order and duplicates, so ColumnIndex compares against names that are already folded.
std::vector<std::string> UpperCased(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  result.reserve(names.size());
  for (const std::string& name : names) result.push_back(UpperCase(name));
  return result;
}

}  // namespace

tVarRecStorage::tVarRecStorage(const std::vector<std::string>& columnNames)
    : columnNames_(UpperCased(columnNames)) {}

std::string tVarRecStorage::ColumnName(int32_t index) {
  // An out-of-range index yields an empty string instead of failing.
  if (index < 0 || static_cast<size_t>(index) >= columnNames_.size()) return {};
  return columnNames_[static_cast<size_t>(index)];
}

int32_t tVarRecStorage::ColumnIndex(const std::string& name) {
  const std::string wanted = UpperCase(name);
  for (size_t i = 0; i < columnNames_.size(); ++i) {
    // The first match wins: when "Name" and "NAME" are both stored as NAME, index 0 is returned.
    if (columnNames_[i] == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

void tVarRecStorage::CheckRow(int32_t row) const {
  QX_ASSERT(row >= 0 && row < rowCount_, "tVarRecStorage: row index out of range");
}

const TArrayOfConst& tVarRecStorage::GetRow(int32_t index) {
  CheckRow(index);
  return rows_[static_cast<size_t>(index)];
}

int32_t tVarRecStorage::AddRow() {
  // Rows live in a vector that is never shrunk: reserving ahead keeps
  // appending cheap while the row store is filled one row at a time.
  if (rows_.size() == rows_.capacity()) rows_.reserve(rows_.size() + rows_.size() / 3 + 1);
  // The new row gets one default value per column, and the returned index is the count before the
  // increment.
  rows_.emplace_back(columnNames_.size());
  return rowCount_++;
}

void tVarRecStorage::SetRowRange(int32_t, int32_t) {
  QX_ASSERT(false, "not implemented");
}

void tVarRecStorage::SetRowValue(int32_t row, int32_t column, ArrayOfConst value) {
  CheckRow(row);
  TArrayOfConst& values = rows_[static_cast<size_t>(row)];
  QX_ASSERT(column >= 0 && static_cast<size_t>(column) < values.size(),
            "tVarRecStorage.SetRowValue: column index out of range");
  CopyConstToVarRec(value, values[static_cast<size_t>(column)]);
}

Ref<IQXQueryResult> createVarRecStorage(const std::vector<std::string>& columnNames) {
  return MakeRef<tVarRecStorage>(columnNames);
}

}  // namespace qx
