#include "Clock.h"

#include "olmplatform/Thread.h"

namespace olmsound::detail {

namespace {

class CSteadyClock final : public CClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // A pass follows every sleep, as it always has: the teardown waits for it.
  bool WaitForNextPass(std::chrono::milliseconds period, const std::atomic<int>&) override {
    olmplatform::Sleep(static_cast<unsigned long>(period.count()));
    return true;
  }
};

CSteadyClock g_Steady;
std::atomic<CClock*> g_Clock{&g_Steady};

}  // namespace

CClock& Clock() { return *g_Clock.load(std::memory_order_acquire); }

void UseClock(CClock* clock) { g_Clock.store(clock != nullptr ? clock : &g_Steady, std::memory_order_release); }

}  // namespace olmsound::detail
