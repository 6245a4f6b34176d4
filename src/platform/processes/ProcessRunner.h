// The process runner: starts a program, hands every line it prints (standard
// output and standard error merged) to a callback on the calling thread, and
// returns its exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Splits a byte stream into lines the way the runner delivers them:
// - a line ends at the first CR when no LF follows it directly, otherwise at
//   the first LF; a CR that is the last byte received so far waits for more;
// - a line ended by such a lone CR is dropped (a progress line overwritten in
//   place), any other is delivered without the CR and LF characters at its end;
// - at the end, a non-empty rest is delivered unless its last byte is a CR.
// The lines and their order do not depend on how the bytes are cut into
// pieces; only how they are grouped into calls of the handler does.
class LineSplitter {
 public:
  // Receives the lines in order, those completed by one piece in one call.
  // The views hold no CR or LF and are valid during the call only.
  using LinesHandler = std::function<void(std::span<const std::string_view> lines)>;
  explicit LineSplitter(LinesHandler onLines) : onLines_(std::move(onLines)) {}

  // Hands the lines this piece completes, if any, to the handler in one call.
  void Feed(std::string_view bytes);
  // Delivers the rest; call once, after the last Feed.
  void Finish();

 private:
  LinesHandler onLines_;
  std::vector<std::string_view> lines_;  // of the current call, kept for its capacity
  // Bytes received and not yet delivered or dropped start at lineStart_; the
  // search for the next line break goes on at scanFrom_, so that every byte
  // is looked at once however the bytes are cut.
  std::string pending_;
  size_t lineStart_ = 0;
  size_t scanFrom_ = 0;
};

struct ProcessResult {
  // The program's exit code; 128 + the signal when a signal ended it;
  // 0xFFFFFFFF when it could not be started or its status not collected.
  uint32_t exitCode = 0;
  // 0 when the output ended normally (end of file on the pipe); otherwise the
  // errno of the step that failed (creating the pipe, starting the program,
  // reading the output, collecting the exit status).
  int lastError = 0;
};

// Gives SIGCHLD its default disposition. A parent that ignores it passes that
// on through exec, and while it is ignored the system reaps our children
// itself, so that no exit status can be collected. Call once at program
// start, before any thread runs.
void RestoreChildSignalDefault();

// Starts argv[0] with the arguments argv[1..] exactly as given (no shell, no
// quoting), the caller's environment, current folder and standard input; its
// standard output and error go to one pipe, read in pieces of up to 64 KB.
// The lines of each piece go to `onLines` on this thread, in one call, while
// the program runs. The run ends when the program ends, even when a process
// it left behind still holds the pipe: what the pipe holds then is read, and
// the rest delivered. When `onLines` raises, the program is killed and reaped
// and the exception goes on to the caller.
ProcessResult ExecuteProcess(const std::vector<std::string>& argv, const LineSplitter::LinesHandler& onLines);

}  // namespace qx
