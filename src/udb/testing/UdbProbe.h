// Test support: the database object's other process (the udb_probe
// program), holding one UDB database while a test looks on. Each call
// answers the engine's result code of the probe's call; -1 when the probe
// answered nothing (it ended). Header-only; used by tests only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/testing/ChildProcess.h"

namespace qx::testing {

class UdbProbe {
 public:
  UdbProbe(const std::string& path, const std::string& password)
      : child_({UDB_PROBE, path, password}, Conversation()) {}

  int Open(uint16_t mode) { return Ask("open " + std::to_string(mode)); }
  int Lock(int32_t table) { return Ask("lock " + std::to_string(table)); }
  int Unlock(int32_t table) { return Ask("unlock " + std::to_string(table)); }
  int Close() { return Ask("close"); }

 private:
  static ChildOptions Conversation() {
    ChildOptions options;
    options.pipeStdin = true;
    return options;
  }
  int Ask(const std::string& command) {
    const std::string answer = child_.Ask(command);
    return answer.empty() ? -1 : std::stoi(answer);
  }

  Child child_;
};

}  // namespace qx::testing
