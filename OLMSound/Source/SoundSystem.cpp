/*
 * Runs the OpenAL side of the library: it opens the device and context, shares a pool of sources
 * among sounds, keeps loaded buffers in a reference-counted registry and resolves file names.
 * LoadSound gives a sound either a stream or a registry index, CreateSource lends it a pool
 * record, and DeleteSound takes the record and the index back. A background thread calls Update on
 * the listed sounds under MutexUpdateSound. MutexLockSource guards the source pool, and
 * RegistryLock guards the buffer lists. Where a method needs both olmplatform mutexes, it takes
 * the update mutex before the source mutex.
 */
#include "SoundSystem.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "ALScope.h"
#include "CheckedAL.h"
#include "Listener.h"
#include "OLMFileSystem.h"
#include "Report.h"
#include "Sound.h"
#include "SoundBuffer.h"
#include "SoundBufferStream.h"
#include "SoundFileSystem.h"
#include "olmplatform/File.h"
#include "olmplatform/Mutex.h"
#include "olmplatform/Paths.h"
#include "olmplatform/Thread.h"
#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

constexpr unsigned long kUpdatePeriodMs = 200;
// Longest wait for the update mutex in one pass; when it runs out the pass is skipped and tried
// again after the next sleep.
constexpr unsigned long kUpdateLockTimeoutMs = 300;
constexpr unsigned long kTeardownTimeoutMs = 1000;
// A larger number means a record is given up sooner, so this value puts records freed by
// DeleteSound ahead of ordinary ones when CreateSource looks for a stopped source.
constexpr int kFreedRecordPrioritet = 1000;

// Returns 1 only when the mutex was obtained. A null mutex and a timeout both give 0, but only the
// null case is reported. The line is passed in so that the report points at the calling wrapper.
int TakeMutex(olmplatform::Mutex* mutex, unsigned long timeout, const wchar_t* nullMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  return olmplatform::WaitMutex(mutex, timeout) == olmplatform::WaitResult::Signaled ? 1 : 0;
}

// Returns 0 for a null mutex or a refused release, each with its own message, so callers can add a
// report of their own.
int GiveMutex(olmplatform::Mutex* mutex, const wchar_t* nullMessage, const wchar_t* refusedMessage, int line) {
  if (mutex == nullptr) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", nullMessage);
    return 0;
  }
  if (!olmplatform::ReleaseMutex(mutex)) {
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", refusedMessage);
    return 0;
  }
  return 1;
}

