#pragma once
// An owned, timed mutex with the semantics the sound library relies on: only
// the owning thread may give it back, a wait may be limited in milliseconds,
// and a mutex whose owner thread ended while holding it is "abandoned".
// ThreadSanitizer sees each of these as a mutex, so it reports inversions
// between them and the standard library's locks.

#include "olmplatform/Export.h"

namespace olmplatform {

constexpr unsigned long kInfinite = 0xFFFFFFFFul;

enum class WaitResult { Signaled, Abandoned, TimedOut, Failed };

class Mutex;

// nullptr when the mutex cannot be made.
OLMPLATFORM_API Mutex* CreateMutex();
// Signaled: now held. Abandoned: the previous owner ended while holding it;
// the caller now holds it. TimedOut or Failed: not held (Failed also when
// the mutex is closed while the caller waits).
OLMPLATFORM_API WaitResult WaitMutex(Mutex* mutex, unsigned long timeoutMs);
// false when the calling thread does not hold the mutex.
OLMPLATFORM_API bool ReleaseMutex(Mutex* mutex);
// Threads now inside WaitMutex on it, for diagnostics.
OLMPLATFORM_API int CountMutexWaiters(Mutex* mutex);
// Frees the mutex; threads still waiting on it return Failed. Calls that
// start after the close are the caller's fault.
OLMPLATFORM_API void CloseMutex(Mutex* mutex);

}  // namespace olmplatform
