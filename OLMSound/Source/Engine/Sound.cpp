#include "Sound.h"

#include <AL/al.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ALScope.h"
#include "Locks.h"
#include "Report.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "olmplatform/Thread.h"

namespace olmsound {

namespace {

constexpr int kDefaultPrioritet = 10000;
constexpr int kDefaultMaxInstances = 8;
constexpr unsigned long kSoundLockTimeoutMs = 300;

using detail::CSoundGuard;
using detail::CSystemLock;

// The source lock a setter or Pause holds. It reports "Lock source" when
// the sound is not loaded or the lock cannot be taken.
class CSetterLock {
 public:
  explicit CSetterLock(CSoundSystem* system) {
    if (system != nullptr) Lock.emplace(system, CSystemLock::Which::Source, INFINITE, L"Unlock source");
    if (!Lock || !*Lock) {
      Lock.reset();
      OLM_ERROR(L"Lock source");
    }
  }
  explicit operator bool() const { return Lock.has_value(); }

 private:
  std::optional<CSystemLock> Lock;
};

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
      FadeInTime(0.0f),
      Pitch(1.0f),
      StartFrame(0),
      MaxInstances(kDefaultMaxInstances),
      OnEnd(nullptr),
      OnEndUser(nullptr),
      PlayActive(false),
      NoticeRunning(0) {}

CSound::~CSound() {
  // A notice already running on the update thread must not outlive the
  // sound; Release stops further ones from being queued.
  WaitForNotice();
  Release();
  WaitForNotice();
  // A pass that copied the update list before the Release finds the sound
  // off it and lets go; the sound must outlive that.
  while (PassHolds.load(std::memory_order_acquire) != 0) olmplatform::Sleep(1);
}

void CSound::WaitForNotice() const {
  if (CSoundSystem::InEndNotice()) return;
  while (NoticeRunning.load(std::memory_order_acquire) != 0) olmplatform::Sleep(1);
}

int CSound::Release() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem != nullptr && SoundSystem->DeleteSound(this) == 0) OLM_ERROR(L"Release sound.");
  Unbind();
  return 1;
}

void CSound::Unbind() {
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
  if (SoundSystem != nullptr) SoundSystem->ForgetSound(this);
  SoundSystem = nullptr;
  Volume = 1.0f;
  Loop = 0;
  FadeOut = 0;
  FadeIn = 0;
  std::fill(Position, Position + 3, 0.0f);
  std::fill(Velocity, Velocity + 3, 0.0f);
  BufferIndex = -1;
  Prioritet = kDefaultPrioritet;
  Pitch = 1.0f;
  StartFrame = 0;
  PlayActive = false;
  Queued.clear();
  StartTicket = 0;
  StartPaused = false;
}

int CSound::IsInit() {
  CSoundGuard guard(SoundLock);
  return SoundSystem != nullptr && (BufferStream != nullptr || BufferIndex != -1) ? 1 : 0;
}

ESource_State CSound::IsState() {
  CSoundGuard guard(SoundLock);
  if (IsInit() == 0) return SOURCE_NOT_LOADED;
  // A stream whose start is under way plays as far as the game knows; a
  // start that meets a lost device fails.
  if (StartTicket != 0) {
    if (SoundSystem->IsDeviceLost() != 0) return SOURCE_STOPPED;
    return StartPaused || SoundSystem->IsFrozenFor(VolumeGroup) != 0 ? SOURCE_PAUSED : SOURCE_PLAYING;
  }
  CSystemLock source(SoundSystem, CSystemLock::Which::Source, INFINITE, L"unlock source");
  if (!source) return SOURCE_NONE;
  ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_NONE) {
    state = SOURCE_STOPPED;
  } else if (state == SOURCE_PLAYING && FadeOut == 1) {
    state = SOURCE_STOPPING;
  }
  return state;
}

int CSound::IsLoop() { return Loop; }

float CSound::GetVolume() {
  CSoundGuard guard(SoundLock);
  return Volume;
}

void CSound::GetPosition(float* xyz) {
  CSoundGuard guard(SoundLock);
  if (xyz != nullptr) std::copy(Position, Position + 3, xyz);
}

void CSound::GetVelocity(float* xyz) {
  CSoundGuard guard(SoundLock);
  if (xyz != nullptr) std::copy(Velocity, Velocity + 3, xyz);
}

float CSound::GetMaxDistance() {
  CSoundGuard guard(SoundLock);
  return MaxDistance;
}

