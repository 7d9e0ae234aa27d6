#pragma once
// The library's locks and the one order they are taken in. A thread that
// holds a lock takes only locks further down this list, never one above it,
// and never one it holds already (none is recursive):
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
//   2. the update lock (CSoundSystem::MutexUpdateSound, a CSystemMutex): the
//      update list, the end notices waiting for the pass to run them, and
//      the stream starts waiting for the start workers (who wait on it for
//      them)
//   3. the source lock (CSoundSystem::MutexLockSource, a CSystemMutex, kept
//      by the system for its whole life as SourceMutex): the source pool, the
//      group volumes, the listener, and every OpenAL call together with the
//      read of its error, since OpenAL keeps one error state for all
//      threads; also, for short edits at any time (CListLock), the buffer
//      registry with the loads under way (a load of a file another thread
//      loads waits on RegistryChanged, a condition variable on this lock),
//      the search folders, the bound sounds, and the processors chosen for
//      the update thread together with the system call that binds it. Code
//      that holds it and calls on into a part that takes it says so: a
//      stream's buffers run under the hold (CSoundBufferStream::
//      CUnderSourceLock), a rebuild without thread contexts reads the
//      registry as it stands
//   4. the report lock (detail::ReportLock, Report.cpp): one report's three
//      steps and every entry of the log, the host's too; only the log's
//      output and OpenAL's error text are called under it. Two other short
//      waits share it, since nothing is taken under either: the loader's job
//      queue (Loader.cpp), whose jobs run without it, and the update
//      thread's wake (Clock.cpp, the steady clock's: whether a fade started
//      or the system stops during its sleep)
//
// The fade steps between passes take locks 1, 2 and 3 in that order, each
// only when it is free (a sound's own lock is tried, the others asked for
// with no wait), and hold them for a few OpenAL calls on one sound.
//
// Nothing that can block for long (a decode, a sleep) runs under locks 2 and
// 3, except the first blocks of the paused or frozen streams the rebuild after
// a lost device resumes. That rebuild decodes its whole buffers with no lock
// held, into the new device through a context of the update thread's own, and
// takes 2 and 3 only to switch to it and to give the buffers their new names;
// before it starts, it waits on a condition variable of lock 3 (holding
// nothing else) for the whole loads that decode into storage mapped from the
// old device. A SetPlayPosition's seek of a playing or paused stream empties
// its source under 2 and 3, decodes from the new place under its sound's own
// lock only (its start ticket claiming its voice meanwhile, as a start's
// does), and takes 3 to queue each block, 2 and 3 to queue and play the first.
// A stream's refill decodes each block under its sound's own lock only, taking
// lock 3 to copy the block into OpenAL and to queue it, and 2 and 3 around the
// rest of its step. A stream's start runs on a start worker once Play has
// answered: it opens the file and decodes under its sound's own lock only
// (lock 3 around each block's copy), takes 2 and 3 to queue its blocks, waits
// 20 ms on the library's clock holding nothing, and takes 1, 2 and 3 again to
// play; its start ticket, which the pool reads under lock 3, keeps its pool
// record its own meanwhile, and holds off a rebuild. The decode to the end
// that finds the length of a file that does not say it (GetLength,
// SetPlayPosition) runs under the sound's own lock only too, and makes no
// OpenAL call. The host's file system, ALUT's load and libsndfile's open run
// on the loader thread (Loader.h), one job at a time, with no lock of ours
// held there. Their caller waits for the job holding what it holds for the
// open (a loading or starting sound's own lock; 2 and 3 in the cases above
// that decode under them), and a job takes no lock but the report lock, so
// that wait closes no cycle. End notices run with no lock held.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "Sound.h"
#include "SoundSystem.h"

namespace olmsound::detail {

// The update lock and the source lock: a plain mutex that knows its holder,
// so that only the holder gives it back, and a thread that takes it again
// while it holds it is refused at once (that wait could never end). A wait
// with a limit is pthread's own timed take, kept to its limit on the steady
// clock (a std::timed_mutex times its wait in a way the thread checker here
// cannot see). lock/unlock/try_lock make it Lockable for the standard
// guards and condition variables.
class OLMSOUND_API CSystemMutex {
 public:
  CSystemMutex() = default;
  CSystemMutex(const CSystemMutex&) = delete;
  CSystemMutex& operator=(const CSystemMutex&) = delete;

  // Waits up to timeoutMs (INFINITE: without limit); false when not taken.
  bool TakeFor(unsigned long timeoutMs);
  // false, and nothing changes, when the calling thread does not hold it.
  bool GiveBack();
  bool HeldByThisThread() const { return Holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  void lock() { TakeFor(INFINITE); }
  bool try_lock() { return TakeFor(0); }
  void unlock() { GiveBack(); }

 private:
  bool TakeWithin(std::chrono::milliseconds limit);

  std::mutex Mutex;
  // Written only by the thread that holds Mutex, so a thread reads its own
  // id here only while it holds it.
  std::atomic<std::thread::id> Holder{};
};

// A new mutex for Init; nullptr when it cannot be made.
OLMSOUND_API CSystemMutex* CreateSystemMutex();

// Holds the system's source lock for a short edit of the lists it guards
// beside the pool (the registry, the folders, the processors, the bound
// sounds), whether or not the system is initialised. Never taken by a
// thread that holds the source lock already: the code that does reads the
// lists as they are.
class CListLock {
 public:
  explicit CListLock(CSoundSystem& system);
  ~CListLock();
  CListLock(const CListLock&) = delete;
  CListLock& operator=(const CListLock&) = delete;

 private:
  CSystemMutex& Mutex;
  bool Taken;
};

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
