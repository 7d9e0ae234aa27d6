#include "Locks.h"

#include "Report.h"
#include "SoundFileSystem.h"
#include "olmplatform/Mutex.h"

namespace olmsound {

namespace {

int TakeMutex(olmplatform::Mutex* mutex, unsigned long timeout, const wchar_t* nullMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  return olmplatform::WaitMutex(mutex, timeout) == olmplatform::WaitResult::Signaled ? 1 : 0;
}

int GiveMutex(olmplatform::Mutex* mutex, const wchar_t* nullMessage, const wchar_t* refusedMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  if (!olmplatform::ReleaseMutex(mutex)) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", refusedMessage);
    return 0;
  }
  return 1;
}

}  // namespace

void CSoundSystem::LockAL() {
  if (MutexLockSource != nullptr) olmplatform::WaitMutex(MutexLockSource, INFINITE);
}

void CSoundSystem::UnlockAL() {
  if (MutexLockSource != nullptr) olmplatform::ReleaseMutex(MutexLockSource);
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

CSystemLock::CSystemLock(CSoundSystem* system, Which which, unsigned long timeout, const wchar_t* unlockMessage)
    : System(system), Kind(which), UnlockMessage(unlockMessage), Held(false) {
  Held = (Kind == Which::Update ? System->LockUpdateSound(timeout) : System->LockSource(timeout)) != 0;
}

void CSystemLock::Unlock() {
  if (!Held) return;
  Held = false;
  const int given = Kind == Which::Update ? System->UnlockUpdateSound() : System->UnlockSource();
  if (given == 0 && UnlockMessage != nullptr) OLM_ERROR(L"%s", UnlockMessage);
}

CSetterLock::CSetterLock(CSoundSystem* system) {
  if (system != nullptr) Lock.emplace(system, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!Lock || !*Lock) {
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
  if (*Update) Source.emplace(system, CSystemLock::Which::Source, timeoutMs, L"Unlock source");
  if (Source && *Source) return true;
  Source.reset();
  Update.reset();
  return false;
}

}  // namespace detail
}  // namespace olmsound
