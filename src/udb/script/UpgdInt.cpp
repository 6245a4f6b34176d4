/*
 * Implements the UDB console over one process-wide state, guarded by a recursive mutex, that holds
 * the hook, the streams, the kind of the last message and the error keys already shown.
 * ConsoleMessage hands the message to the hook when one is installed. Otherwise it writes by kind,
 * skips repeated errors and reads prompt answers from the input stream.
 */
#include "UpgdInt.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/text/Format.h"
#include "platform/classes/StringList.h"

namespace qx {

namespace {

struct ConsoleState {
  // Recursive: a hook may show a message of its own.
  std::recursive_mutex lock;
  TUdbConsoleHook hook;
  int32_t previousKind = 0;
  TStringList shownErrors;  // letter case ignored
  std::istream* input = &std::cin;
  std::ostream* output = &std::cout;
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

}  // namespace

TUdbConsoleHook SetConsoleHook(TUdbConsoleHook hook) {
  ConsoleState& state = State();
  const std::lock_guard guard(state.lock);
  return std::exchange(state.hook, std::move(hook));
}

void SetConsoleStreams(std::istream& input, std::ostream& output) {
  ConsoleState& state = State();
  const std::lock_guard guard(state.lock);
  state.input = &input;
  state.output = &output;
}

void ConsoleMessage(int32_t kind, std::string_view format, ArrayOfConst args, std::string& answer,
                    std::string_view context) {
  ConsoleState& state = State();
  const std::lock_guard guard(state.lock);
  // Cleared first so that a hook, or an answer read from the console, never sees text left from an
  // earlier call.
  answer.clear();
  if (state.hook) {
    state.hook(kind, format, args, answer);
    // Returns before previousKind is set, so hook messages never decide the line break below.
    return;
  }
  const std::string text = Format(format, args);
  std::ostream& out = *state.output;
  switch (kind) {
    case udbMsgInfo:
    case udbMsgResult:
      out << text << '\n' << std::flush;
      break;
    case udbMsgPrompt:
      out << text << std::flush;
      std::getline(*state.input, answer);
      break;
    case udbMsgPending:
      out << text << std::flush;
      break;
    case udbMsgError:
    case udbMsgFatal: {
      const std::string key = std::string(context) + text;
      if (kind == udbMsgError && state.shownErrors.IndexOf(key) >= 0) return;
      if (kind == udbMsgError) state.shownErrors.Add(key);
      // A prompt or pending text has no line end yet, so the error would otherwise continue on
      // that line.
      if (state.previousKind == udbMsgPrompt || state.previousKind == udbMsgPending) out << '\n';
      out << text << '\n' << std::flush;
      // A fatal message ends the process once its line is flushed; the lock and the state are
      // never released.
      if (kind == udbMsgFatal) std::exit(EXIT_SUCCESS);
      break;
    }
    default:
      break;
  }
  state.previousKind = kind;
}

}  // namespace qx
