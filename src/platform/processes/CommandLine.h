// The process's command line, as the platform's ParamStr/ParamCount give it.
// `InitCommandLine` is called once by main before any unit starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx {

void InitCommandLine(int argc, const char* const* argv);
// Replaces the arguments (1..n), for tests of code that reads them.
void SetCommandLineArgs(std::vector<std::string> args);

int ParamCount();
// Argument `index` (1..ParamCount), the program's full path for 0, empty
// beyond the last.
std::string ParamStr(int index);

// The whole command line as one text: the items joined by blanks, an item
// that is empty or holds a blank or tab enclosed in double quotes, as a
// Windows command line shows it.
std::string CmdLine();

// True when an argument is the switch `name` with "-" or "/" in front,
// compared without regard to case.
bool FindCmdLineSwitch(std::string_view name);

}  // namespace qx
