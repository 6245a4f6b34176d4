// Table descriptions for tests of the UDB file format.
#pragma once

#include <string>
#include <vector>

#include "udb/storage/UdbLow.h"

namespace qx::testing {

inline TUdbFieldDescriptor Field(std::string name, TUdbFieldType type, uint16_t declaredSize = 0) {
  return {std::move(name), type, UdbStoredFieldSize(type, declaredSize)};
}

// `tables` tables of `fields` long-integer fields each, the names of fields
// `nameLength` characters long; page size 4096 and one key field.
inline std::vector<TUdbTableDescriptor> ManyTables(size_t tables, size_t fields, size_t nameLength) {
  std::vector<TUdbTableDescriptor> result(tables);
  for (size_t t = 0; t < tables; ++t) {
    result[t] = {"T" + std::to_string(t), 1, 4096, {}};
    for (size_t f = 0; f < fields; ++f) {
      std::string name = "F" + std::to_string(f);
      name.resize(nameLength, '_');
      result[t].fields.push_back(Field(name, udbFtLongInt));
    }
  }
  return result;
}

// Two tables: "ORDERS" (page 1024, keyed by its first two fields) and
// "NOTES" (page 4096, no key).
inline std::vector<TUdbTableDescriptor> TwoTables() {
  return {
      {"ORDERS",
       2,
       1024,
       {Field("ID", udbFtLongInt), Field("DAY", udbFtDate), Field("CUSTOMER", udbFtString, 40),
        Field("AMOUNT", udbFtDouble), Field("FLAGS", udbFtByte)}},
      {"NOTES",
       0,
       4096,
       {Field("ORDER_ID", udbFtLongInt), Field("TEXT", udbFtBlob), Field("RAW", udbFtBinary, 16)}},
  };
}

}  // namespace qx::testing
