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

UdbCoderPtr NewDefaultUdbCoder() {
  if (plainStorage) return std::make_unique<TUdbNullCoder>();
  return std::make_unique<TUdbScrambler>();
}

void ApplyUdbPassword(UdbCoderPtr& coder, std::string_view password) {
  if (password == kUdbPlainFormatPassword) {
    coder = std::make_unique<TUdbNullCoder>();
    return;
  }
  coder->SetKey(password);
}

const UnitEntry UdbCoderUnit = {"UdbCoder", InitUdbCoder, nullptr};

}  // namespace qx
