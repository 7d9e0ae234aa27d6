#include "Clock.h"

#include <algorithm>

#include "olmplatform/Thread.h"

namespace olmsound::detail {

namespace {

class CSteadyClock final : public CClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // In slices, so that a teardown does not wait out the rest of a period. A
  // pass follows every wait, the one cut short by a teardown too, as it
  // always has: the end notices of plays stopped just before still run.
  bool WaitForNextPass(std::chrono::milliseconds period, const std::atomic<int>& stop) override {
    const TimePoint end = Now() + period;
    for (TimePoint now = Now(); now < end && stop.load(std::memory_order_acquire) == 0; now = Now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      olmplatform::Sleep(static_cast<unsigned long>(std::min(left, kSlice).count()));
    }
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{10};
};

CSteadyClock g_Steady;
std::atomic<CClock*> g_Clock{&g_Steady};

}  // namespace

CClock& Clock() { return *g_Clock.load(std::memory_order_acquire); }

void UseClock(CClock* clock) { g_Clock.store(clock != nullptr ? clock : &g_Steady, std::memory_order_release); }

}  // namespace olmsound::detail
