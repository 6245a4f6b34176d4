// The mechanism both SQLite bindings share: a library loaded at run time by a
// file name that is a setting, and one cell per entry point, bound on the
// entry's first call.
//
// Each binding (the plain library, unit `SQLite3`, and the encrypting one,
// unit `CSQLite3`) is one object with its own module and cells, so both
// libraries live side by side in one process; they are loaded RTLD_LOCAL, so
// their identical symbols never meet. An entry is called like the library
// function it names: `SQLite3().sqlite3_open(name, &db)`.
//
// Thread-safety: any thread may make any call. Loading is serialised; an
// entry's cell is published atomically, so two threads binding one entry at
// once both store the same address. The library stays loaded until the
// process ends.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "platform/processes/DynamicLibrary.h"
#include "sqlite/SQLite3Entries.h"

namespace qx {

// Index of every entry point of either binding.
enum class TSQLite3Entry : uint16_t {
#define QX_SQLITE3_INDEX(name) name,
  QX_SQLITE3_ENTRIES(QX_SQLITE3_INDEX, QX_SQLITE3_INDEX)
#undef QX_SQLITE3_INDEX
      Count
};

class TSQLite3Library {
 public:
  TSQLite3Library(const TSQLite3Library&) = delete;
  TSQLite3Library& operator=(const TSQLite3Library&) = delete;
  virtual ~TSQLite3Library() = default;

  // The file name loaded on the first call; a name without a folder is
  // looked up beside the program first. REQUIRES: the library is not loaded
  // yet (a later change is kept but loads nothing).
  void SetFileName(std::string fileName);
  std::string FileName() const;
  bool Loaded() const { return module_.load(std::memory_order_acquire) != nullptr; }

  // The bound address of `entry`, binding it first. Raises Exception
  // "Library %s not loaded. Windows error %d." (file name, the nearest Win32
  // code; the loader's own text goes to the log) when the library does not
  // load, which leaves it unloaded so that the next call tries again, and
  // "The procedure entry point %s could not be located in the dynamic
  // library %s." (entry, file name) when the library lacks the entry.
  template <class Fn>
  Fn Bound(TSQLite3Entry entry) const {
    void* address = cells_[static_cast<size_t>(entry)].load(std::memory_order_acquire);
    if (!address) [[unlikely]]
      address = Bind(entry);
    return reinterpret_cast<Fn>(address);
  }

 protected:
  explicit TSQLite3Library(std::string defaultFileName) : fileName_(std::move(defaultFileName)) {}

 private:
  void* Bind(TSQLite3Entry entry) const;
  HMODULE Module() const;

  mutable std::mutex loadLock_;
  std::string fileName_;
  mutable std::atomic<HMODULE> module_{nullptr};
  mutable std::atomic<void*> cells_[static_cast<size_t>(TSQLite3Entry::Count)] = {};
};

#define QX_SQLITE3_CALL(name)                                                           \
  template <class... A>                                                                 \
  auto name(A&&... a) const {                                                           \
    return Bound<decltype(&::name)>(TSQLite3Entry::name)(std::forward<A>(a)...);        \
  }
#define QX_SQLITE3_NONE(name)

// The entries the plain binding declares; the encrypting one has them too.
class TSQLite3Binding : public TSQLite3Library {
 public:
  QX_SQLITE3_ENTRIES(QX_SQLITE3_CALL, QX_SQLITE3_NONE)

 protected:
  friend TSQLite3Binding& SQLite3();
  using TSQLite3Library::TSQLite3Library;
};

// The encrypting binding: the plain entries and eight more.
class TCSQLite3Binding final : public TSQLite3Binding {
 public:
  QX_SQLITE3_ENTRIES(QX_SQLITE3_NONE, QX_SQLITE3_CALL)

 private:
  friend TCSQLite3Binding& CSQLite3();
  using TSQLite3Binding::TSQLite3Binding;
};

#undef QX_SQLITE3_CALL
#undef QX_SQLITE3_NONE

}  // namespace qx
