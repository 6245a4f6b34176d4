// Test support: a table's page chains as a reader that follows the stored
// links finds them. Starting at a chain's first page, it reads each page
// the control page counts from the file's bytes, unscrambles it and takes
// its next-page field to the following one: every page must lie in the
// file and read whole, and the last one must end the chain (0x7FFFFFFF).
// Header-only; used by tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UdbTestFiles.h"
#include "udb/storage/UdbDatabase.h"
#include "udb/storage/UdbPages.h"
#include "udb/storage/UdbTable.h"

namespace qx::testing {

// Empty when both chains of table `index` of the file at `path` are linked
// as the format has it; else what is wrong, and where.
inline std::string UdbChainLinkFault(const std::string& path, int32_t index) {
  TODatabase database;
  if (database.SetFileName(path) != udbOk || database.Open() != udbOk) return "the file does not open";
  TOTable& table = *database.Table(index);
  if (table.EnsureLoaded() != udbOk) return "the control page does not load";
  const std::vector<uint8_t> file = FileBytes(path);
  const size_t pageSize = table.Description().pageSize;
  for (const uint8_t chain : {uint8_t{0}, uint8_t{1}}) {
    const int32_t pages = table.PageCount(chain);
    int32_t offset =
        table.Control().Get(chain == 0 ? TUdbControlField::FirstPage0 : TUdbControlField::FirstPage1);
    for (int32_t p = 0; p < pages; ++p) {
      const std::string where =
          "chain " + std::to_string(chain) + " page " + std::to_string(p) + " at " + std::to_string(offset);
      if (offset < database.DataStart() || static_cast<size_t>(offset) + pageSize > file.size())
        return where + " lies outside the file's data pages (" + std::to_string(file.size()) + " bytes)";
      std::vector<uint8_t> page(file.begin() + offset,
                                file.begin() + offset + static_cast<ptrdiff_t>(pageSize));
      if (!OpenUdbPage(page, database.Coder())) return where + " does not read whole";
      const int32_t next = UdbNextPage(page);
      if (p == pages - 1 && next != kUdbNoNextPage)
        return where + " ends the chain but links to " + std::to_string(next);
      offset = next;
    }
  }
  return {};
}

}  // namespace qx::testing
