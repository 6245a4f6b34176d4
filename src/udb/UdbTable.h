// One table of a UDB database: its description, its nested byte lock and its
// control page.
//
// A `TOTable` is owned by its `TODatabase`. It is either described before
// the file is created (`AddField` builds its field list) or built from the
// header of an open file. Taking the outermost level of its lock takes the
// table's lock byte (0x7C00 + index) and loads the control page from the
// file; every table operation runs under that lock.
//
// Used by one thread at a time, like its database.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "UdbLow.h"
#include "UdbPages.h"

namespace qx {

class TODatabase;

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
  bool FromFile() const { return fromFile_; }
  const TUdbTableDescriptor& Description() const { return description_; }
  uint16_t RecordSize() const { return static_cast<uint16_t>(UdbRecordSize(description_)); }
  // (P - 6) div record size; 0 while the table has no fields.
  int32_t RecordsPerPage() const;

  // Appends a field to a table described before creation: 6 for a table of
  // a file, 9 for a type above 8, 10 when it has 255 fields, 11 when the
  // record would not fit the largest page. The page size grows, in steps of
  // 512 up to 0xFE00, until a record and a page's header fit; names longer
  // than 32 characters are cut.
  int32_t AddField(std::string_view name, uint8_t type, uint16_t declaredSize);

  // Takes one level of the table lock. The outermost level takes the lock
  // byte (waiting while another handle holds it) and loads the control page;
  // when that load fails the byte is released and nothing is held.
  int32_t Lock();
  // Releases one level; the outermost releases the lock byte (0 or 17).
  // Nothing at depth 0.
  int32_t Unlock();
  int32_t LockDepth() const { return lockDepth_; }

  // Loads the control page (a lock and an unlock) unless it was loaded
  // before.
  int32_t EnsureLoaded();
  bool ControlLoaded() const { return controlLoaded_; }

  // The control page as last loaded, unscrambled.
  TUdbControlPage& Control() { return control_; }
  // Writes both copies of the control page, the primary first; the backup
  // only when the primary was written. 0 or 16.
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

 private:
  int64_t ControlOffset() const { return UdbControlPageOffset(static_cast<size_t>(index_)); }
  int64_t BackupOffset() const { return int64_t{scratchOffset_} + description_.pageSize; }

  int32_t LoadControlPage();
  int32_t ReadControlCopies();
  // Runs `operation` under one level of the table lock; its code, else the
  // unlock's.
  template <class Operation>
  int32_t UnderLock(Operation&& operation);

  TODatabase& database_;
  bool fromFile_;
  int32_t index_;
  TUdbTableDescriptor description_;
  int32_t scratchOffset_ = 0;
  TUdbControlPage control_;
  TUdbControlPage backup_;  // work buffer for the second copy
  int32_t lockDepth_ = 0;
  bool controlLoaded_ = false;
};

}  // namespace qx
