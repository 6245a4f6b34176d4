// The row store in which drivers hand out query results as typed values:
// fixed upper-cased column names and rows of owned array-of-const values,
// one per column. Rows are only ever appended.
//
// No locking: a row store belongs to the thread that fills it and then to
// whoever reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/qxDataBaseIntf.h"

namespace qx {

class tVarRecStorage final : public TInterfacedObject, public IVarRecStorage {
 public:
  explicit tVarRecStorage(const std::vector<std::string>& columnNames);

  std::string ColumnName(int32_t index) override;
  int32_t ColumnIndex(const std::string& name) override;
  const TArrayOfConst& GetRow(int32_t index) override;
  int32_t RowCount() override { return rowCount_; }
  int32_t AddRow() override;
  void SetRowRange(int32_t first, int32_t last) override;
  void SetRowValue(int32_t row, int32_t column, ArrayOfConst value) override;

 private:
  void CheckRow(int32_t row) const;

  const std::vector<std::string> columnNames_;
  // Grows by a third at a time; only the first rowCount_ rows are in use.
  std::vector<TArrayOfConst> rows_;
  int32_t rowCount_ = 0;
};

}  // namespace qx
