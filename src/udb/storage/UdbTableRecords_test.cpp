#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <latch>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "platform/files/FileEnv.h"
#include "udb/testing/UdbStorageFiles.h"

namespace qx {
namespace {

using testing::Ids;
using testing::MakeRecord;
using testing::Record;

constexpr int32_t kRecs = 0;   // keyed by ID, 5 records a page, a blob field
constexpr int32_t kOther = 1;  // no key, 15 records a page

// The storage file open, with helpers that go through the record
// operations of the database as a component would.
class UdbRecordsTest : public testing::UdbStorageTest {
 protected:
  void SetUp() override {
    UdbStorageTest::SetUp();
    ASSERT_EQ(udbOk, Open(database_));
  }
  TOTable& Table(int32_t index) { return *database_.Table(index); }
  // The last field: the padding every byte of which is `fill`.
  int32_t PadField(int32_t index) { return static_cast<int32_t>(Table(index).Description().fields.size()) - 1; }

  // Sets the record being edited to `id` and `fill` (the model's record).
  void Fill(int32_t index, int32_t id, uint8_t fill) {
    const Record record = MakeRecord(Table(index), id, fill);
    ASSERT_EQ(udbOk, database_.SetFieldValue(index, 0, std::span(record).first(4)));
    const size_t padAt = record.size() - Table(index).Description().fields.back().size;
    ASSERT_EQ(udbOk, database_.SetFieldValue(index, PadField(index), std::span(record).subspan(padAt)));
  }
  int32_t AppendOne(int32_t index, int32_t id, uint8_t fill) {
    EXPECT_EQ(udbOk, database_.Append(index));
    Fill(index, id, fill);
    int32_t position = -1;
    EXPECT_EQ(udbOk, database_.Post(index, position));
    return position;
  }
  void AppendPacket(int32_t index, const std::vector<int32_t>& ids) {
    ASSERT_EQ(udbOk, database_.PacketAppend(index));
    int32_t position = 0;
    for (const int32_t id : ids) {
      Fill(index, id, static_cast<uint8_t>(id));
      ASSERT_EQ(udbOk, database_.Post(index, position));
    }
    ASSERT_EQ(udbOk, database_.PacketPost(index, position));
  }
  int32_t EditOne(int32_t index, int32_t record, int32_t id, uint8_t fill) {
    EXPECT_EQ(udbOk, database_.Edit(index, record));
    Fill(index, id, fill);
    int32_t position = -1;
    EXPECT_EQ(udbOk, database_.Post(index, position));
    return position;
  }
  std::vector<int32_t> StoredIds(int32_t index) {
    std::vector<int32_t> ids;
    for (const Record& record : testing::AllRecords(database_, index)) ids.push_back(GetUdbI32(record, 0));
    return ids;
  }
  int32_t Find(int32_t id, bool& exact) {
    EXPECT_EQ(udbOk, database_.SetKeyMode(kRecs));
    std::vector<uint8_t> key(4);
    PutUdbI32(key, 0, id);
    EXPECT_EQ(udbOk, database_.SetFieldValue(kRecs, 0, key));
    int32_t position = -1;
    EXPECT_EQ(udbOk, database_.FindFirst(kRecs, position, exact));
    return position;
  }

