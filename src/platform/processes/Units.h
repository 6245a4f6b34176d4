// Unit start-up and shut-down.
//
// No library does work in a global constructor or destructor. A unit with
// start-up or shut-down work exports a `UnitEntry`; the program lists its
// units in one ordered table, dependencies first. `UnitRunner` starts them in
// order and finishes the started ones in reverse order.
#pragma once

#include <cstddef>
#include <span>

namespace qx {

struct UnitEntry {
  const char* name;
  void (*init)();  // may be null
  void (*fini)();  // may be null; must not raise
};

class UnitRunner {
 public:
  // Starts every unit in order. When a start-up raises, the units already
  // started are finished in reverse order and the exception goes on.
  explicit UnitRunner(std::span<const UnitEntry> units);
  UnitRunner(const UnitRunner&) = delete;
  UnitRunner& operator=(const UnitRunner&) = delete;
  // Finishes the started units, if `Finalize` has not.
  ~UnitRunner();

  // Finishes the started units in reverse order; later calls do nothing.
  void Finalize();

 private:
  std::span<const UnitEntry> units_;
  size_t started_ = 0;
};

// The program's start-up: starts the units, or, when one of them raises, ends
// the process as the run time does for an unhandled start-up exception:
// the line "Runtime error 217 at XXXXXXXX" (the raise address) on standard
// output and exit code 217. Returns the runner that finishes them at the end.
UnitRunner& StartUnitsOrHalt(std::span<const UnitEntry> units);

}  // namespace qx
