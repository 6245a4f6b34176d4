// Test support: the file layer's other process (the fileenv_probe program),
// holding one file through the default environment while a test looks on.
// Each call answers the errno of the probe's call, 0 for success.
// Header-only; used by tests only.
#pragma once

#include <cstdint>
#include <string>

#include "ChildProcess.h"

namespace qx::testing {

class FileProbe {
 public:
  explicit FileProbe(const std::string& path) : child_({FILEENV_PROBE, path}, Conversation()) {}

  int Open(uint16_t mode) { return Ask("open " + std::to_string(mode)); }
  int Lock(int64_t offset) { return Ask("lock " + std::to_string(offset)); }
  int Unlock(int64_t offset) { return Ask("unlock " + std::to_string(offset)); }
  int Close() { return Ask("close"); }

 private:
  static ChildOptions Conversation() {
    ChildOptions options;
    options.pipeStdin = true;
    return options;
  }
  // -1 when the probe answered nothing (it ended).
  int Ask(const std::string& command) {
    const std::string answer = child_.Ask(command);
    return answer.empty() ? -1 : std::stoi(answer);
  }

  Child child_;
};

}  // namespace qx::testing
