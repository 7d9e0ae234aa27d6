#pragma once
// A CSoundSystem whose protected members the benchmarks reach: the pool, the
// update list, the locks, and a way to end the update thread so that update
// passes run only where a benchmark calls them.

#include <OLMSound.h>

#include <string>

#include "BenchCommon.h"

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
    if (!UpdateThreadEnded.valid()) return;
    StopThread.fetch_add(1);
    UpdateThreadEnded.wait();
  }
};

// The library takes wide names; the benchmarks' paths are plain ASCII.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Time of one LoadSound of the whole file and the sound's Release, the free
// on the clock as every loader's is; the release empties the registry entry,
// so the next load decodes again. Not inlined, so that callgrind counts it
// on its own.
[[gnu::noinline]] inline Timing TimeLibraryLoad(BenchSystem& system, const std::wstring& path, bool& ok) {
  olmsound::CSound sound;
  const Stopwatch watch;
  const bool loaded = system.LoadSound(path.c_str(), &sound, 0, 0) == 1;
  sound.Release();
  const Timing elapsed = watch.Stop();
  ok = loaded && ok;
  return elapsed;
}

}  // namespace olmbench
