#include "UdbTable.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <utility>

#include "UdbBytes.h"
#include "UdbCodes.h"
#include "UdbDatabase.h"
#include "UdbFieldValues.h"
#include "UdbNotify.h"

namespace qx {
namespace {

constexpr uint16_t kDefaultPageSize = 4096;
constexpr uint16_t kChecksumFrom = 2;

std::string Cut(std::string_view name, size_t length) {
  return std::string(name.substr(0, length));
}

// Marks a restored control page leaves in its event: which copy was rebuilt.
constexpr int32_t kRestoredPrimary = 1;
constexpr int32_t kRestoredBackup = 2;
constexpr int32_t kResetBoth = 3;

}  // namespace

TOTable::TOTable(TODatabase& database, int32_t index, std::string_view name, uint8_t keyFieldCount,
                 uint16_t pageSize)
    : database_(database), fromFile_(false), index_(index) {
  description_.name = Cut(name, kUdbMaxTableName);
  description_.keyFieldCount = keyFieldCount;
  description_.pageSize = static_cast<uint16_t>(pageSize - pageSize % kUdbPageUnit);
  if (description_.pageSize == 0) description_.pageSize = kDefaultPageSize;
}

TOTable::TOTable(TODatabase& database, int32_t index, TUdbTableDescriptor description, int32_t scratchOffset)
    : database_(database),
      fromFile_(true),
      index_(index),
      description_(std::move(description)),
      scratchOffset_(scratchOffset) {
  UpdateLayout();
}

TOTable::~TOTable() {
  if ((editState_ & ~kEditKeys) != kEditNone) NotifyUdbEditEnd(*this, TUdbEditEnd::kClosed);
  if (lockDepth_ > 0) (void)database_.UnlockByte(UdbTableLockByte(static_cast<size_t>(index_)));
}

void TOTable::UpdateLayout() {
  fieldOffsets_.clear();
  for (size_t field = 0; field < description_.fields.size(); ++field)
    fieldOffsets_.push_back(UdbFieldOffset(description_, field));
  const uint32_t recordSize = UdbRecordSize(description_);
  layout_.recordSize = recordSize;
  layout_.perPage =
      recordSize == 0 ? 0 : static_cast<int32_t>(UdbRecordsPerPage(description_.pageSize, recordSize));
}
int32_t TOTable::AddField(std::string_view name, uint8_t type, uint16_t declaredSize) {
  if (fromFile_) return udbDatabaseOpen;
  if (type > kUdbLastFieldType) return udbIncorrectFieldType;
  if (description_.fields.size() >= kUdbMaxFields) return udbTooManyTablesOrFields;
  const uint16_t size = UdbStoredFieldSize(type, declaredSize);
  // A page must hold its header and at least one record.
  const uint32_t needed = UdbRecordSize(description_) + size + kUdbPageHeaderSize;
  uint16_t pageSize = description_.pageSize;
  if (pageSize < needed) {
    const uint32_t rounded = (needed + kUdbPageUnit - 1) / kUdbPageUnit * kUdbPageUnit;
    pageSize = static_cast<uint16_t>(std::min<uint32_t>(rounded, kUdbMaxPageSize));
  }
  // A refused field leaves the page size as it was.
  if (pageSize < needed) return udbTooLargeRecordSize;
  description_.pageSize = pageSize;
  description_.fields.push_back({Cut(name, kUdbMaxFieldName), type, size});
  UpdateLayout();
  return udbOk;
}

int32_t TOTable::Lock() {
  ++viewGeneration_;
  // After a failed write the next operation starts from what the file
  // holds, also under a level an edit or a caller holds: the byte is held,
  // so the file's state is loaded and its flags replayed as an outermost
  // lock does.
  const bool reload = ReloadsAfterFailedWrite();
  if (lockDepth_ == 0 || reload) {
    const int32_t byte = UdbTableLockByte(static_cast<size_t>(index_));
    const bool takesByte = lockDepth_ == 0;
    if (takesByte)
      if (const int32_t locked = database_.LockByte(byte); locked != udbOk) return locked;
    int32_t loaded = udbOk;
    try {
      loaded = reload ? LoadAgain() : LoadControlPage();
    } catch (...) {
      if (takesByte) (void)database_.UnlockByte(byte);
      throw;
    }
    if (loaded != udbOk) {
      if (takesByte) (void)database_.UnlockByte(byte);
      return loaded;
    }
  }
  ++lockDepth_;
  // Flags seen by an outermost lock belong to an operation that no longer
  // runs: another process died in it, or one of ours failed. Nothing may
  // read the table before it is finished or undone. An undo log loaded
  // under an edit's level is that edit's own.
  if (lockDepth_ == 1 || reload) {
    int32_t replayed = udbOk;
    try {
      replayed = ReplayWhatTheLoadFound(lockDepth_ == 1 || editState_ == kEditNone);
    } catch (...) {
      (void)Unlock();
      throw;
    }
    if (replayed != udbOk) {
      (void)Unlock();
      return replayed;
    }
  }
  return udbOk;
}

int32_t TOTable::LoadAgain() {
  ForgetWhatTheFileMayNotHold();
  // Until the load succeeds the next operation tries again.
  stale_ = true;
  const int32_t loaded = LoadControlPage();
  if (loaded == udbOk) stale_ = false;
  return loaded;
}

int32_t TOTable::ReplayWhatTheLoadFound(bool withEditUndo, bool ownCall) {
  if (replaying_ || (control_.Pending().flags == 0 && !(withEditUndo && HasEditUndo()))) return udbOk;
  replaying_ = true;
  replayLogged_ = !ownCall;
  int32_t replayed = udbOk;
  try {
    replayed = ReplayPending(withEditUndo);
  } catch (...) {
    replaying_ = false;
    throw;
  }
  replaying_ = false;
  return replayed;
}

int32_t TOTable::FinishDecidedChange(int32_t failed) {
  if (failed == udbOk || !stale_ || replaying_) return failed;
  // The file holds the change: every load finishes it. What can not be
  // finished now is left to this handle's next load.
  if (LoadAgain() != udbOk || ReplayWhatTheLoadFound(editState_ == kEditNone, true) != udbOk ||
      control_.Pending().flags != 0)
    stale_ = true;
  return udbOk;
}

int32_t TOTable::Unlock() {
  ++viewGeneration_;
  if (lockDepth_ == 0) return udbOk;
  if (lockDepth_ == 1) {
    // The level goes back whatever happens here: a block that can not be
    // written now stays behind for a later outermost unlock.
    try {
      (void)CatchUpPageList();
    } catch (const std::bad_alloc&) {
      pageListBehind_ = true;
    }
  }
  if (--lockDepth_ > 0) return udbOk;
  return database_.UnlockByte(UdbTableLockByte(static_cast<size_t>(index_)));
}

int32_t TOTable::EnsureLoaded() {
  if (controlLoaded_ && !stale_) return udbOk;
  // Adopted without the lock, the page-list block is read as of that
  // state; the lock loads it all itself.
  return ReadOneVersion([&](bool unlocked) -> int32_t {
    if (!unlocked || LoadPageListUnlocked(controlGeneration_)) return udbOk;
    return kNotHeld;
  });
}

int32_t TOTable::LoadAtOpen() {
  if (const int32_t loaded = EnsureLoaded(); loaded != udbOk) return loaded;
  // A state adopted without the lock was read from the primary alone: the
  // backup is looked at once, and a damaged, missing or different one is
  // the locked load's to restore. A handle that may not write leaves that
  // to the next writer.
  if (database_.Mode() == udbModeReadOnly || !lastPrimary_.valid || BackupHolds(lastPrimary_.stored))
    return udbOk;
  return UnderLock([] { return int32_t{udbOk}; });
}

bool TOTable::BackupHolds(const ControlImage& primary) {
  ControlImage backup;
  return database_.Read(BackupOffset(), backup) == udbOk && backup == primary;
}

void TOTable::ForgetWhatTheFileMayNotHold() {
  stale_ = false;
  controlLoaded_ = false;
  lastPrimary_.valid = false;
  lastBackup_.valid = false;
  pageLists_ = {};
  EmptyCache();
  ForgetPages();
  ++pageGeneration_;
  ++controlGeneration_;
}

int32_t TOTable::ReadPostedState(const std::function<int32_t()>& read) {
  return ReadOneVersion([&](bool) { return read(); });
}

bool TOTable::TryReadPostedState(const std::function<int32_t()>& read, int32_t& result) {
  if (lockDepth_ > 0 && control_.Pending().flags != 0) return false;
  result = ReadOneVersion([&](bool) { return read(); }, /*mayWait=*/false);
  return result != kNotHeld;
}

int32_t TOTable::LoadControlPage() {
  // Without writers beside this handle the page in memory stays current.
  const uint16_t mode = database_.Mode();
  if ((mode == udbModeDenyWrite || mode == udbModeExclusive) && controlLoaded_) return udbOk;
  MakeBuffers();
  // What the file's primary copy held when this handle last loaded or
  // wrote it: while it holds the same bytes, nothing was written since.
  const OpenedControlCopy known = lastPrimary_;
  const TUdbControlPage before = control_;
  if (const int32_t read = ReadControlCopies(); read != udbOk) {
    // A reset page starts the table over: nothing known of it stays.
    if (read == udbTableHeadCorrupted) {
      pageLists_ = {};
      EmptyCache();
      ForgetPages();
    }
    return read;
  }
  // Judged by the copy's bytes, not by its change counter, which a writer
  // may set back to a value this handle saw before: every control write
  // leaves other bytes (TUdbControlPage::CountWrite).
  const bool moved =
      !controlLoaded_ || !known.valid || !lastPrimary_.valid || known.stored != lastPrimary_.stored;
  if (moved) ForgetWhatAChangeMadeStale(controlLoaded_, before);
  // The offsets of pages we know stay theirs while no page was cut out of
  // the chain: the block is read only for pages we do not know yet.
  if (control_.Get(TUdbControlField::PageListOffset) > 0 && moved &&
      pageLists_[0].size() < static_cast<size_t>(PageCount(0)))
    LoadPageList();
  controlLoaded_ = true;
  return udbOk;
}

bool TOTable::LoadPageListUnlocked(uint64_t adopted) {
  const int32_t at = control_.Get(TUdbControlField::PageListOffset);
  if (at <= 0 || pageLists_[0].size() >= static_cast<size_t>(PageCount(0))) return true;
  // A block that does not read whole, or that is not of the state adopted,
  // is the locked load's to judge.
  std::vector<uint8_t> block(kUdbPageListSize);
  if (ReadBlock(at, block) != udbOk) return false;
  const auto offsets = DecodeUdbPageList(block, database_.Coder(), static_cast<uint16_t>(index_),
                                         PageCount(0), control_.Get(TUdbControlField::FirstPage0));
  if (!offsets || !ControlStillHolds(adopted)) return false;
  return pageLists_[0].size() >= offsets->size() || pageLists_[0].Assign(*offsets);
}

const MappedFileRange* TOTable::ControlView() {
  // A view that met the file cut short reads zeros from then on: the copy
  // is mapped anew, at each read until the file reaches it again (a file
  // still too short costs a look at its size). A file that could not be
  // mapped at the first read is not tried again.
  if (controlView_ && controlView_->Truncated()) controlViewLostToCut_ = true;
  if (!controlViewTried_ || controlViewLostToCut_) {
    controlViewTried_ = true;
    controlView_ = database_.MapFileRange(ControlOffset(), TUdbControlPage::kSize);
    controlViewLostToCut_ = controlViewLostToCut_ && !controlView_;
  }
  return controlView_.get();
}

TOTable::TUdbAdoption TOTable::AdoptPostedState() {
  // After a failed write of our own, only the file tells the state.
  if (stale_) {
    if (lockDepth_ != 0) return TUdbAdoption::kLockNeeded;
    ForgetWhatTheFileMayNotHold();
  }
  // Work of our own left unfinished (a failed operation) is for the lock's
  // replay.
  if (replaying_ || (controlLoaded_ && (control_.PendingFlags() != 0 || HasEditUndo())))
    return TUdbAdoption::kLockNeeded;
  // Without writers beside this handle the loaded page stays current.
  const uint16_t mode = database_.Mode();
  if (mode == udbModeDenyWrite || mode == udbModeExclusive)
    return controlLoaded_ ? TUdbAdoption::kAdopted : TUdbAdoption::kLockNeeded;
  const MappedFileRange* view = ControlView();
  if (!view) return TUdbAdoption::kLockNeeded;
  const std::span<const uint8_t> now = view->Bytes();
  // The loaded state, at rest, is still the posted one: one look at the
  // copy, and the reads that follow come after it.
  if (controlLoaded_ && lastPrimary_.valid && std::ranges::equal(now, lastPrimary_.stored)) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return TUdbAdoption::kAdopted;
  }
  // A copy being written may be seen torn: two looks that agree, and its
  // checksum, make a whole one. One that does not open is the lock's to
  // tell from a damaged one, and to restore.
  ControlImage seen;
  std::copy(now.begin(), now.end(), seen.begin());
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!std::ranges::equal(now, seen)) return TUdbAdoption::kBusy;
  // A view that met a cut reads zeros: only the lock can tell the state.
  if (view->Truncated()) return TUdbAdoption::kLockNeeded;
  TUdbControlPage page;
  const std::span<uint8_t> opened = page.Bytes();
  std::copy(seen.begin(), seen.end(), opened.begin());
  if (!OpenUdbPage(opened, database_.Coder())) return TUdbAdoption::kLockNeeded;
  if (page.PendingFlags() != 0 || page.Get(TUdbControlField::UndoNewest) != 0) return TUdbAdoption::kBusy;
  // The state the copy shows was posted: it becomes the loaded one as the
  // locked load makes it.
  MakeBuffers();
  const bool wasLoaded = controlLoaded_;
  const TUdbControlPage before = std::exchange(control_, page);
  lastPrimary_.stored = seen;
  std::copy(opened.begin(), opened.end(), lastPrimary_.opened.begin());
  lastPrimary_.valid = true;
  ForgetWhatAChangeMadeStale(wasLoaded, before);
  controlLoaded_ = true;
  return TUdbAdoption::kAdopted;
}

