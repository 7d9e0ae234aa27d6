/*
 * Keeps one atomic countdown per fault kind, plus a separate memory figure, as process-wide state
 * that threads may touch without a lock.
 */
#include "olmplatform/Fault.h"

#include <atomic>

namespace olmplatform {
namespace {

// -1: disarmed; otherwise the number of matching calls still to let through.
std::atomic<int> g_Armed[static_cast<int>(Fault::Count)] = {-1, -1};
std::atomic<long long> g_MemoryOverride{-1};

}  // namespace

void ArmFault(Fault fault, int skipCalls) {
  g_Armed[static_cast<int>(fault)].store(skipCalls, std::memory_order_release);
}

void DisarmAllFaults() {
  for (auto& armed : g_Armed) armed.store(-1, std::memory_order_release);
}

// Counts one call down: armed with 2, two calls give false, the third gives true and leaves -1.
bool TakeFault(Fault fault) {
  std::atomic<int>& armed = g_Armed[static_cast<int>(fault)];
  int value = armed.load(std::memory_order_acquire);
  while (value >= 0) {
    const int next = value == 0 ? -1 : value - 1;
    // A failed exchange reloads value, so two racing calls never consume the same count.
    if (armed.compare_exchange_weak(value, next, std::memory_order_acq_rel)) return value == 0;
  }
  return false;
}

void OverrideMemoryUsage(long long bytes) { g_MemoryOverride.store(bytes, std::memory_order_release); }

long long MemoryUsageOverride() { return g_MemoryOverride.load(std::memory_order_acquire); }

}  // namespace olmplatform
