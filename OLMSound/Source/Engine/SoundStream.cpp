// A streamed sound's play, refills and stop.
#include "Sound.h"

#include <AL/al.h>

#include "Locks.h"
#include "Report.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "VoiceState.h"

namespace olmsound {

using detail::CSystemLock;
using detail::kSoundLockTimeoutMs;

// ---------------------------------------------------------------------------
// Streamed playback

void CSound::ReleaseHold() {
  if (SoundSystem->UnlockSource(this) == 0) OLM_ERROR(L"Unlock source stream");
}

void CSound::CloseStream() {
  BufferStream->Close();
  CSoundBufferStream::CUnderSourceLock held(*BufferStream);
  BufferStream->DeleteBuffers();
  Voice->Queued.clear();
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
  if (read == RET_READB_OK) Voice->Queued.push_back(detail::SVoiceState::SQueuedBlock{buffer, first, BufferStream->TellFrame() - first});
  return read;
}

int CSound::PlayStream(int prioritet, float fadeTime) {
  if (Voice->Starting()) return PlayDuringStart(prioritet);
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
  Voice->Queued.clear();
  // The open, the decode and the settle run on a start worker, so the
  // caller answers now; while the ticket stands, the pool keeps this
  // record (and its source) for the sound.
  Voice->StartTicket = ++Voice->StartSerial;
  Voice->StartFade = fadeTime;
  Voice->StartPaused = false;
  Voice->StartResult = 1;
  if (!SoundSystem->QueueStart(this, Voice->StartTicket)) {
    Voice->StartTicket = 0;
    GiveBackVoice();
    return 0;
  }
  // From here the play counts as begun: however it ends, its notice runs.
  Voice->PlayActive = true;
  return 1;
}

void CSound::GiveBackVoice() {
  // A start that failed leaves its source empty and unplayed: it goes back
  // to the pool, and the next play starts from nothing again.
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
  Voice->PlayActive = true;
  if (SoundSystem->AddSoundForUpdate(this) == 0) OLM_ERROR(L"Add sound for update");
  if (SoundSystem->LockSource(this) == 0) OLM_ERROR(L"Lock sound stream.");
  return 1;
}

int CSound::UpdateStream() {
  if (SoundSystem == nullptr) return 0;
  if (SoundSystem->IsFrozenFor(VolumeGroup) != 0) return 1;
  // Its start worker plays it; the pass serves it from then on.
  if (Voice->Starting()) return 1;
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
      if (!Voice->Queued.empty()) Voice->Queued.pop_front();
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
  if (Voice->Starting()) return StopDuringStart();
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

}  // namespace olmsound
