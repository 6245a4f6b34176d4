#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbPages.h"
#include "platform/files/FileSharing.h"
#include "platform/testing/CrashingFileEnv.h"
#include "platform/testing/ForkedChild.h"
#include "platform/testing/TempDir.h"
#include "udb/testing/UdbCrashSweep.h"
#include "udb/testing/UdbTestFiles.h"
#include "udb/testing/UdbTestTables.h"

namespace qx {
namespace {

using testing::Field;

constexpr int32_t kBlob = 1;  // the blob field of every table below

// A file of one table (ID, BLOB) with pages of `pageSize` bytes, holding
// record 1 whose blob value is `value`.
class UdbEditUndoTest : public ::testing::Test {
 protected:
  void Create(uint16_t pageSize, const std::vector<uint8_t>& value) {
    {
      TODatabase creator;
      ASSERT_EQ(udbOk, creator.SetFileName(path_));
      tables_ = {{"VALUES", 1, pageSize, {Field("ID", udbFtLongInt), Field("BLOB", udbFtBlob)}}};
      testing::DescribeTables(creator, tables_);
      ASSERT_EQ(udbOk, creator.Create());
    }
    ASSERT_EQ(udbOk, database_.SetFileName(path_));
    ASSERT_EQ(udbOk, database_.Open());
    ASSERT_EQ(udbOk, database_.Append(0));
    std::vector<uint8_t> id(4);
    PutUdbI32(id, 0, 1);
    ASSERT_EQ(udbOk, database_.SetFieldValue(0, 0, id));
    ASSERT_EQ(udbOk, database_.SetBlobLength(0, kBlob, static_cast<int32_t>(value.size())));
    ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 0, value));
    int32_t position = 0;
    ASSERT_EQ(udbOk, database_.Post(0, position));
    model_ = value;
  }

  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(path_)); }
  int32_t HeapEnd() { return database_.Table(0)->Control().Get(TUdbControlField::HeapEnd); }

  // Writes `bytes` at `offset` of record 0's value in an edit of its own,
  // posted or cancelled; the model follows a post.
  void EditPart(int32_t offset, const std::vector<uint8_t>& bytes, bool post) {
    ASSERT_EQ(udbOk, database_.Edit(0, 0));
    ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, offset, bytes));
    int32_t position = 0;
    ASSERT_EQ(udbOk, post ? database_.Post(0, position) : database_.Cancel(0));
    if (post) std::copy(bytes.begin(), bytes.end(), model_.begin() + offset);
  }

  std::vector<uint8_t> Stored(TODatabase& database) {
    std::vector<uint8_t> bytes(model_.size() + 1);
    int32_t copied = 0;
    EXPECT_EQ(udbOk, database.ReadBlobPart(0, kBlob, 0, 0, bytes, copied));
    bytes.resize(static_cast<size_t>(copied));
    return bytes;
  }

  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "values.udb";
  std::vector<TUdbTableDescriptor> tables_;
  TODatabase database_;
  std::vector<uint8_t> model_;
};

std::vector<uint8_t> Lettered(size_t length, uint8_t salt) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>('A' + (i * 7 + salt) % 26);
  return bytes;
}

// Small edits of a large stored value cost room and time in proportion to
// what they write: the heap ends every edit where it began, posted or
// cancelled, so the file stays the size of what it holds.
TEST_F(UdbEditUndoTest, SmallEditsOfAStoredValueLeaveTheFileItsSize) {
  Create(4096, Lettered(1 << 20, 0));
  const int64_t liveSize = FileSize();
  const int32_t heapEnd = HeapEnd();
  std::mt19937 random(7);
  for (int i = 0; i < 1100; ++i) {
    const auto offset = static_cast<int32_t>(random() % ((1 << 20) - 10));
    EditPart(offset, Lettered(10, static_cast<uint8_t>(i)), i % 11 != 10);
    if (HasFailure()) return;
  }
  EXPECT_EQ(heapEnd, HeapEnd());
  EXPECT_LT(FileSize() - liveSize, 2 << 20);
  EXPECT_TRUE(Stored(database_) == model_);
  TODatabase reopened;
  ASSERT_EQ(udbOk, reopened.SetFileName(path_));
  ASSERT_EQ(udbOk, reopened.Open());
  EXPECT_TRUE(Stored(reopened) == model_);
}

