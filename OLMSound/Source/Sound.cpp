/*
 * Runs one sound on an OpenAL source that SoundSystem hands out, fed either from a whole buffer
 * picked by BufferIndex or, when BufferStream is set, from a short queue of decoded blocks. Play,
 * Stop and Update branch on BufferStream; BeginPlay and BeginStop take the decisions both kinds
 * share. Setters store their value first and touch OpenAL just for a playing sound, and starting a
 * source applies stored volume and loop again. SoundLock is taken first and the system's source
 * lock second. Update passes move the fades on and refill the stream, and return 0 when the sound
 * needs no further passes.
 */
#include "Sound.h"

#include <AL/al.h>

#include <algorithm>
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
// Limits how long an update pass waits for the source lock. On a timeout the pass returns 1 and
// leaves fades and queue as they were, while the setters and IsState wait with INFINITE.
constexpr unsigned long kSoundLockTimeoutMs = 300;
// The first fill of a stream is given this long to reach the device before
// the source starts.
constexpr unsigned long kStreamStartWaitMs = 20;

using detail::CSoundGuard;
using detail::CSystemLock;

// The source lock a setter or Pause holds. It reports "Lock source" when
// the sound is not loaded or the lock cannot be taken.
class CSetterLock {
 public:
  // A lock that was not obtained is dropped at once, so has_value alone means the lock is held.
  // SetPosition and the other setters that pass SoundSystem unchecked rely on the null case ending
  // the same way as a failed lock.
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
      FadeInTime(0.0f) {}

CSound::~CSound() { Release(); }

// The order matters: DeleteSound comes first while the system still knows this sound, the stream
// goes next, and SoundSystem is cleared after its last use. A second call finds both pointers null
// and just resets the fields again.
int CSound::Release() {
  CSoundGuard guard(SoundLock);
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

int CSound::IsInit() {
  CSoundGuard guard(SoundLock);
  // Either kind of data counts as loaded; a BufferIndex of -1 stands for no whole buffer.
  return SoundSystem != nullptr && (BufferStream != nullptr || BufferIndex != -1) ? 1 : 0;
}

// A loaded sound without a source is reported as stopped, which leaves SOURCE_NONE to mean that
// the source lock could not be taken. A source still audible in a fade-out is reported as
// SOURCE_STOPPING. The nested IsInit call locks SoundLock again, which works because the mutex is
// recursive.
ESource_State CSound::IsState() {
  CSoundGuard guard(SoundLock);
  if (IsInit() == 0) return SOURCE_NOT_LOADED;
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

// GetFileName goes by BufferIndex alone, so messages about a streamed sound take the name from the
// stream.
const wchar_t* CSound::ReportName() {
  return BufferStream != nullptr ? BufferStream->GetFileName().c_str() : GetFileName();
}

// Group volume times own volume: 0.5 and 0.8 give 0.4. There are no checks here, so SoundSystem
// must be set and VolumeGroup must lie inside Volumes; BeginPlay tests both before a start.
float CSound::FullGain() { return SoundSystem->Volumes[static_cast<size_t>(VolumeGroup)] * Volume; }

// Steps shared by the setters once the value is stored under the source
// lock: a playing sound's source gets the change at once.
template <typename Apply>
int CSound::SetOnPlayingSource(bool further, Apply apply, const wchar_t* message) {
  // A sound that is not playing counts as success, because the value is already stored. The
  // further flag carries the setter's own condition, such as no fade being under way.
  if (SoundSystem->GetSourceState(this) != SOURCE_PLAYING || !further) return 1;
  unsigned int source = 0;
  if (SoundSystem->GetSource(this, source) == 0) {
    OLM_INFO(L"No find source.");
    return 0;
  }
  // A null message tells this step to leave the source alone and still succeed; the distance
  // setters use it for sounds that are not positional.
  if (message == nullptr) return 1;
  // Clears an error left by earlier OpenAL calls, so the check below judges apply alone.
  alGetError();
  apply(source);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(message, ReportName());
    return 0;
  }
  return 1;
}

// A frozen group ignores the call and keeps the old value. Without a system the value is still
// stored, since Play(fadeTime) later passes Prioritet on.
void CSound::SetPrioritet(int prioritet) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem != nullptr && SoundSystem->IsFrozenFor(VolumeGroup) != 0) return;
  Prioritet = prioritet;
  if (SoundSystem == nullptr) return;
  CSystemLock source(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (source) SoundSystem->SetSoundPrioritet(this, Prioritet);
}

void CSound::SetLoop(int loop) {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr || SoundSystem->IsFrozenFor(VolumeGroup) != 0) return;
  CSetterLock lock(SoundSystem);
  if (!lock) return;
  // Stored even during a fade-out, when the source itself is left as it is; for a stream
  // UpdateStream reads this field at the end of the file.
  Loop = loop;
  // A stream repeats by rewinding, never by OpenAL's own looping.
  const ALint looping = BufferStream == nullptr && loop != 0 ? 1 : 0;
  SetOnPlayingSource(
      FadeOut == 0, [looping](ALuint source) { alSourcei(source, AL_LOOPING, looping); }, L"Set loop source. File %s.");
}

