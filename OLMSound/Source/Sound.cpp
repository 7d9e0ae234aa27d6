#include "Sound.h"

#include <AL/al.h>

#include <algorithm>

#include "ALScope.h"
#include "Report.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "olmplatform/Thread.h"

namespace olmsound {

namespace {

constexpr int kDefaultPrioritet = 10000;
constexpr unsigned long kSoundLockTimeoutMs = 300;
// The first fill of a stream is given this long to reach the device before
// the source starts.
constexpr unsigned long kStreamStartWaitMs = 20;

}  // namespace

// ---------------------------------------------------------------------------
// Object and properties

CSound::CSound(int volumeGroup, int is3D)
    : SoundSystem(nullptr),
      BufferIndex(-1),
      BufferStream(nullptr),
      Prioritet(kDefaultPrioritet),
      VolumeGroup(volumeGroup),
      Loop(0),
      Is3D(is3D),
      Volume(1.0f),
      MaxDistance(0.0f),
      ReferenceDistance(0.0f),
      Position{0.0f, 0.0f, 0.0f},
      Velocity{0.0f, 0.0f, 0.0f},
      FadeOut(0),
      FadeOutElapsed(0.0f),
      FadeOutTime(0.0f),
      FadeIn(0),
      FadeInElapsed(0.0f),
      FadeInTime(0.0f) {}

CSound::~CSound() { Release(); }

int CSound::Release() {
  if (SoundSystem != nullptr && SoundSystem->DeleteSound(this) == 0) OLM_ERROR(L"Release sound.");
  if (BufferStream != nullptr) {
    BufferStream->FreeBufferAll();
    // The stream's buffers are already off the source; delete them while the
    // context still exists, or they stay allocated until the device closes.
    if (SoundSystem != nullptr && SoundSystem->InitDone != 0) {
      CALScope scope(SoundSystem);
      BufferStream->DeleteBuffers();
    }
    delete BufferStream;
    BufferStream = nullptr;
  }
  SoundSystem = nullptr;
  Volume = 1.0f;
  Loop = 0;
  FadeOut = 0;
  FadeIn = 0;
  std::fill(Position, Position + 3, 0.0f);
  std::fill(Velocity, Velocity + 3, 0.0f);
  BufferIndex = -1;
  Prioritet = kDefaultPrioritet;
  return 1;
}

int CSound::IsInit() { return SoundSystem != nullptr && (BufferStream != nullptr || BufferIndex != -1) ? 1 : 0; }

ESource_State CSound::IsState() {
  if (IsInit() == 0) return SOURCE_NOT_LOADED;
  if (SoundSystem->LockSource(INFINITE) == 0) return SOURCE_NONE;
  ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_NONE) {
    state = SOURCE_STOPPED;
  } else if (state == SOURCE_PLAYING && FadeOut == 1) {
    state = SOURCE_STOPPING;
  }
  if (SoundSystem->UnlockSource() == 0) OLM_ERROR(L"unlock source");
  return state;
}

int CSound::IsLoop() { return Loop; }

float CSound::GetVolume() { return Volume; }

void CSound::GetPosition(float* xyz) {
  if (xyz != nullptr) std::copy(Position, Position + 3, xyz);
}

void CSound::GetVelocity(float* xyz) {
  if (xyz != nullptr) std::copy(Velocity, Velocity + 3, xyz);
}

float CSound::GetMaxDistance() { return MaxDistance; }

float CSound::GetReferenceDistance() { return ReferenceDistance; }

const wchar_t* CSound::GetFileName() {
  if (SoundSystem == nullptr || BufferIndex == -1) return L"";
  return SoundSystem->GetFileName(BufferIndex);
}

const wchar_t* CSound::ReportName() {
  return BufferStream != nullptr ? BufferStream->GetFileName().c_str() : GetFileName();
}

float CSound::FullGain() { return SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)] * Volume; }

void CSound::UnlockForSetter() {
  if (SoundSystem->UnlockSource() == 0) OLM_ERROR(L"Unlock source");
}

