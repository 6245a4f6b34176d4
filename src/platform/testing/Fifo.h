// Test support: a FIFO where a file should be. A reader that opens it and
// waits for a writer would hang the test; a rescuer comes as that writer
// after a while, so that such a reader returns (the test then fails on
// WasWaitedOn) instead of hanging. Header-only; used by tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace qx::testing {

class FifoInPlace {
 public:
  explicit FifoInPlace(std::string path, std::chrono::milliseconds patience = std::chrono::milliseconds(1500))
      : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_);
    rescuer_ = std::thread([this, patience] {
      const auto due = std::chrono::steady_clock::now() + patience;
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() < due) continue;
        // Opening for writing without waiting succeeds only while a reader
        // holds the FIFO open: that reader was waiting.
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          waitedOn_ = true;
          close(fd);
        }
      }
    });
  }
  FifoInPlace(const FifoInPlace&) = delete;
  FifoInPlace& operator=(const FifoInPlace&) = delete;
  ~FifoInPlace() {
    stop_ = true;
    rescuer_.join();
  }

  const std::string& path() const { return path_; }
  // Whether a reader held the FIFO open until the rescuer came.
  bool WasWaitedOn() const { return waitedOn_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waitedOn_{false};
  std::thread rescuer_;
};

}  // namespace qx::testing
