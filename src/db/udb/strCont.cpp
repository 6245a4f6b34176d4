/*
 * Stores rows of strings as one TStringList per column: row r is the r-th string of every column,
 * so all columns must stay the same length. addValue appends a full row and deleteRow removes one
 * from each column. Every accessor checks the column index through getValuesStore.
 */
#include "strCont.h"

#include "foundation/helpers/VarRecUt.h"
#include <utility>

#include "platform/classes/Assert.h"

namespace qx {

// A negative count gives no columns, and addValue then always fails its first assertion.
TStringValuesList::TStringValuesList(int32_t stringCount) : columns_(stringCount > 0 ? stringCount : 0) {}

const TStringList& TStringValuesList::getValuesStore(int32_t column) const {
  QX_ASSERT(column >= 0 && column < StringCount(), "TStringValuesList.getValuesStore: illegal string index");
  return columns_[column];
}

TStringList& TStringValuesList::getValuesStore(int32_t column) {
  // Delegates to the const overload so the column check lives in one place.
  return const_cast<TStringList&>(std::as_const(*this).getValuesStore(column));
}

int32_t TStringValuesList::addValue(ArrayOfConst values) {
  QX_ASSERT(StringCount() > 0, "TStringValuesList.addValue: StringCount is 0");
  QX_ASSERT(static_cast<int32_t>(values.size()) == StringCount(),
            "TStringValuesList.addValue: incomplete values list");
  for (int32_t column = 0; column < StringCount(); ++column) columns_[column].Add(VarRecToStr(values[column]));
  // The new row's index is taken from column 0, which every column matches in length.
  return columns_[0].Count() - 1;
}

void TStringValuesList::deleteRow(int32_t row) {
  for (TStringList& column : columns_) column.Delete(row);
}

int32_t TStringValuesList::indexOf(int32_t column, std::string_view text) const {
  return getValuesStore(column).IndexOf(text);
}

std::string TStringValuesList::getValue(int32_t row, int32_t column) const {
  const TStringList& values = getValuesStore(column);
  QX_ASSERT(row >= 0 && row < values.Count(), "TStringValuesList.getValue: illegal value index");
  return values.Strings(row);
}

void TStringValuesList::setValue(int32_t row, int32_t column, const std::string& text) {
  TStringList& values = getValuesStore(column);
  QX_ASSERT(row >= 0 && row < values.Count(), "TStringValuesList.setValue: illegal value index");
  values.Put(row, text);
}

}  // namespace qx