void TOTable::ForgetWhatAChangeMadeStale(bool wasLoaded, const TUdbControlPage& before) {
  // Another handle changed the table: the pages we hold are checked
  // against the file before they are used again.
  EmptyCache();
  ++pageGeneration_;
  ++controlGeneration_;
  if (!wasLoaded) return;
  // A chain that lost pages was repaired by another process: the offsets we
  // know past the cut no longer name its pages. A cut or a restored control
  // page is logged in the event ring, and a chain cut and then grown back
  // may count as many pages as before or more: an event logged since the
  // page we knew leaves no offset of either chain to be trusted.
  const bool logged = !control_.SameEvents(before);
  for (uint8_t chain = 0; chain < 2; ++chain)
    if (logged || PageCount(chain) < before.Get(PageCountField(chain))) {
      pageLists_[chain].Clear();
      ForgetPages();
    }
}

bool TOTable::ControlStillHolds(uint64_t adopted) {
  const uint16_t mode = database_.Mode();
  if (mode == udbModeDenyWrite || mode == udbModeExclusive) return true;
  // The state adopted is still the loaded one (nothing loaded or wrote the
  // control page since), so the copy's bytes as adopted are lastPrimary_'s.
  if (controlGeneration_ != adopted || !lastPrimary_.valid) return false;
  // The reads of the pages come before this look at the copy.
  std::atomic_thread_fence(std::memory_order_acquire);
  // The view the read began with: one that met a cut meanwhile vouches for
  // nothing, even where a view mapped anew would show the same bytes.
  const MappedFileRange* view = controlView_.get();
  return view && std::ranges::equal(view->Bytes(), lastPrimary_.stored) && !view->Truncated();
}

