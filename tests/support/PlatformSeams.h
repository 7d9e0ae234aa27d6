#pragma once
// A thin seam over the platform layer, for what the real one never does on a
// working system (refuse a mutex or a thread, report a chosen memory figure)
// and for what it cannot show (that another thread waited on a mutex). The
// test executable defines these platform functions itself, so the sound
// library's calls reach them first; each forwards to the real function in
// libolmplatform unless a failure was armed for it. The shipped libraries
// carry no switch for any of this.

#include <olmplatform/Mutex.h>

#include <chrono>

namespace olmtest {

enum class PlatformFault {
  CreateMutex,   // olmplatform::CreateMutex returns null
  CreateThread,  // olmplatform::CreateThread returns null
};

// Fails the matching call after letting `skipCalls` of them through, once.
void FailPlatformCall(PlatformFault fault, int skipCalls = 0);

// While not negative, olmplatform::GetMemoryUsage returns `bytes`; a
// negative value restores the real figure.
void OverrideMemoryUsage(long long bytes);

// Waits on one mutex by threads other than the one that started the count.
struct MutexWaits {
  int Taken = 0;     // the wait took the mutex (signaled or abandoned)
  int TimedOut = 0;  // the wait gave up
};

// Starts counting the other threads' waits on `mutex`, from zero; nullptr
// stops counting.
void CountMutexWaits(const olmplatform::Mutex* mutex);
MutexWaits CountedMutexWaits();

// Keeps the update thread between two passes: from the call on, its next
// sleep (the thread is the one that pinned itself to the first processor)
// does not end until ReleaseUpdatePasses(), so a test can act between a
// call and the pass that would see it (the pass's timing is the real
// thread's, 200 ms, which no test can place a call against).
void HoldUpdatePasses();
// True once the update thread waits in the hold; false when it did not come
// within `limit`.
bool WaitForHeldUpdatePasses(std::chrono::milliseconds limit);
// Lets the update thread run its passes again.
void ReleaseUpdatePasses();

// Runs the library's clock (olmplatform::Now) by hand, and the update thread
// on it: while on, the clock stands still but for AdvanceLibraryClock, and
// the update thread's sleeps end only when the clock reaches their end, so
// a test sees every fade step and pass at its exact time on that clock,
// however busy the machine. A wake sent to the update thread still ends its
// sleep at once. Off before the system is released (the update thread
// would never end its last sleep), which ByHandClock's end sees to.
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

// Steps the wall clock as this process reads it (CLOCK_REALTIME through
// clock_gettime) by `seconds`, as a time server's correction or a user's
// change of the time would; steps add up. Other clocks are left alone.
void StepWallClock(long long seconds);

}  // namespace olmtest
