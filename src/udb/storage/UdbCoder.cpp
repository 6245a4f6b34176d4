/*
 * Picks the coder for new databases from a switch read once at start-up. It also gives the
 * page-run operations a default that works one page at a time, and routes a password either to
 * replacing the coder or to keying it.
 */
#include "UdbCoder.h"

#include "UdbScrambler.h"
#include "platform/processes/CommandLine.h"

namespace qx {
namespace {

// Set by the unit's start-up from the process's command line.
bool plainStorage = false;

void InitUdbCoder() {
  plainStorage = FindCmdLineSwitch("aqtime");
}

}  // namespace

void UdbCoder::ScramblePages(std::span<uint8_t> pages, size_t pageSize) const {
  // Only whole pages are visited: 1100 bytes at a page size of 512 give two pages, and the last 76
  // bytes are not touched.
  for (size_t at = 0; at + pageSize <= pages.size(); at += pageSize) Scramble(pages.subspan(at, pageSize), 0);
}

void UdbCoder::UnscramblePages(std::span<uint8_t> pages, size_t pageSize) const {
  for (size_t at = 0; at + pageSize <= pages.size(); at += pageSize) Unscramble(pages.subspan(at, pageSize), 0);
}

UdbCoderPtr NewDefaultUdbCoder() {
  if (plainStorage) return std::make_unique<TUdbNullCoder>();
  return std::make_unique<TUdbScrambler>();
}

void ApplyUdbPassword(UdbCoderPtr& coder, std::string_view password) {
  // The comparison is exact, so any difference in case or an extra blank keys the scrambler
  // instead.
  if (password == kUdbPlainFormatPassword) {
    coder = std::make_unique<TUdbNullCoder>();
    return;
  }
  coder->SetKey(password);
}

const UnitEntry UdbCoderUnit = {"UdbCoder", InitUdbCoder, nullptr};

}  // namespace qx
