#include "UdbBlobFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "udb/storage/UdbBytes.h"
#include "platform/testing/CrashingFileEnv.h"
#include "platform/testing/TempDir.h"
#include "udb/testing/UdbTestFiles.h"

namespace qx {
namespace {

using testing::FileBytes;
using ::testing::HasSubstr;
using testing::PutFileBytes;
using Bytes = std::vector<uint8_t>;

// `size` bytes that differ from blob to blob and from block to block.
Bytes Pattern(size_t size, uint8_t seed = 1) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + i / 251);
  return bytes;
}

// Runs `operation` and expects it to raise EBlobException `code`; returns its
// message.
std::string ExpectBlobError(int32_t code, const std::function<void()>& operation) {
  try {
    operation();
  } catch (const EBlobException& e) {
    EXPECT_EQ(code, e.Code()) << e.Message();
    return e.Message();
  }
  ADD_FAILURE() << "no EBlobException " << code;
  return {};
}

int32_t WriteBlob(TBlobFile& file, const Bytes& value, bool pending = false) {
  const int32_t id = file.BlobCreate(pending);
  file.BlobWrite(id, value.data(), static_cast<int32_t>(value.size()));
  file.BlobClose(id);
  return id;
}

Bytes ReadBlob(TBlobFile& file, int32_t id) {
  Bytes value(static_cast<size_t>(file.BlobOpen(id)));
  EXPECT_EQ(static_cast<int32_t>(value.size()),
            file.BlobRead(id, value.data(), static_cast<int32_t>(value.size())));
  file.BlobClose(id);
  return value;
}

int32_t ChainLength(TBlobFile& file, int32_t first) {
  int32_t length = 1;
  for (int32_t block = file.GetNextBlockNum(first); block != 0; block = file.GetNextBlockNum(block)) ++length;
  return length;
}

// Stores `value` into the field at `at` of block `block` of a closed side
// file, scrambled as the file stores it: the way to damage a file on purpose.
void PatchBlockField(const std::string& path, int32_t blockSize, int32_t block, int32_t at, int32_t value) {
  Bytes bytes = FileBytes(path);
  std::array<uint8_t, 4> field;
  PutUdbI32(field, 0, value);
  blob_format::ScrambleBlockBytes(block, at, field.data(), field.size());
  std::copy(field.begin(), field.end(),
            bytes.begin() + kBlobHeaderSize + int64_t{block - 1} * blockSize + at);
  PutFileBytes(path, bytes);
}

void PatchHeaderField(const std::string& path, size_t at, int32_t value) {
  Bytes bytes = FileBytes(path);
  PutUdbI32(bytes, at, value);
  PutFileBytes(path, bytes);
}

class BlobFileTest : public ::testing::Test {
 protected:
  const testing::ScopedTempDir dir_;
  const std::string path_ = dir_ / "table.bls";
};

// ---- The format ----

TEST(BlobFormatTest, ConstantsAreFrozen) {
  // The generator and the table: changing either makes every stored side
  // file unreadable.
  EXPECT_EQ(0x2C9277B6u, blob_format::NextState(1));
  EXPECT_EQ(7u, blob_format::ValueBelow(0x80000000u, 14));
  const std::vector<int> blockBytes = {blob_format::BlockByte(1), blob_format::BlockByte(2),
                                       blob_format::BlockByte(1000), blob_format::BlockByte(0x7FFFFFFF)};
  EXPECT_EQ((std::vector<int>{89, 178, 56, 166}), blockBytes);
  const std::vector<int> table = {blob_format::TableByte(0), blob_format::TableByte(1),
                                  blob_format::TableByte(255), blob_format::TableByte(256)};
  EXPECT_EQ((std::vector<int>{27, 90, 250, 27}), table);
  EXPECT_EQ(0x5B1D1C3E, blob_format::CheckValue(4096, 0));
  EXPECT_EQ(0x5B1D0C33, blob_format::CheckValue(10, 7));
}

