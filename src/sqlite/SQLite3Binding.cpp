/*
 * Loads a binding's library when it is first needed and resolves entry points by name into the
 * per-entry cells declared in SQLite3Binding.h. Module uses double-checked locking: it tries an
 * acquire load without the lock, then checks again under loadLock_, so only one thread calls
 * LoadLibrary. Bind looks up the entry's name in kEntryNames and publishes the address, which
 * Bound then reads without the lock.
 */
#include "sqlite/SQLite3Binding.h"

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"

namespace qx {

namespace {

// Entry names in the same order as TSQLite3Entry, since both expand the one list. The
// static_assert ties the two counts together, so an enum index never runs past this array.
constexpr const char* kEntryNames[] = {
#define QX_SQLITE3_NAME(name) #name,
    QX_SQLITE3_ENTRIES(QX_SQLITE3_NAME, QX_SQLITE3_NAME)
#undef QX_SQLITE3_NAME
};
static_assert(std::size(kEntryNames) == static_cast<size_t>(TSQLite3Entry::Count));

}  // namespace

void TSQLite3Library::SetFileName(std::string fileName) {
  std::lock_guard guard(loadLock_);
  fileName_ = std::move(fileName);
}

std::string TSQLite3Library::FileName() const {
  std::lock_guard guard(loadLock_);
  return fileName_;
}

HMODULE TSQLite3Library::Module() const {
  if (HMODULE module = module_.load(std::memory_order_acquire)) return module;
  std::lock_guard guard(loadLock_);
  // Checked again under the lock: another thread may have finished loading while this one waited.
  if (HMODULE module = module_.load(std::memory_order_relaxed)) return module;
  TLibraryLoadError error;
  HMODULE module = LoadLibrary(fileName_, &error);
  if (!module) {
    try {
      LogString(0, fileName_ + ": " + error.detail);
    } catch (...) {
      // the load failure below is what the caller needs to see
    }
    throw Exception("Library %s not loaded. Windows error %d.", {fileName_, error.code});
  }
  // Stored only after a successful load, and released to pair with the acquire load at the top. A
  // failed load leaves module_ null, so the next call tries again.
  module_.store(module, std::memory_order_release);
  return module;
}

void* TSQLite3Library::Bind(TSQLite3Entry entry) const {
  const size_t index = static_cast<size_t>(entry);
  void* address = GetProcAddress(Module(), kEntryNames[index]);
  if (!address)
    throw Exception("The procedure entry point %s could not be located in the dynamic library %s.",
                    {kEntryNames[index], FileName()});
  // Two threads binding the same entry both store the address GetProcAddress gave them; the cell
  // is not locked.
  cells_[index].store(address, std::memory_order_release);
  return address;
}

}  // namespace qx