float CSound::GetReferenceDistance() {
  CSoundGuard guard(SoundLock);
  return ReferenceDistance;
}

const wchar_t* CSound::GetFileName() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr || BufferIndex == -1) return L"";
  return SoundSystem->GetFileName(BufferIndex);
}

const char* CSound::GetFileNameUtf8() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr || BufferIndex == -1) return "";
  return SoundSystem->GetFileNameUtf8(BufferIndex);
}

const wchar_t* CSound::ReportName() {
  if (BufferStream != nullptr) return BufferStream->GetFileName().c_str();
  if (SoundSystem == nullptr || BufferIndex == -1) return L"";
  return SoundSystem->GetFileName(BufferIndex);
}

float CSound::FullGain() { return SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)] * Volume; }

bool CSound::ResumedByThaw() {
  const long index = SoundSystem->FindRecord(this);
  return index >= 0 && SoundSystem->Sources[static_cast<size_t>(index)].Frozen != 0;
}

// Steps shared by the setters once the value is stored under the source
// lock: a playing sound's source gets the change at once.
template <typename Apply>
int CSound::SetOnPlayingSource(bool further, Apply apply, const wchar_t* message) {
  const ESource_State state = SoundSystem->GetSourceState(this);
  if ((state != SOURCE_PLAYING && !(state == SOURCE_PAUSED && ResumedByThaw())) || !further) return 1;
  unsigned int source = 0;
  if (SoundSystem->GetSource(this, source) == 0) {
    OLM_INFO(L"No find source.");
    return 0;
  }
  if (message == nullptr) return 1;
  alGetError();
  apply(source);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(message, ReportName());
    return 0;
  }
  return 1;
}

void CSound::SetPrioritet(int prioritet) {
  CSoundGuard guard(SoundLock);
  Prioritet = prioritet;
  if (SoundSystem == nullptr) return;
  CSystemLock source(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (source) SoundSystem->SetSoundPrioritet(this, Prioritet);
}

void CSound::SetLoop(int loop) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr) return;
  CSetterLock lock(SoundSystem);
  if (!lock) return;
  Loop = loop;
  // A stream repeats by rewinding, never by OpenAL's own looping.
  const ALint looping = BufferStream == nullptr && loop != 0 ? 1 : 0;
  SetOnPlayingSource(
      FadeOut == 0, [looping](ALuint source) { alSourcei(source, AL_LOOPING, looping); }, L"Set loop source. File %s.");
}

int CSound::SetVolume(float volume) {
  CSoundGuard guard(SoundLock);
  // Clamping cannot place a NaN, which OpenAL would refuse at every gain.
  if (std::isnan(volume)) {
    OLM_ERROR(L"Volume %f refused: not a number. File %s.", static_cast<double>(volume), ReportName());
    return 0;
  }
  if (SoundSystem == nullptr) return 1;
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  Volume = std::clamp(volume, 0.0f, 1.0f);
  const float gain = FullGain();
  return SetOnPlayingSource(
      FadeOut == 0 && FadeIn == 0, [gain](ALuint source) { alSourcef(source, AL_GAIN, gain); },
      L"Set volume source. File %s.");
}

int CSound::SetPosition(float* xyz) {
  CSoundGuard guard(SoundLock);
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  if (xyz != nullptr) std::copy(xyz, xyz + 3, Position);
  float where[3] = {0.0f, 0.0f, 0.0f};  // a sound not positional stays at the listener
  if (Is3D != 0) std::copy(Position, Position + 3, where);
  return SetOnPlayingSource(
      true, [&where](ALuint source) { alSourcefv(source, AL_POSITION, where); }, L"Set source AL_POSITION. File %s.");
}

int CSound::SetVelocity(float* xyz) {
  CSoundGuard guard(SoundLock);
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  if (xyz != nullptr) std::copy(xyz, xyz + 3, Velocity);
  float speed[3] = {0.0f, 0.0f, 0.0f};
  if (Is3D != 0) std::copy(Velocity, Velocity + 3, speed);
  return SetOnPlayingSource(
      true, [&speed](ALuint source) { alSourcefv(source, AL_VELOCITY, speed); }, L"Set source AL_VELOCITY. File %s.");
}