TEST_F(BlobFileTest, NewFileBytesAreFrozen) {
  {
    TBlobFile file;
    file.CreateNew(path_, 16, 1);
    const int32_t id = file.BlobCreate(false);
    file.BlobWrite(id, "abc", 3);
    file.BlobClose(id);
  }
  const Bytes bytes = FileBytes(path_);
  ASSERT_EQ(size_t{kBlobHeaderSize + 16}, bytes.size());
  Bytes header(kBlobHeaderSize, 0);
  PutUdbU32(header, 0, kBlobMagic);
  PutUdbI32(header, 4, 16);
  PutUdbI32(header, 12, blob_format::CheckValue(16, 0));
  EXPECT_EQ(header, Bytes(bytes.begin(), bytes.begin() + kBlobHeaderSize));
  Bytes block(bytes.begin() + kBlobHeaderSize, bytes.end());
  EXPECT_EQ(
      (Bytes{0x42, 0x03, 0xCB, 0x09, 0x36, 0x02, 0x12, 0x73, 0xA9, 0xCE, 0xCD, 0xED, 0x35, 0xAE, 0xBE, 0x74}),
      block);
  // Unscrambled: next 0, size 3, "abc", then the noise a new block is filled
  // with.
  blob_format::ScrambleBlockBytes(1, 0, block.data(), block.size());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}), Bytes(block.begin(), block.begin() + 11));
}

// ---- Creating and opening ----

