#pragma once

#include <atomic>

#include "OLMSoundExport.h"
#include "SoundTypes.h"
#include "Timer.h"

namespace olmsound {

class CSoundSystem;
class CSoundBufferStream;

// One playable sound. The game owns it; CSoundSystem::LoadSound binds it to
// a file. The pool and the update list know a sound by its address, so a
// CSound is neither copied nor moved; release it before its system.
//
// Threads: any game thread. Setters, IsState and Pause take the source lock;
// Play, PlayLoop and Stop take the update lock, then the source lock. Update
// is the update thread's.
class OLMSOUND_API CSound {
  friend class CSoundSystem;

 public:
  explicit CSound(int volumeGroup = 0, int is3D = 0);
  ~CSound();
  CSound(const CSound&) = delete;
  CSound& operator=(const CSound&) = delete;

  // Unbinds the sound and resets its settings. Always 1.
  int Release();
  int IsInit();
  ESource_State IsState();
  int IsLoop();
  float GetVolume();
  void GetPosition(float* xyz);
  void GetVelocity(float* xyz);
  float GetMaxDistance();
  float GetReferenceDistance();
  // The whole-file buffer's path; empty for a streamed or unbound sound.
  const wchar_t* GetFileName();

  void SetPrioritet(int prioritet);
  void SetLoop(int loop);
  int SetVolume(float volume);
  int SetPosition(float* xyz);
  int SetVelocity(float* xyz);
  int SetMaxDistance(float distance);
  int SetReferenceDistance(float distance);
  int Pause();

  // fadeTime: seconds of fade-in (play) or fade-out (stop); 0 for none.
  int Play(float fadeTime);
  int Play(int prioritet, float fadeTime);
  int PlayLoop(float fadeTime);
  int PlayLoop(int prioritet, float fadeTime);
  int Stop(float fadeTime);
  // Update thread: 1 to stay on the update list, 0 to leave it.
  int Update();

 protected:
  int PlayNoStream(int prioritet, float fadeTime);
  int UpdateNoStream();
  int StopNoStream(float fadeTime);
  int PlayStream(int prioritet, float fadeTime);
  int UpdateStream();
  int StopStream(float fadeTime);

  CSoundSystem* SoundSystem;
  int BufferIndex;
  CSoundBufferStream* BufferStream;
  int Prioritet;
  int VolumeGroup;
  std::atomic<int> Loop;  // cleared by Stop before any lock is taken
  int Is3D;
  float Volume;
  float MaxDistance;
  float ReferenceDistance;
  float Position[3];
  float Velocity[3];
  int FadeOut;
  float FadeOutElapsed;
  float FadeOutTime;
  int FadeIn;
  float FadeInElapsed;
  float FadeInTime;
  CTimer Timer;

 private:
  // Messages name the stream's file for a streamed sound, else the buffer's.
  const wchar_t* ReportName();
  // The group's volume times the sound's own: the gain with no fade running.
  float FullGain();
  // Places a positional sound at its own position, any other at the listener.
  void PlaceSource(unsigned int source);
  // The start both play paths share: checks, both locks, the source. Returns
  // false when play is already decided (result set, locks released).
  bool BeginPlay(int prioritet, ESource_State& state, unsigned int& source, int& result);
  // Releases the source lock, then the update lock; returns result.
  int EndPlay(int result);
  // The starting gain and fade-in flags both play paths share.
  void StartGainAndFade(unsigned int source, ESource_State state, float fadeTime);
  void StartFadeOut(float fadeTime);
  // Releases the source lock taken by a setter, reporting a failure.
  void UnlockForSetter();
  template <typename Apply>
  int SetOnPlayingSource(bool further, Apply apply, const wchar_t* message);
  void EndStream(unsigned int source, int& result);
  void ReleaseHold();
};

}  // namespace olmsound
