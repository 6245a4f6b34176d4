#include "smplLogs.h"

#include <memory>

#include "platform/Console.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace qx {
namespace {

constexpr const char* kTags[] = {" [DEBX] ", " [LOGX] ", " [PRGX] ", " [WRNX] ", " [ERRX] ", " [VERX] ", " [TXTX] "};
constexpr uint8_t kProgressLevel = 2;
constexpr uint8_t kErrorLevel = 4;

struct LoggerState {
  std::unique_ptr<TFileStream> file;
  std::string fileName;
  bool console = false;
};

LoggerState& State() {
  static LoggerState state;
  return state;
}

}  // namespace

std::string TSimpleLogger::FormatLine(uint8_t level, std::string_view format, ArrayOfConst args) {
  std::string text = args.empty() ? std::string(format) : Format(format, args);
  if (level < std::size(kTags)) return FormatDateTime("[HH:NN:SS]", Now()) + kTags[level] + text;
  return text;
}

void TSimpleLogger::Log(uint8_t level, std::string_view format, ArrayOfConst args) {
  const std::string line = FormatLine(level, format, args);
  LoggerState& state = State();
  if (state.console || level != kProgressLevel) WriteStdOut(line + "\n");
  if (state.file) {
    const std::string record = line + "\r\n";
    state.file->Write(record.data(), static_cast<int32_t>(record.size()));
    if (level == kErrorLevel) state.file->Flush();
  }
}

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