TEST_F(BlobFileTest, BlockSizeLimits) {
  const struct {
    int32_t blockSize;
    int32_t code;
  } cases[] = {{9, blobBadBlockSize}, {10, 0}, {65536, 0}, {65537, blobBadBlockSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blockSize);
    const std::string path = dir_ / ("b" + std::to_string(c.blockSize));
    TBlobFile file;
    if (c.code != 0) {
      ExpectBlobError(c.code, [&] { file.CreateNew(path, c.blockSize, 0); });
      EXPECT_EQ(c.code, file.LastError());
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    // An initial count of 0 still adds one block.
    file.CreateNew(path, c.blockSize, 0);
    EXPECT_EQ(0, file.LastError());
    EXPECT_EQ(1, file.BlockCount());
    EXPECT_EQ(TBlobFileOpened::kCreated, file.Opened());
    EXPECT_EQ(kBlobHeaderSize + c.blockSize, int64_t(std::filesystem::file_size(path)));
  }
}

TEST_F(BlobFileTest, OpenRefusesWhatIsNoSideFile) {
  TBlobFile file;
  EXPECT_EQ("File not found " + path_, ExpectBlobError(blobFileNotFound, [&] { file.OpenExisting(path_); }));
  dir_.WriteFile("table.bls", std::string(kBlobHeaderSize - 1, '\0'));
  ExpectBlobError(blobBadFileFormat, [&] { file.OpenExisting(path_); });
  dir_.WriteFile("table.bls", std::string(kBlobHeaderSize + 20, '\0'));
  ExpectBlobError(blobBadFileFormat, [&] { file.OpenExisting(path_); });
  EXPECT_FALSE(file.IsOpen());

  std::filesystem::remove(path_);
  {
    TBlobFile made;
    made.CreateNew(path_, 64, 2);
  }
  PatchHeaderField(path_, 4, 9);  // block size below 10
  ExpectBlobError(blobBadFileFormat, [&] { file.OpenExisting(path_); });
  EXPECT_EQ("File alredy exists " + path_,
            ExpectBlobError(blobFileExists, [&] { file.CreateNew(path_, 64, 1); }));
}

TEST_F(BlobFileTest, TheFileIsOpenedWithoutSharing) {
  TBlobFile first;
  first.CreateNew(path_, 64, 1);
  TBlobFile second;
  EXPECT_EQ("Error open file " + path_, ExpectBlobError(blobIoError, [&] { second.OpenExisting(path_); }));
}

// ---- Blobs ----

// Blobs of 0, 1, D, D + 1 and 3D + 5 bytes under the smallest, a middle and
// the largest block size: each round-trips through a reopen, reads from a
// seek, and a truncate gives its blocks back.
TEST_F(BlobFileTest, BlobsRoundTripAtEveryBlockSize) {
  for (const int32_t blockSize : {10, 64, 65536}) {
    const int32_t d = blockSize - kBlobBlockHeadSize;
    for (const int32_t size : {0, 1, d, d + 1, 3 * d + 5}) {
      SCOPED_TRACE(::testing::Message() << "B " << blockSize << ", size " << size);
      std::filesystem::remove(path_);
      const Bytes value = Pattern(size_t(size), uint8_t(size));
      int32_t id = 0;
      {
        TBlobFile file;
        file.CreateNew(path_, blockSize, 1);
        id = WriteBlob(file, value);
        // A write that fills a block to its end attaches the next at once.
        EXPECT_EQ(size / d + 1, ChainLength(file, id));
      }
      TBlobFile file;
      file.OpenExisting(path_);
      EXPECT_EQ(TBlobFileOpened::kOpened, file.Opened());
      EXPECT_EQ(value, ReadBlob(file, id));

      const int32_t middle = size / 2;
      ASSERT_EQ(size, file.BlobOpen(id));
      file.BlobSeek(id, middle);
      Bytes rest(value.size() - size_t(middle) + 4);
      EXPECT_EQ(size - middle, file.BlobRead(id, rest.data(), int32_t(rest.size())));
      rest.resize(size_t(size - middle));
      EXPECT_EQ(Bytes(value.begin() + middle, value.end()), rest);

      const int32_t freeBefore = file.Header().freeHead;
      file.BlobSeek(id, middle);
      file.BlobTruncate(id);
      file.BlobClose(id);
      EXPECT_EQ(Bytes(value.begin(), value.begin() + middle), ReadBlob(file, id));
      EXPECT_EQ(middle / d + 1, ChainLength(file, id));
      if (size / d != middle / d) {
        EXPECT_NE(freeBefore, file.Header().freeHead);
      }
    }
  }
}

TEST_F(BlobFileTest, WritesOverwriteGrowAndCopy) {
  TBlobFile file;
  file.CreateNew(path_, 64, 4);
  Bytes value = Pattern(300);
  const int32_t id = WriteBlob(file, value);

  // An overwrite in the middle keeps the size; a write past the end grows it.
  ASSERT_EQ(300, file.BlobOpen(id));
  file.BlobSeek(id, 100);
  const Bytes patch = Pattern(80, 9);
  file.BlobWrite(id, patch.data(), 80);
  std::copy(patch.begin(), patch.end(), value.begin() + 100);
  // Position size + 1 is allowed; the byte it skips reads as zero.
  file.BlobSeek(id, 301);
  file.BlobWrite(id, "xy", 2);
  file.BlobClose(id);
  value.insert(value.end(), {0, 'x', 'y'});
  EXPECT_EQ(value, ReadBlob(file, id));

  // A copy longer than one chunk is appended at the target's position.
  const Bytes big = Pattern(size_t(kBlobCopyChunk) * 2 + 7, 3);
  const int32_t source = WriteBlob(file, big);
  const int32_t target = WriteBlob(file, Pattern(5, 4));
  ASSERT_EQ(5, file.BlobOpen(target));
  file.BlobSeek(target, 5);
  file.BlobCopy(source, target);
  file.BlobClose(target);
  Bytes expected = Pattern(5, 4);
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(expected, ReadBlob(file, target));
  // The source was closed again.
  EXPECT_EQ(int32_t(big.size()), file.BlobOpen(source));
}

TEST_F(BlobFileTest, DeleteGivesTheWholeChainToTheFreeList) {
  TBlobFile file;
  file.CreateNew(path_, 64, 1);
  const int32_t id = WriteBlob(file, Pattern(200));
  const int32_t oldHead = file.Header().freeHead;
  std::vector<int32_t> chain = {id};
  while (const int32_t next = file.GetNextBlockNum(chain.back())) chain.push_back(next);
  ASSERT_EQ(4u, chain.size());

  file.BlobDelete(id);
  // The chain, in order, then the old free list.
  EXPECT_EQ(id, file.Header().freeHead);
  for (size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(chain[i], file.GetNextBlockNum(chain[i - 1]));
  EXPECT_EQ(oldHead, file.GetNextBlockNum(chain.back()));
  EXPECT_THAT(ExpectBlobError(blobBadBlockNumber, [&] { file.BlobOpen(id); }),
              HasSubstr("negative field size -2"));
  // The next blob reuses the first block.
  EXPECT_EQ(id, WriteBlob(file, Pattern(3)));
}

TEST_F(BlobFileTest, CallerErrorsRaiseTheirCodes) {
  TBlobFile file;
  char byte = 0;
  ExpectBlobError(blobFileNotOpen, [&] { file.BlobCreate(false); });
  ExpectBlobError(blobFileNotOpen, [&] { file.BlobRead(1, &byte, 1); });
  file.CreateNew(path_, 64, 2);
  const int32_t id = WriteBlob(file, Pattern(10));
  const struct {
    const char* what;
    int32_t code;
    std::function<void()> operation;
    const char* text;
  } cases[] = {
      {"blob not open", blobNotOpen, [&] { file.BlobRead(id, &byte, 1); }, "Blob was not opened"},
      {"block 0", blobBadBlockNumber, [&] { file.BlobOpen(0); },
       "BlobOpen: invalid block number 0 (out of range [1 - 2])"},
      {"past the file", blobBadBlockNumber, [&] { file.GetNextBlockNum(3); },
       "GetNextBlockNum: invalid block number 3 (out of range [1 - 2])"},
      {"freed block", blobBadBlockNumber, [&] { file.BlobOpen(2); },
       "BlobOpen: invalid block number 2 (negative field size -2)"},
      {"opened twice", blobFieldLocked, [&] { file.BlobOpen(id), file.BlobOpen(id); }, "Field was locked"},
      {"seek past size + 1", blobBadSeek, [&] { file.BlobSeek(id, 12); }, "Invalid seek parameter"},
      {"negative seek", blobBadSeek, [&] { file.BlobSeek(id, -1); }, "Invalid seek parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(std::string(c.text) + " " + path_, ExpectBlobError(c.code, c.operation));
    EXPECT_EQ(c.code, file.LastError());
  }
  // Size + 1 is still a position, and a call that succeeds clears the code.
  file.BlobSeek(id, 11);
  EXPECT_EQ(0, file.LastError());
}

TEST_F(BlobFileTest, HeaderHookFollowsEveryHeaderWrite) {
  TBlobFile file;
  int calls = 0;
  file.SetHeaderHook([&](TBlobFile& f) {
    EXPECT_EQ(&file, &f);
    ++calls;
  });
  file.CreateNew(path_, 64, 1);
  EXPECT_EQ(2, calls);  // the empty header, then the one naming the first block
  const int32_t id = file.BlobCreate(false);
  EXPECT_EQ(3, calls);
  file.BlobDelete(id);
  EXPECT_EQ(5, calls);  // the delete's record in a pending slot, then its end
}

TEST_F(BlobFileTest, StoredBytesDifferFromThePayload) {
  const std::string text(500, 'A');
  int32_t id = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 128, 1);
    id = WriteBlob(file, Bytes(text.begin(), text.end()));
  }
  const Bytes stored = FileBytes(path_);
  EXPECT_EQ(stored.end(), std::search(stored.begin(), stored.end(), text.begin(), text.begin() + 8));
  // Unscrambled, the first block holds next, size and the payload.
  Bytes block(stored.begin() + kBlobHeaderSize + (id - 1) * 128, stored.begin() + kBlobHeaderSize + id * 128);
  blob_format::ScrambleBlockBytes(id, 0, block.data(), block.size());
  EXPECT_EQ(500, GetUdbI32(block, 4));
  EXPECT_EQ(Bytes(120, 'A'), Bytes(block.begin() + 8, block.end()));
}

// Fails every read or write of the handles it opens while the switch for it
// is on, as a full or failing disk does.
class FailingDisk final : public FileEnvWrapper {
 public:
  FailingDisk() : FileEnvWrapper(FileEnv::Default()) {}
  bool failWrites = false;
  bool failReads = false;

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    return OpenWrapped<Handle>(*target(), path, mode, result, this);
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, FailingDisk* disk)
        : FileHandleWrapper(std::move(target)), disk_(disk) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      return disk_->failWrites ? FileResult::Failure(ENOSPC)
                               : FileHandleWrapper::WriteAt(offset, buffer, count);
    }
    FileResult ReadAt(int64_t offset, void* buffer, size_t count) override {
      return disk_->failReads ? FileResult::Failure(EIO) : FileHandleWrapper::ReadAt(offset, buffer, count);
    }

   private:
    FailingDisk* disk_;
  };
};

