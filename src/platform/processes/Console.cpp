/*
 * Makes sure descriptors 0 to 2 are open and writes to standard output while ignoring failures.
 * SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE instead of ending the process.
 * stdOutOpen records whether standard output was open before PrepareStandardHandles filled it with
 * /dev/null, so StdOutOK stays false in that case.
 */
#include "Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qx {
namespace {
bool stdOutOpen = true;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
}  // namespace

void PrepareStandardHandles() {
  signal(SIGPIPE, SIG_IGN);
  stdOutOpen = IsOpen(STDOUT_FILENO);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (IsOpen(fd)) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = open("/dev/null", O_RDWR);
    // When open already returned this number, there is nothing to move.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Both the state at startup and the current descriptor must show standard output open.
bool StdOutOK() { return stdOutOpen && IsOpen(STDOUT_FILENO); }

void WriteStdOut(std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the text without a report.
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qx
