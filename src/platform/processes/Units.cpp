/*
 * Runs the unit table's start-up and shut-down hooks: the runner counts how many units have
 * started, so finishing walks back over exactly those, and the start-up entry keeps one runner in
 * a function-local static and turns any start-up exception into a halt with code 217.
 */
#include "Units.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "Console.h"
#include "platform/classes/Exceptions.h"

namespace qx {

UnitRunner::UnitRunner(std::span<const UnitEntry> units) : units_(units) {
  try {
    // started_ advances only after an init returns, so when unit k raises, started_ is k and
    // Finalize finishes units k-1 down to 0, not the one that failed.
    for (; started_ < units_.size(); ++started_)
      if (units_[started_].init) units_[started_].init();
  } catch (...) {
    Finalize();
    throw;
  }
}

UnitRunner::~UnitRunner() { Finalize(); }

void UnitRunner::Finalize() {
  // Decrementing before each fini leaves started_ at 0, so a later Finalize, or the destructor,
  // does nothing.
  while (started_ > 0) {
    const UnitEntry& unit = units_[--started_];
    if (!unit.fini) continue;
    try {
      unit.fini();
    } catch (...) {
      // A shut-down failure must not keep the other units from finishing.
    }
  }
}

namespace {
[[noreturn]] void RuntimeErrorAt(int code, const void* address) {
  char line[64];
  std::snprintf(line, sizeof line, "Runtime error %d at %08X\n", code,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu));
  WriteStdOut(line);
  // _Exit ends the process at once, running no atexit handlers or static destructors.
  std::_Exit(code);
}
}  // namespace

UnitRunner& StartUnitsOrHalt(std::span<const UnitEntry> units) {
  // A static, so the runner lasts until normal exit, when its destructor finishes any units
  // Finalize has not.
  static std::optional<UnitRunner> runner;
  try {
    // When the constructor raises, its own catch has already finished the started units, so only
    // the halt is left.
    runner.emplace(units);
  } catch (const Exception& e) {
    RuntimeErrorAt(217, e.ExceptAddr());
  } catch (...) {
    RuntimeErrorAt(217, nullptr);
  }
  return *runner;
}

}  // namespace qx
