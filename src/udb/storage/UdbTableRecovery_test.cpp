#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "UdbPages.h"
#include "platform/files/FileEnv.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/CrashingFileEnv.h"

#include "UdbTable.h"
#include "udb/testing/UdbCrashSweep.h"
#include "udb/testing/UdbStorageFiles.h"

namespace qx {
namespace {

using testing::Ids;
using testing::MakeRecord;
using testing::Record;
using testing::RecordRun;
using testing::TableModel;
using testing::WithBlob;

// Records the writes ('W'), truncates ('T') and flushes ('F') of the
// handles it opens, and where each write and truncate went (a truncate as
// -1): numbered as CrashingFileEnv numbers them.
class WriteOrderEnv final : public FileEnvWrapper {
 public:
  WriteOrderEnv() : FileEnvWrapper(FileEnv::Default()) {}
  std::string calls;
  std::vector<int64_t> offsets;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, WriteOrderEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      env_->calls += 'W';
      env_->offsets.push_back(offset);
      return FileHandleWrapper::WriteAt(offset, buffer, count);
    }
    FileResult Truncate(int64_t size) override {
      env_->calls += 'T';
      env_->offsets.push_back(-1);
      return FileHandleWrapper::Truncate(size);
    }
    FileResult Flush() override {
      env_->calls += 'F';
      return FileHandleWrapper::Flush();
    }

   private:
    WriteOrderEnv* env_;
  };
};

// A crash at any write of each operation leaves the state before or after
// it (see UdbCrashSweep.h), and those are the states a model of the table
// gives. Table 0 holds `records` records with ids 10, 20, ...; table 1
// holds 20 records that must not change.
class UdbCrashSweepTest : public testing::UdbStorageTest {
 protected:
  void Prepare(int32_t records) {
    Append(0, Ids(10, records, 10));
    Append(1, Ids(1, 20));
    database_.emplace();
    ASSERT_EQ(udbOk, Open(*database_));
  }

  // Record `record` of table 0 becomes `id` with `value` as its blob value,
  // placed at the heap's used end.
  void StoreBlob(int32_t record, int32_t id, const std::vector<uint8_t>& value) {
    TOTable& table = *database_->Table(0);
    int32_t position = 0;
    ASSERT_EQ(udbOk, table.AllocateInHeap(static_cast<int32_t>(value.size()), position));
    ASSERT_EQ(udbOk, table.WriteHeap(position, 0, value));
    ASSERT_EQ(udbOk, table.WriteRecord(record, WithBlob(table, id, position, value)));
  }

  // The table as the model sees it before the operation.
  TableModel Model(const std::vector<int32_t>& ids) { return TableModel(*database_->Table(0), ids); }

  testing::UdbSweepOutcome Sweep(std::function<void(TODatabase&)> operation, const TableModel& before,
                                 const TableModel& after, std::vector<testing::UdbTableState> between = {}) {
    database_.reset();
    const testing::UdbCrashSweep sweep{path_,
                                       0,
                                       int(testing::kBlobFieldAt),
                                       std::move(operation),
                                       testing::StorageUntouched(path_),
                                       std::pair{before.state, after.state},
                                       std::move(between),
                                       everyRecoveryCrash_};
    return testing::RunUdbCrashSweep(sweep);
  }

  std::optional<TODatabase> database_;  // open while the models are built
  // Whether Sweep crashes each recovering open at every one of its writes.
  bool everyRecoveryCrash_ = false;
};

TEST_F(UdbCrashSweepTest, EditInPlace) {
  everyRecoveryCrash_ = true;
  Prepare(12);
  TableModel before = Model(Ids(10, 12, 10));
  TableModel after = before;
  after.Set(7, MakeRecord(*before.table, 75, 0xAB));
  const auto outcome = Sweep(
      [](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.WriteRecord(7, MakeRecord(table, 75, 0xAB));
      },
      before, after);
  EXPECT_GT(outcome.after, 0);
  EXPECT_GT(outcome.before, 0);
}

TEST_F(UdbCrashSweepTest, InsertShiftingFivePages) {
  Prepare(18);
  const TableModel before = Model(Ids(10, 18, 10));
  TableModel after = before;
  after.Insert(1, Ids(11, 4));
  const auto outcome = Sweep(
      [](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.InsertRange(1, RecordRun(table, Ids(11, 4)));
      },
      before, after);
  EXPECT_GT(outcome.writes, 5 * 4);  // at least four writes a page for five pages
}

TEST_F(UdbCrashSweepTest, DeleteOverFivePages) {
  Prepare(30);
  const TableModel before = Model(Ids(10, 30, 10));
  TableModel after = before;
  after.Erase(3, 9);
  const auto outcome =
      Sweep([](TODatabase& database) { (void)database.Table(0)->DeleteRange(3, 9); }, before, after);
  EXPECT_GT(outcome.writes, 5 * 4);
  EXPECT_GT(outcome.after, 0);
}

// The open that replays an interrupted range operation may crash too: the
// replay is repeatable from whatever it left.
TEST_F(UdbCrashSweepTest, ReplayThatCrashesIsReplayedAgain) {
  Prepare(30);
  database_.reset();
  const std::vector<std::function<void(TODatabase&)>> operations = {
      [](TODatabase& database) { (void)database.Table(0)->DeleteRange(3, 9); },
      [](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.InsertRange(1, RecordRun(table, Ids(11, 4)));
      },
  };
  for (const auto& operation : operations) {
    const testing::UdbCrashSweep sweep{
        path_, 0, int(testing::kBlobFieldAt), operation, testing::StorageUntouched(path_), std::nullopt, {}};
    const testing::UdbCrashBaseline baseline = testing::RunUdbOperationWhole(sweep);
    testing::UdbSweepOutcome outcome;
    // Crashes spread over the operation, each followed by a crash at every
    // write of the first two pages of its replay, the write lost or torn.
    for (int64_t k = 2; k < baseline.writes; k += 5) {
      const testing::UdbCrashedFile crashed =
          testing::CrashUdbOperation(sweep, baseline, k, testing::UdbSweepFaults()[0]);
      for (int64_t recovery = 0; recovery < 12 && !HasFailure(); ++recovery)
        for (const testing::UdbFault& fault : testing::UdbSweepFaults())
          testing::CheckUdbRecovery(sweep, baseline, crashed, outcome, {recovery, fault});
    }
    testing::PutFileBytes(path_, baseline.file);
  }
}

TEST_F(UdbCrashSweepTest, GrowthPastEightPages) {
  Prepare(40);  // eight full pages
  const TableModel before = Model(Ids(10, 40, 10));
  TableModel after = before;
  after.Insert(40, Ids(410, 6, 10));
  const auto outcome = Sweep(
      [](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.InsertRange(40, RecordRun(table, Ids(410, 6, 10)));
      },
      before, after);
  EXPECT_GT(outcome.after, 0);
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(10, database.Table(0)->PageCount(0));
  EXPECT_NE(0, database.Table(0)->Control().Get(TUdbControlField::PageListOffset));
}

TEST_F(UdbCrashSweepTest, MultiPageBlobWrite) {
  Prepare(12);
  // Record 2 already has a value in the heap (at its start, position 6),
  // sharing its last page with the one to be written, which is longer than
  // a page and so starts right after it.
  const std::vector<uint8_t> old(300, 0x5A);
  std::vector<uint8_t> value(1300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  StoreBlob(2, 30, old);
  TableModel before = Model(Ids(10, 12, 10));
  before.Set(2, WithBlob(*before.table, 30, 6, old), old);
  TableModel after = before;
  after.Set(4, WithBlob(*before.table, 50, 306, value), value);
  const auto outcome = Sweep(
      [value](TODatabase& database) {
        TOTable& table = *database.Table(0);
        int32_t position = 0;
        (void)table.AllocateInHeap(static_cast<int32_t>(value.size()), position);
        (void)table.WriteHeap(position, 0, value);
        (void)table.WriteRecord(4, WithBlob(table, 50, position, value));
      },
      before, after);
  EXPECT_GT(outcome.writes, 3 * 5);  // three heap pages or more, each safe-written
}

// An edit of a stored blob value through the record operations, posted or
// cancelled: the value grown while it ends at the heap's used end, or
// rewritten in part at its length. The stored value is never written
// before the post: the edit's value gets room of its own, so a crash at
// any write, or a cancel, leaves the stored record and its value whole.
TEST_F(UdbCrashSweepTest, EditOfAStoredBlobValue) {
  Prepare(12);
  std::vector<uint8_t> old(300);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 3 + 1);
  // Record 4's value is the heap's only one: it ends at the used end.
  StoreBlob(4, 50, old);
  std::vector<uint8_t> grown(900);
  for (size_t i = 0; i < grown.size(); ++i) grown[i] = static_cast<uint8_t>(i * 5 + 2);
  const std::vector<uint8_t> part(150, 0xC3);
  std::vector<uint8_t> rewritten = old;
  std::copy(part.begin(), part.end(), rewritten.begin() + 100);
  struct Case {
    const char* name;
    bool grow;
    bool post;
  };
  for (const Case c : {Case{"grown", true, true}, Case{"grown, cancelled", true, false},
                       Case{"rewritten", false, true}, Case{"rewritten, cancelled", false, false}}) {
    SCOPED_TRACE(c.name);
    database_.emplace();
    ASSERT_EQ(udbOk, Open(*database_));
    TableModel before = Model(Ids(10, 12, 10));
    before.Set(4, WithBlob(*before.table, 50, 6, old), old);
    TableModel after = before;
    // The new room follows the old value: a value longer than a page's
    // payload starts right at the used end (306), a shorter one at the next
    // page it fits whole in (512 + 6).
    if (c.post && c.grow) after.Set(4, WithBlob(*before.table, 50, 306, grown), grown);
    if (c.post && !c.grow) after.Set(4, WithBlob(*before.table, 50, 6, rewritten), rewritten);
    const std::vector<uint8_t> file = testing::FileBytes(path_);
    const auto outcome = Sweep(
        [&](TODatabase& database) {
          int32_t position = 0;
          (void)database.Edit(0, 4);
          if (c.grow) {
            (void)database.SetBlobLength(0, 1, static_cast<int32_t>(grown.size()), true);
            (void)database.WriteBlobPart(0, 1, 0, grown);
          } else {
            (void)database.WriteBlobPart(0, 1, 100, part);
          }
          (void)(c.post ? database.Post(0, position) : database.Cancel(0));
        },
        before, after);
    EXPECT_GT(outcome.before, 0);
    if (c.post) {
      EXPECT_GT(outcome.after, 0);
    }
    testing::PutFileBytes(path_, file);
  }
}