int CSound::SetVolume(float volume) {
  CSoundGuard guard(SoundLock);
  // With no system or a frozen group the new volume is dropped, so GetVolume goes on returning the
  // old one although the result is 1.
  if (SoundSystem == nullptr || SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  // Out-of-range input is clamped rather than refused: 1.7 is stored as 1.0 and -0.2 as 0.0.
  Volume = std::clamp(volume, 0.0f, 1.0f);
  const float gain = FullGain();
  // During a fade the source is not touched here. The next StepFades computes its gain from
  // FullGain, so it picks up the new Volume without a jump to full level.
  return SetOnPlayingSource(
      FadeOut == 0 && FadeIn == 0, [gain](ALuint source) { alSourcef(source, AL_GAIN, gain); },
      L"Set volume source. File %s.");
}

int CSound::SetPosition(float* xyz) {
  CSoundGuard guard(SoundLock);
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  // A null pointer keeps the stored position and applies it again. The value is stored for a sound
  // that is not positional too, so GetPosition returns it although the source stays at the origin.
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

// A sound that is fading out is not paused: the call returns 1 and the fade runs on to its stop. A
// sound that is not playing is no error either.
int CSound::Pause() {
  CSoundGuard guard(SoundLock);
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  CSetterLock lock(SoundSystem);
  if (!lock) return 0;
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    // Recorded before the OpenAL call, under the same source lock, so other holders of that lock
    // do not see the two steps apart.
    SoundSystem->SetLastState(this, AL_PAUSED);
    return SetOnPlayingSource(
        true, [](ALuint source) { alSourcePause(source); }, L"Pause source. File %s.");
  }
  // In a frozen group an already paused source goes to SourceUnFrozen, where Play in the same
  // state calls SetFrozenSound.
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
  // Tested before Loop changes, so a call on a frozen group leaves the loop setting alone. It also
  // returns before BeginPlay could mark a paused sound through SetFrozenSound.
  if (SoundSystem != nullptr && SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  Loop = 1;
  return Play(prioritet, fadeTime);
}

int CSound::Stop(float fadeTime) {
  CSoundGuard guard(SoundLock);
  return BufferStream != nullptr ? StopStream(fadeTime) : StopNoStream(fadeTime);
}

int CSound::Update() {
  // The update thread never waits for a game thread that holds this sound:
  // the pass comes back to it next time.
  std::unique_lock<std::recursive_mutex> guard(SoundLock, std::try_to_lock);
  if (!guard.owns_lock()) return 1;
  return BufferStream != nullptr ? UpdateStream() : UpdateNoStream();
}

// ---------------------------------------------------------------------------
// Shared play and stop steps

int CSound::BeginPlay(detail::CPlayLocks& locks, int prioritet, ESource_State& state, unsigned int& source) {
  // Returns kPlayGoesOn when the caller has to start source itself; another value is the final
  // result of Play, so kPlayGoesOn must differ from 0 and 1. The locks object belongs to the
  // caller, which keeps the locks held until its own return.
  if (SoundSystem == nullptr) {
    OLM_ERROR(L"No init sound");
    return 0;
  }
  // A group outside Volumes plays nothing and still returns 1: with 4 groups, both -1 and 4 end
  // here. This test is what lets FullGain index Volumes unchecked later in the start.
  if (VolumeGroup < 0 || static_cast<size_t>(VolumeGroup) >= SoundSystem->Volumes.size()) return 1;
  if (!locks.Take(SoundSystem, L"Lock source")) return 0;
  if (SoundSystem->IsDeviceLost() != 0) {
    OLM_ERROR(L"Sound device lost.");
    return 0;
  }
  state = SoundSystem->GetSourceState(this);
  // In a frozen group no source is started. A paused sound is marked for the thaw, and in other
  // states the call has no effect and returns 1.
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) {
    if (state == SOURCE_PAUSED) {
      SoundSystem->SetFrozenSound(this);
      // A paused stream left the update list and let go of its source; the
      // thaw resumes it, so it must be fed and held again by then.
      if (BufferStream != nullptr) {
        if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
        if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
      }
    }
    return 1;
  }
  // A sound already playing is not restarted: it takes the new prioritet and the fadeTime is
  // ignored. One that is fading out passes on, so the play variants can cancel the fade and begin
  // again.
  if (state == SOURCE_PLAYING && FadeOut == 0) {
    Prioritet = prioritet;
    SoundSystem->SetSoundPrioritet(this, Prioritet);
    return 1;
  }
  // A paused sound keeps its own source, which holds the place where it paused; CreateSource is
  // asked when there is none to go on with.
  bool haveSource = state == SOURCE_PAUSED && SoundSystem->GetSource(this, source) != 0;
  if (!haveSource) haveSource = SoundSystem->CreateSource(this, source, prioritet) != 0;
  if (!haveSource) {
    OLM_INFO(L"No find free source.");
    return 0;
  }
  // Stored after a source was found, so a Play that fails for want of one leaves the earlier value
  // in place.
  Prioritet = prioritet;
  return kPlayGoesOn;
}

// Refused means the caller returns result at once. NoSource means the sound counted as active but
// its source is gone. AtOnce leaves the stopping to the caller, since a stream must also detach
// its queue. Nothing covers both an idle sound and a fade-out that the update passes will finish.
CSound::EStopAction CSound::BeginStop(detail::CPlayLocks& locks, float fadeTime, unsigned int& source, int& result) {
  result = 1;
  if (SoundSystem == nullptr) return EStopAction::Refused;
  // Cleared before the fade begins, so a stream that reaches the end of its file while fading out
  // is not rewound.
  Loop = 0;
  if (!locks.Take(SoundSystem, L"lock source")) {
    result = 0;
    return EStopAction::Refused;
  }
  // Makes the first fade step count from this call and not from whatever lap came before it.
  Timer.Restart();
  const ESource_State state = SoundSystem->GetSourceState(this);
  if (state != SOURCE_PLAYING && state != SOURCE_PAUSED && state != SOURCE_INITIAL) return EStopAction::Nothing;
  if (SoundSystem->GetSource(this, source) == 0) {
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
    result = 0;
    return EStopAction::NoSource;
  }
  // A paused sound stops at once even with a fadeTime, because fades advance just while the source
  // is playing. This branch also keeps a zero time away from StartFadeOut, whose length StepFades
  // divides by.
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
    // With AL_SOURCE_RELATIVE on, Position is read as an offset from the listener, and otherwise
    // as a place in the world; the system decides which one positional sounds use.
    alSourcei(source, AL_SOURCE_RELATIVE, SoundSystem->PositionalIsRelative() ? 1 : 0);
    alSourcef(source, AL_ROLLOFF_FACTOR, 1.0f);
    alSourcef(source, AL_PITCH, 1.0f);
    return;
  }
  // At the listener's own place, wherever it moves: the origin of its frame.
  const float atListener[3] = {0.0f, 0.0f, 0.0f};
  OLM_GUARDED(alSourcefv(source, AL_VELOCITY, atListener), L"Set source AL_VELOCITY. File %s.", ReportName());
  OLM_GUARDED(alSourcefv(source, AL_POSITION, atListener), L"Set source AL_POSITION. File %s.", ReportName());
  // Set explicitly in both branches, so a value left on the source cannot decide where the sound
  // is heard.
  alSourcei(source, AL_SOURCE_RELATIVE, 1);
}

