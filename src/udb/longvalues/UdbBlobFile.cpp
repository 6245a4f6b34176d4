// The blob side file's format constants and operations.
//
// Frozen values (every side file depends on them; UdbBlobFile_test.cpp holds
// their known answers):
//   generator multiplier          0x2C9277B5 (next state = state * m + 1)
//   table generator seed          0x7A3B91C5 (256 values below 255)
//   check value constant          0x5B1D0C3E
// The byte of block n is the first value below 256 of the generator seeded
// with 2 * n. The noise that fills new blocks comes from a generator of each
// object's own, seeded with 0x3D5F1E27; its bytes are never read.
//
// Write order. The header is the commit point of every change of the free
// list; a block is linked into a chain only after it left the free list and
// was marked as the chain's end, a freed chain is linked to the free list
// before the header names it, and a blob being deleted is recorded in a
// pending slot first, so that an open after a crash finishes the delete.
// Finding a chain's end stops at a block that already points at the free
// list's head: the state a delete interrupted after its link leaves.
#include "UdbBlobFile.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "udb/storage/UdbBytes.h"
#include "foundation/helpers/qxFileUt.h"
#include "platform/classes/Assert.h"
#include "platform/files/FileSharing.h"
#include "platform/files/Files.h"
#include "platform/text/Format.h"
#include "platform/files/Paths.h"

