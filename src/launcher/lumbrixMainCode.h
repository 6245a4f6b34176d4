// The launcher's main code: turns the command line into the converter's
// parameter list, starts the converter, relays its output lines to the
// logger and returns its exit code.
//
// Parameter list items (item i is command-line argument i + 1):
//   0 passed on; 1 the file to convert; 2 a second file; 3 the parent process
//   id ("0"); 4 the operation ("load"); 5 the converter's path
//   ("sql\Ferrolink.exe"); 6 and on passed on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Exceptions.h"

namespace qx {

QX_DECLARE_EXCEPTION(EQXPluginLumbrix, Exception);

class TQXPluginLumbrix {
 public:
  using ParamList = std::vector<std::string>;

  static constexpr int kMinParamCount = 3;
  static constexpr const char* kDefaultConverter = "sql\\Ferrolink.exe";

  TQXPluginLumbrix() = delete;

  // With no list: builds one from the command line and logs the program's
  // version. Runs the whole file, logs "Job is done", returns the exit code.
  static int32_t Run(ParamList* params);

  // Appends the command-line arguments, checks and completes the list.
  // Raises EQXPluginLumbrix for too few arguments or a missing converter.
  static void ParseParams(ParamList& params);

  static int32_t RunFullFile(const ParamList& params);

  // Starts the converter for `fileName` (item 1 of its list) and, when
  // `extra` is not empty, the operation `extra` (item 4).
  static int32_t RunConverter(std::string_view mode, const std::string& fileName, const std::string& extra,
                              const ParamList& params);

  static void Log(uint8_t level, std::string_view format, ArrayOfConst args = {});

  // The runner's line callback: the lines of one block of the converter's
  // output are logged as they are, written together.
  static void OutputLines(std::span<const std::string_view> lines);
};

}  // namespace qx
