// A stream's start after its Play has answered: a start worker opens the
// file, decodes and queues the first blocks, gives them their settle, and
// plays the source, in that order, each step under the sound's own lock.
// A few workers serve the starts, so that one held in a slow open or
// decode keeps no other stream from starting.
#include <AL/al.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "Clock.h"
#include "Locks.h"
#include "PassSeam.h"
#include "Report.h"
#include "Sound.h"
#include "SoundBufferStream.h"
#include "SoundSystem.h"
#include "VoiceState.h"

namespace olmsound {

namespace {

// The first fill of a stream is given this long to reach the device before
// the source starts.
constexpr auto kStreamStartWait = std::chrono::milliseconds(20);

using TimePoint = detail::CClock::TimePoint;

}  // namespace

// ---------------------------------------------------------------------------
// The start workers

bool CSoundSystem::QueueStart(CSound* sound, unsigned long long ticket) {
  bool made = true;
  {
    // Every free worker may be about to take a start already due.
    const TimePoint now = detail::Clock().Now();
    const auto due = std::count_if(StartJobs.begin(), StartJobs.end(), [&](const SStartJob& job) { return job.Due <= now; });
    if (!StartsEnding && StartsIdle <= due && StartWorkers.size() < static_cast<size_t>(StartWorkersAtMost)) {
      try {
        StartWorkers.emplace_back([this] { RunStarts(); });
      } catch (const std::system_error&) {
        // The workers there serve it in their turn.
        made = !StartWorkers.empty();
      }
    }
    if (made) {
      sound->SoundLock.Hold();
      StartJobs.push_back(SStartJob{sound, ticket, CSound::kStartDecode, now});
    }
  }
  if (!made) {
    OLM_ERROR(L"No create thread stream start.");
    return false;
  }
  StartChanged.notify_one();
  return true;
}

void CSoundSystem::RunStarts() {
  detail::CUpdateLockable update(this);
  std::unique_lock<detail::CUpdateLockable> lock(update);
  while (!StartsEnding) {
    // The earliest due first; of those due together, the first queued.
    const auto next = std::min_element(StartJobs.begin(), StartJobs.end(),
                                       [](const SStartJob& a, const SStartJob& b) { return a.Due < b.Due; });
    const bool ready = next != StartJobs.end() && next->Due <= detail::Clock().Now();
    // One worker waits for the next settle to end; the others for a start.
    if (next == StartJobs.end() || (!ready && StartsSettling > 0)) {
      ++StartsIdle;
      StartChanged.wait(lock);
      --StartsIdle;
      continue;
    }
    if (!ready) {
      // On the library's clock, so a clock run by hand moves the settle. A
      // copy: the list may grow, and move its jobs, while this waits. Only
      // the teardown cuts it short: a start queued meanwhile goes to a free
      // worker.
      const TimePoint until = next->Due;
      ++StartsSettling;
      const bool came = detail::Clock().WaitUntil(
          until, [&](TimePoint deadline) { return StartSettled.wait_until(lock, deadline); });
      --StartsSettling;
      // A clock its owner moves may end the wait before its time reads so:
      // what was waited for is due all the same.
      if (came) {
        for (SStartJob& waited : StartJobs) {
          if (waited.Due <= until) waited.Due = TimePoint::min();
        }
      }
      continue;
    }
    const SStartJob job = *next;
    StartJobs.erase(next);
    // Another worker waits for the settles still to come.
    if (!StartJobs.empty() && StartsSettling == 0) StartChanged.notify_one();
    ++StartsRunning;
    lock.unlock();
    const int step = job.Sound->StepStart(job.Ticket, job.Step);
    const TimePoint due = detail::Clock().Now() + kStreamStartWait;
    lock.lock();
    --StartsRunning;
    ++StepsDone;
    StartStepped.notify_all();
    if (step != 0) {
      StartJobs.push_back(SStartJob{job.Sound, job.Ticket, step, due});
    } else {
      job.Sound->SoundLock.LetGo();
    }
  }
}

void CSoundSystem::StopStarts() {
  // Starts are queued under the update lock: without one, none ever was.
  if (MutexUpdateSound == nullptr) return;
  {
    detail::CSystemLock lock(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
    StartsEnding = true;
  }
  StartChanged.notify_all();
  StartSettled.notify_all();
  // No worker is made once the ending is set, so the list stands still.
  for (std::thread& worker : StartWorkers) worker.join();
  std::vector<SStartJob> dropped;
  {
    detail::CSystemLock lock(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
    StartWorkers.clear();
    dropped.swap(StartJobs);
    StartsEnding = false;
  }
  for (const SStartJob& job : dropped) job.Sound->SoundLock.LetGo();
}

void detail::CPassSeam::LimitStartWorkers(CSoundSystem& system, int count) {
  detail::CSystemLock lock(&system, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
  system.StartWorkersAtMost = std::max(1, count);
}

unsigned long long CSoundSystem::StartSteps() {
  detail::CSystemLock lock(this, detail::CSystemLock::Which::Update, INFINITE, L"Unlock update sound");
  return StepsDone;
}

void CSoundSystem::WaitForStartStep(unsigned long long steps) {
  detail::CUpdateLockable update(this);
  std::unique_lock<detail::CUpdateLockable> lock(update);
  StartStepped.wait(lock, [&] { return StepsDone != steps; });
}

void detail::CPassSeam::WaitForSettlingStarts(CSoundSystem& system) {
  detail::CUpdateLockable update(&system);
  std::unique_lock<detail::CUpdateLockable> lock(update);
  system.StartStepped.wait(lock, [&] {
    return (system.StartsRunning == 0 &&
            std::all_of(system.StartJobs.begin(), system.StartJobs.end(),
                        [](const CSoundSystem::SStartJob& job) { return job.Step == CSound::kStartPlay; })) ||
           system.StartsEnding;
  });
}

void detail::CPassSeam::WaitForIdleStarts(CSoundSystem& system) {
  detail::CUpdateLockable update(&system);
  std::unique_lock<detail::CUpdateLockable> lock(update);
  system.StartStepped.wait(
      lock, [&] { return (system.StartJobs.empty() && system.StartsRunning == 0) || system.StartsEnding; });
}

// ---------------------------------------------------------------------------
// The sound's steps

int CSound::WaitForStart() {
  for (;;) {
    CSoundSystem* system = nullptr;
    {
      detail::CSoundGuard guard(SoundLock);
      if (!Voice->Starting()) return Voice->StartResult;
      system = SoundSystem;
    }
    // Counted before the second look, so a step that ends between the two
    // is not waited for in vain.
    const unsigned long long steps = system->StartSteps();
    {
      detail::CSoundGuard guard(SoundLock);
      if (!Voice->Starting()) return Voice->StartResult;
    }
    system->WaitForStartStep(steps);
  }
}

int CSound::StepStart(unsigned long long ticket, int step) {
  detail::CSoundGuard guard(SoundLock);
  // Stopped, released, loaded again or moved since it was queued.
  if (ticket != Voice->StartTicket || SoundSystem == nullptr || BufferStream == nullptr) return 0;
  return step == kStartDecode ? DecodeStart() : FinishStart();
}

int CSound::DecodeStart() {
  bool opened = BufferStream->GoToBegin() != 0;
  if (!opened) OLM_ERROR(L"Go to begin file.");
  const int64_t startFrame = Voice->StartFrame;
  Voice->StartFrame = 0;
  if (opened && startFrame != 0 && BufferStream->SeekFrame(startFrame) == 0) opened = false;
  // Decoded with no lock of the system held: each block's copy into
  // OpenAL takes the source lock alone.
  std::array<unsigned int, 3> blocks{};
  size_t decoded = 0;
  unsigned int buffer = 0;
  E_RET_READB read = RET_READB_OK;
  while (opened && decoded < blocks.size() && (read = ReadBlock(buffer)) == RET_READB_OK) blocks[decoded++] = buffer;

  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) {
    Voice->StartTicket = 0;
    Voice->StartResult = 0;
    return 0;
  }
  if (!opened) {
    EndStart();
    return 0;
  }
  unsigned int source = 0;
  if (!StartStillHolds(source)) return 0;
  for (size_t i = 0; i < decoded; ++i) {
    if (OLM_GUARDED(alSourceQueueBuffers(source, 1, &blocks[i]), L"Add buffer from queue source.")) {
      EndStart();
      return 0;
    }
  }
  if (decoded == 0) {
    // A file that opens but holds no samples, or whose decoder refuses
    // its data, says nothing of its own.
    if (read == RET_READB_END) OLM_ERROR(L"No sound data. File %s.", ReportName());
    if (read == RET_READB_ERROR) OLM_ERROR(L"Read block.");
    EndStart();
    return 0;
  }
  return kStartPlay;
}

int CSound::FinishStart() {
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) {
    Voice->StartTicket = 0;
    Voice->StartResult = 0;
    return 0;
  }
  unsigned int source = 0;
  if (!StartStillHolds(source)) return 0;
  Voice->StartTicket = 0;
  const bool paused = Voice->StartPaused;
  Voice->StartPaused = false;
  if ((paused ? StartStreamPaused(source) : StartStream(source, SOURCE_STOPPED, Voice->StartFade)) == 0) {
    Voice->StartResult = 0;
    GiveBackVoice();
    CloseStream();
    NoteEnd();
    return 0;
  }
  // A freeze that came during the start pauses the stream now, as it would
  // have had it come just after the play.
  if (!paused && SoundSystem->IsFrozenFor(VolumeGroup) != 0) SoundSystem->SetFrozenSound(this);
  return 0;
}

int CSound::StartStreamPaused(unsigned int source) {
  PlaceSource(source);
  OLM_GUARDED(alSourcei(source, AL_LOOPING, 0), L"Set source AL_LOOPING. File %s.", ReportName());
  StartGainAndFade(source, SOURCE_STOPPED, Voice->StartFade);
  // A source paused before it ever played would read as initial.
  if (!PauseSilently(source)) return 0;
  // Paused by the game, not by a freeze that came meanwhile: the thaw
  // leaves it paused.
  SoundSystem->SourceUnFrozen(this);
  SoundSystem->SetLastState(this, AL_PAUSED);
  SetFadeInFlags(SOURCE_STOPPED, Voice->StartFade);
  return 1;
}

bool CSound::PauseSilently(unsigned int source) {
  ALfloat gain = 0.0f;
  alGetSourcef(source, AL_GAIN, &gain);
  alSourcef(source, AL_GAIN, 0.0f);
  alSourcePlay(source);
  alSourcePause(source);
  alSourcef(source, AL_GAIN, gain);
  return !OLM_AL_FAILED(L"Pause source. File %s.", ReportName());
}

bool CSound::StartStillHolds(unsigned int& source) {
  if (SoundSystem->IsDeviceLost() != 0) {
    OLM_ERROR(L"Sound device lost.");
    EndStart();
    return false;
  }
  if (SoundSystem->GetSource(this, source) == 0) {
    OLM_INFO(L"No find source.");
    EndStart();
    return false;
  }
  return true;
}

void CSound::EndStart(bool failed) {
  Voice->StartTicket = 0;
  Voice->StartPaused = false;
  if (failed) Voice->StartResult = 0;
  // The voice first: its queue is emptied before the blocks are deleted.
  GiveBackVoice();
  CloseStream();
  NoteEnd();
}

int CSound::PlayDuringStart(int prioritet) {
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"Lock source")) return 0;
  if (SoundSystem->IsDeviceLost() != 0) {
    OLM_ERROR(L"Sound device lost.");
    return 0;
  }
  HoldVoiceWith(prioritet);
  Voice->StartPaused = false;
  return 1;
}

