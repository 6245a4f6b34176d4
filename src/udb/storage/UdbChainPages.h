// The file offsets of one page chain's pages known so far, page 0 first,
// with a test of whether an offset is one of them.
//
// A chain is followed along the next-page fields of its pages. A field that
// names a page already in the chain would lead the walk round in a circle
// for as many steps as the control page claims pages; the membership test
// lets the walk stop at the first step back instead. Offsets are unique:
// `Append` refuses one already listed and `Assign` a list that repeats one.
//
// A plain value, used by one thread at a time like its table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qx {

class TUdbChainPages {
 public:
  const std::vector<int32_t>& Offsets() const { return offsets_; }
  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  int32_t operator[](size_t page) const { return offsets_[page]; }
  int32_t back() const { return offsets_.back(); }

  bool Contains(int32_t offset) const {
    const auto bit = Bit(offset);
    return bit < members_.size() * 64 && (members_[bit / 64] >> (bit % 64) & 1) != 0;
  }
  // Lists `offset` as the next page; false (nothing changes) when it is
  // listed already.
  bool Append(int32_t offset) {
    if (Contains(offset)) return false;
    offsets_.push_back(offset);
    Mark(offset, true);
    return true;
  }
  // Keeps the first `count` offsets.
  void Truncate(size_t count) { Erase(count, offsets_.size()); }
  // Drops the offsets of pages [from, to).
  void Erase(size_t from, size_t to) {
    if (from >= to || from >= offsets_.size()) return;
    for (size_t page = from; page < to && page < offsets_.size(); ++page) Mark(offsets_[page], false);
    offsets_.erase(offsets_.begin() + static_cast<std::ptrdiff_t>(from),
                   offsets_.begin() + static_cast<std::ptrdiff_t>(std::min(to, offsets_.size())));
  }
  // Replaces the list; false (nothing changes) when `offsets` repeats one.
  bool Assign(std::span<const int32_t> offsets) {
    TUdbChainPages replacement;
    for (const int32_t offset : offsets)
      if (!replacement.Append(offset)) return false;
    *this = std::move(replacement);
    return true;
  }
  void Clear() { *this = TUdbChainPages(); }

 private:
  // Page offsets are multiples of 512 below 2^31: one bit per 512 bytes
  // of file. Other values share bits, which only makes the test stricter
  // for offsets that name no page anyway.
  static size_t Bit(int32_t offset) { return static_cast<uint32_t>(offset) >> 9; }
  void Mark(int32_t offset, bool member) {
    const size_t bit = Bit(offset);
    if (bit >= members_.size() * 64) {
      if (!member) return;
      members_.resize(bit / 64 + 1);
    }
    const uint64_t mask = uint64_t{1} << (bit % 64);
    members_[bit / 64] = member ? members_[bit / 64] | mask : members_[bit / 64] & ~mask;
  }

  std::vector<int32_t> offsets_;
  std::vector<uint64_t> members_;
};

}  // namespace qx
