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
  explicit FileProbe(const std::string& path) : probe_({FILEENV_PROBE, path}) {}

  int Open(uint16_t mode) { return probe_.Ask("open " + std::to_string(mode)); }
  int Lock(int64_t offset) { return probe_.Ask("lock " + std::to_string(offset)); }
  int Unlock(int64_t offset) { return probe_.Ask("unlock " + std::to_string(offset)); }
  int Close() { return probe_.Ask("close"); }

 private:
  ProbeConversation probe_;
};

}  // namespace qx::testing
