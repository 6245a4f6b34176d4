// One table of a UDB database: its description, its nested byte lock, its
// control page, and the storage of its two page chains (records in chain 0,
// the blob heap in chain 1).
//
// A `TOTable` is owned by its `TODatabase`. It is either described before
// the file is created (`AddField` builds its field list) or built from the
// header of an open file. Taking the outermost level of its lock takes the
// table's lock byte (0x7C00 + index) and loads the control page from the
// file; every table operation runs under that lock.
//
// Crash safety: a page that holds anything counted is never written in
// place before its image sits in the table's scratch page and the control
// page names it (flag 1); a record range is inserted or deleted page by
// page under flag 4 or 2 with a progress counter. Pages that hold nothing
// counted yet (records appended from a page's first slot, pages appended
// to a chain) are written directly, and one control write counts them.
// Whenever the outermost lock loads a control page that still carries such
// flags (another process died mid-operation, or one of ours failed), the
// operation is finished or undone before anything else: after a crash at any
// write the table holds the state before or after each whole operation. A
// page whose checksum fails is cut out of its chain (repair) and the loss is
// logged in the control page's event ring.
//
// A write that fails (a full or failing disk) ends its operation as a crash
// would, but the handle lives on: what it holds in memory is dropped and the
// next operation or read loads the file's state, finishing or undoing the
// operation first. An operation whose change a replay would finish is
// finished at once, so that a call reports failure only when its change is
// not in the file (or when finishing it failed too: the next load then
// finishes it).
//
// Used by one thread at a time, like its database.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "UdbChainPages.h"
#include "UdbLow.h"
#include "UdbPages.h"
#include "UdbRecordLayout.h"
#include "platform/files/MappedFile.h"

namespace qx {

class TODatabase;

// A run of records: the number of the first, and how many.
struct TUdbRecordRun {
  int32_t first = 0;
  int32_t count = 0;
};

// The bytes of a stored value that a read wants: from `offset` on, at most
// `count` of them (negative: to the value's end). With `lengthField` (a
// 32-bit field of the same record; -1: none) the value ends where that
// field says, cut to the stored length: a long value's length companion.
struct TUdbValueRange {
  int32_t offset = 0;
  int32_t count = -1;
  int32_t lengthField = -1;
};

class TOTable {
 public:
  // A table described before creation: no fields yet; the page size is
  // rounded down to a multiple of 512, and 0 becomes 4096.
  TOTable(TODatabase& database, int32_t index, std::string_view name, uint8_t keyFieldCount,
          uint16_t pageSize);
  // A table of an open file, as its header describes it. REQUIRES: the
  // description passed the header checks (UdbTableIsStorable).
  TOTable(TODatabase& database, int32_t index, TUdbTableDescriptor description, int32_t scratchOffset);
  TOTable(const TOTable&) = delete;
  TOTable& operator=(const TOTable&) = delete;
  // Releases the table's lock byte when a lock level is still held.
  ~TOTable();

  int32_t Index() const { return index_; }
  TODatabase& Database() const { return database_; }
  bool FromFile() const { return fromFile_; }
  const TUdbTableDescriptor& Description() const { return description_; }
  uint16_t RecordSize() const { return static_cast<uint16_t>(layout_.recordSize); }
  // (P - 6) div record size; 0 while the table has no fields.
  int32_t RecordsPerPage() const { return layout_.perPage; }
  // The pages a packet append gathers before it stores them.
  int32_t PacketPages() const;
  // Lets a test fill a packet with fewer records.
  void SetPacketBytesForTesting(size_t bytes) { packetBytes_ = bytes; }

  // Appends a field to a table described before creation: 6 for a table of
  // a file, 9 for a type above 8, 10 when it has 255 fields, 11 when the
  // record would not fit the largest page. The page size grows, in steps of
  // 512 up to 0xFE00, until a record and a page's header fit; names longer
  // than 32 characters are cut.
  int32_t AddField(std::string_view name, uint8_t type, uint16_t declaredSize);

  // Takes one level of the table lock. The outermost level takes the lock
  // byte (waiting while another handle holds it) and loads the control page;
  // when the page carries pending flags, the interrupted operation is
  // replayed before the lock is granted. When the load or the replay fails
  // the byte is released, nothing is held and the flags stay for the next
  // outermost lock.
  int32_t Lock();
  // Releases one level; the outermost releases the lock byte (0 or 17).
  // Nothing at depth 0.
  int32_t Unlock();
  int32_t LockDepth() const { return lockDepth_; }

  // Loads the control page unless it was loaded before: from the mapped
  // primary control copy when it shows the table at rest, without the lock
  // (so that an open or a read waits for no other handle's edit that has
  // written nothing); else a lock and an unlock, whose load finishes or
  // undoes what a crash left. 0, or the lock's code.
  int32_t EnsureLoaded();
  // The load of an open: as EnsureLoaded, and when the backup control copy
  // is not the primary's twin (damaged, missing, or left behind by a writer
  // that died between the copies) through the lock, whose load restores it,
  // unless the database is open for reading only.
  int32_t LoadAtOpen();
  // Runs `read`, a series of this handle's reads (the record count, key
  // searches, records), so that all of it is of one posted state of the
  // table, taken anew: without the lock while the table is at rest (what
  // the handle lacks is read from the file, and the primary control copy
  // vouches for all of it at the end), else under one level of the lock.
  // `read` may run more than once and starts its results over each time.
  // Its code, or the lock's.
  int32_t ReadPostedState(const std::function<int32_t()>& read);
  // ReadPostedState that never waits for another handle: false, with
  // nothing kept, where only the lock could give one posted state (the
  // table not at rest, a page that needs the lock, a copy that kept
  // changing) and this handle holds no level of it, or where this handle
  // holds the lock over an operation of its own that failed half way
  // (only the outermost lock's replay settles that); else true, with
  // `read`'s code in `result`.
  bool TryReadPostedState(const std::function<int32_t()>& read, int32_t& result);
  bool ControlLoaded() const { return controlLoaded_; }

  // The control page as last loaded, unscrambled.
  TUdbControlPage& Control() { return control_; }
  // Writes both copies of the control page, the primary first; the backup
  // only when the primary was written. 0 once the primary is written (the
  // file then holds the page: a backup whose write failed is brought in line
  // before this handle's next write, or by the next load), else 16. A table
  // with more than 8 known chain-0 pages and no page-list block gets one
  // first.
  int32_t WriteControlPage();

