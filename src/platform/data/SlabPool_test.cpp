#include "SlabPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace qx {
namespace {

// Fills each slot with its own number and checks that none overwrote another.
void ExpectSlotsApart(const std::vector<void*>& slots, size_t size) {
  for (size_t i = 0; i < slots.size(); ++i) std::memset(slots[i], static_cast<int>(i % 251), size);
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(slots[i]);
    ASSERT_EQ(i % 251, bytes[0]) << i;
    ASSERT_EQ(i % 251, bytes[size - 1]) << i;
  }
}

TEST(TSlabPool, SlotsAreAlignedApartAndReusedAfterRelease) {
  for (const size_t size : {size_t{1}, size_t{20}, size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    TSlabPool pool(size);
    EXPECT_GE(pool.SlotSize(), size);
    // Enough slots to fill blocks from the smallest up to huge-page ones.
    const size_t count = std::max<size_t>(3, (size_t{12} << 20) / pool.SlotSize());
    std::vector<void*> slots;
    for (size_t i = 0; i < count; ++i) slots.push_back(pool.Allocate());
    for (void* slot : slots) ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(slot) % alignof(std::max_align_t));
    ExpectSlotsApart(slots, size);

    pool.Release(slots[1]);
    pool.Release(slots[0]);
    EXPECT_EQ(slots[0], pool.Allocate());
    EXPECT_EQ(slots[1], pool.Allocate());
    EXPECT_EQ(count, std::set<void*>(slots.begin(), slots.end()).size());

    pool.Clear();
    std::vector<void*> again{pool.Allocate(), pool.Allocate()};
    ExpectSlotsApart(again, size);
  }
}

// A kept block comes back as it was given back; a fresh one would be the
// kernel's cleared pages.
TEST(TSlabPool, HugeBlocksGivenBackServeTheNextPoolUncleared) {
  constexpr size_t kSlot = 1 << 20;  // two slots a huge block
  {
    TSlabPool pool(kSlot);
    for (int i = 0; i < 16; ++i) std::memset(pool.Allocate(), 0xAB, kSlot);
  }
  TSlabPool next(kSlot);
  size_t kept = 0;
  for (int i = 0; i < 16; ++i) kept += static_cast<const unsigned char*>(next.Allocate())[kSlot / 2] == 0xAB;
  EXPECT_GT(kept, 0u);
}

}  // namespace
}  // namespace qx
