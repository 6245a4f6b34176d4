// The console of the UDB creation tools: messages, prompts and their
// answers. A caller without a console (the UDB driver) installs a hook that
// receives every message instead, to raise errors or answer prompts itself.
//
// The console's state (the hook, the kind of the last message, the error
// texts already shown) is one per process and locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/text/VarRec.h"

namespace qx {

// Message kinds.
enum : int32_t {
  udbMsgInfo = 1,     // a line
  udbMsgResult = 2,   // a line
  udbMsgPrompt = 3,   // text, then one line of answer is read
  udbMsgPending = 4,  // text without a line end
  udbMsgError = 6,    // a line; each distinct text once per process
  udbMsgFatal = 7,    // as an error, then the process ends
};

// Receives (kind, format, args, answer); the answer starts empty.
using TUdbConsoleHook =
    std::function<void(int32_t kind, std::string_view format, ArrayOfConst args, std::string& answer)>;

// Installs `hook` (empty: the console) and returns the one it replaces.
TUdbConsoleHook SetConsoleHook(TUdbConsoleHook hook);

// Shows the message `format` filled with `args`: through the hook when one
// is installed, else on the console by kind. Without a hook an error whose
// `context` + text was shown before is not shown again; a hook sees every
// error, so that it can raise on each one.
void ConsoleMessage(int32_t kind, std::string_view format, ArrayOfConst args, std::string& answer,
                    std::string_view context = {});

// The console's streams: standard input and output unless set (tests and
// hosts that redirect the console). Both must outlive their use.
void SetConsoleStreams(std::istream& input, std::ostream& output);

}  // namespace qx