// Steps shared by the setters once the value is stored under the source
// lock: a playing sound's source gets the change at once.
template <typename Apply>
int CSound::SetOnPlayingSource(bool further, Apply apply, const wchar_t* message) {
  if (SoundSystem->GetSourceState(this) == SOURCE_PLAYING && further) {
    unsigned int source = 0;
    if (SoundSystem->GetSource(this, source) == 0) {
      OLM_INFO(L"No find source.");
      UnlockForSetter();
      return 0;
    }
    if (message != nullptr) {
      alGetError();
      apply(source);
      if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        UnlockForSetter();
        OLM_ERROR(message, ReportName());
        return 0;
      }
    }
  }
  UnlockForSetter();
  return 1;
}

void CSound::SetPrioritet(int prioritet) {
  if (SoundSystem != nullptr && SoundSystem->IsFrozen() != 0) return;
  Prioritet = prioritet;
  if (SoundSystem == nullptr) return;
  if (SoundSystem->LockSource(INFINITE) == 0) return;
  SoundSystem->SetSoundPrioritet(this, Prioritet);
  UnlockForSetter();
}

void CSound::SetLoop(int loop) {
  if (SoundSystem == nullptr || SoundSystem->IsFrozen() != 0) return;
  if (SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return;
  }
  Loop = loop;
  // A stream repeats by rewinding, never by OpenAL's own looping.
  const ALint looping = BufferStream == nullptr && loop != 0 ? 1 : 0;
  SetOnPlayingSource(
      FadeOut == 0, [looping](ALuint source) { alSourcei(source, AL_LOOPING, looping); }, L"Set loop source. File %s.");
}

