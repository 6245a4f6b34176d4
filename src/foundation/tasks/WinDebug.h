// Thread names for debuggers: the name shows in gdb, /proc and top.
// Safe from any thread.
#pragma once

#include <pthread.h>

#include <string_view>

namespace qx {

// Names `thread` (cut to the 15 bytes the kernel keeps). Failures are
// ignored: the name is a debugging aid.
void SetThreadNameForDebugger(pthread_t thread, std::string_view name);

}  // namespace qx
