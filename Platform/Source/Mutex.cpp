#include "olmplatform/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace olmplatform {

namespace {

// The thread checker cannot see through the condition variable below, so
// each ownership change is announced to it as a mutex of its own: that is
// what lets it report an inversion between two of these mutexes, or between
// one of them and a std::mutex. The internal guard's own traffic is hidden
// from it between each pre and post announcement.
#if defined(__SANITIZE_THREAD__)
void AnnounceCreate(void* mutex) { __tsan_mutex_create(mutex, __tsan_mutex_write_reentrant | __tsan_mutex_not_static); }
void AnnounceDestroy(void* mutex) { __tsan_mutex_destroy(mutex, __tsan_mutex_not_static); }
void AnnouncePreLock(void* mutex, bool timed) { __tsan_mutex_pre_lock(mutex, timed ? __tsan_mutex_try_lock : 0); }
void AnnouncePostLock(void* mutex, bool timed, bool held) {
  unsigned flags = timed ? __tsan_mutex_try_lock : 0;
  if (!held) flags |= __tsan_mutex_try_lock_failed;
  __tsan_mutex_post_lock(mutex, flags, 0);
}
void AnnouncePreUnlock(void* mutex) { __tsan_mutex_pre_unlock(mutex, 0); }
void AnnouncePostUnlock(void* mutex) { __tsan_mutex_post_unlock(mutex, 0); }
#else
void AnnounceCreate(void*) {}
void AnnounceDestroy(void*) {}
void AnnouncePreLock(void*, bool) {}
void AnnouncePostLock(void*, bool, bool) {}
void AnnouncePreUnlock(void*) {}
void AnnouncePostUnlock(void*) {}
#endif

struct MutexState {
  MutexState() { AnnounceCreate(Id()); }
  // A mutex closed while a thread still holds it (a teardown that could
  // not take it) stays held as far as the checker knows: that thread may
  // still give it back in its eyes, and the close itself is the point.
  ~MutexState() {
    if (Owner == std::thread::id()) AnnounceDestroy(Id());
  }
  MutexState(const MutexState&) = delete;
  MutexState& operator=(const MutexState&) = delete;

  // The address the thread checker knows this mutex by: one of its own, so
  // that it is never taken for the guard below, which sits at the start.
  void* Id() { return &Identity; }

  char Identity = 0;
  std::mutex Guard;
  std::condition_variable Freed;
  std::thread::id Owner;
  unsigned Recursion = 0;
  int Waiters = 0;
  bool Abandoned = false;
  bool Closed = false;
};

// The mutexes the current thread holds; when the thread ends still holding
// one, the next waiter learns that it was abandoned.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexState>> States;
  ~OwnedMutexes() {
    for (auto& weak : States) {
      if (std::shared_ptr<MutexState> state = weak.lock()) {
        AnnouncePreUnlock(state->Id());
        {
          std::lock_guard<std::mutex> lock(state->Guard);
          state->Owner = std::thread::id();
          state->Recursion = 0;
          state->Abandoned = true;
        }
        AnnouncePostUnlock(state->Id());
        state->Freed.notify_all();
      }
    }
  }
};

thread_local OwnedMutexes t_Owned;

void ForgetOwned(const std::shared_ptr<MutexState>& state) {
  auto& states = t_Owned.States;
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (it->lock() == state) {
      states.erase(it);
      return;
    }
  }
}

}  // namespace

class Mutex {
 public:
  std::shared_ptr<MutexState> State = std::make_shared<MutexState>();
};

Mutex* CreateMutex() {
  return new Mutex();
}

WaitResult WaitMutex(Mutex* mutex, unsigned long timeoutMs) {
  if (mutex == nullptr) return WaitResult::Failed;
  // A copy, not a reference: the waiter keeps the state alive even if the
  // mutex is closed while it waits.
  const std::shared_ptr<MutexState> state = mutex->State;
  const std::thread::id self = std::this_thread::get_id();
  const bool timed = timeoutMs != kInfinite;
  AnnouncePreLock(state->Id(), timed);
  std::unique_lock<std::mutex> lock(state->Guard);
  auto ready = [&] { return state->Closed || state->Owner == std::thread::id() || state->Owner == self; };
  bool waited = true;
  ++state->Waiters;
  if (!timed) {
    state->Freed.wait(lock, ready);
  } else {
    waited = state->Freed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  --state->Waiters;
  if (!waited || state->Closed) {
    lock.unlock();
    AnnouncePostLock(state->Id(), timed, false);
    return waited ? WaitResult::Failed : WaitResult::TimedOut;
  }
  WaitResult result = WaitResult::Signaled;
  if (state->Owner == self) {
    ++state->Recursion;
  } else {
    state->Owner = self;
    state->Recursion = 1;
    t_Owned.States.push_back(state);
    if (state->Abandoned) {
      state->Abandoned = false;
      result = WaitResult::Abandoned;
    }
  }
  lock.unlock();
  AnnouncePostLock(state->Id(), timed, true);
  return result;
}

bool ReleaseMutex(Mutex* mutex) {
  if (mutex == nullptr) return false;
  const std::shared_ptr<MutexState> state = mutex->State;
  std::unique_lock<std::mutex> lock(state->Guard);
  if (state->Owner != std::this_thread::get_id()) return false;
  lock.unlock();
  AnnouncePreUnlock(state->Id());
  lock.lock();
  const bool freed = --state->Recursion == 0;
  if (freed) state->Owner = std::thread::id();
  lock.unlock();
  AnnouncePostUnlock(state->Id());
  if (freed) {
    // Every waiter is woken: one woken alone may be a timed waiter that has
    // just given up, and the others would then sleep on a free mutex.
    state->Freed.notify_all();
    ForgetOwned(state);
  }
  return true;
}

int CountMutexWaiters(Mutex* mutex) {
  if (mutex == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex->State->Guard);
  return mutex->State->Waiters;
}

void CloseMutex(Mutex* mutex) {
  if (mutex == nullptr) return;
  // Threads still waiting give up with Failed rather than wait on a mutex
  // nobody will give back; each holds its own reference to the state.
  {
    std::lock_guard<std::mutex> lock(mutex->State->Guard);
    mutex->State->Closed = true;
  }
  mutex->State->Freed.notify_all();
  ForgetOwned(mutex->State);
  delete mutex;
}

}  // namespace olmplatform