  TODatabase database_;
};

TEST_F(UdbRecordsTest, AppendsGoToTheirKeysPlace) {
  AppendPacket(kRecs, {5, 3, 9});
  EXPECT_EQ((std::vector<int32_t>{3, 5, 9}), StoredIds(kRecs));
  // An equal key goes after the records that have it.
  EXPECT_EQ(2, AppendOne(kRecs, 5, 0xAA));
  EXPECT_EQ(0xAA, testing::AllRecords(database_, kRecs)[2][20]);
  EXPECT_EQ(0, AppendOne(kRecs, 1, 1));
  // A packet longer than the edit buffer's page, in no order.
  std::vector<int32_t> many = Ids(100, 23, -4);
  std::shuffle(many.begin(), many.end(), std::mt19937(7));
  AppendPacket(kRecs, many);
  std::vector<int32_t> ids = StoredIds(kRecs);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(28u, ids.size());
  // Without a key, records keep their append order.
  AppendPacket(kOther, {5, 3, 9});
  AppendOne(kOther, 1, 1);
  EXPECT_EQ((std::vector<int32_t>{5, 3, 9, 1}), StoredIds(kOther));
}

TEST_F(UdbRecordsTest, EditInPlaceOrMovedPastANeighbour) {
  AppendPacket(kRecs, Ids(10, 12, 10));  // 10 .. 120
  const int32_t changes = Table(kRecs).Control().Get(TUdbControlField::ChangeCounter);
  // Still between 30 and 50: rewritten in place.
  EXPECT_EQ(3, EditOne(kRecs, 3, 45, 0x45));
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 45, 50, 60, 70, 80, 90, 100, 110, 120}), StoredIds(kRecs));
  EXPECT_EQ(changes + 1, Table(kRecs).Control().Get(TUdbControlField::ChangeCounter));
  // Past its neighbours, up and down: Post answers the new position.
  EXPECT_EQ(9, EditOne(kRecs, 3, 105, 0x69));
  EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 50, 60, 70, 80, 90, 100, 105, 110, 120}), StoredIds(kRecs));
  EXPECT_EQ(0x69, testing::AllRecords(database_, kRecs)[9][20]);
  EXPECT_EQ(0, EditOne(kRecs, 11, 5, 5));
  EXPECT_EQ((std::vector<int32_t>{5, 10, 20, 30, 50, 60, 70, 80, 90, 100, 105, 110}), StoredIds(kRecs));
  // Onto an equal neighbour key: after it.
  EXPECT_EQ(3, EditOne(kRecs, 1, 30, 1));
  const std::vector<int32_t> ids = StoredIds(kRecs);
  EXPECT_EQ((std::vector<int32_t>{5, 20, 30, 30, 50}), std::vector<int32_t>(ids.begin(), ids.begin() + 5));
}

TEST_F(UdbRecordsTest, KeySearch) {
  AppendPacket(kRecs, {10, 20, 20, 20, 30, 40, 50, 60, 70, 80, 90});
  bool exact = false;
  EXPECT_EQ(1, Find(20, exact));
  EXPECT_TRUE(exact);
  EXPECT_EQ(4, Find(25, exact));
  EXPECT_FALSE(exact);
  EXPECT_EQ(0, Find(-5, exact));
  EXPECT_EQ(11, Find(1000, exact));
  EXPECT_FALSE(exact);
  ASSERT_EQ(udbOk, database_.SetKeyMode(kRecs));
  const std::vector<uint8_t> key = {20, 0, 0, 0};
  ASSERT_EQ(udbOk, database_.SetFieldValue(kRecs, 0, key));
  int32_t last = 0;
  EXPECT_EQ(udbOk, database_.FindLast(kRecs, last));
  EXPECT_EQ(4, last);
  // The search left key entry; a table without a key has no search.
  EXPECT_EQ(udbRecordNotFound, database_.FindLast(kRecs, last));
  ASSERT_EQ(udbOk, database_.SetKeyMode(kOther));
  EXPECT_EQ(udbRecordNotFound, database_.FindFirst(kOther, last, exact));
}

TEST_F(UdbRecordsTest, EditStateErrors) {
  AppendPacket(kRecs, {1, 2, 3});
  const std::vector<uint8_t> value = {7, 0, 0, 0};
  EXPECT_EQ(udbNotInEditMode, database_.SetFieldValue(kRecs, 0, value));
  EXPECT_EQ(udbRecordNotFound, database_.Edit(kRecs, 3));
  ASSERT_EQ(udbOk, database_.Edit(kRecs, 0));
  EXPECT_EQ(udbEditNotPosted, database_.Append(kRecs));
  EXPECT_EQ(udbEditNotPosted, database_.DeleteRecords(kRecs, 0, 1));
  EXPECT_EQ(udbFieldNotFound, database_.SetFieldValue(kRecs, 3, value));
  EXPECT_EQ(udbIncorrectFieldType, database_.SetFieldValue(kRecs, 1, value));  // the blob
  ASSERT_EQ(udbOk, database_.Cancel(kRecs));
  EXPECT_EQ(0, Table(kRecs).LockDepth());
  // Packet edit: no key field; a change is written when the packet ends.
  ASSERT_EQ(udbOk, database_.PacketEdit(kRecs));
  ASSERT_EQ(udbOk, database_.Edit(kRecs, 1));
  EXPECT_EQ(udbKeyFieldInPacketMode, database_.SetFieldValue(kRecs, 0, value));
  const std::vector<uint8_t> pad(88, 0x77);
  ASSERT_EQ(udbOk, database_.SetFieldValue(kRecs, 2, pad));
  int32_t position = 0;
  ASSERT_EQ(udbOk, database_.Post(kRecs, position));
  ASSERT_EQ(udbOk, database_.Edit(kRecs, 2));  // the same page: the change stays
  ASSERT_EQ(udbOk, database_.PacketPost(kRecs, position));
  EXPECT_EQ(1, position);
  EXPECT_EQ(0x77, testing::AllRecords(database_, kRecs)[1][50]);
  EXPECT_EQ(0, Table(kRecs).LockDepth());
}

