#include "UdbChangeWatch.h"

#include <algorithm>

#include "udb/storage/UdbDatabase.h"
#include "udb/storage/UdbLow.h"
#include "udb/storage/UdbTable.h"

namespace qx {
namespace {

// The checksum word at the start of a page is not part of the page's
// content as the table object keeps it.
constexpr size_t kContentFrom = 2;

}  // namespace

TUdbChangeWatch::TUdbChangeWatch(TODatabase& database, int32_t index)
    : database_(database),
      table_(*database.Table(index)),
      ownerOnlyWriter_(database.Mode() == udbModeDenyWrite || database.Mode() == udbModeExclusive) {
  // The file the database has open: its name may name another file by now
  // (a relative name after a change of folder, a copy renamed over it).
  if (!ownerOnlyWriter_)
    view_ = database.MapFileRange(UdbControlPageOffset(static_cast<size_t>(index)), TUdbControlPage::kSize);
}

bool TUdbChangeWatch::MayHaveChanged() const {
  if (ownerOnlyWriter_ || table_.LockDepth() > 0)
    return !controlSeen_ || !table_.ControlLoaded() || table_.ControlGeneration() != seenControl_;
  if (!viewSeen_) return true;
  const auto now = view_->Bytes();
  return !std::equal(now.begin(), now.end(), seen_.begin()) || view_->Truncated();
}

void TUdbChangeWatch::Seen() {
  controlSeen_ = viewSeen_ = false;
  if (!table_.ControlLoaded()) return;
  seenControl_ = table_.ControlGeneration();
  controlSeen_ = true;
  // A view that met the file cut short reads zeros from then on: the copy
  // is mapped anew, at each look until the file reaches it again.
  if (view_ && view_->Truncated()) viewLostToCut_ = true;
  if (viewLostToCut_) {
    view_ = database_.MapFileRange(UdbControlPageOffset(static_cast<size_t>(table_.Index())),
                                   TUdbControlPage::kSize);
    viewLostToCut_ = !view_;
  }
  if (!view_) return;
  const auto now = view_->Bytes();
  std::copy(now.begin(), now.end(), seen_.begin());
  // Only a copy that opens to the page the table holds vouches for it (the
  // load may have rebuilt the table's page from the backup).
  std::array<uint8_t, TUdbControlPage::kSize> opened = seen_;
  database_.Coder().Unscramble(opened, 0);
  const auto held = table_.Control().Bytes();
  viewSeen_ = !view_->Truncated() &&
              std::equal(opened.begin() + kContentFrom, opened.end(), held.begin() + kContentFrom);
}

}  // namespace qx