// Tests a path by really opening it for reading, so a file that exists but can't be read counts as
// not found.
bool FileOpens(const wchar_t* path) {
  std::FILE* file = olmplatform::OpenFile(path, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and shut-down

CSoundSystem::CSoundSystem()
    : CountInit(0),
      Device(nullptr),
      Context(nullptr),
      Listener(nullptr),
      CountOpenStream(0),
      MutexLockSource(nullptr),
      MutexUpdateSound(nullptr),
      ThreadUpdateSound(nullptr),
      FrozenAll(0),
      InitDone(0),
      StopThread(0) {
  Pathes.reserve(10);
}

CSoundSystem::~CSoundSystem() {
  // Whatever the count, nothing may keep running on an object being destroyed.
  CountInit = 0;
  Release();
  Pathes.clear();
}

// Only the first call builds anything; later ones just raise the count and ignore n. A failed step
// returns 0 and leaves what was already built in place, with CountInit still 0, so the next Init
// or the destructor clears it through Release.
int CSoundSystem::Init(int n) {
  if (CountInit > 0) {
    ++CountInit;
    return 1;
  }
  // CountInit is 0 here, so this goes straight to Teardown and removes the remains of an earlier
  // failed or released start.
  Release();
  // At least two volume groups exist whatever n says, each at full volume: n = 0 gives 2 groups, n
  // = 5 gives 5.
  Volumes.assign(static_cast<size_t>(std::max(n, 2)), 1.0f);

  alGetError();
  Device = alcOpenDevice("Generic Software");
  if (Device == nullptr || alcGetError(Device) != ALC_NO_ERROR) {
    OLM_ERROR(L"Open sound device.");
    return 0;
  }
  Context = alcCreateContext(Device, nullptr);
  if (Context == nullptr) {
    OLM_ERROR(L"Create sound context.");
    return 0;
  }
  // Old errors are read away first, so that the test below sees only what alcMakeContextCurrent
  // raised.
  alGetError();
  alcGetError(Device);
  alcMakeContextCurrent(Context);
  if (alcGetError(Device) != ALC_NO_ERROR) {
    OLM_ERROR(L"Make sound context current.");
    return 0;
  }
  Sources.reserve(30);
  UpdateSounds.reserve(10);
  Listener = new CListener();

  MutexUpdateSound = olmplatform::CreateMutex();
  if (MutexUpdateSound == nullptr) {
    OLM_ERROR(L"Create mutex for update sound");
    return 0;
  }
  MutexLockSource = olmplatform::CreateMutex();
  if (MutexLockSource == nullptr) {
    OLM_ERROR(L"Create mutex for lock source");
    return 0;
  }
  // Must be 0 before the thread starts, since UpdateThreadProc returns at once when it finds the
  // flag set.
  StopThread.store(0, std::memory_order_relaxed);
  ThreadUpdateSound = olmplatform::CreateThread(&CSoundSystem::UpdateThreadProc, this);
  if (ThreadUpdateSound == nullptr) {
    OLM_ERROR(L"No create thread update active sound.");
    return 0;
  }
  // Set last, because the public methods use InitDone to refuse work until the device, mutexes and
  // thread all exist.
  InitDone = 1;
  CountInit = 1;
  return 1;
}

// Lowers the count while it is above 0 and tears down only when called with it already at 0. After
// a single Init the first call takes the count from 1 to 0 and returns; the next call does the
// teardown. The Beg, ref and End messages go through the error macro but merely trace progress.
int CSoundSystem::Release() {
  OLM_ERROR(L"Beg");
  if (CountInit != 0) {
    --CountInit;
    OLM_ERROR(L"ref = %i", CountInit);
    return 1;
  }
  Teardown();
  OLM_ERROR(L"End");
  return 1;
}

// Undoes Init in an order that matters: the thread first, as it uses the mutexes and sounds, then
// mutexes, sources, buffers, listener, context and device. Handles are tested for null before they
// are closed, so it also works after an Init that stopped halfway and when called twice.
void CSoundSystem::Teardown() {
  if (ThreadUpdateSound != nullptr) {
    OLM_ERROR(L"Thread");
    olmplatform::InterlockedIncrement(StopThread);
    // The thread sees the flag after its sleep and one pass. A sleep of 200 ms plus a lock wait of
    // up to 300 ms leaves about 500 ms of the 1000 for the Update calls.
    if (olmplatform::WaitThread(ThreadUpdateSound, kTeardownTimeoutMs) != olmplatform::WaitResult::Signaled) {
      // Killing a thread is not safe on Linux; it ends after its current
      // pass, and nothing below may be freed under it before then.
      OLM_ERROR(L"Terminate");
      olmplatform::JoinThread(ThreadUpdateSound);
    }
    olmplatform::CloseThread(ThreadUpdateSound);
    ThreadUpdateSound = nullptr;
  }
  StopThread.store(0, std::memory_order_relaxed);

  if (MutexUpdateSound != nullptr) {
    // Taking the mutex and giving it back shows whether someone still holds it. After a timeout
    // this is only reported, and the mutex is closed all the same.
    if (LockUpdateSound(kTeardownTimeoutMs) == 0) {
      OLM_ERROR(L"No all release mutex update sound");
    } else {
      UnlockUpdateSound();
    }
    olmplatform::CloseMutex(MutexUpdateSound);
    MutexUpdateSound = nullptr;
  }
  UpdateSounds.clear();
  if (MutexLockSource != nullptr) {
    if (LockSource(kTeardownTimeoutMs) == 0) {
      OLM_ERROR(L"No all release mutex lock source");
    } else {
      UnlockSource();
    }
    olmplatform::CloseMutex(MutexLockSource);
    MutexLockSource = nullptr;
  }

  // Sources go before the buffers because OpenAL refuses to delete a buffer that is still attached
  // to a source; setting AL_BUFFER to 0 detaches it.
  for (SSourceRecord& record : Sources) {
    if (alIsSource(record.Source) == AL_TRUE) {
      if (const ALenum code = checked::SourceStop(record.Source); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        OLM_ERROR(L"Stop source.");
      }
      OLM_GUARDED(alSourcei(record.Source, AL_BUFFER, 0), L"Set source null.");
      OLM_GUARDED(alDeleteSources(1, &record.Source), L"Delete source.");
    } else {
      OLM_ERROR(L"No valid source.");
    }
  }
  Sources.clear();

  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    for (CSoundBuffer* buffer : SoundBuffers) {
      // A slot is null when a recycled object failed to load in AddSoundBuffer.
      if (buffer == nullptr) continue;
      // A count above 0 means some sound was not deleted first. The buffer is freed anyway, so
      // indices held by such sounds mean nothing from here on.
      if (buffer->CountRef > 0) OLM_ERROR(L"No delete sound File %s.", buffer->FileName.c_str());
      delete buffer;
    }
    SoundBuffers.clear();
    FreeBufferIDs.clear();
    UsedBufferIDs.clear();
  }

  delete Listener;
  Listener = nullptr;

  // With no context current, alGetError reads an error that no call made;
  // these are ALC calls, so the device's ALC error state tells what failed.
  if (Context != nullptr) {
    // The context is made non-current first, since ALC does not expect a current context to be
    // destroyed.
    if (alcMakeContextCurrent(nullptr) == ALC_FALSE) {
      OLM_ALC_ERROR(Device, alcGetError(Device));
      OLM_ERROR(L"Make current context NULL.");
    }
    alcGetError(Device);
    alcDestroyContext(Context);
    if (const ALCenum code = alcGetError(Device); code != ALC_NO_ERROR) {
      OLM_ALC_ERROR(Device, code);
      OLM_ERROR(L"Destroy current context.");
    }
    Context = nullptr;
  }
  if (Device != nullptr) {
    if (alcCloseDevice(Device) == ALC_FALSE) {
      OLM_ALC_ERROR(nullptr, alcGetError(nullptr));
      OLM_ERROR(L"Close sound device.");
    }
    Device = nullptr;
  }
  FrozenAll.store(0, std::memory_order_relaxed);
  Volumes.clear();
  InitDone = 0;
  CountInit = 0;
}

// ---------------------------------------------------------------------------
// Locks, update list and update thread

void CSoundSystem::LockAL() {
  // Uses the same mutex as LockSource(timeout), so holding either one excludes the other. It
  // differs in waiting without limit, returning no result and silently doing nothing before the
  // mutex exists.
  if (MutexLockSource != nullptr) olmplatform::WaitMutex(MutexLockSource, INFINITE);
}

void CSoundSystem::UnlockAL() {
  if (MutexLockSource != nullptr) olmplatform::ReleaseMutex(MutexLockSource);
}

int CSoundSystem::LockUpdateSound(unsigned long timeout) {
  return TakeMutex(MutexUpdateSound, timeout, L"Null handle update sound mutex.", __LINE__);
}

int CSoundSystem::UnlockUpdateSound() {
  return GiveMutex(MutexUpdateSound, L"Null handle update sound mutex.", L"ReleaseMutex update sound.", __LINE__);
}

int CSoundSystem::LockSource(unsigned long timeout) {
  return TakeMutex(MutexLockSource, timeout, L"Null handle lock source mutex.", __LINE__);
}

int CSoundSystem::UnlockSource() {
  return GiveMutex(MutexLockSource, L"Null handle lock source mutex.", L"ReleaseMutex lock source.", __LINE__);
}

// Takes no lock itself, although the update thread walks the same list under MutexUpdateSound.
// Adding a sound twice keeps one entry and still returns 1.
int CSoundSystem::AddSoundForUpdate(CSound* sound) {
  if (InitDone == 0 || sound == nullptr) return 0;
  if (std::find(UpdateSounds.begin(), UpdateSounds.end(), sound) == UpdateSounds.end()) UpdateSounds.push_back(sound);
  return 1;
}

// Returns 1 whether or not the sound was listed; 0 means a null sound or a system that is not
// initialised. Like AddSoundForUpdate, it leaves locking to the caller.
int CSoundSystem::DeleteSoundForUpdate(CSound* sound) {
  if (InitDone == 0 || sound == nullptr) return 0;
  const auto found = std::find(UpdateSounds.begin(), UpdateSounds.end(), sound);
  if (found != UpdateSounds.end()) UpdateSounds.erase(found);
  return 1;
}

// Runs one pass over the list and drops each sound whose Update returns 0. It returns 1 on every
// path, so the thread loop ends through StopThread and not through this result.
int CSoundSystem::UpdateActiveSound() {
  if (MutexUpdateSound == nullptr) {
    OLM_ERROR(L"Null handle update sound mutex.");
    return 1;
  }
  if (olmplatform::WaitMutex(MutexUpdateSound, kUpdateLockTimeoutMs) != olmplatform::WaitResult::Signaled) return 1;
  for (size_t i = 0; i < UpdateSounds.size();) {
    CSound* sound = UpdateSounds[i];
    if (sound == nullptr || sound->Update() == 0) {
      // The index stays put after an erase, because the next sound has moved into it. With A, B, C
      // listed and B finished at 1, C becomes entry 1 and is updated next.
      UpdateSounds.erase(UpdateSounds.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (UnlockUpdateSound() == 0) OLM_ERROR(L"Unlock update sound");
  return 1;
}

// Sleeps before each pass, so the first update comes about 200 ms after the start. The stop flag
// is checked once before the loop and again after each pass.
unsigned CSoundSystem::UpdateThreadProc(void* parameter) {
  auto* system = static_cast<CSoundSystem*>(parameter);
  if (system == nullptr) return 0;
  olmplatform::PinToFirstProcessor();
  if (system->StopThread.load(std::memory_order_acquire) != 0) return 0;
  do {
    olmplatform::Sleep(kUpdatePeriodMs);
  } while (system->UpdateActiveSound() != 0 && system->StopThread.load(std::memory_order_acquire) == 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Source pool and priorities (the caller holds the source lock)

void CSoundSystem::ErasePoolRecord(size_t index) { Sources.erase(Sources.begin() + static_cast<std::ptrdiff_t>(index)); }

// On failure the record is erased and 0 returned, so the index then names the following record or
// the end of the pool. Callers therefore either return or repeat the same index, and must not use
// the old record again.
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

// Finds a source for the sound in four steps: the record it already has, a stopped and unlocked
// record, a newly generated source, and last a record with a larger Prioritet number, which is cut
// off. It returns 0 when all four fail. The single scan gathers the candidates for steps two and
// four and removes invalid records on the way.
int CSoundSystem::CreateSource(CSound* sound, unsigned int& source, int prioritet) {
  if (InitDone == 0) return 0;
  // Position -1 means no candidate yet, and Prioritet -1 lets a record with priority 0 or above
  // replace it. Saved positions stay right through the scan because erased records lie behind
  // them.
  struct Candidate {
    long Position = -1;
    int Prioritet = -1;
  };
  Candidate stopped;
  Candidate priority;
  for (size_t i = 0; i < Sources.size();) {
    SSourceRecord& record = Sources[i];
    if (record.Sound == sound) {
      if (alIsSource(record.Source) == AL_TRUE) {
        source = record.Source;
        record.Locked = 0;
        record.Prioritet = prioritet;
        return 1;
      }
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      continue;
    }
    if (alIsSource(record.Source) == AL_FALSE) {
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      continue;
    }
    // The candidate chosen before this record's state is read falls back to
    // the one before it if the record is erased, so it always names a record
    // still in the pool.
    const Candidate previousPriority = priority;
    // Only records less important than the request qualify, and the first of equals wins. For a
    // request of 5 against records of 3, 7, 9 and 9, the choice moves from 7 to the first 9.
    // Locked records qualify here too.
    if (record.Prioritet > prioritet && record.Prioritet > priority.Prioritet) {
      priority = {static_cast<long>(i), record.Prioritet};
    }
    // A locked record is never taken as stopped, even if its source has run out; it can only be
    // lost to a more important request.
    if (record.Locked == 0) {
      const int recordPrioritet = record.Prioritet;
      int state = 0;
      if (ReadSourceState(i, state) == 0) {
        priority = previousPriority;
        continue;
      }
      if (state == AL_STOPPED && recordPrioritet > stopped.Prioritet) stopped = {static_cast<long>(i), recordPrioritet};
    }
    ++i;
  }

  if (stopped.Position >= 0) {
    SSourceRecord& record = Sources[static_cast<size_t>(stopped.Position)];
    // The old source is replaced and not reused, so the new sound starts with OpenAL's default
    // source properties and no leftover buffer.
    alDeleteSources(1, &record.Source);
    ALuint fresh = 0;
    if (checked::GenSources(1, &fresh) != AL_NO_ERROR) {
      OLM_INFO(L"No create new source stop.");
      // The old source name is already deleted, so the record must go too or the pool would keep a
      // dead entry.
      ErasePoolRecord(static_cast<size_t>(stopped.Position));
      return 0;
    }
    record.Source = fresh;
    record.Locked = 0;
    record.Sound = sound;
    record.Prioritet = prioritet;
    source = fresh;
    return 1;
  }

  // Nothing stopped can be recycled, so the pool tries to grow. Failure here usually means that
  // the device has no more sources to give, and it leads on to taking one from a less important
  // sound.
  ALuint fresh = 0;
  if (checked::GenSources(1, &fresh) == AL_NO_ERROR) {
    Sources.push_back(SSourceRecord{fresh, prioritet, sound, 0, 0});
    source = fresh;
    return 1;
  }
  OLM_INFO(L"No create new source.");
  if (priority.Position < 0) {
    OLM_ERROR(L"1 Sound = %s", sound != nullptr ? sound->GetFileName() : L"");
    return 0;
  }

  SSourceRecord& record = Sources[static_cast<size_t>(priority.Position)];
  // This source may still be playing. Once the record names the new sound, GetSource finds nothing
  // for the old one and returns 0.
  if (const ALenum code = checked::SourceStop(record.Source); code != AL_NO_ERROR) {
    OLM_AL_ERROR(code);
    OLM_ERROR(L"Stop source.");
  }
  alDeleteSources(1, &record.Source);
  if (checked::GenSources(1, &fresh) != AL_NO_ERROR) {
    OLM_INFO(L"No create new source prioritet.");
    ErasePoolRecord(static_cast<size_t>(priority.Position));
    return 0;
  }
  record.Source = fresh;
  record.Locked = 0;
  record.Sound = sound;
  record.Prioritet = prioritet;
  source = fresh;
  return 1;
}

// Looks up only and never creates. On 0 the output is left unchanged, and a record whose source
// has become invalid is dropped.
int CSoundSystem::GetSource(CSound* sound, unsigned int& source) {
  if (InitDone == 0) return 0;
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].Sound != sound) continue;
    if (alIsSource(Sources[i].Source) == AL_FALSE) {
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      return 0;
    }
    source = Sources[i].Source;
    return 1;
  }
  return 0;
}

// Without initialisation the answer is SOURCE_STOPPED, but a sound with no record, or one whose
// source cannot be read, gives SOURCE_NONE.
ESource_State CSoundSystem::GetSourceState(CSound* sound) {
  if (InitDone == 0) return SOURCE_STOPPED;
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].Sound != sound) continue;
    if (alIsSource(Sources[i].Source) == AL_FALSE) {
      ErasePoolRecord(i);
      return SOURCE_NONE;
    }
    const int locked = Sources[i].Locked;
    int state = 0;
    if (ReadSourceState(i, state) == 0) return SOURCE_NONE;
    switch (state) {
      case AL_INITIAL:
        return SOURCE_INITIAL;
      case AL_PLAYING:
        return SOURCE_PLAYING;
      case AL_PAUSED:
        return SOURCE_PAUSED;
      case AL_STOPPED:
        // A locked record reports playing even after its source has stopped, in line with
        // CreateSource, which does not recycle such a record as stopped.
        return locked != 0 ? SOURCE_PLAYING : SOURCE_STOPPED;
      default:
        return SOURCE_NONE;
    }
  }
  return SOURCE_NONE;
}

