// Fuzz target: the UDB creation script. Any text must make a UDB file that
// opens again, or be refused through the console hook, the engine's codes or
// its assertions for impossible descriptions, never crashing, looping or
// touching memory outside its buffers.
//
// Each input is kept cheap: the file is made in memory (/dev/shm where there
// is one), each run's creation replaces the last one's file, and the
// sanitizer's quarantine of freed memory is kept to what many inputs free
// (FuzzQuarantine.h).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "FuzzQuarantine.h"
#include "platform/classes/Assert.h"
#include "udb/script/CreatInt.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"

namespace {

// In memory where the system offers a folder for it; removed at exit (the
// name is never destroyed, so that it outlives the exit handlers).
const std::string& Folder() {
  static const std::string* const folder = [] {
    const std::string parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* path = new std::string(parent + "/udb_script_fuzz." + std::to_string(getpid()));
    std::filesystem::create_directories(*path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return path;
  }();
  return *folder;
}

class ScriptLines : public qx::TStringList {
 public:
  // The input's lines, after `prefix` lines when given.
  ScriptLines(const uint8_t* data, size_t size, std::initializer_list<const char*> prefix = {}) {
    for (const char* line : prefix) Add(line);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
      const size_t end = text.find('\n');
      Add(std::string(text.substr(0, end)));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
  }
};

// Runs one script; a file it reports as made must open again.
void Run(const ScriptLines& lines) {
  const std::string path = Folder() + "/script.udb";
  int32_t result = -1;
  try {
    result = qx::CreateDatabaseFromScript(
        lines, 0, path, "fuzz", "",
        [](int32_t kind, std::string_view, qx::ArrayOfConst, std::string& answer) {
          if (kind == qx::udbMsgPrompt) answer = "N";
        });
  } catch (const qx::EAssertionFailed&) {
    // Descriptions the engine refuses outright: a table twice, a table
    // without fields, more than a header holds.
  }
  if (result == qx::udbOk) {
    qx::TODatabase database;
    database.SetFileName(path);
    database.SetPassword("fuzz");
    if (database.Open() != qx::udbOk) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(ScriptLines(data, size));
  // Behind a header and a table line the input's field lines count.
  Run(ScriptLines(data, size, {"fuzz.db, fuzz", "T, 1, 4096", "1, ID, L, 4"}));
  return 0;
}
