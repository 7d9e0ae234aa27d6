// Pitch, length, play position, end notices and one-shots.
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

using detail::CSetterLock;
using detail::CSoundGuard;
using detail::CSystemLock;

// ---------------------------------------------------------------------------
// Pitch, length, position, end notices and one-shots

int CSound::SetPitch(float pitch) {
  CSoundGuard guard(SoundLock);
  if (!std::isfinite(pitch) || pitch <= 0.0f) {
    OLM_ERROR(L"Pitch %f refused: it must be a number above 0.", static_cast<double>(pitch));
    return 0;
  }
  Voice->Pitch = pitch;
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
  return Voice->Pitch;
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
  if (SoundSystem->GetSoundBufferALLocked(BufferIndex, buffer) == 0) {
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
    OLM_ERROR(L"Get buffer size. File %s.", BufferName.c_str());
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
  if (IsInitHeld() == 0) return 0.0f;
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
  if (alGetError() != AL_NO_ERROR || Voice->Queued.empty() || BufferStream->Rate() <= 0) return 0.0f;
  int64_t frame = Voice->Queued.back().First + Voice->Queued.back().Frames;
  if (playing != AL_STOPPED) {
    int64_t left = offset;
    for (const detail::SVoiceState::SQueuedBlock& block : Voice->Queued) {
      if (left < block.Frames) {
        frame = block.First + left;
        break;
      }
      left -= block.Frames;
    }
  }
  return static_cast<float>(static_cast<double>(frame) / BufferStream->Rate());
}

bool CSound::EmptyForSeek(unsigned int source) {
  alGetError();
  alSourceStop(source);
  alSourcei(source, AL_BUFFER, 0);
  if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Stop source. File %s.", ReportName());
    return false;
  }
  BufferStream->FreeBufferAll();
  Voice->Queued.clear();
  // The stream starts anew from its new place: while it decodes with the
  // system's locks given back, its ticket keeps its voice from the other
  // sounds and holds off the rebuild of a lost device.
  Voice->StartTicket = ++Voice->StartSerial;
  return true;
}

int CSound::SeekStream(unsigned int source, bool playing, bool resumeAtThaw, int64_t frame) {
  // Each way out gives the ticket back under the source lock, where the
  // pool reads it.
  const auto done = [this](int result) {
    CSystemLock lock(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
    Voice->StartTicket = 0;
    return result;
  };
  if (BufferStream->SeekFrame(frame) == 0) return done(0);
  unsigned int buffer = 0;
  if (ReadBlock(buffer) != RET_READB_OK) {
    OLM_ERROR(L"Read block.");
    return done(0);
  }
  {
    detail::CPlayLocks locks;
    if (!locks.Take(SoundSystem, L"Lock source")) {
      Voice->StartTicket = 0;
      return 0;
    }
    if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
      OLM_ERROR(L"Read block.");
      Voice->StartTicket = 0;
      return 0;
    }
    // A thaw that came meanwhile resumes a stream the freeze held; a freeze
    // that came meanwhile holds it now, as it would have had it come after.
    if (playing || (resumeAtThaw && !ResumedByThaw())) {
      // A playing stream goes on as soon as its first block is there: the
      // silence is that one block's decode, and the rest follow behind it.
      if (OLM_GUARDED(alSourcePlay(source), L"Source play. File %s.", ReportName())) {
        Voice->StartTicket = 0;
        return 0;
      }
      if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) SoundSystem->SetFrozenSound(this);
    } else if (!PauseSilently(source)) {
      // A stopped source would read as stopped.
      Voice->StartTicket = 0;
      return 0;
    }
  }
  while (ReadBlock(buffer) == RET_READB_OK) {
    CSystemLock lock(SoundSystem, CSystemLock::Which::Source, INFINITE, L"Unlock source");
    if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &buffer), L"Add buffer from queue source.")) {
      Voice->StartTicket = 0;
      return 0;
    }
  }
  return done(1);
}

int CSound::SetPlayPosition(float seconds) {
  CSoundGuard guard(SoundLock);
  if (IsInitHeld() == 0) {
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
  unsigned int source = 0;
  ESource_State state = SOURCE_NONE;
  bool resumeAtThaw = false;
  {
    detail::CPlayLocks locks;
    if (!locks.Take(SoundSystem, L"Lock source")) return 0;
    if (Voice->Starting()) return RestartFrom(frame);
    state = SoundSystem->GetSourceState(this);
    if ((state != SOURCE_PLAYING && state != SOURCE_PAUSED) || SoundSystem->GetSource(this, source) == 0) {
      Voice->StartFrame = frame;
      return 1;
    }
    if (BufferStream == nullptr) {
      if (OLM_GUARDED(alSourcei(source, AL_SAMPLE_OFFSET, static_cast<ALint>(frame)),
                      L"Set source AL_SAMPLE_OFFSET. File %s.", ReportName())) {
        return 0;
      }
      // For a device lost before the next pass reads the new offset.
      SoundSystem->SetLastState(this, state == SOURCE_PLAYING ? AL_PLAYING : AL_PAUSED, static_cast<int>(frame));
      return 1;
    }
    resumeAtThaw = state == SOURCE_PAUSED && ResumedByThaw();
    if (!EmptyForSeek(source)) return 0;
  }
  // The decode runs under the sound's own lock only, as a refill's does.
  return SeekStream(source, state == SOURCE_PLAYING, resumeAtThaw, frame);
}

void CSound::NoteEnd() {
  if (!Voice->PlayActive) return;
  Voice->PlayActive = false;
  if (Voice->OnEnd != nullptr) SoundSystem->EndNotices.push_back(CSoundSystem::SEndNotice{this, Voice->OnEnd, Voice->OnEndUser});
}

void CSound::SetOnEnd(void (*onEnd)(CSound* sound, void* user), void* user) {
  CSoundGuard guard(SoundLock);
  Voice->OnEnd = onEnd;
  Voice->OnEndUser = user;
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
  Voice->MaxInstances = count;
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
  if (sounding >= Voice->MaxInstances && oldest != nullptr) {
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
  OLM_GUARDED(alSourcef(source, AL_GAIN, ShotGain(volume)), L"Set source AL_GAIN. File %s.", ReportName());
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