TEST_F(UdbRecordsTest, RecordChangedSinceReadIsNotEdited) {
  AppendPacket(kRecs, {1, 2, 3});
  std::vector<uint8_t> bytes;
  ASSERT_EQ(udbOk, database_.GetFieldData(kRecs, 0, 1, bytes));  // record 1 cached
  {
    TODatabase other;
    ASSERT_EQ(udbOk, Open(other));
    ASSERT_EQ(udbOk, other.DeleteRecords(kRecs, 0, 1));
  }
  EXPECT_EQ(udbRecordNotFound, database_.Edit(kRecs, 1));
  EXPECT_EQ(0, Table(kRecs).LockDepth());
  EXPECT_EQ(udbOk, database_.Edit(kRecs, 1));  // read again, now it is known
}

TEST_F(UdbRecordsTest, DeletingDownToEmptyStartsTheHeapOver) {
  ASSERT_EQ(udbOk, database_.Append(kRecs));
  Fill(kRecs, 1, 1);
  ASSERT_EQ(udbOk, database_.SetBlobLength(kRecs, 1, 700));
  std::vector<uint8_t> value(700);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(udbOk, database_.WriteBlobPart(kRecs, 1, 0, value));
  int32_t position = 0;
  ASSERT_EQ(udbOk, database_.Post(kRecs, position));
  AppendPacket(kRecs, {2, 3, 4, 5, 6, 7});
  std::vector<uint8_t> read(1000);
  int32_t copied = 0;
  ASSERT_EQ(udbOk, database_.ReadBlobPart(kRecs, 1, 0, 690, read, copied));
  EXPECT_EQ(10, copied);
  EXPECT_TRUE(std::equal(value.begin() + 690, value.end(), read.begin()));
  std::string text;
  ASSERT_EQ(udbOk, database_.GetDisplayText(kRecs, 1, 0, 255, text));
  EXPECT_EQ("6:700", text);
  // Binary fields take parts too, cut at their size.
  ASSERT_EQ(udbOk, database_.ReadBlobPart(kRecs, 2, 0, 80, read, copied));
  EXPECT_EQ(8, copied);
  EXPECT_EQ(udbIncorrectFieldType, database_.ReadBlobPart(kRecs, 0, 0, 0, read, copied));

  ASSERT_EQ(udbOk, database_.DeleteRecords(kRecs, 3, 10));
  ASSERT_EQ(udbOk, database_.DeleteRecords(kRecs, 0, 3));
  EXPECT_TRUE(StoredIds(kRecs).empty());
  EXPECT_EQ(0, Table(kRecs).Control().Get(TUdbControlField::HeapEnd));
  ASSERT_EQ(udbOk, database_.Append(kRecs));
  Fill(kRecs, 1, 1);
  ASSERT_EQ(udbOk, database_.SetBlobLength(kRecs, 1, 100));
  ASSERT_EQ(udbOk, database_.Post(kRecs, position));
  ASSERT_EQ(udbOk, database_.GetDisplayText(kRecs, 1, 0, 255, text));
  EXPECT_EQ("6:100", text);
}

