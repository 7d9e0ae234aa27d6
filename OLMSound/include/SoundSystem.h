#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <AL/alc.h>

#include "OLMSoundExport.h"
#include "SoundTypes.h"

namespace olmsound {

class CListener;
class CSoundBuffer;
namespace detail {
class CListLock;
class CSystemMutex;
class CSystemLock;
struct CPassSeam;
struct SRemadeBuffer;
}  // namespace detail

// The one object through which a game uses the library: device, context,
// listener, source pool, buffer registry, search folders, group volumes and
// the update thread that refills streams and advances fades.
//
// Threads: Init, Release and the destructor from the game's main thread (or
// any one game thread), not while other calls run: releasing the system
// while another thread still calls into it, or uses a sound of it, is not
// allowed. Every other member may be called from any game thread and from
// an end notice, at any time. Unless its note says more, a call waits only
// for other threads' OpenAL calls: microseconds (the longest measured, 1.4
// ms, on a quiet machine with 128 streams refilling; 0.05 ms while a lost
// device came back with 24 minutes of whole Ogg; while it comes back with
// streams paused or frozen, one block's decode per such stream, about 3 ms
// each). Beyond that it never waits for a decode, a file read, or a call
// on a sound. bench/RESULTS.md has the figures, docs/ARCHITECTURE.md how
// the threads work inside.
//
// One system is initialised in a process at a time: OpenAL's current
// context belongs to the whole process.
//
// A sound may outlive its system: the teardown unbinds every sound still
// bound, which then reads as not loaded.
class OLMSOUND_API CSoundSystem {
  friend class CSound;
  friend class CSoundBuffer;
  friend class CSoundBufferStream;
  friend class CALScope;
  friend class detail::CSystemLock;
  friend class detail::CListLock;
  // The update thread's work for a caller that runs it itself
  // (Source/Engine/PassSeam.h).
  friend struct detail::CPassSeam;

 public:
  CSoundSystem();
  // Tears everything down whatever the Init count, so that no thread keeps
  // running on a destroyed object; blocks as Release's teardown. Never from
  // an end notice: the update thread that runs it cannot be waited for.
  ~CSoundSystem();
  CSoundSystem(const CSoundSystem&) = delete;
  CSoundSystem& operator=(const CSoundSystem&) = delete;

  // Opens "Generic Software", makes the context current, then the listener
  // and the update thread; groups = max(n, 2). Nested calls count.
  // Returns 1 on success, 0 on failure (reported); refused while another
  // system of the process is initialised ("Another sound system is
  // initialised."), and from an end notice when it would tear down first
  // (as Release). Blocks while OpenAL opens the device and its sound server
  // answers.
  int Init(int n);
  // Counts one Init down; entered with the count at 0 it tears everything
  // down: it waits up to 1 s for the update thread, and for the end of its
  // current pass beyond that (a pass refilling many streams: about 3 ms a
  // block), for the streams starting now to finish their current step
  // (starts still queued are dropped), then up to 1 s for each other
  // thread's OpenAL calls to end, and last for the jobs queued on the
  // library's loader thread (other threads' file opens) to end. Sounds the game did not release are
  // unbound, each once no call on it runs, as by their Release but for the
  // reports of the buffers they held.
  // 1; 0 when a teardown is asked for from an end notice of this system,
  // which runs on the update thread the teardown would wait for: refused
  // with "Release refused: called from an end notice.", and the system
  // goes on.
  int Release();

  // The name of the device Init opened (UTF-8); empty before Init.
  std::string GetDeviceName();
  // The names of the output devices OpenAL offers (UTF-8), for a player to
  // choose from through OLMSOUND_DEVICE. Any thread, even with no system;
  // waits only for OpenAL's own answer.
  static std::vector<std::string> ListOutputDevices();
  // 1 from the update pass that noticed the device lost (unplugged, the
  // sound server gone) until the update thread has opened a device again
  // and made every whole sound's buffer again on it, else 0. While lost,
  // Play and PlayLoop refuse with "Sound device lost." and IsState says what
  // each sound will do once sound is back. So no sound plays while its
  // buffer is being made again, nor from another sound's: they all come
  // back together, each with its own buffer, when the last one is made
  // (the decodes take about 0.08 s per minute of whole Ogg loaded here: 2 s
  // with 24 minutes). The other calls on sounds, and loads, go on meanwhile
  // as during the loss, without waiting for those decodes (on an OpenAL
  // without thread-local contexts they wait for all of them). Any thread;
  // never blocks.
  int IsDeviceLost();

