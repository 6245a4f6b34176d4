#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "UdbBytes.h"
#include "UdbTable.h"
#include "udb/testing/UdbChainLinks.h"
#include "udb/testing/UdbStorageFiles.h"

namespace qx {
namespace {

using testing::Ids;
using testing::Record;

using UdbTablePagesTest = testing::UdbStorageTest;

// Flips a byte of every second read that covers `offset`: a page that a
// writer is changing between the two reads of a checked read.
class ChangingReadsEnv final : public FileEnvWrapper {
 public:
  explicit ChangingReadsEnv(int64_t offset) : FileEnvWrapper(FileEnv::Default()), offset_(offset) {}

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, ChangingReadsEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      const FileResult read = FileHandleWrapper::ReadAt(offset, buffer, count);
      if (read.ok() && offset <= env_->offset_ && env_->offset_ < offset + read.value &&
          env_->reads_++ % 2 == 1)
        static_cast<uint8_t*>(buffer)[env_->offset_ - offset] ^= 0x01;
      return read;
    }

   private:
    ChangingReadsEnv* env_;
  };

  int64_t offset_;
  std::atomic<int> reads_{0};
};

TEST_F(UdbTablePagesTest, CheckedReadsTellAChangingPageFromACorruptedOne) {
  Append(0, Ids(10, 12, 10));
  int32_t page1 = 0;
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    ASSERT_EQ(udbOk, database.Table(0)->PageOffset(0, 1, page1));
    // Past the end of the file a page reads as corrupted.
    std::vector<uint8_t> block(512);
    EXPECT_EQ(udbPageCorrupted, database.Table(0)->ReadBlock(database.FileSize(), block));
  }
  // The page differs between the two reads: 17, and nothing is repaired.
  ChangingReadsEnv env(page1 + 100);
  TODatabase database(&env);
  ASSERT_EQ(udbOk, database.SetFileName(path_));
  ASSERT_EQ(udbOk, database.Open());
  TOTable& table = *database.Table(0);
  std::vector<uint8_t> block(512);
  EXPECT_EQ(udbOk, table.ReadBlock(page1, block));  // read 0 is whole
  EXPECT_EQ(udbFileReadError, table.ReadBlock(page1, block));
  EXPECT_EQ(3, table.PageCount(0));
  EXPECT_EQ(0, table.Control().EventCount());
  database.Close();
  // The same damage in both reads: 20.
  std::vector<uint8_t> bytes = testing::FileBytes(path_);
  bytes[size_t(page1) + 200] ^= 0x01;
  testing::PutFileBytes(path_, bytes);
  TODatabase damaged;
  ASSERT_EQ(udbOk, Open(damaged));
  EXPECT_EQ(udbPageCorrupted, damaged.Table(0)->ReadBlock(page1, block));
}

TEST_F(UdbTablePagesTest, CacheHoldsEightPagesAndRefillsTheOldest) {
  Append(0, Ids(10, 50, 10));  // ten pages
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  std::vector<int> slots;
  for (int32_t page = 0; page < 8; ++page) {
    int slot = -1;
    ASSERT_EQ(udbOk, table.LocatePage(0, page, slot));
    slots.push_back(slot);
  }
  // Empty slots are filled from the last one down.
  EXPECT_EQ((std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}), slots);
  int slot = -1;
  ASSERT_EQ(udbOk, table.LocatePage(0, 3, slot));
  EXPECT_EQ(4, slot);  // cached: found where it is
  ASSERT_EQ(udbOk, table.LocatePage(0, 8, slot));
  EXPECT_EQ(1, slot);  // the slot after the last one filled (0)
  ASSERT_EQ(udbOk, table.LocatePage(0, 9, slot));
  EXPECT_EQ(2, slot);
  EXPECT_EQ(460, GetUdbI32(table.SlotBytes(2), 6));  // page 9 starts with record 45
}

