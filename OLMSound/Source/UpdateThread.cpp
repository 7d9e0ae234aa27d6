// The update list and the thread that walks it every 200 ms, refilling
// streams and stepping fades.
#include <algorithm>

#include "Locks.h"
#include "Report.h"
#include "Sound.h"
#include "SoundSystem.h"
#include "olmplatform/Thread.h"

namespace olmsound {

namespace {

constexpr unsigned long kUpdatePeriodMs = 200;
// A pass gives way to a game thread that holds the update lock this long.
constexpr unsigned long kUpdateLockTimeoutMs = 300;
// A pass waits this long for a sound another thread holds (a load can hold
// it for a second), then serves it next time.
constexpr unsigned long kSoundLockWaitMs = 300;

// The system whose end notices this thread is running, if any.
thread_local const CSoundSystem* t_NoticesOf = nullptr;

}  // namespace

bool CSoundSystem::InEndNotice() { return t_NoticesOf != nullptr; }

bool CSoundSystem::InOwnEndNotice() const { return t_NoticesOf == this; }

void CSoundSystem::RunEndNotices(std::vector<SEndNotice>& notices) {
  t_NoticesOf = this;
  for (const SEndNotice& notice : notices) {
    notice.OnEnd(notice.Sound, notice.User);
    notice.Sound->NoticeRunning.fetch_sub(1, std::memory_order_acq_rel);
  }
  t_NoticesOf = nullptr;
}

int CSoundSystem::AddSoundForUpdate(CSound* sound) {
  if (InitDone == 0 || sound == nullptr) return 0;
  if (std::find(UpdateSounds.begin(), UpdateSounds.end(), sound) == UpdateSounds.end()) UpdateSounds.push_back(sound);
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
      for (CSound* sound : listed) sound->PassHolds.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Each sound's own lock comes before the update lock, so the pass takes it
  // with the update lock given back: first the sounds no other thread holds,
  // then, waiting ahead of the game threads, the others.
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
    for (const SEndNotice& notice : notices) notice.Sound->NoticeRunning.fetch_add(1, std::memory_order_acq_rel);
  }
  RunEndNotices(notices);
  return 1;
}

bool CSoundSystem::UpdateListed(CSound* sound, bool wait) {
  const bool held = wait ? sound->SoundLock.LockForPass(kSoundLockWaitMs) : sound->SoundLock.try_lock();
  if (!held && !wait) return false;
  if (held) {
    // The sound's step takes the update and source locks only for its
    // OpenAL calls and list changes, never across a decode, so the game
    // threads' calls on other sounds get in between; it leaves alone a
    // sound stopped or released since the copy was made, and nothing else
    // changes whether this sound is listed while its own lock is held.
    if (sound->Update() == 0) {
      if (detail::CSystemLock update{this, detail::CSystemLock::Which::Update, kUpdateLockTimeoutMs,
                                     L"Unlock update sound"};
          update) {
        DeleteSoundForUpdate(sound);
      }
    }
    sound->SoundLock.unlock();
  }
  // The last touch of the sound: its destructor may go on from here.
  sound->PassHolds.fetch_sub(1, std::memory_order_release);
  return true;
}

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

}  // namespace olmsound