  // One pass over the update list; the library's update thread calls it
  // every 200 ms, and a game thread need not. Each listed sound gets its
  // step (a few OpenAL calls, a stream's refill about 3 ms a block); sounds
  // no call is using go first, and for each of the others it waits up to
  // 300 ms for the call on it to end, so a sound polled without a pause is
  // still served, and one busy longer (a load into it) is served next pass.
  // The end notices of the plays that ended run last, on the calling
  // thread. Always 1. Between passes, while a sound fades, the update thread
  // also sets each fading sound's gain every 20 ms, passing over a sound a
  // call is using; a game's call waits for no more than one such sound's
  // few OpenAL calls.
  int UpdateActiveSound();

  // The processors the update thread may run on. By default it binds itself
  // to the first processor the thread that called Init may use; a game that
  // keeps that one busy names others here (processor numbers as Linux
  // counts them, `count` of them). Takes effect at once while the thread
  // runs, else when Init starts it, and holds until the next call, across
  // Release and Init. 1 when bound (or kept for Init); 0 when refused (no
  // processor given, or one the thread may not run on: out of range, not
  // present, outside the game's cpuset), reported, and the thread keeps its
  // binding. Not during Init or Release; blocks for one system call.
  int SetUpdateThreadProcessors(const int* processors, int count);

  // Pauses every playing or not yet started sound until UnFrozen; while
  // frozen, sounds keep their settings and a paused sound asked to play
  // resumes at the thaw. Freezes do not nest. A few OpenAL calls for each
  // voice in use.
  void Frozen();
  // Resumes what the freeze paused and is still paused. As Frozen.
  void UnFrozen();
  // 1 while frozen. Any thread; never blocks.
  int IsFrozen();

  // Lets a group play on through Frozen (freezable 0), as a pause menu's
  // clicks must, or makes it freeze with the rest (1, the default). A group
  // that is not freezable is never paused by Frozen nor resumed by UnFrozen,
  // and its sounds start, change and stop during a freeze as at any time;
  // changed during a freeze, the group's sounds are paused or resumed at
  // once. 1 when set, 0 for a group out of range or before Init (reported).
  // As Frozen.
  int SetGroupFreezable(int group, int freezable);

  // The listener, which starts at the origin looking along -z with +y up.
  // A positional sound's position is a place in the world, which the
  // listener hears from where it stands; a sound that is not positional
  // stays at the listener wherever it goes. A value that is not finite is
  // refused, as is an orientation whose two directions are zero or
  // parallel: reported, 0, nothing changes. 1 when set; 0 before Init, with
  // no report. Kept when a lost device comes back. A call that moves the
  // listener off its first pose, or back to it, makes one OpenAL call for
  // each positional voice.
  int SetListenerPosition(float x, float y, float z);
  int SetListenerVelocity(float x, float y, float z);
  int SetListenerOrientation(float atX, float atY, float atZ, float upX, float upY, float upZ);
  // The listener as last set; the defaults before Init. As the setters.
  void GetListenerPosition(float& x, float& y, float& z);
  void GetListenerVelocity(float& x, float& y, float& z);
  void GetListenerOrientation(float& atX, float& atY, float& atZ, float& upX, float& upY, float& upZ);

  // The lowest level of report (EReportLevel: REPORT_INFO, the default,
  // REPORT_WARNING, REPORT_ERROR or REPORT_NONE) that reaches the debugger
  // output and the log, the host's entries through AddDebugSound* and
  // g_DebugSystemSound included; g_ErrorSound is filled by every report
  // whatever the level. It belongs to the process, not to one system, and
  // may be set before Init. An Init that starts the system sets it, before
  // its first report, from OLMSOUND_REPORT_LEVEL when that is "info",
  // "warning", "error" or "none" (another value is reported at warning level
  // and ignored). Release's trace ("Beg", "ref = N", "Thread", "End") is
  // printed as errors but filtered as info. A level out of
  // range is reported and ignored. Any thread, even with no system; never
  // blocks, but a refusal waits for another thread's report to end.
  static void SetReportLevel(int level);

