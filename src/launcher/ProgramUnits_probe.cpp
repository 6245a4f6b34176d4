// The program's unit table in a probe program, for the start-up and
// shut-down tests:
//   names     prints the units' names, one a line, in start-up order;
//   start     starts every unit, prints "started", what the units registered
//             ("driver NAME", "copier NAME"), finishes them and prints
//             "finished" and the number of threads left;
//   fail K    makes the start-up of unit K raise; every unit's shut-down
//             prints "fini NAME" before it runs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ProgramUnits.h"
#include "db/qxDataBaseIntf.h"
#include "platform/CommandLine.h"
#include "platform/Console.h"
#include "platform/Exceptions.h"

namespace {

using qx::UnitEntry;

// Units past this many cannot be wrapped; the tests see the count.
constexpr size_t kMaxUnits = 64;

size_t failAt = kMaxUnits;

template <size_t I>
void WrappedInit() {
  if (I == failAt) throw qx::Exception("start-up of unit %d fails", {static_cast<int32_t>(I)});
  if (const auto init = qx::ProgramUnits()[I].init) init();
}

template <size_t I>
void WrappedFini() {
  qx::WriteStdOut(std::string("fini ") + qx::ProgramUnits()[I].name + "\n");
  if (const auto fini = qx::ProgramUnits()[I].fini) fini();
}

// The program's units with their start-up and shut-down wrapped.
template <size_t... I>
std::vector<UnitEntry> Wrapped(std::index_sequence<I...>) {
  const std::span<const UnitEntry> units = qx::ProgramUnits();
  const UnitEntry all[] = {{units.size() > I ? units[I].name : "", &WrappedInit<I>, &WrappedFini<I>}...};
  return std::vector<UnitEntry>(all, all + units.size());
}

size_t ThreadCount() {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

int Start() {
  qx::UnitRunner& units = qx::StartUnitsOrHalt(qx::ProgramUnits());
  qx::WriteStdOut("started\n");
  for (const auto& driver : qx::RegisteredDrivers()) qx::WriteStdOut("driver " + driver.first + "\n");
  for (const auto& copier : qx::RegisteredCopiers()) qx::WriteStdOut("copier " + copier.first + "\n");
  units.Finalize();
  qx::WriteStdOut("finished\nthreads " + std::to_string(ThreadCount()) + "\n");
  return 0;
}

int Fail(size_t index) {
  if (qx::ProgramUnits().size() > kMaxUnits) return 3;
  failAt = index;
  static const std::vector<UnitEntry> units = Wrapped(std::make_index_sequence<kMaxUnits>());
  qx::StartUnitsOrHalt(units).Finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qx::InitCommandLine(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "names") {
    for (const UnitEntry& unit : qx::ProgramUnits()) qx::WriteStdOut(std::string(unit.name) + "\n");
    return 0;
  }
  if (mode == "start") return Start();
  if (mode == "fail" && argc > 2) return Fail(std::strtoul(argv[2], nullptr, 10));
  return 2;
}
