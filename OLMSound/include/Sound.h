#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "OLMSoundExport.h"
#include "SoundTypes.h"
#include "Timer.h"

namespace olmsound {

class CSoundSystem;
class CSoundBufferStream;
namespace detail {
class CPlayLocks;
struct CPassSeam;
struct SVoiceState;

// A sound's own lock: a plain mutex, never taken twice by one thread.
// Members that run under it call each other through their *Held variants,
// which expect it held. The update pass first tries each sound's lock and
// then waits up to 300 ms for the sounds another thread held: a game
// thread's unlock wakes it, so a thread that polls the sound without a
// pause still lets it in between two calls, and a load that holds the
// sound for a second only puts its step off to the next pass.
//
// Beside it, what keeps the sound's address in use on the library's own
// threads once its lock is given back: the passes and start steps that
// copied it from a list (holds), and its end notices being run. Both are
// counts under a lock of their own, which nothing is taken under; the
// destructor waits on them, woken when they reach none.
class CSoundMutex {
 public:
  void lock() { Mutex.lock(); }
  bool try_lock() { return Mutex.try_lock(); }
  void unlock() {
    // Held across the unlock so that a pass between its try and its wait
    // cannot miss this wake.
    std::lock_guard<std::mutex> wake(WakeLock);
    Mutex.unlock();
    Freed.notify_all();
  }
  // The update pass's take: false when another thread still holds the lock
  // after limit.
  bool LockWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> wake(WakeLock);
    return Freed.wait_for(wake, limit, [this] { return Mutex.try_lock(); });
  }

  void Hold() { Count(Holds, 1); }
  // The last touch of the sound by the thread that held it.
  void LetGo() { Count(Holds, -1); }
  void NoticeBegins() { Count(Notices, 1); }
  // The last touch of the sound by the notice's thread.
  void NoticeEnds() { Count(Notices, -1); }
  void WaitForNotices() { WaitForNone(Notices); }
  void WaitForLetGo() { WaitForNone(Holds); }

 private:
  void Count(int& count, int by) {
    std::lock_guard<std::mutex> wake(WakeLock);
    count += by;
    if (count == 0) Freed.notify_all();
  }
  void WaitForNone(const int& count) {
    std::unique_lock<std::mutex> wake(WakeLock);
    Freed.wait(wake, [&count] { return count == 0; });
  }

  std::mutex Mutex;
  // Guards the wait for Freed and the counts; nothing is taken under it
  // but a try of Mutex.
  std::mutex WakeLock;
  std::condition_variable Freed;
  int Holds = 0;
  int Notices = 0;
};

}  // namespace detail

// One playable sound. The game owns it; CSoundSystem::LoadSound binds it to
// a file. The pool and the update list know a sound by its address, so a
// CSound is neither copied nor moved. Release it before its system; one
// still bound when the system tears down is unbound then, as by Release,
// and reads as not loaded afterwards.
//
// Threads: every member but the destructor and Update may be called from
// any game thread and from an end notice (SetOnEnd), also while other
// threads call this sound, Release and a load into it included. Calls on
// one sound take turns; a call waits for:
//   - another thread's call on this sound, as long as that call takes;
//   - a load into this sound, for the rest of it: up to the file's whole
//     decode (a 60 s Ogg: 20 to 50 ms here, 120 ms on one processor). A
//     thread that loads into the sound back to back can keep a caller
//     waiting for several loads;
//   - the update thread serving this sound: a few OpenAL calls, or a
//     stream's refill of up to three blocks (about 3 ms each);
//   - this stream's start under way, while the library opens its file and
//     decodes its first blocks (milliseconds), not during its 20 ms settle.
// Beyond that a call waits only for other threads' OpenAL calls, on any
// sound or the system: microseconds (the longest measured, 1.4 ms, on a
// quiet machine with 128 streams refilling; 0.05 ms while a lost device
// came back with 24 minutes of whole Ogg). While a lost device comes back
// with streams paused or frozen, it can wait one block's decode per such
// stream (about 3 ms each). No call waits for another sound's decode. A
// member whose note says no more waits only so; bench/RESULTS.md has the
// figures, docs/ARCHITECTURE.md how it works inside.
class OLMSOUND_API CSound {
  friend class CSoundSystem;
  friend struct detail::CPassSeam;  // the fade steps between passes