// Heap positions are 32-bit: edits that each took the value's size anew
// would run them out after a few dozen edits of a 64 MB value.
TEST_F(UdbEditUndoTest, AStoredValueOf64MegabytesTakesHundredsOfEdits) {
  Create(0xFE00, Lettered(64 << 20, 3));
  const int64_t liveSize = FileSize();
  const auto offsetOf = [](int i) {
    return static_cast<int32_t>(5 + (int64_t{i} * 224737) % ((64 << 20) - 30));
  };
  for (int i = 0; i < 120; ++i) {
    EditPart(offsetOf(i), Lettered(10, static_cast<uint8_t>(i + 1)), true);
    if (HasFailure()) return;
  }
  EXPECT_LT(FileSize() - liveSize, 2 << 20);
  for (int i = 0; i < 120; ++i) {
    std::vector<uint8_t> part(20);
    int32_t copied = 0;
    ASSERT_EQ(udbOk, database_.ReadBlobPart(0, kBlob, 0, offsetOf(i) - 5, part, copied));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), model_.begin() + offsetOf(i) - 5)) << i;
  }
}

// Several writes of one edit, overlapping and across pages, are all put
// back by a cancel, by a packet's move that drops an unposted change, and
// by a packet post without a posted change; a posted packet keeps them.
// Each gives back the room the edit took, new values included.
TEST_F(UdbEditUndoTest, EveryWriteOfADroppedChangeIsPutBack) {
  Create(512, Lettered(3000, 5));
  const std::vector<uint8_t> stored = model_;
  const int32_t heapEnd = HeapEnd();
  const auto writeParts = [&] {
    ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 400, Lettered(700, 1)));  // across pages
    ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 800, Lettered(50, 2)));   // over the first
    ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 0, Lettered(3000, 9)));   // the whole value
  };
  struct Case {
    const char* name;
    std::function<void()> drop;
  };
  int32_t position = 0;
  const Case cases[] = {
      {"cancel",
       [&] {
         ASSERT_EQ(udbOk, database_.Edit(0, 0));
         writeParts();
         ASSERT_EQ(udbOk, database_.Cancel(0));
       }},
      {"cancel of an edit that also grew another value into new room",
       [&] {
         ASSERT_EQ(udbOk, database_.Edit(0, 0));
         writeParts();
         ASSERT_EQ(udbOk, database_.SetBlobLength(0, kBlob, 5000, true));
         ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 4000, Lettered(100, 4)));
         ASSERT_EQ(udbOk, database_.Cancel(0));
       }},
      {"packet move without a post",
       [&] {
         ASSERT_EQ(udbOk, database_.PacketEdit(0));
         ASSERT_EQ(udbOk, database_.Edit(0, 0));
         writeParts();
         ASSERT_EQ(udbOk, database_.Edit(0, 0));  // the buffer is read anew
         ASSERT_EQ(udbOk, database_.PacketPost(0, position));
       }},
      {"packet post without a posted change",
       [&] {
         ASSERT_EQ(udbOk, database_.PacketEdit(0));
         ASSERT_EQ(udbOk, database_.Edit(0, 0));
         writeParts();
         ASSERT_EQ(udbOk, database_.PacketPost(0, position));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.drop();
    EXPECT_TRUE(Stored(database_) == stored);
    EXPECT_EQ(heapEnd, HeapEnd());
    EXPECT_FALSE(database_.Table(0)->HasEditUndo());
  }
  // A posted packet keeps its writes; the room of a change it dropped on
  // the way (a value grown into new room) is not kept.
  ASSERT_EQ(udbOk, database_.PacketEdit(0));
  ASSERT_EQ(udbOk, database_.Edit(0, 0));
  ASSERT_EQ(udbOk, database_.SetBlobLength(0, kBlob, 5000, true));
  ASSERT_EQ(udbOk, database_.Edit(0, 0));
  writeParts();
  ASSERT_EQ(udbOk, database_.Post(0, position));
  ASSERT_EQ(udbOk, database_.PacketPost(0, position));
  EXPECT_TRUE(Stored(database_) == Lettered(3000, 9));
  EXPECT_EQ(heapEnd, HeapEnd());
}

// The codes of the newest `count` events of a control page, oldest first.
std::vector<uint16_t> NewestEvents(const TUdbControlPage& control, size_t count) {
  std::vector<uint16_t> codes;
  constexpr size_t kRing = TUdbControlPage::kRingSize;
  for (size_t back = count; back-- > 0;)
    codes.push_back(control.Event((control.NewestEvent() + kRing - back) % kRing).code);
  return codes;
}