int CSound::SetVolume(float volume) {
  if (SoundSystem == nullptr || SoundSystem->IsFrozen() != 0) return 1;
  if (SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  Volume = std::clamp(volume, 0.0f, 1.0f);
  const float gain = FullGain();
  return SetOnPlayingSource(
      FadeOut == 0 && FadeIn == 0, [gain](ALuint source) { alSourcef(source, AL_GAIN, gain); },
      L"Set volume source. File %s.");
}

int CSound::SetPosition(float* xyz) {
  if (SoundSystem == nullptr || SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  if (xyz != nullptr) std::copy(xyz, xyz + 3, Position);
  float where[3] = {0.0f, 0.0f, 0.0f};
  if (Is3D != 0) {
    std::copy(Position, Position + 3, where);
  } else {
    SoundSystem->GetPosition(where);
  }
  return SetOnPlayingSource(
      true, [&where](ALuint source) { alSourcefv(source, AL_POSITION, where); }, L"Set source AL_POSITION. File %s.");
}

int CSound::SetVelocity(float* xyz) {
  if (SoundSystem == nullptr || SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  if (xyz != nullptr) std::copy(xyz, xyz + 3, Velocity);
  float speed[3] = {0.0f, 0.0f, 0.0f};
  if (Is3D != 0) {
    std::copy(Velocity, Velocity + 3, speed);
  } else {
    SoundSystem->GetVelocity(speed);
  }
  return SetOnPlayingSource(
      true, [&speed](ALuint source) { alSourcefv(source, AL_VELOCITY, speed); }, L"Set source AL_VELOCITY. File %s.");
}

int CSound::SetMaxDistance(float distance) {
  if (SoundSystem == nullptr || SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  MaxDistance = distance;
  // A sound that is not positional keeps its source's distances.
  return SetOnPlayingSource(
      true, [distance](ALuint source) { alSourcef(source, AL_MAX_DISTANCE, distance); },
      Is3D != 0 ? L"Set source AL_MAX_DISTANCE. File %s." : nullptr);
}

int CSound::SetReferenceDistance(float distance) {
  if (SoundSystem == nullptr || SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  ReferenceDistance = distance;
  return SetOnPlayingSource(
      true, [distance](ALuint source) { alSourcef(source, AL_REFERENCE_DISTANCE, distance); },
      Is3D != 0 ? L"Set source AL_REFERENCE_DISTANCE. File %s." : nullptr);
}

int CSound::Pause() {
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  if (SoundSystem->LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return 0;
  }
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    return SetOnPlayingSource(
        true, [](ALuint source) { alSourcePause(source); }, L"Pause source. File %s.");
  }
  if (state == SOURCE_PAUSED && SoundSystem->IsFrozen() != 0) SoundSystem->SourceUnFrozen(this);
  UnlockForSetter();
  return 1;
}

// ---------------------------------------------------------------------------
// Entry points

int CSound::Play(float fadeTime) { return Play(Prioritet, fadeTime); }

int CSound::Play(int prioritet, float fadeTime) {
  return BufferStream != nullptr ? PlayStream(prioritet, fadeTime) : PlayNoStream(prioritet, fadeTime);
}

int CSound::PlayLoop(float fadeTime) { return PlayLoop(Prioritet, fadeTime); }

int CSound::PlayLoop(int prioritet, float fadeTime) {
  if (SoundSystem != nullptr && SoundSystem->IsFrozen() != 0) return 1;
  Loop = 1;
  return Play(prioritet, fadeTime);
}

int CSound::Stop(float fadeTime) { return BufferStream != nullptr ? StopStream(fadeTime) : StopNoStream(fadeTime); }

int CSound::Update() { return BufferStream != nullptr ? UpdateStream() : UpdateNoStream(); }

// ---------------------------------------------------------------------------
// Shared play and stop steps

bool CSound::BeginPlay(int prioritet, ESource_State& state, unsigned int& source, int& result) {
  result = 1;
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    result = 0;
    return false;
  }
  if (VolumeGroup < 0 || static_cast<size_t>(VolumeGroup) >= SoundSystem->Volumes.size()) return false;
  if (SoundSystem->LockUpdateSound(INFINITE) == 0) {
    OLM_ERROR(L"Lock update sound");
    result = 0;
    return false;
  }
  if (SoundSystem->LockSource(INFINITE) == 0) {
    SoundSystem->UnlockUpdateSound();
    OLM_ERROR(L"Lock source");
    result = 0;
    return false;
  }
  state = SoundSystem->GetSourceState(this);
  if (SoundSystem->IsFrozen() != 0) {
    if (state == SOURCE_PAUSED) {
      SoundSystem->SetFrozenSound(this);
      // A paused stream left the update list and let go of its source; the
      // thaw resumes it, so it must be fed and held again by then.
      if (BufferStream != nullptr) {
        if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
        if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
      }
    }
    EndPlay(result);
    return false;
  }
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    Prioritet = prioritet;
    SoundSystem->SetSoundPrioritet(this, Prioritet);
    EndPlay(result);
    return false;
  }
  bool haveSource = state == SOURCE_PAUSED && SoundSystem->GetSource(this, source) != 0;
  if (!haveSource) haveSource = SoundSystem->CreateSource(this, source, prioritet) != 0;
  if (!haveSource) {
    OLM_INFO(L"No find free source.");
    result = EndPlay(0);
    return false;
  }
  Prioritet = prioritet;
  return true;
}

int CSound::EndPlay(int result) {
  if (SoundSystem->UnlockSource() == 0) OLM_ERROR(L"Unlock source");
  if (SoundSystem->UnlockUpdateSound() == 0) OLM_ERROR(L"Unlock update sound");
  return result;
}

void CSound::PlaceSource(unsigned int source) {
  if (Is3D != 0) {
    OLM_GUARDED(alSourcefv(source, AL_VELOCITY, Velocity), L"Set source AL_VELOCITY. File %s.", ReportName());
    OLM_GUARDED(alSourcefv(source, AL_POSITION, Position), L"Set source AL_POSITION. File %s.", ReportName());
    alSourcei(source, AL_SOURCE_RELATIVE, 1);
    alSourcef(source, AL_ROLLOFF_FACTOR, 1.0f);
    alSourcef(source, AL_PITCH, 1.0f);
    return;
  }
  float velocity[3] = {0.0f, 0.0f, 0.0f};
  SoundSystem->GetVelocity(velocity);
  OLM_GUARDED(alSourcefv(source, AL_VELOCITY, velocity), L"Set source AL_VELOCITY. File %s.", ReportName());
  float position[3] = {0.0f, 0.0f, 0.0f};
  SoundSystem->GetPosition(position);
  OLM_GUARDED(alSourcefv(source, AL_POSITION, position), L"Set source AL_POSITION. File %s.", ReportName());
}

void CSound::StartGainAndFade(unsigned int source, ESource_State state, float fadeTime) {
  const bool resumeFadeIn = FadeIn == 1 && state == SOURCE_PAUSED;
  float gain = FullGain();
  if (resumeFadeIn) {
    gain = FullGain() * FadeInElapsed / FadeInTime;
  } else if (fadeTime != 0.0f) {
    gain = 0.0f;
  }
  OLM_GUARDED(alSourcef(source, AL_GAIN, gain), L"Set source AL_GAIN. File %s.", ReportName());
}

void CSound::StartFadeOut(float fadeTime) {
  if (FadeOut == 1) return;  // a running fade-out keeps its own length
  FadeOut = 1;
  FadeOutTime = fadeTime;
  FadeOutElapsed = 0.0f;
  if (FadeIn == 1) {
    FadeOutElapsed = fadeTime * (1.0f - FadeInElapsed / FadeInTime);
    FadeIn = 0;
  }
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
}

// ---------------------------------------------------------------------------
// Whole-buffer playback

int CSound::PlayNoStream(int prioritet, float fadeTime) {
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  int result = 1;
  if (!BeginPlay(prioritet, state, source, result)) return result;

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
  if (attach && state == SOURCE_NONE) {
    unsigned int buffer = 0;
    if (SoundSystem->GetSoundBufferAL(BufferIndex, buffer) == 0) {
      OLM_ERROR(L"Invalid sound buffer.");
      return EndPlay(0);
    }
    if (OLM_GUARDED(alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer)), L"Set buffer from source. File %s.",
                    ReportName())) {
      return EndPlay(0);
    }
  }
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, Loop != 0 ? 1 : 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) return EndPlay(0);
  if (!(FadeIn == 1 && state == SOURCE_PAUSED)) {
    FadeIn = fadeTime != 0.0f ? 1 : 0;
    FadeInElapsed = 0.0f;
    FadeInTime = fadeTime != 0.0f ? fadeTime : 0.0f;
  }
  Timer.Restart();
  if (FadeIn == 1) {
    if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  } else if (SoundSystem->DeleteSoundForUpdate(this) == 0) {
    OLM_ERROR(L"Delet sound for update.");
  }
  return EndPlay(result);
}