  // Reads `block.size()` bytes at `offset` and unscrambles them. 0 when the
  // checksum holds; 20 when it fails twice the same way or the block lies
  // past the end of the file; 17 when a read fails or the two reads differ
  // (another process is writing the block).
  int32_t ReadBlock(int64_t offset, std::span<uint8_t> block);

  // Under the table lock: the change counter; storing one writes the control
  // page.
  int32_t GetChangeCounter(int32_t& counter);
  int32_t SetChangeCounter(int32_t counter);
  // Under the table lock: no records and an empty blob heap; the pages stay.
  int32_t EmptyTable();

  // --- Page storage (UdbTablePages.cpp) ---
  // The operations below run under the table lock (they take a level of it
  // where they need one); pages found in the cache are used without it.
  static constexpr int kCacheSlots = 8;
  // A chain of more pages than this has a page-list block, so that a process
  // opening the table learns every page offset in one read.
  static constexpr size_t kPagesWithoutList = 8;
  // Pages of chain 0 (records) or 1 (blob heap), from the loaded control page.
  int32_t PageCount(uint8_t chain) const;
  int32_t RecordCount() const { return control_.Get(TUdbControlField::RecordCount); }
  // The file offset of page `page` of `chain` in `offset`: 0x7FFFFFFF for a
  // page outside the chain's page count. Walks the chain from the last
  // known page when needed; a page found corrupted on the way is repaired
  // and 20 returned.
  int32_t PageOffset(uint8_t chain, int32_t page, int32_t& offset);
  // The offsets of `chain`'s pages known so far, page 0 first.
  const std::vector<int32_t>& KnownPages(uint8_t chain) const { return pageLists_[chain].Offsets(); }
  // Reads page `page` of `chain` into cache slot `slot`: 0, 15 for a page
  // outside the chain, 17, or 20 (the page was repaired). On failure the
  // slot is left empty.
  int32_t ReadPageIntoSlot(uint8_t chain, int32_t page, int slot);
  // As ReadPageIntoSlot, copying the page from the page memory when it is
  // there (which is as fresh as the last lock).
  int32_t CopyPageIntoSlot(uint8_t chain, int32_t page, int slot);
  // The cache slot holding the page, read under the lock when absent. A
  // cached page is used without locking: it is as fresh as the last lock.
  int32_t LocatePage(uint8_t chain, int32_t page, int& slot);
  // The slot holding record `record`'s page: 15 outside the records.
  int32_t LocateRecord(int32_t record, int& slot);
  // The plain bytes of cache slot `slot`.
  std::span<uint8_t> SlotBytes(int slot) { return cache_[static_cast<size_t>(slot)].bytes; }
  // Marks every cache slot empty.
  void EmptyCache();
  // After the loaded control page was replaced by one another handle wrote
  // (`before`: the page replaced): empties the cache, moves the generations
  // on and forgets the page offsets of a chain that lost pages, and of both
  // chains when an event was logged in between.
  void ForgetWhatAChangeMadeStale(bool wasLoaded, const TUdbControlPage& before);
  // The crash-safe write of page `page` of `chain` from slot `slot`: the
  // image goes to the scratch page, the control page names it (flag 1),
  // then it is written in place. With `clear` flag 1 is turned off and the
  // change counter raised afterwards; without it flag 1 stays until the
  // multi-page operation's last control write. A page outside the chain is
  // not written (0).
  int32_t SafeWrite(uint8_t chain, int32_t page, int slot, bool clear);
  // Writes the slot's page `page` of `chain` in place, without the scratch
  // page. REQUIRES: the page holds nothing that is counted (no record, no
  // heap byte below the used end), so that a crash can cost nothing that
  // was stored; a page it left torn is cut out when a walk meets it.
  int32_t WriteInPlace(uint8_t chain, int32_t page, int slot);
  // Before pages that hold nothing counted are written in place from page
  // `page` of `chain` on: the scratch page takes a blank image of that page
  // and the control page names it (flag 1), so that the replay of a crash
  // during those writes blanks it and mends any later page the crash left
  // torn (MendPagesPast). The write that counts what they hold clears flag 1.
  int32_t GuardInPlaceWrites(uint8_t chain, int32_t page);
  // Writes `sealed` (a scrambled page image) to the scratch page and names
  // it in the control page (flag 1) as page `page` of `chain` at file
  // offset `target`, so that the replay of a crash from here on writes it
  // there.
  int32_t StageScratchImage(std::span<const uint8_t> sealed, uint8_t chain, int32_t page, int32_t target);
  // Fills the payload of page `page`; answers whether it did.
  using PageFiller = std::function<bool(int32_t page, std::span<uint8_t> bytes)>;
  // WriteInPlace for pages first..end-1 of `chain`, each as `fill` makes it
  // (a fresh page where it does not): a few pages at a time, scrambled
  // together, those side by side in the file written in one write. Same
  // REQUIRES as WriteInPlace.
  int32_t WritePagesInPlace(uint8_t chain, int32_t first, int32_t end, const PageFiller& fill);
  // Fills the page list of `chain` up to its last page, walking on where
  // needed. A torn page past what is stored is cut out on the way and the
  // shorter chain walked again.
  int32_t KnowWholeChain(uint8_t chain);
  // Appends `count` pages to `chain` (under the database lock), blank or
  // as `fill` makes them.
  int32_t GrowChain(uint8_t chain, int32_t count, const PageFiller& fill = {});
  // Grows chain 0 so that `records` more records fit.
  int32_t Reserve(int32_t records);
  // The pages a growth of chain 0 adds beyond those asked for.
  int32_t GrowthAhead() const;
  // False for a control page that counts more records than its chain's
  // pages hold: growing the chain to fit them would fill the disk for
  // records that were never stored.
  bool RecordsFitChain() const;
  // Writes the page-list block of chain 0 (in place when the control page
  // names one, else appended).
  int32_t WritePageList();
  // Writes the page-list block when growth left it behind the chain.
  int32_t CatchUpPageList();

