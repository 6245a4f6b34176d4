// Item blobs: the storages a blob part goes to (the process-wide blob
// interface, the collection's item interface, the data provider, the
// server), the cache that collects the parts of a blob for the storages that
// take whole blobs, and the blob cache's filler. The item and collection
// operations themselves are declared in referent.h.
//
// Thread-safety: the part cache locks itself; the rest follows the
// collection's rules.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/StrUtils.h"

namespace qx {

class TReferentItem;

// Collects the parts of blobs until their last part arrives. Keys are
// "<collection number>-<ident>-<blob name>" (the collection's Name in place
// of a number it does not have), ASCII case ignored.
class TBlobPartCache {
 public:
  // Adds a part at `offset`: a first part starts the blob afresh (parts
  // collected before under the key are dropped), bpfTruncate ends the blob
  // after the part. True with the whole blob in `blob` once the last part
  // is in; the key is then forgotten. A single-part blob (first and last)
  // passes through. A later part without a first, or at an offset beyond
  // what was collected, raises EReferentError.
  bool Collect(const std::string& key, const std::string& blobName, const std::string& part, uint8_t flags,
               int32_t offset, std::string& blob);
  bool Holds(const std::string& key) const;

 private:
  struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const { return CompareText(a, b) < 0; }
  };
  mutable std::mutex lock_;
  std::map<std::string, std::string, CaseInsensitiveLess> parts_;
};

// The process-wide part cache; exists between the start and the end of the
// unit `referent`.
TBlobPartCache& BlobPartCache();
// The cache key of a blob of `item`.
std::string BlobPartKey(const TReferentItem& item, const std::string& blobName);

// The blob names a blob-changed notification (kind 4) concerns: one name
// for a blob event, all of the collection's when blobs are copied.
void SetChangedBlobNames(std::vector<std::string> names);
std::vector<std::string> ChangedBlobNames();

// Run by the unit `referent`: the part cache made, and the blob cache's
// filler installed (a new cache file starts with the item's current blob);
// and both undone.
void StartItemBlobs();
void EndItemBlobs();

}  // namespace qx
