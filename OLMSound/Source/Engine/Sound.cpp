#include "Sound.h"

#include <AL/al.h>

#include <algorithm>
#include <cmath>

#include "ALScope.h"
#include "Gain.h"
#include "Locks.h"
#include "Report.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "VoiceState.h"

namespace olmsound {

namespace {

constexpr int kDefaultPrioritet = 10000;
constexpr int kDefaultMaxInstances = 8;

}  // namespace

using detail::CSetterLock;
using detail::CSoundGuard;
using detail::CSystemLock;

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
      Voice(std::make_unique<detail::SVoiceState>()) {
  Voice->MaxInstances = kDefaultMaxInstances;
}

CSound::~CSound() {
  // A notice already running on the update thread must not outlive the
  // sound; Release stops further ones from being queued.
  WaitForNotice();
  Release();
  WaitForNotice();
  // A pass that copied the update list before the Release finds the sound
  // off it and lets go; the sound must outlive that.
  SoundLock.WaitForLetGo();
}

void CSound::WaitForNotice() const {
  if (CSoundSystem::InEndNotice()) return;
  SoundLock.WaitForNotices();
}

int CSound::Release() {
  CSoundGuard guard(SoundLock);
  return ReleaseHeld();
}

int CSound::ReleaseHeld() {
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
      CSoundBufferStream::CUnderSourceLock held(*BufferStream);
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
  Voice->Pitch = 1.0f;
  Voice->StartFrame = 0;
  Voice->PlayActive = false;
  Voice->Queued.clear();
  Voice->StartTicket = 0;
  Voice->StartPaused = false;
}

int CSound::IsInit() {
  CSoundGuard guard(SoundLock);
  return IsInitHeld();
}

int CSound::IsInitHeld() const {
  return SoundSystem != nullptr && (BufferStream != nullptr || BufferIndex != -1) ? 1 : 0;
}

ESource_State CSound::IsState() {
  CSoundGuard guard(SoundLock);
  if (IsInitHeld() == 0) return SOURCE_NOT_LOADED;
  // A stream whose start is under way plays as far as the game knows; a
  // start that meets a lost device fails.
  if (Voice->Starting()) {
    if (SoundSystem->IsDeviceLost() != 0) return SOURCE_STOPPED;
    return Voice->StartPaused || SoundSystem->IsFrozenFor(VolumeGroup) != 0 ? SOURCE_PAUSED : SOURCE_PLAYING;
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
  return BufferName.c_str();
}

const char* CSound::GetFileNameUtf8() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr || BufferIndex == -1) return "";
  return BufferNameUtf8.c_str();
}

const wchar_t* CSound::ReportName() {
  if (BufferStream != nullptr) return BufferStream->GetFileName().c_str();
  if (SoundSystem == nullptr || BufferIndex == -1) return L"";
  return BufferName.c_str();
}

float CSound::Gain(float fadeIn, float fadeOut) {
  return detail::VoiceGain(SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)], Volume, fadeIn, fadeOut);
}

float CSound::ShotGain(float shotVolume) {
  return detail::VoiceGain(SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)], shotVolume);
}

float CSound::FadeInStage() const { return FadeIn == 1 ? FadeInElapsed / FadeInTime : 1.0f; }

float CSound::FadeOutStage() const {
  return FadeOut == 1 ? std::max(0.0f, 1.0f - FadeOutElapsed / FadeOutTime) : 1.0f;
}

bool CSound::ResumedByThaw() {
  const long index = SoundSystem->FindRecord(this);
  return index >= 0 && SoundSystem->Sources[static_cast<size_t>(index)].Frozen != 0;
}

// Steps shared by the setters once the value is stored under the source
// lock: a playing sound's source gets the change at once.
template <typename Apply>
int CSound::SetOnPlayingSource(bool further, Apply apply, const wchar_t* message) {
  unsigned int source = 0;
  const ESource_State state = SoundSystem->GetSourceState(this, &source);
  if ((state != SOURCE_PLAYING && !(state == SOURCE_PAUSED && ResumedByThaw())) || !further) return 1;
  if (message == nullptr) return 1;
  // The state read has just left OpenAL's error clear, and the source lock
  // held since keeps every other call out.
  apply(source);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(message, ReportName());
    return 0;
  }
  return 1;
}

void CSound::HoldVoiceWith(int prioritet) {
  Prioritet = prioritet;
  SoundSystem->SetSoundPrioritet(this, prioritet);
}

void CSound::SetPrioritet(int prioritet) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr) {
    Prioritet = prioritet;  // no voice to hold
    return;
  }
  CSystemLock source(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (source) {
    HoldVoiceWith(prioritet);
  } else {
    Prioritet = prioritet;
  }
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
  const float gain = Gain();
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
  if (Voice->Starting()) {
    Voice->StartPaused = true;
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
  return PlayHeld(prioritet, fadeTime);
}

int CSound::PlayHeld(int prioritet, float fadeTime) {
  return BufferStream != nullptr ? PlayStream(prioritet, fadeTime) : PlayNoStream(prioritet, fadeTime);
}

int CSound::PlayLoop(float fadeTime) { return PlayLoop(Prioritet, fadeTime); }

int CSound::PlayLoop(int prioritet, float fadeTime) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem != nullptr && SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  Loop = 1;
  return PlayHeld(prioritet, fadeTime);
}

int CSound::Stop(float fadeTime) {
  CSoundGuard guard(SoundLock);
  return BufferStream != nullptr ? StopStream(fadeTime) : StopNoStream(fadeTime);
}

int CSound::Update() {
  // Any other caller than the pass may hold the update lock, which comes
  // after this one, so it must not wait for it.
  std::unique_lock<detail::CSoundMutex> guard(SoundLock, std::try_to_lock);
  if (!guard.owns_lock()) return 1;
  return UpdateHeld();
}

int CSound::UpdateHeld() {
  return BufferStream != nullptr ? UpdateStream() : UpdateNoStream();
}

}  // namespace olmsound
