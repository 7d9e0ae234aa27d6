// A device that goes away (unplugged, the sound server restarted) and comes
// back: the update pass notices the loss, keeps what every sound was doing,
// and about once a second tries to open a device again; on success the
// context, the listener, the buffers and every playing or paused sound are
// made again on it.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <optional>
#include <utility>
#include <vector>

#include "CheckedAL.h"
#include "Clock.h"
#include "Listener.h"
#include "Locks.h"
#include "Output.h"
#include "Report.h"
#include "Sound.h"
#include "SoundBuffer.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "VoiceState.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

// How often a lost device is tried again: often enough to be back within a
// second or two of the server, rarely enough to cost nothing meanwhile.
constexpr auto kReopenPeriod = std::chrono::seconds(1);
// How often a rebuild waiting for a mapped load looks whether the system
// stops.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

int CSoundSystem::IsDeviceLost() { return DeviceLost.load(std::memory_order_acquire); }

ESource_State CSoundSystem::LostState(const SSourceRecord& record) const {
  switch (record.LastState) {
    case AL_PLAYING:
      return SOURCE_PLAYING;
    case AL_PAUSED:
      return SOURCE_PAUSED;
    default:
      return SOURCE_STOPPED;
  }
}

void CSoundSystem::WatchDevice() {
  if (DeviceLost.load(std::memory_order_relaxed) != 0 || Device == nullptr) return;
  if (CanNoticeLoss && !detail::Output().Connected(Device)) {
    NoteDeviceLost();
    return;
  }
  for (SSourceRecord& record : Sources) {
    if (record.Sound == nullptr) continue;
    checked::GetSourcei(record.Source, AL_SOURCE_STATE, &record.LastState);
    // A held stream whose queue ran dry still plays as far as the game knows.
    if (record.Locked != 0 && record.LastState == AL_STOPPED) record.LastState = AL_PLAYING;
    if (record.Sound->BufferStream == nullptr) checked::GetSourcei(record.Source, AL_SAMPLE_OFFSET, &record.LastOffset);
  }
  alGetError();
}

void CSoundSystem::NoteDeviceLost() {
  // A lost device stops what played, but a pause still reads as one.
  for (SSourceRecord& record : Sources) {
    ALint state = 0;
    checked::GetSourcei(record.Source, AL_SOURCE_STATE, &state);
    if (state == AL_PAUSED) record.LastState = AL_PAUSED;
  }
  alGetError();
  DeviceLost.store(1, std::memory_order_release);
  NextReopen = detail::Clock().Now() + kReopenPeriod;
  OLM_WARNING(L"Sound device lost.");
}

