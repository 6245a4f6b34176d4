// Fuzz target: the header of a UDB file. Any bytes must decode to a code
// without reading outside the header; a header that decodes must be one the
// writer can store again, and must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbLow.h"
#include "udb/storage/UdbNewFile.h"
#include "udb/storage/UdbScrambler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The input as a null-coded header: magic, coder 0 and the null coder's
// checksum in place, the input from offset 8. The checksum checks nothing
// there, so every structural check is reached.
Bytes NullCodedHead(const uint8_t* data, size_t size) {
  Bytes head(qx::kUdbHeaderSize, 0);
  qx::PutUdbU32(head, 0, qx::kUdbMagic);
  qx::PutUdbU16(head, 6, qx::kUdbNullChecksum);
  std::copy_n(data, std::min(size, head.size() - 8), head.begin() + 8);
  return head;
}

void CheckRoundTrip(const qx::TUdbHeader& header, const qx::UdbCoder& coder) {
  const qx::TUdbNewFile file = qx::BuildNewUdbFile(header.tables, coder);
  qx::TUdbHeader reread;
  if (qx::DecodeUdbHeader(file.image, coder, reread) != qx::udbOk || reread.tables != header.tables) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The raw input, under both coders: only the code matters.
  qx::TUdbHeader header;
  const Bytes raw(data, data + size);
  qx::TUdbScrambler scrambler;
  qx::DecodeUdbHeader(raw, scrambler, header);
  qx::DecodeUdbHeader(raw, qx::TUdbNullCoder(), header);

  const qx::TUdbNullCoder coder;
  if (qx::DecodeUdbHeader(NullCodedHead(data, size), coder, header) == qx::udbOk) CheckRoundTrip(header, coder);
  return 0;
}
