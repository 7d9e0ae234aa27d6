#pragma once
// The library's time: fade laps, the update thread's cadence and the retry
// of a lost device all read one clock, so that a test can run them on a
// clock of its own. The default is the steady clock, which steps of the time
// of day do not move. One clock is in use per process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "OLMSoundExport.h"

namespace olmsound::detail {

class OLMSOUND_API CClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~CClock() = default;
  virtual TimePoint Now() const = 0;
  // The update thread's sleep until `until`, ended early by Wake() or once
  // `stop` is set. True when the thread goes on (it reads the time itself
  // to learn what is due); false when it is to end at once: a clock whose
  // passes its owner runs itself returns false once `stop` is set, so the
  // thread never runs one of its own.
  virtual bool SleepUntil(TimePoint until, const std::atomic<int>& stop) = 0;
  // Ends the update thread's sleep now (a fade began, the system stops); a
  // wake sent while it does not sleep ends its next sleep.
  virtual void Wake() = 0;
  // The wait of another of the library's threads (a stream start's settle)
  // for `until` on this clock. waitUntil(deadline) waits on the caller's
  // condition until that steady-clock time, or until it is notified, and
  // says which. True once `until` has come as this clock tells it; false
  // when the caller was notified first. By default it waits for the time
  // this clock says is left.
  virtual bool WaitUntil(TimePoint until, const std::function<std::cv_status(TimePoint)>& waitUntil);
};

// The clock in use.
OLMSOUND_API CClock& Clock();
// Puts `clock` in use; nullptr puts the steady clock back. Only while no
// sound or system exists: a sound's lap started on one clock means nothing
// on another.
OLMSOUND_API void UseClock(CClock* clock);

}  // namespace olmsound::detail