  // Master volume (the listener's gain), clamped to 0..1; a NaN is refused
  // with a report and the volume kept.
  void SetVolume(float volume);
  // A distance model (EDistanceModel: DISTANCE_INVERSE_CLAMPED and the
  // others, equal to OpenAL's AL_INVERSE_DISTANCE_CLAMPED and so on); 1 when
  // set or before Init, 0 when refused. As SetVolume.
  int SetDistanceModel(int model);

  // OpenAL calls for the host that report their own errors (the
  // implementation's text, then the function's name). Each waits for other
  // threads' OpenAL calls, so that it reads the error its own call raised
  // and no other thread's.
  void alGenSources(int n, unsigned int* sources);
  void alGenBuffers(int n, unsigned int* buffers);
  void alBufferData(unsigned int buffer, int format, const void* data, int size, int freq);
  void alSourceQueueBuffers(unsigned int source, int n, const unsigned int* buffers);
  void alGetSourcei(unsigned int source, int param, int* value);
  void alSourcef(unsigned int source, int param, float value);
  void alSourcePlay(unsigned int source);
  void alSourceUnqueueBuffers(unsigned int source, int n, unsigned int* buffers);
  void alDeleteBuffers(int n, const unsigned int* buffers);
  void alGetSourcef(unsigned int source, int param, float* value);
  void alSourcePause(unsigned int source);
  void alSourceStop(unsigned int source);

  // Volume of one sound group, clamped to 0..1, applied at once to every
  // source of the group, also while frozen: the paused ones resume with it
  // at the thaw. A sound that fades takes it at its fade's next step (20 ms
  // apart; at the latest the next pass, 200 ms, while other threads keep the
  // library busy), going on from where the fade stands. A NaN is refused
  // with a report and the volume kept. One OpenAL call for each voice of
  // the group.
  void SetVolume(int group, float volume);

  // Search folders, tried in order after the name itself. A relative folder
  // (also one that begins with a backslash) is joined to the current
  // directory; one with a colon or a leading '/' is kept. 1 on success, 0
  // when refused. Also while other threads load: a load under way keeps the
  // folders it read.
  int AddPath(const wchar_t* path);
  // The same for a UTF-8 folder. As AddPath. (A null name, which either
  // overload would take, goes to the wide one, as before they were two.)
  int AddPath(const char* path);
  int AddPath(std::nullptr_t) { return AddPath(static_cast<const wchar_t*>(nullptr)); }
  void ClearPathes();

  // Binds sound to the file name, found through the global file system if
  // set, else as given and then in each search folder in order. Streamed
  // when stream is set (every file but ".wav"; with streamAlways every file,
  // and a ".wav" is then refused), else decoded whole into a buffer shared
  // with every sound of the same file. Releases what the sound held first.
  // 1 on success, 0 on failure (reported).
  //
  // Any game thread or end notice, also into a sound other threads are
  // using: it waits for the calls on that sound under way, and the sound's
  // other calls wait for the rest of the load (see CSound). It blocks for
  // the file's read and, for a whole sound, its decode: a 60 s Ogg takes 20
  // to 50 ms here (120 ms on one processor). It also waits while the host's
  // file system answers other threads' loads, and while ALUT or libsndfile
  // opens their files. Loads of one file on several threads at once wait for the
  // first, whose buffer they share. A load under a name that differs from
  // one being loaded only in case or in backslashes for slashes waits for
  // that load too, and shares its buffer where both name one file. Other
  // sounds' calls never wait for a load.
  int LoadSound(const wchar_t* name, CSound* sound, int stream, int streamAlways);
  // The same for a UTF-8 name. As LoadSound.
  int LoadSound(const char* name, CSound* sound, int stream, int streamAlways);
  int LoadSound(std::nullptr_t, CSound* sound, int stream, int streamAlways) {
    return LoadSound(static_cast<const wchar_t*>(nullptr), sound, stream, streamAlways);
  }

