/*
 * Turns the command line into the converter's parameter list, fills missing items with defaults,
 * runs the converter once on the whole file and returns its exit code. Run is the entry: with a
 * null list it calls ParseParams and logs the version, then RunFullFile hands item 1 to
 * RunConverter. RunConverter starts the process and relays each block of its output through
 * OutputLines to the logger. A process that cannot start raises instead of returning a code.
 */
#include "lumbrixMainCode.h"

#include "platform/processes/CommandLine.h"
#include "platform/files/FileVersion.h"
#include "platform/files/Files.h"
#include "platform/text/Format.h"
#include "platform/files/Paths.h"
#include "platform/processes/ProcessRunner.h"
#include "smplLogs.h"

namespace qx {
namespace {

constexpr size_t kParentIdItem = 3;
constexpr size_t kOperationItem = 4;
constexpr size_t kConverterItem = 5;
constexpr uint8_t kLogLevel = 1;
constexpr uint8_t kVersionLevel = 5;
constexpr uint8_t kConverterLineLevel = 7;

}  // namespace

void TQXPluginLumbrix::Log(uint8_t level, std::string_view format, ArrayOfConst args) {
  TSimpleLogger::Log(level, format, args);
}

void TQXPluginLumbrix::OutputLines(std::span<const std::string_view> lines) {
  TSimpleLogger::LogLines(kConverterLineLevel, lines);
}

void TQXPluginLumbrix::ParseParams(ParamList& params) {
  for (int i = 1; i <= ParamCount(); ++i) params.push_back(ParamStr(i));
  if (params.size() < kMinParamCount)
    throw EQXPluginLumbrix("Too low parameters count %d, need %d at least",
                           {static_cast<int32_t>(params.size()), kMinParamCount});
  // The appends run in order, so {a,f,s} grows to {a,f,s,0,load,sql\Ferrolink.exe}, and a
  // four-item list gets only the last two; items given but empty stay empty.
  if (params.size() == kParentIdItem) params.emplace_back("0");
  if (params.size() == kOperationItem) params.emplace_back("load");
  if (params.size() == kConverterItem) params.emplace_back(kDefaultConverter);
  // Only the converter item treats empty as missing; a folder fails the existence check.
  if (params[kConverterItem].empty()) params[kConverterItem] = kDefaultConverter;
  if (!FileExists(ToSystemPath(params[kConverterItem])))
    throw EQXPluginLumbrix("File component \"%s\" does not exist", {params[kConverterItem]});
}

int32_t TQXPluginLumbrix::Run(ParamList* params) {
  ParamList own;
  if (!params) {
    params = &own;
    ParseParams(own);
    Log(kVersionLevel, GetOwnVersionText());
  }
  const int32_t exitCode = RunFullFile(*params);
  Log(kLogLevel, "Job is done");
  return exitCode;
}

int32_t TQXPluginLumbrix::RunFullFile(const ParamList& params) {
  return RunConverter("full file", params[1], "", params);
}

int32_t TQXPluginLumbrix::RunConverter(std::string_view mode, const std::string& fileName, const std::string& extra,
                                       const ParamList& params) {
  Log(kLogLevel, "Call %s (%s), filename = %s", {params[kConverterItem], std::string(mode), fileName});
  ParamList items = params;
  items[1] = fileName;
  if (!extra.empty()) items[kOperationItem] = extra;

  // The converter gets its items as they are, each one argument, with its
  // own path first; no shell and no quoting stand between.
  std::vector<std::string> argv;
  argv.reserve(items.size() + 1);
  // The path in system form goes first as argv[0], then every item unchanged, so the converter
  // path arrives again as an ordinary argument.
  argv.push_back(ToSystemPath(items[kConverterItem]));
  argv.insert(argv.end(), items.begin(), items.end());
  const ProcessResult run = ExecuteProcess(argv, &TQXPluginLumbrix::OutputLines);
  // A non-zero lastError means the start itself failed; no Done line is logged then.
  if (run.lastError != 0)
    throw Exception("error code %d %s", {run.lastError, SysErrorMessage(run.lastError)});

  const std::string quotedConverter = Format("\"%s\"", {items[kConverterItem]});
  const auto exitCode = static_cast<int32_t>(run.exitCode);
  Log(kLogLevel, "Done %s: exitCode = %d", {quotedConverter, exitCode});
  return exitCode;
}

}  // namespace qx
