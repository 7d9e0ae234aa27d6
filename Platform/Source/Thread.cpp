#include "olmplatform/Thread.h"

#include <pthread.h>
#include <sched.h>

namespace olmplatform {

void PinToFirstProcessor() {
  // The thread started with the processors of the thread that made it, the
  // game's (taskset, a cpuset): processor 0 may be one the game keeps free.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(cpu, &first);
    pthread_setaffinity_np(pthread_self(), sizeof(first), &first);
    return;
  }
}

bool BindToProcessors(std::thread::native_handle_type handle, const int* processors, int count) {
  if (processors == nullptr || count < 1) return false;
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (int i = 0; i < count; ++i) {
    if (processors[i] < 0 || processors[i] >= CPU_SETSIZE) return false;
    CPU_SET(processors[i], &wanted);
  }
  cpu_set_t before;
  if (pthread_getaffinity_np(handle, sizeof(before), &before) != 0) return false;
  if (pthread_setaffinity_np(handle, sizeof(wanted), &wanted) != 0) return false;
  // The kernel keeps only the processors of the set that the thread may
  // use; a narrower set than asked for is a refusal, not a binding.
  cpu_set_t now;
  if (pthread_getaffinity_np(handle, sizeof(now), &now) == 0 && CPU_EQUAL(&now, &wanted)) return true;
  pthread_setaffinity_np(handle, sizeof(before), &before);
  return false;
}

// Counts the processors the calling thread may run on, so it gives 1 after PinToFirstProcessor
// took effect on that thread.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

bool BindToProcessors(const int* processors, int count) {
  return BindToProcessors(pthread_self(), processors, count);
}

}  // namespace olmplatform