  // --- Recovery (UdbTableRecovery.cpp) ---
  // Finishes or undoes the operation the control page's flags name.
  // Without `withEditUndo` an edit's undo log is left alone: the edit is
  // still under way.
  int32_t ReplayPending(bool withEditUndo = true);
  // Cuts the corrupted page `page` out of `chain` (or replaces it, for a
  // heap page whose successor is known); the loss goes to event 20.
  int32_t Repair(uint8_t chain, int32_t page);
  // Whether page `page` of `chain` lies wholly past the records (chain 0)
  // or past the heap's used end (chain 1).
  bool HoldsNothingCounted(uint8_t chain, int32_t page) const;
  // Reads the pages of `chain` from `page` (which holds nothing counted) to
  // the chain's end and writes a blank page in place of one that does not
  // read whole, linked to the page after it, or ending the chain there when
  // no page after it is known. Each goes to event 20, with nothing lost.
  int32_t MendPagesPast(uint8_t chain, int32_t page);

  // --- Record ranges (UdbTableRanges.cpp) ---
  // Inserts the records in `records` (whole records) at `at`, moving
  // records at..count-1 up. Nothing for at < 0, at > count or no records.
  int32_t InsertRange(int32_t at, std::span<const uint8_t> records);
  // Deletes `count` records from `first` (cut to the table's end).
  int32_t DeleteRange(int32_t first, int32_t count);
  // InsertRange of `records` at `at`, then DeleteRange of `range` (its
  // records numbered as after the insert), as one operation: the control
  // write that completes the insert records the delete in the same write,
  // so a crash leaves the table as it was before, or the replay finishes
  // the delete. 15 for a range outside the table as the insert leaves it;
  // no records make it a plain DeleteRange.
  int32_t InsertThenDelete(int32_t at, std::span<const uint8_t> records, TUdbRecordRun range);
  // Deletes every run of `runs` (in increasing order; overlapping runs and
  // records past the table's end are cut away). Each pass over a stretch of
  // runs inserts the records kept between them before its first run and
  // deletes the stretch, one InsertThenDelete, so the later records move
  // twice a pass rather than once a run, and a crash costs or keeps a whole
  // pass. The kept records of one pass take at most `keptBytes`; more make
  // more passes, from the last runs to the first. 25 inside an edit.
  int32_t DeleteRuns(std::span<const TUdbRecordRun> runs, size_t keptBytes);
  // Rewrites record `record` in place with `bytes` (one record).
  int32_t WriteRecord(int32_t record, std::span<const uint8_t> bytes);
  // Copies record `record` into `bytes` (one record).
  int32_t ReadRecord(int32_t record, std::span<uint8_t> bytes);

  // --- Records (UdbTableRecords.cpp) ---
  // Edit states: none, one record edited, records appended; a packet adds
  // 0x80, key entry adds 4.
  enum : uint8_t { kEditNone = 0, kEditRecord = 1, kEditAppend = 2, kEditKeys = 4, kEditPacket = 0x80 };
  uint8_t EditState() const { return editState_; }
  // The stored record the open edit changes: the record of an edit, or the
  // one a packet edit is at; -1 while appending or without an edit.
  int32_t EditedRecord() const;
  // Key entry: values set from now on go to the key buffer, and the key
  // search uses as many leading key fields as were set.
  int32_t EnterKeyMode();
  // Sets field `field` of the record being edited or appended (or of the
  // key buffer in key entry) from `value`, the field's stored form: 28 for
  // a key field in packet edit, 22 without an edit, 14 for a bad field, 9
  // for a blob field, 23 for a value a field can not hold.
  int32_t SetFieldValue(int32_t field, std::span<const uint8_t> value);
  // The key search over the key buffer: the first record equal to it (or
  // where it would go), and whether it is equal; the position after the
  // last equal record. 15 unless keys were entered in a keyed table. Both
  // leave key entry.
  int32_t FindFirst(int32_t& position, bool& exact);
  int32_t FindLast(int32_t& position);
  // Where the record whose stored bytes are `bytes` (one whole record) lies
  // in one posted state of the table: at `hint` when it is there, else
  // among the records of its key; in a table without a key, before `hint`
  // (such a record moves only down, as records before it go). 15 when no
  // record holds those bytes: the record was changed or deleted. Run inside
  // a ReadPostedState, it is of that read's state.
  int32_t FindRecord(std::span<const uint8_t> bytes, int32_t hint, int32_t& found);
  // The stored bytes of record `record` (one whole record) where the cache
  // or the page memory holds them, read into the cache when absent: 15 for
  // a bad record. They stay valid, and current, while ViewGeneration()
  // answers the same: a caller that reads several fields of a record
  // fetches it once.
  int32_t RecordBytes(int32_t record, std::span<const uint8_t>& bytes);
  // Changes whenever bytes handed out by RecordBytes may have moved or gone
  // stale: at every level of the lock taken or released (another handle's
  // change is seen there), and at every page read into or dropped from the
  // cache or the page memory, every page write and every control-page
  // write. A change of this object's own takes at least one of these.
  uint32_t ViewGeneration() const { return viewGeneration_; }
  // Changes whenever the control page this handle holds may describe
  // another state of the table: a load that found the file's copy changed
  // (whatever its change counter says) and every control write of this
  // handle. It never comes back to a value it had.
  uint64_t ControlGeneration() const { return controlGeneration_; }
  // The stored bytes, key value and display text of a field of a stored
  // record: 14 for a bad field, 15 for a bad record.
  int32_t GetFieldData(int32_t field, int32_t record, std::vector<uint8_t>& bytes);
  int32_t GetKeyValue(int32_t field, int32_t record, int32_t& value);
  int32_t GetDisplayText(int32_t field, int32_t record, int32_t maxLength, std::string& text);
  // Blob values of the record being edited: a new length (growing it
  // places a new value in the heap), a part written at `offset`; for a
  // binary field the part goes into the field. Read a part of a stored
  // record's binary or blob value; `copied` is how much there was.
  // A stored value is written in place, each write's old bytes kept first
  // in the edit's undo log (below), so that a cancel, a failure or a crash
  // before the post leaves it whole, and an edit costs room and time in
  // proportion to the bytes it writes. A value that this edit placed and
  // that ends at the heap's used end grows in place; any other grows into
  // new room (with `keep`, its bytes are copied there).
  //
  // Each read of a value part gives the bytes of one posted version of it,
  // never some of an older one and some of a newer, nor bytes an open edit
  // wrote: stored values are written in place, so the read is made under
  // one posted state of the table. Without a level held, the read first
  // runs without the lock (ReadOneVersion): it adopts the state the
  // primary control copy shows when that copy shows the table at rest,
  // reads what it lacks of the record and the value from the file, and
  // keeps what it read only when the copy still holds the same bytes
  // afterwards; so it waits for no other handle's edit that has written
  // nothing. Otherwise (the table not at rest, a page that does not read
  // whole, a copy that keeps changing) it is made under one level of the
  // lock, whose outermost level drops the pages another handle's change
  // made stale, and which no handle writes under while it is held (an
  // edit holds it until its post or cancel). A level a read takes is
  // given back however the read ends, an exception included.
  int32_t SetBlobLength(int32_t field, int32_t length, bool keep = false);
  int32_t WriteBlobPart(int32_t field, int32_t offset, std::span<const uint8_t> bytes);
  int32_t ReadBlobPart(int32_t field, int32_t record, int32_t offset, std::span<uint8_t> bytes,
                       int32_t& copied);
  // ReadBlobPart into `bytes`, which it replaces: the value's bytes from
  // `offset`, at most `count` of them (a negative count: to the value's
  // end). One read, so one posted version, however long the value; `bytes`
  // grows as pages are read, so that a length from a damaged record sizes
  // nothing before its bytes fail to read.
  int32_t ReadBlobValue(int32_t field, int32_t record, int32_t offset, int32_t count, std::string& bytes);
  // ReadBlobValue of `range`, and in `valueLength` the value's length: its
  // stored length, or its length field's value cut to it. The length, the
  // field and the bytes are of one posted version, in one read.
  int32_t ReadBlobValue(int32_t field, int32_t record, const TUdbValueRange& range, std::string& bytes,
                        int32_t& valueLength);
  // Starts appending (one record, or a packet of them): 25 while another
  // edit is open, 0 and nothing when appending already. Holds the table
  // lock until the post or the cancel.
  int32_t BeginAppend(bool packet);
  // Starts editing record `record` (15 when it changed or vanished since it
  // was read); in packet edit, moves to it.
  int32_t BeginEdit(int32_t record);
  // Starts a packet edit: 25 while another edit is open.
  int32_t BeginPacketEdit();
  // Posts the record edited or appended. A single append or edit ends and
  // `position` is where the record now lies; a packet append stores a full
  // page of records and goes on. An edit whose key moved past a neighbour
  // inserts the record at its new place and deletes the old one as one
  // operation (InsertThenDelete).
  int32_t Post(int32_t& position);
  // Ends a packet: the pending records or the changed page are stored.
  int32_t PacketPost(int32_t& position);
  // Drops the edit or the append (in a packet append: the current record).
  int32_t Cancel();
  // Deletes `count` records from `first` outside an edit (25 inside one, 15
  // when `first` changed since it was read).
  int32_t DeleteRecords(int32_t first, int32_t count);