// Writes over a stored value of several heap pages: parts that cross a
// page's end and overlap, within one edit; and the same through a packet
// edit, posted or dropped by moving on. The value keeps its place: a crash
// at any write, a cancel or a dropped change leaves the old bytes, a post
// the new ones.
TEST_F(UdbCrashSweepTest, EditInPartsOfAStoredValueOfSeveralPages) {
  Prepare(12);
  std::vector<uint8_t> old(1300);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 3 + 1);
  StoreBlob(4, 50, old);
  const std::vector<uint8_t> across(200, 0xC3);  // over the end of the value's first page (506)
  const std::vector<uint8_t> over(50, 0x3C);
  std::vector<uint8_t> rewritten = old;
  std::copy(across.begin(), across.end(), rewritten.begin() + 400);
  std::copy(over.begin(), over.end(), rewritten.begin() + 480);
  struct Case {
    const char* name;
    bool packet;
    bool post;
  };
  for (const Case c : {Case{"posted", false, true}, Case{"cancelled", false, false},
                       Case{"packet, posted", true, true}, Case{"packet, dropped", true, false}}) {
    SCOPED_TRACE(c.name);
    database_.emplace();
    ASSERT_EQ(udbOk, Open(*database_));
    TableModel before = Model(Ids(10, 12, 10));
    before.Set(4, WithBlob(*before.table, 50, 6, old), old);
    TableModel after = before;
    if (c.post) after.Set(4, WithBlob(*before.table, 50, 6, rewritten), rewritten);
    const std::vector<uint8_t> file = testing::FileBytes(path_);
    const auto outcome = Sweep(
        [&](TODatabase& database) {
          int32_t position = 0;
          if (c.packet) (void)database.PacketEdit(0);
          (void)database.Edit(0, 4);
          (void)database.WriteBlobPart(0, 1, 400, across);
          (void)database.WriteBlobPart(0, 1, 480, over);
          if (!c.packet) {
            (void)(c.post ? database.Post(0, position) : database.Cancel(0));
            return;
          }
          if (c.post) (void)database.Post(0, position);
          (void)database.Edit(0, 1);  // moves on: an unposted change is dropped
          (void)database.PacketPost(0, position);
        },
        before, after);
    EXPECT_GT(outcome.before, 0);
    if (c.post) {
      EXPECT_GT(outcome.after, 0);
    }
    testing::PutFileBytes(path_, file);
  }
}

// An edit in place of a stored value that dies where it writes the backup
// control copy leaves that copy whole and one write behind the primary.
// The open that recovers brings it in line before it writes anything else:
// else a second crash, tearing that open's primary write after its rollback
// wrote the scratch page, brings the stale copy back, whose page-write flag
// copies the new scratch image over the wrong page. Each such crash, then
// each write of the recovering open torn.
TEST_F(UdbCrashSweepTest, EditDeadAtTheBackupCopyThenTornInItsRecovery) {
  Prepare(12);
  std::vector<uint8_t> old(1300);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 3 + 1);
  StoreBlob(4, 50, old);
  std::vector<uint8_t> rewritten = old;
  const std::vector<uint8_t> across(200, 0xC3);  // over the end of the value's first page
  std::copy(across.begin(), across.end(), rewritten.begin() + 400);
  TableModel before = Model(Ids(10, 12, 10));
  before.Set(4, WithBlob(*before.table, 50, 6, old), old);
  TableModel after = before;
  after.Set(4, WithBlob(*before.table, 50, 6, rewritten), rewritten);
  database_.reset();
  const auto edit = [&](TODatabase& database) {
    int32_t position = 0;
    (void)database.Edit(0, 4);
    (void)database.WriteBlobPart(0, 1, 400, across);
    (void)database.Post(0, position);
  };
  const testing::UdbCrashSweep sweep{path_,
                                     0,
                                     int(testing::kBlobFieldAt),
                                     edit,
                                     testing::StorageUntouched(path_),
                                     std::pair{before.state, after.state},
                                     {}};
  const testing::UdbCrashBaseline baseline = testing::RunUdbOperationWhole(sweep);
  WriteOrderEnv writes;
  {
    testing::PutFileBytes(path_, baseline.file);
    TODatabase database(&writes);
    ASSERT_EQ(udbOk, database.SetFileName(path_));
    ASSERT_EQ(udbOk, database.Open());
    writes.offsets.clear();
    edit(database);
  }
  ASSERT_EQ(baseline.writes, static_cast<int64_t>(writes.offsets.size()));
  const int64_t backup = UdbBackupControlPageOffset(testing::StorageTables(), 0);
  testing::UdbSweepOutcome outcome;
  const testing::UdbFault dropped = testing::UdbSweepFaults()[0];
  for (int64_t k = 0; k < baseline.writes; ++k) {
    if (writes.offsets[static_cast<size_t>(k)] != backup) continue;
    const testing::UdbCrashedFile crashed = testing::CrashUdbOperation(sweep, baseline, k, dropped);
    const int64_t recoveryWrites = testing::CheckUdbRecovery(sweep, baseline, crashed, outcome);
    for (int64_t r = 0; r < recoveryWrites && !HasFailure(); ++r)
      for (const size_t torn : {size_t{2}, size_t{256}})
        testing::CheckUdbRecovery(sweep, baseline, crashed, outcome,
                                  {r, {testing::CrashingFileEnv::Fault::kTear, torn}});
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(outcome.recoveryCrashes, 20);
}

// Records appended from a page's first slot into pages the chain grew
// ahead, and past them into pages the same insert adds: the growth counts
// its pages only in the write that links the old last page to them.
TEST_F(UdbCrashSweepTest, AppendFillingPagesGrownAheadAndGrowingOn) {
  for (const int32_t appended : {20, 21, 37}) {
    SCOPED_TRACE(appended);
    testing::CreateStorageFile(path_);
    Prepare(10);  // two full pages
    ASSERT_EQ(udbOk, database_->Table(0)->GrowChain(0, 4));
    const TableModel before = Model(Ids(10, 10, 10));
    TableModel after = before;
    after.Insert(10, Ids(110, appended, 10));
    const auto outcome = Sweep(
        [appended](TODatabase& database) {
          TOTable& table = *database.Table(0);
          (void)table.InsertRange(10, RecordRun(table, Ids(110, appended, 10)));
        },
        before, after);
    EXPECT_GT(outcome.before, 0);
    EXPECT_GT(outcome.after, 0);
  }
}

// Sets record fields as the record operations do: the id, and the padding
// filled with the id's low byte (MakeRecord's record).
void FillThroughDatabase(TODatabase& database, int32_t id) {
  const Record record = MakeRecord(*database.Table(0), id, uint8_t(id));
  (void)database.SetFieldValue(0, 0, std::span(record).first(4));
  (void)database.SetFieldValue(0, 2, std::span(record).subspan(12));
}

// A post that moves a key inserts the record at its new place and deletes
// the old one as one operation: a crash leaves it at one place, never twice.
TEST_F(UdbCrashSweepTest, PostWithAMovedKey) {
  Prepare(12);
  const TableModel before = Model(Ids(10, 12, 10));
  TableModel after = before;
  after.Erase(2, 1);
  after.Insert(10, {115});
  const auto outcome = Sweep(
      [](TODatabase& database) {
        int32_t position = 0;
        (void)database.Edit(0, 2);
        FillThroughDatabase(database, 115);
        (void)database.Post(0, position);
      },
      before, after);
  EXPECT_GT(outcome.before, 0);
  EXPECT_GT(outcome.after, 0);
}

// A packet goes in as sorted runs, each run one crash-safe range insert: a
// crash leaves the runs before it.
TEST_F(UdbCrashSweepTest, PacketAppendInsertingIntoTheMiddle) {
  Prepare(12);
  const TableModel before = Model(Ids(10, 12, 10));
  TableModel firstRun = before;
  firstRun.Insert(1, {13});
  TableModel secondRun = firstRun;
  secondRun.Insert(1, {11, 12});
  TableModel after = secondRun;
  after.Insert(4, {14});
  const auto outcome = Sweep(
      [](TODatabase& database) {
        int32_t position = 0;
        (void)database.PacketAppend(0);
        for (const int32_t id : {13, 11, 12, 14}) {
          FillThroughDatabase(database, id);
          (void)database.Post(0, position);
        }
        (void)database.PacketPost(0, position);
      },
      before, after, {firstRun.state, secondRun.state});
  EXPECT_GT(outcome.writes, 3 * 4);
}

// A packet appended at the table's end goes into new pages, written once
// as the chain grows and counted by one control write.
TEST_F(UdbCrashSweepTest, PacketAppendGrowingTheChain) {
  Prepare(10);  // two full pages
  const TableModel before = Model(Ids(10, 10, 10));
  TableModel after = before;
  after.Insert(10, Ids(110, 12, 10));
  const auto outcome = Sweep(
      [](TODatabase& database) {
        int32_t position = 0;
        (void)database.PacketAppend(0);
        for (const int32_t id : Ids(110, 12, 10)) {
          FillThroughDatabase(database, id);
          (void)database.Post(0, position);
        }
        (void)database.PacketPost(0, position);
      },
      before, after);
  EXPECT_GT(outcome.after, 0);
}

