// A table of N parallel text columns: one row is one entry, each column one
// of its texts. Lookups compare letters case-insensitively (ASCII).
// Not thread-safe: its owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/StringList.h"
#include "platform/text/VarRec.h"

namespace qx {

class TStringValuesList {
 public:
  explicit TStringValuesList(int32_t stringCount);

  // Appends a row from exactly StringCount() values (each as its text);
  // answers the new row's index.
  int32_t addValue(ArrayOfConst values);
  void deleteRow(int32_t row);
  // The first row whose text in `column` matches; -1 for none.
  int32_t indexOf(int32_t column, std::string_view text) const;
  int32_t StringCount() const { return static_cast<int32_t>(columns_.size()); }
  std::string getValue(int32_t row, int32_t column) const;
  void setValue(int32_t row, int32_t column, const std::string& text);

 private:
  const TStringList& getValuesStore(int32_t column) const;
  TStringList& getValuesStore(int32_t column);

  std::vector<TStringList> columns_;
};

}  // namespace qx