void CSoundSystem::TryRecoverDevice() {
  if (DeviceLost.load(std::memory_order_acquire) == 0 || detail::Clock().Now() < NextReopen) return;
  NextReopen = detail::Clock().Now() + kReopenPeriod;
  // Opened with no lock held: a server that does not answer holds up only
  // this thread, which has nothing to play meanwhile.
  ALCdevice* device = detail::Output().OpenDevice();
  if (device == nullptr) return;
  ALCcontext* context = detail::Output().CreateContext(device);
  if (context == nullptr) {
    detail::Output().CloseDevice(device);
    return;
  }
  if (!RebuildMayStart()) {
    alcDestroyContext(context);
    detail::Output().CloseDevice(device);
    return;
  }
  // The buffers are decoded again into the new device through a context of
  // this thread's own while the old one stays the game threads', so no lock
  // is held across a decode or a file read; the device reads lost until
  // every buffer is made again, so no sound plays one that is not yet.
  // Without thread contexts the rebuild holds both locks from the start.
  const auto threadContext =
      reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
  const bool ownContext = threadContext != nullptr && threadContext(context) == ALC_TRUE;
  std::optional<detail::CSystemLock> update;
  std::optional<detail::CSystemLock> source;
  const auto lock = [&] {
    update.emplace(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
    source.emplace(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
    return *update && *source;
  };
  const auto unlock = [&] {
    source.reset();
    update.reset();
  };
  std::vector<detail::SRemadeBuffer> remade;
  bool switched = false;
  if (ownContext || lock()) {
    if (!ownContext) alcMakeContextCurrent(context);
    for (;;) {
      RemakeMissingBuffers(remade, !ownContext);
      if (ownContext && !lock()) break;
      // A load registered while the others decoded is decoded too, with the
      // locks given back again.
      if (InstallRemadeBuffers(remade)) {
        switched = true;
        break;
      }
      if (ownContext) unlock();
    }
  }
  if (!switched) {
    unlock();
    ForgetRemadeBuffers(remade);
    if (ownContext) threadContext(nullptr);
    alcDestroyContext(context);
    detail::Output().CloseDevice(device);
    return;
  }
  const auto [oldDevice, oldContext] = RebuildOnDevice(device, context);
  if (ownContext) threadContext(nullptr);
  unlock();
  // Nobody names the old context or device any more.
  alcDestroyContext(oldContext);
  detail::Output().CloseDevice(oldDevice);
}

bool CSoundSystem::RebuildMayStart() {
  {
    // A load decoding into a mapped buffer of the old device's storage would
    // lose it to the rebuild. Only the source lock is waited on, and given
    // back meanwhile, so game threads go on. The last mapping's end wakes
    // the wait; a stop is looked for every kStopCheck, since the teardown
    // may find the source lock held and must not wait for it to say so.
    std::unique_lock<detail::CSystemMutex> lock(*SourceMutex);
    while (LiveMappings != 0 && StopThread.load(std::memory_order_acquire) == 0) {
      MappingsEnded.wait_for(lock, kStopCheck);
    }
  }
  detail::CSystemLock update(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
  detail::CSystemLock source(this, detail::CSystemLock::Which::Source, INFINITE, L"Unlock source");
  if (!update || !source || LiveMappings != 0) return false;
  // A stream decoding its first blocks into its buffers with the locks given
  // back would lose them too. The next pass tries again, by when that start
  // is done (none begins while the device is lost, so the wait ends).
  if (StreamStarting()) {
    NextReopen = detail::Clock().Now();
    return false;
  }
  return true;
}

std::pair<ALCdevice*, ALCcontext*> CSoundSystem::RebuildOnDevice(ALCdevice* device, ALCcontext* context) {
  alcMakeContextCurrent(context);
  // The old context's sources and buffers go with it; their names are
  // forgotten below, never deleted.
  const std::pair<ALCdevice*, ALCcontext*> old{Device, Context};
  Device = device;
  Context = context;
  ++DeviceRebuilds;
  DeviceName = NameOf(Device);
  CanNoticeLoss = alcIsExtensionPresent(Device, "ALC_EXT_disconnect") == ALC_TRUE;

  // The same listener object sends what it holds to the new context: game
  // threads read the pointer without the source lock, so it never changes
  // while the system runs.
  const float gain = Listener->GetVolume();
  float position[3];
  float velocity[3];
  float orientation[6];
  Listener->GetPosition(position);
  Listener->GetVelocity(velocity);
  Listener->GetOrientation(orientation);
  if (Listener->SetVolume(gain) == 0) OLM_ERROR(L"Set volume listener.");
  // Before the sources, whose frame depends on where the listener stands.
  Listener->SetPosition(position);
  Listener->SetVelocity(velocity);
  Listener->SetOrientation(orientation);
  alDistanceModel(DistanceModel);

  for (size_t i = 0; i < Sources.size();) {
    const SSourceRecord& record = Sources[i];
    // Stopped sounds stay stopped and get a source at their next play.
    const bool resumes = record.Sound != nullptr && (record.LastState == AL_PLAYING || record.LastState == AL_PAUSED);
    if (resumes && RestoreSource(i)) {
      ++i;
    } else {
      ErasePoolRecord(i);
    }
  }
  for (CSound* sound : UpdateSounds) sound->Timer.Restart();
  DeviceLost.store(0, std::memory_order_release);
  OLM_INFO(L"Sound device back: %s.", olmplatform::FromUtf8(DeviceName.c_str()).c_str());
  return old;
}

// Makes the record's source again on the new device: the buffer or the
// stream's queue, the sound's place and gain, the offset of a whole sound,
// and its state: playing, or paused (also when frozen, to resume at the
// thaw). False when no source could be made.
bool CSoundSystem::RestoreSource(size_t index) {
  SSourceRecord& record = Sources[index];
  CSound* sound = record.Sound;
  ALuint source = 0;
  if (checked::GenSources(1, &source) != AL_NO_ERROR) return false;
  record.Source = source;
  record.Locked = 0;
  const bool playing = record.LastState == AL_PLAYING;
  if (sound->BufferStream != nullptr) {
    CSoundBufferStream& stream = *sound->BufferStream;
    const CSoundBufferStream::CUnderSourceLock held(stream);
    unsigned int buffer = 0;
    sound->Voice->Queued.clear();
    // A playing stream is held and fed again by the pass that follows, each
    // stream under its own lock in turn, so that no game thread waits here
    // for every stream's decode; its source, started empty, reads stopped
    // (held: playing) until then. A paused or frozen one waits for Play or
    // the thaw with its blocks queued.
    const bool fedByPass = playing && IsFrozenFor(sound->VolumeGroup) == 0;
    if (stream.RenewBuffers() != 0 && !fedByPass) {
      while (sound->ReadBlock(buffer) == RET_READB_OK) checked::SourceQueueBuffers(source, 1, &buffer);
    }
    if (fedByPass && AddSoundForUpdate(sound) == 0) OLM_ERROR(L"Add sound for update");
    record.Locked = playing ? 1 : 0;
  } else {
    unsigned int buffer = 0;
    if (GetSoundBufferALLocked(sound->BufferIndex, buffer) == 0) {
      alDeleteSources(1, &source);
      return false;
    }
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    // A one-shot never repeats, whatever its sound does.
    alSourcei(source, AL_LOOPING, sound->Loop != 0 && record.Instance == 0 ? 1 : 0);
    alSourcei(source, AL_SAMPLE_OFFSET, record.LastOffset);
  }
  sound->PlaceSource(source);
  const float gain = record.Instance != 0 ? sound->ShotGain(record.ShotVolume)
                                          : sound->Gain(sound->FadeInStage(), sound->FadeOutStage());
  const bool pause = !playing || IsFrozenFor(sound->VolumeGroup) != 0;
  // A source paused before it ever played would read as initial, so a paused
  // sound starts silent and is paused at once.
  checked::Sourcef(source, AL_GAIN, pause ? 0.0f : gain);
  checked::SourcePlay(source);
  if (pause) {
    checked::SourcePause(source);
    checked::Sourcef(source, AL_GAIN, gain);
    // A sound that played when the device went resumes at the thaw.
    if (playing) record.Frozen = 1;
  }
  alGetError();
  return true;
}

void CSoundSystem::SetLastState(CSound* sound, int state, int offset) {
  const long index = FindRecord(sound);
  if (index < 0) return;
  Sources[static_cast<size_t>(index)].LastState = state;
  if (offset >= 0) Sources[static_cast<size_t>(index)].LastOffset = offset;
}

}  // namespace olmsound
