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
  UdbProbe(const std::string& path, const std::string& password) : probe_({UDB_PROBE, path, password}) {}

  int Open(uint16_t mode) { return probe_.Ask("open " + std::to_string(mode)); }
  int Lock(int32_t table) { return probe_.Ask("lock " + std::to_string(table)); }
  int Unlock(int32_t table) { return probe_.Ask("unlock " + std::to_string(table)); }
  int Close() { return probe_.Ask("close"); }

 private:
  ProbeConversation probe_;
};

}  // namespace qx::testing
