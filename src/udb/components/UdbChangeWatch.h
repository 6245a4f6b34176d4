// Tells, without a system call, whether a table of an open UDB file may
// have been changed since the watch last looked, so that a reader that
// follows the table's change counter record by record takes the table's
// state anew only when something was written.
//
// Every change to a table writes its control page, the primary copy first,
// and all writes happen under the table's byte lock. The watch keeps a view
// of the primary copy in the file the database has open (mapped through its
// handle, never by the file's name, which may name another file by now: a
// relative name after a change of folder, a copy renamed over it) and its
// bytes as they were when the control page was loaded (under that lock, or
// adopted from the copy by a read without it): while the view still shows
// those bytes, no handle of any process has written the control page since,
// and what the table object holds is current. A view that differs (a write
// done or under way) sends the reader to take the table's state anew.
//
// In the modes where no other handle may write (deny write, exclusive),
// and in any mode while this handle holds the table's lock, the table
// object's control page is current: the watch then asks whether the table
// object took another state (TOTable::ControlGeneration), as every change
// of this handle's makes it do; never the change counter, which a writer
// may set back to a value the watch saw.
//
// Used by one thread at a time, like the database.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "udb/storage/UdbPages.h"
#include "platform/files/MappedFile.h"

namespace qx {

class TODatabase;
class TOTable;

class TUdbChangeWatch {
 public:
  // Watches table `index` of the open `database`. Without a view of the
  // file (it cannot be mapped, or was cut short under the view and has not
  // reached the control page again at a Seen since) the watch answers that
  // the table may have changed, every time.
  TUdbChangeWatch(TODatabase& database, int32_t index);
  TUdbChangeWatch(const TUdbChangeWatch&) = delete;
  TUdbChangeWatch& operator=(const TUdbChangeWatch&) = delete;

  // False only when the table is as it was at the last Seen.
  bool MayHaveChanged() const;
  // Records the table as its object holds it now. REQUIRES: the control
  // page was just loaded, under the lock or adopted by a read without it;
  // a copy written since then does not vouch for it (the next look answers
  // that the table may have changed).
  void Seen();

 private:
  TODatabase& database_;
  TOTable& table_;
  bool ownerOnlyWriter_;  // deny-write or exclusive: no other handle writes
  std::unique_ptr<MappedFileRange> view_;
  bool viewLostToCut_ = false;  // a view met a cut; none mapped since
  std::array<uint8_t, TUdbControlPage::kSize> seen_{};
  bool viewSeen_ = false;     // seen_ vouches for the table as last Seen
  uint64_t seenControl_ = 0;  // the table's ControlGeneration at the last Seen
  bool controlSeen_ = false;
};

}  // namespace qx
