// The play and stop steps both kinds of sound share, the fades, and a
// whole-buffer sound's play, pass step and stop.
#include "Sound.h"

#include <AL/al.h>

#include <algorithm>
#include <cmath>

#include "Locks.h"
#include "Report.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "VoiceState.h"

namespace olmsound {

using detail::kSoundLockTimeoutMs;

// ---------------------------------------------------------------------------
// Shared play and stop steps

int CSound::BeginPlay(detail::CPlayLocks& locks, int prioritet, ESource_State& state, unsigned int& source) {
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  if (VolumeGroup < 0 || static_cast<size_t>(VolumeGroup) >= SoundSystem->Volumes.size()) return 1;
  if (!locks.Take(SoundSystem, L"Lock source")) return 0;
  if (SoundSystem->IsDeviceLost() != 0) {
    OLM_ERROR(L"Sound device lost.");
    return 0;
  }
  state = SoundSystem->GetSourceState(this);
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) {
    if (state == SOURCE_PAUSED) {
      SoundSystem->SetFrozenSound(this);
      // A paused stream left the update list and let go of its source, and
      // a paused fade-in left the list; the thaw resumes them, so they must
      // be fed, held and faded again by then, the fade from this play on.
      if (FadeIn == 1) Timer.Restart();
      if (BufferStream != nullptr || FadeIn == 1) {
        if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
      }
      if (BufferStream != nullptr && SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
    }
    return 1;
  }
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    HoldVoiceWith(prioritet);
    return 1;
  }
  bool haveSource = state == SOURCE_PAUSED && SoundSystem->GetSource(this, source) != 0;
  if (!haveSource) haveSource = SoundSystem->CreateSource(this, source, prioritet) != 0;
  if (!haveSource) {
    OLM_INFO(L"No find free source.");
    return 0;
  }
  // A paused sound's record, kept, takes the new priority too.
  HoldVoiceWith(prioritet);
  return kPlayGoesOn;
}

CSound::EStopAction CSound::BeginStop(detail::CPlayLocks& locks, float fadeTime, unsigned int& source, int& result) {
  result = 1;
  if (SoundSystem == nullptr) return EStopAction::Refused;
  Loop = 0;
  if (!locks.Take(SoundSystem, L"lock source")) {
    result = 0;
    return EStopAction::Refused;
  }
  const ESource_State state = SoundSystem->GetSourceState(this);
  // The steps between passes have moved a playing fade on: the stop goes on
  // from the gain heard, not from the last pass's.
  if (state == SOURCE_PLAYING) {
    CatchUpFade();
  } else {
    Timer.Restart();
  }
  if (state != SOURCE_PLAYING && state != SOURCE_PAUSED && state != SOURCE_INITIAL) return EStopAction::Nothing;
  if (SoundSystem->GetSource(this, source) == 0) {
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
    result = 0;
    return EStopAction::NoSource;
  }
  if (state == SOURCE_PAUSED || fadeTime == 0.0f) {
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
    FadeOutElapsed = 0.0f;
    FadeOut = 0;
    FadeIn = 0;
    SoundSystem->SetLastState(this, AL_STOPPED);
    return EStopAction::AtOnce;
  }
  StartFadeOut(fadeTime);
  return EStopAction::Nothing;
}

void CSound::PlaceSource(unsigned int source) {
  if (Is3D != 0) {
    OLM_GUARDED(alSourcefv(source, AL_VELOCITY, Velocity), L"Set source AL_VELOCITY. File %s.", ReportName());
    OLM_GUARDED(alSourcefv(source, AL_POSITION, Position), L"Set source AL_POSITION. File %s.", ReportName());
    alSourcei(source, AL_SOURCE_RELATIVE, SoundSystem->PositionalIsRelative() ? 1 : 0);
    alSourcef(source, AL_ROLLOFF_FACTOR, 1.0f);
    OLM_GUARDED(alSourcef(source, AL_PITCH, Voice->Pitch), L"Set source AL_PITCH. File %s.", ReportName());
    // Distances the game set while the sound did not play; 0 is never set,
    // and leaves OpenAL's own.
    if (MaxDistance > 0.0f) {
      OLM_GUARDED(alSourcef(source, AL_MAX_DISTANCE, MaxDistance), L"Set source AL_MAX_DISTANCE. File %s.",
                  ReportName());
    }
    if (ReferenceDistance > 0.0f) {
      OLM_GUARDED(alSourcef(source, AL_REFERENCE_DISTANCE, ReferenceDistance),
                  L"Set source AL_REFERENCE_DISTANCE. File %s.", ReportName());
    }
    return;
  }
  // Any source a sound gets is fresh (pitch 1) or its own, which SetPitch
  // already reached.
  if (Voice->Pitch != 1.0f) {
    OLM_GUARDED(alSourcef(source, AL_PITCH, Voice->Pitch), L"Set source AL_PITCH. File %s.", ReportName());
  }
  // At the listener's own place, wherever it moves: the origin of its frame.
  const float atListener[3] = {0.0f, 0.0f, 0.0f};
  OLM_GUARDED(alSourcefv(source, AL_VELOCITY, atListener), L"Set source AL_VELOCITY. File %s.", ReportName());
  OLM_GUARDED(alSourcefv(source, AL_POSITION, atListener), L"Set source AL_POSITION. File %s.", ReportName());
  alSourcei(source, AL_SOURCE_RELATIVE, 1);
}