int CSound::UpdateNoStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozen() != 0) return 1;
  if (FadeOut != 1 && FadeIn != 1) return 1;
  if (SoundSystem->LockSource(kSoundLockTimeoutMs) == 0) return 1;
  int result = 0;
  unsigned int source = 0;
  if (SoundSystem->GetSourceState(this) != SOURCE_PLAYING || SoundSystem->GetSource(this, source) == 0) {
    FadeOut = 0;
    FadeIn = 0;
  } else if (FadeOut == 1) {
    FadeOutElapsed += static_cast<float>(Timer.Lap());
    if (FadeOutElapsed >= FadeOutTime) {
      FadeOutElapsed = 0.0f;
      FadeOut = 0;
      OLM_GUARDED(alSourceStop(source), L"Stop source.");
    } else {
      OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * (1.0f - FadeOutElapsed / FadeOutTime)),
                  L"Set volume source. File %s.", ReportName());
      result = 1;
    }
  } else {
    FadeInElapsed += static_cast<float>(Timer.Lap());
    if (FadeInElapsed >= FadeInTime) {
      FadeInElapsed = FadeInTime;
      FadeIn = 0;
    }
    OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * FadeInElapsed / FadeInTime), L"Set volume source. File %s.",
                ReportName());
    result = FadeIn == 1 ? 1 : 0;
  }
  if (SoundSystem->UnlockSource() == 0) OLM_ERROR(L"Unlock source");
  return result;
}

int CSound::StopNoStream(float fadeTime) {
  if (SoundSystem == nullptr) return 1;
  int result = 1;
  Loop = 0;
  if (SoundSystem->LockUpdateSound(INFINITE) == 0) {
    OLM_ERROR(L"Lock update sound");
    return 0;
  }
  if (SoundSystem->LockSource(INFINITE) == 0) {
    SoundSystem->UnlockUpdateSound();
    OLM_ERROR(L"lock source");
    return 0;
  }
  Timer.Restart();
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_PLAYING || state == SOURCE_PAUSED || state == SOURCE_INITIAL) {
    unsigned int source = 0;
    if (SoundSystem->GetSource(this, source) == 0) {
      if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
      OLM_INFO(L"No find source.");
      result = 0;
    } else if (state == SOURCE_PAUSED || fadeTime == 0.0f) {
      if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
      FadeOutElapsed = 0.0f;
      FadeOut = 0;
      FadeIn = 0;
      if (OLM_GUARDED(alSourceStop(source), L"Stop source. File %s.", ReportName())) result = 0;
    } else {
      StartFadeOut(fadeTime);
    }
  }
  if (FadeIn == 1) {
    FadeIn = 0;
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
  }
  return EndPlay(result);
}