  // Binds sound to a file the host holds in memory (a packed asset): name's
  // extension gives the format (".wav", ".flac", ".opus", ".mp3"; Ogg
  // Vorbis only from a file) and name is the buffer registry's key, so
  // sounds loaded under the same name share one buffer, as from files (a
  // name is never the same buffer as a file). Streamed when stream is set
  // (every format but ".wav", which is decoded whole), else decoded whole
  // during the call. Releases what the sound held first. 1 on success, 0 on
  // failure (reported). A WAV's bytes load or fail exactly as a file of them
  // would, with the same reports (name in place of the path): they are
  // copied once, for the call, into a file in memory that the WAV loader
  // reads.
  //
  // data is read during the call for a whole sound, whose buffer keeps a
  // copy of the bytes (one per name, as long as a sound of that name is
  // loaded) to be made again when a lost device comes back; for a streamed
  // one it is read at every refill, so the host keeps data alive and
  // unchanged until the sound is released or loaded again.
  //
  // Threads and waits as LoadSound, without the host's file system.
  int LoadSoundFromMemory(const wchar_t* name, const void* data, size_t bytes, CSound* sound, int stream);
  // The same with a UTF-8 name.
  int LoadSoundFromMemory(const char* name, const void* data, size_t bytes, CSound* sound, int stream);

 protected:
  // Take the update or the source lock, waiting up to timeout milliseconds
  // (INFINITE: without limit): 1 when taken, 0 when not (a missing handle
  // reported). Neither is recursive: a thread that holds the lock is refused
  // at once. Only the holder gives it back; the unlock calls answer 0,
  // reported, for any other thread.
  int LockUpdateSound(unsigned long timeout);
  int UnlockUpdateSound();
  int LockSource(unsigned long timeout);
  int UnlockSource();
  int AddSoundForUpdate(CSound* sound);
  int DeleteSoundForUpdate(CSound* sound);
  // Whether the sound is on the update list; the update lock is held.
  bool ListedForUpdate(CSound* sound) const;

  int CreateSource(CSound* sound, unsigned int& source, int prioritet);
  // A further voice for a one-shot of sound, found as CreateSource finds one
  // but never the sound's own; its record is marked as the newest shot.
  int CreateInstanceSource(CSound* sound, unsigned int& source, int prioritet);
  int GetSource(CSound* sound, unsigned int& source);
  // The state of the sound's own voice; with source, also its OpenAL name
  // when the sound has one. A live source costs a state read and the read
  // of its error.
  ESource_State GetSourceState(CSound* sound, unsigned int* source = nullptr);
  int LockSource(CSound* sound);
  int UnlockSource(CSound* sound);
  void SetSoundPrioritet(CSound* sound, int prioritet);
  // Whether the record is the voice of a stream whose start is under way
  // (its sound's start ticket, written under the source lock too), which
  // no other sound takes over; the source lock is held.
  static bool StartsOn(const SSourceRecord& record);
  // Whether any stream is starting; the source lock is held.
  bool StreamStarting() const;

  // 1 while frozen and the group freezes with the rest (a group out of
  // range does). No lock, never blocks.
  int IsFrozenFor(int group);
  void SetFrozenSound(CSound* sound);
  int SourceUnFrozen(CSound* sound);

  void GetPosition(float* xyz);
  void GetVelocity(float* xyz);

  // data, when given, is the file's bytes in memory and path its name.
  int AddSoundBuffer(const wchar_t* path, const void* data = nullptr, size_t bytes = 0);
  int FindSoundBuffer(const wchar_t* path);
  int DeleteSoundBuffer(int index);
  int GetSoundBufferAL(int index, unsigned int& buffer);
  // The same for a caller that holds the source lock.
  int GetSoundBufferALLocked(int index, unsigned int& buffer);
  const wchar_t* GetFileName(int index);
  const char* GetFileNameUtf8(int index);

  int FindFile(wchar_t* out, const wchar_t* name);
  unsigned long GetSizeFile(wchar_t* name);

  int DeleteSound(CSound* sound);