 public:
  // volumeGroup: index into the system's group volumes (clamped at load);
  // is3D: non-zero for a positional sound, else it plays at the listener.
  explicit CSound(int volumeGroup = 0, int is3D = 0);
  // Releases the sound, then waits for its end notice running on another
  // thread to return, for a pass under way to pass the sound by (the rest
  // of one pass: about 3 ms for each stream block it refills first), and
  // for a start of this stream still queued (its 20 ms settle, longer while
  // other starts' steps run). Never in an end notice, nor while another
  // thread uses the sound.
  ~CSound();
  CSound(const CSound&) = delete;
  CSound& operator=(const CSound&) = delete;

  // Stops and unbinds the sound (its source, buffer reference and stream go
  // back to the system), stops its one-shots, drops an end notice not yet
  // run, and resets volume, loop, position, velocity, priority, pitch and
  // the start position SetPlayPosition left. Always 1.
  int Release();
  // 1 while bound to a file by LoadSound. Waits for other calls on this
  // sound only, never for OpenAL.
  int IsInit();
  // SOURCE_PLAYING, SOURCE_PAUSED, SOURCE_STOPPED (also a loaded sound with
  // no voice), SOURCE_INITIAL, SOURCE_STOPPING (fading out towards stop) or
  // SOURCE_NOT_LOADED; while the device is lost, what the sound will do once
  // it is back. While a stream's start is under way (see Play) it reads
  // SOURCE_PLAYING, SOURCE_PAUSED after a Pause meanwhile or while frozen,
  // SOURCE_STOPPED once the device is lost.
  ESource_State IsState();
  // The stored settings, as they stand. They wait for other calls on this
  // sound only, never for OpenAL; IsLoop never waits.
  int IsLoop();
  float GetVolume();
  void GetPosition(float* xyz);
  void GetVelocity(float* xyz);
  float GetMaxDistance();
  float GetReferenceDistance();
  // The whole-file buffer's path; empty for a streamed or unbound sound. The
  // text lives while the sound stays bound to that file: copy it before
  // releasing or reloading the sound. As the getters above.
  const wchar_t* GetFileName();
  // The same path as UTF-8, living as long. As GetFileName.
  const char* GetFileNameUtf8();

  // While the system is frozen, the settings below are kept as at any time,
  // and a sound the freeze paused gets them at once, as a playing one would,
  // so that the thaw resumes it with them.
  //
  // The priority the sound asks for a voice with; a larger number is less
  // important (10000 by default).
  void SetPrioritet(int prioritet);
  // Repeat at the end (a stream by rewinding).
  void SetLoop(int loop);
  // The sound's own volume, clamped to 0..1; applied at once unless a fade
  // runs (the fade's next step uses it). 1 done, 0 failed (reported); a NaN
  // is refused with a report and 0, the volume kept.
  int SetVolume(float volume);
  // Position and velocity of a positional sound; stored on any sound, sent
  // at once to a playing one (a non-positional sound stays at the listener).
  int SetPosition(float* xyz);
  int SetVelocity(float* xyz);
  // Distances for a playing positional sound's source.
  int SetMaxDistance(float distance);
  int SetReferenceDistance(float distance);
  // Pauses a playing sound (not one fading out); Play resumes it where it
  // stood, a fade-in from the gain it reached. A stream whose start is
  // under way ends its start paused, at its beginning. 1 done, 0 failed.
  int Pause();

