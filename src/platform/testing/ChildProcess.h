// Test support: runs a program as a child process and captures its standard
// output byte for byte, or holds a conversation with it line by line over its
// standard input and output. Header-only; used by tests only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qx::testing {

struct ChildOptions {
  std::string workingDirectory;  // empty: the test's own
  bool closeStdout = false;      // start with standard output closed
  bool pipeStdin = false;        // standard input is a pipe fed by Send
};

struct ChildRun {
  int exitCode = -1;  // 128 + signal when a signal ended it
  std::string output;
  std::chrono::milliseconds elapsed{0};
};

class Child {
 public:
  // Starts argv; its standard output (and error) go to a pipe read by Wait.
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int input[2] = {-1, -1};
    if (options.pipeStdin && pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin) posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    if (options.closeStdout) {
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    readEnd_ = fds[0];
    if (options.pipeStdin) {
      close(input[0]);
      writeEnd_ = input[1];
    }
    if (rc != 0) {
      close(readEnd_);
      if (writeEnd_ >= 0) close(writeEnd_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (readEnd_ >= 0) close(readEnd_);
    if (writeEnd_ >= 0) close(writeEnd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Sends `line` and a line feed to the child's standard input.
  // REQUIRES: the child was started with pipeStdin.
  void Send(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(writeEnd_, text.data() + done, text.size() - done);
      if (n < 0 && errno != EINTR) throw std::runtime_error("cannot write to the child");
      if (n > 0) done += static_cast<size_t>(n);
    }
  }

  // The child's next line of output without its line feed; what is left
  // when the output ends first. Reads byte by byte, so that nothing past the
  // line is taken from the pipe.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = read(readEnd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return line;
      line += c;
    }
  }

  // Sends `line` and returns the child's answer, the next line it prints.
  std::string Ask(std::string_view line) {
    Send(line);
    return ReadLine();
  }

  // Ends the standard input (the child sees its end), reads the output to
  // its end and waits for the exit.
  ChildRun Wait() {
    if (writeEnd_ >= 0) close(writeEnd_);
    writeEnd_ = -1;
    ChildRun run;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(readEnd_, buf, sizeof buf);
      if (n > 0) run.output.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    close(readEnd_);
    readEnd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// A probe program held in conversation: each command line sent answers one
// line holding a number (an errno or a result code). Tests wrap it in the
// calls of the probe they drive.
class ProbeConversation {
 public:
  explicit ProbeConversation(const std::vector<std::string>& argv) : child_(argv, Conversation()) {}

  // The number the probe answered; -1 when it answered nothing (it ended).
  int Ask(const std::string& command) {
    const std::string answer = child_.Ask(command);
    return answer.empty() ? -1 : std::stoi(answer);
  }

 private:
  static ChildOptions Conversation() {
    ChildOptions options;
    options.pipeStdin = true;
    return options;
  }

  Child child_;
};

inline ChildRun RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
  return Child(argv, options).Wait();
}

}  // namespace qx::testing
