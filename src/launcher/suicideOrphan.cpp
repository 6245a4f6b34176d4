#include "suicideOrphan.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "platform/files/FileDescriptor.h"

namespace qx {
namespace {

constexpr int kWaitRoundMs = 500;

// Waits on the watched process's descriptor in rounds of 500 ms until told to
// stop; ends the process when the watched one has ended.
class TSuicideThread {
 public:
  TSuicideThread(FileDescriptor process, int32_t exitCode)
      : process_(std::move(process)),
        stop_(eventfd(0, EFD_CLOEXEC)),
        exitCode_(exitCode),
        thread_([this] { Execute(); }) {}

  ~TSuicideThread() {
    const uint64_t one = 1;
    if (stop_ && write(stop_.get(), &one, sizeof one) < 0) {
      // Without the event the thread still ends after its current round.
    }
    stopRequested_ = true;
    thread_.join();
  }

 private:
  void Execute() {
    pollfd fds[2] = {{process_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (!stopRequested_) {
      const int ready = poll(fds, stop_ ? 2 : 1, kWaitRoundMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[0].revents & POLLIN)) _exit(exitCode_);
      if (ready > 0 && (fds[1].revents & POLLIN)) return;
    }
  }

  FileDescriptor process_;
  FileDescriptor stop_;
  const int32_t exitCode_;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;  // last: starts once everything above is set
};

class TSuicideOrphan : public TInterfacedObject, public ISuicideOrphan {
 public:
  explicit TSuicideOrphan(int32_t exitCode) : exitCode_(exitCode) {}

  Ref<ISuicideOrphan> Watch(int32_t processId) override {
    Ref<ISuicideOrphan> self(this);
    if (processId != 0 && !thread_) {
      FileDescriptor process(static_cast<int>(syscall(SYS_pidfd_open, processId, 0)));
      if (process) thread_ = std::make_unique<TSuicideThread>(std::move(process), exitCode_);
    }
    return self;
  }

 private:
  const int32_t exitCode_;
  std::unique_ptr<TSuicideThread> thread_;
};

}  // namespace

Ref<ISuicideOrphan> CreateSuicideOrphan(int32_t exitCode) { return Ref<ISuicideOrphan>(new TSuicideOrphan(exitCode)); }

}  // namespace qx