// Must run before alSourcePlay, or a fade-in would start with a burst at the source's old gain. It
// must also run before SetFadeInFlags, because it reads FadeIn as the pause left it.
void CSound::StartGainAndFade(unsigned int source, ESource_State state, float fadeTime) {
  const bool resumeFadeIn = FadeIn == 1 && state == SOURCE_PAUSED;
  float gain = FullGain();
  if (resumeFadeIn) {
    // Goes on from the level already reached: FullGain 0.8 with 1 of 4 seconds elapsed gives 0.2.
    // FadeInTime is not zero here, since FadeIn is set just for a non-zero time.
    gain = FullGain() * FadeInElapsed / FadeInTime;
  } else if (fadeTime != 0.0f) {
    gain = 0.0f;
  }
  OLM_GUARDED(alSourcef(source, AL_GAIN, gain), L"Set source AL_GAIN. File %s.", ReportName());
}

void CSound::SetFadeInFlags(ESource_State state, float fadeTime) {
  // A resumed fade-in keeps its elapsed time and length, and the new fadeTime is ignored. In other
  // cases the fade starts from zero, or is switched off when fadeTime is 0.
  if (!(FadeIn == 1 && state == SOURCE_PAUSED)) {
    FadeIn = fadeTime != 0.0f ? 1 : 0;
    FadeInElapsed = 0.0f;
    FadeInTime = fadeTime != 0.0f ? fadeTime : 0.0f;
  }
  // The time spent on filling and starting must not count as fade time.
  Timer.Restart();
}