TEST_F(BlobFileTest, DiskErrorsRaiseCode4AndKeepTheHeaderAsWritten) {
  FailingDisk disk;
  TBlobFile file(&disk);
  file.CreateNew(path_, 64, 2);
  disk.failWrites = true;
  EXPECT_EQ("Error writing file " + path_, ExpectBlobError(blobIoError, [&] { file.BlobCreate(true); }));
  EXPECT_EQ(blobIoError, file.LastError());
  // The failed create took nothing: the header still names block 1 first.
  EXPECT_EQ(1, file.Header().freeHead);
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), file.Header().pending);
  disk.failWrites = false;
  const int32_t id = WriteBlob(file, Pattern(100));
  EXPECT_EQ(1, id);

  disk.failReads = true;
  EXPECT_EQ("Error reading file " + path_, ExpectBlobError(blobIoError, [&] { file.BlobOpen(id); }));
  disk.failReads = false;
  EXPECT_EQ(Pattern(100), ReadBlob(file, id));
}

// ---- Damage, crashes and repair ----

TEST_F(BlobFileTest, PendingBlobLeftOpenIsDeletedAtTheNextOpen) {
  int32_t open = 0, closed = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 1);
    open = file.BlobCreate(/*pending=*/true);
    file.BlobWrite(open, Pattern(150).data(), 150);
    EXPECT_THAT(file.Header().pending, ::testing::Contains(open));
    closed = WriteBlob(file, Pattern(150), /*pending=*/true);
  }
  TBlobFile file;
  file.OpenExisting(path_);
  EXPECT_THAT(ExpectBlobError(blobBadBlockNumber, [&] { file.BlobOpen(open); }),
              HasSubstr("negative field size"));
  EXPECT_EQ(open, file.Header().freeHead);
  EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), file.Header().pending);
  // A pending blob that was closed is whole: its slot was emptied on disk.
  EXPECT_EQ(Pattern(150), ReadBlob(file, closed));
}