void CSound::StartGainAndFade(unsigned int source, ESource_State state, float fadeTime) {
  const bool resumeFadeIn = FadeIn == 1 && state == SOURCE_PAUSED;
  float gain = Gain();
  if (resumeFadeIn) {
    gain = Gain(FadeInStage());
  } else if (fadeTime != 0.0f) {
    gain = Gain(0.0f);
  } else if (FadeOut == 1 && state == SOURCE_PAUSED) {
    // A fade-out paused through a freeze goes on from where it stood; one
    // the freeze caught past its end, before a pass stopped it, is silent.
    gain = Gain(1.0f, FadeOutStage());
  }
  OLM_GUARDED(alSourcef(source, AL_GAIN, gain), L"Set source AL_GAIN. File %s.", ReportName());
}

void CSound::SetFadeInFlags(ESource_State state, float fadeTime) {
  if (!(FadeIn == 1 && state == SOURCE_PAUSED)) {
    FadeIn = fadeTime != 0.0f ? 1 : 0;
    FadeInElapsed = 0.0f;
    FadeInTime = fadeTime != 0.0f ? fadeTime : 0.0f;
  }
  Timer.Restart();
}

void CSound::StartFadeOut(float fadeTime) {
  if (FadeOut != 1) {  // a running fade-out keeps its own length
    FadeOut = 1;
    FadeOutTime = fadeTime;
    FadeOutElapsed = 0.0f;
    if (FadeIn == 1) {
      FadeOutElapsed = fadeTime * (1.0f - FadeInElapsed / FadeInTime);
      FadeIn = 0;
    }
  }
  // Only a pass ends a fade-out, so a running one is listed all the same.
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
}

void CSound::CatchUpFade() {
  const auto dt = static_cast<float>(Timer.Lap());
  if (FadeOut == 1) {
    FadeOutElapsed += dt;
    if (BufferStream != nullptr && FadeIn == 1) AdvanceFadeIn(dt);
  } else if (FadeIn == 1) {
    AdvanceFadeIn(dt);
  }
}

void CSound::AdvanceFadeIn(float dt) {
  FadeInElapsed += dt;
  if (FadeInElapsed >= FadeInTime) {
    FadeInElapsed = FadeInTime;
    FadeIn = 0;
  }
}

// One fade step of a playing source; true when a fade-out has just ended
// (the source is then stopped).
bool CSound::StepFades(unsigned int source, float dt) {
  if (FadeOut == 1) {
    // A stream resumed with a fade-in while it fades out runs both, heard
    // as their product: it neither jumps to the fade-out's level nor
    // swells until the fade-out cuts it.
    float fadeIn = 1.0f;
    if (BufferStream != nullptr && FadeIn == 1) {
      AdvanceFadeIn(dt);
      fadeIn = FadeInElapsed / FadeInTime;
    }
    FadeOutElapsed += dt;
    if (FadeOutElapsed >= FadeOutTime) {
      FadeOutElapsed = 0.0f;
      FadeOut = 0;
      if (BufferStream != nullptr) FadeIn = 0;
      OLM_GUARDED(alSourceStop(source), L"Stop source.");
      return true;
    }
    OLM_GUARDED(alSourcef(source, AL_GAIN, Gain(fadeIn, FadeOutStage())), L"Set volume source. File %s.",
                ReportName());
    return false;
  }
  if (FadeIn == 1) {
    AdvanceFadeIn(dt);
    OLM_GUARDED(alSourcef(source, AL_GAIN, Gain(FadeInElapsed / FadeInTime)), L"Set volume source. File %s.",
                ReportName());
  }
  return false;
}

void CSound::StepFadeGain() {
  // A sound that does not play holds its gain; a frozen one's fade stands
  // still, as its passes do.
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return;
  const long index = SoundSystem->FindRecord(this);
  if (index < 0) return;
  const ALuint source = SoundSystem->Sources[static_cast<size_t>(index)].Source;
  ALint playing = AL_STOPPED;
  alGetSourcei(source, AL_SOURCE_STATE, &playing);
  if (playing != AL_PLAYING) return;
  // Where the fade stands now: the pass's elapsed time and the time since,
  // as the pass will add it.
  const auto since = static_cast<float>(Timer.Peek());
  float fadeIn = 1.0f;
  if (FadeIn == 1 && (FadeOut != 1 || BufferStream != nullptr)) fadeIn = (FadeInElapsed + since) / FadeInTime;
  // Silent from its end until the pass that stops it.
  const float fadeOut = FadeOut == 1 ? 1.0f - (FadeOutElapsed + since) / FadeOutTime : 1.0f;
  // A fade of no finite length leaves its gain to the pass.
  if (!std::isfinite(fadeIn) || !std::isfinite(fadeOut)) return;
  OLM_GUARDED(alSourcef(source, AL_GAIN, Gain(std::clamp(fadeIn, 0.0f, 1.0f), std::clamp(fadeOut, 0.0f, 1.0f))),
              L"Set volume source. File %s.", ReportName());
}

