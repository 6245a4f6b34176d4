/*
 * Checks the name table's fixed IDs, first-character case matching, hash values and bucket order.
 * Also checks rebuilding from stored parts, each form Restore rejects, and that threads reading by
 * ID can run while others add names.
 */
#include "XmlNameTable.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx {
namespace {

TEST(XmlNameTable, FixedNamesAndEmptyName) {
  Ref<TXmlNameTable> table = MakeRef<TXmlNameTable>();
  const char* fixed[] = {"#text", "#cdata-section", "#comment", "#document", "xml"};
  for (int32_t id = 0; id < 5; ++id) EXPECT_EQ(fixed[id], table->GetName(id));
  EXPECT_EQ(5, table->Count());
  EXPECT_EQ(4096, table->BucketCount());
  // The empty name is never added and maps to -1; an ID the table did not give reads as empty.
  EXPECT_EQ(-1, table->GetID("", true));
  EXPECT_EQ("", table->GetName(-1));
  EXPECT_EQ("", table->GetName(5));
  EXPECT_EQ(TXmlNameTable::kXmlID, table->GetID("xml", false));
}

TEST(XmlNameTable, TryCaseVariesOnlyTheFirstCharacter) {
  Ref<TXmlNameTable> table = MakeRef<TXmlNameTable>();
  const int32_t item = table->GetID("Item", false);
  EXPECT_EQ(5, item);
  // The exact 'item' is missing, so 'I' is swapped in and ID 5 is found without adding anything.
  EXPECT_EQ(item, table->GetID("item", true));
  EXPECT_EQ(item, table->GetID("Item", true));
  const int32_t lower = table->GetID("item", false);  // exact look-up adds it
  EXPECT_EQ(6, lower);
  EXPECT_EQ(lower, table->GetID("item", true));  // the exact name wins
  // 'iTEM' is missing too, so 'ITEM' itself is added as ID 7.
  EXPECT_EQ(7, table->GetID("ITEM", true));      // only the first character varies
  const int32_t name = table->GetID("name", false);
  EXPECT_EQ(name, table->GetID("Name", true));
  // '_' has no case variant, so '_x' is added at once as 9, after 'name' at 8.
  EXPECT_EQ(9, table->GetID("_x", true));
  EXPECT_EQ(10, table->Count());
}

TEST(XmlNameTable, HashAndBucketOrder) {
  EXPECT_EQ(0u, TXmlNameTable::NameHash(""));
  // 97·33 + 98 = 3299, and 'bA' gives 98·33 + 65 = 3299 as well, an exact collision.
  EXPECT_EQ(97u * 33 + 98, TXmlNameTable::NameHash("ab"));
  EXPECT_EQ(TXmlNameTable::NameHash("xml"), (('x' * 33u + 'm') * 33u + 'l'));
  // One bucket: every ID in order of addition.
  Ref<TXmlNameTable> single = MakeRef<TXmlNameTable>(1);
  single->GetID("b", false);
  single->GetID("a", false);
  // Fixed IDs 0–4 come first, then 'b' as 5 and 'a' as 6, in addition order rather than sorted.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}), single->Bucket(0));
  EXPECT_EQ(6, single->GetID("a", false));
  // Names that share a bucket of 4096 keep their order; "ab" and "bA" both
  // hash to 3299 mod 4096.
  Ref<TXmlNameTable> table = MakeRef<TXmlNameTable>();
  EXPECT_EQ(TXmlNameTable::NameHash("ab") % 4096, TXmlNameTable::NameHash("bA") % 4096);
  const int32_t first = table->GetID("bA", false);
  const int32_t second = table->GetID("ab", false);
  EXPECT_EQ((std::vector<int32_t>{first, second}),
            table->Bucket(static_cast<int32_t>(TXmlNameTable::NameHash("ab") % 4096)));
  EXPECT_EQ(second, table->GetID("ab", true));
}

TEST(XmlNameTable, RestoreFromStoredParts) {
  using Bucket = TXmlNameTable::StoredBucket;
  const std::vector<std::string> names = {"#text", "#cdata-section", "#comment", "#document", "xml", "a"};
  const Bucket buckets[] = {{0, {5, 0, 1}}, {2, {2, 3, 4}}};
  // Bucket 1 is listed nowhere, so it stays empty; bucket 0 keeps the stored order 5, 0, 1.
  Ref<TXmlNameTable> table = TXmlNameTable::Restore(names, 3, buckets);
  ASSERT_TRUE(table);
  EXPECT_EQ(3, table->BucketCount());
  EXPECT_EQ((std::vector<int32_t>{5, 0, 1}), table->Bucket(0));
  EXPECT_EQ(std::vector<int32_t>{}, table->Bucket(1));
  EXPECT_EQ("a", table->GetName(5));
  // Look-ups follow the stored buckets, not the hash.
  const int32_t hashBucketOfA = static_cast<int32_t>(TXmlNameTable::NameHash("a") % 3);
  // NameHash('a') is 97 and 97 mod 3 is 1, so the look-up scans the empty bucket 1 and adds 'a'
  // again as ID 6.
  EXPECT_EQ(hashBucketOfA == 0 ? 5 : 6, table->GetID("a", false));

  // Each set breaks one rule Restore checks: an ID listed twice, ID 6 past the six names, index 3
  // with only three buckets, and index 0 listed twice.
  const Bucket repeatedId[] = {{0, {1, 1}}};
  const Bucket idOutOfRange[] = {{0, {6}}};
  const Bucket indexOutOfRange[] = {{3, {1}}};
  const Bucket repeatedIndex[] = {{0, {1}}, {0, {2}}};
  EXPECT_FALSE(TXmlNameTable::Restore(names, 3, repeatedId));
  EXPECT_FALSE(TXmlNameTable::Restore(names, 3, idOutOfRange));
  EXPECT_FALSE(TXmlNameTable::Restore(names, 3, indexOutOfRange));
  EXPECT_FALSE(TXmlNameTable::Restore(names, 3, repeatedIndex));
  EXPECT_FALSE(TXmlNameTable::Restore(names, 0, {}));
  EXPECT_FALSE(TXmlNameTable::Restore({"a"}, 3, {}));  // without the fixed names
}

TEST(XmlNameTable, NamesReadByIdWhileOtherThreadsAddNames) {
  Ref<TXmlNameTable> table = MakeRef<TXmlNameTable>();
  constexpr int kWriters = 4;
  constexpr int kNames = 5000;
  std::atomic<bool> done{false};
  // The writers start once the reader runs, so that a busy machine cannot
  // let them finish before the reader's first look.
  std::atomic<bool> reading{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      while (!reading.load()) std::this_thread::yield();
      for (int i = 0; i < kNames; ++i) {
        // Every writer adds the shared names too, racing for the same ID.
        table->GetID("shared" + std::to_string(i), false);
        table->GetID("w" + std::to_string(w) + "_" + std::to_string(i), false);
      }
    });
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    reading = true;
    do {
      const int32_t count = table->Count();
      // Only the 199 newest IDs below the count are read. Each must already show its name, because
      // the count is published after the name is written.
      for (int32_t id = count - 1; id >= 0 && id > count - 200; --id) {
        EXPECT_FALSE(table->NameRef(id).empty());
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    } while (!done.load());
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  // Shared names get one ID however the writers race: 5 fixed + 5000 shared + 4 × 5000 own =
  // 25005.
  EXPECT_EQ(5 + kNames + kWriters * kNames, table->Count());
  // Every ID round-trips, so no name was added twice.
  for (int32_t id = 0; id < table->Count(); ++id) EXPECT_EQ(id, table->GetID(table->GetName(id), false));
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace qx
