#pragma once
// A CSoundSystem whose protected members the benchmarks reach: the pool, the
// update list, the locks, and a way to end the update thread so that update
// passes run only where a benchmark calls them.

#include <OLMSound.h>

#include <string>

#include "olmplatform/Thread.h"

namespace olmbench {

class BenchSystem : public olmsound::CSoundSystem {
 public:
  using CSoundSystem::CreateSource;
  using CSoundSystem::GetSource;
  using CSoundSystem::GetSourceState;
  using CSoundSystem::LockSource;
  using CSoundSystem::Sources;
  using CSoundSystem::UnlockSource;
  using CSoundSystem::UpdateSounds;

  // Ends the update thread after its running pass; the teardown then finds
  // it ended.
  void StopUpdateThread() {
    if (ThreadUpdateSound == nullptr) return;
    olmplatform::InterlockedIncrement(StopThread);
    olmplatform::WaitThread(ThreadUpdateSound, olmplatform::kInfinite);
  }
};

// The library takes wide names; the benchmarks' paths are plain ASCII.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace olmbench