// What a reader found of a value that was rewritten while it read: the old
// bytes, the new ones, some of each (a value that never existed), or no
// answer. The child of a forked reader ends with it as its exit code.
enum ReadVersion : int { kOldValue, kNewValue, kMixedValue, kNoValue };

ReadVersion VersionOf(const std::vector<uint8_t>& read, const std::vector<uint8_t>& old,
                      const std::vector<uint8_t>& rewritten) {
  return read == old ? kOldValue : read == rewritten ? kNewValue : kMixedValue;
}

// Another handle, of this process or of another, reads bytes 0-99 of a
// stored value, which leaves pages of it in that handle's memory; then this
// handle writes the whole value again in place and posts; then the other
// reads the whole value in one call: it gets one version, old or new, never
// a mix of the pages it held and those it reads anew.
TEST_F(UdbEditUndoTest, AnotherHandleReadsOneVersionOfAValueRewrittenInPlace) {
  Create(4096, Lettered(64 << 10, 0));
  const std::vector<uint8_t> old = model_;
  const std::vector<uint8_t> rewritten = Lettered(64 << 10, 11);
  // The reader's part; `between` runs the rewrite, or waits for it.
  const auto readAround = [&](const std::function<bool()>& between) {
    TODatabase reader;
    if (reader.SetFileName(path_) != udbOk || reader.Open() != udbOk) return kNoValue;
    std::vector<uint8_t> bytes(100);
    int32_t copied = 0;
    if (reader.ReadBlobPart(0, kBlob, 0, 0, bytes, copied) != udbOk || copied != 100) return kNoValue;
    if (!between()) return kNoValue;
    bytes.assign(old.size(), 0);
    if (reader.ReadBlobPart(0, kBlob, 0, 0, bytes, copied) != udbOk) return kNoValue;
    return VersionOf(bytes, old, rewritten);
  };
  {
    SCOPED_TRACE("a handle of this process");
    const ReadVersion version = readAround([&] {
      EditPart(0, rewritten, true);
      return !HasFailure();
    });
    EXPECT_TRUE(version == kOldValue || version == kNewValue) << version;
  }
  {
    SCOPED_TRACE("a forked reader");
    testing::ForkedChild child(
        [&](testing::ForkedChild& peer) { return readAround([&] { return peer.Tell() && peer.Await(); }); });
    ASSERT_TRUE(child.Await());
    EditPart(0, old, true);  // back to the first value: either is one version
    ASSERT_TRUE(child.Tell());
    const int version = child.Answer();
    EXPECT_TRUE(version == kOldValue || version == kNewValue) << version;
  }
}

// A read whose pages the handle holds takes no lock while the table is as
// the handle last loaded it: it does not wait for another handle's edit
// that has written nothing yet, and reads the posted value.
TEST_F(UdbEditUndoTest, AReadOfHeldPagesDoesNotWaitWhileNothingChanged) {
  Create(4096, Lettered(64 << 10, 0));
  testing::ForkedChild reader(
      [&](testing::ForkedChild& peer) {
        TODatabase database;
        if (database.SetFileName(path_) != udbOk || database.Open() != udbOk) return 2;
        const std::vector<uint8_t> first = Stored(database);
        if (!peer.Tell() || !peer.Await()) return 3;
        return Stored(database) == first && first == model_ ? 0 : 1;
      },
      10);
  ASSERT_TRUE(reader.Await());
  ASSERT_EQ(udbOk, database_.Edit(0, 0));  // holds the lock
  ASSERT_TRUE(reader.Tell());
  EXPECT_EQ(0, reader.Answer());
  EXPECT_EQ(udbOk, database_.Cancel(0));
}

// A handle that holds no page of the value reads it without waiting for
// another process's edit that has written nothing: one opened only after
// the edit began, and one whose pages another post made stale since it
// read. Each reads the value as last posted.
TEST_F(UdbEditUndoTest, AReadOfPagesNotHeldDoesNotWaitForAnEditThatWroteNothing) {
  Create(4096, Lettered(64 << 10, 0));
  for (const bool readBefore : {false, true}) {
    SCOPED_TRACE(readBefore ? "pages made stale by a post" : "opened after the edit began");
    testing::ForkedChild reader(
        [&](testing::ForkedChild& peer) {
          TODatabase database;
          if (readBefore) {
            if (database.SetFileName(path_) != udbOk || database.Open() != udbOk) return 2;
            if (Stored(database) != model_) return 3;
          }
          if (!peer.Tell() || !peer.Await()) return 4;
          if (!readBefore && (database.SetFileName(path_) != udbOk || database.Open() != udbOk)) return 2;
          return Stored(database) == Lettered(64 << 10, 1) ? 0 : 1;
        },
        10);
    ASSERT_TRUE(reader.Await());
    EditPart(0, Lettered(64 << 10, 1), true);
    ASSERT_EQ(udbOk, database_.Edit(0, 0));  // holds the lock
    ASSERT_TRUE(reader.Tell());
    EXPECT_EQ(0, reader.Answer());
    EXPECT_EQ(udbOk, database_.Cancel(0));
    EditPart(0, Lettered(64 << 10, 0), true);
  }
}

