#pragma once
// The update thread's work for a caller that runs it itself on a clock of
// its own (the tests' loopback fixture and by-hand clock): the fade steps
// between passes, when they are due, and the stream starts to wait for
// before it renders on. A game never needs these; the system names this
// struct its friend so that they reach its own members.

#include "OLMSoundExport.h"

namespace olmsound {
class CSoundSystem;
}

namespace olmsound::detail {

struct OLMSOUND_API CPassSeam {
  // One fade step between passes for every listed sound that fades, as the
  // update thread takes one.
  static void StepFadeGains(CSoundSystem& system);
  // How often the fades want a step between passes, in milliseconds; 0
  // while no listed sound fades.
  static int FadeStepDueMs(const CSoundSystem& system);
  // Waits until no stream start is queued or running, so that every start
  // has played before the caller goes on.
  static void WaitForIdleStarts(CSoundSystem& system);
  // Waits until every stream start queued has its blocks and waits for its
  // settle (20 ms on the library's clock), for a caller that runs that
  // clock by hand.
  static void WaitForSettlingStarts(CSoundSystem& system);
  // How many stream starts may run at once (4 unless set; at least 1):
  // one lets a caller hold a start and keep those queued behind it
  // waiting. Before the first Play of a stream only.
  static void LimitStartWorkers(CSoundSystem& system, int count);
};

}  // namespace olmsound::detail
