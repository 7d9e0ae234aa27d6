/*
 * Defines ov_read in front of the library's and steers it by state that tests set from their own
 * threads. A read goes through the hold first, then the armed failures, then the bad link, and
 * only then reaches the real decoder, where its bytes may be counted. A read answered with an
 * error here leaves the stream where it was.
 */
#include "VorbisSeam.h"

#include <dlfcn.h>
#include <vorbis/vorbisfile.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace olmtest {
namespace {

std::atomic<int> g_Failures{0};
std::atomic<std::thread::id> g_FailThread{};  // none: any thread's reads fail
std::atomic<bool> g_BadLink{false};
std::atomic<int> g_ReadsAfterBadLink{-1};
std::atomic<std::thread::id> g_CountThread{};  // none: no thread's bytes are counted
std::atomic<long long> g_Counted{0};

std::mutex g_HoldLock;
std::condition_variable g_HoldChanged;
bool g_HoldArmed = false;  // guarded by g_HoldLock, like the two below
bool g_Held = false;
bool g_Released = false;
std::thread::id g_HoldThread;  // none: any thread's read is held

}  // namespace

void FailOvReads(int count) { FailOvReadsOn(count, std::thread::id()); }

void FailOvReadsOn(int count, std::thread::id thread) {
  // The thread goes in before the count's release store, so a read that sees the new count sees
  // its thread too.
  g_FailThread.store(thread, std::memory_order_relaxed);
  g_Failures.store(count, std::memory_order_release);
}

int OvReadFailuresLeft() { return g_Failures.load(std::memory_order_acquire); }

void AnswerBadLinkOnce() {
  // Reset before arming; the other way round could wipe the 0 stored by a read that answers at
  // once.
  g_ReadsAfterBadLink.store(-1, std::memory_order_release);
  g_BadLink.store(true, std::memory_order_release);
}

int OvReadsAfterBadLink() { return g_ReadsAfterBadLink.load(std::memory_order_acquire); }

void CountOvReadBytesOn(std::thread::id thread) {
  g_Counted.store(0, std::memory_order_relaxed);
  g_CountThread.store(thread, std::memory_order_release);
}

long long OvReadBytesCounted() { return g_Counted.load(std::memory_order_acquire); }

void HoldNextOvRead() { HoldNextOvReadOn(std::thread::id()); }

void HoldNextOvReadOn(std::thread::id thread) {
  std::lock_guard<std::mutex> lock(g_HoldLock);
  g_HoldThread = thread;
  g_HoldArmed = true;
  g_Held = false;
  g_Released = false;
}

bool WaitForHeldOvRead(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_HoldLock);
  // The predicate also covers a read that was held before this call.
  return g_HoldChanged.wait_for(lock, limit, [] { return g_Held; });
}

void ReleaseHeldOvRead() {
  {
    std::lock_guard<std::mutex> lock(g_HoldLock);
    // Disarming as well means that a release with no read held cancels the hold.
    g_HoldArmed = false;
    g_Released = true;
  }
  g_HoldChanged.notify_all();
}

}  // namespace olmtest

extern "C" __attribute__((visibility("default"))) long ov_read(OggVorbis_File* vf, char* buffer, int length,
                                                                 int bigendianp, int word, int sgned, int* bitstream) {
  using olmtest::g_HoldLock;
  {
    std::unique_lock<std::mutex> lock(g_HoldLock);
    const bool mine = olmtest::g_HoldThread == std::thread::id() || olmtest::g_HoldThread == std::this_thread::get_id();
    if (olmtest::g_HoldArmed && mine) {
      // Disarmed before waiting, and the wait gives up the lock, so other reads pass while this
      // one is held.
      olmtest::g_HoldArmed = false;
      olmtest::g_Held = true;
      olmtest::g_HoldChanged.notify_all();
      olmtest::g_HoldChanged.wait(lock, [] { return olmtest::g_Released; });
    }
  }
  int left = olmtest::g_Failures.load(std::memory_order_acquire);
  const std::thread::id failing = olmtest::g_FailThread.load(std::memory_order_relaxed);
  while (left > 0 && (failing == std::thread::id() || failing == std::this_thread::get_id())) {
    // A lost exchange reloads left, so racing threads share the count exactly: with 2 armed, two
    // reads fail and the third goes on.
    if (olmtest::g_Failures.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return OV_HOLE;
  }
  if (olmtest::g_BadLink.exchange(false, std::memory_order_acq_rel)) {
    olmtest::g_ReadsAfterBadLink.store(0, std::memory_order_release);
    return OV_EBADLINK;
  }
  // The bad link's own read has returned by now, so the next one makes the count 1.
  if (olmtest::g_ReadsAfterBadLink.load(std::memory_order_acquire) >= 0) olmtest::g_ReadsAfterBadLink.fetch_add(1);
  using Read = long (*)(OggVorbis_File*, char*, int, int, int, int, int*);
  // RTLD_NEXT skips this definition; a plain call would recurse.
  static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "ov_read"));
  const long got = real(vf, buffer, length, bigendianp, word, sgned, bitstream);
  // Zero at the end of the stream and negative error codes add nothing.
  if (got > 0 && olmtest::g_CountThread.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    olmtest::g_Counted.fetch_add(got, std::memory_order_acq_rel);
  }
  return got;
}
