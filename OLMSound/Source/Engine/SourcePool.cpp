// The source pool: which sound holds which OpenAL source, and who gives one
// up when the device has no more. Every member runs under the source lock.
#include <AL/al.h>

#include <algorithm>

#include "CheckedAL.h"
#include "Report.h"
#include "Sound.h"
#include "SoundSystem.h"
#include "VoiceState.h"

namespace olmsound {

void CSoundSystem::ErasePoolRecord(size_t index) { Sources.erase(Sources.begin() + static_cast<std::ptrdiff_t>(index)); }

bool CSoundSystem::DropIfGone(size_t index, const wchar_t* message) {
  if (alIsSource(Sources[index].Source) == AL_TRUE) return false;
  if (message != nullptr) OLM_ERROR(L"%s", message);
  ErasePoolRecord(index);
  return true;
}

long CSoundSystem::FindRecord(CSound* sound) {
  // A sound holds at most one record of its own, so the one found at the
  // remembered place is the one a walk would find. Records move only when
  // one before them is erased, so the guess is nearly always right and the
  // update pass costs the same per sound however full the pool is.
  const size_t hint = sound->Voice->PoolHint;
  if (hint < Sources.size() && Sources[hint].Sound == sound && Sources[hint].Instance == 0) return static_cast<long>(hint);
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].Sound != sound || Sources[i].Instance != 0) continue;
    sound->Voice->PoolHint = i;
    return static_cast<long>(i);
  }
  return -1;
}

long CSoundSystem::FindLiveRecord(CSound* sound, const wchar_t* goneMessage) {
  const long index = FindRecord(sound);
  if (index < 0) return -1;
  return DropIfGone(static_cast<size_t>(index), goneMessage) ? -1 : index;
}

int CSoundSystem::ReadSourceState(size_t index, int& state) {
  state = 0;
  if (const ALenum code = checked::GetSourcei(Sources[index].Source, AL_SOURCE_STATE, &state); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Get source state.");
    ErasePoolRecord(index);
    return 0;
  }
  return 1;
}

int CSoundSystem::TakeOverRecord(size_t index, CSound* sound, int prioritet, unsigned int& source,
                                 const wchar_t* failure) {
  SSourceRecord& record = Sources[index];
  alDeleteSources(1, &record.Source);
  ALuint fresh = 0;
  if (checked::GenSources(1, &fresh) != AL_NO_ERROR) {
    OLM_INFO(L"%s", failure);
    ErasePoolRecord(index);
    return 0;
  }
  record.Source = fresh;
  record.Locked = 0;
  record.Sound = sound;
  record.Prioritet = prioritet;
  record.Instance = 0;
  if (sound != nullptr) sound->Voice->PoolHint = index;
  source = fresh;
  return 1;
}

int CSoundSystem::CreateSource(CSound* sound, unsigned int& source, int prioritet) {
  return CreateSourceFor(sound, source, prioritet, false);
}

int CSoundSystem::CreateInstanceSource(CSound* sound, unsigned int& source, int prioritet) {
  if (CreateSourceFor(sound, source, prioritet, true) == 0) return 0;
  for (SSourceRecord& record : Sources) {
    if (record.Source != source) continue;
    record.Instance = 1;
    record.Serial = ++ShotSerial;
  }
  return 1;
}