// A forked writer rewrites the value in place and posts, again and again,
// each version one letter throughout, while this process reads it whole:
// with a handle opened for each read (nothing held, the state adopted from
// the control copy) and with one handle throughout. Every read gives one
// version, never pages of two.
TEST_F(UdbEditUndoTest, ReadsBesideAWriterPostingContinuouslyGiveOneVersion) {
  constexpr size_t kLength = 40 << 10;  // ten heap pages
  const auto version = [](int v) {
    return std::vector<uint8_t>(kLength, static_cast<uint8_t>('a' + v % 26));
  };
  Create(4096, version(0));
  testing::ForkedChild writer(
      [&](testing::ForkedChild& peer) {
        TODatabase database;
        if (database.SetFileName(path_) != udbOk || database.Open() != udbOk) return 2;
        if (!peer.Tell()) return 3;
        for (int v = 1; !peer.Await(0); ++v) {
          int32_t position = 0;
          if (database.Edit(0, 0) != udbOk || database.WriteBlobPart(0, kBlob, 0, version(v)) != udbOk ||
              database.Post(0, position) != udbOk)
            return 1;
        }
        return 0;
      },
      20);
  ASSERT_TRUE(writer.Await());
  TODatabase kept;
  ASSERT_EQ(udbOk, kept.SetFileName(path_));
  ASSERT_EQ(udbOk, kept.Open());
  int mixed = 0;
  for (int i = 0; i < 120; ++i) {
    TODatabase fresh;
    TODatabase& reader = i % 2 == 0 ? kept : fresh;
    if (&reader == &fresh) {
      ASSERT_EQ(udbOk, fresh.SetFileName(path_));
      ASSERT_EQ(udbOk, fresh.Open());
    }
    std::vector<uint8_t> bytes(kLength);
    int32_t copied = 0;
    ASSERT_EQ(udbOk, reader.ReadBlobPart(0, kBlob, 0, 0, bytes, copied));
    ASSERT_EQ(static_cast<int32_t>(kLength), copied);
    if (std::ranges::count(bytes, bytes[0]) != static_cast<std::ptrdiff_t>(kLength)) ++mixed;
  }
  EXPECT_EQ(0, mixed);
  ASSERT_TRUE(writer.Tell());
  EXPECT_EQ(0, writer.Answer());
}

// A writer posts and sets the change counter back to what another handle
// loaded (as SetChangeCounter and the dataset's SetVersion let it): the
// other handle's next read still sees the post, whole, whether it held
// some of the value's pages or all of them. The second rewrite leaves every
// field of the control page as the first left it, the counter set back.
TEST_F(UdbEditUndoTest, AChangeCounterSetBackHidesNoPost) {
  Create(4096, Lettered(64 << 10, 0));
  for (const size_t held : {size_t{100}, model_.size()}) {
    SCOPED_TRACE(held);
    EditPart(0, Lettered(model_.size(), 1), true);
    TODatabase reader;
    ASSERT_EQ(udbOk, reader.SetFileName(path_));
    ASSERT_EQ(udbOk, reader.Open());
    std::vector<uint8_t> bytes(held);
    int32_t copied = 0;
    ASSERT_EQ(udbOk, reader.ReadBlobPart(0, kBlob, 0, 0, bytes, copied));
    int32_t seen = 0;
    ASSERT_EQ(udbOk, reader.GetChangeCounter(0, seen));
    EditPart(0, Lettered(model_.size(), 2), true);
    ASSERT_EQ(udbOk, database_.SetChangeCounter(0, seen));
    EXPECT_TRUE(Stored(reader) == model_);
  }
}