TEST_F(UdbCrashSweepTest, DeleteRecordsThroughTheDatabase) {
  Prepare(20);
  const TableModel before = Model(Ids(10, 20, 10));
  TableModel after = before;
  after.Erase(4, 11);
  const auto outcome =
      Sweep([](TODatabase& database) { (void)database.DeleteRecords(0, 4, 11); }, before, after);
  EXPECT_GT(outcome.after, 0);
}

// A scattered delete goes in passes from the last runs to the first; each
// pass inserts the records kept between its runs and deletes the stretch
// as one operation: a crash keeps or costs whole passes, every record is
// there once and the keys stay sorted.
TEST_F(UdbCrashSweepTest, ScatteredDeleteInSeveralPasses) {
  Prepare(30);
  const std::vector<TUdbRecordRun> runs = {{1, 2}, {5, 1}, {9, 3}, {15, 1}, {20, 4}, {27, 1}};
  // Five kept records a pass at most: {20, 4} and {27, 1} keep three, {9,
  // 3} and {15, 1} three, {1, 2} and {5, 1} two.
  const size_t keptBytes = 5 * 100;
  const TableModel before = Model(Ids(10, 30, 10));
  std::vector<testing::UdbTableState> passes;
  TableModel after = before;
  for (size_t run = runs.size(); run > 0; run -= 2) {
    after.Erase(runs[run - 1].first, runs[run - 1].count);
    after.Erase(runs[run - 2].first, runs[run - 2].count);
    passes.push_back(after.state);
  }
  passes.pop_back();  // the last pass leaves the state after
  const auto outcome =
      Sweep([&runs](TODatabase& database) { (void)database.Table(0)->DeleteRuns(runs, keptBytes); }, before,
            after, passes);
  EXPECT_GT(outcome.between, 0);
  EXPECT_GT(outcome.after, 0);
}

// Table 0 of a file with a given number of records (ids 10, 20, ...),
// damaged or left mid-operation by hand.
class UdbRecoveryTest : public testing::UdbStorageTest {
 public:
  int64_t PageAt(int32_t page) {
    TODatabase database;
    EXPECT_EQ(udbOk, Open(database));
    int32_t offset = 0;
    EXPECT_EQ(udbOk, database.Table(0)->PageOffset(0, page, offset));
    return offset;
  }

  void Damage(int64_t offset) {
    std::vector<uint8_t> bytes = testing::FileBytes(path_);
    bytes.at(static_cast<size_t>(offset)) ^= 0x10;
    testing::PutFileBytes(path_, bytes);
  }

  // Leaves the pending state `pending` in table 0's control page.
  void LeavePending(const TUdbPendingState& pending) {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    database.Table(0)->Control().SetPending(pending);
    ASSERT_EQ(udbOk, database.Table(0)->WriteControlPage());
  }

  // Ids of table 0, read under its lock; `firstCode` is the first failing
  // code of a read of every record (0 when none failed), read before the
  // ids.
  std::vector<int32_t> ReadIds(TODatabase& database, int32_t* firstCode = nullptr) {
    TOTable& table = *database.Table(0);
    EXPECT_EQ(udbOk, table.Lock());
    int32_t count = 0;
    EXPECT_EQ(udbOk, database.GetRecordCount(0, count));
    Record record(table.RecordSize());
    int32_t code = udbOk;
    for (int32_t r = 0; r < count && code == udbOk; ++r) code = table.ReadRecord(r, record);
    if (firstCode) *firstCode = code;
    std::vector<int32_t> ids;
    const testing::UdbTableState state = testing::ReadTableState(database, 0, -1);
    EXPECT_TRUE(state.failure.empty()) << state;
    for (const Record& r : state.records) ids.push_back(testing::RecordId(r));
    EXPECT_EQ(udbOk, table.Unlock());
    return ids;
  }

  // Points the next-page field of page `page` of table 0 at `next`; the
  // page stays whole (stamped and scrambled as a writer leaves it).
  void Relink(int32_t page, int64_t next) {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    int32_t offset = 0;
    ASSERT_EQ(udbOk, table.PageOffset(0, page, offset));
    std::vector<uint8_t> bytes(512);
    ASSERT_EQ(udbOk, table.ReadBlock(offset, bytes));
    SetUdbNextPage(bytes, static_cast<int32_t>(next));
    SealUdbPage(bytes, database.Coder());
    ASSERT_EQ(udbOk, database.Write(offset, bytes));
  }

  // Writes table 0's page-list block anew, naming `pages` (page indexes).
  void ListPages(const std::vector<int32_t>& pages) {
    std::vector<int32_t> offsets;
    for (const int32_t page : pages) offsets.push_back(static_cast<int32_t>(PageAt(page)));
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    const int32_t block = database.Table(0)->Control().Get(TUdbControlField::PageListOffset);
    ASSERT_NE(0, block);
    ASSERT_EQ(udbOk, database.Write(block, EncodeUdbPageList(0, offsets, database.Coder())));
  }

  // Damages table 0's page-list block, so that its chain must be walked.
  void DropPageList() {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    const int32_t block = database.Table(0)->Control().Get(TUdbControlField::PageListOffset);
    ASSERT_NE(0, block);
    database.Close();
    Damage(block + 100);
  }

  // Two full pages and four blank ones after them; then an append of ten
  // records into the blank ones dies in its write of pages 2 and 3, which
  // lie side by side and go out in one write (after the scratch page and
  // both control copies), torn in page 3.
  void TearAPagePastTheRecords() {
    Append(0, Ids(10, 10, 10));
    {
      TODatabase database;
      ASSERT_EQ(udbOk, Open(database));
      ASSERT_EQ(udbOk, database.Table(0)->Reserve(20));
    }
    testing::CrashingFileEnv env;
    TODatabase dying(&env);
    ASSERT_EQ(udbOk, dying.SetFileName(path_));
    ASSERT_EQ(udbOk, dying.Open());
    TOTable& table = *dying.Table(0);
    env.CrashAt(3, testing::CrashingFileEnv::Fault::kTear, size_t{table.Description().pageSize} + 100);
    (void)table.InsertRange(10, RecordRun(table, Ids(110, 10, 10)));
    ASSERT_TRUE(env.crashed());
  }

  int64_t Scratch() const { return UdbScratchPageOffset(testing::StorageTables(), 0); }
  int64_t Backup() const { return UdbBackupControlPageOffset(testing::StorageTables(), 0); }

  // A call on an open handle; the env counts its writes and makes them fail.
  using Operation = std::function<int32_t(TODatabase&, testing::CrashingFileEnv&)>;

  static testing::UdbTableState TableState(TODatabase& database) {
    return testing::ReadTableState(database, 0, -1);
  }

  // What an unfailing run of an operation found, left and wrote.
  struct UnfailedRun {
    testing::UdbTableState before;
    testing::UdbTableState after;
    int64_t writes = 0;
  };

  void RunUnfailed(const Operation& operation, UnfailedRun& run) {
    testing::CrashingFileEnv env;
    TODatabase database(&env);
    ASSERT_EQ(udbOk, Open(database));
    run.before = TableState(database);
    env.Reset();
    ASSERT_EQ(udbOk, operation(database, env));
    run.writes = env.writes();
    run.after = TableState(database);
  }

  // Puts `file` back and runs the operation with its write `write` failing
  // and, counted apart from the first failure, its write `second` too (-1:
  // none); `result` is what the call reported.
  void RunWithFailedWrites(const std::vector<uint8_t>& file, int64_t write, int64_t second,
                           const Operation& operation, int32_t& result) {
    testing::PutFileBytes(path_, file);
    testing::CrashingFileEnv inner;
    testing::CrashingFileEnv env(&inner);
    TODatabase database(&env);
    ASSERT_EQ(udbOk, Open(database));
    env.Reset();
    inner.Reset();
    env.CrashAt(write, testing::CrashingFileEnv::Fault::kFail);
    if (second >= 0) inner.CrashAt(second, testing::CrashingFileEnv::Fault::kFail);
    result = operation(database, env);
  }
};

std::vector<int32_t> Without(std::vector<int32_t> ids, size_t first, size_t count) {
  ids.erase(ids.begin() + static_cast<ptrdiff_t>(first),
            ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), first + count)));
  return ids;
}