// A scan reads the pages after the one it needs ahead, together; a damaged
// one among them is not taken in but left for its own read, which cuts it
// out.
TEST_F(UdbTablePagesTest, PagesReadAheadLeaveADamagedOneToItsOwnRead) {
  Append(0, Ids(10, 50, 10));  // ten pages
  int32_t page2 = 0;
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    ASSERT_EQ(udbOk, database.Table(0)->PageOffset(0, 2, page2));
  }
  std::vector<uint8_t> bytes = testing::FileBytes(path_);
  bytes[size_t(page2) + 200] ^= 0x01;
  testing::PutFileBytes(path_, bytes);
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  int slot = -1;
  ASSERT_EQ(udbOk, table.LocatePage(0, 0, slot));
  ASSERT_EQ(udbOk, table.LocatePage(0, 1, slot));
  EXPECT_EQ(60, GetUdbI32(table.SlotBytes(slot), 6));  // page 1 starts with record 5
  EXPECT_EQ(udbPageCorrupted, table.LocatePage(0, 2, slot));
  EXPECT_EQ(9, table.PageCount(0));
  EXPECT_EQ(1, table.Control().EventCount());
}

// A page is read without the lock while the table is at rest: a cached one,
// and one read from the file, beside another handle that holds the lock
// and has written nothing. Once that handle's edit has written (its control
// copy names the undo log), a page read from the file waits for the lock,
// and then reads the state the edit's end left.
TEST_F(UdbTablePagesTest, PagesReadFromTheFileWaitOnlyForAChangeUnderWay) {
  Append(0, Ids(10, 12, 10));
  {
    TODatabase writer;
    ASSERT_EQ(udbOk, Open(writer));
    int32_t position = 0;
    ASSERT_EQ(udbOk, writer.Edit(0, 0));
    ASSERT_EQ(udbOk, writer.SetBlobLength(0, 1, 100));
    ASSERT_EQ(udbOk, writer.WriteBlobPart(0, 1, 0, std::vector<uint8_t>(100, 'a')));
    ASSERT_EQ(udbOk, writer.Post(0, position));
  }
  TODatabase reader;
  ASSERT_EQ(udbOk, Open(reader));
  TOTable& table = *reader.Table(0);
  Record record(table.RecordSize());
  ASSERT_EQ(udbOk, table.ReadRecord(5, record));  // page 1 is cached
  TODatabase holder;
  ASSERT_EQ(udbOk, Open(holder));
  ASSERT_EQ(udbOk, holder.Edit(0, 0));  // holds the lock
  const auto readsAtOnce = [&](int32_t at) {
    auto read = std::async(std::launch::async, [&] { return table.ReadRecord(at, record); });
    const bool ready = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return ready && read.get() == udbOk;
  };
  EXPECT_TRUE(readsAtOnce(6));   // cached
  EXPECT_TRUE(readsAtOnce(10));  // page 2, from the file
  EXPECT_EQ(110, testing::RecordId(record));

  TODatabase late;  // holds no page yet
  ASSERT_EQ(udbOk, Open(late));
  ASSERT_EQ(udbOk, holder.WriteBlobPart(0, 1, 0, std::vector<uint8_t>(10, 'b')));  // names the undo log
  auto waiting = std::async(std::launch::async, [&] { return late.Table(0)->ReadRecord(11, record); });
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(100)));
  ASSERT_EQ(udbOk, holder.Cancel(0));
  EXPECT_EQ(udbOk, waiting.get());
  EXPECT_EQ(120, testing::RecordId(record));
}