  // Starts, resumes or restarts the sound with a fade-in of fadeTime seconds
  // (0: at full gain at once); a playing sound only takes the new priority.
  // A fade's gain moves every 20 ms, a fade under a second's every fiftieth
  // of its length (down to 5 ms).
  // The sound gets a voice from the pool: its own, a stopped one, a new one,
  // or one taken from a less important sound. 1 when it plays or there was
  // nothing to do (frozen system, group out of range), 0 on failure
  // (reported: not loaded, "Sound device lost.", no voice found). While the
  // system's IsDeviceLost reads 1 (also while a lost device's buffers are
  // being made again) a play refuses with "Sound device lost." at once.
  //
  // A stream starting from its beginning (or SetPlayPosition's place)
  // answers 1 once it has its voice, without waiting for its file: the
  // library's start worker then opens the file, decodes up to three blocks
  // and queues them, waits 20 ms for them to reach the device, and plays,
  // so the sound is heard as soon as when Play itself did all that. To the
  // game the stream plays from the moment Play answered: IsState reads
  // SOURCE_PLAYING; a second Play or PlayLoop only takes the new priority
  // (and undoes a Pause meanwhile); Pause makes the start end paused, for
  // Play to resume; Stop, whatever its fade, ends the start at once, since
  // nothing of it has been heard; SetPlayPosition makes it start from the
  // new place; Release, or a load into the sound, drops it. Play itself
  // answers in a few OpenAL calls (measured: 0.13 to 0.31 ms at the 99th
  // percentile); calls on this sound wait while the file opens and decodes
  // (milliseconds), not during the 20 ms; other sounds' never. A start that
  // fails then (the file does not open: "Go to begin file."; no samples:
  // "No sound data. File %s."; the device lost meanwhile: "Sound device
  // lost.") reports as a failed Play did, gives its voice back to the pool
  // and ends the play: IsState reads SOURCE_STOPPED and the end notice
  // runs. WaitForStart tells how a start went.
  int Play(float fadeTime);
  int Play(int prioritet, float fadeTime);
  // As Play, repeating until stopped. Does nothing while frozen.
  int PlayLoop(float fadeTime);
  int PlayLoop(int prioritet, float fadeTime);
  // Waits until a stream's start that Play or PlayLoop left under way is
  // over, for a caller that must know how it went: 1 when the stream plays
  // (or ended paused, stopped, or no start was under way), 0 when the
  // start failed (reported as it failed). A whole sound: 1 at once. Blocks
  // for the start's open, decode and settle (a few tens of milliseconds),
  // longer while starts queued before it run.
  int WaitForStart();
  // Stops at once (fadeTime 0, a paused sound, or a stream whose start is
  // under way) or fades out over fadeTime seconds, silent at its end and
  // stopped by the update pass after it; clears the loop flag. 1 done or
  // nothing to do, 0 on failure.
  int Stop(float fadeTime);
  // The update thread's, never a game's: one step of fades and stream
  // refills; 1 to stay on the update list, 0 to leave it. Returns 1 at once
  // while another thread is inside a call on this sound; else it takes a
  // few OpenAL calls, or a refill's decode of up to three blocks.
  int Update();

