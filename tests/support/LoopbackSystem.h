#pragma once
// A sound system whose time and output belong to the test: OpenAL Soft's
// loopback device renders the mix only when the test asks, and a manual
// clock moves only with it, so a test hears exactly what N ms of play give,
// with no sleeps and no sound server.
//
// Advance(ms) renders ms of mix (16-bit, 44100 Hz, stereo, as a Recording of
// the server's monitor), moves the clock by as much, and runs the update
// pass each time the clock reaches a multiple of 200 ms since the fixture
// began, and between passes the fade steps as often as the fades ask (every
// 20 ms, more often for a short fade), as the update thread would; that
// thread itself runs neither. Both run on the test's thread, end notices
// too.
//
// DropDevice() makes the device lost on demand: from then on it renders
// silence, the next pass notices the loss, and every reopen fails until
// BringDeviceBack(); the pass after that (the library retries about once a
// second) rebuilds everything on a new loopback device.
//
// One per process at a time, made before the test's sounds: it puts its
// clock and output in use for the library while it lives.

#include <memory>

#include "Recorder.h"
#include "TestSystem.h"

namespace olmtest {

class LoopbackSystem : public TestSystem {
 public:
  static constexpr int kPassMs = 200;

  LoopbackSystem();
  // Releases the system, then gives the library its own clock and output back.
  ~LoopbackSystem();
  LoopbackSystem(const LoopbackSystem&) = delete;
  LoopbackSystem& operator=(const LoopbackSystem&) = delete;

  // Renders `ms` milliseconds, running the passes that fall in them, and
  // returns what was rendered (also appended to Heard()).
  Recording Advance(int ms);
  // Renders `ms` milliseconds and moves the clock with them, running no pass
  // or fade step, as when the update thread stalls (a hitch, or a game
  // thread holding the update lock).
  Recording Stall(int ms);
  // Advances in steps of `stepMs` until pred() holds, for at most `limitMs`;
  // true when it held.
  template <typename Pred>
  bool AdvanceUntil(Pred pred, int limitMs, int stepMs = 10) {
    for (int waited = 0; !pred(); waited += stepMs) {
      if (waited >= limitMs) return false;
      Advance(stepMs);
    }
    return true;
  }
  // Renders up to the next pass and runs it.
  Recording AdvanceToNextPass();
  // Everything rendered since the fixture began, and what was rendered from
  // a time (in seconds since the fixture began) on.
  const Recording& Heard() const;
  Recording HeardFrom(double seconds) const;
  // Milliseconds since the fixture began, on its clock.
  int NowMs() const;
  // Seconds from the fixture's start to now, as a time in Heard().
  double NowSeconds() const { return NowMs() / 1000.0; }

  // Whether rendering waits first for the stream starts under way (on by
  // default); off for a test that holds a start while time goes on.
  void WaitForStarts(bool wait);

  void DropDevice();
  void BringDeviceBack();
  // Drops the device and runs the pass that notices it; true when it did.
  bool LoseDevice();
  // Brings the device back and runs passes until the system has rebuilt
  // itself on a new device (within about a second); true when it did.
  bool RecoverDevice();

 private:
  Recording Render(int ms, bool passes);

  struct State;
  std::unique_ptr<State> state_;
};

// OpenAL Soft's loopback device in use for the library while it lives, and
// nothing rendering it: for a test that reads back what the library sets
// (gains, states) on the update thread's own passes, with no sound server
// to wait on. Made before the system, gone after it.
class SilentLoopback {
 public:
  SilentLoopback();
  ~SilentLoopback();
  SilentLoopback(const SilentLoopback&) = delete;
  SilentLoopback& operator=(const SilentLoopback&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace olmtest