// Allocations fail at the reads of data pages (from `failFrom` on) while
// `failing` is set.
class FailingReadsEnv final : public FileEnvWrapper {
 public:
  FailingReadsEnv() : FileEnvWrapper(FileEnv::Default()) {}
  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }
  bool failing = false;
  int64_t failFrom = 0;

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, FailingReadsEnv* env)
        : FileHandleWrapper(std::move(target)), env_(env) {}
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      if (env_->failing && offset >= env_->failFrom) throw std::bad_alloc();
      return FileHandleWrapper::ReadAt(offset, buffer, count);
    }

   private:
    FailingReadsEnv* env_;
  };
};

// A read that ends in an exception gives back all it took: a read without
// the lock leaves nothing behind (the next read is one of its own and reads
// the stored bytes), and a read under the lock its level, so the handle's
// depth is as before, the lock byte free when it was, and another handle's
// edit goes on. For a value's read and a record's.
TEST_F(UdbEditUndoTest, AReadThatThrowsGivesBackWhatItTook) {
  Create(4096, Lettered(64 << 10, 0));
  const auto readValue = [](TOTable& table) {
    std::string value;
    (void)table.ReadBlobValue(kBlob, 0, 0, -1, value);
    return std::vector<uint8_t>(value.begin(), value.end());
  };
  const auto readRecord = [](TOTable& table) {
    std::vector<uint8_t> record(table.RecordSize());
    EXPECT_EQ(udbOk, table.ReadRecord(0, record));
    return std::vector<uint8_t>(record.begin(), record.begin() + 4);
  };
  int version = 3;
  for (const bool holding : {false, true})
    for (const bool value : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (holding ? "under a lock held" : "no lock held") << ", "
                                        << (value ? "a value" : "a record"));
      FailingReadsEnv env;
      TODatabase reader(&env);
      ASSERT_EQ(udbOk, reader.SetFileName(path_));
      ASSERT_EQ(udbOk, reader.Open());
      TOTable& table = *reader.Table(0);
      env.failFrom = reader.DataStart();
      // A post since the reader loaded the table: its pages are read anew.
      EditPart(0, Lettered(model_.size(), version++), true);
      if (holding) {
        ASSERT_EQ(udbOk, table.Lock());
      }
      const int32_t depth = table.LockDepth();
      env.failing = true;
      EXPECT_THROW((void)(value ? readValue(table) : readRecord(table)), std::bad_alloc);
      env.failing = false;
      EXPECT_EQ(depth, table.LockDepth());
      if (value)
        EXPECT_TRUE(readValue(table) == model_);
      else
        EXPECT_EQ(1, GetUdbI32(readRecord(table), 0));
      if (holding) {
        ASSERT_EQ(udbOk, table.Unlock());
      }
      std::unique_ptr<FileHandle> probe;
      ASSERT_TRUE(FileEnv::Default()->Open(path_, fmOpenReadWrite | fmShareDenyNone, &probe).ok());
      ASSERT_TRUE(probe->TryLock(UdbTableLockByte(0), 1).ok()) << "the table's lock byte is still held";
      ASSERT_TRUE(probe->Unlock(UdbTableLockByte(0), 1).ok());
    }
}

