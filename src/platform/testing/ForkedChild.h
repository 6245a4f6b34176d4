// Test support: a child process forked by a test, running a body of checks
// beside its parent, with a hand-over each way. Header-only; used by tests
// only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define QX_ALLOCATOR_NOT_HELD_ACROSS_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_ALLOCATOR_NOT_HELD_ACROSS_FORK 1
#endif
#endif

namespace qx::testing {

// Whether a child forked while other threads of its parent allocate may
// allocate. The C library's allocator and ThreadSanitizer's are held across
// a fork; AddressSanitizer's, as the clang and GCC the project builds with
// ship it, is not: a lock of it that another thread held at the fork stays
// held in the child, whose first allocation that needs it waits for good.
// A test that forks beside threads that allocate forks only where this
// holds (the normal and the ThreadSanitizer builds).
#ifdef QX_ALLOCATOR_NOT_HELD_ACROSS_FORK
inline constexpr bool kChildMayAllocateBesideThreads = false;
#else
inline constexpr bool kChildMayAllocateBesideThreads = true;
#endif

// A forked child with a hand-over each way: each side waits in Await for the
// other's Tell. The child's body answers 0 when every check held, else the
// number of the first that failed; it ends with _exit, running no
// destructor or exit handler of its parent's. A child still running after
// `seconds` is ended by its alarm, so a child that hangs fails instead of
// holding the test up.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int(ForkedChild&)>& body, unsigned seconds = 20) {
    EXPECT_EQ(0, pipe2(toChild_, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(toParent_, O_CLOEXEC));
    pid_ = fork();
    EXPECT_GE(pid_, 0);
    inChild_ = pid_ == 0;
    // Each side keeps only its own ends, so that an Await sees the end of
    // the other side.
    CloseEnd(inChild_ ? toChild_[1] : toChild_[0]);
    CloseEnd(inChild_ ? toParent_[0] : toParent_[1]);
    if (!inChild_) return;
    alarm(seconds);
    int answer = 98;
    try {
      answer = body(*this);
    } catch (...) {
      answer = 99;
    }
    _exit(answer);
  }
  ~ForkedChild() {
    for (int* fd : {&toChild_[0], &toChild_[1], &toParent_[0], &toParent_[1]}) CloseEnd(*fd);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);  // a child not yet answered ends at its next Await
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool Tell() { return write(inChild_ ? toParent_[1] : toChild_[1], "x", 1) == 1; }
  bool Await() {
    char signal = 0;
    return read(inChild_ ? toChild_[0] : toParent_[0], &signal, 1) == 1;
  }
  // Await for at most `milliseconds` (0: only a Tell already made): false
  // when none came by then.
  bool Await(int milliseconds) {
    pollfd ready = {inChild_ ? toChild_[0] : toParent_[0], POLLIN, 0};
    return poll(&ready, 1, milliseconds) == 1 && Await();
  }
  // The child's answer, once it has ended; -1 when it did not end by itself.
  int Answer() {
    int status = 0;
    const bool ended = waitpid(std::exchange(pid_, -1), &status, 0) > 0 && WIFEXITED(status);
    return ended ? WEXITSTATUS(status) : -1;
  }

 private:
  static void CloseEnd(int& fd) {
    if (fd >= 0) close(std::exchange(fd, -1));
  }

  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool inChild_ = false;
};

// The number of the first of `checks` that fails, 0 when all hold.
inline int FirstFailing(std::initializer_list<bool> checks) {
  int number = 1;
  for (const bool check : checks) {
    if (!check) return number;
    ++number;
  }
  return 0;
}

}  // namespace qx::testing
