#pragma once
// The library's locks and the one order they are taken in. A thread that
// holds a lock takes only locks further down this list, never one above it:
//
//   1. a sound's own lock (CSound::SoundLock): the sound's binding, settings,
//      fades, stream and start; the update pass and the start workers take it
//      for each sound they serve with no other lock held, and only then the
//      update lock, so they wait for a game thread that holds it (the pass
//      300 ms at most) without holding anything that thread may wait for;
//      a plain mutex, never taken twice by one thread. Beside it the
//      sound's wake lock (CSoundMutex::WakeLock), taken under any of these
//      locks and with nothing but a try of the sound's lock under it: its
//      condition wakes the pass waiting for the sound's lock, and the
//      destructor waiting for the passes, start steps and end notices that
//      still hold the sound's address (counts it guards)
//   2. the update lock (CSoundSystem::MutexUpdateSound): the update list,
//      the end notices waiting for the pass to run them, and the stream
//      starts waiting for the start workers (who wait on it for them)
//   3. the source lock (CSoundSystem::MutexLockSource): the source pool, the
//      group volumes, the listener, and every OpenAL call together with the
//      read of its error, since OpenAL keeps one error state for all threads
//   4. the folder lock (CSoundSystem::PathLock): the search folders
//   5. the file-system lock (detail::FileSystemLock): the host's file system
//   6. the registry lock (CSoundSystem::RegistryLock): the buffer registry
//   7. the ALUT lock (WavLoad.cpp): ALUT's load and its error state
//   8. the libsndfile lock (SndFileDecoder.cpp): libsndfile's open and the
//      process-wide error it leaves when the open fails
//   9. the report lock (Report.cpp): one report's three steps
//  10. the log lock (DebugSystemSound.cpp): one entry of the HTML log
//  11. a whole load's lane lock (OggWholeDecode.cpp): which frames of a long
//      file each of its decoding threads takes next; nothing is taken or
//      called under it
//  12. the bound-sounds lock (CSoundSystem::BoundLock): which sounds are
//      bound to the system; nothing is taken or called under it
//  13. the processor lock (CSoundSystem::ProcessorLock): the processors
//      chosen for the update thread, kept with the system call that binds
//      it; nothing is taken under it
//  14. the wake lock (Clock.cpp, the steady clock's): whether a wake came
//      for the update thread's sleep (a fade started, the system stops);
//      nothing is taken or called under it
//
// The fade steps between passes take locks 1, 2 and 3 in that order, each
// only when it is free (a sound's own lock is tried, the others asked for
// with no wait), and hold them for a few OpenAL calls on one sound.
//
// Nothing that can block for long (a decode, a sleep) runs under locks 2 and
// 3, except the first blocks of the paused or frozen streams the rebuild
// after a lost device resumes. That rebuild decodes its
// whole buffers with no lock held, into the new device through a context of
// the update thread's own, and takes 2 and 3 only to switch to it, 6 within
// them to give the buffers their new names. A SetPlayPosition's seek of a
// playing or paused stream empties its source under 2 and 3, decodes from
// the new place under its sound's own lock only (its start ticket claiming
// its voice meanwhile, as a start's does), and takes 3 to queue each block,
// 2 and 3 to queue and play the first. A stream's refill decodes each
// block under its sound's own lock only, taking lock 3 to copy the block
// into OpenAL and to queue it, and 2 and 3 around the rest of its step. A
// stream's start runs on a start worker once Play has answered: it opens
// the file and decodes under its sound's own lock only (lock 3 around each
// block's copy), takes 2 and 3 to queue its blocks, waits 20 ms on the
// library's clock holding nothing, and takes 1, 2 and 3 again to play; its start ticket, which the
// pool reads under lock 3, keeps its pool record its own meanwhile, and
// holds off a rebuild. The decode to
// the end that finds the length of a file that does not say it (GetLength,
// SetPlayPosition) runs under the sound's own lock only too, and makes no
// OpenAL call. The host is called only under the file-system lock, which
// exists to keep its two-step question whole, and a loading or starting
// sound's own lock; end notices run with no lock held.

#include <mutex>
#include <optional>

#include "Sound.h"
#include "SoundSystem.h"

namespace olmsound::detail {

// The host's file system is asked in two steps (FileExist, then the file's
// path), so both run under this lock, and so do changes of the global
// pointer to it.
std::mutex& FileSystemLock();

// Holds the update lock or the source lock for a scope, through the
// system's own lock calls (which report a missing handle or a refused
// give-back). A guard that could not take its lock holds nothing and reads
// false. unlockMessage, when given, is reported as well if the give-back
// fails.
class CSystemLock {
 public:
  enum class Which { Update, Source };

  CSystemLock(CSoundSystem* system, Which which, unsigned long timeout, const wchar_t* unlockMessage = nullptr);
  ~CSystemLock() { Unlock(); }
  CSystemLock(const CSystemLock&) = delete;
  CSystemLock& operator=(const CSystemLock&) = delete;

  explicit operator bool() const { return Held; }
  // Gives the lock back before the scope ends; nothing when not held.
  void Unlock();

 private:
  CSoundSystem* System;
  Which Kind;
  const wchar_t* UnlockMessage;
  bool Held;
};

// How long a sound's pass step waits for the update and source locks.
constexpr unsigned long kSoundLockTimeoutMs = 300;

// The source lock a sound's setter or Pause holds. It reports "Lock source"
// when the sound is not loaded or the lock cannot be taken.
class CSetterLock {
 public:
  explicit CSetterLock(CSoundSystem* system);
  explicit operator bool() const { return Lock.has_value(); }

 private:
  std::optional<CSystemLock> Lock;
};

// The update lock, then the source lock, as a sound's play and stop hold
// them; given back in the other order when the object goes.
class CPlayLocks {
 public:
  CPlayLocks() = default;
  // Reports "Lock update sound", or sourceFailure, when a lock cannot be
  // taken; false then, and nothing is held.
  bool Take(CSoundSystem* system, const wchar_t* sourceFailure);
  // The update pass's take: each lock waited for up to timeoutMs, with no
  // report, since a busy lock only puts the step off to the next pass.
  bool TakeWithin(CSoundSystem* system, unsigned long timeoutMs);

 private:
  std::optional<CSystemLock> Update;
  std::optional<CSystemLock> Source;  // destroyed first, as it was taken last
};

// The update lock as a condition variable waits on it, taken without limit
// through CSystemLock (which reports a missing handle; nothing is held then).
class CUpdateLockable {
 public:
  explicit CUpdateLockable(CSoundSystem* system) : System(system) {}
  void lock() { Lock.emplace(System, CSystemLock::Which::Update, INFINITE, L"Unlock update sound"); }
  void unlock() { Lock.reset(); }

 private:
  CSoundSystem* System;
  std::optional<CSystemLock> Lock;
};

// Holds a sound's own lock for a scope.
using CSoundGuard = std::lock_guard<CSoundMutex>;

}  // namespace olmsound::detail