int CSound::SetMaxDistance(float distance) {
  CSoundGuard guard(SoundLock);
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  MaxDistance = distance;
  // A sound that is not positional keeps its source's distances.
  return SetOnPlayingSource(
      true, [distance](ALuint source) { alSourcef(source, AL_MAX_DISTANCE, distance); },
      Is3D != 0 ? L"Set source AL_MAX_DISTANCE. File %s." : nullptr);
}

int CSound::SetReferenceDistance(float distance) {
  CSoundGuard guard(SoundLock);
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  ReferenceDistance = distance;
  return SetOnPlayingSource(
      true, [distance](ALuint source) { alSourcef(source, AL_REFERENCE_DISTANCE, distance); },
      Is3D != 0 ? L"Set source AL_REFERENCE_DISTANCE. File %s." : nullptr);
}

int CSound::Pause() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  if (StartTicket != 0) {
    StartPaused = true;
    return 1;
  }
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    // Play resumes a fade-in from the gain it has at the pause.
    if (FadeIn == 1) {
      CatchUpFade();
      StepFadeGain();
    }
    SoundSystem->SetLastState(this, AL_PAUSED);
    return SetOnPlayingSource(
        true, [](ALuint source) { alSourcePause(source); }, L"Pause source. File %s.");
  }
  if (state == SOURCE_PAUSED && SoundSystem->IsFrozenFor(VolumeGroup) != 0) SoundSystem->SourceUnFrozen(this);
  return 1;
}

// ---------------------------------------------------------------------------
// Entry points

int CSound::Play(float fadeTime) { return Play(Prioritet, fadeTime); }

int CSound::Play(int prioritet, float fadeTime) {
  CSoundGuard guard(SoundLock);
  return BufferStream != nullptr ? PlayStream(prioritet, fadeTime) : PlayNoStream(prioritet, fadeTime);
}

int CSound::PlayLoop(float fadeTime) { return PlayLoop(Prioritet, fadeTime); }

int CSound::PlayLoop(int prioritet, float fadeTime) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem != nullptr && SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  Loop = 1;
  return Play(prioritet, fadeTime);
}

int CSound::Stop(float fadeTime) {
  CSoundGuard guard(SoundLock);
  return BufferStream != nullptr ? StopStream(fadeTime) : StopNoStream(fadeTime);
}

int CSound::Update() {
  // The pass already holds the lock; any other caller holds the update lock,
  // which comes after this one, so it must not wait for it.
  std::unique_lock<detail::CSoundMutex> guard(SoundLock, std::try_to_lock);
  if (!guard.owns_lock()) return 1;
  return BufferStream != nullptr ? UpdateStream() : UpdateNoStream();
}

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
    Prioritet = prioritet;
    SoundSystem->SetSoundPrioritet(this, Prioritet);
    return 1;
  }
  bool haveSource = state == SOURCE_PAUSED && SoundSystem->GetSource(this, source) != 0;
  if (!haveSource) haveSource = SoundSystem->CreateSource(this, source, prioritet) != 0;
  if (!haveSource) {
    OLM_INFO(L"No find free source.");
    return 0;
  }
  Prioritet = prioritet;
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
    OLM_GUARDED(alSourcef(source, AL_PITCH, Pitch), L"Set source AL_PITCH. File %s.", ReportName());
    return;
  }
  // Any source a sound gets is fresh (pitch 1) or its own, which SetPitch
  // already reached.
  if (Pitch != 1.0f) {
    OLM_GUARDED(alSourcef(source, AL_PITCH, Pitch), L"Set source AL_PITCH. File %s.", ReportName());
  }
  // At the listener's own place, wherever it moves: the origin of its frame.
  const float atListener[3] = {0.0f, 0.0f, 0.0f};
  OLM_GUARDED(alSourcefv(source, AL_VELOCITY, atListener), L"Set source AL_VELOCITY. File %s.", ReportName());
  OLM_GUARDED(alSourcefv(source, AL_POSITION, atListener), L"Set source AL_POSITION. File %s.", ReportName());
  alSourcei(source, AL_SOURCE_RELATIVE, 1);
}

