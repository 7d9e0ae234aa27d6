// The global freeze, master and group volumes, the listener and the
// distance model.
#include <AL/al.h>

#include <algorithm>

#include "ALScope.h"
#include "CheckedAL.h"
#include "Listener.h"
#include "Locks.h"
#include "Report.h"
#include "Sound.h"
#include "SoundSystem.h"

namespace olmsound {

// Pauses what is playing and marks those records, so that UnFrozen resumes only them. A source the
// game had already paused gets no mark here and stays paused after the thaw.
void CSoundSystem::Frozen() {
  if (InitDone == 0) return;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return;
  }
  // The source lock orders this read with the stores here and in UnFrozen, so relaxed is enough. A
  // second freeze in a row walks nothing.
  if (FrozenAll.load(std::memory_order_relaxed) == 0) {
    for (size_t i = 0; i < Sources.size();) {
      if (DropIfGone(i, L"No valid source.")) continue;
      int state = 0;
      // The index stays put on this path, so the loop moves on only if the record has left
      // Sources.
      if (ReadSourceState(i, state) == 0) continue;
      // OpenAL's pause leaves an initial source initial, so such a record gains only the mark.
      if (state == AL_PLAYING || state == AL_INITIAL) {
        Sources[i].Frozen = 1;
        if (const ALenum code = checked::SourcePause(Sources[i].Source); code != AL_NO_ERROR) {
          OLM_AL_ERROR(code);
          OLM_ERROR(L"Set source paused.");
        }
      }
      ++i;
    }
  }
  FrozenAll.store(1, std::memory_order_release);
}

void CSoundSystem::UnFrozen() {
  if (InitDone == 0) return;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return;
  }
  if (FrozenAll.load(std::memory_order_relaxed) != 0) {
    for (size_t i = 0; i < Sources.size();) {
      if (DropIfGone(i, L"No valid source.")) continue;
      if (Sources[i].Frozen == 0) {
        ++i;
        continue;
      }
      int state = 0;
      if (ReadSourceState(i, state) == 0) continue;
      Sources[i].Frozen = 0;
      // A source that stopped or never started while frozen loses its mark but is not played.
      if (state == AL_PAUSED) {
        if (const ALenum code = checked::SourcePlay(Sources[i].Source); code != AL_NO_ERROR) {
          OLM_AL_ERROR(code);
          OLM_ERROR(L"Source play.");
        }
      }
      ++i;
    }
  }
  FrozenAll.store(0, std::memory_order_release);
}

// Takes no lock, so the answer may be out of date at once unless the caller holds the source lock.
int CSoundSystem::IsFrozen() { return FrozenAll.load(std::memory_order_acquire); }

// Freezes the sound's own record, the one with Instance 0, and takes no lock itself: FinishStart
// calls it with its play locks held.
void CSoundSystem::SetFrozenSound(CSound* sound) {
  if (InitDone == 0) return;
  for (size_t i = 0; i < Sources.size();) {
    if (Sources[i].Sound != sound || Sources[i].Instance != 0) {
      ++i;
      continue;
    }
    if (DropIfGone(i, L"No valid source.")) continue;
    int state = 0;
    if (ReadSourceState(i, state) == 0) continue;
    if (state == AL_PLAYING || state == AL_INITIAL) {
      Sources[i].Frozen = 1;
      if (const ALenum code = checked::SourcePause(Sources[i].Source); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        OLM_ERROR(L"Set source paused.");
      }
    } else if (state == AL_PAUSED) {
      // Unlike Frozen, this marks a source that is already paused, so the next UnFrozen will play
      // it.
      Sources[i].Frozen = 1;
    }
    return;
  }
}

// Clears the mark without touching the source, which keeps a paused one paused through the thaw.
// Returns 0 when the sound has no record of its own.
int CSoundSystem::SourceUnFrozen(CSound* sound) {
  if (InitDone == 0) return 0;
  for (SSourceRecord& record : Sources) {
    if (record.Sound == sound && record.Instance == 0) {
      record.Frozen = 0;
      return 1;
    }
  }
  return 0;
}

void CSoundSystem::SetVolume(float volume) {
  if (InitDone == 0 || Listener == nullptr) return;
  CALScope scope(this);
  if (Listener->SetVolume(volume) == 0) OLM_ERROR(L"Set volume listener.");
}

void CSoundSystem::GetPosition(float* xyz) {
  // Before initialisation the caller's array is left unwritten; with no listener its three floats
  // become zero.
  if (InitDone == 0 || xyz == nullptr) return;
  if (Listener == nullptr) {
    std::fill(xyz, xyz + 3, 0.0f);
  } else {
    Listener->GetPosition(xyz);
  }
}

void CSoundSystem::GetVelocity(float* xyz) {
  if (InitDone == 0 || xyz == nullptr) return;
  if (Listener == nullptr) {
    std::fill(xyz, xyz + 3, 0.0f);
  } else {
    Listener->GetVelocity(xyz);
  }
}

int CSoundSystem::SetDistanceModel(int model) {
  if (Device == nullptr || Context == nullptr) return 1;
  CALScope scope(this);
  // Clears any older error, so the check below sees only what alDistanceModel raised.
  alGetError();
  alDistanceModel(model);
  if (alGetError() != AL_NO_ERROR) {
    OLM_ERROR(L"set model distance.");
    return 0;
  }
  DistanceModel = model;  // set again on a device that replaces a lost one
  return 1;
}

void CSoundSystem::SetVolume(int group, float volume) {
  if (InitDone == 0 || group < 0 || static_cast<size_t>(group) >= Volumes.size()) return;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  // During a freeze the call changes neither the stored group volume nor any gain.
  if (!source || FrozenAll.load(std::memory_order_relaxed) != 0) return;
  Volumes[static_cast<size_t>(group)] = std::clamp(volume, 0.0f, 1.0f);
  for (const SSourceRecord& record : Sources) {
    if (record.Sound == nullptr || record.Sound->VolumeGroup != group) continue;
    // The record is skipped rather than dropped, so the list does not change under the range loop.
    if (alIsSource(record.Source) == AL_FALSE) {
      OLM_INFO(L"No valid source");
      continue;
    }
    // An instance scales its own ShotVolume, the sound's main record the sound's Volume: 0.5 in a
    // group set to 0.4 gives a gain of 0.2.
    const float own = record.Instance != 0 ? record.ShotVolume : record.Sound->Volume;
    const auto gain = static_cast<float>(static_cast<double>(own) *
                                         static_cast<double>(Volumes[static_cast<size_t>(group)]));
    if (const ALenum code = checked::Sourcef(record.Source, AL_GAIN, gain); code != AL_NO_ERROR) {
      OLM_AL_ERROR(code);
      OLM_ERROR(L" Set source volume %f.", static_cast<double>(gain));
    }
  }
}

}  // namespace olmsound