// Damage of each kind gives its events and loses exactly what they record.
TEST_F(UdbRecoveryTest, CorruptionTable) {
  struct Case {
    const char* name;
    int32_t records;
    std::function<void(UdbRecoveryTest&)> damage;
    int32_t firstCode;             // of reading every record after the open
    std::vector<uint16_t> events;  // oldest first
    TUdbPendingState newestEvent;  // the fields of the newest event (a target of -1: any)
    std::function<std::vector<int32_t>(std::vector<int32_t>)> expected;  // from the ids before
  };
  const auto same = [](std::vector<int32_t> ids) { return ids; };
  const std::vector<Case> cases = {
      {"primary control page",
       12,
       [](UdbRecoveryTest& t) { t.Damage(UdbControlPageOffset(0) + 40); },
       udbOk,
       {kUdbEventControlRestored},
       {0, 0, 0, 0, 1, -1},
       same},
      {"backup control page",
       12,
       [](UdbRecoveryTest& t) { t.Damage(t.Backup() + 40); },
       udbOk,
       {kUdbEventControlRestored},
       {0, 0, 0, 0, 2, -1},
       same},
      {"both control pages",
       12,
       [](UdbRecoveryTest& t) {
         t.Damage(UdbControlPageOffset(0) + 40);
         t.Damage(t.Backup() + 40);
       },
       udbOk,
       {kUdbEventControlRestored},
       {0, 0, 0, 0, 3, 0},
       [](std::vector<int32_t>) { return std::vector<int32_t>{}; }},
      // With the page-list block the page after the damaged one is known:
      // only the damaged page is cut out.
      {"chain page with its block",
       45,
       [](UdbRecoveryTest& t) { t.Damage(t.PageAt(4) + 100); },
       udbPageCorrupted,
       {kUdbEventPageCutOut},
       {0, 0, 4, 20, 5, 45},
       [](std::vector<int32_t> ids) { return Without(ids, 20, 5); }},
      // Without it the chain can not be followed past the damaged page.
      {"chain page without its block",
       45,
       [](UdbRecoveryTest& t) {
         TODatabase database;
         ASSERT_EQ(udbOk, t.Open(database));
         const int32_t block = database.Table(0)->Control().Get(TUdbControlField::PageListOffset);
         ASSERT_NE(0, block);
         database.Close();
         t.Damage(block + 100);
         t.Damage(t.PageAt(4) + 100);
       },
       udbPageCorrupted,
       {kUdbEventPageCutOut},
       {0, 0, 4, 20, 25, 0},
       [](std::vector<int32_t> ids) { return Without(ids, 20, 25); }},
      // A link back into the chain ends the chain after the page that
      // holds it (its records are whole), however many pages the control
      // page claims: the walk does not go round the circle.
      {"page linked to itself",
       45,
       [](UdbRecoveryTest& t) {
         t.DropPageList();
         t.Relink(4, t.PageAt(4));
       },
       udbPageCorrupted,
       {kUdbEventPageCutOut},
       {0, 0, 5, 25, 20, 0},
       [](std::vector<int32_t> ids) { return Without(ids, 25, 20); }},
      {"page linked back to the first, counts far past the file",
       45,
       [](UdbRecoveryTest& t) {
         t.DropPageList();
         t.Relink(6, t.PageAt(0));
         TODatabase database;
         ASSERT_EQ(udbOk, t.Open(database));
         database.Table(0)->Control().Set(TUdbControlField::PageCount0, 1000000);
         database.Table(0)->Control().Set(TUdbControlField::RecordCount, 5000000);
         ASSERT_EQ(udbOk, database.Table(0)->WriteControlPage());
       },
       udbPageCorrupted,
       {kUdbEventPageCutOut},
       {0, 0, 7, 35, 5000000 - 35, 0},
       [](std::vector<int32_t> ids) { return Without(ids, 35, 10); }},
      {"link to no data page",
       45,
       [](UdbRecoveryTest& t) {
         t.DropPageList();
         t.Relink(3, UdbControlPageOffset(1));
       },
       udbPageCorrupted,
       {kUdbEventPageCutOut},
       {0, 0, 4, 20, 25, 0},
       [](std::vector<int32_t> ids) { return Without(ids, 20, 25); }},
      // A page-list block that names a page twice is not trusted: the
      // chain is walked instead, and nothing is lost.
      {"page list naming a page twice",
       45,
       [](UdbRecoveryTest& t) {
         t.ListPages({0, 1, 2, 3, 4, 4, 4, 4, 4});
       },
       udbOk,
       {},
       {},
       same},
      // The crash came before the scratch image was whole: the target page
      // was never touched and stays as it was.
      {"scratch page under flag 1",
       12,
       [](UdbRecoveryTest& t) {
         t.LeavePending({kUdbPendingPageWrite, 0, 1, 0, 0, int32_t(t.PageAt(1))});
         t.Damage(t.Scratch() + 100);
       },
       udbOk,
       {kUdbEventReplayed, kUdbEventBadScratchPage},
       {kUdbPendingPageWrite, 0, 1, 0, 0, -1},
       same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Append(0, Ids(10, c.records, 10));
    c.damage(*this);
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    int32_t firstCode = -1;
    const std::vector<int32_t> ids = ReadIds(database, &firstCode);
    EXPECT_EQ(c.firstCode, firstCode);
    EXPECT_EQ(c.expected(Ids(10, c.records, 10)), ids);
    const TUdbControlPage& control = database.Table(0)->Control();
    EXPECT_EQ(0, control.Pending().flags);
    ASSERT_EQ(c.events.size(), control.EventCount());
    for (size_t e = 0; e < c.events.size(); ++e)
      EXPECT_EQ(c.events[e],
                control.Event((control.NewestEvent() + 21 - (c.events.size() - 1 - e)) % 21).code);
    TUdbPendingState newest = control.Event(control.NewestEvent()).state;
    if (c.newestEvent.target < 0) newest.target = c.newestEvent.target;
    EXPECT_EQ(c.newestEvent, newest);
    // What the repair left is what the next open finds, without new events.
    database.Close();
    TODatabase again;
    ASSERT_EQ(udbOk, Open(again));
    EXPECT_EQ(ids, ReadIds(again));
    EXPECT_EQ(c.events.size(), again.Table(0)->Control().EventCount());
  }
}

// A process that died after the scratch image and the control page were
// written but before the write in place: the next open writes the image.
TEST_F(UdbRecoveryTest, GoodScratchPageIsWrittenToItsTarget) {
  Append(0, Ids(10, 12, 10));
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    ASSERT_EQ(udbOk, table.ReadPageIntoSlot(0, 1, 0));
    std::vector<uint8_t> image(table.SlotBytes(0).begin(), table.SlotBytes(0).end());
    PutUdbI32(image, 6, 55);  // record 5, the first of page 1
    SealUdbPage(image, database.Coder());
    ASSERT_EQ(udbOk, database.Write(Scratch(), image));
  }
  LeavePending({kUdbPendingPageWrite, 0, 1, 0, 0, int32_t(PageAt(1))});
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  std::vector<int32_t> expected = Ids(10, 12, 10);
  expected[5] = 55;
  EXPECT_EQ(expected, ReadIds(database));
  const TUdbControlPage& control = database.Table(0)->Control();
  EXPECT_EQ(0, control.Pending().flags);
  EXPECT_EQ(kUdbEventReplayed, control.Event(control.NewestEvent()).code);
}

// A flag-1 target that is no data page is never written: a damaged or
// crafted control page can not make the replay overwrite the header or a
// control page.
TEST_F(UdbRecoveryTest, ReplayRefusesATargetOutsideTheDataPages) {
  Append(0, Ids(10, 12, 10));
  for (const int32_t target : {0, 0x4000, int32_t(UdbControlPageOffset(1)), int32_t(PageAt(1)) + 6}) {
    SCOPED_TRACE(target);
    const std::vector<uint8_t> before = testing::FileBytes(path_);
    LeavePending({kUdbPendingPageWrite, 0, 1, 0, 0, target});
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    EXPECT_EQ(Ids(10, 12, 10), ReadIds(database));
    const TUdbControlPage& control = database.Table(0)->Control();
    EXPECT_EQ(0, control.Pending().flags);
    EXPECT_EQ(kUdbEventBadScratchPage, control.Event(control.NewestEvent()).code);
    database.Close();
    const std::vector<uint8_t> after = testing::FileBytes(path_);
    // Only table 0's control page and its backup changed.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + UdbControlPageOffset(0), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + UdbControlPageOffset(1), before.begin() + Backup(),
                           after.begin() + UdbControlPageOffset(1)));
    EXPECT_TRUE(std::equal(before.begin() + Backup() + 512, before.end(), after.begin() + Backup() + 512));
  }
}

// A repair in the middle of a range delete records its loss in its event
// only: the delete's own fields survive, and its replay finishes the
// delete that was asked for.
TEST_F(UdbRecoveryTest, RepairDuringADeleteKeepsTheDeleteFields) {
  Append(0, Ids(10, 30, 10));
  Damage(PageAt(3) + 100);
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    // Deleting records 3 and 4 moves records down page by page; page 2's
    // step reads page 3, which is cut out (records 15 to 29 are lost).
    EXPECT_EQ(udbPageCorrupted, table.DeleteRange(3, 2));
    const TUdbPendingState pending = table.Control().Pending();
    EXPECT_EQ(kUdbPendingDelete, pending.flags & kUdbPendingDelete);
    EXPECT_EQ(3, pending.firstRecord);
    EXPECT_EQ(2, pending.count);
    EXPECT_EQ(1, pending.page);  // pages 0 and 1 are done
    const TUdbEvent event = table.Control().Event(table.Control().NewestEvent());
    EXPECT_EQ(kUdbEventPageCutOut, event.code);
    EXPECT_EQ(15, event.state.firstRecord);
    EXPECT_EQ(15, event.state.count);
  }
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(Without(Ids(10, 15, 10), 3, 2), ReadIds(database));
  EXPECT_EQ(0, database.Table(0)->Control().Pending().flags);
}

// Records appended from a page's first slot are written in place, after
// the scratch page takes a blank image of the first such page and the
// control page names it: a crash that tears one of them leaves the records
// as they were before, and the replay blanks the first page and mends the
// torn one (losing nothing), so that the chain reads whole by its links.
TEST_F(UdbRecoveryTest, TornPagePastTheRecordsCostsNothing) {
  TearAPagePastTheRecords();
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(Ids(10, 10, 10), ReadIds(database));
  TOTable& table = *database.Table(0);
  EXPECT_EQ(0, table.Control().Pending().flags);
  const TUdbEvent mended = table.Control().Event(table.Control().NewestEvent());
  EXPECT_EQ(kUdbEventPageCutOut, mended.code);
  EXPECT_EQ(3, mended.state.page);
  EXPECT_EQ(0, mended.state.count);
  // Page 3's link was in its torn bytes: the chain ends there.
  EXPECT_EQ(4, table.PageCount(0));
  EXPECT_EQ("", testing::UdbChainLinkFault(path_, 0));
  EXPECT_EQ(udbOk, table.InsertRange(10, RecordRun(table, Ids(110, 20, 10))));
  EXPECT_EQ(Ids(10, 30, 10), ReadIds(database));
  database.Close();
  EXPECT_EQ("", testing::UdbChainLinkFault(path_, 0));
  TODatabase again;
  ASSERT_EQ(udbOk, Open(again));
  EXPECT_EQ(Ids(10, 30, 10), ReadIds(again));
}