// A short record chain (no page list) is walked along its links without
// the lock, and walked whole. The repair of a damaged record page links the
// page before it to the page after it before its control write counts the
// cut: a read that met the new link meanwhile and stopped at the page it
// wanted would take a page after the cut for another. Here the link is
// rewritten while another handle holds the lock, as the repair does: a
// handle that has read nothing waits for the lock rather than read a record
// of the wrong page.
TEST_F(UdbTablePagesTest, AShortChainIsWalkedWholeWithoutTheLock) {
  Append(0, Ids(1, 30));  // six pages
  TODatabase repairer;
  ASSERT_EQ(udbOk, Open(repairer));
  TOTable& repaired = *repairer.Table(0);
  ASSERT_EQ(0, repaired.Control().Get(TUdbControlField::PageListOffset));
  std::vector<int32_t> offsets(6);
  for (int32_t p = 0; p < 6; ++p) ASSERT_EQ(udbOk, repaired.PageOffset(0, p, offsets[size_t(p)]));
  TODatabase reader;
  ASSERT_EQ(udbOk, Open(reader));
  ASSERT_EQ(udbOk, repaired.Lock());
  const std::vector<uint8_t> before = testing::FileBytes(path_);
  std::vector<uint8_t> relinked = before;
  const auto page2 = std::span(relinked).subspan(size_t(offsets[2]), 512);
  ASSERT_TRUE(OpenUdbPage(page2, repairer.Coder()));
  SetUdbNextPage(page2, offsets[4]);  // page 3 cut out
  SealUdbPage(page2, repairer.Coder());
  testing::PutFileBytes(path_, relinked);
  Record record(reader.Table(0)->RecordSize());
  auto read = std::async(std::launch::async, [&] { return reader.Table(0)->ReadRecord(20, record); });
  EXPECT_EQ(std::future_status::timeout, read.wait_for(std::chrono::milliseconds(200)));
  testing::PutFileBytes(path_, before);  // as if no repair was made
  ASSERT_EQ(udbOk, repaired.Unlock());
  EXPECT_EQ(udbOk, read.get());
  EXPECT_EQ(21, testing::RecordId(record));
}

TEST_F(UdbTablePagesTest, GrowthLinksPagesAndListsLongChains) {
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  ASSERT_EQ(udbOk, table.Reserve(40));  // eight pages: no page-list block
  EXPECT_EQ(8, table.PageCount(0));
  EXPECT_EQ(0, table.Control().Get(TUdbControlField::PageListOffset));
  ASSERT_EQ(udbOk, table.Reserve(41));  // a ninth page: the block is written
  EXPECT_EQ(9, table.PageCount(0));
  const int32_t block = table.Control().Get(TUdbControlField::PageListOffset);
  ASSERT_NE(0, block);
  const std::vector<int32_t> known = table.KnownPages(0);
  ASSERT_EQ(9u, known.size());

  // The old last page was rewritten pointing at the new one; the new last
  // page ends the chain.
  std::vector<uint8_t> page(512);
  ASSERT_EQ(udbOk, table.ReadBlock(known[7], page));
  EXPECT_EQ(known[8], UdbNextPage(page));
  ASSERT_EQ(udbOk, table.ReadBlock(known[8], page));
  EXPECT_EQ(kUdbNoNextPage, UdbNextPage(page));
  // So does a page that is rewritten while last.
  ASSERT_EQ(udbOk, table.ReadPageIntoSlot(0, 8, 0));
  ASSERT_EQ(udbOk, table.SafeWrite(0, 8, 0, true));
  ASSERT_EQ(udbOk, table.ReadBlock(known[8], page));
  EXPECT_EQ(kUdbNoNextPage, UdbNextPage(page));

  // Another process learns every offset from the block in one read.
  TODatabase other;
  ASSERT_EQ(udbOk, Open(other));
  EXPECT_EQ(known, other.Table(0)->KnownPages(0));
}