// The undo log belongs to the control page that named it. A file left by a
// crash mid-edit is rolled back at the next open; but when a writer that
// knows nothing of the log changed the table since (its change counter
// moved, the log's stamp did not), the log is dropped and nothing is put
// back over that writer's bytes, nor is the used end cut back over the
// values it placed. Neither verdict may change on the way: not when a
// damaged control copy is restored from the other, not when the open that
// recovers finishes the other writer's interrupted page write first, and
// not when that open crashes at any of its writes, the write lost or torn.
TEST_F(UdbEditUndoTest, ALogThatAnotherWriterOutlivedIsDropped) {
  Create(512, Lettered(2000, 1));
  const std::vector<uint8_t> stored = model_;
  const int32_t storedHeapEnd = HeapEnd();
  const std::vector<uint8_t> part = Lettered(900, 8);
  ASSERT_EQ(udbOk, database_.Edit(0, 0));
  ASSERT_EQ(udbOk, database_.WriteBlobPart(0, kBlob, 300, part));
  ASSERT_TRUE(database_.Table(0)->HasEditUndo());
  const int32_t crashedHeapEnd = HeapEnd();
  const std::vector<uint8_t> crashed = testing::FileBytes(path_);  // as a crash would leave it
  ASSERT_EQ(udbOk, database_.Cancel(0));
  std::vector<uint8_t> written = stored;
  std::copy(part.begin(), part.end(), written.begin() + 300);

  const int64_t primary = UdbControlPageOffset(0);
  const int64_t backup = int64_t{UdbScratchPageOffset(tables_, 0)} + 512;
  // Changes both control copies of `file` as `change` says.
  const auto changeCopies = [&](std::vector<uint8_t>& file,
                                const std::function<void(TUdbControlPage&)>& change) {
    for (const int64_t at : {primary, backup}) {
      TUdbControlPage control;
      std::copy_n(file.begin() + at, TUdbControlPage::kSize, control.Bytes().begin());
      ASSERT_TRUE(OpenUdbPage(control.Bytes(), database_.Coder()));
      change(control);
      const auto image = control.SealedImage(database_.Coder());
      std::copy(image.begin(), image.end(), file.begin() + at);
    }
  };
  struct Case {
    const char* name;
    // The change counter raised, as a writer that knows only the older
    // fields leaves it; and that writer dead in its last page write.
    bool outlived;
    bool pendingPageWrite;
    int64_t damaged;  // a control copy whose checksum fails, or 0
    std::vector<uint16_t> events;
  };
  const Case cases[] = {
      {"crashed", false, false, 0, {kUdbEventReplayed}},
      {"crashed, primary damaged", false, false, primary, {kUdbEventControlRestored, kUdbEventReplayed}},
      {"outlived", true, false, 0, {kUdbEventReplayed, kUdbEventBadScratchPage}},
      {"outlived, primary damaged",
       true,
       false,
       primary,
       {kUdbEventControlRestored, kUdbEventReplayed, kUdbEventBadScratchPage}},
      {"outlived, backup damaged",
       true,
       false,
       backup,
       {kUdbEventControlRestored, kUdbEventReplayed, kUdbEventBadScratchPage}},
      {"outlived by a page write",
       true,
       true,
       0,
       {kUdbEventReplayed, kUdbEventBadScratchPage, kUdbEventReplayed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = crashed;
    if (c.outlived)
      changeCopies(file, [&](TUdbControlPage& control) {
        control.RaiseChangeCounter();
        TUdbPendingState pending = control.Pending();
        // The scratch page holds the image of the page the edit wrote last.
        if (c.pendingPageWrite) pending.flags |= kUdbPendingPageWrite;
        control.SetPending(pending);
      });
    if (c.damaged != 0) file[static_cast<size_t>(c.damaged) + 100] ^= 0x5A;
    const std::string copy = dir_ / "copy.udb";
    // The open that recovers runs whole, then crashes at each of its writes
    // with each fault.
    testing::CrashingFileEnv env;
    int64_t recoveryWrites = 0;
    const std::vector<testing::UdbFault>& faults = testing::UdbSweepFaults();
    const auto kinds = static_cast<int64_t>(faults.size());
    for (int64_t i = -1; i < recoveryWrites * kinds; ++i) {
      const int64_t crash = i < 0 ? -1 : i / kinds;
      const testing::UdbFault& fault = faults[static_cast<size_t>(std::max<int64_t>(i, 0) % kinds)];
      SCOPED_TRACE("recovery crashed at write " + std::to_string(crash) + ", " +
                   testing::DescribeUdbFault(fault));
      testing::PutFileBytes(copy, file);
      if (crash >= 0) {
        env.Reset();
        env.CrashAt(crash, fault.fault, fault.tornBytes);
        TODatabase recovering(&env);
        ASSERT_EQ(udbOk, recovering.SetFileName(copy));
        (void)recovering.Open();
      }
      env.Reset();
      TODatabase reopened(&env);
      ASSERT_EQ(udbOk, reopened.SetFileName(copy));
      ASSERT_EQ(udbOk, reopened.Open());
      if (crash < 0) recoveryWrites = env.writes();
      const TUdbControlPage& control = reopened.Table(0)->Control();
      EXPECT_FALSE(reopened.Table(0)->HasEditUndo());
      EXPECT_EQ(0, control.Pending().flags);
      EXPECT_TRUE(Stored(reopened) == (c.outlived ? written : stored));
      EXPECT_EQ(c.outlived ? crashedHeapEnd : storedHeapEnd, control.Get(TUdbControlField::HeapEnd));
      if (crash < 0) {
        EXPECT_EQ(c.events, NewestEvents(control, c.events.size()));
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(recoveryWrites, 0);
  }
}

}  // namespace
}  // namespace qx