// The open that mends such a page may crash too, at any of its writes, the
// write lost or torn: the page-write flag stays on until the mend is done,
// so that the next open mends the page again and the chain reads whole.
TEST_F(UdbRecoveryTest, MendOfATornPageThatCrashesIsMendedAgain) {
  TearAPagePastTheRecords();
  const std::vector<uint8_t> crashed = testing::FileBytes(path_);
  int64_t writes = 0;
  {
    testing::CrashingFileEnv env;
    TODatabase recovering(&env);
    ASSERT_EQ(udbOk, recovering.SetFileName(path_));
    ASSERT_EQ(udbOk, recovering.Open());
    writes = env.writes();
  }
  EXPECT_GT(writes, 3);  // the replayed page, the control page, the mended page
  for (int64_t write = 0; write < writes; ++write)
    for (const testing::UdbFault& fault : testing::UdbSweepFaults()) {
      SCOPED_TRACE("recovery crashed at write " + std::to_string(write) + ", " +
                   testing::DescribeUdbFault(fault));
      testing::PutFileBytes(path_, crashed);
      {
        testing::CrashingFileEnv env;
        env.CrashAt(write, fault.fault, fault.tornBytes);
        TODatabase recovering(&env);
        ASSERT_EQ(udbOk, recovering.SetFileName(path_));
        (void)recovering.Open();
      }
      TODatabase database;
      ASSERT_EQ(udbOk, Open(database));
      EXPECT_EQ(Ids(10, 10, 10), ReadIds(database));
      EXPECT_EQ(0, database.Table(0)->Control().Pending().flags);
      database.Close();
      EXPECT_EQ("", testing::UdbChainLinkFault(path_, 0));
    }
}

// A control page that counts more records than its chain's pages hold is
// damaged: an append answers 20 instead of growing the file to fit records
// that were never stored.
TEST_F(UdbRecoveryTest, RecordCountPastTheChainIsNotGrownInto) {
  Append(0, Ids(10, 10, 10));  // two pages
  for (const int32_t records : {11, 12, 1000000}) {
    SCOPED_TRACE(records);
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    TOTable& table = *database.Table(0);
    table.Control().Set(TUdbControlField::RecordCount, records);
    ASSERT_EQ(udbOk, table.WriteControlPage());
    const int64_t size = database.FileSize();
    EXPECT_EQ(udbPageCorrupted, table.InsertRange(records, RecordRun(table, {5000})));
    EXPECT_EQ(udbPageCorrupted, table.Reserve(1));
    EXPECT_EQ(size, database.FileSize());
  }
}

// A restored control page keeps the count of a pending range delete: the
// restore's mark goes to its event only.
TEST_F(UdbRecoveryTest, RestoreKeepsThePendingRangeCount) {
  Append(0, Ids(10, 12, 10));
  LeavePending({kUdbPendingDelete, 0, -1, 2, 3, 0});
  Damage(UdbControlPageOffset(0) + 40);
  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(Without(Ids(10, 12, 10), 2, 3), ReadIds(database));
}

// A damaged control copy is restored from the whole one, the damaged copy
// written first: a crash that drops or tears either write of the restore
// leaves a whole copy to restore from again, and loses no record.
TEST_F(UdbRecoveryTest, RestoreCrashedInEitherWriteIsRestoredAgain) {
  Append(0, Ids(10, 12, 10));
  const std::vector<uint8_t> file = testing::FileBytes(path_);
  for (const int64_t damaged : {int64_t{UdbControlPageOffset(0)}, Backup()})
    for (const int64_t write : {0, 1})
      for (const testing::UdbFault& fault : testing::UdbSweepFaults()) {
        SCOPED_TRACE("damaged copy at " + std::to_string(damaged) + ", restore crashed at write " +
                     std::to_string(write) + ", " + testing::DescribeUdbFault(fault));
        testing::PutFileBytes(path_, file);
        Damage(damaged + 40);
        {
          testing::CrashingFileEnv env;
          env.CrashAt(write, fault.fault, fault.tornBytes);
          TODatabase recovering(&env);
          ASSERT_EQ(udbOk, recovering.SetFileName(path_));
          // An open that finds the primary copy whole and at rest loads it
          // without the lock; the first lock then restores the backup.
          if (recovering.Open() == udbOk && !env.crashed()) {
            TOTable& table = *recovering.Table(0);
            if (table.Lock() == udbOk) (void)table.Unlock();
          }
          ASSERT_TRUE(env.crashed());
        }
        TODatabase database;
        ASSERT_EQ(udbOk, Open(database));
        EXPECT_EQ(Ids(10, 12, 10), ReadIds(database));
      }
}

// An open for writing restores a backup control copy that is damaged or
// missing (the file ends before it), logging it (event 18, mark 2), and
// brings one unlike the primary in line, whether or not the table is read
// before it is closed: both copies are then whole and alike, and the file is
// as long as it was. An open for reading only writes nothing.
TEST_F(UdbRecoveryTest, OpenRestoresTheBackupControlCopy) {
  const auto tables = testing::StorageTables();
  const std::vector<uint8_t> empty = testing::FileBytes(path_);
  Append(0, Ids(10, 12, 10));
  const std::vector<uint8_t> full = testing::FileBytes(path_);
  const auto copyAt = [](const std::vector<uint8_t>& bytes, int64_t offset) {
    const auto from = bytes.begin() + static_cast<ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + 512);
  };
  struct Case {
    const char* name;
    int32_t table;
    std::vector<uint8_t> file;  // as damaged
    size_t size;                // as it was before the damage
    bool logged;
  };
  std::vector<Case> cases;
  // The file of no records ends right after the last table's backup copy.
  const int64_t lastBackup = UdbBackupControlPageOffset(tables, 1);
  cases.push_back(
      {"missing", 1, std::vector<uint8_t>(empty.begin(), empty.begin() + lastBackup), empty.size(), true});
  std::vector<uint8_t> damaged = full;
  damaged.at(static_cast<size_t>(Backup()) + 40) ^= 0x10;
  cases.push_back({"damaged", 0, damaged, full.size(), true});
  // The backup as it was before the records were appended: a writer died
  // between the copies.
  std::vector<uint8_t> older = full;
  const std::vector<uint8_t> before = copyAt(empty, Backup());
  std::copy(before.begin(), before.end(), older.begin() + static_cast<ptrdiff_t>(Backup()));
  cases.push_back({"unlike the primary", 0, older, full.size(), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t primary = UdbControlPageOffset(static_cast<size_t>(c.table));
    const int64_t backup = UdbBackupControlPageOffset(tables, static_cast<size_t>(c.table));
    testing::PutFileBytes(path_, c.file);
    {
      TODatabase reader;
      ASSERT_EQ(udbOk, Open(reader, udbModeReadOnly));
    }
    EXPECT_EQ(c.file, testing::FileBytes(path_));
    {
      TODatabase writer;
      ASSERT_EQ(udbOk, Open(writer));
    }
    const std::vector<uint8_t> restored = testing::FileBytes(path_);
    ASSERT_EQ(c.size, restored.size());
    EXPECT_EQ(copyAt(restored, primary), copyAt(restored, backup));
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    const TUdbControlPage& control = database.Table(c.table)->Control();
    ASSERT_EQ(c.logged ? 1u : 0u, control.EventCount());
    if (c.logged) {
      EXPECT_EQ(kUdbEventControlRestored, control.Event(control.NewestEvent()).code);
      EXPECT_EQ(2, control.Event(control.NewestEvent()).state.count);
    }
  }
}