  // --- The edit's undo log (UdbTableUndo.cpp) ---
  // Before an edit writes bytes of a value that a stored record names, the
  // bytes it replaces go to an undo record placed at the heap's used end,
  // and the control page names the newest record (UndoNewest). The write
  // that commits the edit (the post's record write, or the control write
  // that completes the insert of a moved record) drops the log and gives
  // its room back; a cancel, a packet's discarded change or the replay
  // after a crash puts the old bytes back, newest record first, and gives
  // back all the room the edit took.
  bool HasEditUndo() const { return control_.Get(TUdbControlField::UndoNewest) != 0; }
  // Keeps bytes `offset` to `offset + length - 1` of the stored value at
  // `position` in a new undo record. REQUIRES: an edit holds the lock.
  int32_t SaveUndoImage(int32_t position, int32_t offset, int32_t length);
  // Puts back every byte the undo log kept, newest record first, and ends
  // the log; the used end goes back to where the edit began. A log whose
  // records do not read whole is dropped with event 21, nothing put back.
  int32_t RollBackUndo();
  // Rolls back what the open edit wrote to stored values and gives back
  // the room it took since it began (or since its packet last stored a
  // page): none of it is named by a stored record.
  int32_t DiscardEditChanges();
  // The next control write that makes the edit's record change certain
  // also drops the undo log: from there on a crash keeps the new bytes.
  void ArmEditCommit();
  // Called by the control writes that can commit: applies an armed commit
  // to the control page they are about to write.
  void ApplyEditCommit();

  // --- Blob heap (UdbTableHeap.cpp) ---
  // Places a new value of `length` bytes at the used end of the heap: 23
  // when it would end past the largest heap position, 20 when the used end
  // lies outside the heap's pages (a damaged control page).
  int32_t AllocateInHeap(int32_t length, int32_t& position);
  // Grows the value at `position`, which ends at the used end, to `length`
  // bytes in place: the used end moves on (23 past the largest position).
  // REQUIRES: no stored record names the value (the edit placed it).
  int32_t ExtendInHeap(int32_t position, int32_t length);
  // True when a value of `length` bytes at `position` ends at the used end.
  bool EndsAtHeapEnd(int32_t position, int32_t length) const;
  // Copies bytes `offset` to `offset + length - 1` of the value at `from`
  // to the same bytes of the value at `to`.
  int32_t CopyInHeap(int32_t from, int32_t to, int32_t offset, int32_t length);
  // The heap position of byte `offset` of the value at `position`, and in
  // `left` the bytes usable from there to the end of its page, at most
  // `limit`.
  int32_t AdvanceHeapPosition(int32_t position, int32_t offset, int32_t limit, int32_t& left) const;
  // 0 when a value of `length` bytes at heap position `position` (both read
  // from a record) lies within the heap's used payload; 20 when the record
  // is damaged: a position before the heap or inside a page's header, or a
  // value that ends past the used end or past the heap's pages.
  int32_t CheckHeapValue(int32_t position, int32_t length) const;
  // Writes `bytes` at byte `offset` of the value at `position`, each
  // touched heap page safe-written on its own.
  int32_t WriteHeap(int32_t position, int32_t offset, std::span<const uint8_t> bytes);
  int32_t ReadHeap(int32_t position, int32_t offset, std::span<uint8_t> bytes);

