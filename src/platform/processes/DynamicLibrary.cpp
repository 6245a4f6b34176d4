/*
 * Loads shared libraries with dlopen and turns a failure's loader text into the nearest Win32
 * code. A bare name is tried beside the running program first, and otherwise handed to dlopen's
 * own search. GetProcAddress and FreeLibrary pass through to dlsym and dlclose, and do nothing
 * with a null module.
 */
#include "DynamicLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <string_view>

#include "platform/files/Files.h"
#include "platform/files/Paths.h"

namespace qx {

namespace {

// The loader's texts that name a Win32 failure, first match wins.
struct TLoadFailureKind {
  std::string_view text;
  int32_t code;
};
constexpr TLoadFailureKind kLoadFailureKinds[] = {
    {"No such file", 126},   {"undefined symbol", 127}, {"invalid ELF header", 193}, {"wrong ELF class", 193},
    {"file too short", 193}, {"not a dynamic", 193},    {"ELF file", 193},
};

// Table order decides: the first text found anywhere in the detail wins. With no match, the saved
// errno is used, or 126 when errno was zero. For example, "...: invalid ELF header" gives 193.
int32_t Win32CodeFor(std::string_view detail, int savedErrno) {
  for (const TLoadFailureKind& kind : kLoadFailureKinds)
    if (detail.find(kind.text) != std::string_view::npos) return kind.code;
  return savedErrno != 0 ? savedErrno : 126;
}

}  // namespace

HMODULE LoadLibrary(const std::string& fileName, TLibraryLoadError* error) {
  std::string path = fileName;
  if (fileName.find('/') == std::string::npos) {
    const std::string beside = ExtractFilePath(ProgramPath()) + fileName;
    if (FileExists(beside)) path = beside;
  }
  // Cleared so that a value left by an earlier call is not reported as this failure's errno.
  errno = 0;
  HMODULE module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module && error) {
    // Saved before dlerror runs, since that call may change errno.
    const int savedErrno = errno;
    const char* text = dlerror();
    error->detail = text ? text : "";
    error->code = Win32CodeFor(error->detail, savedErrno);
  }
  return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
  return module ? dlsym(module, name) : nullptr;
}

void FreeLibrary(HMODULE module) {
  if (module) dlclose(module);
}

}  // namespace qx
