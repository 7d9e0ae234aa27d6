#include "PlatformSeams.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <olmplatform/Memory.h>

#include "Locks.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace olmtest {
namespace {

constexpr int kFaults = 2;
// -1: disarmed; otherwise the number of matching calls still to let through.
std::atomic<int> g_Armed[kFaults] = {-1, -1};
std::atomic<long long> g_Memory{-1};
std::atomic<long long> g_WallStep{0};

std::mutex g_CountGuard;
const olmsound::detail::CSystemMutex* g_Counted = nullptr;  // guarded by g_CountGuard
std::thread::id g_Counter;                      // likewise
MutexWaits g_Waits;                             // likewise

// Counts one matching call and tells whether it is the one to fail. Armed with 2, the value goes
// 2, 1, 0 over two calls that pass, then the third finds 0, disarms to -1 and fails. The
// compare-exchange lets just one of several racing callers take each step; a loser reloads the
// value and tries again.
bool TakeFault(PlatformFault fault) {
  std::atomic<int>& armed = g_Armed[static_cast<int>(fault)];
  int value = armed.load(std::memory_order_acquire);
  while (value >= 0) {
    const int next = value == 0 ? -1 : value - 1;
    if (armed.compare_exchange_weak(value, next, std::memory_order_acq_rel)) return value == 0;
  }
  return false;
}

// The real function by its mangled name: the seam's own definition hides
// the library's from an ordinary call.
template <typename Function>
Function Real(const char* mangled) {
  // RTLD_NEXT searches the libraries after the executable, so the lookup cannot return the seam
  // itself and recurse.
  auto* function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, mangled));
  if (function == nullptr) {
    std::fprintf(stderr, "PlatformSeams: libolmplatform has no %s\n", mangled);
    std::abort();
  }
  return function;
}

}  // namespace

void FailPlatformCall(PlatformFault fault, int skipCalls) {
  g_Armed[static_cast<int>(fault)].store(skipCalls, std::memory_order_release);
}

void OverrideMemoryUsage(long long bytes) { g_Memory.store(bytes, std::memory_order_release); }

void CountMutexWaits(const olmsound::detail::CSystemMutex* mutex) {
  std::lock_guard<std::mutex> lock(g_CountGuard);
  g_Counted = mutex;
  g_Counter = std::this_thread::get_id();
  g_Waits = MutexWaits();
}

MutexWaits CountedMutexWaits() {
  std::lock_guard<std::mutex> lock(g_CountGuard);
  return g_Waits;
}

void StepWallClock(long long seconds) { g_WallStep.fetch_add(seconds, std::memory_order_relaxed); }

}  // namespace olmtest

// Default visibility puts the definitions in the executable's dynamic symbol
// table, where the libraries' calls find them before libolmplatform's.
#define OLM_INTERPOSE __attribute__((visibility("default")))

namespace olmplatform {

OLM_INTERPOSE uint64_t GetMemoryUsage() {
  static const auto real = olmtest::Real<uint64_t (*)()>("_ZN11olmplatform14GetMemoryUsageEv");
  const long long forced = olmtest::g_Memory.load(std::memory_order_acquire);
  return forced >= 0 ? static_cast<uint64_t>(forced) : real();
}

}  // namespace olmplatform

namespace olmsound::detail {

OLM_INTERPOSE CSystemMutex* CreateSystemMutex() {
  static const auto real = olmtest::Real<CSystemMutex* (*)()>("_ZN8olmsound6detail17CreateSystemMutexEv");
  return olmtest::TakeFault(olmtest::PlatformFault::CreateMutex) ? nullptr : real();
}

OLM_INTERPOSE bool CSystemMutex::TakeFor(unsigned long timeoutMs) {
  using Function = bool (*)(CSystemMutex*, unsigned long);
  static const auto real = olmtest::Real<Function>("_ZN8olmsound6detail12CSystemMutex7TakeForEm");
  const bool taken = real(this, timeoutMs);
  std::lock_guard<std::mutex> lock(olmtest::g_CountGuard);
  if (this == olmtest::g_Counted && std::this_thread::get_id() != olmtest::g_Counter) {
    if (taken) {
      ++olmtest::g_Waits.Taken;
    } else {
      ++olmtest::g_Waits.TimedOut;
    }
  }
  return taken;
}

}  // namespace olmsound::detail

extern "C" OLM_INTERPOSE int clock_gettime(clockid_t clock, timespec* now) {
  using Function = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += olmtest::g_WallStep.load(std::memory_order_relaxed);
  return result;
}

// Only the starts of std::threads fail: the routine the thread runs is then
// libstdc++'s own, while OpenAL's and PulseAudio's threads start on theirs,
// and a device opened before the thread must not take the armed failure.
extern "C" OLM_INTERPOSE int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                            void* (*routine)(void*), void* argument) {
  using Function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info where;
  if (dladdr(reinterpret_cast<void*>(routine), &where) != 0 && where.dli_fname != nullptr &&
      std::strstr(where.dli_fname, "libstdc++") != nullptr && olmtest::TakeFault(olmtest::PlatformFault::CreateThread)) {
    return EAGAIN;
  }
  return real(thread, attributes, routine, argument);
}