// A blob field's length and heap position come from the file: a record that
// names bytes outside the heap's used payload is damaged, and neither a read
// nor a write of its value touches anything.
TEST_F(UdbRecordsTest, BlobFieldPointingOutsideTheHeapIsDamaged) {
  ASSERT_EQ(udbOk, database_.Append(kRecs));
  Fill(kRecs, 1, 1);
  ASSERT_EQ(udbOk, database_.SetBlobLength(kRecs, 1, 700));
  const std::vector<uint8_t> value(700, 0x5A);
  ASSERT_EQ(udbOk, database_.WriteBlobPart(kRecs, 1, 0, value));
  int32_t position = 0;
  ASSERT_EQ(udbOk, database_.Post(kRecs, position));
  ASSERT_EQ(712, Table(kRecs).Control().Get(TUdbControlField::HeapEnd));  // page 1, offset 200

  // The used end as the control page states it.
  const auto setHeapEnd = [this](int32_t end) {
    ASSERT_EQ(udbOk, Table(kRecs).Lock());
    Table(kRecs).Control().Set(TUdbControlField::HeapEnd, end);
    ASSERT_EQ(udbOk, Table(kRecs).WriteControlPage());
    ASSERT_EQ(udbOk, Table(kRecs).Unlock());
  };
  struct Case {
    int32_t position, length, heapEnd;
  };
  const Case damaged[] = {
      {-100, 10, 712},
      {-5000, 10, 712},
      {INT32_MIN, 16, 712},  // before the heap
      {2, 10, 712},
      {512 + 3, 10, 712},  // inside a page's header
      {6, 800, 712},
      {600, 120, 712},
      {0x7FFFFFF0, 16, 712},        // past the used end
      {1024 + 6, 100, 0x7FFF0000},  // past the heap's two pages, which a damaged used end passes
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(::testing::Message() << c.position << ":" << c.length);
    setHeapEnd(c.heapEnd);
    const int32_t id = 10 + static_cast<int32_t>(&c - damaged);
    ASSERT_EQ(udbOk, Table(kRecs).InsertRange(1, testing::WithBlob(Table(kRecs), id, c.position,
                                                                   std::vector<uint8_t>(size_t(c.length)))));
    std::vector<uint8_t> read(64, 0xEE);
    int32_t copied = -1;
    EXPECT_EQ(udbPageCorrupted, database_.ReadBlobPart(kRecs, 1, 1, 0, read, copied));
    EXPECT_EQ(0, copied);
    EXPECT_EQ(std::vector<uint8_t>(64, 0xEE), read);
    std::string whole = "kept?";
    EXPECT_EQ(udbPageCorrupted, Table(kRecs).ReadBlobValue(1, 1, 0, -1, whole));
    EXPECT_EQ("", whole);
    ASSERT_EQ(udbOk, database_.Edit(kRecs, 1));
    EXPECT_EQ(udbPageCorrupted, database_.WriteBlobPart(kRecs, 1, 0, std::vector<uint8_t>(8, 0x11)));
    ASSERT_EQ(udbOk, database_.Cancel(kRecs));
    ASSERT_EQ(udbOk, database_.DeleteRecords(kRecs, 1, 1));
  }
  setHeapEnd(712);
  // The heap's first page and its used end are as the valid value left them.
  std::vector<uint8_t> read(700);
  int32_t copied = 0;
  ASSERT_EQ(udbOk, database_.ReadBlobPart(kRecs, 1, 0, 0, read, copied));
  EXPECT_EQ(700, copied);
  EXPECT_EQ(value, read);
  EXPECT_EQ(712, Table(kRecs).Control().Get(TUdbControlField::HeapEnd));
}

// New room in the heap: a value whose end would pass the largest heap
// position is refused before the file grows, and a used end that the heap's
// pages cannot hold (a damaged control page) places nothing.
TEST_F(UdbRecordsTest, HeapRoomBeyondItsPositionsOrPagesIsRefused) {
  const auto size = [this] { return testing::FileBytes(path_).size(); };
  const size_t before = size();
  ASSERT_EQ(udbOk, database_.Append(kRecs));
  Fill(kRecs, 1, 1);
  EXPECT_EQ(udbValueNotValid, database_.SetBlobLength(kRecs, 1, INT32_MAX - 100));
  EXPECT_EQ(before, size());
  EXPECT_EQ(0, Table(kRecs).Control().Get(TUdbControlField::HeapEnd));
  ASSERT_EQ(udbOk, database_.SetBlobLength(kRecs, 1, 100));
  EXPECT_EQ(udbValueNotValid, database_.SetBlobLength(kRecs, 1, INT32_MAX - 100));  // grown in place
  for (const int32_t damaged : {-5, 512 + 7, INT32_MAX}) {
    Table(kRecs).Control().Set(TUdbControlField::HeapEnd, damaged);
    EXPECT_EQ(udbPageCorrupted, database_.SetBlobLength(kRecs, 1, 1000)) << damaged;
  }
  ASSERT_EQ(udbOk, database_.Cancel(kRecs));
}