 private:
  struct CacheSlot {
    uint8_t chain = 0;
    int32_t page = -1;  // -1: empty
    std::vector<uint8_t> bytes;
  };

  uint16_t PageSize() const { return description_.pageSize; }
  // Where the fixed pages end and data pages may start.
  int64_t DataStart() const;
  bool IsDataPageOffset(int64_t offset) const;
  TUdbControlField PageCountField(uint8_t chain) const;
  TUdbControlField FirstPageField(uint8_t chain) const;
  void MakeBuffers();
  void LoadPageList();
  // Both copies, without the page-list step of WriteControlPage. A named
  // undo log is stamped as this writer's own (the change counter it leaves).
  int32_t WriteControlCopies();
  // Both copies of the control page exactly as it stands, the stamp of its
  // undo log included: for a page restored on another writer's behalf. The
  // backup goes first only where it is the copy being restored.
  enum class TUdbCopyOrder { kPrimaryFirst, kBackupFirst };
  int32_t WriteCopiesAsTheyStand(TUdbCopyOrder order = TUdbCopyOrder::kPrimaryFirst);
  // The backup copy written as the primary copy was read, byte for byte.
  // When it fails the backup stays behind: the next write of this handle
  // tries again first.
  int32_t BringBackupInLine();
  // The primary copy written as the backup copy was read, byte for byte:
  // after a restore of the backup whose primary write did not land.
  int32_t BringPrimaryInLine();
  // Flushes the file when the database asks for durability against power
  // loss.
  int32_t Barrier();
  // Every write of the table's pages and blocks goes through here. A write
  // that fails leaves this handle's memory unlike the file (stale_). While
  // the backup copy is behind the primary, it is brought in line first: a
  // crash tearing a later write of the primary must find a backup no older
  // than the pages.
  int32_t WriteToFile(int64_t offset, std::span<const uint8_t> bytes);
  // A failed write or flush makes the memory stale; the code passes through.
  int32_t NoteWrite(int32_t code) {
    if (code != 0) stale_ = true;
    return code;
  }
  // Whether a failed write asks this level of the lock to load the file's
  // state again: it starts an operation, none being under way (the levels
  // held are those of an edit or of a caller), and no replay runs.
  bool ReloadsAfterFailedWrite() const { return stale_ && operationDepth_ <= 1 && !replaying_; }
  // With the byte held: drops what the handle holds and loads the file's
  // state (stale_ stays set when that fails, so that it is tried again).
  int32_t LoadAgain();
  // Finishes or undoes what the loaded control page names, as the outermost
  // lock does; an edit's undo log only `withEditUndo` (else the edit is
  // still under way). The replay is logged (event 19) unless it finishes a
  // change of the call under way (`ownCall`), which no load found left.
  int32_t ReplayWhatTheLoadFound(bool withEditUndo, bool ownCall = false);
  // For a call whose change is decided (the control write that a replay
  // finishes has landed) and whose write then failed with `failed`: the
  // change is finished now, as the next load would finish it, and the call
  // reports what the file holds, the change (0). When finishing fails too,
  // the handle's next load finishes it.
  int32_t FinishDecidedChange(int32_t failed);
  // Drops what the handle learned since it last loaded (the control page,
  // the page offsets, the cached and remembered pages), so that its next
  // load reads the file's state.
  void ForgetWhatTheFileMayNotHold();
  // Whether the backup control copy in the file holds `primary`, byte for
  // byte (one read).
  bool BackupHolds(const std::array<uint8_t, TUdbControlPage::kSize>& primary);
  // Finds the slot a page should be read into.
  int ChooseSlot() const;
  // The page memory: images of pages this handle read or wrote, plain and
  // as stored, kept beyond the eight slots (up to kPageMemoryBytes). An
  // image is current as of the last lock. When the change counter moved
  // under another handle, every image is only a candidate: the next read
  // of its page compares the stored bytes, and an unchanged page is not
  // unscrambled again, while a changed one is read as new. Everything is
  // forgotten when a replay or a repair wrote pages.
  static constexpr size_t kPageMemoryBytes = 16u << 20;
  // Both images in one block, the plain one first: one allocation a page,
  // and none when an image forgotten to make room takes the new one.
  struct RememberedPage {
    std::vector<uint8_t> images;
    uint32_t generation = 0;  // current while it equals pageGeneration_
    std::span<const uint8_t> Plain() const { return std::span(images).first(images.size() / 2); }
    std::span<const uint8_t> Stored() const { return std::span(images).last(images.size() / 2); }
  };
  // Not `current`: a candidate, which only a read that finds the same
  // stored bytes makes current.
  void RememberPage(uint8_t chain, int32_t page, std::span<const uint8_t> plain,
                    std::span<const uint8_t> stored, bool current = true);
  // The plain image of the page when it is current; empty otherwise.
  std::span<const uint8_t> CurrentPage(uint8_t chain, int32_t page) const;
  // After a read of `page`: the remembered pages that follow it side by
  // side in the file are checked with one read, so that a scan after
  // another handle's change reads the file in long runs.
  static constexpr size_t kCheckedBytes = 32u << 10;
  void CheckFollowingPages(uint8_t chain, int32_t page);
  // After a read of `page` that opened it anew: the pages that follow it
  // side by side in the file (within kCheckedBytes) and that the memory
  // lacks are read with one read and opened together, as the coder opens
  // several pages faster than each alone; those whose checksum holds are
  // remembered as current. The others are left for their own read, which
  // tells a damaged page from one being rewritten and repairs. Only a read
  // that goes on from where the last one of its chain ended reads ahead,
  // so that reads at random places read no more than they need; and only
  // as many as the memory has room for.
  void ReadFollowingPages(uint8_t chain, int32_t page);
  // How many more pages the page memory (with what an unlocked read under
  // way keeps for it) takes without forgetting one.
  size_t PageMemoryRoom() const;
  std::array<int32_t, 2> sequentialNext_{0, 0};  // per chain: the page after the last one read
  void ForgetPages() {
    pageMemory_.clear();
    ++viewGeneration_;
  }
  static uint64_t PageMemoryKey(uint8_t chain, int32_t page) {
    return uint64_t{chain} << 32 | static_cast<uint32_t>(page);
  }
  int32_t ReplayPageWrite();
  // Finishes an interrupted range delete, or undoes an interrupted insert.
  int32_t ReplayRange();
  // Drops a page write that flag 1 names once it is done, so that the
  // scratch page may take another image.
  int32_t SettlePageWrite();
  // InsertRange, and with `then` the delete of InsertThenDelete.
  int32_t InsertRecords(int32_t at, std::span<const uint8_t> records, const TUdbRecordRun* then);
  // InsertRange of records that start a page at the table's end.
  int32_t AppendPages(int32_t at, std::span<const uint8_t> records);
  int32_t ContinueDelete();
  int32_t RepairHeapPage(int32_t page, TUdbPendingState& loss);
  int32_t RepairRecordPage(int32_t page, TUdbPendingState& loss);
  int32_t DeleteStep(int32_t page, int32_t first, int32_t count);