void TOTable::KeepUnlockedRead(UnlockedRead& work, bool vouched) {
  if (vouched)
    for (uint8_t chain = 0; chain < 2; ++chain)
      if (work.listed[chain] && work.lists[chain].size() > pageLists_[chain].size())
        pageLists_[chain] = std::move(work.lists[chain]);
  for (const UnlockedRead::Page& page : work.pages) {
    const auto chain = static_cast<uint8_t>(page.key >> 32);
    const auto index = static_cast<int32_t>(page.key & 0xFFFFFFFFu);
    // Unvouched, a page is only a candidate: its next read compares the
    // stored bytes and, when they are the same, does not unscramble again.
    // A page the memory holds current stays as it is.
    if (!vouched && !CurrentPage(chain, index).empty()) continue;
    const auto half = page.images.size() / 2;
    RememberPage(chain, index, std::span(page.images).first(half), std::span(page.images).last(half),
                 vouched);
  }
}

void TOTable::MakeBuffers() {
  if (buffersReady_) return;
  for (CacheSlot& slot : cache_) slot.bytes.assign(PageSize(), 0);
  buffersReady_ = true;
}

void TOTable::LoadPageList() {
  std::vector<uint8_t> block(kUdbPageListSize);
  std::optional<std::vector<int32_t>> offsets;
  if (ReadBlock(control_.Get(TUdbControlField::PageListOffset), block) == udbOk)
    offsets = DecodeUdbPageList(block, database_.Coder(), static_cast<uint16_t>(index_), PageCount(0),
                                control_.Get(TUdbControlField::FirstPage0));
  // A block not to be trusted is forgotten; the next control-page write
  // places a new one.
  if (!offsets) {
    control_.Set(TUdbControlField::PageListOffset, 0);
    return;
  }
  // A block that lists a page twice describes no chain.
  if (pageLists_[0].size() < offsets->size() && !pageLists_[0].Assign(*offsets))
    control_.Set(TUdbControlField::PageListOffset, 0);
}

