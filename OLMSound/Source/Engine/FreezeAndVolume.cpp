// The global freeze, master and group volumes, the listener and the
// distance model.
#include <AL/al.h>

#include <algorithm>
#include <cmath>

#include "ALScope.h"
#include "CheckedAL.h"
#include "Listener.h"
#include "Locks.h"
#include "Report.h"
#include "Sound.h"
#include "SoundSystem.h"

namespace olmsound {

// SetDistanceModel hands its argument to alDistanceModel unconverted, so these values have to
// match.
static_assert(DISTANCE_NONE == AL_NONE && DISTANCE_INVERSE == AL_INVERSE_DISTANCE &&
                  DISTANCE_INVERSE_CLAMPED == AL_INVERSE_DISTANCE_CLAMPED && DISTANCE_LINEAR == AL_LINEAR_DISTANCE &&
                  DISTANCE_LINEAR_CLAMPED == AL_LINEAR_DISTANCE_CLAMPED && DISTANCE_EXPONENT == AL_EXPONENT_DISTANCE &&
                  DISTANCE_EXPONENT_CLAMPED == AL_EXPONENT_DISTANCE_CLAMPED,
              "the distance models of OLMSound.h are OpenAL's");

namespace {

bool Finite(const float* values, size_t count) {
  return std::all_of(values, values + count, [](float value) { return std::isfinite(value); });
}

}  // namespace

// The mark is set before the pause and stays if the pause fails, so ThawRecords still visits the
// record. Only a sound's main record, Instance 0, has its fade brought up to date.
void CSoundSystem::PauseForFreeze(SSourceRecord& record) {
  record.Frozen = 1;
  // The fade's clock runs on through the freeze; it counts from the gain
  // its steps had set.
  if (record.Sound != nullptr && record.Instance == 0) record.Sound->CatchUpFade();
  if (const ALenum code = checked::SourcePause(record.Source); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Set source paused.");
  }
}

// A negative group means the whole system: records without a sound, and those whose group
// IsFrozenFor names, which is why FrozenAll must be set before the call. A group of 0 or more
// takes that group's records alone. The index stays put after DropIfGone or a failed
// ReadSourceState, as the loop counts on record i having been removed and the next one having
// moved into its place.
void CSoundSystem::FreezeRecords(int group) {
  for (size_t i = 0; i < Sources.size();) {
    const CSound* sound = Sources[i].Sound;
    const bool inScope = group < 0 ? sound == nullptr || IsFrozenFor(sound->VolumeGroup) != 0
                                   : sound != nullptr && sound->VolumeGroup == group;
    if (!inScope) {
      ++i;
      continue;
    }
    if (DropIfGone(i, L"No valid source.")) continue;
    int state = 0;
    if (ReadSourceState(i, state) == 0) continue;
    // A source that is already paused or stopped gets no mark, so the thaw does not start a sound
    // that was paused before the freeze.
    if (state == AL_PLAYING || state == AL_INITIAL) PauseForFreeze(Sources[i]);
    ++i;
  }
}

// Resumes only records marked Frozen, in one group or, with a negative group, in the whole list.
// It goes by the marks and not by IsFrozenFor, so it works while FrozenAll is still set.
void CSoundSystem::ThawRecords(int group) {
  for (size_t i = 0; i < Sources.size();) {
    const CSound* sound = Sources[i].Sound;
    if (group >= 0 && (sound == nullptr || sound->VolumeGroup != group)) {
      ++i;
      continue;
    }
    if (DropIfGone(i, L"No valid source.")) continue;
    if (Sources[i].Frozen == 0) {
      ++i;
      continue;
    }
    int state = 0;
    if (ReadSourceState(i, state) == 0) continue;
    Sources[i].Frozen = 0;
    // A marked source that is in another state by now, such as stopped or not yet started, loses
    // its mark but is not played.
    if (state == AL_PAUSED) {
      // Kept for a lost device, on which the play below does not last.
      Sources[i].LastState = AL_PLAYING;
      if (const ALenum code = checked::SourcePlay(Sources[i].Source); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        OLM_ERROR(L"Source play.");
      }
    }
    ++i;
  }
}

// Repeated calls do not nest: the second finds FrozenAll set and touches no record, and a single
// UnFrozen ends the freeze.
void CSoundSystem::Frozen() {
  if (InitDone == 0) return;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return;
  }
  // Set first, so that IsFrozenFor names the groups the freeze takes.
  const bool already = FrozenAll.exchange(1, std::memory_order_acq_rel) != 0;
  if (!already) FreezeRecords(-1);
}

void CSoundSystem::UnFrozen() {
  if (InitDone == 0) return;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return;
  }
  if (FrozenAll.load(std::memory_order_relaxed) != 0) ThawRecords(-1);
  // Cleared after the thaw, so a reader of the flag that holds no lock sees the freeze until the
  // records have been gone through.
  FrozenAll.store(0, std::memory_order_release);
}

