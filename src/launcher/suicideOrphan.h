// The parent-process watcher: ends this whole process at once, with a fixed
// exit code, as soon as the watched process has gone.
//
// Ending the process this way runs no shut-down and writes nothing; whatever
// was started from here (the converter) goes on running.
#pragma once

#include <cstdint>

#include "platform/classes/Interfaced.h"

namespace qx {

class ISuicideOrphan : public virtual IInterface {
 public:
  // Starts watching `processId` and returns this same watcher. An id of 0,
  // or one that names no process that can be opened, starts nothing.
  virtual Ref<ISuicideOrphan> Watch(int32_t processId) = 0;
};

// A new watcher that will end the process with `exitCode`. Releasing its last
// reference stops its thread and waits for it.
Ref<ISuicideOrphan> CreateSuicideOrphan(int32_t exitCode);

}  // namespace qx
