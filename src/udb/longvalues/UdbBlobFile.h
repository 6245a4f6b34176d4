// The blob side file: variable-length values (blobs) kept outside a UDB file,
// in a file of fixed-size blocks.
//
// A blob is a chain of blocks; the number of its first block is the blob's
// identifier. Free blocks form a linked list. A 144-byte header holds the
// block size, the head of the free list, a check value and 32 pending slots:
// identifiers of blobs being written (or about to be replaced), which the
// next open deletes unless its keeper adopts them, so that a writer that
// dies leaves no half-written blob behind.
//
// Blocks are stored scrambled with constants of the format only (no key).
// That hides values from a plain viewer and nothing more: the side file of a
// password-protected database keeps its long values readable to anyone with
// the program. It offers no protection and must not be described as doing so.
//
// Crash safety: every change of the file's structure is ordered so that a
// process dying after any write leaves a file that opens, every committed
// blob whole and every other blob either as it was or as it was meant to
// become. Blocks a dying writer had taken but not yet linked may be lost to
// the free list (a leak, never a block with two owners). This rests on the
// disk's promise that a write within one 512-byte sector lands whole or not
// at all: the header lies in the first sector, and for block sizes that are
// multiples of 8 each block's 8-byte head lies within one sector too. A
// blob is replaced safely by writing the new value to a blob created with the
// pending flag and closing it before the old one is deleted; a write over a
// blob in place is not atomic. The order holds for a process that dies (its
// writes reach the system in order); after a power loss only what `Flush`
// made durable is sure to be there. The delete of a blob is recorded in a
// pending slot while it runs; with all 32 slots taken it runs unrecorded and
// a crash in its middle can leave the blob's chain running into the free
// list.
//
// Every failure raises `EBlobException` with its code; `LastError()` tells the
// code of the last call (0 after one that succeeded). Files are reached only
// through the `FileEnv` given at construction and opened with no sharing.
//
// One object serves one thread at a time. Objects share no state: two side
// files may be used on two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/classes/Exceptions.h"
#include "platform/files/FileEnv.h"

