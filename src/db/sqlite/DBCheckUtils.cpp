/*
 * Loads the external check library once per process and keeps the addresses of its entries in one
 * process-wide record. LoadCheckLibrary loads under a mutex, while the lookups read atomics
 * without that lock. So once loading has finished, any thread may call the lookups.
 */
#include "db/sqlite/DBCheckUtils.h"

#include <atomic>
#include <mutex>

#include "platform/processes/DynamicLibrary.h"

namespace qx {

namespace {

struct TCheckLibrary {
  std::mutex lock;
  std::atomic<HMODULE> module{nullptr};
  std::atomic<void*> checkDataBase{nullptr};
  std::atomic<TCheckDatabaseByHandle> checkByHandle{nullptr};
  std::atomic<void*> doneDll{nullptr};
};

TCheckLibrary& Library() {
  // Allocated once and never deleted, so the record is never destroyed while the process shuts
  // down.
  static TCheckLibrary* library = new TCheckLibrary;  // lives until the process ends, as the library does
  return *library;
}

// The loader's text on one line, at most 255 characters.
std::string OneLine(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

bool LoadCheckLibrary(const std::string& path, std::string* error) {
  TCheckLibrary& library = Library();
  std::lock_guard guard(library.lock);
  // Once a library is loaded, every later call returns true, even for another path.
  if (library.module.load()) return true;
  if (path.empty() || path.front() != '/') {
    if (error) *error = "The check library is loaded by an absolute path only";
    return false;
  }
  TLibraryLoadError loadError;
  HMODULE module = LoadLibrary(path, &loadError);
  if (!module) {
    // Only the loader's detail text is passed on, trimmed by OneLine.
    if (error) *error = OneLine(loadError.detail);
    return false;
  }
  library.checkDataBase.store(GetProcAddress(module, "CheckDataBase"));
  library.checkByHandle.store(
      reinterpret_cast<TCheckDatabaseByHandle>(GetProcAddress(module, "CheckDatabaseByHandle")));
  library.doneDll.store(GetProcAddress(module, "DONEDLL"));
  // The module is stored after the entries, so a thread that finds it set also finds the entries
  // bound.
  library.module.store(module);
  return true;
}

bool IsCheckLibraryLoaded() {
  return Library().module.load() != nullptr;
}

TCheckDatabaseByHandle CheckDatabaseByHandleEntry() {
  return Library().checkByHandle.load();
}

}  // namespace qx
