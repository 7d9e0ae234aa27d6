#include "ByHandClock.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "Clock.h"

namespace olmtest {

namespace {

using olmsound::detail::CClock;

class HandClock final : public CClock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(Guard);
    return TimePoint(std::chrono::milliseconds(ClockMs));
  }

  bool SleepUntil(TimePoint until, const std::atomic<int>& stop) override {
    std::unique_lock<std::mutex> lock(Guard);
    Parked = true;
    // Rounded up: a time between two of this clock's milliseconds (a pass
    // due on the steady clock before this one came into use) comes at the
    // later one, never at the earlier, where the thread would find it not
    // yet due and sleep for it again at once, for ever.
    ParkedUntil = std::chrono::ceil<std::chrono::milliseconds>(until.time_since_epoch()).count();
    ++Parks;
    Changed.notify_all();
    Changed.wait(lock, [&] {
      return !On || ClockMs >= ParkedUntil || Woken || stop.load(std::memory_order_acquire) != 0;
    });
    Woken = false;
    Parked = false;
    Changed.notify_all();
    return true;
  }

  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(Guard);
      Woken = true;
    }
    Changed.notify_all();
  }

  // A start's settle ends once the clock is moved past it; a move sets no
  // condition of the library's, so the clock is looked at every 2 ms.
  bool WaitUntil(TimePoint until, const std::function<std::cv_status(TimePoint)>& waitUntil) override {
    while (Now() < until) {
      if (waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(2)) == std::cv_status::no_timeout) {
        return Now() >= until;
      }
    }
    return true;
  }

  void Switch(bool on) {
    {
      std::lock_guard<std::mutex> lock(Guard);
      // It starts where the steady clock stands, so passes and laps taken
      // on that clock go on from there.
      if (on && !On) {
        ClockMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        Woken = false;
      }
      On = on;
    }
    Changed.notify_all();
  }

  bool Advance(long long ms, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(Guard);
    const long long target = ClockMs + ms;
    for (;;) {
      // Settled: asleep on the clock, and not about to be woken.
      if (!Changed.wait_for(lock, limit, [this] { return Parked && !Woken; })) return false;
      if (ParkedUntil > target) {
        ClockMs = target;
        return true;
      }
      ClockMs = ParkedUntil;
      const unsigned long long parks = Parks;
      Changed.notify_all();
      if (!Changed.wait_for(lock, limit, [this, parks] { return Parks != parks; })) return false;
    }
  }

  long long Ms() const {
    std::lock_guard<std::mutex> lock(Guard);
    return ClockMs;
  }

  unsigned long long Sleeps() const {
    std::lock_guard<std::mutex> lock(Guard);
    return Parks;
  }

 private:
  mutable std::mutex Guard;
  std::condition_variable Changed;
  bool On = false;
  long long ClockMs = 0;          // guarded by Guard, like all below
  bool Parked = false;            // the update thread sleeps on the clock
  long long ParkedUntil = 0;      // until then
  bool Woken = false;             // a wake came that no sleep took yet
  unsigned long long Parks = 0;   // sleeps begun
};

HandClock g_Hand;

}  // namespace

void RunLibraryClockByHand(bool byHand) {
  // In use only while on, so the update thread's sleep that the switch off
  // ends goes on on the steady clock.
  if (byHand) {
    g_Hand.Switch(true);
    olmsound::detail::UseClock(&g_Hand);
  } else {
    olmsound::detail::UseClock(nullptr);
    g_Hand.Switch(false);
  }
}

bool AdvanceLibraryClock(long long ms, std::chrono::milliseconds limit) { return g_Hand.Advance(ms, limit); }

long long LibraryClockMs() { return g_Hand.Ms(); }

unsigned long long UpdateThreadSleeps() { return g_Hand.Sleeps(); }

}  // namespace olmtest
