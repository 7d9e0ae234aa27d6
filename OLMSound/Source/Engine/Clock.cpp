#include "Clock.h"

#include <condition_variable>
#include <mutex>

#include "Report.h"

namespace olmsound::detail {

namespace {

class CSteadyClock final : public CClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint until, const std::atomic<int>& stop) override {
    std::unique_lock<std::mutex> lock(ReportLock());
    Woken.wait_until(lock, until, [&] { return Pending || stop.load(std::memory_order_acquire) != 0; });
    Pending = false;
    return true;
  }
  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(ReportLock());
      Pending = true;
    }
    Woken.notify_all();
  }

 private:
  // On the report lock, a short leaf lock like this wait's own would be (see
  // Locks.h).
  std::condition_variable Woken;
  bool Pending = false;  // a wake no sleep has taken yet
};

CSteadyClock g_Steady;
std::atomic<CClock*> g_Clock{&g_Steady};

}  // namespace

bool CClock::WaitUntil(TimePoint until, const std::function<std::cv_status(TimePoint)>& waitUntil) {
  return waitUntil(std::chrono::steady_clock::now() + (until - Now())) == std::cv_status::timeout;
}

CClock& Clock() { return *g_Clock.load(std::memory_order_acquire); }

void UseClock(CClock* clock) { g_Clock.store(clock != nullptr ? clock : &g_Steady, std::memory_order_release); }

}  // namespace olmsound::detail
