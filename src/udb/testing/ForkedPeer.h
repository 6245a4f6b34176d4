// Test support: a child process forked to play the other side of a test
// step by step, as another process of the system would. The two sides hand
// the turn to each other over pipes, and neither waits longer than a bound:
// a child that hangs or dies fails the test instead of holding it up.
// Header-only; used by tests only.
//
// The child inherits the parent's open files, whose byte locks it shares:
// it opens the files it uses anew, and ends with _exit, so that nothing of
// the parent's (its databases' destructors, the test framework's) runs in it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace qx::testing {

class ForkedPeer {
 public:
  // The child's part: its result is the child's exit code.
  using Part = std::function<int(ForkedPeer& peer)>;
  static constexpr int kChildFailed = 125;  // the part raised

  explicit ForkedPeer(const Part& part, std::chrono::milliseconds patience = std::chrono::seconds(10))
      : patience_(patience) {
    int toChild[2];
    int toParent[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(toParent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      in_ = toChild[0];
      out_ = toParent[1];
      // Whatever the part waits for, the child does not outlive the test.
      alarm(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(patience * 3).count() + 1));
      int result = kChildFailed;
      try {
        result = part(*this);
      } catch (...) {
      }
      _exit(result);
    }
    close(toChild[0]);
    close(toParent[1]);
    in_ = toParent[0];
    out_ = toChild[1];
  }
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;
  ~ForkedPeer() {
    close(in_);
    close(out_);
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Hands the turn to the other side: false when it is gone.
  bool Pass() {
    const char turn = 't';
    return write(out_, &turn, 1) == 1;
  }
  // Waits for the other side to hand the turn over: false when it is gone
  // or has not within the patience (or within `patience` when given).
  bool Await() { return Await(patience_); }
  bool Await(std::chrono::milliseconds patience) {
    pollfd ready = {in_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(patience.count())) != 1) return false;
    char turn = 0;
    return read(in_, &turn, 1) == 1;
  }
  // In the parent: the child's exit code once it ended; -1 when it did not
  // end within the patience (it is killed) or a signal ended it.
  int Finish() {
    const auto due = std::chrono::steady_clock::now() + patience_;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() >= due) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::chrono::milliseconds patience_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ended_ = false;
};

}  // namespace qx::testing