void CSound::StartGainAndFade(unsigned int source, ESource_State state, float fadeTime) {
  const bool resumeFadeIn = FadeIn == 1 && state == SOURCE_PAUSED;
  float gain = FullGain();
  if (resumeFadeIn) {
    gain = FullGain() * FadeInElapsed / FadeInTime;
  } else if (fadeTime != 0.0f) {
    gain = 0.0f;
  } else if (FadeOut == 1 && state == SOURCE_PAUSED) {
    // A fade-out paused through a freeze goes on from where it stood.
    gain = FullGain() * (1.0f - FadeOutElapsed / FadeOutTime);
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
    OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * fadeIn * (1.0f - FadeOutElapsed / FadeOutTime)),
                L"Set volume source. File %s.", ReportName());
    return false;
  }
  if (FadeIn == 1) {
    AdvanceFadeIn(dt);
    OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * FadeInElapsed / FadeInTime), L"Set volume source. File %s.",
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
  const float factor = std::clamp(fadeIn, 0.0f, 1.0f) * std::clamp(fadeOut, 0.0f, 1.0f);
  OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * factor), L"Set volume source. File %s.", ReportName());
}

// ---------------------------------------------------------------------------
// Whole-buffer playback

bool CSound::AttachBuffer(unsigned int source) {
  unsigned int buffer = 0;
  if (SoundSystem->GetSoundBufferAL(BufferIndex, buffer) == 0) {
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
  if (state != SOURCE_PAUSED && StartFrame != 0) {
    OLM_GUARDED(alSourcei(source, AL_SAMPLE_OFFSET, static_cast<ALint>(StartFrame)),
                L"Set source AL_SAMPLE_OFFSET. File %s.", ReportName());
  }
  const int startOffset = static_cast<int>(StartFrame);
  if (state != SOURCE_PAUSED) StartFrame = 0;
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) return 0;
  SoundSystem->SetLastState(this, AL_PLAYING, state != SOURCE_PAUSED ? startOffset : -1);
  SetFadeInFlags(state, fadeTime);
  PlayActive = true;
  // A resumed fade-out must go on to its stop, and a sound with an end
  // notice stays on the update list, so that the pass sees it stop.
  if (FadeIn == 1 || FadeOut == 1 || OnEnd != nullptr) {
    if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  } else if (SoundSystem->DeleteSoundForUpdate(this) == 0) {
    OLM_ERROR(L"Delet sound for update.");
  }
  return 1;
}

int CSound::UpdateNoStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  if (FadeOut != 1 && FadeIn != 1 && OnEnd == nullptr) return 1;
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
  return fadingOut || FadeIn == 1 || OnEnd != nullptr ? 1 : 0;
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

// ---------------------------------------------------------------------------
// Streamed playback

void CSound::ReleaseHold() {
  if (SoundSystem->UnlockSource(this) == 0) OLM_ERROR(L"Unlock source stream");
}

void CSound::CloseStream() {
  BufferStream->Close();
  BufferStream->DeleteBuffers();
  Queued.clear();
}

void CSound::EndStream(unsigned int source, int& result) {
  alSourceStop(source);
  alSourcei(source, AL_BUFFER, 0);
  ReleaseHold();
  result = 0;
  CloseStream();
  NoteEnd();
}

E_RET_READB CSound::ReadBlock(unsigned int& buffer) {
  const int64_t first = BufferStream->TellFrame();
  const E_RET_READB read = BufferStream->ReadFreeBlock(buffer);
  if (read == RET_READB_OK) Queued.push_back(SQueuedBlock{buffer, first, BufferStream->TellFrame() - first});
  return read;
}

int CSound::PlayStream(int prioritet, float fadeTime) {
  if (StartTicket != 0) return PlayDuringStart(prioritet);
  detail::CPlayLocks locks;
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  if (const int decided = BeginPlay(locks, prioritet, state, source); decided != kPlayGoesOn) return decided;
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
  // A paused stream resumes where it stood, with nothing to decode.
  if (!fill) return StartStream(source, state, fadeTime);
  alSourcei(source, AL_BUFFER, 0);
  BufferStream->FreeBufferAll();
  Queued.clear();
  // The open, the decode and the settle run on the start thread, so the
  // caller answers now; the mark keeps this record (and its source) for
  // the sound meanwhile.
  SoundSystem->SetStarting(this, 1);
  StartTicket = ++StartSerial;
  StartFade = fadeTime;
  StartPaused = false;
  StartResult = 1;
  if (!SoundSystem->QueueStart(this, StartTicket)) {
    StartTicket = 0;
    GiveBackVoice();
    return 0;
  }
  // From here the play counts as begun: however it ends, its notice runs.
  PlayActive = true;
  return 1;
}

void CSound::GiveBackVoice() {
  // A start that failed leaves its source empty and unplayed: it goes back
  // to the pool, and the next play starts from nothing again.
  SoundSystem->SetStarting(this, 0);
  SoundSystem->FreeSoundSource(this);
}