int CSoundSystem::IsFrozen() { return FrozenAll.load(std::memory_order_acquire); }

// A group outside the table freezes with the rest. With 4 groups, group 4 or -1 gives 1 during a
// freeze, while group 2 gives 0 if its Freezable entry is 0.
int CSoundSystem::IsFrozenFor(int group) {
  if (FrozenAll.load(std::memory_order_acquire) == 0) return 0;
  const bool known = group >= 0 && static_cast<size_t>(group) < Freezable.size();
  return !known || Freezable[static_cast<size_t>(group)].load(std::memory_order_acquire) != 0 ? 1 : 0;
}

int CSoundSystem::SetGroupFreezable(int group, int freezable) {
  if (InitDone == 0 || group < 0 || static_cast<size_t>(group) >= Freezable.size()) {
    OLM_ERROR(L"SetGroupFreezable. No sound group %d.", group);
    return 0;
  }
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  // Reduced to 0 or 1 so that it compares with the stored value: 5 after 1 is no change and moves
  // no record.
  const int value = freezable != 0 ? 1 : 0;
  const int before = Freezable[static_cast<size_t>(group)].exchange(value, std::memory_order_acq_rel);
  // During a freeze the group joins it or leaves it at once.
  if (before != value && FrozenAll.load(std::memory_order_relaxed) != 0) {
    if (value != 0) {
      FreezeRecords(group);
    } else {
      ThawRecords(group);
    }
  }
  return 1;
}

// Freezes one sound's main record, Instance 0, and stops at the first found; its other instances
// are left alone. It takes no lock itself, so the caller must keep the source list still
// meanwhile.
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
      PauseForFreeze(Sources[i]);
    } else if (state == AL_PAUSED) {
      // Unlike in FreezeRecords, a source already paused is marked too, so the next thaw that
      // reaches it plays it.
      Sources[i].Frozen = 1;
    }
    return;
  }
}

// Only removes the mark and leaves the source's state alone: a later thaw then passes the record
// over. Returns 0 when the sound has no main record.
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
  // Kept as it was: the gain would be refused now and at every rebuild.
  if (std::isnan(volume)) {
    OLM_ERROR(L"Master volume %f refused: not a number.", static_cast<double>(volume));
    return;
  }
  CALScope scope(this);
  if (Listener->SetVolume(volume) == 0) OLM_ERROR(L"Set volume listener.");
}

