/*
 * Names a thread for debuggers after cutting the name to the 15 bytes pthread_setname_np accepts.
 */
#include "foundation/tasks/WinDebug.h"

#include <string>

namespace qx {

void SetThreadNameForDebugger(pthread_t thread, std::string_view name) {
  constexpr size_t kMaxName = 15;
  const std::string cut(name.substr(0, kMaxName));
  pthread_setname_np(thread, cut.c_str());
}

}  // namespace qx
