#include "MappedViewGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/MappedFile.h"
#include "platform/testing/TempDir.h"

namespace qx {
namespace {

volatile sig_atomic_t handlerRuns = 0;

void CountRun() {
  // A second run means the fault came back to a handler that asked to be
  // reset after its first: the program would loop on it.
  handlerRuns = handlerRuns + 1;
  if (handlerRuns > 1) _exit(3);
}

// A handler of the program's own, set before the first view and asking to
// be reset once it has run (as a crash report does, so that the signal
// then does what it would have done): a fault outside every view runs it
// once, and the program dies of the signal. Each in a forked child, as the
// guard is set once for a process.
TEST(MappedViewGuard, AFaultOutsideTheViewsRunsAHandlerThatAsksToBeResetOnce) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  const std::string other = dir / "other.bin";
  std::ofstream(path, std::ios::binary) << std::string(2 * 4096, 'a');
  for (const bool withInfo : {false, true}) {
    SCOPED_TRACE(withInfo ? "SA_SIGINFO" : "plain");
    std::ofstream(other, std::ios::binary) << std::string(2 * 4096, 'b');
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      struct sigaction action = {};
      if (withInfo)
        action.sa_sigaction = [](int, siginfo_t*, void*) { CountRun(); };
      else
        action.sa_handler = [](int) { CountRun(); };
      action.sa_flags = SA_RESETHAND | (withInfo ? SA_SIGINFO : 0);
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGBUS, &action, nullptr) != 0) _exit(90);
      const auto view = MappedFileRange::Open(path, 0, 16);  // the guard is set
      if (!view) _exit(91);
      const int fd = open(other.c_str(), O_RDWR | O_CLOEXEC);
      void* mapping = mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (fd < 0 || mapping == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(92);
      const volatile char* bytes = static_cast<const char*>(mapping);
      _exit(bytes[4096] == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
        << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
  }
}

volatile sig_atomic_t maskSeen = -1;  // bit 0: SIGUSR1 blocked, bit 1: SIGBUS blocked

void NoteMask(int) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  maskSeen = (sigismember(&now, SIGUSR1) == 1 ? 1 : 0) | (sigismember(&now, SIGBUS) == 1 ? 2 : 0);
}

// A handler of the program's own, set before the first view, runs for a
// SIGBUS sent to the program with the signals it asked blocked, and with
// SIGBUS itself blocked unless it asked for SA_NODEFER, as without the
// guard. Each in a forked child.
TEST(MappedViewGuard, ASentSignalRunsTheProgramsHandlerWithItsMask) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(2 * 4096, 'a');
  for (const bool noDefer : {false, true}) {
    SCOPED_TRACE(noDefer ? "SA_NODEFER" : "deferred");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      struct sigaction action = {};
      action.sa_handler = NoteMask;
      action.sa_flags = noDefer ? SA_NODEFER : 0;
      sigemptyset(&action.sa_mask);
      sigaddset(&action.sa_mask, SIGUSR1);
      if (sigaction(SIGBUS, &action, nullptr) != 0) _exit(90);
      const auto view = MappedFileRange::Open(path, 0, 16);  // the guard is set
      if (!view) _exit(91);
      if (raise(SIGBUS) != 0) _exit(92);
      _exit(maskSeen == (noDefer ? 1 : 3) ? 0 : 10 + maskSeen);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)));
  }
}

// A handler of the program's own set after the guard took the signal (a
// crash report set up late) takes it back: a view handed out after that is
// one a cut could kill, so none is handed out, or its reads still find
// zeros. In a forked child, whose death shows as its answer.
TEST(MappedViewGuard, AViewHandedOutAfterTheProgramSetItsOwnHandlerSurvivesACut) {
  const testing::ScopedTempDir dir;
  const std::string first = dir / "first.bin";
  const std::string path = dir / "data.bin";
  std::ofstream(first, std::ios::binary) << std::string(2 * 4096, 'a');
  std::ofstream(path, std::ios::binary) << std::string(2 * 4096, 'a');
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    if (!MappedFileRange::Open(first, 0, 16)) _exit(90);  // the guard is set
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) _exit(91);
    const auto view = MappedFileRange::Open(path, 4096, 16);
    if (!view) _exit(0);
    if (truncate(path.c_str(), 0) != 0) _exit(92);
    const auto bytes = view->Bytes();
    _exit(bytes[0] == 0 && view->Truncated() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
}

// A program that ignores SIGBUS is sent one while it waits in a read: as
// before the guard, the signal is dropped and the read goes on to its
// bytes, it is not cut short by the signal. In a forked child.
TEST(MappedViewGuard, ASentSignalThatTheProgramIgnoresInterruptsNoWait) {
  const testing::ScopedTempDir dir;
  const std::string path = dir / "data.bin";
  std::ofstream(path, std::ios::binary) << std::string(2 * 4096, 'a');
  int pipeFds[2];  // [0] the child's end
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    close(pipeFds[1]);
    if (signal(SIGBUS, SIG_IGN) == SIG_ERR) _exit(90);
    const auto view = MappedFileRange::Open(path, 0, 16);  // the guard is set
    if (!view) _exit(91);
    char byte = 'r';
    if (write(pipeFds[0], &byte, 1) != 1) _exit(92);  // ready: the signal is ignored
    _exit(read(pipeFds[0], &byte, 1) == 1 ? 0 : 1);
  }
  close(pipeFds[0]);
  char ready = 0;
  ASSERT_EQ(1, read(pipeFds[1], &ready, 1));
  usleep(200 * 1000);  // the child waits in its read by now
  ASSERT_EQ(0, kill(pid, SIGBUS));
  usleep(100 * 1000);
  (void)send(pipeFds[1], "x", 1, MSG_NOSIGNAL);  // the child may have ended
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace
}  // namespace qx