int32_t TOTable::ReadControlCopies() {
  // What the file holds decides anew whether the backup is behind.
  backupBehind_ = false;
  // The page this load makes is what any load of these copies makes: a
  // write below that fails leaves nothing in memory unlike the file.
  const bool stale = stale_;
  const int32_t primary = ReadControlCopy(ControlOffset(), control_, lastPrimary_);
  const int32_t backup = ReadControlCopy(BackupOffset(), backup_, lastBackup_);
  if (primary == udbOk && backup == udbOk) {
    // Whole copies differ when a writer died between writing the primary
    // and the backup: the primary is the newer. The backup takes it before
    // anything else is written, as a write torn later would otherwise
    // bring back a page older than the scratch page and the data pages.
    // Only a restore of a damaged backup writes the backup first: a backup
    // one write ahead of the primary is that restore, whose event the
    // primary then takes.
    if (lastPrimary_.stored != lastBackup_.stored) {
      if (backup_.IsNextWriteOf(control_)) {
        control_ = backup_;
        (void)BringPrimaryInLine();
      } else {
        (void)BringBackupInLine();
      }
    }
    stale_ = stale;
    return udbOk;
  }
  if (primary == udbFileReadError || backup == udbFileReadError) return udbFileReadError;

  int32_t mark = kRestoredBackup;
  int32_t result = udbOk;
  if (primary != udbOk && backup != udbOk) {
    control_ = TUdbControlPage();
    mark = kResetBoth;
    result = udbTableHeadCorrupted;
  } else if (primary != udbOk) {
    control_ = backup_;
    mark = kRestoredPrimary;
  }
  // The mark is kept in the logged event only, so that the count of a
  // pending range operation survives for its replay.
  TUdbPendingState marked = control_.Pending();
  marked.count = mark;
  control_.LogEvent(kUdbEventControlRestored, marked);
  // A handle that may not write keeps the restored page in memory; the next
  // writer restores the file. The copy is written as it stands: its undo
  // log's stamp still tells whether a writer that knew nothing of the log
  // came after the log's own, which a stamp of ours would hide. The damaged
  // copy is written first, so that a crash tearing a write leaves one copy
  // whole; the whole one is then written too, to keep the event.
  (void)WriteCopiesAsTheyStand(primary != udbOk ? TUdbCopyOrder::kPrimaryFirst : TUdbCopyOrder::kBackupFirst);
  backupBehind_ = false;  // both copies were written anew, or are still to be restored
  stale_ = stale;
  return result;
}

