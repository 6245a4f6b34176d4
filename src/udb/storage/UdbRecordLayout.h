// Where records lie in a table's chain-0 pages: `perPage` records a page
// after the page header, `recordSize` bytes each. The page of a negative
// record is the floor of the division, so that page(-1) is -1 (a range
// operation's progress counter starts one page before its first page).
#pragma once

#include <cstddef>
#include <cstdint>

#include "UdbLow.h"

namespace qx {

struct TUdbRecordLayout {
  int32_t perPage;
  size_t recordSize;

  int32_t Page(int32_t record) const { return record >= 0 ? record / perPage : (record + 1) / perPage - 1; }
  int32_t Slot(int32_t record) const { return record - Page(record) * perPage; }
  // The byte offset of the record in its page.
  size_t At(int32_t record) const {
    return kUdbPageHeaderSize + static_cast<size_t>(Slot(record)) * recordSize;
  }
};

}  // namespace qx
