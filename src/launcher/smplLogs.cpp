#include "smplLogs.h"

#include <memory>
#include <span>

#include "platform/processes/Console.h"
#include "platform/text/DateTime.h"
#include "platform/classes/Exceptions.h"
#include "platform/text/Format.h"
#include "platform/files/Streams.h"

namespace qx {
namespace {

constexpr const char* kTags[] = {" [DEBX] ", " [LOGX] ", " [PRGX] ", " [WRNX] ", " [ERRX] ", " [VERX] ", " [TXTX] "};
constexpr uint8_t kProgressLevel = 2;
constexpr uint8_t kErrorLevel = 4;

struct LoggerState {
  std::unique_ptr<TFileStream> file;
  std::string fileName;
  bool console = false;
  // The lines of one call as they go to standard output and to the file;
  // kept from call to call for their capacity.
  std::string consoleText;
  std::string fileText;
};

LoggerState& State() {
  static LoggerState state;
  return state;
}

// The time stamp and tag that open a line of this level; none from level 7.
std::string LinePrefix(uint8_t level) {
  if (level >= std::size(kTags)) return {};
  return FormatDateTime("[HH:NN:SS]", Now()) + kTags[level];
}

// Writes the finished texts as lines of one level: to standard output with a
// line end, to the open file with CR LF, each in one write.
void Emit(uint8_t level, std::span<const std::string_view> texts) {
  LoggerState& state = State();
  const bool toConsole = state.console || level != kProgressLevel;
  const bool toFile = state.file != nullptr;
  if (!toConsole && !toFile) return;
  const std::string prefix = LinePrefix(level);
  state.consoleText.clear();
  state.fileText.clear();
  for (const std::string_view text : texts) {
    if (toConsole) state.consoleText.append(prefix).append(text).push_back('\n');
    if (toFile) state.fileText.append(prefix).append(text).append("\r\n");
  }
  if (toConsole) WriteStdOut(state.consoleText);
  if (toFile) {
    state.file->Write(state.fileText.data(), static_cast<int32_t>(state.fileText.size()));
    if (level == kErrorLevel) state.file->Flush();
  }
}

}  // namespace

std::string TSimpleLogger::FormatLine(uint8_t level, std::string_view format, ArrayOfConst args) {
  return LinePrefix(level) + (args.empty() ? std::string(format) : Format(format, args));
}

void TSimpleLogger::Log(uint8_t level, std::string_view format, ArrayOfConst args) {
  const std::string formatted = args.empty() ? std::string() : Format(format, args);
  const std::string_view text = args.empty() ? format : std::string_view(formatted);
  Emit(level, {&text, 1});
}

void TSimpleLogger::LogLines(uint8_t level, std::span<const std::string_view> lines) { Emit(level, lines); }

void TSimpleLogger::Open(const std::string& fileName, bool consoleOutput) {
  LoggerState& state = State();
  state.fileName = fileName;
  state.console = consoleOutput && StdOutOK();
  try {
    TFileStream create(fileName, fmCreate);
  } catch (const Exception&) {
    // The open below reports why the file is unusable.
  }
  state.file = std::make_unique<TFileStream>(fileName, fmOpenWrite | fmShareDenyNone);
  Log(kProgressLevel, "Log file '%S' opened...", {fileName});
}

void TSimpleLogger::Close() {
  LoggerState& state = State();
  state.file.reset();
  state.fileName.clear();
}

const UnitEntry smplLogsUnit = {"smplLogs", nullptr, &TSimpleLogger::Close};

}  // namespace qx
