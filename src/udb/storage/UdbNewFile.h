// The image of a new UDB file, built in memory; the database object writes
// it to disk from offset 0 in one sequential pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "UdbCoder.h"
#include "UdbLow.h"

namespace qx {

struct TUdbNewFile {
  uint16_t version = 0;  // the format version written, 2 or 3
  std::vector<uint8_t> image;
};

// The header block, then each table's control page, then per table its
// scratch page and its backup control page, all sealed by `coder`. Tables
// whose descriptors fit in the header in version-2 form are written as
// version 2, else as version 3. Fails an assertion when even the packed
// form does not fit ("TODatabase.Create: can`t fit head (too many
// tables/fields)"), and when there are more than 255 tables or a table no
// file can hold (UdbTableIsStorable).
TUdbNewFile BuildNewUdbFile(std::span<const TUdbTableDescriptor> tables, const UdbCoder& coder);

}  // namespace qx