// ---------------------------------------------------------------------------
// Streamed playback

void CSound::ReleaseHold() {
  if (SoundSystem->UnlockSource(this) == 0) OLM_ERROR(L"Unlock source stream");
}

void CSound::EndStream(unsigned int source, int& result) {
  alSourceStop(source);
  alSourcei(source, AL_BUFFER, 0);
  ReleaseHold();
  result = 0;
  BufferStream->Close();
  BufferStream->DeleteBuffers();
}

int CSound::PlayStream(int prioritet, float fadeTime) {
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  int result = 1;
  if (!BeginPlay(prioritet, state, source, result)) return result;

  bool fill = false;
  if (FadeOut == 1 && state == SOURCE_PAUSED) {
    Timer.Restart();
  } else {
    if (FadeOut == 1) {
      FadeOut = 0;
      if (state == SOURCE_PLAYING) {
        alGetError();
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        if (alGetError() != AL_NO_ERROR) OLM_ERROR(L"Stop source.");
        state = SOURCE_STOPPED;
      }
    }
    if (state == SOURCE_STOPPED) {
      OLM_GUARDED(alSourcei(source, AL_BUFFER, 0), L"Set source null.");
      fill = true;
    } else if (state == SOURCE_NONE) {
      fill = true;
    }
  }

  if (fill) {
    alSourcei(source, AL_BUFFER, 0);
    BufferStream->FreeBufferAll();
    if (BufferStream->GoToBegin() == 0) {
      OLM_ERROR(L"Go to begin file.");
      BufferStream->Close();
      BufferStream->DeleteBuffers();
      return EndPlay(0);
    }
    int queued = 0;
    unsigned int buffer = 0;
    while (BufferStream->ReadFreeBlock(buffer) == RET_READB_OK) {
      if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
        alSourcei(source, AL_BUFFER, 0);
        BufferStream->Close();
        BufferStream->DeleteBuffers();
        result = 0;
        break;
      }
      ++queued;
    }
    if (queued == 0 && result != 0) {
      BufferStream->Close();
      BufferStream->DeleteBuffers();
      result = 0;
    }
    olmplatform::Sleep(kStreamStartWaitMs);
    if (result == 0) return EndPlay(0);
  }

  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) {
    alSourcei(source, AL_BUFFER, 0);
    BufferStream->Close();
    BufferStream->DeleteBuffers();
    return EndPlay(0);
  }
  if (!(FadeIn == 1 && state == SOURCE_PAUSED)) {
    FadeIn = fadeTime != 0.0f ? 1 : 0;
    FadeInElapsed = 0.0f;
    FadeInTime = fadeTime != 0.0f ? fadeTime : 0.0f;
  }
  Timer.Restart();
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
  return EndPlay(result);
}