// Before Init the caller's array is left untouched, while a missing listener gives zeros.
// GetListenerPosition therefore fills its array with zeros first.
void CSoundSystem::GetPosition(float* xyz) {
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

// Tells whether 3D sources are to be listener-relative, which holds as long as the listener stands
// as it starts. MoveListener compares the answer before and after a change.
bool CSoundSystem::PositionalIsRelative() const { return Listener == nullptr || Listener->AtStart(); }

// Position, velocity and orientation share this path, with the setter passed as a member pointer.
// The source lock covers both the change and the walk over the sources, so the list cannot shift
// under a caller that keeps to the lock. A refused value returns 0 before a source is touched.
int CSoundSystem::MoveListener(int (CListener::*set)(const float*), const float* values) {
  if (InitDone == 0 || Listener == nullptr) return 0;
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  const bool wasRelative = PositionalIsRelative();
  if ((Listener->*set)(values) == 0) return 0;
  // Sources are switched only when the answer flips. If a move to (5, 0, 0) ends AtStart,
  // wasRelative is true and the 3D sources get AL_FALSE; a further move to (6, 0, 0) finds false
  // both times and returns here.
  if (PositionalIsRelative() == wasRelative) return 1;
  // Both frames agree while the listener stands as it starts, so switching
  // them there changes nothing heard.
  const ALint relative = wasRelative ? AL_FALSE : AL_TRUE;
  for (const SSourceRecord& record : Sources) {
    if (record.Sound == nullptr || record.Sound->Is3D == 0 || alIsSource(record.Source) == AL_FALSE) continue;
    // A source that refuses the switch is reported and the loop goes on; the result is still 1, as
    // the listener itself has changed.
    OLM_GUARDED(alSourcei(record.Source, AL_SOURCE_RELATIVE, relative), L"Set source AL_SOURCE_RELATIVE.");
  }
  return 1;
}

int CSoundSystem::SetListenerPosition(float x, float y, float z) {
  const float xyz[3] = {x, y, z};
  if (!Finite(xyz, 3)) {
    OLM_ERROR(L"Listener position not finite.");
    return 0;
  }
  return MoveListener(&CListener::SetPosition, xyz);
}

int CSoundSystem::SetListenerVelocity(float x, float y, float z) {
  const float xyz[3] = {x, y, z};
  if (!Finite(xyz, 3)) {
    OLM_ERROR(L"Listener velocity not finite.");
    return 0;
  }
  return MoveListener(&CListener::SetVelocity, xyz);
}

int CSoundSystem::SetListenerOrientation(float atX, float atY, float atZ, float upX, float upY, float upZ) {
  const float atUp[6] = {atX, atY, atZ, upX, upY, upZ};
  if (!Finite(atUp, 6)) {
    OLM_ERROR(L"Listener orientation not finite.");
    return 0;
  }
  // OpenAL takes any pair, but one that spans no plane gives no way to tell
  // left from right.
  const double crossX = static_cast<double>(atY) * upZ - static_cast<double>(atZ) * upY;
  // Computed in double, which holds the product of two floats exactly, so the test against zero
  // needs no tolerance. At (0, 0, -1) with up (0, 1, 0) gives crossX = 1 and passes; with up (0,
  // 0, 2) all three are 0 and the pair is refused.
  const double crossY = static_cast<double>(atZ) * upX - static_cast<double>(atX) * upZ;
  const double crossZ = static_cast<double>(atX) * upY - static_cast<double>(atY) * upX;
  if (crossX == 0.0 && crossY == 0.0 && crossZ == 0.0) {
    OLM_ERROR(L"Listener orientation zero or parallel.");
    return 0;
  }
  return MoveListener(&CListener::SetOrientation, atUp);
}

// Gives zeros before Init and when the source lock cannot be taken, without reporting the failed
// lock.
void CSoundSystem::GetListenerPosition(float& x, float& y, float& z) {
  float xyz[3] = {0.0f, 0.0f, 0.0f};
  if (InitDone != 0) {
    detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
    if (source) GetPosition(xyz);
  }
  x = xyz[0];
  y = xyz[1];
  z = xyz[2];
}

void CSoundSystem::GetListenerVelocity(float& x, float& y, float& z) {
  float xyz[3] = {0.0f, 0.0f, 0.0f};
  if (InitDone != 0) {
    detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
    if (source) GetVelocity(xyz);
  }
  x = xyz[0];
  y = xyz[1];
  z = xyz[2];
}

void CSoundSystem::GetListenerOrientation(float& atX, float& atY, float& atZ, float& upX, float& upY, float& upZ) {
  // OpenAL's own starting orientation, facing down negative z with y up, is the answer when there
  // is no listener to ask.
  float atUp[6] = {0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f};
  if (InitDone != 0 && Listener != nullptr) {
    detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
    if (source) Listener->GetOrientation(atUp);
  }
  atX = atUp[0];
  atY = atUp[1];
  atZ = atUp[2];
  upX = atUp[3];
  upY = atUp[4];
  upZ = atUp[5];
}

int CSoundSystem::SetDistanceModel(int model) {
  if (Device == nullptr || Context == nullptr) return 1;
  CALScope scope(this);
  // Drops an error left by an earlier call, which would otherwise be taken for a refusal of this
  // model.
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
  // Clamping cannot place a NaN, and every gain of the group would be one.
  if (std::isnan(volume)) {
    OLM_ERROR(L"Volume %f of group %d refused: not a number.", static_cast<double>(volume), group);
    return;
  }
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!source) return;
  // Out-of-range volumes are pulled to the nearest end: 1.5 is kept as 1 and -0.2 as 0. It is
  // stored before the loop so that sounds skipped there for fading find the new volume at their
  // next step.
  Volumes[static_cast<size_t>(group)] = std::clamp(volume, 0.0f, 1.0f);
  for (const SSourceRecord& record : Sources) {
    if (record.Sound == nullptr || record.Sound->VolumeGroup != group) continue;
    // A fading sound's next fade step (20 ms apart, at the latest the next
    // pass) sets its gain from the new volume; its full gain set here would
    // be heard as a jump until then.
    if (record.Instance == 0 && (record.Sound->FadeIn == 1 || record.Sound->FadeOut == 1)) continue;
    if (alIsSource(record.Source) == AL_FALSE) {
      OLM_INFO(L"No valid source");
      // The record stays in the list, and the group's remaining sources still get their gain.
      continue;
    }
    // A record with a nonzero Instance carries a volume of its own in ShotVolume, so its gain is
    // worked out from that instead of the sound's Gain().
    const float gain = record.Instance != 0 ? record.Sound->ShotGain(record.ShotVolume) : record.Sound->Gain();
    if (const ALenum code = checked::Sourcef(record.Source, AL_GAIN, gain); code != AL_NO_ERROR) {
      OLM_AL_ERROR(code);
      OLM_ERROR(L" Set source volume %f.", static_cast<double>(gain));
    }
  }
}

}  // namespace olmsound
