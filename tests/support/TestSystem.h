#pragma once
// A CSoundSystem whose protected members tests may call and read: the locks,
// the update list, the pool and the registry are what the tests observe;
// and the stream starts, through the library's pass seam.

#include <OLMSound.h>

namespace olmtest {

class TestSystem : public olmsound::CSoundSystem {
 public:
  using CSoundSystem::AddSoundForUpdate;
  using CSoundSystem::CountInit;
  using CSoundSystem::CountOpenStream;
  using CSoundSystem::CreateSource;
  using CSoundSystem::DeleteSoundBuffer;
  using CSoundSystem::DeleteSoundForUpdate;
  using CSoundSystem::FindFile;
  using CSoundSystem::FindSoundBuffer;
  using CSoundSystem::GetFileName;
  using CSoundSystem::GetSoundBufferAL;
  using CSoundSystem::GetSource;
  using CSoundSystem::GetSourceState;
  using CSoundSystem::InitDone;
  using CSoundSystem::LockSource;
  using CSoundSystem::LockUpdateSound;
  using CSoundSystem::MutexUpdateSound;
  using CSoundSystem::Pathes;
  using CSoundSystem::SoundBuffers;
  using CSoundSystem::Sources;
  using CSoundSystem::UnlockSource;
  using CSoundSystem::UnlockUpdateSound;
  using CSoundSystem::UpdateSounds;
  using CSoundSystem::Volumes;
  using CSoundSystem::AddSoundBuffer;
  using CSoundSystem::FreeBufferIDs;
  using CSoundSystem::UsedBufferIDs;

  // How many stream starts may run at once; one lets a test hold a start
  // and keep those queued behind it waiting. Before the first Play of a
  // stream only.
  void LimitStartWorkers(int count);
  // Waits until every stream start queued has its blocks and waits for its
  // settle on the library's clock.
  void WaitForSettlingStarts();
};

}  // namespace olmtest