// A value being replaced keeps both blobs pending until its owner settles
// it; an open after a crash keeps those the keeper adopts.
TEST_F(BlobFileTest, PendingBlobsTheKeeperAdoptsSurviveTheNextOpen) {
  int32_t adopted = 0, dropped = 0, marked = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 1);
    marked = WriteBlob(file, Pattern(100, 1));
    EXPECT_TRUE(file.BlobMarkPending(marked));
    EXPECT_TRUE(file.BlobMarkPending(marked));  // once only
    adopted = file.BlobCreate(/*pending=*/true);
    file.BlobWrite(adopted, Pattern(150, 2).data(), 150);
    file.BlobClose(adopted, /*keepPending=*/true);  // whole, but not settled
    dropped = WriteBlob(file, Pattern(80, 3), /*pending=*/true);
    ASSERT_TRUE(file.BlobMarkPending(dropped));
    EXPECT_EQ(kBlobPendingSlots - 3, file.EmptyPendingSlots());
    EXPECT_EQ(Pattern(150, 2), ReadBlob(file, adopted));  // readable meanwhile
    EXPECT_TRUE(file.IsPending(adopted));
    ExpectBlobError(blobBadBlockNumber, [&] { file.BlobMarkPending(file.Header().freeHead); });
  }
  {
    std::vector<int32_t> asked;
    TBlobFile file;
    file.OpenExisting(path_, [&](int32_t id) {
      asked.push_back(id);
      return id != dropped;
    });
    EXPECT_THAT(asked, ::testing::UnorderedElementsAre(marked, adopted, dropped));
    EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), file.Header().pending);
    EXPECT_EQ(Pattern(100, 1), ReadBlob(file, marked));
    EXPECT_EQ(Pattern(150, 2), ReadBlob(file, adopted));
    ExpectBlobError(blobBadBlockNumber, [&] { file.BlobOpen(dropped); });
    // Cleared, a blob survives the next open without a keeper.
    ASSERT_TRUE(file.BlobMarkPending(marked));
    file.BlobClearPending(marked);
  }
  TBlobFile file;
  file.OpenExisting(path_);
  EXPECT_EQ(Pattern(100, 1), ReadBlob(file, marked));
}

// A sweeping open deletes every blob its keeper does not keep, once a
// pending blob shows that a writer died before it settled its values; with
// every pending blob kept, or none pending, it deletes nothing more.
TEST_F(BlobFileTest, ASweepingOpenAfterAnUnsettledWriteDeletesEveryUnkeptBlob) {
  std::vector<int32_t> blobs;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 1);
    for (uint8_t seed = 1; seed <= 4; ++seed) blobs.push_back(WriteBlob(file, Pattern(100 + seed, seed)));
  }
  const std::vector<uint8_t> settled = testing::FileBytes(path_);
  const auto open = [&](const std::set<int32_t>& named, std::optional<int32_t> pending) {
    testing::PutFileBytes(path_, settled);
    if (pending) {
      TBlobFile file;
      file.OpenExisting(path_);
      EXPECT_TRUE(file.BlobMarkPending(*pending));
    }
    TBlobFile file;
    file.OpenExisting(
        path_, [&](int32_t id) { return named.contains(id); }, /*sweep=*/true);
    std::vector<int32_t> left;
    for (const int32_t id : blobs) {
      try {
        file.BlobOpen(id);
        file.BlobClose(id);
        left.push_back(id);
      } catch (const EBlobException&) {
        // deleted
      }
    }
    return left;
  };
  // Blob 0 pending and unkept: blob 2, unkept too, goes with it.
  EXPECT_EQ((std::vector<int32_t>{blobs[1], blobs[3]}), open({blobs[1], blobs[3]}, blobs[0]));
  // Blob 1 pending and kept: nothing else is looked at.
  EXPECT_EQ(blobs, open({blobs[1], blobs[3]}, blobs[1]));
  EXPECT_EQ(blobs, open({}, std::nullopt));
}