  int64_t ControlOffset() const { return UdbControlPageOffset(static_cast<size_t>(index_)); }
  int64_t BackupOffset() const { return int64_t{scratchOffset_} + description_.pageSize; }

  int32_t LoadControlPage();
  int32_t ReadControlCopies();

  // A control copy as last read from the file and as it opened: the table
  // is checked for changes before nearly every operation, and mostly its
  // control copies are as they were, so they are not unscrambled again.
  // Unscrambling is a function of the stored bytes alone (the coder's key
  // cannot change while the database is open).
  struct OpenedControlCopy {
    std::array<uint8_t, TUdbControlPage::kSize> stored{};
    std::array<uint8_t, TUdbControlPage::kSize> opened{};
    bool valid = false;
  };
  // ReadBlock for a control copy, remembering it in `last`.
  int32_t ReadControlCopy(int64_t offset, TUdbControlPage& page, OpenedControlCopy& last);
  // The two halves of ReadBlock: the read, and unscrambling with the
  // checksum test (and the second read when it fails).
  int32_t ReadStored(int64_t offset, std::span<uint8_t> block);
  int32_t OpenStored(int64_t offset, std::span<uint8_t> block);
  // One level of the table lock, held from a Take that succeeded until
  // Release, Keep or the end of its scope, however the scope ends: an
  // exception (a failed allocation) gives the level back too.
  class LockLevel {
   public:
    explicit LockLevel(TOTable& table) : table_(table) {}
    LockLevel(const LockLevel&) = delete;
    LockLevel& operator=(const LockLevel&) = delete;
    ~LockLevel() {
      if (held_) (void)Release();
    }
    // The level counts as an operation under way from before the lock is
    // taken until it is given back or kept.
    int32_t Take() {
      ++table_.operationDepth_;
      int32_t locked = 0;
      try {
        locked = table_.Lock();
      } catch (...) {
        --table_.operationDepth_;
        throw;
      }
      held_ = locked == 0;
      if (!held_) --table_.operationDepth_;
      return locked;
    }
    int32_t Release() {
      held_ = false;
      --table_.operationDepth_;
      return table_.Unlock();
    }
    // The level outlives the scope: an edit's, which its post or cancel
    // gives back.
    void Keep() {
      held_ = false;
      --table_.operationDepth_;
    }

   private:
    TOTable& table_;
    bool held_ = false;
  };
  // Runs `operation` under one level of the table lock; its code, else the
  // unlock's.
  template <class Operation>
  int32_t UnderLock(Operation&& operation);