int32_t TOTable::BringBackupInLine() {
  ++viewGeneration_;
  backupBehind_ = true;
  // The primary lands before the backup is touched, so that one of them is
  // always whole.
  if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
  if (const int32_t written = NoteWrite(database_.Write(BackupOffset(), lastPrimary_.stored));
      written != udbOk)
    return written;
  lastBackup_ = lastPrimary_;
  if (const int32_t flushed = Barrier(); flushed != udbOk) return flushed;
  backupBehind_ = false;
  return udbOk;
}

int32_t TOTable::BringPrimaryInLine() {
  ++viewGeneration_;
  if (const int32_t written = NoteWrite(database_.Write(ControlOffset(), lastBackup_.stored));
      written != udbOk)
    return written;
  lastPrimary_ = lastBackup_;
  return Barrier();
}

int32_t TOTable::WriteToFile(int64_t offset, std::span<const uint8_t> bytes) {
  if (backupBehind_ && lastPrimary_.valid)
    if (const int32_t caught = BringBackupInLine(); caught != udbOk) return caught;
  return NoteWrite(database_.Write(offset, bytes));
}

int32_t TOTable::ReadBlock(int64_t offset, std::span<uint8_t> block) {
  if (const int32_t read = ReadStored(offset, block); read != udbOk) return read;
  return OpenStored(offset, block);
}

