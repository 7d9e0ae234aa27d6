#pragma once
// Ends the test process when a test hangs: a deadlocked thread cannot be
// joined, so failing the test means ending the process, after saying why on
// the standard error the process started with (a capture may hold fd 2).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace olmtest {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : what_(std::move(what)), fd_(::dup(STDERR_FILENO)), thread_([this, limit] { Watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
    dprintf(fd_, "hang: %s did not finish within %lld s\n", what_.c_str(), static_cast<long long>(limit.count()));
    std::_Exit(EXIT_FAILURE);
  }

  std::string what_;
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace olmtest