  int CountInit;
  ALCdevice* Device;
  ALCcontext* Context;
  CListener* Listener;
  std::atomic<int> CountOpenStream;
  std::vector<std::wstring> Pathes;
  std::vector<CSoundBuffer*> SoundBuffers;
  std::vector<int> FreeBufferIDs;
  std::vector<int> UsedBufferIDs;
  // The registered buffers by their file's key (BufferKey), each key's in
  // the order of UsedBufferIDs: a lookup reads only the buffers that may be
  // its file, however many are registered.
  std::unordered_map<std::wstring, std::vector<int>> BufferKeys;
  std::vector<SSourceRecord> Sources;
  std::vector<CSound*> UpdateSounds;
  detail::CSystemMutex* MutexLockSource;
  detail::CSystemMutex* MutexUpdateSound;
  std::thread ThreadUpdateSound;
  // Ready once the update thread has left its loop: a std::thread cannot be
  // waited for with a limit, and the teardown gives it one.
  std::shared_future<void> UpdateThreadEnded;
  std::vector<float> Volumes;
  std::atomic<int> FrozenAll;
  // Per group: 1 freezes with the rest. Sized by Init; read without a lock
  // by the sounds' own paths, changed under the source lock.
  std::vector<std::atomic<int>> Freezable;
  int InitDone;
  std::atomic<int> StopThread;

 private:
  void UpdateThreadProc();
  // Sleeps until the pass due at passAt (on the library's clock), stepping
  // the fades every 20 ms meanwhile while any runs; false when the thread is
  // to end at once (the clock's owner runs the passes).
  bool WaitForPass(std::chrono::steady_clock::time_point passAt);
  // The shorter of stepMs and the step period the sound's running fades
  // need.
  static int FadeStepMsOf(const CSound* sound, int stepMs);
  // Wakes the update thread to step the fade the sound has just started.
  void NoteFadeStarted(const CSound* sound);
  // The update thread, once started: binds itself to the game's choice.
  void BindChosenProcessors();
  static void StopAtExit();
  void Teardown();
  void ErasePoolRecord(size_t index);
  // Pauses the playing or not yet started sources of freezing groups (every
  // group when group is -1, else that one), marking them for the thaw; the
  // source lock is held.
  void FreezeRecords(int group);
  // Pauses a record's source for the freeze, marked to resume at the thaw.
  void PauseForFreeze(SSourceRecord& record);
  // Resumes what FreezeRecords paused, of every group or of one.
  void ThawRecords(int group);
  // Sends one listener setting under the source lock and, when the listener
  // leaves the pose it starts in or comes back to it, the frame of the
  // positional sources; 0 when refused or before Init.
  int MoveListener(int (CListener::*set)(const float*), const float* values);
  // Positional sources are relative to the listener while it stands as it
  // starts (where that and the world agree), else placed in the world.
  bool PositionalIsRelative() const;
  int CreateSourceFor(CSound* sound, unsigned int& source, int prioritet, bool instance);
  // A play's end notice, queued under the update lock and run by the pass
  // once it holds no lock.
  struct SEndNotice {
    CSound* Sound;
    void (*OnEnd)(CSound*, void*);
    void* User;
  };
  std::vector<SEndNotice> EndNotices;
  // A stream's start after its Play has answered: the open, the first
  // blocks and the settle run on the start workers, each step due at its
  // time on the library's clock (the play 20 ms after the blocks), so a start waits for no other
  // start's settle; up to StartWorkersAtMost steps of different starts
  // run at once, so a slow open holds up no other start. A queued start
  // holds its sound as a pass does (CSoundMutex::Hold).
  struct SStartJob {
    CSound* Sound;
    unsigned long long Ticket;
    int Step;
    std::chrono::steady_clock::time_point Due;
  };
  // Queues the first step of the sound's start, making another start
  // worker when none is free and there are fewer than the most; false
  // (reported) when there is none and none can be made. The update lock
  // is held.
  bool QueueStart(CSound* sound, unsigned long long ticket);
  void RunStarts();
  // The teardown's: the start workers end after their current steps, and
  // the starts still queued are dropped.
  void StopStarts();
  // Waits, for CSound::WaitForStart, until a start worker has finished a
  // step since it read steps (StartSteps).
  unsigned long long StartSteps();
  void WaitForStartStep(unsigned long long steps);
  // The start queue: the members below are guarded by the update lock,
  // and the workers wait for their steps on it.
  std::condition_variable_any StartChanged;
  // A worker's wait for a settle to end, which only the teardown cuts short.
  std::condition_variable_any StartSettled;
  std::condition_variable_any StartStepped;
  std::vector<SStartJob> StartJobs;
  unsigned long long StepsDone = 0;
  // Steps taken off StartJobs and not yet done.
  int StartsRunning = 0;
  bool StartsEnding = false;
  // Workers waiting for a start to be queued, free to take one, and those
  // waiting for the next settle to end (one at most).
  int StartsIdle = 0;
  int StartsSettling = 0;
  int StartWorkersAtMost = 4;
  std::vector<std::thread> StartWorkers;
  unsigned long long ShotSerial = 0;
  // Runs the queued notices; called by the pass with no lock held.
  void RunEndNotices(std::vector<SEndNotice>& notices);
  // One sound of the pass's copy of the update list, served under its own
  // lock and then the update lock if it is still listed, taken off when its
  // Update returns 0; the pass's hold on it is given back. Without wait, a
  // sound another thread holds is left for later: false, the hold kept.
  bool UpdateListed(CSound* sound, bool wait);
  // True on the update thread while it runs an end notice.
  static bool InEndNotice();
  // True while this system's update thread runs an end notice.
  bool InOwnEndNotice() const;
  // Erases the record at index when OpenAL no longer knows its source,
  // reporting message unless it is null; true when erased.
  bool DropIfGone(size_t index, const wchar_t* message);
  // The index of the sound's own record (not a one-shot's), -1 when it has
  // none: at the sound's remembered place when it is still there, else found
  // by a walk, which the sound then remembers.
  long FindRecord(CSound* sound);
  // FindRecord, and -1 too when the record's source was gone (the record is
  // then erased as by DropIfGone).
  long FindLiveRecord(CSound* sound, const wchar_t* goneMessage);
  // Gives the record at index a fresh source for sound; on failure reports
  // failure at info level and erases the record.
  int TakeOverRecord(size_t index, CSound* sound, int prioritet, unsigned int& source, const wchar_t* failure);
  [[nodiscard]] int ReadSourceState(size_t index, int& state);
  int FindSoundBufferLocked(const wchar_t* path, bool fromMemory = false) const;
  // The live buffer at index for the file-name getters, else null (reported
  // as an invalid ID); the source lock is held.
  const CSoundBuffer* NamedBufferLocked(int index) const;
  // After a lost device, with no lock held and the new device's context this
  // thread's (or, without thread contexts, with the update and source locks
  // held and that context current): every registered buffer not yet in
  // remade is decoded again into a buffer of the new device, from its file
  // or from the bytes a sound loaded from memory keeps, and added to it.
  // sourceLockHeld says which of the two.
  void RemakeMissingBuffers(std::vector<detail::SRemadeBuffer>& remade, bool sourceLockHeld);
  // With the update and source locks held, just before the device is
  // switched: false when a buffer registered meanwhile is not in remade yet.
  // Else every registered buffer takes its new name (none, silent, when it
  // could not be made again) and the device generation moves on; names of
  // buffers released meanwhile are deleted. Each buffer's count and file
  // stay the registry's, so the loads and releases of other threads
  // meanwhile keep theirs.
  [[nodiscard]] bool InstallRemadeBuffers(std::vector<detail::SRemadeBuffer>& remade);
  // The rebuild gave up before its switch: the new names go with the new
  // device.
  static void ForgetRemadeBuffers(std::vector<detail::SRemadeBuffer>& remade);