namespace qx {
namespace blob_format {
namespace {

constexpr uint32_t kMultiplier = 0x2C9277B5;
constexpr uint32_t kTableSeed = 0x7A3B91C5;
constexpr uint32_t kCheckConstant = 0x5B1D0C3E;

constexpr uint32_t Next(uint32_t state) {
  return state * kMultiplier + 1;
}

constexpr uint32_t Below(uint32_t state, uint32_t range) {
  return static_cast<uint32_t>((uint64_t{range} * state) >> 32);
}

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> table{};
  uint32_t state = kTableSeed;
  for (uint8_t& entry : table) {
    state = Next(state);
    entry = static_cast<uint8_t>(Below(state, 255));
  }
  return table;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

}  // namespace

uint32_t NextState(uint32_t state) {
  return Next(state);
}

uint32_t ValueBelow(uint32_t state, uint32_t range) {
  return Below(state, range);
}

uint8_t BlockByte(int32_t block) {
  return static_cast<uint8_t>(Below(Next(static_cast<uint32_t>(block) * 2u), 256));
}

uint8_t TableByte(int32_t offset) {
  return kTable[static_cast<uint32_t>(offset) & 0xFF];
}

void ScrambleBlockBytes(int32_t block, int32_t at, uint8_t* bytes, size_t count) {
  const uint8_t blockByte = BlockByte(block);
  for (size_t i = 0; i < count; ++i) bytes[i] ^= blockByte ^ kTable[(static_cast<size_t>(at) + i) & 0xFF];
}

int32_t CheckValue(int32_t blockSize, int32_t freeHead) {
  return blockSize ^ freeHead ^ static_cast<int32_t>(kCheckConstant);
}

std::array<uint8_t, kBlobHeaderSize> EncodeHeader(const TBlobFileHeader& header) {
  std::array<uint8_t, kBlobHeaderSize> bytes{};
  PutUdbU32(bytes, 0, header.magic);
  PutUdbI32(bytes, 4, header.blockSize);
  PutUdbI32(bytes, 8, header.freeHead);
  PutUdbI32(bytes, 12, header.checkValue);
  for (size_t i = 0; i < header.pending.size(); ++i) PutUdbI32(bytes, 16 + 4 * i, header.pending[i]);
  return bytes;
}

TBlobFileHeader DecodeHeader(std::span<const uint8_t, kBlobHeaderSize> bytes) {
  TBlobFileHeader header;
  header.magic = GetUdbU32(bytes, 0);
  header.blockSize = GetUdbI32(bytes, 4);
  header.freeHead = GetUdbI32(bytes, 8);
  header.checkValue = GetUdbI32(bytes, 12);
  for (size_t i = 0; i < header.pending.size(); ++i) header.pending[i] = GetUdbI32(bytes, 16 + 4 * i);
  return header;
}

}  // namespace blob_format

namespace {

using namespace blob_format;

constexpr uint32_t kNoiseSeed = 0x3D5F1E27;
constexpr size_t kMaxFileName = 255;

constexpr const char* kFileExists = "File alredy exists";
constexpr const char* kFileNotFound = "File not found";
constexpr const char* kBadBlockSize = "Bad block size";
constexpr const char* kErrorOpen = "Error open file";
constexpr const char* kErrorReadHeader = "Error read file";
constexpr const char* kErrorCreate = "Error create file";
constexpr const char* kErrorReading = "Error reading file";
constexpr const char* kErrorWriting = "Error writing file";
constexpr const char* kNotOpened = "File was not opened";
constexpr const char* kCheckSum = "Check Sum error";
constexpr const char* kBadFormat = "Bad File format";
constexpr const char* kOpenOutOfRange = "BlobOpen: invalid block number %d (out of range [%d - %d])";
constexpr const char* kOpenNegativeSize = "BlobOpen: invalid block number %d (negative field size %d)";
constexpr const char* kNextOutOfRange = "GetNextBlockNum: invalid block number %d (out of range [%d - %d])";
// A chain that visits more blocks than the file has runs in a circle.
constexpr const char* kChainTooLong =
    "GetNextBlockNum: chain of block %d is longer than the file (%d blocks)";
constexpr const char* kFieldLocked = "Field was locked";
constexpr const char* kBlobNotOpened = "Blob was not opened";
constexpr const char* kBadSeek = "Invalid seek parameter";
constexpr const char* kInvalidField = "Invalid blob field";

}  // namespace

EBlobException::EBlobException(int32_t code, std::string_view text, std::string_view fileName)
    : Exception(std::string(text) + " " + std::string(fileName)), code_(code) {}

TBlobFile::TBlobFile(FileEnv* env) : env_(env), noiseState_(kNoiseSeed) {}

TBlobFile::~TBlobFile() {
  Close();
}

template <class Operation>
auto TBlobFile::Call(Operation&& operation) {
  lastError_ = 0;
  try {
    return operation();
  } catch (const EBlobException& e) {
    lastError_ = e.Code();
    // A call that failed on the way leaves the header as the file has it:
    // changes it had made only in memory (a block taken, a head moved) are
    // forgotten, so the object goes on from what the disk says.
    header_ = writtenHeader_;
    throw;
  }
}

void TBlobFile::Raise(int32_t code, std::string_view text) const {
  throw EBlobException(code, text, fileName_);
}

void TBlobFile::RequireOpen() const {
  if (!IsOpen()) Raise(blobFileNotOpen, kNotOpened);
}

TBlobFile::OpenBlob& TBlobFile::RequireBlob(int32_t id) {
  RequireOpen();
  const auto found = blobs_.find(id);
  if (found == blobs_.end()) Raise(blobNotOpen, kBlobNotOpened);
  return found->second;
}

void TBlobFile::Close() {
  file_.reset();
  blobs_.clear();
  blockCount_ = 0;
}

// ---- Creating and opening ----

void TBlobFile::CreateNew(std::string_view name, int32_t blockSize, int32_t initialBlocks) {
  Call([&] {
    QX_ASSERT(!IsOpen(), "TBlobFile.CreateNew: the file is open");
    fileName_ = std::string(name.substr(0, kMaxFileName));
    const std::string path = ToSystemPath(fileName_);
    if (FileExists(path)) Raise(blobFileExists, kFileExists);
    if (blockSize < kBlobMinBlockSize || blockSize > kBlobMaxBlockSize)
      Raise(blobBadBlockSize, kBadBlockSize);
    std::unique_ptr<FileHandle> created;
    if (!env_->Open(path, fmCreate, &created).ok()) Raise(blobIoError, kErrorCreate);
    file_ = std::move(created);
    try {
      header_ = TBlobFileHeader();
      header_.blockSize = blockSize;
      payload_ = blockSize - kBlobBlockHeadSize;
      WriteHeader();
      AddBlocks(std::max(initialBlocks, 1));
      opened_ = TBlobFileOpened::kCreated;
    } catch (...) {
      Close();
      SafeDeleteFile(path, /*silent=*/true);
      throw;
    }
  });
}

void TBlobFile::OpenExisting(std::string_view name, const PendingKeeper& keep, bool sweep) {
  OpenNamed(name, /*settle=*/true, keep, sweep);
}

void TBlobFile::OpenLeavingPending(std::string_view name) {
  OpenNamed(name, /*settle=*/false, {}, false);
}

void TBlobFile::SettlePending(const PendingKeeper& keep, bool sweep) {
  Call([&] {
    RequireOpen();
    PurgePendingBlobs(keep, sweep);
  });
}

void TBlobFile::OpenNamed(std::string_view name, bool settle, const PendingKeeper& keep, bool sweep) {
  Call([&] {
    QX_ASSERT(!IsOpen(), "TBlobFile.OpenExisting: the file is open");
    fileName_ = std::string(name.substr(0, kMaxFileName));
    std::unique_ptr<FileHandle> opened;
    const FileResult result =
        env_->Open(ToSystemPath(fileName_), fmOpenReadWrite | fmShareExclusive, &opened);
    if (result.error == ENOENT) Raise(blobFileNotFound, kFileNotFound);
    if (!result.ok()) Raise(blobIoError, kErrorOpen);
    file_ = std::move(opened);
    try {
      OpenFile(settle, keep, sweep);
    } catch (...) {
      Close();
      throw;
    }
  });
}

void TBlobFile::OpenFile(bool settle, const PendingKeeper& keep, bool sweep) {
  const FileResult size = file_->Size();
  if (!size.ok()) Raise(blobIoError, kErrorReadHeader);
  if (size.value < kBlobHeaderSize) Raise(blobBadFileFormat, kBadFormat);
  std::array<uint8_t, kBlobHeaderSize> bytes;
  const FileResult read = file_->ReadAt(0, bytes.data(), bytes.size());
  if (!read.ok() || read.value != kBlobHeaderSize) Raise(blobIoError, kErrorReadHeader);
  const TBlobFileHeader header = DecodeHeader(bytes);
  if (header.magic != kBlobMagic || header.blockSize < kBlobMinBlockSize ||
      header.blockSize > kBlobMaxBlockSize)
    Raise(blobBadFileFormat, kBadFormat);
  // Checked before anything is written: a damaged header is refused with the
  // file as it was, never "repaired" on the strength of its own values.
  if (header.checkValue != CheckValue(header.blockSize, header.freeHead)) Raise(blobCheckSumError, kCheckSum);
  const int64_t body = size.value - kBlobHeaderSize;
  const int64_t wholeBlocks = body / header.blockSize;
  if (wholeBlocks >= std::numeric_limits<int32_t>::max()) Raise(blobBadFileFormat, kBadFormat);

  header_ = header;
  writtenHeader_ = header;
  payload_ = header.blockSize - kBlobBlockHeadSize;
  blockCount_ = static_cast<int32_t>(wholeBlocks);
  opened_ = TBlobFileOpened::kOpened;
  if (body % header.blockSize != 0) {
    RepairLastBlock();
    opened_ = TBlobFileOpened::kRepaired;
  }
  if (settle) PurgePendingBlobs(keep, sweep);
}

// The file ends inside block m: m is written whole, the header forgets
// numbers past it, and every chain that runs into m or out of the file is
// cut before that block and its blob deleted. No chain keeps m, so it is
// written as a free block in front of the free list (zeros after its head):
// never a block that reads as an empty blob no one owns.
void TBlobFile::RepairLastBlock() {
  const int32_t m = blockCount_ + 1;
  blockCount_ = m;
  const int32_t oldHead = header_.freeHead;
  const bool joins = oldHead >= 0 && oldHead < m;
  std::vector<uint8_t> block(static_cast<size_t>(header_.blockSize), 0);
  PutUdbI32(block, 0, joins ? oldHead : 0);
  PutUdbI32(block, 4, kBlobFreeMark);
  WriteBlockBytes(m, 0, block.data(), header_.blockSize);
  if (joins || header_.freeHead > m) header_.freeHead = m;
  for (int32_t& slot : header_.pending)
    if (slot > m) slot = 0;
  WriteHeader();
  if (oldHead == m) return;
  for (int32_t first = 1; first <= m; ++first) {
    if (ReadBlockField(first, 4) < 0) continue;
    // A chain that runs in a circle, or a blob that can not be deleted, is
    // left as it is: using it fails later, the rest of the file opens.
    try {
      if (CutChainBefore(first, m)) DeleteBlob(first);
    } catch (const EBlobException& e) {
      if (e.Code() != blobBadBlockNumber && e.Code() != blobInvalidField) throw;
    }
  }
}

bool TBlobFile::CutChainBefore(int32_t first, int32_t m) {
  int32_t block = first;
  for (int32_t moves = 0;; ++moves) {
    const int32_t next = ReadBlockField(block, 0);
    if (next == 0) return false;
    if (next == m || next < 1 || next > m) {
      WriteBlockField(block, 0, 0);
      return true;
    }
    if (moves + 1 >= blockCount_) Raise(blobBadBlockNumber, Format(kChainTooLong, {first, blockCount_}));
    block = next;
  }
}

// A slot that still holds a blob belongs to a writer that never settled
// it: the blob goes, unless the keeper adopts it. One that can not be
// deleted only loses its slot. The keeper answers before anything changes.
void TBlobFile::PurgePendingBlobs(const PendingKeeper& keep, bool sweep) {
  std::array<bool, kBlobPendingSlots> kept{};
  if (keep)
    for (size_t i = 0; i < kept.size(); ++i) kept[i] = header_.pending[i] != 0 && keep(header_.pending[i]);
  bool unsettled = false;
  for (size_t i = 0; i < kept.size(); ++i) unsettled = unsettled || (header_.pending[i] != 0 && !kept[i]);
  // The slots stay until the sweep is done: a crash in it sweeps again.
  if (keep && sweep && unsettled) DeleteUnkeptBlobs(keep);
  for (size_t i = 0; i < kept.size(); ++i) {
    int32_t& slot = header_.pending[i];
    const int32_t id = slot;
    if (id == 0) continue;
    if (kept[i]) {
      ClearPending(id);
      WriteHeader();
      continue;
    }
    try {
      DeleteBlob(id);
    } catch (const EBlobException&) {
      blobs_.erase(id);
    }
    if (slot != 0) {
      slot = 0;
      WriteHeader();
    }
  }
}

void TBlobFile::DeleteUnkeptBlobs(const PendingKeeper& keep) {
  // A blob starts at a block whose size field is not negative: free blocks
  // and the blocks after a blob's first carry the free mark.
  for (int32_t block = 1; block <= blockCount_; ++block) {
    if (HoldsPending(block) || ReadBlockField(block, 4) < 0 || keep(block)) continue;
    try {
      DeleteBlob(block);
    } catch (const EBlobException& e) {
      if (e.Code() == blobIoError) throw;
    }
  }
}

void TBlobFile::Flush() {
  Call([&] {
    RequireOpen();
    if (!file_->Flush().ok()) Raise(blobIoError, kErrorWriting);
  });
}

// ---- Blocks and the header ----

int64_t TBlobFile::BlockOffset(int32_t block) const {
  return kBlobHeaderSize + int64_t{block - 1} * header_.blockSize;
}

void TBlobFile::ReadBlockBytes(int32_t block, int32_t at, void* bytes, int32_t count) {
  const FileResult read = file_->ReadAt(BlockOffset(block) + at, bytes, static_cast<size_t>(count));
  if (!read.ok() || read.value != count) Raise(blobIoError, kErrorReading);
  ScrambleBlockBytes(block, at, static_cast<uint8_t*>(bytes), static_cast<size_t>(count));
}

void TBlobFile::WriteBlockBytes(int32_t block, int32_t at, const void* bytes, int32_t count) {
  const auto* plain = static_cast<const uint8_t*>(bytes);
  std::vector<uint8_t> stored(plain, plain + count);
  ScrambleBlockBytes(block, at, stored.data(), stored.size());
  if (!file_->WriteAt(BlockOffset(block) + at, stored.data(), stored.size()).ok())
    Raise(blobIoError, kErrorWriting);
}

int32_t TBlobFile::ReadBlockField(int32_t block, int32_t at) {
  std::array<uint8_t, 4> bytes;
  ReadBlockBytes(block, at, bytes.data(), 4);
  return GetUdbI32(bytes, 0);
}

void TBlobFile::WriteBlockField(int32_t block, int32_t at, int32_t value) {
  std::array<uint8_t, 4> bytes;
  PutUdbI32(bytes, 0, value);
  WriteBlockBytes(block, at, bytes.data(), 4);
}

void TBlobFile::WriteBlockHead(int32_t block, int32_t next, int32_t size) {
  std::array<uint8_t, kBlobBlockHeadSize> bytes;
  PutUdbI32(bytes, 0, next);
  PutUdbI32(bytes, 4, size);
  WriteBlockBytes(block, 0, bytes.data(), kBlobBlockHeadSize);
}

void TBlobFile::WriteHeader() {
  header_.magic = kBlobMagic;
  header_.checkValue = CheckValue(header_.blockSize, header_.freeHead);
  const auto bytes = EncodeHeader(header_);
  if (!file_->WriteAt(0, bytes.data(), bytes.size()).ok()) Raise(blobIoError, kErrorWriting);
  writtenHeader_ = header_;
  if (headerHook_) headerHook_(*this);
}

// ---- The free list and chains ----

// The new blocks go in front of the free list, each pointing at the next.
void TBlobFile::AddBlocks(int32_t count) {
  if (int64_t{blockCount_} + count >= std::numeric_limits<int32_t>::max()) Raise(blobIoError, kErrorWriting);
  std::vector<uint8_t> block(static_cast<size_t>(header_.blockSize));
  for (size_t i = kBlobBlockHeadSize; i < block.size(); ++i) {
    noiseState_ = NextState(noiseState_);
    block[i] = static_cast<uint8_t>(ValueBelow(noiseState_, 256));
  }
  for (int32_t j = 0; j < count; ++j) {
    const int32_t number = blockCount_ + j + 1;
    PutUdbI32(block, 0, j == count - 1 ? header_.freeHead : number + 1);
    PutUdbI32(block, 4, kBlobFreeMark);
    WriteBlockBytes(number, 0, block.data(), header_.blockSize);
  }
  header_.freeHead = blockCount_ + 1;
  blockCount_ += count;
  WriteHeader();
}

int32_t TBlobFile::TakeFreeBlock(bool pending) {
  if (header_.freeHead == 0) AddBlocks(10);
  const int32_t taken = header_.freeHead;
  const int32_t next = NextBlock(taken);
  if (next == taken) Raise(blobBadBlockNumber, Format(kChainTooLong, {taken, blockCount_}));
  header_.freeHead = next;
  if (pending) PutPending(taken);
  WriteHeader();
  return taken;
}

void TBlobFile::CheckBlockNumber(int32_t block) const {
  if (block < 1 || block > blockCount_)
    Raise(blobBadBlockNumber, Format(kNextOutOfRange, {block, 1, blockCount_}));
}

int32_t TBlobFile::NextBlock(int32_t block) {
  CheckBlockNumber(block);
  const int32_t next = ReadBlockField(block, 0);
  if (next != 0) CheckBlockNumber(next);
  return next;
}

int32_t TBlobFile::LastBlockOf(int32_t first) {
  int32_t block = first;
  for (int32_t moves = 1;; ++moves) {
    const int32_t next = NextBlock(block);
    if (next == 0 || next == header_.freeHead) return block;
    if (moves >= blockCount_) Raise(blobBadBlockNumber, Format(kChainTooLong, {first, blockCount_}));
    block = next;
  }
}

// A new block leaves the free list (header), becomes a chain end, and only
// then is linked.
int32_t TBlobFile::Attach(int32_t block) {
  const int32_t added = TakeFreeBlock(false);
  WriteBlockHead(added, 0, kBlobFreeMark);
  WriteBlockField(block, 0, added);
  return added;
}

void TBlobFile::MoveTo(OpenBlob& blob, int32_t index, bool attach) {
  if (index < blob.index) {
    blob.current = blob.first;
    blob.index = 0;
  }
  while (blob.index < index) {
    int32_t next = NextBlock(blob.current);
    if (next == 0) {
      if (!attach) Raise(blobInvalidField, kInvalidField);
      next = Attach(blob.current);
    }
    blob.current = next;
    // A chain holds each block once, so no chain index reaches the count.
    if (++blob.index >= blockCount_)
      Raise(blobBadBlockNumber, Format(kChainTooLong, {blob.first, blockCount_}));
  }
}

bool TBlobFile::HoldsPending(int32_t id) const {
  return std::find(header_.pending.begin(), header_.pending.end(), id) != header_.pending.end();
}

bool TBlobFile::PutPending(int32_t id) {
  const auto empty = std::find(header_.pending.begin(), header_.pending.end(), 0);
  if (empty == header_.pending.end()) return false;
  *empty = id;
  return true;
}

bool TBlobFile::ClearPending(int32_t id) {
  bool cleared = false;
  for (int32_t& slot : header_.pending)
    if (slot == id) {
      slot = 0;
      cleared = true;
    }
  return cleared;
}

// ---- Blobs ----

int32_t TBlobFile::LoadBlob(int32_t id) {
  if (id < 1 || id > blockCount_) Raise(blobBadBlockNumber, Format(kOpenOutOfRange, {id, 1, blockCount_}));
  const int32_t size = ReadBlockField(id, 4);
  if (size < 0) Raise(blobBadBlockNumber, Format(kOpenNegativeSize, {id, size}));
  if (blobs_.count(id)) Raise(blobFieldLocked, kFieldLocked);
  // The size is checked against what the file can hold before anyone
  // reserves memory for it.
  if (size > int64_t{blockCount_} * payload_) Raise(blobInvalidField, kInvalidField);
  blobs_[id] = OpenBlob{id, id, 0, 0, size};
  return size;
}

int32_t TBlobFile::BlobCreate(bool pending) {
  return Call([&] {
    RequireOpen();
    const int32_t id = TakeFreeBlock(pending);
    if (blobs_.count(id)) Raise(blobFieldLocked, kFieldLocked);
    WriteBlockHead(id, 0, 0);
    blobs_[id] = OpenBlob{id, id, 0, 0, 0, pending && HoldsPending(id)};
    return id;
  });
}

int32_t TBlobFile::BlobOpen(int32_t id) {
  return Call([&] {
    RequireOpen();
    return LoadBlob(id);
  });
}

void TBlobFile::BlobClose(int32_t id, bool keepPending) {
  Call([&] {
    const bool created = RequireBlob(id).createdPending;
    blobs_.erase(id);
    if (created && !keepPending && ClearPending(id)) WriteHeader();
  });
}

bool TBlobFile::BlobMarkPending(int32_t id) {
  return Call([&] {
    RequireOpen();
    if (id < 1 || id > blockCount_) Raise(blobBadBlockNumber, Format(kOpenOutOfRange, {id, 1, blockCount_}));
    if (const int32_t size = ReadBlockField(id, 4); size < 0)
      Raise(blobBadBlockNumber, Format(kOpenNegativeSize, {id, size}));
    if (HoldsPending(id)) return true;
    if (!PutPending(id)) return false;
    WriteHeader();
    return true;
  });
}

void TBlobFile::BlobClearPending(int32_t id) {
  Call([&] {
    RequireOpen();
    if (ClearPending(id)) WriteHeader();
  });
}

int32_t TBlobFile::EmptyPendingSlots() const {
  return static_cast<int32_t>(std::count(header_.pending.begin(), header_.pending.end(), 0));
}

int32_t TBlobFile::BlobRead(int32_t id, void* buffer, int32_t count) {
  return Call([&] { return ReadBytes(RequireBlob(id), static_cast<uint8_t*>(buffer), count); });
}

std::string TBlobFile::BlobReadWhole(int32_t id) {
  const int32_t size = BlobOpen(id);
  std::string bytes(static_cast<size_t>(size), '\0');
  try {
    bytes.resize(static_cast<size_t>(BlobRead(id, bytes.data(), size)));
  } catch (...) {
    BlobClose(id);
    throw;
  }
  BlobClose(id);
  return bytes;
}

void TBlobFile::BlobWrite(int32_t id, const void* buffer, int32_t count) {
  Call([&] { WriteBytes(RequireBlob(id), static_cast<const uint8_t*>(buffer), count); });
}

void TBlobFile::BlobSeek(int32_t id, int32_t position) {
  Call([&] {
    OpenBlob& blob = RequireBlob(id);
    if (position < 0 || position > int64_t{blob.size} + 1) Raise(blobBadSeek, kBadSeek);
    blob.position = position;
  });
}

// The size is cut first: from then on the blob has its new value, and the
// blocks after it are only a leak until the header takes them back.
void TBlobFile::BlobTruncate(int32_t id) {
  Call([&] {
    OpenBlob& blob = RequireBlob(id);
    FillGap(blob);
    MoveTo(blob, blob.position / payload_, /*attach=*/true);
    // The chain is walked before anything changes: a corrupt one fails the
    // call with the blob as it was.
    const int32_t cut = NextBlock(blob.current);
    const int32_t last = cut != 0 ? LastBlockOf(cut) : 0;
    if (blob.size != blob.position) {
      WriteBlockField(blob.first, 4, blob.position);
      blob.size = blob.position;
    }
    if (cut == 0) return;
    WriteBlockField(blob.current, 0, 0);
    if (NextBlock(last) != header_.freeHead) WriteBlockField(last, 0, header_.freeHead);
    header_.freeHead = cut;
    WriteHeader();
  });
}

void TBlobFile::BlobDelete(int32_t id) {
  Call([&] {
    RequireOpen();
    DeleteBlob(id);
  });
}

void TBlobFile::DeleteBlob(int32_t id) {
  if (!blobs_.count(id)) LoadBlob(id);
  try {
    FreeChain(id);
  } catch (...) {
    blobs_.erase(id);
    throw;
  }
  blobs_.erase(id);
}

// The delete is recorded in a pending slot before the chain changes: an
// open after a crash on the way deletes the blob again, and the walk to the
// chain's end stops where the interrupted link left it.
void TBlobFile::FreeChain(int32_t id) {
  if (id == header_.freeHead) Raise(blobInvalidField, kInvalidField);
  const int32_t last = LastBlockOf(id);
  if (!HoldsPending(id) && PutPending(id)) WriteHeader();
  if (NextBlock(last) != header_.freeHead) WriteBlockField(last, 0, header_.freeHead);
  WriteBlockField(id, 4, kBlobFreeMark);
  header_.freeHead = id;
  ClearPending(id);
  WriteHeader();
}

void TBlobFile::BlobCopy(int32_t source, int32_t target) {
  Call([&] {
    RequireOpen();
    LoadBlob(source);
    try {
      std::vector<uint8_t> chunk(kBlobCopyChunk);
      int32_t read = 0;
      do {
        read = ReadBytes(blobs_.at(source), chunk.data(), kBlobCopyChunk);
        WriteBytes(RequireBlob(target), chunk.data(), read);
      } while (read == kBlobCopyChunk);
    } catch (...) {
      blobs_.erase(source);
      throw;
    }
    blobs_.erase(source);
  });
}

int32_t TBlobFile::GetNextBlockNum(int32_t block) {
  return Call([&] {
    RequireOpen();
    CheckBlockNumber(block);
    return ReadBlockField(block, 0);
  });
}

int32_t TBlobFile::ReadBytes(OpenBlob& blob, uint8_t* buffer, int32_t count) {
  const int32_t wanted = std::min<int64_t>(count, int64_t{blob.size} - blob.position);
  int32_t done = 0;
  while (done < wanted) {
    MoveTo(blob, blob.position / payload_, /*attach=*/false);
    const int32_t at = blob.position % payload_;
    const int32_t piece = std::min(payload_ - at, wanted - done);
    ReadBlockBytes(blob.current, kBlobBlockHeadSize + at, buffer + done, piece);
    done += piece;
    blob.position += piece;
  }
  return done;
}

// Writes at the position, attaching a block as soon as one is filled to its
// end, without touching the size.
void TBlobFile::WriteRun(OpenBlob& blob, const uint8_t* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    MoveTo(blob, blob.position / payload_, /*attach=*/true);
    const int32_t at = blob.position % payload_;
    const int32_t piece = std::min(payload_ - at, count - done);
    WriteBlockBytes(blob.current, kBlobBlockHeadSize + at, buffer + done, piece);
    done += piece;
    blob.position += piece;
    if (blob.position % payload_ == 0) MoveTo(blob, blob.position / payload_, /*attach=*/true);
  }
}

void TBlobFile::GrowTo(OpenBlob& blob, int32_t size) {
  if (size <= blob.size) return;
  WriteBlockField(blob.first, 4, size);
  blob.size = size;
}

// A position past the size leaves a gap that reads as zeros, never as the
// stale bytes of the block.
void TBlobFile::FillGap(OpenBlob& blob) {
  if (blob.position <= blob.size) return;
  const int32_t end = blob.position;
  const std::vector<uint8_t> zeros(static_cast<size_t>(end - blob.size), 0);
  blob.position = blob.size;
  WriteRun(blob, zeros.data(), static_cast<int32_t>(zeros.size()));
  GrowTo(blob, end);
}

void TBlobFile::WriteBytes(OpenBlob& blob, const uint8_t* buffer, int32_t count) {
  if (count <= 0) return;
  if (int64_t{blob.position} + count > std::numeric_limits<int32_t>::max()) Raise(blobBadSeek, kBadSeek);
  FillGap(blob);
  WriteRun(blob, buffer, count);
  GrowTo(blob, blob.position);
}

}  // namespace qx
