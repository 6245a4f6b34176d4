// The name table of the XML library: names interned once and referred to by
// 32-bit IDs (their index in order of first use), looked up through a fixed
// number of hash buckets. The binary XML form stores the names, the bucket
// count and every bucket's IDs, so both are kept exactly.
//
// Thread-safety: safe for concurrent use. Names are added under the table's
// lock; look-ups of names already there and GetName take no lock, because a
// name's storage never moves once added and the count and the bucket chains
// are published with release stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "XmlLib.h"
#include "XmlObject.h"

namespace qx {

class TXmlNameTable final : public TXmlObject<IXmlNameTable> {
 public:
  static constexpr int32_t kDefaultBucketCount = 4096;
  // The fixed IDs every table begins with.
  static constexpr int32_t kTextID = 0;
  static constexpr int32_t kCDataID = 1;
  static constexpr int32_t kCommentID = 2;
  static constexpr int32_t kDocumentID = 3;
  static constexpr int32_t kXmlID = 4;

  // A table with the five fixed names. REQUIRES bucketCount > 0.
  explicit TXmlNameTable(int32_t bucketCount = kDefaultBucketCount);
  ~TXmlNameTable() override;

  // One bucket of a stored table: its index and its IDs in order.
  struct StoredBucket {
    int32_t index;
    std::vector<int32_t> ids;
  };
  // A table holding exactly `names` (ID order) and `buckets`, as the binary
  // form keeps them; nil when the parts do not make a table (names that do
  // not begin with the five fixed ones, no bucket, a bucket index or an ID
  // out of range, an ID listed twice).
  static Ref<TXmlNameTable> Restore(std::vector<std::string> names, int32_t bucketCount,
                                    std::span<const StoredBucket> buckets);

  int32_t GetID(std::string_view name, bool tryCase) override;
  std::string GetName(int32_t id) override { return NameRef(id); }

  // The name of an ID without a copy; the reference lives as long as the
  // table. An empty string for an ID the table did not give.
  const std::string& NameRef(int32_t id) const;
  int32_t Count() const { return count_.load(std::memory_order_acquire); }
  int32_t BucketCount() const { return bucketCount_; }
  // The IDs of one bucket in order. REQUIRES 0 <= index < BucketCount().
  std::vector<int32_t> Bucket(int32_t index) const;

  // h := h * 33 + byte over the name, 32 bits unsigned.
  static uint32_t NameHash(std::string_view name);

 private:
  struct Entry {
    std::string name;
    uint32_t hash = 0;
    std::atomic<int32_t> next{-1};  // the following ID of the same bucket
  };
  // Entries live in segments that double in size and never move.
  static constexpr int kFirstSegmentBits = 6;
  static constexpr int kSegmentCount = 26;

  // An empty table, without the fixed names.
  struct RestoreTag {};
  TXmlNameTable(int32_t bucketCount, RestoreTag);

  Entry& At(int32_t id) const;
  int32_t Find(std::string_view name, uint32_t hash) const;
  int32_t FindAnyCase(std::string_view name, bool tryCase) const;
  int32_t Append(std::string name, uint32_t hash, int32_t bucket);

  const int32_t bucketCount_;
  std::unique_ptr<std::atomic<int32_t>[]> heads_;  // first ID of each bucket, -1 when empty
  std::atomic<Entry*> segments_[kSegmentCount] = {};
  std::atomic<int32_t> count_{0};
  std::mutex lock_;
};

}  // namespace qx
