#include "TestMode.h"

#include <unistd.h>

#include "platform/processes/CommandLine.h"
#include "platform/text/DateTime.h"
#include "platform/files/Files.h"
#include "platform/files/IniFiles.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"
#include "smplLogs.h"

namespace qx {
namespace {

constexpr const char* kSection = "LUMBRIXCONF";

// Copies the input file named by argument `index` into the run folder under
// its own name, never over an existing file; failures are ignored.
void CopyInputFile(int index, const std::string& runFolder) {
  const std::string source = ToSystemPath(ParamStr(index));
  CopyFile(source, runFolder + ExtractFileName(source), true);
}

}  // namespace

void InitTestMode() {
  const std::string program = ProgramPath();
  std::string testPath;
  {
    const TIniFile ini(ChangeFileExt(program, ".ini"));
    if (ini.ReadInteger(kSection, "TESTMODE", 0) == 0) return;
    testPath = ini.ReadString(kSection, "TESTPATH", ChangeFileExt(program, "") + "Files");
  }
  const std::string runFolder = IncludeTrailingPathDelimiter(ToSystemPath(testPath)) +
                                FormatDateTime("YYYYMMDDHHNNSS", Now()) + "_" + IntToStr(getpid()) + PathDelim;
  ForceDirectories(runFolder);  // a folder that cannot be made fails the open below
  TSimpleLogger::Open(runFolder + ChangeFileExt(ExtractFileName(program), ".log"), true);
  TSimpleLogger::Log(1, "commandLine = '%s'", {CmdLine()});
  if (ParamCount() > 1) CopyInputFile(2, runFolder);
  if (ParamCount() > 2) CopyInputFile(3, runFolder);
}

}  // namespace qx
