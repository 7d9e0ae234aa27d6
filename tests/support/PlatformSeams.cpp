#include "PlatformSeams.h"

#include <dlfcn.h>
#include <time.h>
#include <olmplatform/Clock.h>
#include <olmplatform/Memory.h>
#include <olmplatform/Thread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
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
const olmplatform::Mutex* g_Counted = nullptr;  // guarded by g_CountGuard
std::thread::id g_Counter;                      // likewise
MutexWaits g_Waits;                             // likewise

std::mutex g_PassGuard;
std::condition_variable g_PassChanged;
std::thread::id g_UpdateThread;  // guarded by g_PassGuard, like the two below
bool g_PassesHeld = false;
bool g_PassWaiting = false;

// The clock by hand and where the update thread sleeps on it.
std::atomic<bool> g_ByHand{false};
// How far the library's clock runs ahead of the real one after the hand.
std::atomic<long long> g_ClockAhead{0};
std::mutex g_ClockGuard;
std::condition_variable g_ClockChanged;
long long g_ClockMs = 0;         // guarded by g_ClockGuard, like all below
bool g_Parked = false;           // the update thread sleeps on the clock
long long g_ParkedUntil = 0;     // until then
bool g_ParkedWakeable = false;   // a wake ends that sleep
bool g_Woken = false;            // a wake came that no sleep took yet
unsigned long long g_Parks = 0;  // sleeps begun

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

void CountMutexWaits(const olmplatform::Mutex* mutex) {
  std::lock_guard<std::mutex> lock(g_CountGuard);
  g_Counted = mutex;
  g_Counter = std::this_thread::get_id();
  g_Waits = MutexWaits();
}

MutexWaits CountedMutexWaits() {
  std::lock_guard<std::mutex> lock(g_CountGuard);
  return g_Waits;
}

void HoldUpdatePasses() {
  std::lock_guard<std::mutex> lock(g_PassGuard);
  g_PassesHeld = true;
}

bool WaitForHeldUpdatePasses(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_PassGuard);
  return g_PassChanged.wait_for(lock, limit, [] { return g_PassWaiting; });
}

long long RealClockMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void RunLibraryClockByHand(bool byHand) {
  {
    std::lock_guard<std::mutex> lock(g_ClockGuard);
    if (byHand && !g_ByHand) {
      g_ClockMs = RealClockMs() + g_ClockAhead.load(std::memory_order_relaxed);
      g_Woken = false;
    }
    // The clock goes on from where the hand left it, never back.
    if (!byHand && g_ByHand) g_ClockAhead.store(std::max(0LL, g_ClockMs - RealClockMs()), std::memory_order_relaxed);
    g_ByHand = byHand;
  }
  g_ClockChanged.notify_all();
}

bool AdvanceLibraryClock(long long ms, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_ClockGuard);
  const long long target = g_ClockMs + ms;
  for (;;) {
    // Settled: asleep on the clock, and not about to be woken.
    if (!g_ClockChanged.wait_for(lock, limit, [] { return g_Parked && !(g_ParkedWakeable && g_Woken); })) return false;
    if (g_ParkedUntil > target) {
      g_ClockMs = target;
      return true;
    }
    g_ClockMs = g_ParkedUntil;
    const unsigned long long parks = g_Parks;
    g_ClockChanged.notify_all();
    if (!g_ClockChanged.wait_for(lock, limit, [parks] { return g_Parks != parks; })) return false;
  }
}

long long LibraryClockMs() {
  const olmplatform::TimeStamp now = olmplatform::Now();
  return now.Seconds * 1000 + now.Milliseconds;
}

unsigned long long UpdateThreadSleeps() {
  std::lock_guard<std::mutex> lock(g_ClockGuard);
  return g_Parks;
}

// The update thread's sleep on the clock by hand; true when a wake ended it.
bool SleepOnClock(unsigned long milliseconds, bool wakeable) {
  std::unique_lock<std::mutex> lock(g_ClockGuard);
  const long long until = g_ClockMs + static_cast<long long>(milliseconds);
  g_Parked = true;
  g_ParkedUntil = until;
  g_ParkedWakeable = wakeable;
  ++g_Parks;
  g_ClockChanged.notify_all();
  g_ClockChanged.wait(lock, [&] { return !g_ByHand || g_ClockMs >= until || (wakeable && g_Woken); });
  const bool woken = wakeable && g_Woken;
  if (woken) g_Woken = false;
  g_Parked = false;
  g_ClockChanged.notify_all();
  return woken;
}

bool IsUpdateThread() {
  std::lock_guard<std::mutex> lock(g_PassGuard);
  return g_UpdateThread == std::this_thread::get_id();
}

// Keeps the update thread after a sleep while a test holds the passes.
void HoldIfAsked() {
  std::unique_lock<std::mutex> lock(g_PassGuard);
  if (!g_PassesHeld || g_UpdateThread != std::this_thread::get_id()) return;
  g_PassWaiting = true;
  g_PassChanged.notify_all();
  g_PassChanged.wait(lock, [] { return !g_PassesHeld; });
  g_PassWaiting = false;
}