namespace qx {

// A failure of the side file; the message is the code's text, a blank and
// the file name.
class EBlobException : public Exception {
 public:
  EBlobException(int32_t code, std::string_view text, std::string_view fileName);
  const char* ClassName() const override { return "EBlobException"; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

// The codes of EBlobException.
enum TBlobError : int32_t {
  blobFileExists = 1,
  blobFileNotFound = 2,
  blobBadBlockSize = 3,
  blobIoError = 4,
  blobFileNotOpen = 5,
  blobCheckSumError = 6,
  blobBadFileFormat = 7,
  blobBadBlockNumber = 8,
  blobFieldLocked = 9,
  blobNotOpen = 10,
  blobBadSeek = 11,
  blobInvalidField = 12,
};

// How the file was opened.
enum class TBlobFileOpened : int32_t { kOpened = 0, kRepaired = 1, kCreated = 2 };

inline constexpr int32_t kBlobHeaderSize = 144;
inline constexpr int32_t kBlobBlockHeadSize = 8;
inline constexpr int32_t kBlobMinBlockSize = 10;
inline constexpr int32_t kBlobMaxBlockSize = 65536;
inline constexpr int kBlobPendingSlots = 32;
inline constexpr uint32_t kBlobMagic = 0xBDB3B0BD;
// The size field of a free block.
inline constexpr int32_t kBlobFreeMark = -2;
// The chunk BlobCopy moves at a time.
inline constexpr int32_t kBlobCopyChunk = 32768;

// The header image, decoded.
struct TBlobFileHeader {
  uint32_t magic = kBlobMagic;
  int32_t blockSize = 0;
  int32_t freeHead = 0;
  int32_t checkValue = 0;
  std::array<int32_t, kBlobPendingSlots> pending{};
};

class TBlobFile {
 public:
  // Called after every header write; may be empty.
  using HeaderHook = std::function<void(TBlobFile&)>;

  // Closed. `env` must outlive the object.
  explicit TBlobFile(FileEnv* env = FileEnv::Default());
  TBlobFile(const TBlobFile&) = delete;
  TBlobFile& operator=(const TBlobFile&) = delete;
  // Closes the file and forgets the open blobs; pending slots of blobs still
  // open stay in the file, so the next open deletes those blobs.
  ~TBlobFile();

  // Creates the file `name` (cut to 255 characters) with blocks of
  // `blockSize` bytes and max(initialBlocks, 1) free blocks, and leaves it
  // open. Raises 1 when the file exists, 3 for a block size outside 10 to
  // 65536, 4 when it can not be created or written; a file it created is
  // deleted again on failure.
  // REQUIRES: the object is closed.
  void CreateNew(std::string_view name, int32_t blockSize, int32_t initialBlocks);
  // Answers whether a blob found in a pending slot at the open is to be
  // kept: one whose fate was still open when its writer died, and which its
  // owner has since adopted (a record names it).
  using PendingKeeper = std::function<bool(int32_t id)>;

  // Opens the existing file `name`, repairs a partial last block and deletes
  // the blobs of its pending slots, except those `keep` (when given)
  // answers true for: their slots are emptied and the blobs left whole. An
  // exception of `keep` passes on with the slots as they were. Raises 2 for
  // a missing file, 4 when it can not be opened or read, 7 when it is no
  // side file, 6 when the check value is wrong (the file is then left
  // untouched). On failure the object stays closed.
  //
  // With `sweep`, `keep` answers for any blob whether its owner still names
  // it. When it does not keep a blob of a pending slot (a writer died before
  // it settled that value), every other blob it does not keep is deleted
  // too, before the pending ones: values such a writer had settled whose
  // records were never stored (the records of a packet). The sweep reads
  // the head of every block; a crash during it leaves the slots, and the
  // next open sweeps again.
  // REQUIRES: the object is closed.
  void OpenExisting(std::string_view name, const PendingKeeper& keep = {}, bool sweep = false);
  // OpenExisting that leaves the pending slots as they are, for a keeper
  // that can not answer yet: SettlePending deals with them later.
  void OpenLeavingPending(std::string_view name);
  // Deletes the blobs of the pending slots except those `keep` keeps, and
  // with `sweep` every other blob it does not keep, as OpenExisting does.
  // REQUIRES: no blob of a pending slot belongs to a write still under way
  // in this object; the file is open.
  void SettlePending(const PendingKeeper& keep, bool sweep);
  // Flushes what was written to stable storage; 4 when that fails.
  //
  // Every call on blobs raises 5 when the file is not open and 10 when the
  // identifier is not an open blob (BlobDelete and BlobCopy's source aside).
  // A call that fails on a disk error (4) leaves the header as it was last
  // written.
  void Flush();

  // A new empty blob, opened at position 0. With `pending` its identifier
  // also takes the first empty pending slot (none empty: it is not recorded).
  int32_t BlobCreate(bool pending);
  // Opens blob `id` at position 0 and returns its size. Raises 8 for a
  // number outside the file or a free block, 9 when the blob is open
  // already, 12 for a size the file can not hold.
  int32_t BlobOpen(int32_t id);
  // Forgets the open blob. A blob this open created pending leaves every
  // pending slot holding it (the header is written when one did: a closed
  // blob survives a crash), unless `keepPending`: the blob is whole, but
  // whether it is kept is decided later (BlobClearPending or BlobDelete),
  // or by the next open. A blob opened by BlobOpen keeps its slots: a
  // reader never settles a blob another write has pending.
  void BlobClose(int32_t id, bool keepPending = false);
  // Records the blob `id`, open or not, in a pending slot, unless one holds
  // it already (the header is written when it changes): an open after a
  // crash then deletes it unless its keeper adopts it. False when no slot
  // is empty (nothing is recorded). Raises 8 for a number that is no blob.
  bool BlobMarkPending(int32_t id);
  // Empties every pending slot holding `id` (the header is written when one
  // did): from now on the blob survives a crash.
  void BlobClearPending(int32_t id);
  // Whether a pending slot holds `id`; how many slots are empty.
  bool IsPending(int32_t id) const { return HoldsPending(id); }
  int32_t EmptyPendingSlots() const;
  // Reads up to `count` bytes from the current position into `buffer` and
  // returns how many it read (none past the size); 12 when the chain ends
  // early.
  int32_t BlobRead(int32_t id, void* buffer, int32_t count);
  // The whole of blob `id`: opened, read and closed again (closed also when
  // reading fails, which raises as BlobOpen and BlobRead do).
  std::string BlobReadWhole(int32_t id);
  // Writes `count` bytes at the current position, growing the blob and its
  // chain as needed. Bytes between the size and a position past it read as
  // zeros. Raises 11 when the blob would pass 2^31 - 1 bytes.
  void BlobWrite(int32_t id, const void* buffer, int32_t count);
  // Moves the current position to `position`: 11 outside 0 to size + 1.
  void BlobSeek(int32_t id, int32_t position);
  // Cuts the blob at its current position and frees the blocks after it.
  void BlobTruncate(int32_t id);
  // Frees all the blob's blocks; opens it first when it is not open, and
  // closes it. While it runs the blob sits in a pending slot, so that an
  // open after a crash finishes it. A chain that is longer than the file
  // (a circle) raises 8 with nothing changed.
  void BlobDelete(int32_t id);
  // Appends the content of `source` (which must not be open) to the open
  // blob `target` at its position.
  void BlobCopy(int32_t source, int32_t target);
  // The next field of block `block`: 8 for a number outside 1 to the block
  // count.
  int32_t GetNextBlockNum(int32_t block);

  int32_t LastError() const { return lastError_; }
  bool IsOpen() const { return file_ != nullptr; }
  const std::string& FileName() const { return fileName_; }
  int32_t BlockCount() const { return blockCount_; }
  int32_t BlockSize() const { return header_.blockSize; }
  int32_t PayloadSize() const { return payload_; }
  const TBlobFileHeader& Header() const { return header_; }
  TBlobFileOpened Opened() const { return opened_; }
  void SetHeaderHook(HeaderHook hook) { headerHook_ = std::move(hook); }

 private:
  struct OpenBlob {
    int32_t first = 0;
    int32_t current = 0;  // the block holding chain index `index`
    int32_t index = 0;
    int32_t position = 0;
    int32_t size = 0;
    bool createdPending = false;  // BlobCreate put it in a pending slot
  };

  // Runs `operation` as one call: clears the last error, records the code
  // of an EBlobException on its way out.
  template <class Operation>
  auto Call(Operation&& operation);
  [[noreturn]] void Raise(int32_t code, std::string_view text) const;
  void RequireOpen() const;
  OpenBlob& RequireBlob(int32_t id);

  void Close();
  // Opens the file named; with `settle`, its pending slots as PurgePendingBlobs settles them.
  void OpenNamed(std::string_view name, bool settle, const PendingKeeper& keep, bool sweep);
  void OpenFile(bool settle, const PendingKeeper& keep, bool sweep);
  void RepairLastBlock();
  // Ends the chain of `first` before the first link to block `m` or out of
  // the file; true when it cut.
  bool CutChainBefore(int32_t first, int32_t m);
  void PurgePendingBlobs(const PendingKeeper& keep, bool sweep);
  // Deletes every blob that `keep` does not keep and no pending slot holds;
  // a blob that can not be deleted (a broken chain) is left.
  void DeleteUnkeptBlobs(const PendingKeeper& keep);

  // Block and header access. Blocks are numbered from 1.
  int64_t BlockOffset(int32_t block) const;
  void ReadBlockBytes(int32_t block, int32_t at, void* bytes, int32_t count);
  void WriteBlockBytes(int32_t block, int32_t at, const void* bytes, int32_t count);
  int32_t ReadBlockField(int32_t block, int32_t at);
  void WriteBlockField(int32_t block, int32_t at, int32_t value);
  void WriteBlockHead(int32_t block, int32_t next, int32_t size);
  void WriteHeader();

  // The free list and chains. Every walk is bounded by the block count.
  void AddBlocks(int32_t count);
  int32_t TakeFreeBlock(bool pending);
  void CheckBlockNumber(int32_t block) const;
  // The next field of `block`, checked to be 0 or a block of the file.
  int32_t NextBlock(int32_t block);
  // The chain's last block: the first whose next field is 0 or the free
  // list's head.
  int32_t LastBlockOf(int32_t first);
  int32_t Attach(int32_t block);
  // Makes the block of chain index `index` current, attaching blocks at the
  // chain's end when `attach` is set (else raising 12).
  void MoveTo(OpenBlob& blob, int32_t index, bool attach);
  bool HoldsPending(int32_t id) const;
  bool PutPending(int32_t id);
  bool ClearPending(int32_t id);

  // Blobs.
  int32_t LoadBlob(int32_t id);
  void DeleteBlob(int32_t id);
  void FreeChain(int32_t id);
  int32_t ReadBytes(OpenBlob& blob, uint8_t* buffer, int32_t count);
  void WriteRun(OpenBlob& blob, const uint8_t* buffer, int32_t count);
  void GrowTo(OpenBlob& blob, int32_t size);
  void FillGap(OpenBlob& blob);
  void WriteBytes(OpenBlob& blob, const uint8_t* buffer, int32_t count);

  FileEnv* env_;
  int32_t lastError_ = 0;
  int32_t blockCount_ = 0;
  std::map<int32_t, OpenBlob> blobs_;
  std::unique_ptr<FileHandle> file_;
  std::string fileName_;
  TBlobFileHeader header_;
  // The header as last written to the file.
  TBlobFileHeader writtenHeader_;
  int32_t payload_ = 0;
  HeaderHook headerHook_;
  TBlobFileOpened opened_ = TBlobFileOpened::kOpened;
  // The generator of the noise that fills new blocks; each object has its
  // own, so that files never depend on one another.
  uint32_t noiseState_;
};

// The byte-level format, for the tests and the fuzz target.
namespace blob_format {

// The 32-bit generator of the format: next state = state * multiplier + 1;
// a value below `range` is the high 32 bits of range * state.
uint32_t NextState(uint32_t state);
uint32_t ValueBelow(uint32_t state, uint32_t range);
// The byte that every stored byte of block `block` is XORed with, drawn once
// from the generator seeded with 2 * block.
uint8_t BlockByte(int32_t block);
// The 256-entry table the byte at block offset o is also XORed with (entry
// o mod 256).
uint8_t TableByte(int32_t offset);
// XORs `count` bytes lying at block offset `at` of block `block` with the
// scrambling pattern (the same call scrambles and unscrambles).
void ScrambleBlockBytes(int32_t block, int32_t at, uint8_t* bytes, size_t count);
// The header's check value for a block size and free-list head.
int32_t CheckValue(int32_t blockSize, int32_t freeHead);
// The 144 stored bytes of a header, field by field, and back.
std::array<uint8_t, kBlobHeaderSize> EncodeHeader(const TBlobFileHeader& header);
TBlobFileHeader DecodeHeader(std::span<const uint8_t, kBlobHeaderSize> bytes);

}  // namespace blob_format

}  // namespace qx
