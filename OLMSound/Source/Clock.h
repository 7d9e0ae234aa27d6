#pragma once
// The library's time: fade laps, the update thread's cadence and the retry
// of a lost device all read one clock, so that a test can run them on a
// clock of its own. The default is the steady clock, which steps of the time
// of day do not move. One clock is in use per process.

#include <atomic>
#include <chrono>

#include "OLMSoundExport.h"

namespace olmsound::detail {

class OLMSOUND_API CClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~CClock() = default;
  virtual TimePoint Now() const = 0;
  // The update thread's wait between two passes, which ends early once
  // `stop` is set. True when the thread is to run a pass (it ends after it
  // when `stop` is set); false when it is to end at once. A clock whose
  // passes its owner runs itself returns false, once `stop` is set, so the
  // thread never runs one of its own.
  virtual bool WaitForNextPass(std::chrono::milliseconds period, const std::atomic<int>& stop) = 0;
};

// The clock in use.
CClock& Clock();
// Puts `clock` in use; nullptr puts the steady clock back. Only while no
// sound or system exists: a sound's lap started on one clock means nothing
// on another.
OLMSOUND_API void UseClock(CClock* clock);

}  // namespace olmsound::detail