void CSound::StartFadeOut(float fadeTime) {
  if (FadeOut == 1) return;  // a running fade-out keeps its own length
  FadeOut = 1;
  FadeOutTime = fadeTime;
  FadeOutElapsed = 0.0f;
  if (FadeIn == 1) {
    // Starts the fade-out at the level the fade-in had reached. Half a second into a 2 second
    // fade-in the level is a quarter; with fadeTime 4 this gives 4 * (1 - 0.25) = 3, where the
    // fade-out gain is also 1 - 3/4 = 0.25, and one second is left.
    FadeOutElapsed = fadeTime * (1.0f - FadeInElapsed / FadeInTime);
    FadeIn = 0;
  }
  // A whole-buffer sound at steady volume is off the update list, and without this no pass would
  // carry the fade to its end.
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
}

// One fade step of a playing source; true when a fade-out has just ended
// (the source is then stopped).
bool CSound::StepFades(unsigned int source, float dt) {
  if (FadeOut == 1) {
    FadeOutElapsed += dt;
    // Tested before the gain is computed, so the factor below stays above zero. With FadeOutTime 2
    // and 1.5 elapsed the gain is a quarter of FullGain; at 2 the source is stopped instead.
    if (FadeOutElapsed >= FadeOutTime) {
      FadeOutElapsed = 0.0f;
      FadeOut = 0;
      OLM_GUARDED(alSourceStop(source), L"Stop source.");
      return true;
    }
    OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * (1.0f - FadeOutElapsed / FadeOutTime)),
                L"Set volume source. File %s.", ReportName());
    return false;
  }
  if (FadeIn == 1) {
    FadeInElapsed += dt;
    if (FadeInElapsed >= FadeInTime) {
      // Trims the overshoot of the last step, so the fade ends at FullGain and not above it: 2.1
      // of 2 seconds counts as 2.
      FadeInElapsed = FadeInTime;
      FadeIn = 0;
    }
    OLM_GUARDED(alSourcef(source, AL_GAIN, FullGain() * FadeInElapsed / FadeInTime), L"Set volume source. File %s.",
                ReportName());
  }
  return false;
}

// ---------------------------------------------------------------------------
// Whole-buffer playback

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
      // Play during a fade-out cancels the fade and starts the sound over from its beginning on
      // the same source.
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
  // A sound that had no source needs its buffer attached to the new one. A paused or stopped
  // source still has it, since alSourceStop does not detach a buffer.
  if (attach && state == SOURCE_NONE) {
    unsigned int buffer = 0;
    if (SoundSystem->GetSoundBufferAL(BufferIndex, buffer) == 0) {
      OLM_ERROR(L"Invalid sound buffer.");
      return 0;
    }
    if (OLM_GUARDED(alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer)), L"Set buffer from source. File %s.",
                    ReportName())) {
      return 0;
    }
  }
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, Loop != 0 ? 1 : 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) return 0;
  SetFadeInFlags(state, fadeTime);
  // OpenAL plays a whole buffer without help, so the sound is on the update list just for as long
  // as a fade needs stepping.
  if (FadeIn == 1) {
    if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  } else if (SoundSystem->DeleteSoundForUpdate(this) == 0) {
    OLM_ERROR(L"Delet sound for update.");
  }
  return 1;
}