// Appends end their chain in the file as the format has it: a reader that
// follows the stored links from the first page meets 0x7FFFFFFF on the
// last page, never an offset at or past the end of the file.
TEST(UdbChainEnd, AppendsLeaveTheLastPageEndingTheChain) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "one.udb";
  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(path));
  ASSERT_EQ(udbOk, database.AddTable("T", 1, 512));  // data pages from 0x8600
  ASSERT_EQ(udbOk, database.AddField(0, "ID", udbFtLongInt, 4));
  ASSERT_EQ(udbOk, database.Create());
  ASSERT_EQ(udbOk, database.Open());
  const auto storedLink = [&](int64_t offset) {
    const std::vector<uint8_t> file = testing::FileBytes(path);
    std::vector<uint8_t> page(file.begin() + offset, file.begin() + offset + 512);
    EXPECT_TRUE(OpenUdbPage(page, database.Coder())) << offset;
    return UdbNextPage(page);
  };
  const int32_t perPage = database.Table(0)->RecordsPerPage();  // 126
  for (int32_t id = 1; id <= perPage + 1; ++id) {
    SCOPED_TRACE(id);
    int32_t position = 0;
    uint8_t number[4];
    PutUdbI32(number, 0, id);
    ASSERT_EQ(udbOk, database.Append(0));
    ASSERT_EQ(udbOk, database.SetFieldValue(0, 0, number));
    ASSERT_EQ(udbOk, database.Post(0, position));
    if (id == 1) {
      EXPECT_EQ(0x8800, testing::FileBytes(path).size());
      EXPECT_EQ(kUdbNoNextPage, storedLink(0x8600));
    }
    EXPECT_EQ("", testing::UdbChainLinkFault(path, 0));
  }
  EXPECT_EQ(2, database.Table(0)->PageCount(0));
  EXPECT_EQ(0x8800, storedLink(0x8600));
  EXPECT_EQ(kUdbNoNextPage, storedLink(0x8800));
}

TEST_F(UdbTablePagesTest, BlobValuesArePlacedAndReadAcrossPages) {
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  int32_t position = 0;
  ASSERT_EQ(udbOk, table.AllocateInHeap(456, position));
  EXPECT_EQ(6, position);  // 50 bytes are left in page 0
  // A 100-byte value does not fit them: it starts on the next page.
  ASSERT_EQ(udbOk, table.AllocateInHeap(100, position));
  EXPECT_EQ(512 + 6, position);
  // A value longer than a page's payload starts right at the used end and
  // runs on through the following pages.
  ASSERT_EQ(udbOk, table.AllocateInHeap(1200, position));
  EXPECT_EQ(512 + 106, position);
  std::vector<uint8_t> value(1200);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 13);
  ASSERT_EQ(udbOk, table.WriteHeap(position, 0, value));
  EXPECT_EQ(4, table.PageCount(1));
  int32_t left = 0;
  // 406 payload bytes fill page 1; 506 fill page 2; byte 912 sits at offset 6 of page 3.
  EXPECT_EQ(3 * 512 + 6, table.AdvanceHeapPosition(position, 912, 1000, left));
  EXPECT_EQ(506, left);
  EXPECT_EQ(table.Control().Get(TUdbControlField::HeapEnd),
            table.AdvanceHeapPosition(position, 1200, 0, left));

  TODatabase other;
  ASSERT_EQ(udbOk, Open(other));
  std::vector<uint8_t> read(1200);
  ASSERT_EQ(udbOk, other.Table(0)->ReadHeap(position, 0, read));
  EXPECT_EQ(value, read);
  std::vector<uint8_t> part(10);
  ASSERT_EQ(udbOk, other.Table(0)->ReadHeap(position, 400, part));
  EXPECT_EQ(std::vector<uint8_t>(value.begin() + 400, value.begin() + 410), part);
}

