#pragma once
// A thin seam over the platform layer and the system's threads, for what the
// real ones never do on a working system (refuse a mutex or a thread, report
// a chosen memory figure) and for what they cannot show (that another thread
// waited on a mutex). The test executable defines these functions itself, so
// the sound library's calls reach them first; each forwards to the real
// function unless a failure was armed for it. The shipped libraries carry no
// switch for any of this.

#include <chrono>

namespace olmsound::detail {
class CSystemMutex;
}  // namespace olmsound::detail

namespace olmtest {

enum class PlatformFault {
  CreateMutex,   // Init cannot make the system's update lock
  CreateThread,  // a std::thread's start fails (pthread_create: EAGAIN)
};

// Fails the matching call after letting `skipCalls` of them through, once.
void FailPlatformCall(PlatformFault fault, int skipCalls = 0);

// While not negative, olmplatform::GetMemoryUsage returns `bytes`; a
// negative value restores the real figure.
void OverrideMemoryUsage(long long bytes);

// Waits on one of the system's locks by threads other than the one that
// started the count.
struct MutexWaits {
  int Taken = 0;     // the wait took the mutex
  int TimedOut = 0;  // the wait gave up
};

// Starts counting the other threads' waits on `mutex`, from zero; nullptr
// stops counting.
void CountMutexWaits(const olmsound::detail::CSystemMutex* mutex);
MutexWaits CountedMutexWaits();

// Steps the wall clock as this process reads it (CLOCK_REALTIME through
// clock_gettime) by `seconds`, as a time server's correction or a user's
// change of the time would; steps add up. Other clocks are left alone.
void StepWallClock(long long seconds);

}  // namespace olmtest