TEST_F(UdbRecordsTest, InsertIntoAFullLastPageFillsANewPage) {
  AppendPacket(kRecs, Ids(10, 10, 10));  // two full pages
  ASSERT_EQ(2, Table(kRecs).PageCount(0));
  EXPECT_EQ(10, AppendOne(kRecs, 500, 1));
  EXPECT_EQ(3, Table(kRecs).PageCount(0));
  int slot = 0;
  ASSERT_EQ(udbOk, Table(kRecs).LocateRecord(10, slot));
  EXPECT_EQ(500, GetUdbI32(Table(kRecs).SlotBytes(slot), kUdbPageHeaderSize));
}

// Pages remembered beyond the cache slots follow the slots' rule: another
// handle's change is seen from the next lock on.
TEST_F(UdbRecordsTest, AnotherHandlesChangeIsSeenAfterTheNextLock) {
  AppendPacket(kRecs, Ids(10, 60, 10));  // twelve pages
  ASSERT_EQ(30, StoredIds(kRecs)[2]);    // every page read, page 0 no longer in a slot
  {
    TODatabase other;
    ASSERT_EQ(udbOk, Open(other));
    ASSERT_EQ(udbOk, other.Table(kRecs)->WriteRecord(2, MakeRecord(Table(kRecs), 25, 25)));
  }
  int32_t counter = 0;
  ASSERT_EQ(udbOk, database_.GetChangeCounter(kRecs, counter));
  EXPECT_EQ(25, StoredIds(kRecs)[2]);
}

// Every write fails while `failing` is set, as on a full disk.
class FailingWritesEnv final : public FileEnvWrapper {
 public:
  FailingWritesEnv() : FileEnvWrapper(FileEnv::Default()) {}
  std::atomic<bool> failing{false};

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, FailingWritesEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      if (env_->failing) return FileResult::Failure(ENOSPC);
      return FileHandleWrapper::WriteAt(offset, buffer, count);
    }

   private:
    FailingWritesEnv* env_;
  };
};

// A packet stores its records a batch of pages at a time. When storing a
// batch fails, the packet goes on, records posted after it wait too, and
// the packet's post stores them all once writes succeed again.
TEST_F(UdbRecordsTest, PacketGoesOnAfterABatchFailedToStore) {
  FailingWritesEnv env;
  TODatabase database(&env);
  ASSERT_EQ(udbOk, database.SetFileName(path_));
  ASSERT_EQ(udbOk, database.Open());
  TOTable& table = *database.Table(kRecs);
  const auto post = [&](int32_t id) {
    const Record record = MakeRecord(table, id, static_cast<uint8_t>(id));
    EXPECT_EQ(udbOk, database.SetFieldValue(kRecs, 0, std::span(record).first(4)));
    int32_t position = 0;
    return database.Post(kRecs, position);
  };
  ASSERT_EQ(udbOk, database.PacketAppend(kRecs));
  // A batch is 256 KB of 512-byte pages: 512 pages of 5 records.
  const int32_t batch = 512 * 5;
  for (int32_t id = 1; id < batch; ++id) ASSERT_EQ(udbOk, post(id));
  env.failing = true;
  EXPECT_EQ(udbFileWriteError, post(batch));
  // Each post that completes a page tries to store again, and fails again.
  for (int32_t id = batch + 1; id <= batch + 20; ++id)
    EXPECT_EQ(id % 5 == 0 ? udbFileWriteError : udbOk, post(id)) << id;
  env.failing = false;
  int32_t position = 0;
  ASSERT_EQ(udbOk, database.PacketPost(kRecs, position));
  int32_t count = 0;
  ASSERT_EQ(udbOk, database.GetRecordCount(kRecs, count));
  ASSERT_EQ(batch + 20, count);
  for (const int32_t r : {0, batch - 1, batch, batch + 19}) {
    int32_t id = 0;
    EXPECT_EQ(udbOk, database.GetKeyValue(kRecs, 0, r, id));
    EXPECT_EQ(r + 1, id);
  }
}

// The engine against a plain model of each table, through many random
// operations on small pages (so that they cross many pages) and a reopen.
struct ModelTable {
  bool keyed;
  std::vector<Record> records;

