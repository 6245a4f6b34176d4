// The launcher's logger: every line to standard output, and in test mode also
// to the run's log file.
//
// Levels 0 to 6 get a "[HH:NN:SS]" time stamp and a tag; level 7 and above
// (the converter's own lines) are written as they come. Process-wide state, no
// lock: only the main thread logs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/processes/Units.h"
#include "platform/text/VarRec.h"

namespace qx {

class TSimpleLogger {
 public:
  TSimpleLogger() = delete;

  // Writes the line to standard output (level 2 only when the log was opened
  // for the console) and, when the log file is open, appends it with CR LF;
  // level-4 lines are flushed to disk before Log returns. Write errors are
  // ignored.
  static void Log(uint8_t level, std::string_view format, ArrayOfConst args = {});

  // Writes each of the lines as Log would with no arguments (at level 7 and
  // above: unchanged), all of them in one write per destination. The
  // converter's output goes this way, a block of lines at a time.
  static void LogLines(uint8_t level, std::span<const std::string_view> lines);

  // The finished line: the format is formatted only when arguments are
  // given, so a text with "%" and no arguments stays as it is.
  static std::string FormatLine(uint8_t level, std::string_view format, ArrayOfConst args = {});

  // Empties or creates the file, opens it for writing shared with every other
  // opener, and logs "Log file '<name>' opened..." at level 2.
  // REQUIRES: not open yet. Raises EFOpenError when the file cannot be opened.
  static void Open(const std::string& fileName, bool consoleOutput);

  // Closes the file and forgets its name (the unit's shut-down).
  static void Close();
};

extern const UnitEntry smplLogsUnit;

}  // namespace qx