int CSound::StartStream(unsigned int source, ESource_State state, float fadeTime) {
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) {
    alSourcei(source, AL_BUFFER, 0);
    CloseStream();
    return 0;
  }
  SoundSystem->SetLastState(this, AL_PLAYING);
  SetFadeInFlags(state, fadeTime);
  PlayActive = true;
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
  return 1;
}

int CSound::UpdateStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  // The start thread plays it; the pass serves it from then on.
  if (StartTicket != 0) return 1;
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  int result = 1;
  {
    detail::CPlayLocks locks;
    if (!locks.TakeWithin(SoundSystem, kSoundLockTimeoutMs)) return 1;
    // Stopped or released since the pass copied its list.
    if (!SoundSystem->ListedForUpdate(this)) return 0;
    state = SoundSystem->GetSourceState(this);
    const auto dt = static_cast<float>(Timer.Lap());

    if (state != SOURCE_PLAYING && state != SOURCE_STOPPED) {
      // Paused or lost: the stream stays open so a paused one resumes in
      // place, with its fade-in, as a whole sound does.
      FadeOut = 0;
      if (state != SOURCE_PAUSED) FadeIn = 0;
      ReleaseHold();
      return 0;
    }
    if (SoundSystem->GetSource(this, source) == 0) {
      FadeOut = 0;
      FadeIn = 0;
      BufferStream->Close();
      return 0;
    }
    if (StepFades(source, dt)) {
      ReleaseHold();
      alSourcei(source, AL_BUFFER, 0);
      CloseStream();
      NoteEnd();
      return 0;
    }

    ALint processed = 0;
    if (OLM_GUARDED(alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed), L"Get count buffers processed source.")) {
      EndStream(source, result);
      return result;
    }
    for (ALint i = 0; i < processed; ++i) {
      unsigned int buffer = 0;
      if (OLM_GUARDED(alSourceUnqueueBuffers(source, 1, &buffer), L"Get buffer from queue source.")) {
        EndStream(source, result);
        return result;
      }
      if (BufferStream->FreeBuffer(buffer) == 0) {
        OLM_ERROR(L"Invalid buffer.");
        EndStream(source, result);
        return result;
      }
      if (!Queued.empty()) Queued.pop_front();
    }
    // Nothing to decode: the step ends under these locks.
    if (!BufferStream->HasFreeBlock()) return FinishRefill(source, state, false, false);
  }

  // The refill decodes with no lock held but this sound's own, so that
  // other sounds' calls and the rest of the pass go on meanwhile; the
  // source lock is taken only to queue each block decoded.
  bool endOfFile = false;
  bool failed = false;
  // A rewind that yields no data (a file with no samples, or one the
  // decoder cannot seek) must not loop on the update thread for ever.
  bool rewoundWithoutData = false;
  for (;;) {
    unsigned int buffer = 0;
    const E_RET_READB read = ReadBlock(buffer);
    if (read == RET_READB_OK) {
      rewoundWithoutData = false;
      CSystemLock lock(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
      // Another sound may have taken the voice over while this one decoded.
      if (!lock || !StillOwns(source)) {
        FadeOut = 0;
        FadeIn = 0;
        BufferStream->Close();
        return 0;
      }
      if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
        failed = true;
        break;
      }
      continue;
    }
    if (read == RET_READB_END) {
      endOfFile = true;
      if (Loop == 0 || rewoundWithoutData) break;
      if (BufferStream->GoToBegin() == 0) {
        OLM_ERROR(L"go to begin file.");
        failed = true;
        break;
      }
      rewoundWithoutData = true;
      continue;
    }
    if (read == RET_READB_ERROR) OLM_ERROR(L"Read block.");
    break;
  }

  detail::CPlayLocks locks;
  if (!locks.TakeWithin(SoundSystem, kSoundLockTimeoutMs)) return 1;
  if (!StillOwns(source)) {
    FadeOut = 0;
    FadeIn = 0;
    BufferStream->Close();
    return 0;
  }
  return FinishRefill(source, state, endOfFile, failed);
}

