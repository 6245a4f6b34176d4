#include "udb/abs/absMemCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/errors/errorsLib.h"
#include "platform/text/DateTime.h"
#include "standins/halvex32/Halvex32Control.h"
#include "udb/abs/testing/ABSasUDBFixture.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-03-14 10:20:00 local time, and a number of seconds after it.
TDateTime At(int seconds) { return EncodeDate(2026, 3, 14) + (10 * 3600 + 20 * 60 + seconds + 0.25) / 86400.0; }

// A cache without its writer thread, on a clock the test moves.
class MemoryCacheTest : public testing::ABSasUDBTest {
 protected:
  void SetUp() override {
    ABSasUDBTest::SetUp();
    SetMemoryCacheForTesting([this] { return At(now_.load()); });
    cache_ = MemoryCache();
  }
  void TearDown() override { SetMemoryCacheForTesting(nullptr); }

  std::atomic<int> now_{0};
  TABSMemoryCache* cache_ = nullptr;
};

TEST_F(MemoryCacheTest, StampsAreLocalTimeDigits) {
  EXPECT_EQ(CacheStamp(At(65)), "20260314102105");
}

// The due rule compares the 14-digit stamps as numbers.
TEST_F(MemoryCacheTest, AChangeIsDueWhenItsStampIsMoreThanTenBehind) {
  const struct {
    int changedAt, firstDueAt;
  } cases[] = {
      {30, 41},  // within a minute: more than 10 seconds
      {59, 60},  // second 59 is due at second 0 of the next minute
      {52, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changedAt);
    now_ = c.changedAt;
    tableChanged("UDB.T", 3);
    now_ = c.firstDueAt - 1;
    EXPECT_FALSE(cache_->WriteDueTable());
    now_ = c.firstDueAt;
    // Taken; with no copy procedure the write fails and the line stays.
    EXPECT_TRUE(cache_->WriteDueTable());
    EXPECT_EQ(cache_->QueueLines().size(), 1u);
    SetMemoryCacheForTesting([this] { return At(now_.load()); });
    cache_ = MemoryCache();
  }
}

TEST_F(MemoryCacheTest, ALaterChangeOfATableRestampsItsLine) {
  tableChanged("UDB.A", 1);
  now_ = 5;
  tableChanged("UDB.B", 1);
  tableChanged("udb.a", 2);
  EXPECT_THAT(cache_->QueueLines(), ElementsAre("UDB.A=20260314102005.2", "UDB.B=20260314102005.1"));
}

void FailingCopy(void*, const std::string& tableId, absdb::TABSTable&) {
  throw Exception("copy of %s failed", {tableId});
}

// The texts the error library was handed since `from`.
std::string ReportsSince(testing::Halvex32Control& library, int32_t from) {
  std::string texts;
  for (int32_t i = from; i < library.RecordCount(); ++i) {
    std::string text;
    library.Record(i, &text);
    texts += text + "\n";
  }
  return texts;
}

TEST_F(MemoryCacheTest, AFailedWriteGoesToTheQueuesTailWithItsLine) {
  LoadErrorsLibrary();
  testing::Halvex32Control library;
  const int32_t from = library.RecordCount();
  registerCopyProc(&FailingCopy, nullptr);
  tableChanged("UDB.A", 1);
  tableChanged("UDB.B", 2);
  now_ = 60;
  EXPECT_TRUE(cache_->WriteDueTable());
  EXPECT_THAT(cache_->QueueLines(), ElementsAre("UDB.B=20260314102000.2", "UDB.A=20260314102000.1"));
  const std::string reports = ReportsSince(library, from);
  EXPECT_THAT(reports, HasSubstr("MemoryCache: table data copy fail (tableid: UDB.A), message: copy of UDB.A "
                                 "failed (Exception)"));
  EXPECT_THAT(reports, HasSubstr("TABSMemoryCache: table UDB.A write fail, moved to queue tail"));
  EXPECT_TRUE(cache_->WriteDueTable());
  EXPECT_THAT(cache_->QueueLines(), ElementsAre("UDB.A=20260314102000.1", "UDB.B=20260314102000.2"));
}