// A write that fails (a failing disk, not a crash) ends the operation: the
// file then holds the table as it was before the operation or after it, the
// call reports success exactly when the file holds it after, and the
// handle that made the call reads what a fresh handle reads, record for
// record, whether it held a level of the lock around the call or not, and
// in the exclusive mode too (which keeps its loaded control page otherwise).
// Each write of the operation fails in turn, the writes after it succeeding.
TEST_F(UdbRecoveryTest, FailedWriteLeavesTheHandleReadingTheFile) {
  struct Case {
    const char* name;
    std::function<int32_t(TODatabase&, TOTable&)> operation;
    std::vector<int32_t> after;
    std::function<int32_t(TODatabase&, TOTable&)> prepare = {};  // run before, unfailing
  };
  const std::vector<int32_t> records = Ids(10, 20, 10);
  std::vector<int32_t> inserted = records;
  inserted.insert(inserted.begin() + 3, {11, 12, 13, 14, 15, 16, 17, 18});
  std::vector<int32_t> appended = records;
  for (const int32_t id : Ids(300, 8)) appended.push_back(id);
  std::vector<int32_t> moved = Without(records, 2, 1);
  moved.insert(moved.begin() + 14, 155);
  std::vector<int32_t> written = records;
  written[7] = 75;
  // An edit of record 7's blob field that writes `part` at `offset`: into a
  // new value of `length` bytes when one is given (three heap pages, growing
  // the heap), else in place into the value stored (its old bytes kept in
  // the edit's undo log). On a failure it is cancelled.
  const auto editValue = [](int32_t length, int32_t offset, std::vector<uint8_t> part) {
    return [=](TODatabase& database, TOTable&) {
      int32_t position = 0;
      int32_t result = database.Edit(0, 7);
      if (result == udbOk && length > 0) result = database.SetBlobLength(0, 1, length);
      if (result == udbOk) result = database.WriteBlobPart(0, 1, offset, part);
      if (result != udbOk) {
        (void)database.Cancel(0);
        return result;
      }
      return database.Post(0, position);
    };
  };
  const auto placeValue = editValue(1300, 0, std::vector<uint8_t>(1300, 0x5A));
  // A packet of eight records with keys between the stored ones.
  const auto appendPacket = [](TODatabase& database, TOTable& table) {
    int32_t result = database.PacketAppend(0);
    for (int32_t id = 101; id <= 108 && result == udbOk; ++id) {
      const Record record = MakeRecord(table, id, static_cast<uint8_t>(id));
      int32_t position = 0;
      result = database.SetFieldValue(0, 0, std::span(record).first(4));
      if (result == udbOk) result = database.Post(0, position);
    }
    int32_t position = 0;
    const int32_t posted = database.PacketPost(0, position);
    return result != udbOk ? result : posted;
  };
  std::vector<int32_t> packed = records;
  packed.insert(packed.begin() + 10, {101, 102, 103, 104, 105, 106, 107, 108});
  const std::vector<Case> cases = {
      {"insert moving records",
       [](TODatabase&, TOTable& table) { return table.InsertRange(3, RecordRun(table, Ids(11, 8))); },
       inserted},
      {"insert at the end, growing the chain",
       [](TODatabase&, TOTable& table) { return table.InsertRange(20, RecordRun(table, Ids(300, 8))); },
       appended},
      {"delete", [](TODatabase&, TOTable& table) { return table.DeleteRange(2, 9); }, Without(records, 2, 9)},
      {"insert, then delete",
       [](TODatabase&, TOTable& table) {
         return table.InsertThenDelete(15, RecordRun(table, {155}), {2, 1});
       },
       moved},
      {"record written in place",
       [](TODatabase&, TOTable& table) { return table.WriteRecord(7, MakeRecord(table, 75, 75)); }, written},
      {"edit placing a value", placeValue, records},
      {"edit of a stored value", editValue(0, 100, std::vector<uint8_t>(600, 0xC3)), records, placeValue},
      {"packet append", appendPacket, packed},
  };
  const auto ids = [](const testing::UdbTableState& state) {
    std::vector<int32_t> found;
    for (const Record& record : state.records) found.push_back(testing::RecordId(record));
    return found;
  };
  const auto state = [](TODatabase& database) {
    return testing::ReadTableState(database, 0, int(testing::kBlobFieldAt));
  };
  for (const Case& c : cases) {
    SetUp();
    Append(0, records);
    if (c.prepare) {
      TODatabase database;
      ASSERT_EQ(udbOk, Open(database));
      ASSERT_EQ(udbOk, c.prepare(database, *database.Table(0)));
    }
    const std::vector<uint8_t> file = testing::FileBytes(path_);
    testing::UdbTableState before;
    testing::UdbTableState after;
    int64_t writes = 0;
    {
      testing::CrashingFileEnv env;
      TODatabase database(&env);
      ASSERT_EQ(udbOk, database.SetFileName(path_));
      ASSERT_EQ(udbOk, database.Open());
      before = state(database);
      env.Reset();
      ASSERT_EQ(udbOk, c.operation(database, *database.Table(0)));
      writes = env.writes();
      after = state(database);
      ASSERT_EQ(c.after, ids(after));
      ASSERT_NE(before, after);
    }
    for (int64_t write = 0; write < writes; ++write)
      for (const auto& [held, mode] : {std::pair{false, udbModeShare}, std::pair{true, udbModeShare},
                                       std::pair{false, udbModeExclusive}}) {
        SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(write) + " of " +
                     std::to_string(writes) + (held ? ", a level held" : "") +
                     (mode == udbModeExclusive ? ", exclusive" : ""));
        testing::PutFileBytes(path_, file);
        int32_t result = udbOk;
        testing::UdbTableState seen;
        {
          testing::CrashingFileEnv env;
          TODatabase database(&env);
          ASSERT_EQ(udbOk, database.SetFileName(path_));
          ASSERT_EQ(udbOk, database.SetMode(mode));
          ASSERT_EQ(udbOk, database.Open());
          TOTable& table = *database.Table(0);
          if (held) {
            ASSERT_EQ(udbOk, table.Lock());
          }
          env.Reset();
          env.CrashAt(write, testing::CrashingFileEnv::Fault::kFail);
          result = c.operation(database, table);
          ASSERT_TRUE(env.crashed());
          seen = state(database);
          if (held) {
            ASSERT_EQ(udbOk, table.Unlock());
          }
        }
        TODatabase fresh;
        ASSERT_EQ(udbOk, Open(fresh));
        const testing::UdbTableState stored = state(fresh);
        EXPECT_EQ(stored, seen);
        EXPECT_EQ(result == udbOk ? after : before, stored) << "result " << result;
      }
  }
}

// Fails one flush of the handles it opens (counted from 0 after a reset,
// -1 for none); writes always land, and the other flushes do nothing, as
// no power is lost here.
class FlushFailingEnv final : public FileEnvWrapper {
 public:
  FlushFailingEnv() : FileEnvWrapper(FileEnv::Default()) {}
  int64_t flushes = 0;
  int64_t failAt = -1;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, FlushFailingEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult Flush() override {
      if (env_->flushes++ == env_->failAt) return FileResult::Failure(EIO);
      return FileResult::Success();
    }

   private:
    FlushFailingEnv* env_;
  };
};

// Under power-loss durability a flush that fails ends the operation as a
// failed write does: the call reports success exactly when a fresh handle
// reads the change.
TEST_F(UdbRecoveryTest, FailedFlushReportsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::function<int32_t(TOTable&)> operation;
  };
  const std::vector<Case> cases = {
      {"insert moving records",
       [](TOTable& table) { return table.InsertRange(3, RecordRun(table, Ids(11, 8))); }},
      {"insert at the end",
       [](TOTable& table) { return table.InsertRange(20, RecordRun(table, Ids(300, 8))); }},
      {"delete", [](TOTable& table) { return table.DeleteRange(2, 9); }},
      {"record written in place",
       [](TOTable& table) { return table.WriteRecord(7, MakeRecord(table, 75, 75)); }},
  };
  const auto state = [](TODatabase& database) { return testing::ReadTableState(database, 0, -1); };
  for (const Case& c : cases) {
    SetUp();
    Append(0, Ids(10, 20, 10));
    const std::vector<uint8_t> file = testing::FileBytes(path_);
    testing::UdbTableState before;
    testing::UdbTableState after;
    int64_t flushes = 0;
    {
      FlushFailingEnv env;
      TODatabase database(&env);
      database.SetDurability(TUdbDurability::kPowerLoss);
      ASSERT_EQ(udbOk, Open(database));
      before = state(database);
      env.flushes = 0;
      ASSERT_EQ(udbOk, c.operation(*database.Table(0)));
      flushes = env.flushes;
      after = state(database);
    }
    for (int64_t failAt = 0; failAt < flushes; ++failAt) {
      SCOPED_TRACE(std::string(c.name) + ", flush " + std::to_string(failAt) + " of " +
                   std::to_string(flushes));
      testing::PutFileBytes(path_, file);
      int32_t result = udbOk;
      testing::UdbTableState seen;
      {
        FlushFailingEnv env;
        TODatabase database(&env);
        database.SetDurability(TUdbDurability::kPowerLoss);
        ASSERT_EQ(udbOk, Open(database));
        env.flushes = 0;
        env.failAt = failAt;
        result = c.operation(*database.Table(0));
        seen = state(database);
      }
      TODatabase fresh;
      ASSERT_EQ(udbOk, Open(fresh));
      const testing::UdbTableState stored = state(fresh);
      EXPECT_EQ(stored, seen);
      EXPECT_EQ(result == udbOk ? after : before, stored) << "result " << result;
    }
  }
}

// A packet whose records go to two places of the table (two runs), each
// write of its post failing in turn: the post reports success exactly when
// the file holds the whole packet, and failure only when it holds none of
// it.
TEST_F(UdbRecoveryTest, FailedWriteInAPacketOfTwoRunsReportsWhatTheFileHolds) {
  Append(0, Ids(10, 20, 10));
  const std::vector<uint8_t> file = testing::FileBytes(path_);
  const auto appendPacket = [](TODatabase& database, testing::CrashingFileEnv&) {
    TOTable& table = *database.Table(0);
    int32_t result = database.PacketAppend(0);
    for (const int32_t id : {15, 16, 25, 26}) {
      const Record record = MakeRecord(table, id, static_cast<uint8_t>(id));
      int32_t position = 0;
      if (result == udbOk) result = database.SetFieldValue(0, 0, std::span(record).first(4));
      if (result == udbOk) result = database.Post(0, position);
    }
    int32_t position = 0;
    const int32_t posted = database.PacketPost(0, position);
    return result != udbOk ? result : posted;
  };
  UnfailedRun unfailed;
  ASSERT_NO_FATAL_FAILURE(RunUnfailed(appendPacket, unfailed));
  for (int64_t write = 0; write < unfailed.writes; ++write) {
    SCOPED_TRACE("write " + std::to_string(write) + " of " + std::to_string(unfailed.writes));
    int32_t result = udbOk;
    ASSERT_NO_FATAL_FAILURE(RunWithFailedWrites(file, write, -1, appendPacket, result));
    TODatabase fresh;
    ASSERT_EQ(udbOk, Open(fresh));
    EXPECT_EQ(result == udbOk ? unfailed.after : unfailed.before, TableState(fresh)) << "result " << result;
  }
}