int CSound::FinishRefill(unsigned int source, ESource_State state, bool endOfFile, bool failed) {
  int result = 1;
  if (failed) {
    EndStream(source, result);
    return result;
  }
  if (endOfFile) {
    ALint queued = 0;
    alGetError();
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) state = SOURCE_STOPPED;
    if (queued == 0) {
      EndStream(source, result);
      return result;
    }
  }
  if (state == SOURCE_STOPPED) {
    EndStream(source, result);
    return result;
  }
  // A held source that stopped with the stream still going ran dry while
  // the passes stalled (a hitch, a debugger break): it plays on from its
  // refilled queue, or every pass would decode the whole queue again.
  ALint playing = AL_PLAYING;
  alGetSourcei(source, AL_SOURCE_STATE, &playing);
  if (playing == AL_STOPPED) OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName());
  return result;
}

bool CSound::StillOwns(unsigned int source) {
  unsigned int current = 0;
  return SoundSystem->GetSource(this, current) != 0 && current == source;
}

int CSound::StopStream(float fadeTime) {
  if (StartTicket != 0) return StopDuringStart();
  detail::CPlayLocks locks;
  unsigned int source = 0;
  int result = 1;
  switch (BeginStop(locks, fadeTime, source, result)) {
    case EStopAction::Refused:
      return result;
    case EStopAction::NoSource:
      BufferStream->Close();
      OLM_INFO(L"No find source.");
      break;
    case EStopAction::AtOnce:
      alGetError();
      alSourceStop(source);
      alSourcei(source, AL_BUFFER, 0);
      if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        ReleaseHold();
        OLM_ERROR(L"Stop source. File %s.", ReportName());
        result = 0;
      }
      CloseStream();
      NoteEnd();
      break;
    case EStopAction::Nothing:
      break;
  }
  FadeIn = 0;
  ReleaseHold();
  return result;
}

// ---------------------------------------------------------------------------
// Pitch, length, position, end notices and one-shots

int CSound::SetPitch(float pitch) {
  CSoundGuard guard(SoundLock);
  if (!std::isfinite(pitch) || pitch <= 0.0f) {
    OLM_ERROR(L"Pitch %f refused: it must be a number above 0.", static_cast<double>(pitch));
    return 0;
  }
  Pitch = pitch;
  if (SoundSystem == nullptr) return 1;
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  // The sound's own voice and those of its one-shots.
  int result = 1;
  for (const SSourceRecord& record : SoundSystem->Sources) {
    if (record.Sound != this || alIsSource(record.Source) == AL_FALSE) continue;
    if (OLM_GUARDED(alSourcef(record.Source, AL_PITCH, pitch), L"Set source AL_PITCH. File %s.", ReportName())) {
      result = 0;
    }
  }
  return result;
}

float CSound::GetPitch() const {
  CSoundGuard guard(SoundLock);
  return Pitch;
}

bool CSound::FileFrames(int64_t& frames, int& rate) const {
  frames = 0;
  rate = 0;
  if (BufferStream != nullptr) {
    // A stream learns its figures when its file first opens, and the length
    // of a file that does not say it from a decode to its end: both under
    // the sound's own lock only, which the update thread never waits for.
    if (BufferStream->Rate() == 0 && BufferStream->GoToBegin() == 0) {
      OLM_ERROR(L"Load file %s", BufferStream->GetFileName().c_str());
      return false;
    }
    frames = BufferStream->FindLengthFrames();
    rate = BufferStream->Rate();
    return rate > 0;
  }
  CSystemLock lock(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!lock) {
    OLM_ERROR(L"Lock source");
    return false;
  }
  unsigned int buffer = 0;
  if (SoundSystem->GetSoundBufferAL(BufferIndex, buffer) == 0) {
    OLM_ERROR(L"Invalid sound buffer.");
    return false;
  }
  ALint size = 0;
  ALint channels = 0;
  ALint bits = 0;
  ALint frequency = 0;
  alGetError();
  alGetBufferi(buffer, AL_SIZE, &size);
  alGetBufferi(buffer, AL_CHANNELS, &channels);
  alGetBufferi(buffer, AL_BITS, &bits);
  alGetBufferi(buffer, AL_FREQUENCY, &frequency);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR || channels <= 0 || bits < 8 || frequency <= 0) {
    if (code != AL_NO_ERROR) OLM_AL_ERROR(code);
    OLM_ERROR(L"Get buffer size. File %s.", SoundSystem->GetFileName(BufferIndex));
    return false;
  }
  frames = size / (channels * (bits / 8));
  rate = frequency;
  return true;
}

float CSound::GetLength() const {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr || (BufferStream == nullptr && BufferIndex == -1)) return 0.0f;
  int64_t frames = 0;
  int rate = 0;
  if (!FileFrames(frames, rate)) return 0.0f;
  return static_cast<float>(static_cast<double>(frames) / rate);
}