  // OpenAL keeps one error state for all threads, so every call sequence
  // that clears, calls and reads it runs under the source lock: the source
  // calls already do, and these let the listener, buffer and host calls join
  // them (without a report when the lock does not exist). LockAL answers
  // whether it took the lock.
  bool LockAL();
  void UnlockAL();

  // The buffer of a whole file: found and counted, or decoded and added.
  // Loads of one file on several threads make one buffer: the first loads,
  // the others wait for it. -1 on failure (reported).
  // data, when given, is the file's bytes in memory and path its name.
  int AcquireSoundBuffer(const wchar_t* path, const void* data = nullptr, size_t bytes = 0);
  // Stops the sound's own source and those of its one-shots (only that
  // source, when only is not 0) and gives their pool records up; the source
  // lock is held.
  void FreeSoundSource(CSound* sound, unsigned int only = 0);
  // A load's first step, the sound's lock held: what the sound held goes,
  // and its group is clamped into the system's.
  void UnbindForLoad(CSound* sound);
  // A load's last step: the sound belongs to this system with its stream,
  // or with the buffer at index. Always 1.
  int BindLoaded(CSound* sound, int index);
  // The sound is no longer bound to this system (its Release).
  void ForgetSound(CSound* sound);
  // The teardown's: every sound still bound lets go of its stream and of
  // this system, so none keeps a pointer to it or a registry index of it.
  void UnbindSounds();