TEST_F(BlobFileTest, WrongCheckValueRefusesAndChangesNothing) {
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 4);
    file.BlobCreate(/*pending=*/true);  // left open: an open would delete it
  }
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "with a partial last block" : "whole blocks");
    if (partial) std::filesystem::resize_file(path_, kBlobHeaderSize + 64 * 3 + 20);
    PatchHeaderField(path_, 12, blob_format::CheckValue(64, 2) ^ 1);
    const Bytes before = FileBytes(path_);
    TBlobFile file;
    EXPECT_EQ("Check Sum error " + path_,
              ExpectBlobError(blobCheckSumError, [&] { file.OpenExisting(path_); }));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(before, FileBytes(path_));
  }
}

TEST_F(BlobFileTest, PartialLastBlockIsRepaired) {
  int32_t cut = 0, kept = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 1);
    kept = WriteBlob(file, Pattern(40));  // block 1
    cut = WriteBlob(file, Pattern(130));  // blocks 2, 3, 4
    ASSERT_EQ(2, cut);
  }
  // The file now ends in the middle of block 3.
  std::filesystem::resize_file(path_, kBlobHeaderSize + 64 * 2 + 32);
  TBlobFile file;
  file.OpenExisting(path_);
  EXPECT_EQ(TBlobFileOpened::kRepaired, file.Opened());
  EXPECT_EQ(kBlobHeaderSize + 64 * 3, int64_t(std::filesystem::file_size(path_)));
  EXPECT_EQ(3, file.BlockCount());
  // The blob whose chain ran into block 3 was cut before it and deleted, in
  // front of the free list, which pointed past block 3 and now starts there.
  ExpectBlobError(blobBadBlockNumber, [&] { file.BlobOpen(cut); });
  EXPECT_EQ(cut, file.Header().freeHead);
  EXPECT_EQ(3, file.GetNextBlockNum(cut));
  EXPECT_EQ(0, file.GetNextBlockNum(3));
  EXPECT_EQ(Pattern(40), ReadBlob(file, kept));
  EXPECT_EQ(Pattern(3), ReadBlob(file, WriteBlob(file, Pattern(3))));
}

// Blocks added ahead of the free list, the header never written: the block
// the file ends in joins the free list, never reads as an empty blob.
TEST_F(BlobFileTest, ARepairedLastBlockJoinsTheFreeList) {
  int32_t kept = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 1);
    kept = WriteBlob(file, Pattern(40));  // block 1: the free list is empty
    ASSERT_EQ(0, file.Header().freeHead);
  }
  Bytes bytes = FileBytes(path_);
  bytes.resize(bytes.size() + 32, 0x5A);
  PutFileBytes(path_, bytes);
  TBlobFile file;
  file.OpenExisting(path_);
  EXPECT_EQ(2, file.BlockCount());
  EXPECT_THAT(ExpectBlobError(blobBadBlockNumber, [&] { file.BlobOpen(2); }),
              HasSubstr("negative field size"));
  EXPECT_EQ(2, file.Header().freeHead);
  EXPECT_EQ(Pattern(40), ReadBlob(file, kept));
  EXPECT_EQ(2, WriteBlob(file, Pattern(3)));
}

TEST_F(BlobFileTest, CorruptChainsFailInsteadOfLooping) {
  int32_t id = 0;
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 8);
    id = WriteBlob(file, Pattern(3 * 56));  // blocks 1 to 4, 4 empty
  }
  PatchBlockField(path_, 64, 4, 0, id);  // the chain's end points back at its start
  {
    TBlobFile file;
    file.OpenExisting(path_);
    EXPECT_THAT(ExpectBlobError(blobBadBlockNumber, [&] { file.BlobDelete(id); }),
                HasSubstr("longer than the file"));
    ASSERT_EQ(3 * 56, file.BlobOpen(id));
    ExpectBlobError(blobBadBlockNumber, [&] { file.BlobTruncate(id); });
    // Neither call changed anything.
    EXPECT_EQ((std::array<int32_t, kBlobPendingSlots>{}), file.Header().pending);
    // A read stays within the blob's size, whatever the chain does after it.
    Bytes value(3 * 56);
    EXPECT_EQ(3 * 56, file.BlobRead(id, value.data(), 3 * 56));
    EXPECT_EQ(Pattern(3 * 56), value);
  }
  // The repair of a partial last block walks every chain: the circle does
  // not keep the file from opening.
  std::filesystem::resize_file(path_, kBlobHeaderSize + 64 * 7 + 10);
  TBlobFile file;
  file.OpenExisting(path_);
  EXPECT_EQ(TBlobFileOpened::kRepaired, file.Opened());
  ExpectBlobError(blobBadBlockNumber, [&] { file.BlobDelete(id); });
}

