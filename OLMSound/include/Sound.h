#pragma once

#include <atomic>
#include <mutex>

#include "OLMSoundExport.h"
#include "SoundTypes.h"
#include "Timer.h"

namespace olmsound {

class CSoundSystem;
class CSoundBufferStream;
namespace detail {
class CPlayLocks;
}

// One playable sound. The game owns it; CSoundSystem::LoadSound binds it to
// a file. The pool and the update list know a sound by its address, so a
// CSound is neither copied nor moved; release it before its system.
//
// Threads: every member may be called from any game thread, also while
// other threads call other members of the same sound, Release and a load
// into it included. Each takes the sound's own lock first, so calls on one
// sound run one at a time, and a call waits while another thread plays,
// stops or loads this sound. Setters, IsState and Pause then take the source
// lock; Play, PlayLoop and Stop the update lock, then the source lock; each
// waits without limit (see CSoundSystem for how long the system's locks are
// held). Destroying a sound while another thread still uses it is the
// caller's fault. Update is the update thread's.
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
  // priority. Always 1. Takes the sound's lock, the update lock, then the
  // source lock.
  int Release();
  // 1 while bound to a file by LoadSound. The sound's lock only.
  int IsInit();
  // SOURCE_PLAYING, SOURCE_PAUSED, SOURCE_STOPPED (also a loaded sound with
  // no voice), SOURCE_INITIAL, SOURCE_STOPPING (fading out towards stop) or
  // SOURCE_NOT_LOADED. Takes the source lock.
  ESource_State IsState();
  // The stored settings, as they stand. The sound's lock only (IsLoop: no
  // lock at all).
  int IsLoop();
  float GetVolume();
  void GetPosition(float* xyz);
  void GetVelocity(float* xyz);
  float GetMaxDistance();
  float GetReferenceDistance();
  // The whole-file buffer's path; empty for a streamed or unbound sound. The
  // text lives while the sound stays bound to that file: copy it before
  // releasing or reloading the sound. The sound's lock, then the registry
  // lock.
  const wchar_t* GetFileName();
  // The same path as UTF-8, living as long. As GetFileName.
  const char* GetFileNameUtf8();

  // The priority the sound asks for a voice with; a larger number is less
  // important (10000 by default). Ignored while the system is frozen and
  // the sound's group freezes with it (CSoundSystem::SetGroupFreezable).
  void SetPrioritet(int prioritet);
  // Repeat at the end (a stream by rewinding). Ignored while frozen, as
  // SetPrioritet.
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
  // the update list, 0 to leave it. It only tries the sound's lock and
  // returns 1 at once when another thread holds it; it then takes the
  // source lock with a 300 ms limit.
  int Update();

 protected:
  // Guards every member of this sound against the others (see Locks.h for
  // where it stands in the lock order). Recursive, since members call each
  // other; the update thread only tries it, and passes over a sound whose
  // lock is held.
  std::recursive_mutex SoundLock;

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
  // What a stop does once its locks are held and the sound's state read.
  enum class EStopAction { Refused, Nothing, NoSource, AtOnce };
  // BeginPlay's answer when the play goes on.
  static constexpr int kPlayGoesOn = -1;

  // Messages name the stream's file for a streamed sound, else the buffer's.
  const wchar_t* ReportName();
  // The group's volume times the sound's own: the gain with no fade running.
  float FullGain();
  // Places a positional sound at its own position, any other at the listener.
  void PlaceSource(unsigned int source);
  // The start both play paths share: checks, both locks (held by locks
  // until the caller returns), the source. kPlayGoesOn with state and
  // source set, or the play's result when it is already decided.
  int BeginPlay(detail::CPlayLocks& locks, int prioritet, ESource_State& state, unsigned int& source);
  // The start both stop paths share: both locks, the state, the source,
  // and the fade-out when one starts; result is the stop's so far.
  EStopAction BeginStop(detail::CPlayLocks& locks, float fadeTime, unsigned int& source, int& result);
  // The starting gain and fade-in flags both play paths share.
  void StartGainAndFade(unsigned int source, ESource_State state, float fadeTime);
  void SetFadeInFlags(ESource_State state, float fadeTime);
  void StartFadeOut(float fadeTime);
  // One step of the running fade; true when a fade-out has just ended.
  bool StepFades(unsigned int source, float dt);
  template <typename Apply>
  int SetOnPlayingSource(bool further, Apply apply, const wchar_t* message);
  void CloseStream();
  void EndStream(unsigned int source, int& result);
  void ReleaseHold();

};

}  // namespace olmsound
