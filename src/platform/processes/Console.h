// Standard output as the system uses it: unbuffered writes whose failures are
// ignored, so that a line written before the process ends at once is never
// lost and a closed output never ends the program.
#pragma once

#include <string_view>

namespace qx {

// Called once at program start, before anything opens a file: ignores
// SIGPIPE, records whether standard output is usable, and puts /dev/null on
// closed standard descriptors so that no file opened later takes their
// numbers.
void PrepareStandardHandles();

// True when standard output was open at program start (the platform's test
// that the handle is valid and of a known file type).
bool StdOutOK();

// Writes all of `text` to standard output with write(2); errors are ignored.
void WriteStdOut(std::string_view text);

}  // namespace qx