  int32_t Id(size_t at) const { return GetUdbI32(records[at], 0); }
  // Where a record with key `id` is inserted: after the equal keys.
  int32_t Place(int32_t id) const {
    if (!keyed) return static_cast<int32_t>(records.size());
    int32_t at = 0;
    while (static_cast<size_t>(at) < records.size() && Id(static_cast<size_t>(at)) <= id) ++at;
    return at;
  }
  void Add(Record record) {
    const int32_t at = Place(GetUdbI32(record, 0));
    records.insert(records.begin() + at, std::move(record));
  }
  int32_t Edit(int32_t at, Record record) {
    const int32_t id = GetUdbI32(record, 0);
    const auto e = static_cast<size_t>(at);
    const bool moved = keyed && ((id < Id(e) && at > 0 && id < Id(e - 1)) ||
                                 (id > Id(e) && e + 1 < records.size() && id >= Id(e + 1)));
    if (!moved) {
      records[e] = std::move(record);
      return at;
    }
    records.erase(records.begin() + at);
    const int32_t place = Place(id);
    records.insert(records.begin() + place, std::move(record));
    return place;
  }
};

// Three handles append to and edit one table at once, one lock for each
// operation, as processes sharing the file do. Each handle finds the last
// value it wrote among the others' changes, and the table ends with every
// record and every handle's last value, for a handle that looked at it
// before they began too.
TEST_F(UdbRecordsTest, WritersOnSeveralHandlesKeepEveryChange) {
  constexpr int kWriters = 3;
  constexpr int32_t kSteps = 200;
  // What a handle holds is as fresh as its last lock.
  const auto allRecords = [this] {
    EXPECT_EQ(udbOk, Table(kRecs).Lock());
    std::vector<Record> records = testing::AllRecords(database_, kRecs);
    EXPECT_EQ(udbOk, database_.UnlockTable(kRecs));
    return records;
  };
  Append(kRecs, Ids(-30, 30));
  ASSERT_EQ(30u, allRecords().size());
  const auto set = [](TODatabase& handle, int32_t id, uint8_t fill) {
    const Record record = MakeRecord(*handle.Table(kRecs), id, fill);
    const auto& fields = handle.Table(kRecs)->Description().fields;
    EXPECT_EQ(udbOk, handle.SetFieldValue(kRecs, 0, std::span(record).first(4)));
    EXPECT_EQ(udbOk, handle.SetFieldValue(kRecs, static_cast<int32_t>(fields.size()) - 1,
                                          std::span(record).last(fields.back().size)));
    int32_t position = -1;
    EXPECT_EQ(udbOk, handle.Post(kRecs, position));
  };
  std::vector<std::map<int32_t, uint8_t>> written(kWriters);
  std::latch opened(kWriters);
  const auto write = [&](int writer) {
    TODatabase handle;
    const int32_t open = Open(handle);
    opened.arrive_and_wait();
    ASSERT_EQ(udbOk, open);
    TOTable& table = *handle.Table(kRecs);
    std::map<int32_t, uint8_t>& mine = written[static_cast<size_t>(writer)];
    std::mt19937 random(static_cast<uint32_t>(writer));
    for (int32_t step = 0; step < kSteps; ++step) {
      const auto fill = static_cast<uint8_t>(step);
      if (step % 2 == 0) {
        const int32_t id = writer + kWriters * step;
        ASSERT_EQ(udbOk, handle.Append(kRecs));
        set(handle, id, fill);
        mine[id] = fill;
        continue;
      }
      // One of its own records, found by key under the lock so that no
      // other handle moves it between the search and the edit.
      const auto edited = std::next(mine.begin(), static_cast<ptrdiff_t>(random() % mine.size()));
      ASSERT_EQ(udbOk, table.Lock());
      std::vector<uint8_t> key(4);
      PutUdbI32(key, 0, edited->first);
      ASSERT_EQ(udbOk, handle.SetKeyMode(kRecs));
      ASSERT_EQ(udbOk, handle.SetFieldValue(kRecs, 0, key));
      int32_t position = -1;
      bool exact = false;
      ASSERT_EQ(udbOk, handle.FindFirst(kRecs, position, exact));
      ASSERT_TRUE(exact) << "writer " << writer << " id " << edited->first;
      Record stored(table.RecordSize());
      ASSERT_EQ(udbOk, table.ReadRecord(position, stored));
      EXPECT_EQ(MakeRecord(table, edited->first, edited->second), stored) << "writer " << writer;
      ASSERT_EQ(udbOk, handle.Edit(kRecs, position));
      set(handle, edited->first, fill);
      ASSERT_EQ(udbOk, handle.UnlockTable(kRecs));
      edited->second = fill;
    }
  };
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) writers.emplace_back(write, writer);
  for (std::thread& writer : writers) writer.join();

  std::map<int32_t, uint8_t> last;
  for (const int32_t id : Ids(-30, 30)) last[id] = static_cast<uint8_t>(id);
  for (const auto& mine : written) last.insert(mine.begin(), mine.end());
  std::vector<Record> expected;
  for (const auto& [id, fill] : last) expected.push_back(MakeRecord(Table(kRecs), id, fill));
  EXPECT_EQ(expected, allRecords());
  EXPECT_GT(Table(kRecs).PageCount(0), 8);  // the page-list block is in play
}