// A packet whose buffer fills goes to the table while the packet goes on;
// when that store fails in its second run (the records go to two places),
// the records of its first run are stored already. Whatever the post
// reported, no record may end up in the table twice, and a post that
// worked leaves none out.
TEST_F(UdbRecoveryTest, FailedStoreOfAFullPacketStoresNoRecordTwice) {
  Append(0, Ids(0, 20, 1000000));
  const std::vector<uint8_t> file = testing::FileBytes(path_);
  struct Run {
    std::vector<int64_t> writesAfterPost;
    std::vector<int32_t> ids;
  };
  // The packet: a full buffer and a few more, the first half of each
  // buffer's keys between the first two stored records, the rest past the
  // last one.
  const auto appendPacket = [](TODatabase& database, testing::CrashingFileEnv& env, Run& run) {
    TOTable& table = *database.Table(0);
    table.SetPacketBytesForTesting(size_t{4} * table.Description().pageSize);
    const int32_t full = table.RecordsPerPage() * table.PacketPages();
    std::vector<int32_t> ids;
    for (int32_t k = 0; k < full / 2; ++k) ids.push_back(1 + k);
    for (int32_t k = full / 2; k < full + 10; ++k) ids.push_back(100000000 + k);
    if (const int32_t begun = database.PacketAppend(0); begun != udbOk) return begun;
    for (const int32_t id : ids) {
      const Record record = MakeRecord(table, id, static_cast<uint8_t>(id));
      int32_t position = 0;
      // Set and posted whatever failed before: a failed store keeps the
      // records in the packet.
      EXPECT_EQ(udbOk, table.SetFieldValue(0, std::span(record).first(4)));
      (void)table.Post(position);
      run.writesAfterPost.push_back(env.writes());
    }
    run.ids = ids;
    int32_t position = 0;
    return database.PacketPost(0, position);
  };
  Run whole;
  UnfailedRun unfailed;
  ASSERT_NO_FATAL_FAILURE(RunUnfailed(
      [&](TODatabase& database, testing::CrashingFileEnv& env) { return appendPacket(database, env, whole); },
      unfailed));
  // The writes of the store the full buffer makes.
  int64_t first = 0;
  int64_t end = 0;
  for (size_t k = 1; k < whole.writesAfterPost.size(); ++k)
    if (whole.writesAfterPost[k] > whole.writesAfterPost[k - 1]) {
      first = whole.writesAfterPost[k - 1];
      end = whole.writesAfterPost[k];
      break;
    }
  ASSERT_LT(first, end);
  // The last writes of the store are those of its second run, past the
  // first run's final control write: tried from the last one back, as each
  // try stores a whole packet. A second write failing a little later (-1:
  // none) keeps the store from taking its first run back.
  for (int64_t write = end - 1; write >= std::max(first, end - 8); --write)
    for (int64_t second = -1; second < write + 4; second = second < 0 ? write : second + 1) {
      SCOPED_TRACE("writes " + std::to_string(write) + " and " + std::to_string(second) + " of the store's " +
                   std::to_string(first) + " to " + std::to_string(end) + " fail");
      int32_t result = udbOk;
      Run run;
      ASSERT_NO_FATAL_FAILURE(RunWithFailedWrites(
          file, write, second,
          [&](TODatabase& database, testing::CrashingFileEnv& env) {
            return appendPacket(database, env, run);
          },
          result));
      TODatabase fresh;
      ASSERT_EQ(udbOk, Open(fresh));
      const testing::UdbTableState stored = testing::ReadTableState(fresh, 0, -1);
      ASSERT_TRUE(stored.failure.empty()) << stored.failure;
      std::vector<int32_t> ids;
      for (const Record& record : stored.records) ids.push_back(testing::RecordId(record));
      // A post that worked stored every record the store left waiting.
      if (result == udbOk) {
        EXPECT_EQ(20 + whole.ids.size(), ids.size());
      }
      const auto twice = std::adjacent_find(ids.begin(), ids.end());
      ASSERT_TRUE(twice == ids.end())
          << ids.size() << " records, id " << (twice == ids.end() ? 0 : *twice) << " stored twice";
    }
}

// Two writes of one call fail (a disk failing for a while): the call
// reports success exactly when a fresh handle reads its change.
TEST_F(UdbRecoveryTest, TwoFailedWritesReportWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::function<int32_t(TOTable&)> operation;
  };
  const std::vector<Case> cases = {
      {"record written in place",
       [](TOTable& table) { return table.WriteRecord(7, MakeRecord(table, 75, 75)); }},
      {"delete", [](TOTable& table) { return table.DeleteRange(2, 9); }},
  };
  for (const Case& c : cases) {
    SetUp();
    Append(0, Ids(10, 20, 10));
    const std::vector<uint8_t> file = testing::FileBytes(path_);
    const Operation operation = [&c](TODatabase& database, testing::CrashingFileEnv&) {
      return c.operation(*database.Table(0));
    };
    UnfailedRun unfailed;
    ASSERT_NO_FATAL_FAILURE(RunUnfailed(operation, unfailed));
    const int64_t writes = unfailed.writes;
    for (int64_t first = 0; first < writes; ++first)
      for (int64_t second = first; second < writes + 4; ++second) {
        SCOPED_TRACE(std::string(c.name) + ", writes " + std::to_string(first) + " and " +
                     std::to_string(second) + " of " + std::to_string(writes) + " fail");
        int32_t result = udbOk;
        ASSERT_NO_FATAL_FAILURE(RunWithFailedWrites(file, first, second, operation, result));
        TODatabase fresh;
        ASSERT_EQ(udbOk, Open(fresh));
        EXPECT_EQ(result == udbOk ? unfailed.after : unfailed.before, TableState(fresh))
            << "result " << result;
        if (::testing::Test::HasFailure()) break;
      }
    if (::testing::Test::HasFailure()) continue;
  }
}

// A damaged backup control copy whose restore at open fails at one write:
// the damage is still logged (event 18, mark 2) by the time a fresh open
// has the table loaded.
TEST_F(UdbRecoveryTest, FailedRestoreOfTheBackupStillLogsIt) {
  Append(0, Ids(10, 12, 10));
  Damage(Backup() + 40);
  const std::vector<uint8_t> damaged = testing::FileBytes(path_);
  int64_t writes = 0;
  {
    testing::CrashingFileEnv env;
    TODatabase database(&env);
    ASSERT_EQ(udbOk, Open(database));
    writes = env.writes();
  }
  ASSERT_GT(writes, 1);
  for (int64_t write = 0; write < writes; ++write) {
    SCOPED_TRACE("write " + std::to_string(write) + " of " + std::to_string(writes) + " fails");
    testing::PutFileBytes(path_, damaged);
    {
      testing::CrashingFileEnv env;
      env.CrashAt(write, testing::CrashingFileEnv::Fault::kFail);
      TODatabase database(&env);
      ASSERT_EQ(udbOk, Open(database));
    }
    TODatabase fresh;
    ASSERT_EQ(udbOk, Open(fresh));
    const TUdbControlPage& control = fresh.Table(0)->Control();
    ASSERT_EQ(1u, control.EventCount());
    EXPECT_EQ(kUdbEventControlRestored, control.Event(control.NewestEvent()).code);
    EXPECT_EQ(2, control.Event(control.NewestEvent()).state.count);
  }
}

// A record written in place whose write at its target fails is finished at
// once and reported written: the call ran in this process, so no pending
// operation was replayed at an open, and the event ring logs none.
TEST_F(UdbRecoveryTest, ChangeFinishedAtOnceLogsNoReplay) {
  Append(0, Ids(10, 20, 10));
  const std::vector<uint8_t> file = testing::FileBytes(path_);
  const Operation writeRecord = [](TODatabase& database, testing::CrashingFileEnv&) {
    return database.Table(0)->WriteRecord(7, MakeRecord(*database.Table(0), 75, 75));
  };
  UnfailedRun unfailed;
  ASSERT_NO_FATAL_FAILURE(RunUnfailed(writeRecord, unfailed));
  for (int64_t write = 0; write < unfailed.writes; ++write) {
    SCOPED_TRACE("write " + std::to_string(write) + " of " + std::to_string(unfailed.writes) + " fails");
    int32_t result = udbOk;
    ASSERT_NO_FATAL_FAILURE(RunWithFailedWrites(file, write, -1, writeRecord, result));
    if (result != udbOk) continue;
    TODatabase fresh;
    ASSERT_EQ(udbOk, Open(fresh));
    EXPECT_EQ(0u, fresh.Table(0)->Control().EventCount());
  }
}

// A process that stays open replays what another left behind as soon as
// its next outermost lock loads the flags, before it reads anything.
TEST_F(UdbRecoveryTest, OpenProcessReplaysWhatADeadOneLeft) {
  Append(0, Ids(10, 30, 10));
  TODatabase survivor;
  ASSERT_EQ(udbOk, Open(survivor));
  ASSERT_EQ(Ids(10, 30, 10), ReadIds(survivor));
  {
    // The other process dies in the middle of a delete over five pages.
    testing::CrashingFileEnv env;
    TODatabase dying(&env);
    ASSERT_EQ(udbOk, dying.SetFileName(path_));
    ASSERT_EQ(udbOk, dying.Open());
    env.CrashAt(10);
    (void)dying.Table(0)->DeleteRange(3, 9);
    ASSERT_TRUE(env.crashed());
  }
  EXPECT_EQ(Without(Ids(10, 30, 10), 3, 9), ReadIds(survivor));
  EXPECT_EQ(0, survivor.Table(0)->Control().Pending().flags);
}

// After another process cut a page out, the offsets we knew past the cut
// are dropped: reading on does not take the cut page for the next one.
TEST_F(UdbRecoveryTest, RepairByAnotherProcessDropsOurPageList) {
  Append(0, Ids(10, 30, 10));
  TODatabase reader;
  ASSERT_EQ(udbOk, Open(reader));
  ASSERT_EQ(Ids(10, 30, 10), ReadIds(reader));  // knows all six pages
  {
    TODatabase repairer;
    ASSERT_EQ(udbOk, Open(repairer));
    ASSERT_EQ(Ids(10, 30, 10), ReadIds(repairer));
    Damage(PageAt(2) + 100);
    EXPECT_EQ(udbPageCorrupted, repairer.Table(0)->ReadPageIntoSlot(0, 2, 0));
  }
  EXPECT_EQ(Without(Ids(10, 30, 10), 10, 5), ReadIds(reader));
  EXPECT_EQ(1, reader.Table(0)->Control().EventCount());  // one cut, not two
}

