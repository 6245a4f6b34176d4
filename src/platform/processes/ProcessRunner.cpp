#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/FileDescriptor.h"

extern char** environ;

namespace qx {

namespace {

// Finds the line breaks (CR or LF) of a text in order. Each kind is searched
// for where its last search left off, so that every byte is looked at once
// per kind, with memchr's speed.
class LineBreakFinder {
 public:
  LineBreakFinder(std::string_view text, size_t from) : text_(text), cr_(Find('\r', from)), lf_(Find('\n', from)) {}

  // The first CR or LF at or after `from`, or the text's size when there is
  // none. REQUIRES: `from` never less than in the previous call.
  size_t Next(size_t from) {
    if (cr_ < from) cr_ = Find('\r', from);
    if (lf_ < from) lf_ = Find('\n', from);
    return std::min(cr_, lf_);
  }

 private:
  size_t Find(char c, size_t from) const {
    const void* hit = std::memchr(text_.data() + from, c, text_.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text_.data()) : text_.size();
  }

  const std::string_view text_;
  size_t cr_;
  size_t lf_;
};

}  // namespace

void LineSplitter::Feed(std::string_view bytes) {
  // Lines already handed out leave the buffer only now, never while the
  // handler may still see them.
  pending_.erase(0, lineStart_);
  scanFrom_ -= lineStart_;
  lineStart_ = 0;
  pending_.append(bytes);
  const std::string_view text(pending_);
  lines_.clear();
  LineBreakFinder breaks(text, scanFrom_);
  for (;;) {
    const size_t at = breaks.Next(scanFrom_);
    if (at == text.size()) {
      scanFrom_ = text.size();
      break;
    }
    if (text[at] == '\r' && at + 1 == text.size()) {
      scanFrom_ = at;  // its LF may still come
      break;
    }
    const bool crlf = text[at] == '\r' && text[at + 1] == '\n';
    const bool overwritten = text[at] == '\r' && !crlf;
    if (!overwritten) lines_.push_back(text.substr(lineStart_, at - lineStart_));
    lineStart_ = scanFrom_ = at + (crlf ? 2 : 1);
  }
  // Consumed before they are delivered, so that a handler that raises leaves
  // the splitter consistent.
  if (!lines_.empty()) onLines_(lines_);
}

void LineSplitter::Finish() {
  const std::string_view rest = std::string_view(pending_).substr(lineStart_);
  lineStart_ = scanFrom_ = pending_.size();
  lines_.clear();
  // The rest holds no line break but, perhaps, a CR as its last byte.
  if (!rest.empty() && rest.back() != '\r') lines_.push_back(rest);
  if (!lines_.empty()) onLines_(lines_);
}

namespace {

constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

// The output is read in large pieces: every line that a piece completes then
// reaches the handler in one call, which can write them all at once.
constexpr size_t kReadSize = 64 * 1024;

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

// Waits for the program's end and collects its status; 0 or the errno of
// the failure (ECHILD when the system reaped it for us).
int Reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    result.exitCode = kNoExitCode;
    return errno;
  }
  result.exitCode = ExitCodeOf(status);
  return 0;
}

// Spawns argv with both output streams on `pipeWrite`; returns 0 or errno.
int Spawn(const std::vector<std::string>& argv, int pipeWrite, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeWrite, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeWrite, STDERR_FILENO);
  // The child starts with the default SIGPIPE disposition, whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The read end of the output pipe (non-blocking), feeding the splitter.
class OutputReader {
 public:
  OutputReader(int fd, LineSplitter& splitter) : fd_(fd), splitter_(splitter), buffer_(kReadSize) {}

  int fd() const { return fd_; }

  // Reads one piece if there is one. Returns false at the end of the output
  // (end of file, or a read error kept in `error`).
  bool ReadPiece(int& error) {
    const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      splitter_.Feed(std::string_view(buffer_.data(), static_cast<size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) error = errno;
    return false;
  }

  // Feeds what the pipe holds now and stops: a process the program left
  // behind may hold the pipe open, and write to it, for ever. Returns 0 or
  // the errno of a failure.
  int Drain() {
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) return errno;
    while (waiting > 0) {
      const ssize_t n = read(fd_, buffer_.data(), std::min(buffer_.size(), static_cast<size_t>(waiting)));
      if (n > 0) {
        splitter_.Feed(std::string_view(buffer_.data(), static_cast<size_t>(n)));
        waiting -= static_cast<int>(n);
      } else if (n == 0 || errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        return errno;
      }
    }
    return 0;
  }

 private:
  const int fd_;
  LineSplitter& splitter_;
  std::vector<char> buffer_;
};

// Relays the output until the program itself ends (its process descriptor
// turns readable), however long the pipe stays open. Returns 0 or the errno
// of a failed read or wait.
int RelayWhileRunning(int process, OutputReader& output) {
  pollfd fds[2] = {{process, POLLIN, 0}, {-1, POLLIN, 0}};
  bool outputOpen = true;
  int error = 0;
  for (;;) {
    fds[1].fd = outputOpen ? output.fd() : -1;  // a negative descriptor is skipped
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[0].revents != 0) return error;
    if (fds[1].revents != 0) outputOpen = output.ReadPiece(error);
  }
}

}  // namespace

void RestoreChildSignalDefault() { signal(SIGCHLD, SIG_DFL); }

ProcessResult ExecuteProcess(const std::vector<std::string>& argv, const LineSplitter::LinesHandler& onLines) {
  ProcessResult result;
  if (argv.empty()) {
    result.exitCode = kNoExitCode;
    result.lastError = ENOENT;
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.lastError = errno;
    result.exitCode = static_cast<uint32_t>(errno);
    return result;
  }
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  // Our end only: the program's end stays blocking, as programs expect.
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  pid_t pid = 0;
  if (const int rc = Spawn(argv, writeEnd.get(), pid); rc != 0) {
    result.exitCode = kNoExitCode;
    result.lastError = rc;
    return result;
  }
  writeEnd.reset();  // the child's copies are the only writers now

  const FileDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    // Unwatchable: ended and reaped by the system already (ESRCH), or we
    // lack a descriptor; then it is ended, so that nothing runs unattended.
    result.lastError = errno;
    if (errno != ESRCH) kill(pid, SIGKILL);
    ProcessResult ignored;
    Reap(pid, ignored);
    result.exitCode = kNoExitCode;
    return result;
  }

  LineSplitter splitter(onLines);
  OutputReader output(readEnd.get(), splitter);
  bool reaped = false;
  try {
    const int relayError = RelayWhileRunning(process.get(), output);
    const int reapError = Reap(pid, result);
    reaped = true;
    const int drainError = output.Drain();
    for (const int error : {relayError, reapError, drainError})
      if (result.lastError == 0) result.lastError = error;
    splitter.Finish();
  } catch (...) {
    // A reaped id may already belong to another process: kill only our own.
    if (!reaped) {
      kill(pid, SIGKILL);
      ProcessResult ignored;
      Reap(pid, ignored);
    }
    throw;
  }
  return result;
}

}  // namespace qx
