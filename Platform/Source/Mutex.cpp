#include "olmplatform/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace olmplatform {

namespace {

struct MutexState {
  std::mutex Guard;
  std::condition_variable Freed;
  std::thread::id Owner;
  unsigned Recursion = 0;
  bool Abandoned = false;
};

// The mutexes the current thread holds; when the thread ends still holding
// one, the next waiter learns that it was abandoned.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexState>> States;
  ~OwnedMutexes() {
    for (auto& weak : States) {
      if (std::shared_ptr<MutexState> state = weak.lock()) {
        std::lock_guard<std::mutex> lock(state->Guard);
        state->Owner = std::thread::id();
        state->Recursion = 0;
        state->Abandoned = true;
        state->Freed.notify_one();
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
  const std::shared_ptr<MutexState>& state = mutex->State;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(state->Guard);
  if (state->Owner == self) {
    ++state->Recursion;
    return WaitResult::Signaled;
  }
  auto isFree = [&] { return state->Owner == std::thread::id(); };
  if (timeoutMs == kInfinite) {
    state->Freed.wait(lock, isFree);
  } else if (!state->Freed.wait_for(lock, std::chrono::milliseconds(timeoutMs), isFree)) {
    return WaitResult::TimedOut;
  }
  state->Owner = self;
  state->Recursion = 1;
  t_Owned.States.push_back(state);
  if (state->Abandoned) {
    state->Abandoned = false;
    return WaitResult::Abandoned;
  }
  return WaitResult::Signaled;
}

bool ReleaseMutex(Mutex* mutex) {
  if (mutex == nullptr) return false;
  const std::shared_ptr<MutexState>& state = mutex->State;
  std::unique_lock<std::mutex> lock(state->Guard);
  if (state->Owner != std::this_thread::get_id()) return false;
  if (--state->Recursion > 0) return true;
  state->Owner = std::thread::id();
  lock.unlock();
  state->Freed.notify_one();
  ForgetOwned(state);
  return true;
}

void CloseMutex(Mutex* mutex) {
  if (mutex == nullptr) return;
  ForgetOwned(mutex->State);
  delete mutex;
}

}  // namespace olmplatform
