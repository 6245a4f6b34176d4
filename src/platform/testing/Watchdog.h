// Test support: ends the test program when a test has not finished in time.
// Threads or tasks locked in each other's way cannot be cleaned up, and a
// test that hangs would hold up the whole test run until its time-out; the
// watchdog makes it fail at once, naming what hung. Header-only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qx::testing {

class Watchdog {
 public:
  // Ends the process with exit code 1 and `what` on the standard error when
  // the watchdog still lives `limit` after its creation.
  Watchdog(std::chrono::milliseconds limit, std::string what)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "the test hangs: %s\n", what_.c_str());
            _exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const std::string what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace qx::testing