int CSound::StopDuringStart() {
  Loop = 0;
  detail::CPlayLocks locks;
  if (!locks.Take(SoundSystem, L"lock source")) return 0;
  // Nothing of it has been heard yet, so whatever the fade it stops at once.
  if (SoundSystem->DeleteSoundForUpdate(this) == 0) OLM_ERROR(L"Delete sound for update");
  FadeOutElapsed = 0.0f;
  FadeOut = 0;
  FadeIn = 0;
  EndStart(false);
  return 1;
}

int CSound::RestartFrom(int64_t frame) {
  Voice->StartFrame = frame;
  unsigned int source = 0;
  if (SoundSystem->GetSource(this, source) != 0) {
    // Stopped first: a freeze may have paused it, and a paused source
    // keeps its queue.
    alGetError();
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, 0);
    if (OLM_AL_FAILED(L"Stop source. File %s.", ReportName())) {
      EndStart();
      return 0;
    }
  }
  BufferStream->FreeBufferAll();
  Voice->Queued.clear();
  // The step queued before finds its ticket gone and lets go.
  Voice->StartTicket = ++Voice->StartSerial;
  if (!SoundSystem->QueueStart(this, Voice->StartTicket)) {
    EndStart();
    return 0;
  }
  return 1;
}

}  // namespace olmsound
