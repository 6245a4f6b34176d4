/*
 * Interns names as 32-bit IDs given in order of first addition, keeping entries in segments that
 * double in size so a written entry never moves. Look-ups hash the name to a bucket and walk its
 * chain without locking. GetID takes the lock only to append a missing name, and checks again once
 * it holds the lock. Append publishes the count, then links the ID at its bucket's tail. Restore
 * rebuilds a table from stored names and chains instead of hashing them.
 */
#include "XmlNameTable.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace qx {
namespace {

// The public constructor adds these in this order, so they get IDs 0 to 4; Restore requires stored
// names to begin with them.
constexpr std::string_view kFixedNames[] = {"#text", "#cdata-section", "#comment", "#document", "xml"};

const std::string& EmptyName() {
  static const std::string empty;
  return empty;
}

// Works on ASCII only: the two cases differ by 32, so 'I' (73) becomes 'i' (105). Any other byte
// comes back unchanged, which FindAnyCase takes to mean there is no variant.
char SwapFirstCase(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  return c;
}

}  // namespace

TXmlNameTable::TXmlNameTable(int32_t bucketCount, RestoreTag)
    : TXmlObject(Kind::NameTable), bucketCount_(bucketCount), heads_(new std::atomic<int32_t>[static_cast<size_t>(bucketCount)]) {
  for (int32_t i = 0; i < bucketCount_; ++i) heads_[i].store(-1, std::memory_order_relaxed);
}

TXmlNameTable::TXmlNameTable(int32_t bucketCount) : TXmlNameTable(bucketCount, RestoreTag{}) {
  for (std::string_view name : kFixedNames) GetID(name, false);
}

TXmlNameTable::~TXmlNameTable() {
  for (auto& segment : segments_) delete[] segment.load(std::memory_order_relaxed);
}

uint32_t TXmlNameTable::NameHash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) h = h * 33 + static_cast<unsigned char>(c);
  return h;
}

// Segment k holds 64·2^k entries, starting at ID 64·(2^k−1). For ID 200: 200>>6 is 3, so q is 4;
// bit_width 3 gives segment 2, base 192, slot 8.
TXmlNameTable::Entry& TXmlNameTable::At(int32_t id) const {
  const auto q = (static_cast<uint32_t>(id) >> kFirstSegmentBits) + 1;
  const int segment = std::bit_width(q) - 1;
  const uint32_t base = ((1u << segment) - 1) << kFirstSegmentBits;
  return segments_[segment].load(std::memory_order_acquire)[static_cast<uint32_t>(id) - base];
}

const std::string& TXmlNameTable::NameRef(int32_t id) const {
  if (id < 0 || id >= Count()) return EmptyName();
  return At(id).name;
}

int32_t TXmlNameTable::Find(std::string_view name, uint32_t hash) const {
  int32_t id = heads_[hash % static_cast<uint32_t>(bucketCount_)].load(std::memory_order_acquire);
  while (id >= 0) {
    const Entry& e = At(id);
    if (e.hash == hash && e.name == name) return id;
    id = e.next.load(std::memory_order_acquire);
  }
  return -1;
}

// Only the first character varies, so 'ITEM' is retried as 'iTEM', never as 'item'. The exact name
// always wins.
int32_t TXmlNameTable::FindAnyCase(std::string_view name, bool tryCase) const {
  int32_t id = Find(name, NameHash(name));
  if (id >= 0 || !tryCase) return id;
  const char swapped = SwapFirstCase(name[0]);
  if (swapped == name[0]) return -1;
  std::string variant(name);
  variant[0] = swapped;
  return Find(variant, NameHash(variant));
}

// Adds the name as given, not its variant. Two threads missing the same name both wait on the
// lock, and the second finds the first one's entry.
int32_t TXmlNameTable::GetID(std::string_view name, bool tryCase) {
  if (name.empty()) return -1;
  if (const int32_t id = FindAnyCase(name, tryCase); id >= 0) return id;
  std::lock_guard guard(lock_);
  // Another thread may have added it since the look-up above.
  if (const int32_t id = FindAnyCase(name, tryCase); id >= 0) return id;
  const uint32_t hash = NameHash(name);
  return Append(std::string(name), hash, static_cast<int32_t>(hash % static_cast<uint32_t>(bucketCount_)));
}

// REQUIRES: lock_ held, or the table not yet shared.
int32_t TXmlNameTable::Append(std::string name, uint32_t hash, int32_t bucket) {
  const int32_t id = count_.load(std::memory_order_relaxed);
  const auto q = (static_cast<uint32_t>(id) >> kFirstSegmentBits) + 1;
  const int segment = std::bit_width(q) - 1;
  if (!segments_[segment].load(std::memory_order_relaxed))
    segments_[segment].store(new Entry[size_t{1} << (segment + kFirstSegmentBits)],
                             std::memory_order_release);
  Entry& e = At(id);
  e.name = std::move(name);
  e.hash = hash;
  // The count is published before the bucket link, so NameRef can read the new ID at once, while
  // Find sees it only after the link is stored.
  count_.store(id + 1, std::memory_order_release);
  // Linking at the tail keeps each bucket in addition order, as the binary form stores it. A
  // bucket of -1 leaves the entry unlinked, which Restore relies on.
  if (bucket >= 0) {
    std::atomic<int32_t>* link = &heads_[bucket];
    for (int32_t next = link->load(std::memory_order_relaxed); next >= 0;
         next = link->load(std::memory_order_relaxed))
      link = &At(next).next;
    link->store(id, std::memory_order_release);
  }
  return id;
}

std::vector<int32_t> TXmlNameTable::Bucket(int32_t index) const {
  std::vector<int32_t> ids;
  for (int32_t id = heads_[index].load(std::memory_order_acquire); id >= 0;
       id = At(id).next.load(std::memory_order_acquire))
    ids.push_back(id);
  return ids;
}

Ref<TXmlNameTable> TXmlNameTable::Restore(std::vector<std::string> names, int32_t bucketCount,
                                          std::span<const StoredBucket> buckets) {
  if (bucketCount <= 0) return nullptr;
  // The fixed IDs mean the same in every table: text, CDATA and comment
  // nodes and documents are named by them.
  if (names.size() < std::size(kFixedNames) ||
      !std::equal(std::begin(kFixedNames), std::end(kFixedNames), names.begin()))
    return nullptr;
  Ref<TXmlNameTable> table(new TXmlNameTable(bucketCount, RestoreTag{}));
  const auto count = static_cast<int32_t>(names.size());
  for (std::string& name : names) {
    const uint32_t hash = NameHash(name);
    table->Append(std::move(name), hash, -1);
  }
  // names.size() still gives the count, since only the strings were moved out. Relaxed stores
  // suffice because the table is not yet shared. IDs listed in no bucket keep their name but are
  // never found by look-up.
  std::vector<bool> listed(names.size());
  std::vector<bool> bucketSeen(static_cast<size_t>(bucketCount));
  for (const StoredBucket& bucket : buckets) {
    if (bucket.index < 0 || bucket.index >= bucketCount || bucketSeen[bucket.index]) return nullptr;
    bucketSeen[bucket.index] = true;
    std::atomic<int32_t>* link = &table->heads_[bucket.index];
    for (const int32_t id : bucket.ids) {
      if (id < 0 || id >= count || listed[id]) return nullptr;
      listed[id] = true;
      link->store(id, std::memory_order_relaxed);
      link = &table->At(id).next;
    }
  }
  return table;
}

}  // namespace qx
