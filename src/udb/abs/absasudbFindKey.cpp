#include "udb/abs/absasudbFindKey.h"

#include <limits>
#include <vector>

#include "platform/text/Variant.h"

namespace qx {

namespace {

// The smallest value of an index field that the values leave open.
Variant MinimumOf(const absdb::TABSTable& table, const TField& field) {
  switch (field.DataType()) {
    case ftSmallint:
      return Variant(int32_t{std::numeric_limits<int16_t>::min()});
    case ftInteger:
      return Variant(std::numeric_limits<int32_t>::min());
    default:
      throw EABSUtilsException("Index field \"%s.%s\": no minValue specified",
                               {table.TableName(), field.FieldName()});
  }
}

// Whether the current record's first fields (in the table's field order)
// equal the values.
bool LeadingFieldsEqual(absdb::TABSTable& table, std::span<const int32_t> values) {
  for (size_t i = 0; i < values.size(); ++i)
    if (table.Fields()[static_cast<int32_t>(i)].AsInteger() != values[i]) return false;
  return true;
}

// Steps back over the records before the current one whose leading fields
// still equal the values, and ends on the first of them (or on the first
// record of the table when the walk reaches its start).
void BackToFirstOfRun(absdb::TABSTable& table, std::span<const int32_t> values) {
  for (;;) {
    table.Prior();
    if (table.Bof()) {
      table.First();
      return;
    }
    if (!LeadingFieldsEqual(table, values)) {
      table.Next();
      return;
    }
  }
}

}  // namespace

bool findKeyLikeUDB(absdb::TABSTable& table, std::span<const int32_t> values) {
  if (table.IsEmpty()) return false;
  const int32_t indexFieldCount = table.IndexFieldCount();
  if (static_cast<size_t>(indexFieldCount) < values.size())
    throw EABSUtilsException("findKeyLikeUDB(%s): Values count and IndexFieldCount does not match",
                             {table.TableName()});
  std::vector<Variant> key(values.begin(), values.end());
  for (int32_t i = static_cast<int32_t>(values.size()); i < indexFieldCount; ++i)
    key.push_back(MinimumOf(table, table.IndexFields(i)));

  bool found = table.FindKey(key);
  if (!found) {
    table.FindNearest(key);
    // The nearest record after the key already starts the run.
    if (LeadingFieldsEqual(table, values)) return true;
  }
  BackToFirstOfRun(table, values);
  return found;
}

}  // namespace qx
