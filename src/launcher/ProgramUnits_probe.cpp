// The program's unit table in a probe program, for the start-up and
// shut-down tests:
//   names     prints the units' names, one a line, in start-up order;
//   start     starts every unit, prints "started", what the units registered
//             ("driver NAME", "copier NAME"), finishes them and prints
//             "finished" and the number of threads left;
//   start --codes
//             as start, and after the copiers, for each unit that set the
//             error library's treatment of codes, a line per kind of setting
//             in the order the unit made them: "codes UNIT raise|ignore|clear
//             CODE...", as the error-library stand-in recorded the calls
//             (only the stand-in keeps that record);
//   fail K    makes the start-up of unit K raise; every unit's shut-down
//             prints "fini NAME" before it runs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ProgramUnits.h"
#include "db/qxDataBaseIntf.h"
#include "foundation/errors/errorsLib.h"
#include "platform/processes/CommandLine.h"
#include "platform/processes/Console.h"
#include "platform/classes/Exceptions.h"
#include "standins/halvex32/Halvex32Control.h"

namespace {

using qx::UnitEntry;

// Units past this many cannot be wrapped; the tests see the count.
constexpr size_t kMaxUnits = 64;

// What the wrapped units do besides their own work.
size_t failAt = kMaxUnits;
bool printFinis = false;
bool noteCodes = false;

// The error library's code settings per unit, read from the stand-in's
// record of the calls that changed its state.
class CodeSettings {
 public:
  // Takes the settings recorded since the last call as those of `unit`.
  void NoteSince(const std::string& unit) {
    if (!qx::ErrorsLibraryHandle()) return;  // not loaded yet: nothing set
    const std::vector<std::string> calls = Lines(qx::testing::Halvex32Control().Trace());
    std::vector<std::pair<std::string, std::string>> kinds;  // kind, codes
    for (size_t i = seen_; i < calls.size(); ++i) {
      std::string kind, code;
      if (!Parse(calls[i], kind, code)) continue;
      auto found = std::find_if(kinds.begin(), kinds.end(), [&kind](const auto& k) { return k.first == kind; });
      if (found == kinds.end()) found = kinds.insert(kinds.end(), {kind, ""});
      found->second += " " + code;
    }
    seen_ = calls.size();
    for (const auto& [kind, codes] : kinds) lines_.push_back("codes " + unit + " " + kind + codes + "\n");
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  // "ExceptError(110)" gives raise and 110; other calls are not settings.
  static bool Parse(const std::string& call, std::string& kind, std::string& code) {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"ExceptError(", "raise"}, {"IgnoreError(", "ignore"}, {"ClearErrorSpecials(", "clear"}};
    for (const auto& [prefix, name] : kKinds) {
      if (!call.starts_with(prefix) || !call.ends_with(")")) continue;
      kind = name;
      code = call.substr(std::string_view(prefix).size(), call.size() - std::string_view(prefix).size() - 1);
      return true;
    }
    return false;
  }

  size_t seen_ = 0;
  std::vector<std::string> lines_;
};

CodeSettings codeSettings;

template <size_t I>
void WrappedInit() {
  if (I == failAt) throw qx::Exception("start-up of unit %d fails", {static_cast<int32_t>(I)});
  if (const auto init = qx::ProgramUnits()[I].init) init();
  if (noteCodes) codeSettings.NoteSince(qx::ProgramUnits()[I].name);
}

template <size_t I>
void WrappedFini() {
  if (printFinis) qx::WriteStdOut(std::string("fini ") + qx::ProgramUnits()[I].name + "\n");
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

// The program's table with every unit wrapped; empty when it has more units
// than can be wrapped.
std::span<const UnitEntry> WrappedUnits() {
  static const std::vector<UnitEntry> units =
      qx::ProgramUnits().size() > kMaxUnits ? std::vector<UnitEntry>() : Wrapped(std::make_index_sequence<kMaxUnits>());
  return units;
}

int Start(bool codes) {
  noteCodes = codes;
  qx::UnitRunner& units = qx::StartUnitsOrHalt(codes ? WrappedUnits() : qx::ProgramUnits());
  qx::WriteStdOut("started\n");
  for (const auto& driver : qx::RegisteredDrivers()) qx::WriteStdOut("driver " + driver.first + "\n");
  for (const auto& copier : qx::RegisteredCopiers()) qx::WriteStdOut("copier " + copier.first + "\n");
  for (const std::string& line : codeSettings.Lines()) qx::WriteStdOut(line);
  units.Finalize();
  qx::WriteStdOut("finished\nthreads " + std::to_string(ThreadCount()) + "\n");
  return 0;
}

int Fail(size_t index) {
  if (WrappedUnits().empty()) return 3;
  failAt = index;
  printFinis = true;
  qx::StartUnitsOrHalt(WrappedUnits()).Finalize();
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
  if (mode == "start" && argc <= 3) {
    const std::string flag = argc > 2 ? argv[2] : "";
    if (flag.empty() || flag == "--codes") return Start(flag == "--codes");
  }
  if (mode == "fail" && argc > 2) return Fail(std::strtoul(argv[2], nullptr, 10));
  return 2;
}