// Two processes append to one table; one is killed in the middle of its
// run. The survivor replays what the killed one left half done, and the
// table holds every record either of them completed, each once.
TEST_F(UdbRecoveryTest, ProcessKilledWhileAppending) {
  constexpr int32_t kTable = 1;  // no key: records stay in append order
  constexpr int32_t kSurvivorFirst = 1000000;
  constexpr int32_t kKilledFirst = 2000000;
  constexpr int32_t kCount = 300;
  // More than the killed process can append before the kill: once the pipe
  // of its unread answers is full it stops at its next answer.
  constexpr int32_t kKilledCount = 100000;
  constexpr int32_t kBeforeKill = 40;
  testing::ChildOptions conversation;
  conversation.pipeStdin = true;
  testing::Child survivor({UDB_PROBE, path_}, conversation);
  testing::Child killed({UDB_PROBE, path_}, conversation);
  ASSERT_EQ("0", survivor.Ask("open 66"));
  ASSERT_EQ("0", killed.Ask("open 66"));
  survivor.Send("append 1 " + std::to_string(kSurvivorFirst) + " " + std::to_string(kCount));
  killed.Send("append 1 " + std::to_string(kKilledFirst) + " " + std::to_string(kKilledCount));
  for (int32_t i = 0; i < kBeforeKill; ++i) ASSERT_EQ("0", killed.ReadLine()) << i;
  ASSERT_EQ(0, kill(killed.pid(), SIGKILL));
  for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ("0", survivor.ReadLine()) << i;
  ASSERT_EQ(0, survivor.Wait().exitCode);

  TODatabase database;
  ASSERT_EQ(udbOk, Open(database));
  EXPECT_EQ(0, database.Table(kTable)->Control().Pending().flags);
  const testing::UdbTableState state = testing::ReadTableState(database, kTable, -1);
  ASSERT_TRUE(state.failure.empty()) << state;
  std::vector<int32_t> survivors;
  std::vector<int32_t> killedOnes;
  for (const Record& record : state.records) {
    const int32_t id = testing::RecordId(record);
    EXPECT_EQ(MakeRecord(*database.Table(kTable), id, uint8_t(id)), record);
    (id >= kKilledFirst ? killedOnes : survivors).push_back(id);
  }
  EXPECT_EQ(Ids(kSurvivorFirst, kCount), survivors);
  // The killed process's records are the first ones it appended, at least
  // those it reported, and never one twice.
  ASSERT_GE(killedOnes.size(), size_t{kBeforeKill});
  ASSERT_LT(killedOnes.size(), size_t{kKilledCount});
  EXPECT_EQ(Ids(kKilledFirst, int32_t(killedOnes.size())), killedOnes);
}

// A process killed in the middle of an edit of a stored blob value, after
// it wrote part of the new value: whoever opens the file next finds the
// record and its value as they were stored. The edit rewrites the value at
// its length (300 of 600 bytes written), or grows it while it ends at the
// heap's used end (300 of 900 written).
TEST_F(UdbRecoveryTest, ProcessKilledWhileEditingABlobValue) {
  Append(0, Ids(10, 12, 10));
  std::vector<uint8_t> old(600);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
  testing::UdbTableState stored;
  {
    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    int32_t position = 0;
    ASSERT_EQ(udbOk, database.Edit(0, 3));
    ASSERT_EQ(udbOk, database.SetBlobLength(0, 1, 600));
    ASSERT_EQ(udbOk, database.WriteBlobPart(0, 1, 0, old));
    ASSERT_EQ(udbOk, database.Post(0, position));
    stored = testing::ReadTableState(database, 0, int(testing::kBlobFieldAt));
    ASSERT_EQ(old, stored.blobs.at(3));
  }
  const std::vector<uint8_t> file = testing::FileBytes(path_);
  for (const int32_t length : {600, 900}) {
    SCOPED_TRACE(length);
    testing::PutFileBytes(path_, file);
    testing::ChildOptions conversation;
    conversation.pipeStdin = true;
    testing::Child editor({UDB_PROBE, path_}, conversation);
    ASSERT_EQ("0", editor.Ask("open 66"));
    ASSERT_EQ("0", editor.Ask("edit 0 3"));
    if (length != 600) {
      ASSERT_EQ("0", editor.Ask("length 0 1 " + std::to_string(length)));
    }
    ASSERT_EQ("0", editor.Ask("part 0 1 0 300 171"));
    ASSERT_EQ(0, kill(editor.pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, editor.Wait().exitCode);

    TODatabase database;
    ASSERT_EQ(udbOk, Open(database));
    EXPECT_EQ(0, database.Table(0)->Control().Pending().flags);
    const testing::UdbTableState state = testing::ReadTableState(database, 0, int(testing::kBlobFieldAt));
    ASSERT_TRUE(state.failure.empty()) << state;
    ASSERT_EQ(stored.records.size(), state.records.size());
    EXPECT_EQ(stored.records, state.records);
    const std::vector<uint8_t>& blob = state.blobs.at(3);
    size_t changed = 0;
    for (size_t i = 0; i < std::min(old.size(), blob.size()); ++i) changed += old[i] != blob[i];
    EXPECT_TRUE(old == blob) << changed << " of its " << blob.size() << " bytes changed";
  }
}

// Under kPowerLoss every write of an operation is flushed before the next
// one is made (the scratch page, each control copy, the write in place,
// appended pages); by default nothing is flushed but a new page-list block.
TEST_F(UdbRecoveryTest, PowerLossDurabilityFlushesBetweenWrites) {
  Append(0, Ids(10, 8, 10));
  const auto operations = [](TOTable& table) {
    ASSERT_EQ(udbOk, table.WriteRecord(3, MakeRecord(table, 40, 1)));
    ASSERT_EQ(udbOk, table.InsertRange(4, testing::RecordRun(table, {41, 42, 43})));
    ASSERT_EQ(udbOk, table.DeleteRange(2, 4));
  };
  for (const TUdbDurability durability : {TUdbDurability::kProcessCrash, TUdbDurability::kPowerLoss}) {
    WriteOrderEnv env;
    TODatabase database(&env);
    ASSERT_EQ(udbOk, database.SetFileName(path_));
    ASSERT_EQ(udbOk, database.Open());
    database.SetDurability(durability);
    operations(*database.Table(0));
    if (durability == TUdbDurability::kPowerLoss) {
      EXPECT_EQ(std::string::npos, env.calls.find("WW")) << env.calls;
      EXPECT_EQ('F', env.calls.back());
    } else {
      EXPECT_EQ(std::string::npos, env.calls.find('F')) << env.calls;
    }
  }
}

// A handle that knows every page of the record chain, while another handle
// cuts a damaged page out of the chain and records appended then grow it
// back past its former length: the first handle then reads the records a
// fresh handle reads, and its reads lose none of them.
TEST_F(UdbRecoveryTest, AChainCutAndGrownBackUnderAHandleIsReadAnew) {
  struct Case {
    const char* name;
    int32_t damagedPage;  // of six pages of five records
    int32_t probe;        // a record whose page moved
  };
  // The page in the middle is cut out by linking the page before it to the
  // page after it; the last page is cut off the chain's end.
  for (const Case& c : {Case{"middle", 2, 15}, Case{"end", 5, 25}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    Append(0, Ids(10, 30, 10));
    TODatabase kept;
    ASSERT_EQ(udbOk, Open(kept));
    EXPECT_EQ(Ids(10, 30, 10), ReadIds(kept));  // every page's offset known
    TODatabase repairer;
    ASSERT_EQ(udbOk, Open(repairer));
    EXPECT_EQ(Ids(10, 30, 10), ReadIds(repairer));
    Damage(PageAt(c.damagedPage) + 100);
    {
      // Another write makes the repairer look at the file again.
      TODatabase other;
      ASSERT_EQ(udbOk, Open(other));
      ASSERT_EQ(udbOk, other.SetChangeCounter(0, 7));
    }
    TOTable& cutting = *repairer.Table(0);
    Record record(cutting.RecordSize());
    EXPECT_EQ(udbPageCorrupted,
              cutting.ReadPostedState([&] { return cutting.ReadRecord(c.damagedPage * 5, record); }));
    EXPECT_EQ(5, cutting.PageCount(0));
    Append(0, Ids(1000, 10));  // seven pages
    std::vector<int32_t> expected = Without(Ids(10, 30, 10), static_cast<size_t>(c.damagedPage) * 5, 5);
    for (const int32_t id : Ids(1000, 10)) expected.push_back(id);
    TOTable& table = *kept.Table(0);
    EXPECT_EQ(udbOk, table.ReadPostedState([&] { return table.ReadRecord(c.probe, record); }));
    EXPECT_EQ(expected[static_cast<size_t>(c.probe)], testing::RecordId(record));
    std::vector<int32_t> seen;
    EXPECT_EQ(udbOk, table.ReadPostedState([&] {
      seen.clear();
      for (int32_t r = 0; r < table.RecordCount(); ++r) {
        if (const int32_t read = table.ReadRecord(r, record); read != udbOk) return read;
        seen.push_back(testing::RecordId(record));
      }
      return int32_t{udbOk};
    }));
    EXPECT_EQ(expected, seen);
    TODatabase fresh;
    ASSERT_EQ(udbOk, Open(fresh));
    EXPECT_EQ(expected, ReadIds(fresh));
  }
}

}  // namespace
}  // namespace qx
