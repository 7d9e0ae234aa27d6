#include "Locks.h"

#include <chrono>
#include <new>

#include "Report.h"
#include "SoundFileSystem.h"

namespace olmsound {

namespace {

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
    if (timeoutMs == 0) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> gate(Gate);
    while (!Mutex.try_lock()) {
      if (Freed.wait_until(gate, limit) == std::cv_status::timeout) {
        if (!Mutex.try_lock()) return false;
        break;
      }
    }
  }
  Holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool CSystemMutex::GiveBack() {
  if (!HeldByThisThread()) return false;
  Holder.store(std::thread::id(), std::memory_order_relaxed);
  Mutex.unlock();
  std::lock_guard<std::mutex> gate(Gate);
  Freed.notify_all();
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