void StepWallClock(long long seconds) { g_WallStep.fetch_add(seconds, std::memory_order_relaxed); }

void ReleaseUpdatePasses() {
  {
    std::lock_guard<std::mutex> lock(g_PassGuard);
    g_PassesHeld = false;
  }
  g_PassChanged.notify_all();
}

}  // namespace olmtest

// Default visibility puts the definitions in the executable's dynamic symbol
// table, where the libraries' calls find them before libolmplatform's.
#define OLM_INTERPOSE __attribute__((visibility("default")))

namespace olmplatform {

OLM_INTERPOSE Mutex* CreateMutex() {
  static const auto real = olmtest::Real<Mutex* (*)()>("_ZN11olmplatform11CreateMutexEv");
  return olmtest::TakeFault(olmtest::PlatformFault::CreateMutex) ? nullptr : real();
}

OLM_INTERPOSE Thread* CreateThread(ThreadProc proc, void* parameter) {
  static const auto real = olmtest::Real<Thread* (*)(ThreadProc, void*)>("_ZN11olmplatform12CreateThreadEPFjPvES0_");
  return olmtest::TakeFault(olmtest::PlatformFault::CreateThread) ? nullptr : real(proc, parameter);
}

OLM_INTERPOSE uint64_t GetMemoryUsage() {
  static const auto real = olmtest::Real<uint64_t (*)()>("_ZN11olmplatform14GetMemoryUsageEv");
  const long long forced = olmtest::g_Memory.load(std::memory_order_acquire);
  return forced >= 0 ? static_cast<uint64_t>(forced) : real();
}

OLM_INTERPOSE void PinToFirstProcessor() {
  static const auto real = olmtest::Real<void (*)()>("_ZN11olmplatform19PinToFirstProcessorEv");
  {
    std::lock_guard<std::mutex> lock(olmtest::g_PassGuard);
    olmtest::g_UpdateThread = std::this_thread::get_id();
  }
  real();
}

OLM_INTERPOSE void Sleep(unsigned long milliseconds) {
  static const auto real = olmtest::Real<void (*)(unsigned long)>("_ZN11olmplatform5SleepEm");
  if (olmtest::g_ByHand && olmtest::IsUpdateThread()) {
    olmtest::SleepOnClock(milliseconds, false);
  } else {
    real(milliseconds);
  }
  olmtest::HoldIfAsked();
}

OLM_INTERPOSE bool SleepUnlessWoken(Wake* wake, unsigned long milliseconds) {
  static const auto real =
      olmtest::Real<bool (*)(Wake*, unsigned long)>("_ZN11olmplatform16SleepUnlessWokenEPNS_4WakeEm");
  const bool woken = olmtest::g_ByHand && olmtest::IsUpdateThread() ? olmtest::SleepOnClock(milliseconds, true)
                                                                    : real(wake, milliseconds);
  olmtest::HoldIfAsked();
  return woken;
}

OLM_INTERPOSE void SignalWake(Wake* wake) {
  static const auto real = olmtest::Real<void (*)(Wake*)>("_ZN11olmplatform10SignalWakeEPNS_4WakeE");
  {
    std::lock_guard<std::mutex> lock(olmtest::g_ClockGuard);
    olmtest::g_Woken = true;
  }
  olmtest::g_ClockChanged.notify_all();
  real(wake);
}

OLM_INTERPOSE TimeStamp Now() {
  long long ms = 0;
  if (olmtest::g_ByHand) {
    std::lock_guard<std::mutex> lock(olmtest::g_ClockGuard);
    ms = olmtest::g_ClockMs;
  } else {
    ms = olmtest::RealClockMs() + olmtest::g_ClockAhead.load(std::memory_order_relaxed);
  }
  return TimeStamp{ms / 1000, static_cast<unsigned short>(ms % 1000)};
}

OLM_INTERPOSE WaitResult WaitMutex(Mutex* mutex, unsigned long timeoutMs) {
  static const auto real = olmtest::Real<WaitResult (*)(Mutex*, unsigned long)>("_ZN11olmplatform9WaitMutexEPNS_5MutexEm");
  const WaitResult result = real(mutex, timeoutMs);
  std::lock_guard<std::mutex> lock(olmtest::g_CountGuard);
  if (mutex != nullptr && mutex == olmtest::g_Counted && std::this_thread::get_id() != olmtest::g_Counter) {
    if (result == WaitResult::Signaled || result == WaitResult::Abandoned) ++olmtest::g_Waits.Taken;
    if (result == WaitResult::TimedOut) ++olmtest::g_Waits.TimedOut;
  }
  return result;
}

}  // namespace olmplatform

extern "C" OLM_INTERPOSE int clock_gettime(clockid_t clock, timespec* now) {
  using Function = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += olmtest::g_WallStep.load(std::memory_order_relaxed);
  return result;
}
