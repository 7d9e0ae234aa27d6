#pragma once
// The library's clock run by hand, with the real update thread sleeping on
// it: while on, the clock stands still but for AdvanceLibraryClock, and the
// update thread's sleeps end only when the clock reaches their end (or a
// wake comes), so a test sees every fade step and pass at its exact time on
// that clock, however busy the machine. Unlike LoopbackSystem, which runs
// the passes on the test's thread, this drives the update thread's own
// loop. Off before the system is released, which ByHandClock's end sees to.

#include <chrono>

namespace olmtest {

void RunLibraryClockByHand(bool byHand);
// Moves the clock on by `ms`, the update thread running on the way all that
// falls due; true once it sleeps past the new time, false when it did not
// come to sleep within `limit`.
bool AdvanceLibraryClock(long long ms, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The library's clock in milliseconds.
long long LibraryClockMs();
// How many sleeps the update thread began on the clock by hand.
unsigned long long UpdateThreadSleeps();

class ByHandClock {
 public:
  ByHandClock() { RunLibraryClockByHand(true); }
  ~ByHandClock() { RunLibraryClockByHand(false); }
  ByHandClock(const ByHandClock&) = delete;
  ByHandClock& operator=(const ByHandClock&) = delete;
};

}  // namespace olmtest