// ---------------------------------------------------------------------------
// Whole-buffer playback

bool CSound::AttachBuffer(unsigned int source) {
  unsigned int buffer = 0;
  if (SoundSystem->GetSoundBufferALLocked(BufferIndex, buffer) == 0) {
    OLM_ERROR(L"Invalid sound buffer.");
    return false;
  }
  return !OLM_GUARDED(alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer)), L"Set buffer from source. File %s.",
                      ReportName());
}

int CSound::PlayNoStream(int prioritet, float fadeTime) {
  detail::CPlayLocks locks;
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  if (const int decided = BeginPlay(locks, prioritet, state, source); decided != kPlayGoesOn) return decided;

  bool attach = true;
  if (FadeOut == 1) {
    if (state == SOURCE_PAUSED) {
      Timer.Restart();
      attach = false;
    } else {
      FadeOut = 0;
      if (state == SOURCE_PLAYING) {
        state = SOURCE_STOPPED;
        alGetError();
        alSourceStop(source);
        if (alGetError() != AL_NO_ERROR) OLM_ERROR(L"Stop source.");
        attach = false;
      }
    }
  }
  if (attach && state == SOURCE_NONE && !AttachBuffer(source)) return 0;
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, Loop != 0 ? 1 : 0), L"Set source AL_LOOPING. File %s.", ReportName());
  if (state != SOURCE_PAUSED && Voice->StartFrame != 0) {
    OLM_GUARDED(alSourcei(source, AL_SAMPLE_OFFSET, static_cast<ALint>(Voice->StartFrame)),
                L"Set source AL_SAMPLE_OFFSET. File %s.", ReportName());
  }
  const int startOffset = static_cast<int>(Voice->StartFrame);
  if (state != SOURCE_PAUSED) Voice->StartFrame = 0;
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) return 0;
  SoundSystem->SetLastState(this, AL_PLAYING, state != SOURCE_PAUSED ? startOffset : -1);
  SetFadeInFlags(state, fadeTime);
  Voice->PlayActive = true;
  // A resumed fade-out must go on to its stop, and a sound with an end
  // notice stays on the update list, so that the pass sees it stop.
  if (FadeIn == 1 || FadeOut == 1 || Voice->OnEnd != nullptr) {
    if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  } else if (SoundSystem->DeleteSoundForUpdate(this) == 0) {
    OLM_ERROR(L"Delet sound for update.");
  }
  return 1;
}

int CSound::UpdateNoStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  if (FadeOut != 1 && FadeIn != 1 && Voice->OnEnd == nullptr) return 1;
  // The update lock too: an end is queued under it.
  detail::CPlayLocks locks;
  if (!locks.TakeWithin(SoundSystem, kSoundLockTimeoutMs)) return 1;
  // Stopped or released since the pass copied its list.
  if (!SoundSystem->ListedForUpdate(this)) return 0;
  unsigned int source = 0;
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state != SOURCE_PLAYING || SoundSystem->GetSource(this, source) == 0) {
    if (state == SOURCE_STOPPED) NoteEnd();
    FadeOut = 0;
    // A paused fade-in goes on from where it stood when Play resumes it,
    // however long the pause.
    if (state != SOURCE_PAUSED) FadeIn = 0;
    return 0;
  }
  const bool fadingOut = FadeOut == 1;
  if (StepFades(source, static_cast<float>(Timer.Lap()))) {
    NoteEnd();
    return 0;
  }
  return fadingOut || FadeIn == 1 || Voice->OnEnd != nullptr ? 1 : 0;
}

int CSound::StopNoStream(float fadeTime) {
  detail::CPlayLocks locks;
  unsigned int source = 0;
  int result = 1;
  switch (BeginStop(locks, fadeTime, source, result)) {
    case EStopAction::Refused:
      return result;
    case EStopAction::NoSource:
      OLM_INFO(L"No find source.");
      break;
    case EStopAction::AtOnce:
      if (OLM_GUARDED(alSourceStop(source), L"Stop source. File %s.", ReportName())) result = 0;
      NoteEnd();
      break;
    case EStopAction::Nothing:
      break;
  }
  if (FadeIn == 1) {
    FadeIn = 0;
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
  }
  return result;
}

}  // namespace olmsound