int CSound::UpdateStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozen() != 0) return 1;
  if (SoundSystem->LockSource(kSoundLockTimeoutMs) == 0) return 1;
  int result = 1;
  ESource_State state = SoundSystem->GetSourceState(this);
  const auto dt = static_cast<float>(Timer.Lap());
  unsigned int source = 0;

  if (state != SOURCE_PLAYING && state != SOURCE_STOPPED) {
    // Paused or lost: the stream stays open so a paused one resumes in place.
    FadeOut = 0;
    FadeIn = 0;
    ReleaseHold();
    result = 0;
  } else if (SoundSystem->GetSource(this, source) == 0) {
    FadeOut = 0;
    FadeIn = 0;
    result = 0;
    BufferStream->Close();
  } else {
    bool ended = false;
    if (FadeOut == 1) {
      FadeOutElapsed += dt;
      if (FadeOutElapsed >= FadeOutTime) {
        FadeOutElapsed = 0.0f;
        FadeOut = 0;
        OLM_GUARDED(alSourceStop(source), L"Stop source.");
        ReleaseHold();
        alSourcei(source, AL_BUFFER, 0);
        result = 0;
        BufferStream->Close();
        BufferStream->DeleteBuffers();
        ended = true;
      } else {
        OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * (1.0f - FadeOutElapsed / FadeOutTime)),
                    L"Set volume source. File %s.", ReportName());
      }
    }
    if (!ended && FadeIn == 1) {
      FadeInElapsed += dt;
      if (FadeInElapsed >= FadeInTime) {
        FadeInElapsed = FadeInTime;
        FadeIn = 0;
      }
      OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * FadeInElapsed / FadeInTime), L"Set volume source. File %s.",
                  ReportName());
    }

    ALint processed = 0;
    if (!ended && OLM_GUARDED(alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed),
                              L"Get count buffers processed source.")) {
      EndStream(source, result);
      ended = true;
    }
    for (ALint i = 0; !ended && i < processed; ++i) {
      unsigned int buffer = 0;
      if (OLM_GUARDED(alSourceUnqueueBuffers(source, 1, &buffer), L"Get buffer from queue source.")) {
        EndStream(source, result);
        ended = true;
      } else if (BufferStream->FreeBuffer(buffer) == 0) {
        OLM_ERROR(L"Invalid buffer.");
        EndStream(source, result);
        ended = true;
      }
    }

    bool endOfFile = false;
    // A rewind that yields no data (a file with no samples, or one the
    // decoder cannot seek) must not loop on the update thread for ever.
    bool rewoundWithoutData = false;
    while (!ended) {
      unsigned int buffer = 0;
      const E_RET_READB read = BufferStream->ReadFreeBlock(buffer);
      if (read == RET_READB_OK) {
        rewoundWithoutData = false;
        if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
          EndStream(source, result);
          ended = true;
        }
        continue;
      }
      if (read == RET_READB_END) {
        endOfFile = true;
        if (Loop == 0 || rewoundWithoutData) break;
        if (BufferStream->GoToBegin() == 0) {
          OLM_ERROR(L"go to begin file.");
          EndStream(source, result);
          ended = true;
        }
        rewoundWithoutData = true;
        continue;
      }
      if (read == RET_READB_ERROR) OLM_ERROR(L"Read block.");
      break;
    }

    if (!ended) {
      if (endOfFile) {
        ALint queued = 0;
        alGetError();
        alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
        if (alGetError() != AL_NO_ERROR) state = SOURCE_STOPPED;
        if (queued == 0) {
          EndStream(source, result);
          ended = true;
        }
      }
      if (!ended && state == SOURCE_STOPPED) EndStream(source, result);
    }
  }
  if (SoundSystem->UnlockSource() == 0) OLM_ERROR(L"Unlock source");
  return result;
}

int CSound::StopStream(float fadeTime) {
  if (SoundSystem == nullptr) return 1;
  int result = 1;
  Loop = 0;
  if (SoundSystem->LockUpdateSound(INFINITE) == 0) {
    OLM_ERROR(L"Lock update sound");
    return 0;
  }
  if (SoundSystem->LockSource(INFINITE) == 0) {
    SoundSystem->UnlockUpdateSound();
    OLM_ERROR(L"lock source");
    return 0;
  }
  Timer.Restart();
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_PLAYING || state == SOURCE_PAUSED || state == SOURCE_INITIAL) {
    unsigned int source = 0;
    if (SoundSystem->GetSource(this, source) == 0) {
      if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
      BufferStream->Close();
      OLM_INFO(L"No find source.");
      result = 0;
    } else if (state == SOURCE_PAUSED || fadeTime == 0.0f) {
      if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
      FadeOutElapsed = 0.0f;
      FadeOut = 0;
      FadeIn = 0;
      alGetError();
      alSourceStop(source);
      alSourcei(source, AL_BUFFER, 0);
      if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        ReleaseHold();
        OLM_ERROR(L"Stop source. File %s.", ReportName());
        result = 0;
      }
      BufferStream->Close();
      BufferStream->DeleteBuffers();
    } else {
      StartFadeOut(fadeTime);
    }
  }
  FadeIn = 0;
  ReleaseHold();
  return EndPlay(result);
}

}  // namespace olmsound
