// Dynamic libraries loaded at run time by file name, as the system loads the
// maker's libraries, SQLite and the check library.
//
// A name without a folder is looked up beside the program first, then by the
// system's search; a name with a folder is loaded as it is. Libraries are
// opened with RTLD_NOW | RTLD_LOCAL, so every entry point they need must
// resolve at load time and their symbols stay their own. Safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

using HMODULE = void*;

// Why a load failed: the nearest Win32 code (126 module not found, 193 not a
// loadable library, 127 an entry point it needs is missing, otherwise the
// errno value) and the loader's own text.
struct TLibraryLoadError {
  int32_t code = 0;
  std::string detail;
};

// The loaded library, or null with `error` (when given) filled in.
HMODULE LoadLibrary(const std::string& fileName, TLibraryLoadError* error = nullptr);
// The exported entry point `name`, or null when the library has none.
void* GetProcAddress(HMODULE module, const char* name);
void FreeLibrary(HMODULE module);

}  // namespace qx