// A table changed in memory through its wrapper reaches the file with its
// version; a later change is merged in, rows gone from memory deleted.
TEST_F(MemoryCacheTest, WritesAnInMemoryTableBackWithItsVersion) {
  registerCopyProc(&CopyMemoryTable, nullptr);
  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  AddRow(*memory, 2, 1, "b");
  AddRow(*memory, 1, 1, "a");
  AddRow(*memory, 1, 1, "a2");  // a repeated key
  wrapper->SetVersion(5);
  now_ = 20;
  ASSERT_TRUE(cache_->WriteDueTable());
  EXPECT_TRUE(cache_->QueueLines().empty());
  EXPECT_EQ(file_->GetTableVersion("T"), 5);
  {
    TOwned<absdb::TABSTable> onDisk = OpenFileTable();
    EXPECT_EQ(onDisk->RecordCount(), 3);
  }

  memory->First();
  memory->Delete();  // one of G = 1
  AddRow(*memory, 3, 0, "c");
  wrapper->SetVersion(6);
  now_ = 40;
  ASSERT_TRUE(cache_->WriteDueTable());
  EXPECT_EQ(file_->GetTableVersion("T"), 6);
  TOwned<absdb::TABSTable> onDisk = OpenFileTable();
  std::vector<std::string> names;
  for (onDisk->First(); !onDisk->Eof(); onDisk->Next()) names.push_back(onDisk->FieldByName("NAME").AsString());
  std::vector<std::string> expected;
  for (memory->First(); !memory->Eof(); memory->Next()) expected.push_back(memory->FieldByName("NAME").AsString());
  EXPECT_EQ(names, expected);
}

// The version is recorded in the merge's own transaction: a process ended
// right after the merge's commit leaves the table and its version in step.
TEST_F(MemoryCacheTest, AProcessEndedAfterTheMergeLeavesTheTableWithItsVersion) {
  registerCopyProc(&CopyMemoryTable, nullptr);
  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  AddRow(*memory, 1, 1, "a");
  AddRow(*memory, 2, 1, "b");
  wrapper->SetVersion(5);
  now_ = 20;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetAfterMergeCommitHookForTesting([] { _exit(42); });
    cache_->WriteDueTable();
    _exit(2);  // the hook was not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(OpenFileTable()->RecordCount(), 2);
  EXPECT_EQ(file_->GetTableVersion("T"), 5);
}

// A change that comes in while its table is written keeps its line.
TEST_F(MemoryCacheTest, AChangeDuringTheWriteKeepsTheLine) {
  static std::atomic<int>* clock = nullptr;
  clock = &now_;
  registerCopyProc(
      [](void* data, const std::string& tableId, absdb::TABSTable& target) {
        *clock = 30;
        tableChanged(tableId, 8);
        CopyMemoryTable(data, tableId, target);
      },
      nullptr);
  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  AddRow(*memory, 1, 1, "a");
  wrapper->SetVersion(7);
  now_ = 20;
  ASSERT_TRUE(cache_->WriteDueTable());
  EXPECT_THAT(cache_->QueueLines(), ElementsAre("UDB.T=20260314102030.8"));
  EXPECT_EQ(file_->GetTableVersion("T"), 7);
}

// The writer thread writes due tables by itself and stops at once.
TEST_F(MemoryCacheTest, TheWriterThreadWritesAndStopsWithinACycle) {
  SetMemoryCacheForTesting(nullptr);
  // Each reading of the clock is a minute later: every change is due at once.
  auto* cache = new TABSMemoryCache([minutes = std::make_shared<std::atomic<int>>(0)] {
    return At(60 * minutes->fetch_add(1));
  });
  cache->registerCopyProc(&CopyMemoryTable, nullptr);
  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  AddRow(*memory, 1, 1, "a");
  wrapper->SetVersion(3);  // no process cache: nothing is queued
  EXPECT_TRUE(cache->QueueLines().empty());
  cache->tableChanged(wrapper->TableId(), 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cache->QueueLines().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(cache->QueueLines().empty());
  const auto stopping = std::chrono::steady_clock::now();
  delete cache;
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(300));
  EXPECT_EQ(file_->GetTableVersion("T"), 3);
}

}  // namespace
}  // namespace qx