float CSound::GetPlayPosition() {
  CSoundGuard guard(SoundLock);
  if (IsInit() == 0) return 0.0f;
  CSystemLock lock(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!lock) return 0.0f;
  const ESource_State state = SoundSystem->GetSourceState(this);
  unsigned int source = 0;
  if ((state != SOURCE_PLAYING && state != SOURCE_PAUSED) || SoundSystem->GetSource(this, source) == 0) return 0.0f;
  if (BufferStream == nullptr) {
    ALfloat seconds = 0.0f;
    if (OLM_GUARDED(alGetSourcef(source, AL_SEC_OFFSET, &seconds), L"Get source AL_SEC_OFFSET. File %s.",
                    ReportName())) {
      return 0.0f;
    }
    return seconds;
  }
  // OpenAL counts a stream's offset from the head of its queue; the queued
  // blocks say which frames of the file that is, across a loop's rewind.
  ALint offset = 0;
  ALint playing = AL_PLAYING;
  alGetError();
  alGetSourcei(source, AL_SAMPLE_OFFSET, &offset);
  alGetSourcei(source, AL_SOURCE_STATE, &playing);
  if (alGetError() != AL_NO_ERROR || Queued.empty() || BufferStream->Rate() <= 0) return 0.0f;
  int64_t frame = Queued.back().First + Queued.back().Frames;
  if (playing != AL_STOPPED) {
    int64_t left = offset;
    for (const SQueuedBlock& block : Queued) {
      if (left < block.Frames) {
        frame = block.First + left;
        break;
      }
      left -= block.Frames;
    }
  }
  return static_cast<float>(static_cast<double>(frame) / BufferStream->Rate());
}

int CSound::SeekStream(unsigned int source, ESource_State state, int64_t frame) {
  alGetError();
  alSourceStop(source);
  alSourcei(source, AL_BUFFER, 0);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Stop source. File %s.", ReportName());
    return 0;
  }
  BufferStream->FreeBufferAll();
  Queued.clear();
  if (BufferStream->SeekFrame(frame) == 0) return 0;
  unsigned int buffer = 0;
  if (ReadBlock(buffer) != RET_READB_OK ||
      OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
    OLM_ERROR(L"Read block.");
    return 0;
  }
  // A playing stream goes on as soon as its first block is there: the
  // silence is that one block's decode, and the rest follow behind it.
  const bool playing = state == SOURCE_PLAYING;
  if (playing && OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) return 0;
  while (ReadBlock(buffer) == RET_READB_OK) {
    if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) return 0;
  }
  if (!playing) {
    // A stopped source would read as stopped: start it silent and pause it
    // at once, as a device's return does.
    ALfloat gain = 0.0f;
    alGetSourcef(source, AL_GAIN, &gain);
    alSourcef(source, AL_GAIN, 0.0f);
    alSourcePlay(source);
    alSourcePause(source);
    alSourcef(source, AL_GAIN, gain);
    if (OLM_AL_FAILED(L"Pause source. File %s.", ReportName())) return 0;
  }
  return 1;
}

int CSound::SetPlayPosition(float seconds) {
  CSoundGuard guard(SoundLock);
  if (IsInit() == 0) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  if (!std::isfinite(seconds) || seconds < 0.0f) {
    OLM_ERROR(L"Play position %f refused. File %s.", static_cast<double>(seconds), ReportName());
    return 0;
  }
  int64_t frames = 0;
  int rate = 0;
  if (!FileFrames(frames, rate)) return 0;
  // Compared before it becomes a frame count: a float as large as FLT_MAX
  // has no int64_t to be.
  const double exact = std::floor(static_cast<double>(seconds) * rate);
  if (exact >= static_cast<double>(frames)) {
    OLM_ERROR(L"Play position %f past the end (%f). File %s.", static_cast<double>(seconds),
              static_cast<double>(frames) / rate, ReportName());
    return 0;
  }
  const auto frame = static_cast<int64_t>(exact);
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) return 0;
  if (StartTicket != 0) return RestartFrom(frame);
  const ESource_State state = SoundSystem->GetSourceState(this);
  unsigned int source = 0;
  if ((state != SOURCE_PLAYING && state != SOURCE_PAUSED) || SoundSystem->GetSource(this, source) == 0) {
    StartFrame = frame;
    return 1;
  }
  if (BufferStream != nullptr) return SeekStream(source, state, frame);
  if (OLM_GUARDED(alSourcei(source, AL_SAMPLE_OFFSET, static_cast<ALint>(frame)),
                  L"Set source AL_SAMPLE_OFFSET. File %s.", ReportName())) {
    return 0;
  }
  // For a device lost before the next pass reads the new offset.
  SoundSystem->SetLastState(this, state == SOURCE_PLAYING ? AL_PLAYING : AL_PAUSED, static_cast<int>(frame));
  return 1;
}

