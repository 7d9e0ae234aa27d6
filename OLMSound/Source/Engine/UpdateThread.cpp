// The update list and the thread that walks it every 200 ms, refilling
// streams and stepping fades, and between its passes moves the gains of the
// sounds that fade every 20 ms.
#include <algorithm>
#include <string>

#include "Clock.h"
#include "Locks.h"
#include "PassSeam.h"
#include "Report.h"
#include "Sound.h"
#include "SoundSystem.h"
#include "olmplatform/Thread.h"

namespace olmsound {

namespace {

constexpr std::chrono::milliseconds kUpdatePeriod{200};
// A fade's gain moves at least this often, finer than an ear hears steps,
// and more often for a short fade, so that no step moves it by more than a
// fiftieth of its range (down to the shortest period).
constexpr int kFadeStepMs = 20;
constexpr int kShortestFadeStepMs = 5;
constexpr float kStepsPerFade = 50.0f;
// The processors one Linux affinity set can name.
constexpr int kMaxProcessors = 1024;
// A pass gives way to a game thread that holds the update lock this long.
constexpr unsigned long kUpdateLockTimeoutMs = 300;
// A pass waits this long for a sound another thread holds (a load can hold
// it for a second), then serves it next time.
constexpr std::chrono::milliseconds kSoundLockWaitMs{300};

// The system whose end notices this thread is running, if any.
thread_local const CSoundSystem* t_NoticesOf = nullptr;

// The step period a fade of this length needs; one that ends at its first
// pass (no length, or a negative one) needs none finer than the default.
int StepMsFor(float seconds) {
  const float ms = seconds * 1000.0f / kStepsPerFade;
  if (!(ms < static_cast<float>(kFadeStepMs))) return kFadeStepMs;
  return std::max(kShortestFadeStepMs, static_cast<int>(ms));
}

// "2, 3" for the reports.
std::wstring ProcessorList(const std::vector<int>& processors) {
  std::wstring list;
  for (const int cpu : processors) list += (list.empty() ? L"" : L", ") + std::to_wstring(cpu);
  return list;
}

}  // namespace

bool CSoundSystem::InEndNotice() { return t_NoticesOf != nullptr; }

bool CSoundSystem::InOwnEndNotice() const { return t_NoticesOf == this; }

void CSoundSystem::RunEndNotices(std::vector<SEndNotice>& notices) {
  t_NoticesOf = this;
  for (const SEndNotice& notice : notices) {
    notice.OnEnd(notice.Sound, notice.User);
    notice.Sound->SoundLock.NoticeEnds();
  }
  t_NoticesOf = nullptr;
}

int CSoundSystem::AddSoundForUpdate(CSound* sound) {
  if (InitDone == 0 || sound == nullptr) return 0;
  if (std::find(UpdateSounds.begin(), UpdateSounds.end(), sound) == UpdateSounds.end()) UpdateSounds.push_back(sound);
  if (sound->FadeIn == 1 || sound->FadeOut == 1) NoteFadeStarted(sound);
  return 1;
}

bool CSoundSystem::ListedForUpdate(CSound* sound) const {
  return std::find(UpdateSounds.begin(), UpdateSounds.end(), sound) != UpdateSounds.end();
}

int CSoundSystem::DeleteSoundForUpdate(CSound* sound) {
  if (InitDone == 0 || sound == nullptr) return 0;
  const auto found = std::find(UpdateSounds.begin(), UpdateSounds.end(), sound);
  if (found != UpdateSounds.end()) UpdateSounds.erase(found);
  return 1;
}

int CSoundSystem::UpdateActiveSound() {
  TryRecoverDevice();
  std::vector<CSound*> listed;
  {
    // A missing handle is reported by the lock itself; a busy lock skips the pass.
    detail::CSystemLock update(this, detail::CSystemLock::Which::Update, kUpdateLockTimeoutMs, L"Unlock update sound");
    if (!update) return 1;
    if (detail::CSystemLock source{this, detail::CSystemLock::Which::Source, kUpdateLockTimeoutMs, L"Unlock source"};
        source) {
      WatchDevice();
    }
    // Nothing is decoded or faded for a device that is not there.
    if (IsDeviceLost() == 0) {
      UpdateSounds.erase(std::remove(UpdateSounds.begin(), UpdateSounds.end(), nullptr), UpdateSounds.end());
      listed = UpdateSounds;
      for (CSound* sound : listed) sound->SoundLock.Hold();
    }
  }
  // Each sound's own lock comes before the update lock, so the pass takes it
  // with the update lock given back: first the sounds no other thread holds,
  // then, each waited for until a game thread lets go of it, the others.
  std::vector<CSound*> busy;
  for (CSound* sound : listed) {
    if (!UpdateListed(sound, false)) busy.push_back(sound);
  }
  for (CSound* sound : busy) UpdateListed(sound, StopThread.load(std::memory_order_acquire) == 0);

  // The host's notices run once every lock is given back, so that they may
  // call into the library; a Release meanwhile waits for its sound's notice.
  std::vector<SEndNotice> notices;
  if (detail::CSystemLock update{this, detail::CSystemLock::Which::Update, kUpdateLockTimeoutMs,
                                 L"Unlock update sound"};
      update) {
    notices.swap(EndNotices);
    for (const SEndNotice& notice : notices) notice.Sound->SoundLock.NoticeBegins();
  }
  RunEndNotices(notices);
  return 1;
}

bool CSoundSystem::UpdateListed(CSound* sound, bool wait) {
  const bool held = wait ? sound->SoundLock.LockWithin(kSoundLockWaitMs) : sound->SoundLock.try_lock();
  if (!held && !wait) return false;
  if (held) {
    // The sound's step takes the update and source locks only for its
    // OpenAL calls and list changes, never across a decode, so the game
    // threads' calls on other sounds get in between; it leaves alone a
    // sound stopped or released since the copy was made, and nothing else
    // changes whether this sound is listed while its own lock is held.
    if (sound->UpdateHeld() == 0) {
      if (detail::CSystemLock update{this, detail::CSystemLock::Which::Update, kUpdateLockTimeoutMs,
                                     L"Unlock update sound"};
          update) {
        DeleteSoundForUpdate(sound);
      }
    }
    sound->SoundLock.unlock();
  }
  sound->SoundLock.LetGo();
  return true;
}

int CSoundSystem::FadeStepMsOf(const CSound* sound, int stepMs) {
  if (sound->FadeIn == 1) stepMs = std::min(stepMs, StepMsFor(sound->FadeInTime));
  if (sound->FadeOut == 1) stepMs = std::min(stepMs, StepMsFor(sound->FadeOutTime));
  return stepMs;
}

void CSoundSystem::NoteFadeStarted(const CSound* sound) {
  const int before =
      FadesRunning.load(std::memory_order_relaxed) ? FadeStepMs.load(std::memory_order_relaxed) : kFadeStepMs;
  FadeStepMs.store(FadeStepMsOf(sound, before), std::memory_order_relaxed);
  FadesRunning.store(true, std::memory_order_release);
  detail::Clock().Wake();
}

int detail::CPassSeam::FadeStepDueMs(const CSoundSystem& system) {
  return system.FadesRunning.load(std::memory_order_acquire) ? system.FadeStepMs.load(std::memory_order_relaxed) : 0;
}

void detail::CPassSeam::StepFadeGains(CSoundSystem& system) {
  // A busy lock skips the step rather than keep a game thread waiting: the
  // next one comes a step later.
  std::vector<CSound*> fading;
  {
    // The source lock as well, under which a freeze or a pause moves a fade.
    detail::CSystemLock update(&system, detail::CSystemLock::Which::Update, 0, L"Unlock update sound");
    if (!update) return;
    detail::CSystemLock source(&system, detail::CSystemLock::Which::Source, 0, L"Unlock source");
    if (!source) return;
    int stepMs = kFadeStepMs;
    for (CSound* sound : system.UpdateSounds) {
      if (sound == nullptr || (sound->FadeIn != 1 && sound->FadeOut != 1)) continue;
      stepMs = CSoundSystem::FadeStepMsOf(sound, stepMs);
      sound->SoundLock.Hold();
      fading.push_back(sound);
    }
    // Written under the update lock, as a fade's start writes them, so a
    // fade that starts now is not missed.
    system.FadeStepMs.store(stepMs, std::memory_order_relaxed);
    if (fading.empty()) system.FadesRunning.store(false, std::memory_order_release);
  }
  // In the lock order, each sound's own lock first: a sound a game thread
  // holds is stepped next time.
  for (CSound* sound : fading) {
    if (sound->SoundLock.try_lock()) {
      {
        detail::CSystemLock update(&system, detail::CSystemLock::Which::Update, 0, L"Unlock update sound");
        detail::CSystemLock source(&system, detail::CSystemLock::Which::Source, 0, L"Unlock source");
        // Stopped or released since the list was read: nothing to step.
        if (update && source && system.IsDeviceLost() == 0 && sound->SoundSystem == &system &&
            (sound->FadeIn == 1 || sound->FadeOut == 1)) {
          sound->StepFadeGain();
        }
      }
      sound->SoundLock.unlock();
    }
    sound->SoundLock.LetGo();
  }
}

bool CSoundSystem::WaitForPass(std::chrono::steady_clock::time_point passAt) {
  // The clock is asked anew each time: a test may put another in use.
  for (auto now = detail::Clock().Now(); now < passAt && StopThread.load(std::memory_order_acquire) == 0;
       now = detail::Clock().Now()) {
    // Nothing to step: asleep until the pass, or until a fade starts.
    const bool fading = FadesRunning.load(std::memory_order_acquire);
    const auto until =
        fading ? std::min(passAt, now + std::chrono::milliseconds(FadeStepMs.load(std::memory_order_relaxed))) : passAt;
    if (!detail::Clock().SleepUntil(until, StopThread)) return false;
    // The pass sets its own gains.
    if (FadesRunning.load(std::memory_order_acquire) && detail::Clock().Now() < passAt) {
      detail::CPassSeam::StepFadeGains(*this);
    }
  }
  return true;
}

void CSoundSystem::UpdateThreadProc() {
  olmplatform::PinToFirstProcessor();
  BindChosenProcessors();
  if (StopThread.load(std::memory_order_acquire) != 0) return;
  // A pass follows every wait, the one a teardown cuts short too: the end
  // notices of plays stopped just before still run.
  while (WaitForPass(detail::Clock().Now() + kUpdatePeriod) && UpdateActiveSound() != 0 &&
         StopThread.load(std::memory_order_acquire) == 0) {
  }
}

int CSoundSystem::SetUpdateThreadProcessors(const int* processors, int count) {
  if (processors == nullptr || count < 1) {
    OLM_ERROR(L"Update thread processors refused: none given.");
    return 0;
  }
  std::vector<int> chosen(processors, processors + count);
  bool bound = true;
  {
    detail::CListLock lock(*this);
    // Without a thread yet, only the range can be checked; the thread binds
    // itself when it starts.
    bound = ThreadUpdateSound.joinable()
                ? olmplatform::BindToProcessors(ThreadUpdateSound.native_handle(), chosen.data(), count)
                : std::all_of(chosen.begin(), chosen.end(), [](int cpu) { return cpu >= 0 && cpu < kMaxProcessors; });
    if (bound) UpdateProcessors = chosen;
  }
  if (!bound) {
    OLM_ERROR(L"Update thread processors %s refused: not all are processors it may run on.",
              ProcessorList(chosen).c_str());
  }
  return bound ? 1 : 0;
}

void CSoundSystem::BindChosenProcessors() {
  std::vector<int> refused;
  {
    detail::CListLock lock(*this);
    if (UpdateProcessors.empty() ||
        olmplatform::BindToProcessors(UpdateProcessors.data(), static_cast<int>(UpdateProcessors.size()))) {
      return;
    }
    refused.swap(UpdateProcessors);
  }
  OLM_ERROR(L"Update thread processors %s refused: not all are processors it may run on.",
            ProcessorList(refused).c_str());
}

}  // namespace olmsound
