/*
 * Tests item blobs through a collection of TBlobFoo items that carry the blob name "Photo". The
 * fixture chooses where the blobs are kept: a table double acting as data provider, the
 * collection's own save/load interface, or the process-wide one. Tests write through PutBlob,
 * PutBlobPart, ServerPutBLOBPart or LoadBlobs inside Lib().Run or tasks from Lib().Start. They
 * then check the stored bytes, the flags of each part, and the code and text of each report. The
 * part cache is also driven directly through BlobPartCache, and server traffic through recording
 * synchronizer doubles.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "reference/RefBlobs.h"
#include "reference/streaming/testing/StreamBytes.h"
#include "reference/testing/ReferenceDoubles.h"

namespace qx {
namespace {

using testing::Int32LE;
using testing::ReferenceTest;
using testing::TBlobTableDouble;
using testing::TFoo;
using testing::TItemSaveLoadDouble;
using testing::TRecordingSynchronizer;
using PartFlags = std::vector<uint8_t>;

// An item that records the flags of each part that reaches its storage.
class TBlobFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TBlobFoo(int32_t ident) : TFoo(ident) {}

  // The flags are pushed before the base call, so partFlags lists, in arrival order, every part
  // that reached the item's storage step, even one the base call then raises on.
  void WriteBLOBPartToTable(const std::string& field, const std::string& data, uint8_t flags, int32_t offset,
                            bool prepare) override {
    partFlags.push_back(flags);
    TFoo::WriteBLOBPartToTable(field, data, flags, offset, prepare);
  }

  PartFlags partFlags;
};

// Registers TBlobFoo under TFoo with a factory taking the ident, so a collection given this class
// info makes TBlobFoo items, which the tests then static_cast to reach partFlags.
const TClassInfo& TBlobFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TBlobFoo>("TBlobFoo", TFoo::StaticClassInfo()).Factory<int32_t>());
  return info;
}

// A blob interface that can refuse to save.
class TRefusingIntf : public TItemSaveLoadDouble {
 public:
  bool SaveBlob(TReferentItem& item, const std::string& name, const std::string& data) override {
    // With refuse set, the base SaveBlob is skipped and false comes back, so nothing is stored
    // through this interface.
    return !refuse && TItemSaveLoadDouble::SaveBlob(item, name, data);
  }
  bool refuse = false;
};

// Bytes that differ from one position to the next, so that a part written
// at the wrong offset shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The i*31 term alone repeats every 256 bytes; the i/251 term shifts it, so a part written 256
  // bytes off still differs: i=0 gives 0 while i=256 gives (7936+1)%256 = 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return bytes;
}

std::string BlobRecord(int32_t ident, int32_t offset, uint8_t flags, int32_t length,
                       const std::string& data) {
  // Fields in order: ident, offset, one flag byte, length, then the data; the length is taken as
  // given, not from data, so tests can make the two disagree.
  return Int32LE(ident) + Int32LE(offset) + std::string(1, static_cast<char>(flags)) + Int32LE(length) + data;
}

enum class Storage { provider, ownIntf, processIntf };

class RefBlobsTest : public ReferenceTest {
 protected:
  void SetUp() override {
    ReferenceTest::SetUp();
    // The copy tests pass "HOME" as the station, the same name set here.
    ReferentSettings().localStationName = "HOME";
  }

  // A loaded collection of TBlobFoo items with the blob name "Photo".
  TReferentCollection& Blobs(const std::string& name = "Blobs") {
    TReferentCollection& collection = AddCollection(name);
    collection.SetItemClass(&TBlobFoo::StaticClassInfo());
    collection.BlobNames().Add("Photo");
    // Marked loaded so blob calls do not wait for a load; the waiting test clears it afterwards to
    // make a first part wait.
    collection.SetLoaded(true);
    return collection;
  }

  // The collection keeping its blobs in `storage`.
  TReferentCollection& BlobsIn(Storage storage, const std::string& name = "Blobs") {
    TReferentCollection& collection = Blobs(name);
    switch (storage) {
      case Storage::provider:
        // Each collection keeps its own table until the test ends.
        tables_.emplace_back(new TBlobTableDouble());
        // Only item 5 has a record, so items with other idents run into the missing-record
        // refusals.
        Table().records = {5};
        // Passed as not owned: on a later provider change the collection gives the callback back
        // instead of freeing it, and tables_ keeps the table alive.
        collection.SetDataProvider(&Table(), false);
        break;
      case Storage::ownIntf:
        collection.SetSaveLoadIntf(intf_);
        break;
      case Storage::processIntf:
        // The process-wide interface stays set after the collection is made; the round loops reset
        // it with SetBlobSaveLoadIntf(nullptr) so it does not leak into the next storage.
        SetBlobSaveLoadIntf(intf_);
        break;
    }
    return collection;
  }

  static TBlobFoo& Add(TReferentCollection& collection, int32_t ident) {
    auto& item = *static_cast<TBlobFoo*>(collection.AddNew(ident));
    // A new item refuses to store blobs ("Can not store Blob of the new item before post."), so
    // every added item is cleared of rifNew.
    item.SetFlag(rifNew, false);
    return item;
  }

  // The table of the last provider-backed collection; a test needing an earlier one keeps its own
  // reference, as the waiting test does with slowTable.
  TBlobTableDouble& Table() { return *tables_.back(); }
  // Shared by the ownIntf and processIntf storages; its blob field holds what the last save
  // stored.
  Ref<TRefusingIntf> intf_ = MakeRef<TRefusingIntf>();

 private:
  std::vector<TOwned<TBlobTableDouble>> tables_;
};

// ---------------------------------------------------------------------------
// Writing and reading through the three storages

TEST_F(RefBlobsTest, BlobsOfEachSizeGoThroughEachStorageInPartsAndReadBackExactly) {
  const struct {
    size_t size;
    PartFlags flags;
  } sizes[] = {{0, {bpfWhole}},
               {kBlobPartSize - 1, {bpfWhole}},
               {kBlobPartSize, {bpfWhole}},
               {kBlobPartSize + 1, {bpfFirst | bpfTruncate, bpfLast | bpfTruncate}}};
  // Each round makes a new collection, and the running number keeps the names apart.
  int32_t round = 0;
  for (const Storage storage : {Storage::provider, Storage::ownIntf, Storage::processIntf}) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(::testing::Message()
                   << "storage " << static_cast<int>(storage) << ", " << size.size << " bytes");
      TReferentCollection& blobs = BlobsIn(storage, "Blobs" + std::to_string(round++));
      TBlobFoo& item = Add(blobs, 5);
      const std::string data = Pattern(size.size);
      std::string read;
      Lib().Run([&] {
        item.PutBlob("Photo", data);
        read = item.ReadBlob("Photo");
      });
      // The item sees the same flags whatever the storage, so part splitting happens before the
      // storage is chosen.
      EXPECT_EQ(size.flags, item.partFlags);
      EXPECT_TRUE(read == data) << read.size();
      if (storage == Storage::provider) {
        EXPECT_EQ(size.flags, Table().partFlags);
        // Every provider blob call ran with the busy bit set, and left it.
        EXPECT_EQ(std::vector<bool>(Table().busy.size(), true), Table().busy);
        EXPECT_EQ(0, Table().State & TDataProvider::kBusy);
      }
      // Clearing both the process-wide interface and its stored blob makes the next round start
      // with no blob anywhere.
      SetBlobSaveLoadIntf(nullptr);
      intf_->blob.clear();
    }
  }
}

TEST_F(RefBlobsTest, OutsideTheServerRoleALocalWriteReports390AndGoesOn) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 5);
  // CodeOf returning 0 means nothing was raised: the write is stored and the 390 shows only as a
  // report.
  EXPECT_EQ(0, CodeOf([&] { item.PutBlob("Photo", "abc"); }));
  EXPECT_EQ("abc", (Table().blobs[{5, "Photo"}]));
  const auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(390, reports[0].code);
  EXPECT_EQ("Can not store Blob to collection TBlobFoos, record Item 5(5) was locked by another server",
            reports[0].text);
}

TEST_F(RefBlobsTest, InTheServerRoleAnotherStationsLockStopsTheWrite) {
  ReferentSettings().serverRole = true;
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 5);
  Table().blobs[{5, "Photo"}] = "old";
  bool acquired = false;
  // Station "B" now holds the item's lock, so in the server role a write from "A" is refused while
  // one from "B" goes through.
  ASSERT_TRUE(item.LockLocal("B", acquired, 0, 0));
  EXPECT_EQ(390, CodeOf([&] {
              bool locked = false;
              item.PutBlobPart("Photo", "new", "A", locked, bpfWhole, 0);
            }));
  EXPECT_EQ("old", (Table().blobs[{5, "Photo"}]));
  // The holder itself writes, and keeps its lock.
  EXPECT_EQ(0, CodeOf([&] {
              bool locked = false;
              item.PutBlobPart("Photo", "new", "B", locked, bpfWhole, 0);
            }));
  EXPECT_EQ("new", (Table().blobs[{5, "Photo"}]));
  std::string holder;
  item.GetLockHolder(0, holder);
  // The holder's own write leaves the lock with it.
  EXPECT_EQ("B", holder);
}

TEST_F(RefBlobsTest, AFirstPartStartsFromTheItemsCurrentBlob) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 5);
  Table().blobs[{5, "Photo"}] = "ABCDEFGH";
  Lib().Run([&] {
    bool locked = false;
    // Neither part truncates: the bytes after them are the blob's own.
    item.PutBlobPart("Photo", "xy", "", locked, bpfFirst, 0);
    item.PutBlobPart("Photo", "z", "", locked, bpfLast, 2);
  });
  // "xy" overwrites bytes 0-1 and "z" byte 2 of "ABCDEFGH"; with no truncate flag, "DEFGH" stays,
  // giving "xyzDEFGH".
  EXPECT_EQ("xyzDEFGH", (Table().blobs[{5, "Photo"}]));
}

int OpenDescriptorCount() {
  int count = 0;
  // Each directory entry counts one, including the descriptor the iterator itself holds open.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    count += !entry.path().empty();
  return count - 1;  // the listing's own
}

// Many writers at once, each waiting between its parts: every blob keeps its
// parts until its last one, and the cache keeps only a few descriptors open
// however many blobs wait.
TEST_F(RefBlobsTest, AThousandBlobsInInterleavedPartsAllArriveWhole) {
  constexpr int32_t kBlobs = 1000;
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  std::vector<TBlobFoo*> items;
  Table().records.clear();
  for (int32_t ident = 1; ident <= kBlobs; ++ident) {
    items.push_back(&Add(blobs, ident));
    // The record list is replaced so each of the thousand items has a record to write to.
    Table().records.push_back(ident);
  }
  const auto part = [](int32_t ident, int32_t index) {
    // Parts have different lengths, e.g. for ident 7: "7-first" (7 bytes) at offset 0, "7-second"
    // (8 bytes) at offset 7, "7-last" at offset 15.
    return std::to_string(ident) + (index == 0 ? "-first" : index == 1 ? "-second" : "-last");
  };
  const int before = OpenDescriptorCount();
  int most = before;
  int32_t refused = 0;
  Lib().Run([&] {
    for (int32_t index = 0; index < 3; ++index) {
      for (int32_t ident = 1; ident <= kBlobs; ++ident) {
        std::string written;
        // The offset of a part is the total length of the parts before it, rebuilt from the same
        // names.
        for (int32_t i = 0; i < index; ++i) written += part(ident, i);
        // The middle part has neither first nor last set, only truncate.
        const uint8_t flags = index == 0   ? bpfFirst | bpfTruncate
                              : index == 1 ? bpfTruncate
                                           : bpfLast | bpfTruncate;
        bool locked = false;
        try {
          items[static_cast<size_t>(ident - 1)]->PutBlobPart("Photo", part(ident, index), "", locked, flags,
                                                             static_cast<int32_t>(written.size()));
        } catch (const ProcessErrorException& e) {
          // Only refusals with code 361 are counted; any other error propagates out of the task.
          refused += e.GetErrorCode() == 361;
        }
      }
      // Sampled after every round, while all thousand blobs hold collected parts.
      most = std::max(most, OpenDescriptorCount());
    }
  });
  EXPECT_EQ(0, refused);
  int32_t whole = 0;
  for (int32_t ident = 1; ident <= kBlobs; ++ident)
    whole += (Table().blobs[{ident, "Photo"}]) == part(ident, 0) + part(ident, 1) + part(ident, 2);
  EXPECT_EQ(kBlobs, whole);
  // Four descriptors of headroom over the starting count, however many blobs wait.
  EXPECT_LE(most, before + 4);
}

// The first part of a blob in a collection that is still loading waits for
// the load inside the blob cache; meanwhile another task writes a blob in
// parts through the cache and finishes the load. Run in a child process so
// that tasks stuck for good end it instead of the test program.
TEST_F(RefBlobsTest, AFirstPartWaitingForItsCollectionLetsOtherTasksUseTheCache) {
  // The threadsafe style runs the child as a fresh run of the test program rather than a forked
  // copy of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [this] {
    // If a task stays stuck, SIGALRM ends the child after ten seconds and the expected exit code 0
    // is not met.
    alarm(10);
    ReferentSettings().loadWaitTimeoutMs = 10000;
    TReferentCollection& slow = BlobsIn(Storage::provider, "Slow");
    TBlobFoo& waiting = Add(slow, 5);
    // Kept now because Table() moves to the next collection's table once the second BlobsIn runs.
    TBlobTableDouble& slowTable = Table();
    slowTable.blobs[{5, "Photo"}] = "ABCD";
    // Cleared after the item was added, so the first part of "waiting" has to wait for the load.
    slow.SetLoaded(false);
    TReferentCollection& blobs = BlobsIn(Storage::provider);
    TBlobFoo& other = Add(blobs, 5);
    const int32_t first = Lib().Start([&] {
      bool locked = false;
      waiting.PutBlobPart("Photo", "xy", "", locked, bpfFirst, 0);
      waiting.PutBlobPart("Photo", "z", "", locked, bpfLast, 2);
    });
    const int32_t second = Lib().Start([&] {
      bool locked = false;
      other.PutBlobPart("Photo", "ab", "", locked, bpfFirst | bpfTruncate, 0);
      other.PutBlobPart("Photo", "c", "", locked, bpfLast | bpfTruncate, 2);
      // The load ends only after this task's blob has gone through the cache, which proves the
      // cache stayed usable while the other task waited.
      slow.SetLoaded(true);
    });
    Lib().Join(second);
    Lib().Join(first);
    // "ABCD" with "xy" at 0 and "z" at 2, neither truncating, becomes "xyzD".
    const bool stored = (Table().blobs[{5, "Photo"}]) == "abc" && (slowTable.blobs[{5, "Photo"}]) == "xyzD";
    std::exit(stored ? 0 : 1);  // not _Exit: a sanitizer report at exit fails the child
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RefBlobsTest, ALongBlobOfARemoteSourceGoesToTheServerInParts) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = Blobs();
  blobs.SetRemoteSource(true);
  // SetRemoteSource(true) leaves the collection read-only, which would refuse the write.
  blobs.SetReadOnly(false);
  TBlobFoo& item = Add(blobs, 5);
  const std::string data = Pattern(kBlobPartSize + 1);
  Lib().Run([&] { item.PutBlob("Photo", data); });
  auto& sync = static_cast<TRecordingSynchronizer&>(*blobs.Synchronizer());
  // The server receives the same split as local storage: two truncating parts for kBlobPartSize+1
  // bytes.
  EXPECT_EQ((PartFlags{bpfFirst | bpfTruncate, bpfLast | bpfTruncate}), sync.putFlags);
  EXPECT_TRUE(sync.putBytes == data);
}

TEST_F(RefBlobsTest, TheEventOfALongBlobNamesTheStationThatWroteIt) {
  ReferentSettings().serverRole = true;
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 5);
  Lib().Run([&] {
    bool locked = false;
    // Both parts come from station "B", which the one event sent must name as its sender.
    item.PutBlobPart("Photo", "ab", "B", locked, bpfFirst | bpfTruncate, 0);
    item.PutBlobPart("Photo", "c", "B", locked, bpfLast | bpfTruncate, 2);
  });
  EXPECT_EQ("abc", (Table().blobs[{5, "Photo"}]));
  const auto& sent = static_cast<TRecordingSynchronizer&>(*blobs.Synchronizer()).sent;
  ASSERT_EQ(1u, sent.size());
  TOwned<TRefEventUserInfo> event(new TRefEventUserInfo(nullptr));
  TStringStream bytes(sent[0]);
  // The sent bytes are parsed back through the event class to check its type, sender and payload.
  event->ReadFromStream(bytes);
  EXPECT_EQ(seItemBlobModified, event->EventType);
  EXPECT_EQ("B", event->SenderName);
  EXPECT_EQ("Photo", event->GetPayloadText());
}

// A server that promises more of a blob and sends nothing.
class TStallingSynchronizer : public TRecordingSynchronizer {
  QX_DECLARE_CLASS()
  explicit TStallingSynchronizer(TReferentCollection* collection) : TRecordingSynchronizer(collection) {}
  void RefReadBlobPart(TReferentItem&, int32_t, const std::string&, std::string& data, int32_t&, int32_t,
                       int32_t, bool& more) override {
    data.clear();
    // The double answers "more" with no data until its thousandth read.
    more = ++reads < 1000;
  }
  int32_t reads = 0;
};

const TClassInfo& TStallingSynchronizer::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TStallingSynchronizer>("TStallingSynchronizer", TRecordingSynchronizer::StaticClassInfo())
          .Factory<TReferentCollection*>());
  return info;
}

TEST_F(RefBlobsTest, AServerThatSendsNothingMoreEndsTheBlob) {
  SetSynchronizerClass(&TStallingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = Blobs();
  blobs.SetRemoteSource(true);
  TBlobFoo& item = Add(blobs, 5);
  auto& sync = static_cast<TStallingSynchronizer&>(*blobs.Synchronizer());
  Lib().Run([&] {
    EXPECT_EQ("", item.ReadBlob("Photo"));
    TStringStream stream;
    item.BlobToStream("Photo", stream);
  });
  // One read per call: an empty part ends each of the two reads despite "more".
  EXPECT_EQ(2, sync.reads);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(RefBlobsTest, RefusedStoresReport403ForTheirStorage) {
  const struct {
    Storage storage;
    std::string text;
  } cases[] = {
      {Storage::processIntf,
       "Can not store Blob Photo in collection TBlobFoos for item Item 5(5) through fBlobSaveLoadIntf"},
      {Storage::ownIntf,
       "Can not store Blob Photo in collection TBlobFoos for item Item 5(5) through FSaveLoadIntf"},
      {Storage::provider,
       "Can not store Blob Photo in collection TBlobFoos for item Item 5(5) through provider"},
  };
  int32_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBlobFoo& item = Add(BlobsIn(c.storage, "Blobs" + std::to_string(round++)), 5);
    intf_->refuse = true;
    // The table refuses as well, since refuse on intf_ does not reach the provider.
    if (c.storage == Storage::provider) Table().refuseWrites = true;
    EXPECT_EQ(403, CodeOf([&] { item.ServerPutBLOBPart("Photo", "abc", false, bpfWhole, 0, "", false); }));
    EXPECT_EQ(c.text, Reports().back().text);
    // Keeps the process-wide interface from serving the next case.
    SetBlobSaveLoadIntf(nullptr);
  }
}

TEST_F(RefBlobsTest, AServerBlobForAMissingRecordReports403) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 6);
  // Item 6 has no record in the table, so the fetched blob has nowhere to go.
  Lib().Run([&] { item.PutBlobFromServer("Photo", "B", 9); });
  EXPECT_EQ("Can not store Blob in collection TBlobFoos, entry is not found", Reports().back().text);
  // The table was never asked to write a part.
  EXPECT_TRUE(Table().partFlags.empty());
}

TEST_F(RefBlobsTest, UnknownNamesReport394AndNewItemsStoreNothing) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 5);
  TBlobFoo& fresh = Add(blobs, 6);
  fresh.SetFlag(rifNew, true);
  Lib().Run([&] {
    EXPECT_EQ("", item.ReadBlob("Sketch"));
    EXPECT_EQ(-1, item.GetLocalBlobSize("Sketch"));
    item.ServerPutBLOBPart("Sketch", "abc", false, bpfWhole, 0, "", false);
    fresh.PutBlob("Photo", "abc");
    TStringStream stream("abc");
    fresh.StreamToBlob("Photo", stream, true);
  });
  std::vector<std::string> texts;
  for (const auto& report : Reports()) texts.push_back(report.text);
  const std::string noField = "There is no Blob field with name Sketch in collection TBlobFoos";
  const std::string newItem = "Can not store Blob of the new item before post.";
  // ReadBlob, GetLocalBlobSize (which also returns -1) and ServerPutBLOBPart each report the
  // unknown name once; PutBlob and StreamToBlob each report the new item once.
  EXPECT_EQ((std::vector<std::string>{noField, noField, noField, newItem, newItem}), texts);
  EXPECT_TRUE(Table().partFlags.empty());
}

TEST_F(RefBlobsTest, AMissingRecordReports402) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  TBlobFoo& item = Add(blobs, 6);
  Lib().Run([&] {
    EXPECT_EQ("", item.ReadBlob("Photo"));
    // Both calls run on the missing record; the last report is the 402 text checked below.
    EXPECT_FALSE(item.IsLocalBlob("Photo"));
  });
  EXPECT_EQ("Can not load Blob from collection TBlobFoos, record for item Item 6(6) is not found",
            Reports().back().text);
}

// ---------------------------------------------------------------------------
// Properties read as blobs

class TNoteFoo : public TFoo {
  QX_DECLARE_CLASS()
  explicit TNoteFoo(int32_t ident) : TFoo(ident), Lines(new TStringList()) {}
  TOwned<TStringList> Lines;
  TStringList* GetLines() const { return Lines.get(); }
  // The setter ignores its argument.
  void SetLines(TStringList*) {}
};

const TClassInfo& TNoteFoo::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TNoteFoo>("TNoteFoo", TFoo::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Property("Lines", &TNoteFoo::GetLines, &TNoteFoo::SetLines));
  return info;
}

TEST_F(RefBlobsTest, StringPropertiesReadAsBlobsInParts) {
  TReferentCollection& blobs = AddCollection("Notes");
  blobs.SetItemClass(&TNoteFoo::StaticClassInfo());
  auto& item = *static_cast<TNoteFoo*>(blobs.AddNew(5));
  item.SetFlag(rifNew, false);
  item.Name = "abcdef";
  item.Lines->Add("one");
  Lib().Run([&] {
    std::string part;
    bool more = false;
    // Three bytes from offset 2 of "abcdef" give "cde"; "f" is left, so more is true.
    item.ReadBlobPart("Name", more, part, 3, 2);
    EXPECT_EQ("cde", part);
    EXPECT_TRUE(more);
    // The string list's lines are joined with CR LF after each line.
    EXPECT_EQ("one\r\n", item.ReadBlob("Lines"));
    EXPECT_EQ(6, item.GetBlobSizeAnywhere("Name"));
    EXPECT_TRUE(item.IsLocalBlob("Lines"));
    EXPECT_FALSE(item.IsLocalBlob("Value"));
    // Reading "Value" as a blob raises instead of reporting.
    EXPECT_THROW(item.ReadBlobPart("Value", more, part, -1, 0), EReferentError);
  });
}

// ---------------------------------------------------------------------------
// The part cache

TEST_F(RefBlobsTest, ThePartCacheJoinsPartsAndStartsAfreshOnAFirstPart) {
  TBlobPartCache& cache = BlobPartCache();
  std::string blob;
  // A first part without truncate, collected under the key.
  EXPECT_FALSE(cache.Collect("0-5-Photo", "Photo", "stale", bpfFirst, 0, blob));
  // Same key with different letter case: the earlier "stale" part is dropped and collection
  // restarts.
  EXPECT_FALSE(cache.Collect("0-5-PHOTO", "Photo", "ab", bpfFirst | bpfTruncate, 0, blob));
  EXPECT_FALSE(cache.Collect("0-5-Photo", "Photo", "cd", bpfTruncate, 2, blob));
  EXPECT_TRUE(cache.Collect("0-5-Photo", "Photo", "e", bpfLast | bpfTruncate, 4, blob));
  EXPECT_EQ("abcde", blob);
  // Once the blob is handed out its key is forgotten.
  EXPECT_FALSE(cache.Holds("0-5-Photo"));
  // A part flagged both first and last comes straight back without being held.
  EXPECT_TRUE(cache.Collect("0-6-Photo", "Photo", "whole", bpfWhole, 0, blob));
  EXPECT_EQ("whole", blob);
}

TEST_F(RefBlobsTest, ThePartCacheRefusesALaterPartWithoutAFirstOrWithAGap) {
  TBlobPartCache& cache = BlobPartCache();
  std::string blob;
  try {
    // No first part was collected under this key.
    cache.Collect("0-5-Photo", "Photo", "cd", bpfLast, 2, blob);
    FAIL();
  } catch (const EReferentError& e) {
    EXPECT_STREQ("TReferentItem.findBlobCachedStream: unable to find cached blob data (Photo)", e.what());
  }
  cache.Collect("0-5-Photo", "Photo", "ab", bpfFirst, 0, blob);
  try {
    // Only two bytes were collected, so an offset of 3 would leave a gap.
    cache.Collect("0-5-Photo", "Photo", "cd", bpfLast, 3, blob);
    FAIL();
  } catch (const EReferentError& e) {
    EXPECT_STREQ("TReferentItem.isBlobDataBufferFull (Photo): unable to lookup data position", e.what());
  }
}

TEST_F(RefBlobsTest, PartsOfCollectionsWithoutANumberDoNotMix) {
  // Collection A stores through the process-wide interface; B has no storage of its own and saves
  // through the same one, so each last part's blob is read right after it.
  TBlobFoo& a = Add(BlobsIn(Storage::processIntf, "A"), 5);
  TBlobFoo& b = Add(Blobs("B"), 5);
  std::string blobs[2];
  Lib().Run([&] {
    a.ServerPutBLOBPart("Photo", "a1", false, bpfFirst | bpfTruncate, 0, "", false);
    b.ServerPutBLOBPart("Photo", "b1", false, bpfFirst | bpfTruncate, 0, "", false);
    a.ServerPutBLOBPart("Photo", "a2", false, bpfLast | bpfTruncate, 2, "", false);
    blobs[0] = intf_->blob;
    b.ServerPutBLOBPart("Photo", "b2", false, bpfLast | bpfTruncate, 2, "", false);
    blobs[1] = intf_->blob;
  });
  EXPECT_EQ("a1a2", blobs[0]);
  EXPECT_EQ("b1b2", blobs[1]);
}

// Blobs arrive for several collections at once: the process-wide cache is
// used from several threads.
TEST_F(RefBlobsTest, ThePartCacheServesSeveralThreadsAtOnce) {
  TBlobPartCache& cache = BlobPartCache();
  std::vector<std::thread> writers;
  std::vector<std::string> blobs(4);
  for (int32_t t = 0; t < 4; ++t)
    writers.emplace_back([&cache, &blobs, t] {
      const std::string key = "0-" + std::to_string(t) + "-Photo";
      std::string blob;
      cache.Collect(key, "Photo", "", bpfFirst, 0, blob);
      for (int32_t i = 0; i < 200; ++i) cache.Collect(key, "Photo", "x", 0, i, blob);
      // Two hundred one-byte parts at offsets 0 to 199 and an empty last part at 200 leave 200
      // 'x's per thread.
      cache.Collect(key, "Photo", "", bpfLast, 200, blobs[static_cast<size_t>(t)]);
    });
  for (std::thread& writer : writers) writer.join();
  for (const std::string& blob : blobs) EXPECT_EQ(std::string(200, 'x'), blob);
}

// ---------------------------------------------------------------------------
// Server traffic

TEST_F(RefBlobsTest, BlobRecordsApplyUntilTheFirstRecordThatCannotBeRight) {
  // Item 9 has no record; its record is passed over without a report, as the first case shows.
  const std::string good = BlobRecord(5, 0, bpfWhole, 3, "abc") + BlobRecord(9, 0, bpfWhole, 1, "z") +
                           BlobRecord(6, 0, bpfFirst, 2, "de");
  const std::string later = BlobRecord(5, 0, bpfWhole, 1, "X");
  const struct {
    std::string tail;
    bool recorded;  // a bad record, recorded on channel 33
    std::string photo5;
  } cases[] = {
      {later, false, "X"},                                         // to the end
      {"\x07", false, "abc"},                                      // fewer than 4 bytes: the end
      {Int32LE(6) + "\x01\x00", true, "abc"},                      // cut after its ident
      {BlobRecord(6, 2, bpfLast, -1, "f") + later, true, "abc"},   // a negative length
      {BlobRecord(6, 2, bpfLast, 100, "f") + later, true, "abc"},  // beyond the stream
      {BlobRecord(6, -2, bpfLast, 1, "f") + later, true, "abc"},   // a negative offset
  };
  int32_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    TReferentCollection& blobs = BlobsIn(Storage::provider, "Blobs" + std::to_string(round++));
    Add(blobs, 5);
    Add(blobs, 6);
    Table().records = {5, 6};
    // Drains the reports of earlier steps so only this load's reports are checked.
    Reports();
    TStringStream stream(good + c.tail);
    Lib().Run([&] { blobs.LoadBlobs("Photo", stream, true); });
    EXPECT_EQ(c.photo5, (Table().blobs[{5, "Photo"}]));
    EXPECT_EQ("de", (Table().blobs[{6, "Photo"}]));
    EXPECT_EQ(0, Table().BulkCount);
    // Every record was written while exactly one bulk write was open, and none is left open
    // afterwards.
    EXPECT_EQ(std::vector<int32_t>(Table().bulkDuringWrites.size(), 1), Table().bulkDuringWrites);
    const auto reports = Reports();
    if (!c.recorded) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(33, reports.back().code);
    EXPECT_NE(std::string::npos, reports.back().text.find("blob record of item 6")) << reports.back().text;
  }
}

TEST_F(RefBlobsTest, BulkWritingEndsAlsoWhenARecordFails) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  Add(blobs, 5);
  Table().refuseWrites = true;
  TStringStream stream(BlobRecord(5, 0, bpfWhole, 3, "abc"));
  EXPECT_EQ(403, CodeOf([&] { blobs.LoadBlobs("Photo", stream, false); }));
  // The bulk write is closed even though the refused record raised 403 out of LoadBlobs.
  EXPECT_EQ(0, Table().BulkCount);
}

TEST_F(RefBlobsTest, ReceivedBlobsAreWrittenFieldByField) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  Add(blobs, 5);
  auto& sync = static_cast<TRecordingSynchronizer&>(*blobs.Synchronizer());
  sync.blobRecordStreams = {BlobRecord(5, 0, bpfFirst | bpfTruncate, 2, "ab"),
                            BlobRecord(5, 2, bpfLast, 1, "c")};
  Lib().Run([&] { blobs.ReceiveBlobs(); });
  EXPECT_EQ("abc", (Table().blobs[{5, "Photo"}]));
  // One Begin and End for the field, with a Prepare for each received record.
  EXPECT_EQ((std::vector<std::string>{"Begin Photo", "Prepare Photo", "Prepare Photo", "End Photo"}),
            Table().fieldCalls);
}

TEST_F(RefBlobsTest, AServerBlobIsFetchedPartByPartAndAnnounced) {
  SetSynchronizerClass(&TRecordingSynchronizer::StaticClassInfo());
  TReferentCollection& blobs = BlobsIn(Storage::ownIntf);
  TBlobFoo& item = Add(blobs, 5);
  auto& sync = static_cast<TRecordingSynchronizer&>(*blobs.Synchronizer());
  sync.serverBlob = Pattern(kBlobPartSize + 10);
  std::vector<int32_t> kinds;
  blobs.AddNotifyProc(
      1,
      [](TReferentCollection&, int32_t, TReferentItem*, int32_t, int32_t, int32_t origin, int32_t kind,
         void* owner) { static_cast<std::vector<int32_t>*>(owner)->push_back(kind * 10 + origin); },
      &kinds);
  Lib().Run([&] { item.PutBlobFromServer("Photo", "B", 9); });
  EXPECT_EQ((PartFlags{bpfFirst | bpfTruncate, bpfLast | bpfTruncate}), item.partFlags);
  EXPECT_TRUE(intf_->blob == sync.serverBlob);
  // The version passed to PutBlobFromServer becomes the collection's data version.
  EXPECT_EQ(9u, blobs.GetDataVersion());
  EXPECT_EQ((std::vector<int32_t>{41}), kinds);
  EXPECT_EQ((std::vector<std::string>{"Photo"}), ChangedBlobNames());
}

// ---------------------------------------------------------------------------
// Copying

TEST_F(RefBlobsTest, AssignBlobsCopiesEveryBlobName) {
  TReferentCollection& blobs = BlobsIn(Storage::provider);
  blobs.BlobNames().Add("Scan");
  TBlobFoo& source = Add(blobs, 5);
  TBlobFoo& target = Add(blobs, 6);
  Table().records = {5, 6};
  Table().blobs[{5, "Photo"}] = "photo";
  Table().blobs[{5, "Scan"}] = "scan";
  Lib().Run([&] { target.AssignFromItem(source, noLocal, false, "HOME"); });
  EXPECT_EQ("photo", (Table().blobs[{6, "Photo"}]));
  EXPECT_EQ("scan", (Table().blobs[{6, "Scan"}]));
  // Both blob names are copied and both are listed as changed.
  EXPECT_EQ((std::vector<std::string>{"Photo", "Scan"}), ChangedBlobNames());
}

TEST_F(RefBlobsTest, ARemoteCopyTheServerRefusesReports457) {
  TReferentCollection& blobs = Blobs();
  blobs.SetRemoteSource(true);
  TBlobFoo& source = Add(blobs, 5);
  TBlobFoo& target = Add(blobs, 6);
  Lib().Run([&] { target.AssignBlobs(source, "HOME"); });
  // The report names the target item first and the source item second.
  EXPECT_EQ("Error assigning Blob to item Item 6(6) from item Item 5(5) in collection TBlobFoos",
            Reports().back().text);
}

}  // namespace
}  // namespace qx
