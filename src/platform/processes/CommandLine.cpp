/*
 * Keeps the process's arguments in one function-local vector whose item 0 is the program as
 * invoked. InitCommandLine fills it, SetCommandLineArgs replaces the arguments but keeps item 0,
 * and the other functions read it. ParamStr(0) does not use item 0 and asks ProgramPath instead.
 */
#include "CommandLine.h"

#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {
// Item 0 is the program as invoked; the rest are the arguments.
std::vector<std::string>& Items() {
  static std::vector<std::string> items;
  return items;
}
}  // namespace

void InitCommandLine(int argc, const char* const* argv) {
  Items().assign(argv, argv + argc);
  // With argc 0 an empty item 0 is added, so ParamCount gives 0 and indexing from 1 stays valid.
  if (Items().empty()) Items().emplace_back();
}

void SetCommandLineArgs(std::vector<std::string> args) {
  std::string program = Items().empty() ? std::string() : Items()[0];
  Items() = std::move(args);
  // The program item is saved before the assignment replaces the vector, then put back in front.
  Items().insert(Items().begin(), std::move(program));
}

int ParamCount() { return Items().empty() ? 0 : static_cast<int>(Items().size()) - 1; }

std::string ParamStr(int index) {
  if (index == 0) return ProgramPath();
  if (index < 0 || index > ParamCount()) return std::string();
  return Items()[static_cast<size_t>(index)];
}

std::string CmdLine() {
  std::string line;
  for (size_t i = 0; i < Items().size(); ++i) {
    const std::string& item = Items()[i];
    if (i > 0) line += ' ';
    const bool quote = item.empty() || item.find_first_of(" \t") != std::string::npos;
    // For example, the item a b becomes "a b".
    line += quote ? '"' + item + '"' : item;
  }
  return line;
}

bool FindCmdLineSwitch(std::string_view name) {
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string& item = Items()[static_cast<size_t>(i)];
    // Items of one character are skipped, so a lone "-" or "/" is no switch. For example,
    // "-Verbose" matches "verbose".
    if (item.size() > 1 && (item[0] == '-' || item[0] == '/') && SameText(std::string_view(item).substr(1), name))
      return true;
  }
  return false;
}

}  // namespace qx
