#include "olmplatform/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace olmplatform {

class Thread {
 public:
  std::thread Worker;
  std::mutex Guard;
  std::condition_variable Ended;
  bool Done = false;
};

Thread* CreateThread(ThreadProc proc, void* parameter) {
  if (proc == nullptr) return nullptr;
  auto* thread = new Thread();
  try {
    thread->Worker = std::thread([thread, proc, parameter] {
      proc(parameter);
      std::lock_guard<std::mutex> lock(thread->Guard);
      thread->Done = true;
      thread->Ended.notify_all();
    });
  } catch (const std::system_error&) {
    delete thread;
    return nullptr;
  }
  return thread;
}

WaitResult WaitThread(Thread* thread, unsigned long timeoutMs) {
  if (thread == nullptr) return WaitResult::Failed;
  std::unique_lock<std::mutex> lock(thread->Guard);
  auto done = [thread] { return thread->Done; };
  if (timeoutMs == kInfinite) {
    thread->Ended.wait(lock, done);
  } else if (!thread->Ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    return WaitResult::TimedOut;
  }
  return WaitResult::Signaled;
}

void JoinThread(Thread* thread) {
  if (thread != nullptr && thread->Worker.joinable()) thread->Worker.join();
}

void CloseThread(Thread* thread) {
  JoinThread(thread);
  delete thread;
}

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

bool BindToProcessors(Thread* thread, const int* processors, int count) {
  if (processors == nullptr || count < 1) return false;
  const pthread_t handle = thread != nullptr ? thread->Worker.native_handle() : pthread_self();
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

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

void Sleep(unsigned long milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int InterlockedIncrement(std::atomic<int>& value) {
  return value.fetch_add(1, std::memory_order_seq_cst) + 1;
}

}  // namespace olmplatform