TEST_F(BlobFileTest, SizesAndNumbersFromTheFileAreChecked) {
  {
    TBlobFile file;
    file.CreateNew(path_, 64, 3);
    WriteBlob(file, Pattern(10));  // block 1
  }
  PatchBlockField(path_, 64, 1, 4, 0x7FFFFFFF);  // more than the file holds
  PatchBlockField(path_, 64, 2, 0, 77);          // a free block pointing out of the file
  TBlobFile file;
  file.OpenExisting(path_);
  ExpectBlobError(blobInvalidField, [&] { file.BlobOpen(1); });
  EXPECT_EQ("GetNextBlockNum: invalid block number 77 (out of range [1 - 3]) " + path_,
            ExpectBlobError(blobBadBlockNumber, [&] { file.BlobCreate(false); }));
}

// Two files made by the same calls hold the same bytes, also when made at
// once on two threads: no state is shared between objects.
TEST_F(BlobFileTest, FilesDependOnlyOnTheirOwnCalls) {
  const auto make = [](const std::string& path) {
    TBlobFile file;
    file.CreateNew(path, 100, 2);
    for (int i = 0; i < 40; ++i) {
      const int32_t id = WriteBlob(file, Pattern(size_t(37 * i), uint8_t(i)));
      if (i % 3 == 0) file.BlobDelete(id);
    }
  };
  make(dir_ / "alone.bls");
  make(dir_ / "after.bls");
  std::thread left([&, path = dir_ / "left.bls"] { make(path); });
  std::thread right([&, path = dir_ / "right.bls"] { make(path); });
  left.join();
  right.join();
  const Bytes alone = FileBytes(dir_ / "alone.bls");
  for (const char* name : {"after.bls", "left.bls", "right.bls"})
    EXPECT_EQ(alone, FileBytes(dir_ / name)) << name;
}

// Records where each write of the handles it opens lands.
class WriteLog final : public FileEnvWrapper {
 public:
  struct Write {
    int64_t offset;
    size_t count;
  };
  using FileEnvWrapper::FileEnvWrapper;

  const std::vector<Write>& writes() const { return writes_; }

  FileResult Open(const std::string& path, uint16_t mode, std::unique_ptr<FileHandle>* result) override {
    std::unique_ptr<FileHandle> inner;
    const FileResult opened = FileEnvWrapper::Open(path, mode, &inner);
    if (opened.ok()) *result = std::make_unique<Handle>(std::move(inner), &writes_);
    return opened;
  }

 private:
  class Handle final : public FileHandleWrapper {
   public:
    Handle(std::unique_ptr<FileHandle> target, std::vector<Write>* writes)
        : FileHandleWrapper(std::move(target)), writes_(writes) {}
    FileResult WriteAt(int64_t offset, const void* buffer, size_t count) override {
      writes_->push_back({offset, count});
      return FileHandleWrapper::WriteAt(offset, buffer, count);
    }

   private:
    std::vector<Write>* writes_;
  };

  std::vector<Write> writes_;
};

// The crash sweep: a blob is replaced the safe way (the new value written to
// a pending blob, then the old blob deleted) with a crash after every write,
// the write lost or torn at each 512-byte sector boundary inside it. Each
// time the file opens, the blobs it holds form a sound structure, and each
// value is either the old or the new one.
class BlobFileCrashTest : public BlobFileTest {
 protected:
  static constexpr int32_t kBlockSize = 200;  // multiple of 8: block heads never straddle a sector
  static constexpr int32_t kD = kBlockSize - kBlobBlockHeadSize;

  void SetUp() override {
    TBlobFile file;
    file.CreateNew(base_, kBlockSize, 3);
    old_ = WriteBlob(file, oldValue_);  // fills the three blocks
    other_ = WriteBlob(file, otherValue_);
  }

  // Replaces the old blob by a new one through `env`; the new blob's id.
  int32_t Replace(FileEnv* env) {
    TBlobFile file(env);
    file.OpenExisting(work_);
    // The new value needs more blocks than are free: the file grows too.
    const int32_t id = WriteBlob(file, newValue_, /*pending=*/true);
    file.BlobDelete(old_);
    return id;
  }