int32_t TOTable::ReadStored(int64_t offset, std::span<uint8_t> block) {
  if (database_.Read(offset, block) == udbOk) return udbOk;
  const int64_t size = database_.FileSize();
  return size >= offset + static_cast<int64_t>(block.size()) ? udbFileReadError : udbPageCorrupted;
}

int32_t TOTable::OpenStored(int64_t offset, std::span<uint8_t> block) {
  const UdbCoder& coder = database_.Coder();
  if (OpenUdbPage(block, coder)) return udbOk;
  // A second read tells a block being rewritten by another process from a
  // damaged one.
  const uint16_t stored = GetUdbU16(block, 0);
  const uint16_t computed = coder.Checksum(block, kChecksumFrom);
  if (database_.Read(offset, block) != udbOk) return udbFileReadError;
  coder.Unscramble(block, 0);
  if (GetUdbU16(block, 0) != stored || coder.Checksum(block, kChecksumFrom) != computed)
    return udbFileReadError;
  return udbPageCorrupted;
}

int32_t TOTable::ReadControlCopy(int64_t offset, TUdbControlPage& page, OpenedControlCopy& last) {
  const std::span<uint8_t> block = page.Bytes();
  if (const int32_t read = ReadStored(offset, block); read != udbOk) return read;
  if (last.valid && std::equal(block.begin(), block.end(), last.stored.begin())) {
    std::copy(last.opened.begin(), last.opened.end(), block.begin());
    return udbOk;
  }
  std::copy(block.begin(), block.end(), last.stored.begin());
  const int32_t opened = OpenStored(offset, block);
  last.valid = opened == udbOk;
  if (last.valid) std::copy(block.begin(), block.end(), last.opened.begin());
  return opened;
}