int CSound::UpdateNoStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  if (FadeOut != 1 && FadeIn != 1) return 1;
  CSystemLock lock(SoundSystem, CSystemLock::Which::Source, kSoundLockTimeoutMs, L"Unlock source");
  // Returning before Timer.Lap loses no fade time: the lap of the next pass covers this one too.
  if (!lock) return 1;
  unsigned int source = 0;
  // A source that is paused, stopped or gone has nothing to fade, so both flags are dropped and 0
  // is returned.
  if (SoundSystem->GetSourceState(this) != SOURCE_PLAYING || SoundSystem->GetSource(this, source) == 0) {
    FadeOut = 0;
    FadeIn = 0;
    return 0;
  }
  const bool fadingOut = FadeOut == 1;
  if (StepFades(source, static_cast<float>(Timer.Lap()))) return 0;
  // The pass that completes a fade-in returns 0, because StepFades has just cleared FadeIn; a fade
  // that is still running returns 1.
  return fadingOut || FadeIn == 1 ? 1 : 0;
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
      break;
    case EStopAction::Nothing:
      break;
  }
  // Ends a fade-in that neither an immediate stop nor a new fade-out took over, for instance when
  // the source is gone.
  if (FadeIn == 1) {
    FadeIn = 0;
    if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
  }
  return result;
}

// ---------------------------------------------------------------------------
// Streamed playback

void CSound::ReleaseHold() {
  // Gives up the hold that LockSource took in PlayStream or BeginPlay.
  if (SoundSystem->UnlockSource(this) == 0) OLM_ERROR(L"Unlock source stream");
}

// The source must have let go of its queue before this, since OpenAL refuses to delete a buffer
// that is still attached. The stream keeps its file name, so a later Play can open it again
// through GoToBegin.
void CSound::CloseStream() {
  BufferStream->Close();
  BufferStream->DeleteBuffers();
}

void CSound::EndStream(unsigned int source, int& result) {
  // The order is fixed: OpenAL rejects a change of AL_BUFFER on a playing source, and setting it
  // to 0 detaches the whole queue, which CloseStream needs before it deletes the buffers.
  alSourceStop(source);
  alSourcei(source, AL_BUFFER, 0);
  ReleaseHold();
  result = 0;
  CloseStream();
}

int CSound::PlayStream(int prioritet, float fadeTime) {
  detail::CPlayLocks locks;
  ESource_State state = SOURCE_NONE;
  unsigned int source = 0;
  if (const int decided = BeginPlay(locks, prioritet, state, source); decided != kPlayGoesOn) return decided;

  // Stays false for a paused stream, whose queue and file position are kept so it resumes in
  // place.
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
    // The blocks may be marked free just because the line above emptied the queue; writing data
    // into a buffer that is still queued fails.
    BufferStream->FreeBufferAll();
    if (BufferStream->GoToBegin() == 0) {
      OLM_ERROR(L"Go to begin file.");
      CloseStream();
      return 0;
    }
    bool filled = true;
    int queued = 0;
    unsigned int buffer = 0;
    // Fills the free blocks, three after the reset above, until none is left or the file ends. A
    // file that fits one block queues that one and plays from it.
    while (BufferStream->ReadFreeBlock(buffer) == RET_READB_OK) {
      if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
        alSourcei(source, AL_BUFFER, 0);
        CloseStream();
        filled = false;
        break;
      }
      ++queued;
    }
    // The first read gave no data, so there is nothing to play and the start fails.
    if (queued == 0 && filled) {
      CloseStream();
      filled = false;
    }
    olmplatform::Sleep(kStreamStartWaitMs);
    if (!filled) return 0;
  }

  PlaceSource(source);
  // OpenAL counts no buffer of a looping source as processed, so with looping on the queue would
  // never be refilled.
  OLM_GUARDED(alSourcei(source, AL_LOOPING, 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, state, fadeTime);
  if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) {
    alSourcei(source, AL_BUFFER, 0);
    CloseStream();
    return 0;
  }
  SetFadeInFlags(state, fadeTime);
  // Unlike a whole buffer, a stream needs passes for its entire play, fading or not, because
  // UpdateStream refills the queue.
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
  return 1;
}