void CSound::NoteEnd() {
  if (!PlayActive) return;
  PlayActive = false;
  if (OnEnd != nullptr) SoundSystem->EndNotices.push_back(CSoundSystem::SEndNotice{this, OnEnd, OnEndUser});
}

void CSound::SetOnEnd(void (*onEnd)(CSound* sound, void* user), void* user) {
  CSoundGuard guard(SoundLock);
  OnEnd = onEnd;
  OnEndUser = user;
  // A whole sound already playing joins the update list to be seen ending.
  if (onEnd == nullptr || SoundSystem == nullptr || BufferStream != nullptr || BufferIndex == -1) return;
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) return;
  if (SoundSystem->GetSourceState(this) == SOURCE_PLAYING && SoundSystem->AddSoundForUpdate(this) == 0) {
    OLM_ERROR(L"Add sound for update");
  }
}

int CSound::SetMaxInstances(int count) {
  CSoundGuard guard(SoundLock);
  if (count < 1) {
    OLM_ERROR(L"Max instances %d refused: at least 1.", count);
    return 0;
  }
  MaxInstances = count;
  return 1;
}

int CSound::PlayOneShot(float volume) {
  CSoundGuard guard(SoundLock);
  if (std::isnan(volume)) {
    OLM_ERROR(L"Volume %f refused: not a number. File %s.", static_cast<double>(volume), ReportName());
    return 0;
  }
  if (BufferStream != nullptr) {
    OLM_ERROR(L"One-shot refused: a streamed sound. File %s.", ReportName());
    return 0;
  }
  if (SoundSystem == nullptr || BufferIndex == -1) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  if (VolumeGroup < 0 || static_cast<size_t>(VolumeGroup) >= SoundSystem->Volumes.size()) return 1;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) return 0;
  if (SoundSystem->IsDeviceLost() != 0) {
    OLM_ERROR(L"Sound device lost.");
    return 0;
  }
  return StartOneShot(std::clamp(volume, 0.0f, 1.0f));
}

int CSound::StartOneShot(float volume) {
  std::vector<SSourceRecord>& pool = SoundSystem->Sources;
  int sounding = 0;
  const SSourceRecord* oldest = nullptr;
  for (const SSourceRecord& record : pool) {
    if (record.Sound != this || record.Instance == 0) continue;
    ALint state = AL_STOPPED;
    alGetSourcei(record.Source, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING && state != AL_PAUSED) continue;
    ++sounding;
    if (oldest == nullptr || record.Serial < oldest->Serial) oldest = &record;
  }
  alGetError();
  if (sounding >= MaxInstances && oldest != nullptr) {
    OLM_GUARDED(alSourceStop(oldest->Source), L"Stop source. File %s.", ReportName());
  }
  unsigned int source = 0;
  if (SoundSystem->CreateInstanceSource(this, source, Prioritet) == 0) {
    OLM_INFO(L"No find free source.");
    return 0;
  }
  for (SSourceRecord& record : pool) {
    if (record.Source == source) record.ShotVolume = volume;
  }
  // A shot that does not start gives its voice back at once: nothing else
  // would, as its unplayed source never reads stopped.
  if (!AttachBuffer(source)) {
    SoundSystem->FreeSoundSource(this, source);
    return 0;
  }
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, 0), L"Set source AL_LOOPING. File %s.", ReportName());
  const float gain = SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)] * volume;
  OLM_GUARDED(alSourcef(source, AL_GAIN, gain), L"Set source AL_GAIN. File %s.", ReportName());
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) {
    SoundSystem->FreeSoundSource(this, source);
    return 0;
  }
  // For a device lost before the next pass sees the shot.
  for (SSourceRecord& record : pool) {
    if (record.Source != source) continue;
    record.LastState = AL_PLAYING;
    record.LastOffset = 0;
  }
  return 1;
}

}  // namespace olmsound