// A damaged heap page with a known successor is replaced by a blank page:
// the values with bytes in it read 0xFF there, the rest of the heap stays.
TEST_F(UdbTablePagesTest, DamagedHeapPageIsBlanked) {
  int32_t position = 0;
  std::vector<int32_t> pages;
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    ASSERT_EQ(udbOk, table.AllocateInHeap(1500, position));
    ASSERT_EQ(udbOk, table.WriteHeap(position, 0, std::vector<uint8_t>(1500, 0x11)));
    for (int32_t p = 0; p < table.PageCount(1); ++p) {
      int32_t offset = 0;
      ASSERT_EQ(udbOk, table.PageOffset(1, p, offset));
      pages.push_back(offset);
    }
  }
  ASSERT_EQ(3u, pages.size());
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  TOTable& table = *database.Table(0);
  ASSERT_EQ(udbOk, table.PageOffset(1, 2, pages[2]));  // the successor is known
  std::vector<uint8_t> bytes = testing::FileBytes(path_);
  bytes[size_t(pages[1]) + 50] ^= 0x01;
  testing::PutFileBytes(path_, bytes);
  table.EmptyCache();
  std::vector<uint8_t> value(1500);
  EXPECT_EQ(udbPageCorrupted, table.ReadHeap(position, 0, value));
  ASSERT_EQ(udbOk, table.ReadHeap(position, 0, value));
  std::vector<uint8_t> expected(1500, 0x11);
  std::fill(expected.begin() + 506, expected.begin() + 1012, uint8_t{0xFF});
  EXPECT_EQ(expected, value);
  const TUdbEvent event = table.Control().Event(table.Control().NewestEvent());
  EXPECT_EQ(kUdbEventPageCutOut, event.code);
  const int32_t used = table.Control().Get(TUdbControlField::HeapEnd);
  const TUdbPendingState loss{0, 1, 1, 512, used - 512, pages[1]};
  EXPECT_EQ(loss, event.state);
  EXPECT_EQ(3, table.PageCount(1));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A table larger than the page memory: the images forgotten make room for
// the next ones, and every record reads as stored, scan after scan.
TEST(UdbPageMemory, ATableLargerThanTheMemoryReadsWhole) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "big.udb";
  constexpr int32_t kRecords = 160;  // a record a page: 160 pages of two images each, past 16 MB
  constexpr uint16_t kFill = 60000;
  {
    TODatabase writer;
    ASSERT_EQ(udbOk, writer.SetFileName(path));
    ASSERT_EQ(udbOk, writer.AddTable("BIG", 1, kUdbMaxPageSize));
    ASSERT_EQ(udbOk, writer.AddField(0, "ID", udbFtLongInt, 4));
    ASSERT_EQ(udbOk, writer.AddField(0, "FILL", udbFtBinary, kFill));
    ASSERT_EQ(udbOk, writer.Create());
    ASSERT_EQ(udbOk, writer.Open());
    ASSERT_EQ(udbOk, writer.PacketAppend(0));
    int32_t position = 0;
    for (int32_t id = 0; id < kRecords; ++id) {
      uint8_t number[4];
      PutUdbI32(number, 0, id);
      ASSERT_EQ(udbOk, writer.SetFieldValue(0, 0, number));
      ASSERT_EQ(udbOk, writer.SetFieldValue(0, 1, std::vector<uint8_t>(kFill, static_cast<uint8_t>(id))));
      ASSERT_EQ(udbOk, writer.Post(0, position));
    }
    ASSERT_EQ(udbOk, writer.PacketPost(0, position));
  }
  TODatabase reader;
  ASSERT_EQ(udbOk, reader.SetFileName(path));
  ASSERT_EQ(udbOk, reader.Open());
  for (int scan = 0; scan < 2; ++scan)
    for (int32_t record = 0; record < kRecords; ++record) {
      int32_t id = -1;
      std::vector<uint8_t> fill;
      ASSERT_EQ(udbOk, reader.GetKeyValue(0, 0, record, id));
      ASSERT_EQ(udbOk, reader.GetFieldData(0, 1, record, fill));
      ASSERT_EQ(record, id) << "scan " << scan;
      ASSERT_EQ(static_cast<uint8_t>(record), fill.back()) << "scan " << scan;
    }
}

}  // namespace
}  // namespace qx