  // Playback rate: 1 normal, 2 an octave up and twice as fast. Kept when the
  // sound gets another voice and for its one-shots; sent at once to its
  // sounding voices. A pitch of 0 or less, or not a number, is refused with
  // a report and 0.
  int SetPitch(float pitch);
  // The pitch as set (1 by default). As the getters above.
  float GetPitch() const;
  // The file's length in seconds, whole or streamed; 0 when not loaded. A
  // stream that has not opened its file yet opens it (reads its headers)
  // here; one whose file does not say its length (a cut Opus, a FLAC
  // counting no samples, or one holding more than it counts) is decoded to
  // its end once to find it, then kept: a long file can take a second, which
  // this sound's other calls and refills wait for, and no other sound.
  float GetLength() const;
  // Seconds from the start of the file while playing, paused or fading out;
  // 0 when stopped. A stream gives the place of what is heard, not of what
  // was decoded; a loop wraps to 0.
  float GetPlayPosition();
  // Moves the play to seconds from the start: at once when playing or
  // paused; a stopped sound starts there at its next Play. A stream seeks
  // its decoder and refills its blocks from there. A position past the end
  // (the end GetLength finds, first found as it finds it), negative or not a
  // number is refused with a report and 0; a playing stream plays on. A
  // stream whose start is under way starts from there instead. A playing or
  // paused stream decodes its first blocks from the new place during the
  // call (measured: 6 ms median, 11 ms longest), and finds its end first as
  // GetLength does; other sounds' calls do not wait for that.
  int SetPlayPosition(float seconds);
  // onEnd(sound, user) runs once each time a play ends by itself or by Stop
  // (after its fade): not on Release, not when a loop wraps. It runs on the
  // update thread within one pass of the end, holding up nothing of the
  // library, so it may call any member, Play of this sound included. Null
  // removes it. Release drops a notice not yet run; the destructor waits
  // for one running on another thread. A notice must not destroy a sound
  // or its system (the system's Release refuses there). While a notice
  // runs, the update thread's next pass waits for it: keep it short.
  void SetOnEnd(void (*onEnd)(CSound* sound, void* user), void* user);
  // Plays the whole-file buffer once more on a further voice from the pool,
  // at the sound's priority, group, position and pitch and at volume
  // (clamped to 0..1) times the group's, beside what the sound itself
  // plays; the voice goes back to the pool when the shot ends. At the cap
  // (SetMaxInstances) the oldest shot of this sound is cut. Nothing, and 1,
  // while frozen. A streamed or unloaded sound, or a NaN volume, is refused
  // with a report and 0.
  int PlayOneShot(float volume);
  // How many one-shots of this sound sound at once (8 by default); less
  // than 1 is refused with a report and 0. As the getters above.
  int SetMaxInstances(int count);

 protected:
  // Guards every member of this sound against the others (see Locks.h for
  // where it stands in the lock order).
  mutable detail::CSoundMutex SoundLock;

  int PlayNoStream(int prioritet, float fadeTime);
  int UpdateNoStream();
  int StopNoStream(float fadeTime);
  int PlayStream(int prioritet, float fadeTime);
  int UpdateStream();
  int StopStream(float fadeTime);

  CSoundSystem* SoundSystem;
  int BufferIndex;
  // The path of that whole buffer as the registry names it, copied when the
  // sound is bound, so that GetFileName and the reports read no registry.
  std::wstring BufferName;
  std::string BufferNameUtf8;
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
  // The play state (Engine/VoiceState.h), made with the sound and kept for
  // its whole life; guarded as each of its members says.
  std::unique_ptr<detail::SVoiceState> Voice;

 private:
  // What a stop does once its locks are held and the sound's state read.
  enum class EStopAction { Refused, Nothing, NoSource, AtOnce };
  // BeginPlay's answer when the play goes on.
  static constexpr int kPlayGoesOn = -1;

