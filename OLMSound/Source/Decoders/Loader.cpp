#include "Loader.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "Report.h"

namespace olmsound::detail {

namespace {

// The queue is guarded by the report lock: both are leaves held for a few
// steps, and a fifth lock of our own would buy a load nothing but the wait
// for one log entry at most.
class CLoader {
 public:
  void Run(const std::function<void()>& job) {
    if (Runner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      job();
      return;
    }
    std::packaged_task<void()> task([&job] { job(); });
    std::future<void> done = task.get_future();
    {
      std::unique_lock<std::mutex> lock(ReportLock());
      Jobs.push_back(std::move(task));
      if (Running) {
        Wake.notify_one();
      } else {
        Start(lock);
      }
    }
    done.get();
  }

  void Stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(ReportLock());
      StopAsked = true;
      Wake.notify_one();
      ending = std::move(Thread);
    }
    if (!ending.joinable()) return;
    // A job that tears the system down cannot wait for its own thread,
    // which ends after that job.
    if (ending.get_id() == std::this_thread::get_id()) {
      ending.detach();
    } else {
      ending.join();
    }
  }

 private:
  // The report lock is held.
  void Start(std::unique_lock<std::mutex>& lock) {
    Running = true;
    StopAsked = false;
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(&StopLoader); });
    try {
      Thread = std::thread([this] {
        std::unique_lock<std::mutex> held(ReportLock());
        Serve(held, true);
      });
    } catch (const std::system_error&) {
      Serve(lock, false);
    }
  }

  // Runs the queued jobs, one at a time, with the report lock given back
  // around each; waits for more unless this is a caller standing in.
  void Serve(std::unique_lock<std::mutex>& lock, bool wait) {
    Runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
      if (wait) Wake.wait(lock, [this] { return !Jobs.empty() || StopAsked; });
      if (Jobs.empty()) break;
      std::packaged_task<void()> task = std::move(Jobs.front());
      Jobs.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    Runner.store(std::thread::id(), std::memory_order_relaxed);
    Running = false;
  }

  std::deque<std::packaged_task<void()>> Jobs;
  std::condition_variable Wake;
  std::thread Thread;
  bool Running = false;
  bool StopAsked = false;
  // The thread serving the queue, so that its own calls run at once.
  std::atomic<std::thread::id> Runner{};
};

// Never destroyed: a job may still come at the process's exit, after the
// handler that stops the thread.
CLoader& Loader() {
  static CLoader* loader = new CLoader();
  return *loader;
}

}  // namespace

void RunOnLoader(const std::function<void()>& job) { Loader().Run(job); }

void StopLoader() { Loader().Stop(); }

}  // namespace olmsound::detail
