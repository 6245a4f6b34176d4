// Fuzz target: the blob records a server sends for one blob name, applied
// to a collection over the table provider double. The records that can be
// right are written; the first that cannot ends the stream. Every part
// written must be one the input held, whole and within it; the provider's
// bulk writing must end balanced; nothing may raise, crash or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/errors/errors.h"
#include "platform/files/MemoryStreams.h"
#include "reference/referent.h"
#include "reference/testing/ProviderDoubles.h"

namespace qx {
namespace {

constexpr int32_t kItems = 4;

// A table double that checks each part against the input it came from.
class TCheckingTable : public testing::TBlobTableDouble {
 public:
  bool WriteBlobPart(TReferentCollection& collection, const TItemKeys& keys, const std::string& field,
                     int32_t offset, const std::string& data, int32_t flags) override {
    if (offset < 0 || data.size() > input.size() || input.find(data) == std::string::npos) std::abort();
    written += data.size();
    if (written > input.size()) std::abort();
    // Not stored: an offset may lie far beyond anything the input could fill.
    bulkDuringWrites.push_back(BulkCount);
    (void)collection, (void)keys, (void)field, (void)flags;
    return true;
  }
  std::string input;
  size_t written = 0;
};

struct Fixture {
  Fixture() : table(new TCheckingTable()), collection(new TReferentCollection()) {
    // The error library keeps its log in memory: a record per run would
    // look like a leak. The records' texts are the unit tests' business.
    IgnoreErrors({22, 33});
    collection->SetItemClass(&TReferentItem::StaticClassInfo());
    collection->SetDataProvider(table.get(), false);
    collection->BlobNames().Add("Photo");
    for (int32_t ident = 1; ident <= kItems; ++ident) {
      collection->AddNew(ident);
      table->records.push_back(ident);
    }
  }
  TOwned<TCheckingTable> table;
  TOwned<TReferentCollection> collection;
};

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  static Fixture fixture;
  TCheckingTable& table = *fixture.table;
  table.input.assign(reinterpret_cast<const char*>(data), size);
  table.written = 0;
  table.blobs.clear();
  table.busy.clear();
  table.partFlags.clear();
  table.bulkDuringWrites.clear();
  table.fieldCalls.clear();
  TStringStream stream(table.input);
  fixture.collection->LoadBlobs("Photo", stream, false);
  if (table.BulkCount != 0) std::abort();
  for (const int32_t bulk : table.bulkDuringWrites)
    if (bulk != 1) std::abort();
  return 0;
}