int CSoundSystem::CreateSourceFor(CSound* sound, unsigned int& source, int prioritet, bool instance) {
  if (InitDone == 0) return 0;
  // Any int is a priority, so a candidate is told by its position, never by
  // a priority set aside to mean none; it gives way to a less important one.
  struct Candidate {
    long Position = -1;
    int Prioritet = 0;
    bool GivesWayTo(int other) const { return Position < 0 || other > Prioritet; }
  };
  Candidate stopped;
  Candidate priority;
  for (size_t i = 0; i < Sources.size();) {
    if (DropIfGone(i, L"No valid source.")) continue;
    SSourceRecord& record = Sources[i];
    if (!instance && record.Sound == sound && record.Instance == 0) {
      source = record.Source;
      record.Locked = 0;
      record.Prioritet = prioritet;
      return 1;
    }
    // A stream that is starting holds its record until it plays.
    if (StartsOn(record)) {
      ++i;
      continue;
    }
    // The candidate chosen before this record's state is read falls back to
    // the one before it if the record is erased, so it always names a record
    // still in the pool.
    const Candidate previousPriority = priority;
    if (record.Prioritet > prioritet && priority.GivesWayTo(record.Prioritet)) {
      priority = {static_cast<long>(i), record.Prioritet};
    }
    if (record.Locked == 0) {
      const int recordPrioritet = record.Prioritet;
      int state = 0;
      if (ReadSourceState(i, state) == 0) {
        priority = previousPriority;
        continue;
      }
      // A free record whose source never started (its sound's play failed
      // before it) sounds nothing either, and nothing else would take it
      // back: OpenAL's stop leaves such a source initial.
      const bool silent = state == AL_STOPPED || (state == AL_INITIAL && record.Sound == nullptr);
      if (silent && stopped.GivesWayTo(recordPrioritet)) stopped = {static_cast<long>(i), recordPrioritet};
    }
    ++i;
  }

  // A stopped source is made anew rather than reused, so nothing of its
  // last sound (queue, offset, settings) carries over.
  if (stopped.Position >= 0) {
    return TakeOverRecord(static_cast<size_t>(stopped.Position), sound, prioritet, source, L"No create new source stop.");
  }

  ALuint fresh = 0;
  if (checked::GenSources(1, &fresh) == AL_NO_ERROR) {
    Sources.push_back(SSourceRecord{fresh, prioritet, sound, 0, 0});
    if (!instance && sound != nullptr) sound->Voice->PoolHint = Sources.size() - 1;
    source = fresh;
    return 1;
  }
  OLM_INFO(L"No create new source.");
  if (priority.Position < 0) {
    // The name GetFileName gives, read without the sound's own lock, which
    // comes before the source lock held here.
    OLM_ERROR(L"1 Sound = %s", sound != nullptr && sound->BufferIndex != -1 ? sound->BufferName.c_str() : L"");
    return 0;
  }

  if (const ALenum code = checked::SourceStop(Sources[static_cast<size_t>(priority.Position)].Source);
      code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Stop source.");
  }
  return TakeOverRecord(static_cast<size_t>(priority.Position), sound, prioritet, source,
                        L"No create new source prioritet.");
}

int CSoundSystem::GetSource(CSound* sound, unsigned int& source) {
  if (InitDone == 0) return 0;
  const long index = FindLiveRecord(sound, L"No valid source.");
  if (index < 0) return 0;
  source = Sources[static_cast<size_t>(index)].Source;
  return 1;
}

ESource_State CSoundSystem::GetSourceState(CSound* sound, unsigned int* source) {
  if (InitDone == 0) return SOURCE_STOPPED;
  const long found = FindRecord(sound);
  if (found < 0) return SOURCE_NONE;
  const auto index = static_cast<size_t>(found);
  // A lost device stopped every source; the game hears of what each sound
  // will do once sound is back.
  if (DeviceLost.load(std::memory_order_acquire) != 0) {
    if (DropIfGone(index, nullptr)) return SOURCE_NONE;
    if (source != nullptr) *source = Sources[index].Source;
    return LostState(Sources[index]);
  }
  const int locked = Sources[index].Locked;
  const ALuint name = Sources[index].Source;
  int state = 0;
  // The read itself tells a source that is gone, so a live one needs no
  // alIsSource first; a gone one leaves its record without a report. No
  // clear first: an error some earlier call left unread only sends the read
  // through the checked one, which clears it and reports its own.
  ::alGetSourcei(name, AL_SOURCE_STATE, &state);
  if (::alGetError() != AL_NO_ERROR) {
    if (DropIfGone(index, nullptr)) return SOURCE_NONE;
    if (ReadSourceState(index, state) == 0) return SOURCE_NONE;
  }
  if (source != nullptr) *source = name;
  switch (state) {
    case AL_INITIAL:
      return SOURCE_INITIAL;
    case AL_PLAYING:
      return SOURCE_PLAYING;
    case AL_PAUSED:
      return SOURCE_PAUSED;
    case AL_STOPPED:
      return locked != 0 ? SOURCE_PLAYING : SOURCE_STOPPED;
    default:
      return SOURCE_NONE;
  }
}

int CSoundSystem::LockSource(CSound* sound) {
  if (InitDone == 0) return 0;
  const long index = FindLiveRecord(sound, L"No valid source.");
  if (index < 0) return 0;
  Sources[static_cast<size_t>(index)].Locked = 1;
  return 1;
}

int CSoundSystem::UnlockSource(CSound* sound) {
  if (InitDone == 0) return 0;
  // A sound without a record has nothing to unlock: that is no failure.
  const long index = FindRecord(sound);
  if (index < 0) return 1;
  if (DropIfGone(static_cast<size_t>(index), L"No valid source.")) return 0;
  Sources[static_cast<size_t>(index)].Locked = 0;
  return 1;
}

bool CSoundSystem::StartsOn(const SSourceRecord& record) {
  return record.Sound != nullptr && record.Instance == 0 && record.Sound->Voice->Starting();
}

bool CSoundSystem::StreamStarting() const {
  return std::any_of(Sources.begin(), Sources.end(), StartsOn);
}

void CSoundSystem::SetSoundPrioritet(CSound* sound, int prioritet) {
  if (InitDone == 0) return;
  const long index = FindRecord(sound);
  if (index >= 0) Sources[static_cast<size_t>(index)].Prioritet = prioritet;
}

}  // namespace olmsound