  // Record layer (UdbTableRecords.cpp).
  std::span<uint8_t> EditRecord(int32_t position);
  int32_t SearchKey(std::span<const uint8_t> key, int fields, bool last, int32_t& position);
  int KeyFieldCount() const;
  TUdbRecordLayout Layout() const { return layout_; }
  std::span<const uint8_t> CachedRecord(int slot, int32_t record);
  // The record's bytes when its page is in a cache slot or in the page
  // memory (nothing is read or copied); empty otherwise.
  std::span<const uint8_t> KnownRecord(int32_t record);
  // The plain bytes of page `page` of `chain` where a cache slot holds it
  // or the page memory holds it current; empty otherwise. Reads nothing.
  std::span<const uint8_t> HeldPage(uint8_t chain, int32_t page);
  int knownSlot_ = 0;  // the slot where HeldPage found its last page
  // The code of a read made without the lock that needs the lock to go on
  // (a page that does not read whole, a walk of the record chain); never
  // returned to a caller.
  static constexpr int32_t kNotHeld = -1;
  // Runs `read(unlocked)` so that it reads one posted version. With no
  // level held it runs first without the lock, a seqlock-style read: the
  // primary control copy, seen through the mapped view, must show the
  // table at rest (AdoptPostedState); the pages the handle does not hold
  // are read from the file (UnlockedPage) and nothing is repaired or
  // written; and the copy must hold the same bytes after the read, which
  // proves every page read was of that state: every change writes that
  // copy (a page write's flag 1, a range operation's flags, an edit's undo
  // log) before it writes a page that holds anything counted. A copy that
  // changed meanwhile makes it try again, and a copy that shows another
  // handle's operation under way makes it look again, letting other
  // threads run between its looks, for at most kUnlockedPatience; then, or
  // when a page or work of its own needs the lock, the read runs under one
  // level of the lock. `read` starts its output over each time. Without
  // `mayWait` the lock is not taken: kNotHeld where it would be.
  template <class Read>
  int32_t ReadOneVersion(Read&& read, bool mayWait = true);
  // A try again costs a comparison of each page it read before, and another
  // handle's operation mostly ends within microseconds, leaving the table
  // at rest for as long; while a writer goes on writing, the lock takes up
  // to the lock's patience, which is ten times this.
  static constexpr auto kUnlockedPatience = std::chrono::milliseconds(1);
  // What an unlocked read learned from the file: the pages it read (plain
  // and as stored) and the page offsets it found. Kept by the handle only
  // when the control copy proved them to be of the adopted state.
  struct UnlockedRead {
    struct Page {
      uint64_t key = 0;
      std::vector<uint8_t> images;  // plain, then as stored
    };
    std::vector<Page> pages;
    std::unordered_map<uint64_t, size_t> index;  // PageMemoryKey -> its place in `pages`
    std::vector<uint8_t> transient;  // the page being read; a heap page past the budget stays here
    size_t keptBytes = 0;
    // Keeps the images of a page unless kept already; its plain image.
    std::span<const uint8_t> Keep(uint64_t key, std::span<const uint8_t> plain,
                                  std::span<const uint8_t> stored);
    std::array<TUdbChainPages, 2> lists;  // replaces pageLists_[c] where `listed`
    std::array<bool, 2> listed{false, false};
    bool triedPageList = false;
    bool readFile = false;  // anything came from the file: the copy must vouch for it
    // Empty again for the next read; what was allocated for pages read from
    // the file goes, so a large read leaves nothing behind.
    void Reset() {
      if (!pages.empty() || !index.empty()) {
        pages = {};
        index = {};
      }
      keptBytes = 0;
      listed = {false, false};
      triedPageList = false;
      readFile = false;
    }
  };
  UnlockedRead* unlocked_ = nullptr;  // set while an unlocked read runs
  // The store of every unlocked read of this handle: made once, so that a
  // read served by held pages (a key search, mostly) allocates nothing.
  UnlockedRead unlockedWork_;
  // The stored bytes of a primary control copy.
  using ControlImage = std::array<uint8_t, TUdbControlPage::kSize>;
  // Looks at the mapped primary copy: when it shows the table at rest
  // (whole, no flag pending, no undo log named), makes it the loaded state
  // as the locked load would (dropping what its change made stale, but
  // reading no page-list block: the read learns that itself) and answers
  // kAdopted, its bytes in lastPrimary_. A copy that holds the bytes of the
  // loaded state, at rest, costs one comparison. kBusy: the copy shows an
  // operation under way (or is being written); kLockNeeded: only the lock
  // can load the table (work of this handle's own to finish, no view).
  // Reads nothing but the view, writes nothing.
  enum class TUdbAdoption { kAdopted, kBusy, kLockNeeded };
  TUdbAdoption AdoptPostedState();
  // After an adoption at open: the page-list block the adopted state names
  // (as the locked load reads it); false when it does not read whole and
  // of that state.
  bool LoadPageListUnlocked(uint64_t adopted);
  // Whether the state adopted when the control generation was `adopted` is
  // still the loaded one and the mapped primary copy still holds its bytes,
  // in the view the read began with, which met no cut of the file meanwhile.
  bool ControlStillHolds(uint64_t adopted);
  // Takes what an unlocked read learned into the page memory and, when the
  // copy proved it to be of the loaded state (`vouched`), the page lists;
  // otherwise its pages are kept as candidates, not current.
  void KeepUnlockedRead(UnlockedRead& work, bool vouched);
  // The view of the primary control copy; null when none can be had. A
  // view that met the file cut short is mapped anew, once a cut.
  const MappedFileRange* ControlView();
  // The plain bytes of page `page` of `chain` for an unlocked read: held,
  // read before by this read, or read from the file now; empty when it can
  // not be had without the lock.
  std::span<const uint8_t> UnlockedPage(uint8_t chain, int32_t page);
  // The file offset of the page for an unlocked read; false when only the
  // lock can tell it.
  bool UnlockedPageOffset(uint8_t chain, int32_t page, int32_t& offset);
  // The page offsets a read goes by: an unlocked read's own list where it
  // learned more than the handle knows.
  const TUdbChainPages& ReadOffsets(uint8_t chain) const;
  // Whether the unlocked read under way holds the page already.
  bool LearnedByThisRead(uint8_t chain, int32_t page) const;
  // A page read whole: remembered, or, in an unlocked read, kept for the
  // page memory until the control copy vouches for the read (within the
  // memory's budget).
  void LearnPage(uint8_t chain, int32_t page, std::span<const uint8_t> plain,
                 std::span<const uint8_t> stored);
  // LocatePage's read without the lock: the page (UnlockedPage) copied into
  // the slot; kNotHeld when it can not be had so.
  int32_t CopyUnlockedPageIntoSlot(uint8_t chain, int32_t page, int slot);
  // Where a value read puts `length` bytes that follow the `done` already
  // read.
  using ValueSink = std::function<std::span<uint8_t>(size_t done, size_t length)>;
  // The work of ReadBlobPart and ReadBlobValue: the bytes of `range` (a
  // negative count: to the value's end), a piece at a time into `sink`,
  // and the value's length; without the lock with `unlocked` (kNotHeld for
  // a page it can not have).
  int32_t ReadValue(bool unlocked, int32_t field, int32_t record, const TUdbValueRange& range,
                    const ValueSink& sink, int32_t& copied, int32_t& valueLength);
  // ReadHeap, without the lock with `unlocked` (kNotHeld for a page it
  // can not have).
  int32_t ReadHeapPages(int32_t position, int32_t offset, std::span<uint8_t> bytes, bool unlocked);
  // The view of the primary control copy an unlocked read looks at.
  std::unique_ptr<MappedFileRange> controlView_;
  bool controlViewTried_ = false;
  bool controlViewLostToCut_ = false;  // a view met a cut; none mapped since
  // The record layout and the fields' offsets, computed again when the
  // description changes.
  void UpdateLayout();
  size_t FieldOffset(int32_t field) const { return fieldOffsets_[static_cast<size_t>(field)]; }
  int32_t CompareWithRecord(std::span<const uint8_t> key, int fields, int32_t record, int& order);
  int32_t CheckUnchanged(int32_t record, LockLevel& level);
  int32_t FlushPending(int32_t& position);
  // After a store that put the first `stored` of the records waiting
  // (`waiting`, side by side) in the table: the rest wait alone.
  void KeepWaiting(std::span<const uint8_t> waiting, int32_t stored);
  int32_t PostEdit(int32_t& position);
  int32_t WritePacketPage();
  const TUdbFieldDescriptor* FieldAt(int32_t field) const;
  // The stored bytes of a field of a stored record, in the page cache: valid
  // until the cache changes.
  int32_t StoredField(int32_t field, int32_t record, std::span<const uint8_t>& bytes);
  void EndEdit();
  // The heap's used end when the edit or packet began, or when a packet
  // last stored records: the heap bytes from there on were placed by this
  // edit and no stored record names them (the edit holds the table lock).
  // Only those are written or grown in place.
  void MarkEditHeapStart() {
    editHeapStart_ = control_.Get(TUdbControlField::HeapEnd);
    editValuesEnd_ = editHeapStart_;
  }
  bool PlacedByEdit(int32_t position) const { return position >= editHeapStart_; }
  // Where the last value the edit placed ends: a commit keeps the room up
  // to there (the records may name those values) and gives back the undo
  // records past it.
  void NoteEditValuePlaced() { editValuesEnd_ = control_.Get(TUdbControlField::HeapEnd); }
  // Rolls back the undo log of an edit that a crash ended (its stamp is the
  // change counter: no writer came after it).
  int32_t ReplayEditUndo();
  // Drops an undo log whose stamp is not the change counter, putting nothing
  // back and keeping the used end.
  int32_t DropOutlivedUndo();
  // An undo record: where it lies in the heap, the value and bytes it kept,
  // and the record before it.
  struct UndoRecord {
    int32_t at = 0;
    int32_t value = 0;
    int32_t offset = 0;
    int32_t length = 0;
    int32_t previous = 0;
  };
  // Reads the undo record at `at`, which must end by `limit`: false when it
  // is not one the log can hold (a damaged page, a crafted file).
  bool ReadUndoRecord(int32_t at, int64_t limit, UndoRecord& record);

