/*
 * Takes and gives back the update and source locks through a mutex that records its holder. The
 * system's lock calls turn the outcome into 1 or 0, the scope guards build on those calls, and
 * CListLock goes to the mutex directly. Where both locks are needed, update comes before source,
 * and failing to get the second gives back the first.
 */
#include "Locks.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "Report.h"
#include "SoundFileSystem.h"

namespace olmsound {

namespace {

// Only a missing mutex is reported; a timeout, or a second take by the holder, just gives 0. The
// line comes from the caller, so that the report points at the lock call and not at this helper.
int TakeMutex(detail::CSystemMutex* mutex, unsigned long timeout, const wchar_t* nullMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  return mutex->TakeFor(timeout) ? 1 : 0;
}

int GiveMutex(detail::CSystemMutex* mutex, const wchar_t* nullMessage, const wchar_t* refusedMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  if (!mutex->GiveBack()) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", refusedMessage);
    return 0;
  }
  return 1;
}

}  // namespace

// Also false when this thread holds the lock already. A caller that gets false must not call
// UnlockAL, which would then end the outer hold.
bool CSoundSystem::LockAL() { return MutexLockSource != nullptr && MutexLockSource->TakeFor(INFINITE); }

void CSoundSystem::UnlockAL() {
  if (MutexLockSource != nullptr) MutexLockSource->GiveBack();
}

int CSoundSystem::LockUpdateSound(unsigned long timeout) {
  return TakeMutex(MutexUpdateSound, timeout, L"Null handle update sound mutex.", __LINE__);
}

int CSoundSystem::UnlockUpdateSound() {
  return GiveMutex(MutexUpdateSound, L"Null handle update sound mutex.", L"ReleaseMutex update sound.", __LINE__);
}

int CSoundSystem::LockSource(unsigned long timeout) {
  return TakeMutex(MutexLockSource, timeout, L"Null handle lock source mutex.", __LINE__);
}

int CSoundSystem::UnlockSource() {
  return GiveMutex(MutexLockSource, L"Null handle lock source mutex.", L"ReleaseMutex lock source.", __LINE__);
}

namespace detail {

bool CSystemMutex::TakeFor(unsigned long timeoutMs) {
  if (HeldByThisThread()) return false;
  if (timeoutMs == INFINITE) {
    Mutex.lock();
  } else if (!Mutex.try_lock()) {
    if (timeoutMs == 0 || !TakeWithin(std::chrono::milliseconds(timeoutMs))) return false;
  }
  Holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool CSystemMutex::TakeWithin(std::chrono::milliseconds limit) {
  // pthread's timed take waits in the mutex's own queue beside the untimed
  // ones, so a lock that is busy but given back lets it in. It times only on
  // the system clock, so the limit is kept on the steady clock, in slices of
  // at most 10 ms: a clock set back lengthens only the slice under way, by
  // as much as it went back, and only while the lock stays held.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // With 25 ms left the slices are 10, 10 and about 5 ms.
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long nanos = until.tv_nsec + slice.count();
    // The timed take refuses a nanosecond field of a full second or more, so the excess is
    // carried: 995000000 + 10000000 gives one more second and 5000000 ns.
    until.tv_sec += static_cast<time_t>(nanos / 1000000000);
    until.tv_nsec = static_cast<long>(nanos % 1000000000);
    const int taken = pthread_mutex_timedlock(Mutex.native_handle(), &until);
    if (taken == 0) return true;
    // A timeout ends only this slice, and the loop then checks the whole limit again; another
    // error would not pass by waiting.
    if (taken != ETIMEDOUT) return false;
  }
}

bool CSystemMutex::GiveBack() {
  if (!HeldByThisThread()) return false;
  // Cleared while the mutex is still held. After the unlock another thread may have stored its id,
  // which a late clear would wipe out.
  Holder.store(std::thread::id(), std::memory_order_relaxed);
  Mutex.unlock();
  return true;
}

CSystemMutex* CreateSystemMutex() { return new (std::nothrow) CSystemMutex(); }

CListLock::CListLock(CSoundSystem& system) : Mutex(*system.SourceMutex), Taken(Mutex.TakeFor(INFINITE)) {}

CListLock::~CListLock() {
  if (Taken) Mutex.GiveBack();
}

CSystemLock::CSystemLock(CSoundSystem* system, Which which, unsigned long timeout, const wchar_t* unlockMessage)
    : System(system), Kind(which), UnlockMessage(unlockMessage), Held(false) {
  Held = (Kind == Which::Update ? System->LockUpdateSound(timeout) : System->LockSource(timeout)) != 0;
}

void CSystemLock::Unlock() {
  if (!Held) return;
  // Cleared before the give-back, so that the destructor does not try again after an early Unlock,
  // even one that failed.
  Held = false;
  const int given = Kind == Which::Update ? System->UnlockUpdateSound() : System->UnlockSource();
  if (given == 0 && UnlockMessage != nullptr) OLM_ERROR(L"%s", UnlockMessage);
}

CSetterLock::CSetterLock(CSoundSystem* system) {
  if (system != nullptr) Lock.emplace(system, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!Lock || !*Lock) {
    // The guard's bool reads only whether Lock has a value, so one that holds nothing must be
    // removed.
    Lock.reset();
    OLM_ERROR(L"Lock source");
  }
}

bool CPlayLocks::Take(CSoundSystem* system, const wchar_t* sourceFailure) {
  Update.emplace(system, CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
  if (!*Update) {
    Update.reset();
    OLM_ERROR(L"Lock update sound");
    return false;
  }
  Source.emplace(system, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!*Source) {
    Source.reset();
    Update.reset();
    OLM_ERROR(L"%s", sourceFailure);
    return false;
  }
  return true;
}

bool CPlayLocks::TakeWithin(CSoundSystem* system, unsigned long timeoutMs) {
  Update.emplace(system, CSystemLock::Which::Update, timeoutMs, L"Unlock update sound");
  // Each wait has the full limit, so 300 ms can add up to about 600 ms for both. Source stays
  // empty when the update lock was not taken.
  if (*Update) Source.emplace(system, CSystemLock::Which::Source, timeoutMs, L"Unlock source");
  if (Source && *Source) return true;
  Source.reset();
  Update.reset();
  return false;
}

}  // namespace detail
}  // namespace olmsound