TEST_F(UdbRecordsTest, RandomOperationsAgreeWithAModel) {
  std::mt19937 random(20261212);
  std::vector<ModelTable> models = {{true, {}}, {false, {}}};
  const auto pick = [&](int32_t limit) { return static_cast<int32_t>(random() % static_cast<uint32_t>(limit)); };
  for (int step = 0; step < 300; ++step) {
    const int32_t index = pick(2);
    ModelTable& model = models[static_cast<size_t>(index)];
    const auto count = static_cast<int32_t>(model.records.size());
    const int32_t id = pick(200);
    const auto fill = static_cast<uint8_t>(pick(256));
    switch (count == 0 ? pick(2) : pick(6)) {
      case 0: {  // a packet append
        std::vector<int32_t> ids(static_cast<size_t>(1 + pick(20)));
        for (int32_t& i : ids) i = pick(200);
        AppendPacket(index, ids);
        for (const int32_t i : ids) model.Add(MakeRecord(Table(index), i, static_cast<uint8_t>(i)));
        break;
      }
      case 1:
        EXPECT_EQ(model.Place(id), AppendOne(index, id, fill));
        model.Add(MakeRecord(Table(index), id, fill));
        break;
      case 2: {  // an edit keeping the key
        const int32_t at = pick(count);
        EXPECT_EQ(at, EditOne(index, at, model.Id(static_cast<size_t>(at)), fill));
        (void)model.Edit(at, MakeRecord(Table(index), model.Id(static_cast<size_t>(at)), fill));
        break;
      }
      case 3: {  // an edit that may move the key
        const int32_t at = pick(count);
        const int32_t expected = model.Edit(at, MakeRecord(Table(index), id, fill));
        EXPECT_EQ(expected, EditOne(index, at, id, fill)) << "step " << step;
        break;
      }
      case 4: {  // a range delete
        const int32_t at = pick(count);
        const int32_t n = 1 + pick(12);
        ASSERT_EQ(udbOk, database_.DeleteRecords(index, at, n));
        model.records.erase(model.records.begin() + at, model.records.begin() + std::min(count, at + n));
        break;
      }
      case 5: {  // a range insert of records whose keys fit the place
        const int32_t at = pick(count + 1);
        const int32_t key = at > 0 ? model.Id(static_cast<size_t>(at - 1)) : model.Id(0);
        std::vector<int32_t> ids(static_cast<size_t>(1 + pick(12)), key);
        if (at == 0) ids.assign(ids.size(), key - 1);
        ASSERT_EQ(udbOk, Table(index).InsertRange(at, testing::RecordRun(Table(index), ids)));
        for (size_t i = 0; i < ids.size(); ++i)
          model.records.insert(model.records.begin() + at + static_cast<ptrdiff_t>(i),
                               MakeRecord(Table(index), ids[i], static_cast<uint8_t>(ids[i])));
        break;
      }
    }
    for (int32_t t = 0; t < 2; ++t)
      ASSERT_EQ(models[static_cast<size_t>(t)].records, testing::AllRecords(database_, t)) << "step " << step;
  }
  EXPECT_GT(Table(kRecs).PageCount(0), 8);  // the page-list block is in play
  database_.Close();
  ASSERT_EQ(udbOk, database_.Open());
  for (int32_t t = 0; t < 2; ++t) EXPECT_EQ(models[static_cast<size_t>(t)].records, testing::AllRecords(database_, t));
}

}  // namespace
}  // namespace qx
