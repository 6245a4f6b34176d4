// Test mode: when the ini file beside the program asks for it, each run gets
// a folder of its own below TESTPATH, named by its start time and process id,
// holding the run's log file and copies of the two input files.
//
// The ini file is the program's path with ".ini"; section "LUMBRIXCONF",
// keys "TESTMODE" (any non-zero integer switches it on) and "TESTPATH"
// (default: the program's path without extension followed by "Files").
#pragma once

namespace qx {

// Reads the ini file and, in test mode, creates the run folder, opens the
// logger on the log file and copies the input files named by arguments 2
// and 3 (a failed copy is ignored). Raises when the log file cannot be
// opened.
void InitTestMode();

}  // namespace qx