int CSound::UpdateStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  CSystemLock lock(SoundSystem, CSystemLock::Which::Source, kSoundLockTimeoutMs, L"Unlock source");
  if (!lock) return 1;
  ESource_State state = SoundSystem->GetSourceState(this);
  const auto dt = static_cast<float>(Timer.Lap());
  unsigned int source = 0;

  if (state != SOURCE_PLAYING && state != SOURCE_STOPPED) {
    // Paused or lost: the stream stays open so a paused one resumes in place.
    FadeOut = 0;
    FadeIn = 0;
    ReleaseHold();
    return 0;
  }
  if (SoundSystem->GetSource(this, source) == 0) {
    FadeOut = 0;
    FadeIn = 0;
    // Just the file is closed; LoadOgg takes up the existing buffer names again at the next open.
    BufferStream->Close();
    return 0;
  }
  int result = 1;
  // StepFades has already stopped the source, so the queue can be detached and its buffers deleted
  // straight away.
  if (StepFades(source, dt)) {
    ReleaseHold();
    alSourcei(source, AL_BUFFER, 0);
    CloseStream();
    return 0;
  }

  ALint processed = 0;
  if (OLM_GUARDED(alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed), L"Get count buffers processed source.")) {
    EndStream(source, result);
    return result;
  }
  // Played buffers come off the queue oldest first and their blocks become free. With 2 of 3
  // processed, two blocks are freed here and the loop further down refills and queues the same
  // two.
  for (ALint i = 0; i < processed; ++i) {
    unsigned int buffer = 0;
    if (OLM_GUARDED(alSourceUnqueueBuffers(source, 1, &buffer), L"Get buffer from queue source.")) {
      EndStream(source, result);
      return result;
    }
    // A name that no block carries means queue and blocks no longer agree, so the stream is ended.
    if (BufferStream->FreeBuffer(buffer) == 0) {
      OLM_ERROR(L"Invalid buffer.");
      EndStream(source, result);
      return result;
    }
  }

  bool endOfFile = false;
  // A rewind that yields no data (a file with no samples, or one the
  // decoder cannot seek) must not loop on the update thread for ever.
  bool rewoundWithoutData = false;
  // Normally ends when no block is free. With Loop set, a file half a block long gives a
  // half-filled block, then the end, then a rewind, and so on until the free blocks are used up.
  for (;;) {
    unsigned int buffer = 0;
    const E_RET_READB read = BufferStream->ReadFreeBlock(buffer);
    if (read == RET_READB_OK) {
      rewoundWithoutData = false;
      if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
        EndStream(source, result);
        return result;
      }
      continue;
    }
    if (read == RET_READB_END) {
      endOfFile = true;
      if (Loop == 0 || rewoundWithoutData) break;
      if (BufferStream->GoToBegin() == 0) {
        OLM_ERROR(L"go to begin file.");
        EndStream(source, result);
        return result;
      }
      rewoundWithoutData = true;
      continue;
    }
    if (read == RET_READB_ERROR) OLM_ERROR(L"Read block.");
    break;
  }

  if (endOfFile) {
    ALint queued = 0;
    alGetError();
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    if (alGetError() != AL_NO_ERROR) state = SOURCE_STOPPED;
    // The end of the file is not the end of the sound: earlier blocks may still be playing. The
    // stream ends once the last of them has been taken off the queue.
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

int CSound::StopStream(float fadeTime) {
  detail::CPlayLocks locks;
  unsigned int source = 0;
  int result = 1;
  switch (BeginStop(locks, fadeTime, source, result)) {
    case EStopAction::Refused:
      return result;
    case EStopAction::NoSource:
      // There is no source to stop or detach, so just the file is closed.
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
      break;
    case EStopAction::Nothing:
      break;
  }
  FadeIn = 0;
  // Runs for a stream that is still fading out as well; its later passes look the source up again
  // through GetSource.
  ReleaseHold();
  return result;
}

}  // namespace olmsound