  uint8_t editState_ = kEditNone;
  int32_t editHeapStart_ = 0;
  int32_t editValuesEnd_ = 0;
  // A commit armed by ArmEditCommit: the used end the commit leaves.
  struct EditCommit {
    bool armed = false;
    int32_t heapEnd = 0;
  } editCommit_;
  std::vector<uint8_t> editBuffer_;
  int32_t editPosition_ = 0;
  int32_t pendingCount_ = 0;
  std::vector<uint8_t> keyBuffer_;
  int keyFieldsInUse_ = 0;
  // Packet edit: a change was posted to the page in the edit buffer.
  bool packetChanged_ = false;
  int32_t packetRecord_ = 0;  // the record whose change was posted last
  // Appending: the page whose image opens the edit buffer.
  int32_t appendFirstPage_ = 0;
  // Where EditRecord last found a record in the edit buffer.
  struct EditPlace {
    int32_t position = -1;
    bool appending = false;
    int32_t firstPage = 0;
    size_t at = 0;
  } editPlace_;
  // A packet append stores its records a batch of pages at a time, so that
  // pages past the chain are written once, as it grows, and a batch is
  // counted by one control write.
  static constexpr size_t kPacketBytes = 256u << 10;
  size_t packetBytes_ = kPacketBytes;

  TODatabase& database_;
  bool fromFile_;
  int32_t index_;
  TUdbTableDescriptor description_;
  TUdbRecordLayout layout_{0, 0};
  std::vector<size_t> fieldOffsets_;
  int32_t scratchOffset_ = 0;
  TUdbControlPage control_;
  TUdbControlPage backup_;  // work buffer for the second copy
  OpenedControlCopy lastPrimary_, lastBackup_;
  int32_t lockDepth_ = 0;
  // Levels of the lock taken by operations under way (LockLevel scopes):
  // the other levels are held by an edit or by a caller.
  int32_t operationDepth_ = 0;
  // A write or flush of this handle failed since it last loaded: what it
  // holds in memory may not be what the file holds.
  bool stale_ = false;
  // The primary control copy was written and the backup's write failed.
  bool backupBehind_ = false;
  bool controlLoaded_ = false;
  bool buffersReady_ = false;
  bool replaying_ = false;
  bool replayLogged_ = true;     // whether the replay under way logs itself
  bool pageListBehind_ = false;  // the block lists fewer pages than the chain has
  std::array<TUdbChainPages, 2> pageLists_;
  std::array<CacheSlot, kCacheSlots> cache_;
  int lastSlot_ = 0;
  std::unordered_map<uint64_t, RememberedPage> pageMemory_;
  uint32_t pageGeneration_ = 0;
  uint32_t viewGeneration_ = 0;
  uint64_t controlGeneration_ = 0;
  std::vector<uint8_t> sealed_;   // the scrambled image a safe write writes
  std::vector<uint8_t> stored_;   // a page as stored, before it is opened
  std::vector<uint8_t> checked_;  // pages as stored, read to be compared
};

template <class Operation>
int32_t TOTable::UnderLock(Operation&& operation) {
  LockLevel level(*this);
  if (const int32_t locked = level.Take(); locked != 0) return locked;
  const int32_t result = operation();
  const int32_t released = level.Release();
  return result != 0 ? result : released;
}

template <class Read>
int32_t TOTable::ReadOneVersion(Read&& read, bool mayWait) {
  // Within a read already under way without the lock, this one is part of
  // it: the copy vouches for both at its end.
  if (unlocked_) return read(true);
  // Counted from the first try that does not succeed.
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  const auto patient = [&giveUp] {
    const auto now = std::chrono::steady_clock::now();
    if (!giveUp) giveUp = now + kUnlockedPatience;
    return now < *giveUp;
  };
  while (lockDepth_ == 0) {
    const TUdbAdoption adoption = AdoptPostedState();
    if (adoption == TUdbAdoption::kLockNeeded) break;
    if (adoption == TUdbAdoption::kBusy) {
      // A caller that may not wait gives up at once: it is not to spin
      // for another handle's operation either.
      if (!mayWait || !patient()) break;
      std::this_thread::yield();
      continue;
    }
    const uint64_t adopted = controlGeneration_;
    UnlockedRead& work = unlockedWork_;
    work.Reset();
    unlocked_ = &work;
    int32_t result = kNotHeld;
    try {
      result = read(true);
    } catch (...) {
      unlocked_ = nullptr;
      throw;
    }
    unlocked_ = nullptr;
    // Pages held were current for the adopted state already; what came
    // from the file is of it only when its control copy is still there.
    if (result != kNotHeld && !work.readFile) return result;
    const bool vouched = result != kNotHeld && ControlStillHolds(adopted);
    KeepUnlockedRead(work, vouched);
    if (vouched) return result;
    if (result == kNotHeld || !patient()) break;
  }
  if (!mayWait && lockDepth_ == 0) return kNotHeld;
  return UnderLock([&] { return read(false); });
}

}  // namespace qx
