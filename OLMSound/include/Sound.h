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
  // volumeGroup: index into the system's group volumes (clamped at load);
  // is3D: non-zero for a positional sound, else it plays at the listener.
  explicit CSound(int volumeGroup = 0, int is3D = 0);
  // Releases the sound.
  ~CSound();
  CSound(const CSound&) = delete;
  CSound& operator=(const CSound&) = delete;

  // Stops and unbinds the sound (its source, buffer reference and stream go
  // back to the system) and resets volume, loop, position, velocity and
  // priority. Always 1. Takes the update lock, then the source lock.
  int Release();
  // 1 while bound to a file by LoadSound. No lock.
  int IsInit();
  // SOURCE_PLAYING, SOURCE_PAUSED, SOURCE_STOPPED (also a loaded sound with
  // no voice), SOURCE_INITIAL, SOURCE_STOPPING (fading out towards stop) or
  // SOURCE_NOT_LOADED. Takes the source lock.
  ESource_State IsState();
  // The stored settings, as they stand. No lock.
  int IsLoop();
  float GetVolume();
  void GetPosition(float* xyz);
  void GetVelocity(float* xyz);
  float GetMaxDistance();
  float GetReferenceDistance();
  // The whole-file buffer's path; empty for a streamed or unbound sound.
  const wchar_t* GetFileName();

  // The priority the sound asks for a voice with; a larger number is less
  // important (10000 by default). Ignored while the system is frozen.
  void SetPrioritet(int prioritet);
  // Repeat at the end (a stream by rewinding). Ignored while frozen.
  void SetLoop(int loop);
  // The sound's own volume, clamped to 0..1; applied at once unless a fade
  // runs (the fade's next step uses it). 1 done, 0 failed (reported).
  int SetVolume(float volume);
  // Position and velocity of a positional sound; stored on any sound, sent
  // at once to a playing one (a non-positional sound stays at the listener).
  int SetPosition(float* xyz);
  int SetVelocity(float* xyz);
  // Distances for a playing positional sound's source.
  int SetMaxDistance(float distance);
  int SetReferenceDistance(float distance);
  // Pauses a playing sound (not one fading out); Play resumes it where it
  // stood. 1 done, 0 failed. The setters and Pause take the source lock.
  int Pause();

  // Starts, resumes or restarts the sound with a fade-in of fadeTime seconds
  // (0: at full gain at once); a playing sound only takes the new priority.
  // The sound gets a voice from the pool: its own, a stopped one, a new one,
  // or one taken from a less important sound. 1 when it plays or there was
  // nothing to do (frozen system, group out of range), 0 on failure
  // (reported). Take the update lock, then the source lock.
  int Play(float fadeTime);
  int Play(int prioritet, float fadeTime);
  // As Play, repeating until stopped. Does nothing while frozen.
  int PlayLoop(float fadeTime);
  int PlayLoop(int prioritet, float fadeTime);
  // Stops at once (fadeTime 0, or a paused sound) or fades out over fadeTime
  // seconds; clears the loop flag. 1 done or nothing to do, 0 on failure.
  int Stop(float fadeTime);
  // Update thread only: one step of fades and stream refills; 1 to stay on
  // the update list, 0 to leave it.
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
  std::atomic<int> Prioritet;  // SetPrioritet stores it before any lock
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
