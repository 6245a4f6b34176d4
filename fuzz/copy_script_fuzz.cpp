// Fuzz target: the table copier's copy script. Any text must parse, or be
// refused with EParseError leaving the script empty; a parsed script parses
// the same way again on Reset. Nothing may crash or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/udb/qxdbCopyScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::TCopyScript script;
  try {
    script.SetText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const qx::EParseError&) {
    if (script.Lines().Count() != 0 || !script.Tables().empty() || !script.Conditions().empty()) std::abort();
    return 0;
  }
  const size_t tables = script.Tables().size(), conditions = script.Conditions().size();
  script.Reset();
  if (script.Tables().size() != tables || script.Conditions().size() != conditions) std::abort();
  return 0;
}