// Unlike the overload with a timeout, this takes no mutex. It marks the sound's record so that
// CreateSource will not treat it as free when its source stops.
int CSoundSystem::LockSource(CSound* sound) {
  if (InitDone == 0) return 0;
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].Sound != sound) continue;
    if (alIsSource(Sources[i].Source) == AL_FALSE) {
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      return 0;
    }
    Sources[i].Locked = 1;
    return 1;
  }
  return 0;
}

// A sound without a record counts as unlocked and gives 1, whereas LockSource(sound) gives 0 in
// that case.
int CSoundSystem::UnlockSource(CSound* sound) {
  if (InitDone == 0) return 0;
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (Sources[i].Sound != sound) continue;
    if (alIsSource(Sources[i].Source) == AL_FALSE) {
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      return 0;
    }
    Sources[i].Locked = 0;
    return 1;
  }
  return 1;
}

// Takes effect at the next CreateSource scan; raising the number makes the record easier to take.
// A sound without a record is ignored.
void CSoundSystem::SetSoundPrioritet(CSound* sound, int prioritet) {
  if (InitDone == 0) return;
  for (SSourceRecord& record : Sources) {
    if (record.Sound == sound) {
      record.Prioritet = prioritet;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Global pause

void CSoundSystem::Frozen() {
  if (InitDone == 0) return;
  if (LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return;
  }
  // A second call while already frozen leaves the records alone, so the marks made by the first
  // call stay as they were.
  if (FrozenAll.load(std::memory_order_relaxed) == 0) {
    for (size_t i = 0; i < Sources.size();) {
      if (alIsSource(Sources[i].Source) == AL_FALSE) {
        OLM_ERROR(L"No valid source.");
        ErasePoolRecord(i);
        continue;
      }
      int state = 0;
      if (ReadSourceState(i, state) == 0) continue;
      // Only sources paused here get the Frozen mark. One that was already paused stays unmarked,
      // so UnFrozen will not start it.
      if (state == AL_PLAYING || state == AL_INITIAL) {
        Sources[i].Frozen = 1;
        if (const ALenum code = checked::SourcePause(Sources[i].Source); code != AL_NO_ERROR) {
          OLM_AL_ERROR(code);
          OLM_ERROR(L"Set source paused.");
        }
      }
      ++i;
    }
  }
  FrozenAll.store(1, std::memory_order_release);
  if (UnlockSource() == 0) OLM_ERROR(L"Unlock source");
}

// Restarts what Frozen or SetFrozenSound marked, and clears each mark it handles. When the system
// is not frozen, no record is touched.
void CSoundSystem::UnFrozen() {
  if (InitDone == 0) return;
  if (LockSource(INFINITE) == 0) {
    OLM_ERROR(L"Lock source");
    return;
  }
  if (FrozenAll.load(std::memory_order_relaxed) != 0) {
    for (size_t i = 0; i < Sources.size();) {
      if (alIsSource(Sources[i].Source) == AL_FALSE) {
        OLM_ERROR(L"No valid source.");
        ErasePoolRecord(i);
        continue;
      }
      if (Sources[i].Frozen == 0) {
        ++i;
        continue;
      }
      int state = 0;
      if (ReadSourceState(i, state) == 0) continue;
      Sources[i].Frozen = 0;
      // OpenAL ignores a pause on a source in the initial state, so a source marked in that state
      // fails this test and is not started by the thaw.
      if (state == AL_PAUSED) {
        if (const ALenum code = checked::SourcePlay(Sources[i].Source); code != AL_NO_ERROR) {
          OLM_AL_ERROR(code);
          OLM_ERROR(L"Source play.");
        }
      }
      ++i;
    }
  }
  FrozenAll.store(0, std::memory_order_release);
  if (UnlockSource() == 0) OLM_ERROR(L"Unlock source");
}

int CSoundSystem::IsFrozen() { return FrozenAll.load(std::memory_order_acquire); }

// Marks one sound without touching FrozenAll, and expects the source lock to be held. Unlike
// Frozen, it also marks a source that is already paused, so the next UnFrozen starts that one as
// well.
void CSoundSystem::SetFrozenSound(CSound* sound) {
  if (InitDone == 0) return;
  for (size_t i = 0; i < Sources.size();) {
    if (Sources[i].Sound != sound) {
      ++i;
      continue;
    }
    if (alIsSource(Sources[i].Source) == AL_FALSE) {
      OLM_ERROR(L"No valid source.");
      ErasePoolRecord(i);
      continue;
    }
    int state = 0;
    if (ReadSourceState(i, state) == 0) continue;
    if (state == AL_PLAYING || state == AL_INITIAL) {
      Sources[i].Frozen = 1;
      if (const ALenum code = checked::SourcePause(Sources[i].Source); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        OLM_ERROR(L"Set source paused.");
      }
    } else if (state == AL_PAUSED) {
      Sources[i].Frozen = 1;
    }
    return;
  }
}

// Clears the mark only and leaves playback as it is, which makes a later UnFrozen pass over this
// sound.
int CSoundSystem::SourceUnFrozen(CSound* sound) {
  if (InitDone == 0) return 0;
  for (SSourceRecord& record : Sources) {
    if (record.Sound == sound) {
      record.Frozen = 0;
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Listener, master volume and distance model

void CSoundSystem::SetVolume(float volume) {
  // Sets the listener's volume, which scales the whole output, while the overload with a group
  // changes the gain of single sources.
  if (InitDone == 0 || Listener == nullptr) return;
  CALScope scope(this);
  if (Listener->SetVolume(volume) == 0) OLM_ERROR(L"Set volume listener.");
}

// The array must have room for three floats. It is filled with zeros when there is no listener and
// left alone before initialisation.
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

// With no device or context there is nothing to set, and that counts as success. Otherwise old
// errors are cleared first, so a 0 result comes from this call.
int CSoundSystem::SetDistanceModel(int model) {
  if (Device == nullptr || Context == nullptr) return 1;
  CALScope scope(this);
  alGetError();
  alDistanceModel(model);
  if (alGetError() != AL_NO_ERROR) {
    OLM_ERROR(L"set model distance.");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Checked OpenAL calls for the host, serialised with the library's own so
// that each reads the error its own call raised

void CSoundSystem::alGenSources(int n, unsigned int* sources) {
  // The error code from the checked call is not passed on, here and in the wrappers below. Inside
  // the class these member names hide the OpenAL functions, so an unqualified alSourceStop in a
  // method would call the wrapper; the class calls the checked versions instead.
  CALScope scope(this);
  checked::GenSources(n, sources);
}
void CSoundSystem::alGenBuffers(int n, unsigned int* buffers) {
  CALScope scope(this);
  checked::GenBuffers(n, buffers);
}
void CSoundSystem::alBufferData(unsigned int buffer, int format, const void* data, int size, int freq) {
  CALScope scope(this);
  checked::BufferData(buffer, format, data, size, freq);
}
void CSoundSystem::alSourceQueueBuffers(unsigned int source, int n, const unsigned int* buffers) {
  CALScope scope(this);
  checked::SourceQueueBuffers(source, n, buffers);
}
void CSoundSystem::alGetSourcei(unsigned int source, int param, int* value) {
  CALScope scope(this);
  checked::GetSourcei(source, param, value);
}
void CSoundSystem::alSourcef(unsigned int source, int param, float value) {
  CALScope scope(this);
  checked::Sourcef(source, param, value);
}
void CSoundSystem::alSourcePlay(unsigned int source) {
  CALScope scope(this);
  checked::SourcePlay(source);
}
void CSoundSystem::alSourceUnqueueBuffers(unsigned int source, int n, unsigned int* buffers) {
  CALScope scope(this);
  checked::SourceUnqueueBuffers(source, n, buffers);
}
void CSoundSystem::alDeleteBuffers(int n, const unsigned int* buffers) {
  CALScope scope(this);
  checked::DeleteBuffers(n, buffers);
}
void CSoundSystem::alGetSourcef(unsigned int source, int param, float* value) {
  CALScope scope(this);
  checked::GetSourcef(source, param, value);
}
void CSoundSystem::alSourcePause(unsigned int source) {
  CALScope scope(this);
  checked::SourcePause(source);
}
void CSoundSystem::alSourceStop(unsigned int source) {
  CALScope scope(this);
  checked::SourceStop(source);
}

// ---------------------------------------------------------------------------
// Group volumes

void CSoundSystem::SetVolume(int group, float volume) {
  // An unknown group is ignored. While everything is frozen the call is dropped altogether, so the
  // new volume is not kept for later.
  if (InitDone == 0 || group < 0 || static_cast<size_t>(group) >= Volumes.size()) return;
  if (LockSource(INFINITE) == 0) return;
  if (FrozenAll.load(std::memory_order_relaxed) != 0) {
    UnlockSource();
    return;
  }
  Volumes[static_cast<size_t>(group)] = std::clamp(volume, 0.0f, 1.0f);
  for (const SSourceRecord& record : Sources) {
    if (record.Sound == nullptr || record.Sound->VolumeGroup != group) continue;
    if (alIsSource(record.Source) == AL_FALSE) {
      OLM_INFO(L"No valid source");
      continue;
    }
    // The sound's own volume and the group's multiply: 0.5 in a group at 0.4 gives a gain of 0.2.
    // Only sounds that hold a pool record are changed here.
    const auto gain = static_cast<float>(static_cast<double>(record.Sound->Volume) *
                                         static_cast<double>(Volumes[static_cast<size_t>(group)]));
    if (const ALenum code = checked::Sourcef(record.Source, AL_GAIN, gain); code != AL_NO_ERROR) {
      OLM_AL_ERROR(code);
      OLM_ERROR(L" Set source volume %f.", static_cast<double>(gain));
    }
  }
  if (UnlockSource() == 0) OLM_ERROR(L"Unlock source");
}

// ---------------------------------------------------------------------------
// Sound buffer registry

int CSoundSystem::AddSoundBuffer(const wchar_t* path) {
  // Returns the registry index of the loaded file or -1. It does not look for an existing entry
  // and does not change CountRef itself; LoadSound searches first.
  if (InitDone == 0) return -1;
  // The decode runs outside the registry lock so the update thread is never
  // held up by a long file; a recycled object is ours alone meanwhile, since
  // its index is in neither list.
  int index = -1;
  CSoundBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (!FreeBufferIDs.empty()) {
      // The index freed last is reused first: a free list of 4 and 7 yields 7 and keeps 4.
      index = FreeBufferIDs.back();
      FreeBufferIDs.pop_back();
      buffer = SoundBuffers[static_cast<size_t>(index)];
    }
  }
  if (index >= 0) {
    const int loaded = buffer->Load(path);
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (loaded != 0) {
      UsedBufferIDs.push_back(index);
      return index;
    }
    // The slot is emptied but not removed, since removing it would shift the indices that other
    // sounds hold.
    SoundBuffers[static_cast<size_t>(index)] = nullptr;
    delete buffer;
    OLM_ERROR(L"No add sound buffer.");
    return -1;
  }
  buffer = new CSoundBuffer(this);
  if (buffer->Load(path) == 0) {
    delete buffer;
    OLM_ERROR(L"No add sound buffer.");
    return -1;
  }
  std::lock_guard<std::mutex> lock(RegistryLock);
  // Size and append share one lock, so two loads cannot claim the same index. With 3 slots the new
  // one is index 3.
  index = static_cast<int>(SoundBuffers.size());
  SoundBuffers.push_back(buffer);
  UsedBufferIDs.push_back(index);
  return index;
}

// The caller must hold RegistryLock, which is a std::mutex and cannot be taken twice by one
// thread. That is why LoadSound uses this and not FindSoundBuffer. Names are compared without
// regard to case.
int CSoundSystem::FindSoundBufferLocked(const wchar_t* path) const {
  for (const int index : UsedBufferIDs) {
    const CSoundBuffer* buffer = SoundBuffers[static_cast<size_t>(index)];
    if (buffer != nullptr && olmplatform::CompareNoCase(buffer->FileName.c_str(), path) == 0) return index;
  }
  return -1;
}

int CSoundSystem::FindSoundBuffer(const wchar_t* path) {
  if (InitDone == 0) return -1;
  std::lock_guard<std::mutex> lock(RegistryLock);
  return FindSoundBufferLocked(path);
}

// Drops one reference. A count of 2 becomes 1 and the buffer stays; a count of 1 becomes 0 and the
// object is released, but kept in its slot for reuse. A bad index or an uncounted buffer gives 0.
int CSoundSystem::DeleteSoundBuffer(int index) {
  if (InitDone == 0) return 1;
  CSoundBuffer* buffer;
  {
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (index < 0 || static_cast<size_t>(index) >= SoundBuffers.size()) return 0;
    buffer = SoundBuffers[static_cast<size_t>(index)];
    if (buffer == nullptr || buffer->CountRef < 1) return 0;
    if (--buffer->CountRef > 0) return 1;
    const auto used = std::find(UsedBufferIDs.begin(), UsedBufferIDs.end(), index);
    if (used != UsedBufferIDs.end()) UsedBufferIDs.erase(used);
  }
  // Released outside the registry lock, since it takes the OpenAL lock; the
  // index is in neither list meanwhile, so nobody else reaches the object.
  buffer->Release();
  std::lock_guard<std::mutex> lock(RegistryLock);
  FreeBufferIDs.push_back(index);
  return 1;
}

int CSoundSystem::GetSoundBufferAL(int index, unsigned int& buffer) {
  if (InitDone == 0) return 0;
  std::lock_guard<std::mutex> lock(RegistryLock);
  const CSoundBuffer* object =
      index >= 0 && static_cast<size_t>(index) < SoundBuffers.size() ? SoundBuffers[static_cast<size_t>(index)] : nullptr;
  if (object == nullptr || object->CountRef <= 0) {
    OLM_ERROR(L"Invalid sound buffer ID.");
    return 0;
  }
  // Written before the validity test, so after a 0 result the output may hold a name that OpenAL
  // does not know.
  buffer = object->BufferAL;
  if (alIsBuffer(buffer) == AL_FALSE) {
    OLM_ERROR(L"No valid sound buffer al. File %s", object->FileName.c_str());
    return 0;
  }
  return 1;
}

const wchar_t* CSoundSystem::GetFileName(int index) {
  if (InitDone == 0) return L"";
  std::lock_guard<std::mutex> lock(RegistryLock);
  const CSoundBuffer* object =
      index >= 0 && static_cast<size_t>(index) < SoundBuffers.size() ? SoundBuffers[static_cast<size_t>(index)] : nullptr;
  if (object == nullptr || object->CountRef <= 0) {
    OLM_ERROR(L"invalid sound buffer ID.");
    return L"";
  }
  // The pointer leads into the registry's own string and outlives the lock, so the caller needs a
  // reference on the buffer for as long as the text is used.
  return object->FileName.c_str();
}

// ---------------------------------------------------------------------------
// Search folders and file lookup

int CSoundSystem::AddPath(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') {
    OLM_ERROR(L"AddPath. Invalid path sound.");
    return 0;
  }
  std::wstring folder;
  // A colon anywhere or a leading separator marks the path as complete. Anything else is joined to
  // the current folder at this moment: with / as separator, sfx under /game is stored as
  // /game/sfx, and later folder changes do not affect it.
  if (std::wcschr(path, L':') != nullptr || olmplatform::IsPathSeparator(path[0])) {
    folder = path;
  } else {
    wchar_t current[olmplatform::kMaxPath];
    olmplatform::GetCurrentDirectory(current, olmplatform::kMaxPath);
    folder = current;
    if (folder.empty() || !olmplatform::IsPathSeparator(folder.back())) folder += olmplatform::kPathSeparator;
    folder += path;
  }
  // A folder that does not fit a path buffer could only be cut, and a cut
  // folder names another place.
  if (folder.size() + 1 > olmplatform::kMaxPath) {
    OLM_ERROR(L"AddPath. Invalid path sound.");
    return 0;
  }
  Pathes.push_back(folder);
  return 1;
}

void CSoundSystem::ClearPathes() { Pathes.clear(); }

// Tries the name as given, then each folder in the order of the AddPath calls, and stops at the
// first file that opens. The output must hold kMaxPath characters and is written only on success.
int CSoundSystem::FindFile(wchar_t* out, const wchar_t* name) {
  if (out == nullptr || name == nullptr) return 0;
  const size_t nameLength = std::wcslen(name);
  if (nameLength + 1 <= olmplatform::kMaxPath && FileOpens(name)) {
    olmplatform::CopyWide(out, olmplatform::kMaxPath, name);
    return 1;
  }
  for (const std::wstring& folder : Pathes) {
    // Candidates that do not fit are skipped, never cut.
    if (folder.size() + 1 + nameLength + 1 > olmplatform::kMaxPath) continue;
    const std::wstring candidate = folder + olmplatform::kPathSeparator + name;
    if (FileOpens(candidate.c_str())) {
      olmplatform::CopyWide(out, olmplatform::kMaxPath, candidate.c_str());
      return 1;
    }
  }
  return 0;
}

// Gives 0 for a file that cannot be opened or measured, so callers cannot tell that from an empty
// file.
unsigned long CSoundSystem::GetSizeFile(wchar_t* name) {
  std::FILE* file = olmplatform::OpenFile(name, "rb");
  if (file == nullptr) return 0;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  return size < 0 ? 0 : static_cast<unsigned long>(size);
}

// ---------------------------------------------------------------------------
// Loading and deleting a sound

int CSoundSystem::LoadSound(const wchar_t* name, CSound* sound, int stream, int streamAlways) {
  if (InitDone == 0) return 0;
  if (sound == nullptr) {
    OLM_ERROR(L"Null memory\n");
    return 0;
  }
  // Comes before loading because the stream pointer and buffer index are overwritten further down.
  sound->Release();
  const int groups = static_cast<int>(Volumes.size());
  // Makes the group a valid index into Volumes: with 2 groups, -1 becomes 0 and 7 becomes 1.
  sound->VolumeGroup = std::clamp(sound->VolumeGroup, 0, groups - 1);

  wchar_t path[olmplatform::kMaxPath];
  bool found = false;
  // When the shared file system has the file, its temporary copy is the only choice; the search
  // folders are not tried even if that path is refused.
  if (g_SoundGlobalFileSystem != nullptr && g_SoundGlobalFileSystem->FileExist(name, nullptr, 1, 8, 0)) {
    const wchar_t* temp = g_SoundGlobalFileSystem->GetFullPathTempFile();
    // A temporary path that does not fit is refused, never cut.
    if (temp != nullptr && std::wcslen(temp) + 1 <= olmplatform::kMaxPath) {
      olmplatform::CopyWide(path, olmplatform::kMaxPath, temp);
      found = true;
    }
  } else {
    found = FindFile(path, name) != 0;
  }
  if (!found) {
    OLM_ERROR(L"No find sound file %s.", name);
    return 0;
  }

  wchar_t ext[olmplatform::kMaxPath];
  // The extension comes from the requested name, since the path may belong to a temporary file.
  olmplatform::SplitExtension(name, ext, olmplatform::kMaxPath);
  // With stream set, a .wav is still loaded whole unless streamAlways is set, while other
  // extensions are streamed. With stream at 0, everything goes through the shared buffers.
  if (stream != 0 && (streamAlways != 0 || olmplatform::CompareNoCase(ext, L".wav") != 0)) {
    sound->BufferStream = new CSoundBufferStream();
    if (sound->BufferStream->Load(path) == 0) {
      OLM_ERROR(L"No load sound file %s.", name);
      return 0;
    }
    CountOpenStream.fetch_add(1, std::memory_order_relaxed);
    sound->SoundSystem = this;
    return 1;
  }

  int index;
  {
    // Found and counted under one lock, so no release can slip in between.
    std::lock_guard<std::mutex> lock(RegistryLock);
    // The resolved path is the key, so a second sound using the same file shares the buffer and
    // raises CountRef, for example from 1 to 2.
    index = FindSoundBufferLocked(path);
    if (index >= 0) ++SoundBuffers[static_cast<size_t>(index)]->CountRef;
  }
  if (index < 0) {
    // Called after the lock above has ended, because AddSoundBuffer takes RegistryLock itself.
    index = AddSoundBuffer(path);
    if (index < 0) {
      OLM_ERROR(L"Add sound buffer.");
      return 0;
    }
  }
  sound->BufferIndex = index;
  sound->SoundSystem = this;
  return 1;
}

int CSoundSystem::DeleteSound(CSound* sound) {
  if (InitDone == 0) return 1;
  if (sound == nullptr) {
    OLM_ERROR(L"Null sound.");
    return 0;
  }
  // Held to the end, so the update thread cannot be inside this sound's Update while its resources
  // are taken away.
  if (LockUpdateSound(INFINITE) == 0) return 1;
  // fetch_sub returns the old value, so 1 is subtracted to get the new one: an old count of 1
  // gives 0, while 0 gives -1 and is reset to 0.
  if (sound->BufferStream != nullptr && CountOpenStream.fetch_sub(1, std::memory_order_relaxed) - 1 < 0) {
    OLM_ERROR(L"CountOpenStream < 0");
    CountOpenStream.store(0, std::memory_order_relaxed);
  }
  if (LockSource(INFINITE) != 0) {
    for (size_t i = 0; i < Sources.size(); ++i) {
      SSourceRecord& record = Sources[i];
      if (record.Sound != sound) continue;
      if (alIsSource(record.Source) == AL_FALSE) {
        OLM_INFO(L"No valid source.");
        ErasePoolRecord(i);
      } else {
        if (const ALenum code = checked::SourceStop(record.Source); code != AL_NO_ERROR) {
          OLM_AL_ERROR(code);
          OLM_ERROR(L"Stop source.");
        }
        // Detaches the buffer before DeleteSoundBuffer below, as OpenAL will not delete one that a
        // source still uses.
        OLM_GUARDED(alSourcei(record.Source, AL_BUFFER, 0), L"Set source null.");
        // The source stays in the pool without an owner, ready for CreateSource to take over, and
        // the null Sound makes group volume changes skip it.
        record.Sound = nullptr;
        record.Locked = 0;
        record.Prioritet = kFreedRecordPrioritet;
      }
      break;
    }
    if (UnlockSource() == 0) OLM_ERROR(L"Unlock source");
  }
  if (sound->BufferIndex != -1) {
    if (DeleteSoundBuffer(sound->BufferIndex) == 0) OLM_ERROR(L"Delete sound buffer.");
    // Prevents a second DeleteSound from dropping a reference that belongs to another sound.
    sound->BufferIndex = -1;
  }
  // Done while the update mutex is still held, so the next pass no longer finds the sound.
  UpdateSounds.erase(std::remove(UpdateSounds.begin(), UpdateSounds.end(), sound), UpdateSounds.end());
  if (UnlockUpdateSound() == 0) OLM_ERROR(L"Unlock update sound");
  return 1;
}

}  // namespace olmsound