  // Every block belongs to one chain at most.
  void ExpectSoundStructure(TBlobFile& file, const std::vector<int32_t>& blobs) {
    std::set<int32_t> seen;
    const auto visit = [&](int32_t block) {
      EXPECT_TRUE(seen.insert(block).second) << "block " << block << " used twice";
      return seen.size() <= size_t(file.BlockCount());
    };
    for (int32_t block = file.Header().freeHead; block != 0 && visit(block);)
      block = file.GetNextBlockNum(block);
    for (const int32_t first : blobs)
      for (int32_t block = first; block != 0 && visit(block);) block = file.GetNextBlockNum(block);
  }

  std::optional<Bytes> ValueOf(TBlobFile& file, int32_t id) {
    try {
      return ReadBlob(file, id);
    } catch (const EBlobException& e) {
      EXPECT_EQ(blobBadBlockNumber, e.Code()) << e.Message();
      return std::nullopt;
    }
  }

  void CheckAfterCrash(int32_t replacement) {
    TBlobFile file;
    ASSERT_NO_THROW(file.OpenExisting(work_));
    EXPECT_EQ(otherValue_, ReadBlob(file, other_));
    const std::optional<Bytes> oldNow = ValueOf(file, old_);
    const std::optional<Bytes> newNow = ValueOf(file, replacement);
    if (oldNow) {
      EXPECT_EQ(oldValue_, *oldNow);
    }
    if (newNow) {
      EXPECT_EQ(newValue_, *newNow);
    }
    EXPECT_TRUE(oldNow || newNow) << "both values lost";
    std::vector<int32_t> blobs = {other_};
    if (oldNow) blobs.push_back(old_);
    if (newNow) blobs.push_back(replacement);
    ExpectSoundStructure(file, blobs);
    // The file goes on working.
    const int32_t fresh = WriteBlob(file, Pattern(3 * kD + 5, 8));
    EXPECT_EQ(Pattern(3 * kD + 5, 8), ReadBlob(file, fresh));
    if (oldNow) file.BlobDelete(old_);
    EXPECT_EQ(otherValue_, ReadBlob(file, other_));
  }

  const std::string base_ = dir_ / "base.bls";
  const std::string work_ = dir_ / "work.bls";
  const Bytes oldValue_ = Pattern(2 * kD + 50, 1);
  const Bytes otherValue_ = Pattern(30, 2);
  const Bytes newValue_ = Pattern(12 * kD + 17, 3);
  int32_t old_ = 0, other_ = 0;
};

TEST_F(BlobFileCrashTest, EveryCrashLeavesOldOrNewValues) {
  std::filesystem::copy_file(base_, work_);
  testing::CrashingFileEnv unarmed;
  WriteLog log(&unarmed);
  const int32_t replacement = Replace(&log);
  const std::vector<WriteLog::Write> writes = log.writes();
  ASSERT_GT(writes.size(), 20u);
  CheckAfterCrash(replacement);

  constexpr int64_t kSector = 512;
  int crashes = 0;
  for (size_t k = 0; k < writes.size(); ++k) {
    std::vector<std::optional<size_t>> tears = {std::nullopt};  // lost whole
    const WriteLog::Write& w = writes[k];
    for (int64_t s = (w.offset / kSector + 1) * kSector; s < w.offset + int64_t(w.count); s += kSector)
      tears.push_back(size_t(s - w.offset));
    for (const std::optional<size_t>& torn : tears) {
      SCOPED_TRACE(::testing::Message()
                   << "crash at write " << k << " of " << writes.size() << " (offset " << w.offset << ", "
                   << w.count << " bytes), torn after " << (torn ? int64_t(*torn) : -1));
      std::filesystem::copy_file(base_, work_, std::filesystem::copy_options::overwrite_existing);
      testing::CrashingFileEnv crashing;
      crashing.CrashAt(int64_t(k),
                       torn ? testing::CrashingFileEnv::Fault::kTear : testing::CrashingFileEnv::Fault::kDrop,
                       torn.value_or(0));
      try {
        Replace(&crashing);
      } catch (const EBlobException&) {
        // The dying process read back what never reached the disk.
      }
      EXPECT_TRUE(crashing.crashed());
      CheckAfterCrash(replacement);
      ++crashes;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(crashes, int(writes.size()));
}

}  // namespace
}  // namespace qx