  // The *Held variants run the public members of the same name for a
  // caller that already holds the sound's own lock.
  int ReleaseHeld();
  int IsInitHeld() const;
  int PlayHeld(int prioritet, float fadeTime);
  int UpdateHeld();
  // Release's steps after the system's: the stream goes, the sound leaves
  // its system's bound sounds and its settings are reset. The sound's lock
  // is held; also the teardown's, for a sound the game did not release.
  void Unbind();
  // Messages name the stream's file for a streamed sound, else the buffer's.
  // Without the sound's own lock: the rebuild after a lost device names the
  // sounds it places while it holds the update and source locks, which a
  // game thread inside a call of this sound may be waiting for. What it
  // reads changes only while the sound has no voice, and its callers hold
  // the sound's lock or the source lock with a voice of the sound.
  const wchar_t* ReportName();
  // The sound's voice's gain (detail::VoiceGain) at the given fade stages.
  float Gain(float fadeIn = 1.0f, float fadeOut = 1.0f);
  // A one-shot's gain: its group's volume and its own, never a fade.
  float ShotGain(float shotVolume);
  // The fade stages as the last pass or catch-up left them: how far a
  // running fade-in has risen and how much of a fade-out is left (1 with
  // none; a fade-out past its end is silent).
  float FadeInStage() const;
  float FadeOutStage() const;
  // Whether the freeze holds the sound's source to resume it at the thaw,
  // which does so without a Play; the source lock is held.
  bool ResumedByThaw();
  // The one place a sound's priority changes while it may hold a voice: the
  // sound's and its record's together, so that the record gives way by the
  // priority the game last gave. The source lock is held.
  void HoldVoiceWith(int prioritet);
  // Places a positional sound at its own position, any other at the listener.
  void PlaceSource(unsigned int source);
  // Gives the source the sound's whole-file buffer; false (reported) when
  // the registry has none for it.
  bool AttachBuffer(unsigned int source);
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
  // Adds dt to a running fade-in, ending it at its length.
  void AdvanceFadeIn(float dt);
  // Adds the time since the last pass or start to the running fades, so
  // that they stand where the steps between passes have set the gain. The
  // source lock is held.
  void CatchUpFade();
  // Between two passes: sets the gain the running fade has reached by now,
  // changing nothing else. The update and source locks are held.
  void StepFadeGain();
  template <typename Apply>
  int SetOnPlayingSource(bool further, Apply apply, const wchar_t* message);
  void CloseStream();
  void EndStream(unsigned int source, int& result);
  void ReleaseHold();
  // Reads the stream's next block and remembers where it came from.
  E_RET_READB ReadBlock(unsigned int& buffer);
  // The last steps of a stream's play, both locks held: place, gain, play,
  // the fade-in, the update list and the hold.
  int StartStream(unsigned int source, ESource_State state, float fadeTime);
  // Once a step of a stream's start has both locks: the sound's voice in
  // source, or false (reported, the start failed) when the device was lost
  // or made again meanwhile, as a play begun then is refused, or when the
  // sound's source went.
  bool StartStillHolds(unsigned int& source);
  // Under both locks, after a stream's start failed: hands the sound's
  // record back to the pool.
  void GiveBackVoice();
  // The steps of a stream's start on a start worker, each under the
  // sound's lock: the open and the first blocks (kStartDecode), then, once
  // they had their settle, the play (kStartPlay). The next step to queue,
  // or 0 when the start is over (played, failed, or no longer this one's).
  static constexpr int kStartDecode = 1;
  static constexpr int kStartPlay = 2;
  int StepStart(unsigned long long ticket, int step);
  int DecodeStart();
  int FinishStart();
  // A start that does not go on (failed, or stopped): it is over, its
  // voice goes back to the pool, its stream is closed and its play has
  // ended (the end notice runs). Both locks held.
  void EndStart(bool failed = true);
  // A start asked to pause meanwhile ends paused where it begins.
  int StartStreamPaused(unsigned int source);
  // Starts the source silent and pauses it at once, as a device's return
  // does, so that it reads as paused, neither initial nor stopped; false
  // (reported) when OpenAL refuses.
  bool PauseSilently(unsigned int source);
  // Calls that meet a start under way: Play only takes the priority (and
  // undoes a Pause meanwhile), Stop ends it at once.
  int PlayDuringStart(int prioritet);
  int StopDuringStart();
  // SetPlayPosition during a start: the start decodes anew from frame.
  int RestartFrom(int64_t frame);
  // Whether the sound still holds source as its own voice; the source lock
  // is held.
  bool StillOwns(unsigned int source);
  // A stream's step once its refill is done, both locks held: the end of a
  // stream that ran out or failed, and a source run dry played again.
  int FinishRefill(unsigned int source, ESource_State state, bool endOfFile, bool failed);
  // Frames and rate of the bound file; false when it has none (reported).
  bool FileFrames(int64_t& frames, int& rate) const;
  void WaitForNotice() const;
  // A play has ended: its notice is queued for the update pass. The update
  // lock is held.
  void NoteEnd();
  // The shot's voice, once the caller holds both locks.
  int StartOneShot(float volume);
  // A playing or paused stream moved to another place: under both locks,
  // its source is stopped and emptied and its start ticket claims the
  // voice (false, reported, when OpenAL refuses); then, with no lock of
  // the system held, it decodes from frame, and takes the locks to queue
  // each block and to play (or pause) it once the first is queued.
  bool EmptyForSeek(unsigned int source);
  int SeekStream(unsigned int source, bool playing, bool resumeAtThaw, int64_t frame);

};

}  // namespace olmsound