  static std::string NameOf(ALCdevice* device);
  // The update pass's watch on the device, with both locks held: notices a
  // loss, or keeps what each sound is doing for the day it is lost.
  void WatchDevice();
  void NoteDeviceLost();
  // About once a second while lost, with no lock held: opens a device,
  // decodes every whole buffer again into it with no lock held, then under
  // both locks switches to it and brings the sounds back, unless a load is
  // decoding into a mapped buffer of the old one.
  void TryRecoverDevice();
  // Whether nothing under way on the old device (a load decoding into a
  // mapped buffer, a stream decoding its first blocks) holds off a rebuild;
  // takes both locks.
  bool RebuildMayStart();
  // The switch, under both locks once every buffer is made again: the new
  // context current, the listener and the sounds on it. Returns the old
  // device and context, closed by the caller once the locks are given back.
  std::pair<ALCdevice*, ALCcontext*> RebuildOnDevice(ALCdevice* device, ALCcontext* context);
  [[nodiscard]] bool RestoreSource(size_t index);
  // What a play, stop or pause made of a sound, for a device that is lost
  // or may be lost before the next pass; offset, unless negative, is where
  // a whole sound's play starts (frames). The source lock is held.
  void SetLastState(CSound* sound, int state, int offset = -1);
  // The state a record's sound is in as far as the game is concerned while
  // the device is lost.
  ESource_State LostState(const SSourceRecord& record) const;

  std::string DeviceName;
  std::atomic<int> DeviceLost{0};
  // How many times a lost device was made again: a stream's buffers made
  // before the last time went with the old device, and the new one may give
  // their names to buffers of its own. Guarded by the source lock.
  unsigned DeviceRebuilds = 0;
  // ALC_EXT_disconnect: without it a loss cannot be noticed.
  bool CanNoticeLoss = false;
  int DistanceModel = 0;
  std::chrono::steady_clock::time_point NextReopen;
  // Buffers a whole load is decoding or reading a WAV into, mapped from
  // OpenAL's storage; guarded by the source lock. Closing the device frees
  // that storage, so a rebuild first waits on MappingsEnded, a condition
  // variable on the source lock, until none is mapped (or the system
  // stops); none is mapped anew while the device reads lost, so the wait
  // ends.
  int LiveMappings = 0;
  std::condition_variable_any MappingsEnded;
  // Which device the buffers' names belong to: counted up by each rebuild,
  // which holds the source lock to change it, so a load reads it under that
  // lock (the rebuild's own, its only writer's, under none).
  unsigned BufferGeneration = 0;
  // Counts the registrations of buffers, each object's Serial; guarded by
  // the source lock.
  unsigned long long BufferRegistrations = 0;

  // The locks and their order are written down once, in Source/Engine/Locks.h.
  // The source lock's mutex, made with the system and kept to its end.
  // MutexLockSource names it while the system is initialised; the buffer
  // registry's lists, the paths whose loads are under way, the search
  // folders, the update thread's processors and the bound sounds are
  // guarded by it at any time (detail::CListLock), since some of them
  // outlive an Init.
  std::unique_ptr<detail::CSystemMutex> SourceMutex;
  // A load under way ended: its waiters look again, on the source lock.
  std::condition_variable_any RegistryChanged;
  // By their BufferKey, so that every name of one file waits for the load
  // of another under way.
  std::vector<std::wstring> PendingLoads;
  // Some listed sound may fade: the update thread steps fades between its
  // passes. Set when a fade starts, cleared by the step that finds none,
  // both with the update lock held.
  std::atomic<bool> FadesRunning{false};
  // Milliseconds between two steps: 20, less while a short fade runs.
  std::atomic<int> FadeStepMs{20};
  // The processors chosen for the update thread, empty for the default.
  std::vector<int> UpdateProcessors;
  // The sounds bound to this system.
  std::unordered_set<CSound*> BoundSounds;
};

}  // namespace olmsound