int32_t TOTable::WriteControlPage() {
  if (control_.Get(TUdbControlField::PageListOffset) == 0 && pageLists_[0].size() > kPagesWithoutList) {
    // A long table gets its page list so that other processes need no walk.
    if (WritePageList() == udbOk) (void)NoteWrite(database_.Flush());
  }
  return WriteControlCopies();
}

int32_t TOTable::WriteControlCopies() {
  // An undo log belongs to the control page that names it: a writer that
  // knows nothing of it raises the counter and leaves this stamp behind.
  if (HasEditUndo())
    control_.Set(TUdbControlField::UndoCounter, control_.Get(TUdbControlField::ChangeCounter));
  return WriteCopiesAsTheyStand();
}

int32_t TOTable::WriteCopiesAsTheyStand(TUdbCopyOrder order) {
  ++viewGeneration_;
  ++controlGeneration_;
  const bool stale = stale_;
  // Before the primary is written again the backup must hold the page the
  // primary holds now.
  if (backupBehind_ && lastPrimary_.valid)
    if (const int32_t caught = BringBackupInLine(); caught != udbOk) return caught;
  control_.CountWrite();
  backup_ = control_;
  // Stamped, the page is what the image opens to.
  StampUdbPage(backup_.Bytes(), database_.Coder());
  const auto image = backup_.SealedImage(database_.Coder());
  // Against power loss each copy lands before the other is touched, so that
  // one of them is always whole.
  lastPrimary_.valid = false;
  lastBackup_.valid = false;
  const bool primaryFirst = order == TUdbCopyOrder::kPrimaryFirst;
  for (const int64_t at :
       {primaryFirst ? ControlOffset() : BackupOffset(), primaryFirst ? BackupOffset() : ControlOffset()}) {
    int32_t written = WriteToFile(at, image);
    const bool landed = written == udbOk;
    if (landed) {
      // The copy holds what this handle holds. The primary's next load that
      // finds these bytes knows that nobody wrote since, and a read may
      // trust the pages this write left current without taking the lock.
      // No load unscrambles the image again.
      OpenedControlCopy& last = at == ControlOffset() ? lastPrimary_ : lastBackup_;
      last.stored = image;
      std::ranges::copy(backup_.Bytes(), last.opened.begin());
      last.valid = true;
      written = Barrier();
    }
    if (written == udbOk) continue;
    // Once the primary holds the page, the file holds the change: every
    // load takes the primary as the newer copy, even where only its flush
    // failed. The backup is brought in line (after a flush) by the next
    // write of this handle, or the next load of any.
    if (primaryFirst && (at == BackupOffset() || landed)) {
      backupBehind_ = true;
      stale_ = stale;
      return udbOk;
    }
    return written;
  }
  return udbOk;
}

int32_t TOTable::GetChangeCounter(int32_t& counter) {
  return UnderLock([&] {
    counter = control_.Get(TUdbControlField::ChangeCounter);
    return int32_t{udbOk};
  });
}

int32_t TOTable::SetChangeCounter(int32_t counter) {
  return UnderLock([&] {
    control_.Set(TUdbControlField::ChangeCounter, counter);
    return WriteControlPage();
  });
}

int32_t TOTable::EmptyTable() {
  return UnderLock([&] {
    control_.Set(TUdbControlField::HeapEnd, 0);
    control_.Set(TUdbControlField::RecordCount, 0);
    control_.RaiseChangeCounter();
    return WriteControlPage();
  });
}

}  // namespace qx
