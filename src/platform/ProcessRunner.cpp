#include "ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "FileDescriptor.h"

extern char** environ;

namespace qx {

void LineSplitter::DeliverStripped(std::string_view segment) {
  size_t n = segment.size();
  while (n > 0 && (segment[n - 1] == '\r' || segment[n - 1] == '\n')) --n;
  onLine_(std::string(segment.substr(0, n)));
}

void LineSplitter::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(start);
    size_t cr = rest.find('\r');
    if (cr == rest.size() - 1) cr = std::string_view::npos;  // its LF may still come
    const size_t lf = rest.find('\n');
    size_t end;
    if (cr != std::string_view::npos && (lf == std::string_view::npos || lf > cr + 1)) end = cr;
    else if (lf != std::string_view::npos) end = lf;
    else break;
    // Consume the segment before delivering it, so that a handler that raises
    // leaves the splitter consistent.
    start += end + 1;
    if (rest[end] != '\r') DeliverStripped(rest.substr(0, end + 1));
  }
  pending_.erase(0, start);
}

void LineSplitter::Finish() {
  std::string rest;
  rest.swap(pending_);
  if (!rest.empty() && rest.back() != '\r') DeliverStripped(rest);
}

namespace {

constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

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

}  // namespace

void RestoreChildSignalDefault() { signal(SIGCHLD, SIG_DFL); }

ProcessResult ExecuteProcess(const std::vector<std::string>& argv, const LineSplitter::LineHandler& onLine) {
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
  pid_t pid = 0;
  if (const int rc = Spawn(argv, writeEnd.get(), pid); rc != 0) {
    result.exitCode = kNoExitCode;
    result.lastError = rc;
    return result;
  }
  writeEnd.reset();  // the child's copies are the only writers now

  LineSplitter splitter(onLine);
  bool reaped = false;
  try {
    char buf[255];
    for (;;) {
      const ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        splitter.Feed(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        result.lastError = errno;
        break;
      }
    }
    readEnd.reset();
    const int reapError = Reap(pid, result);
    if (result.lastError == 0) result.lastError = reapError;
    reaped = true;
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
