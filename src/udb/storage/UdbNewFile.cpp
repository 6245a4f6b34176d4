/*
 * Builds the whole byte image of a new UDB file in memory. The image is the encoded header, then
 * one sealed empty control page per table, then for each table a sealed scratch page of its page
 * size followed by the same control page again. The control page is sealed once and its image is
 * appended every time, so every control page and every backup in the new file holds identical
 * bytes.
 */
#include "UdbNewFile.h"

#include <algorithm>

#include "UdbPages.h"
#include "platform/classes/Assert.h"

namespace qx {
namespace {

void Append(std::vector<uint8_t>& image, std::span<const uint8_t> bytes) {
  image.insert(image.end(), bytes.begin(), bytes.end());
}

// The scratch page of a new table: noise (0xFF bytes scrambled) under a
// valid checksum.
std::vector<uint8_t> NewScratchPage(uint16_t pageSize, const UdbCoder& coder) {
  std::vector<uint8_t> page(pageSize, 0xFF);
  // Scrambling the 0xFF fill first turns it into coder-dependent noise. Sealing then checksums
  // that noise and scrambles it again, so opening the page gives back the noise under a checksum
  // that holds. Under a coder that leaves bytes unchanged, the fill stays 0xFF.
  coder.Scramble(page, 0);
  SealUdbPage(page, coder);
  return page;
}

}  // namespace

TUdbNewFile BuildNewUdbFile(std::span<const TUdbTableDescriptor> tables, const UdbCoder& coder) {
  QX_ASSERT(tables.size() <= kUdbMaxTables, "TODatabase.Create: too many tables");
  for (const TUdbTableDescriptor& table : tables)
    QX_ASSERT(UdbTableIsStorable(table), "TODatabase.Create: table " + table.name + " can not be stored");
  TUdbNewFile file;
  file.version = ChooseUdbVersion(tables);
  // A version of 0 means no header form fits the descriptors.
  QX_ASSERT(file.version != 0, "TODatabase.Create: can`t fit head (too many tables/fields)");

  file.image = EncodeUdbHeader(tables, file.version, coder);
  // Reserves the size UdbNewFileSize reports for the whole file before the appends below.
  file.image.reserve(static_cast<size_t>(UdbNewFileSize(tables)));
  const auto controlPage = TUdbControlPage::ForNewTable(coder).SealedImage(coder);
  // All control pages come first and sit side by side, before any scratch page. The per-table
  // offsets the tests read through UdbControlPageOffset follow this order.
  for (size_t i = 0; i < tables.size(); ++i) Append(file.image, controlPage);
  for (const TUdbTableDescriptor& table : tables) {
    Append(file.image, NewScratchPage(table.pageSize, coder));
    Append(file.image, controlPage);
  }
  return file;
}

}  // namespace qx
