// Start-up and shut-down, the locks, the update thread and the checked
// OpenAL calls of CSoundSystem, on the rig's real "Generic Software" device.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ALInterposer.h"
#include "PlatformSeams.h"
#include "Reports.h"
#include "Rig.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::TestSystem;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

using olmtest::Contains;
using olmtest::WaitFor;

TEST(SoundSystemInit, GroupCountIsAtLeastTwoWithFullVolume) {
  // Each round needs its own system, because Init on a running one does not change the groups.
  // Counts below two are raised to 2, while 4 is kept.
  for (const auto& [n, groups] : {std::pair{0, 2u}, std::pair{1, 2u}, std::pair{-5, 2u}, std::pair{4, 4u}}) {
    TestSystem system;
    ASSERT_EQ(system.Init(n), 1) << n;
    EXPECT_EQ(system.Volumes, std::vector<float>(groups, 1.0f)) << n;
  }
}

TEST(SoundSystemInit, NestedInitsCountAndOnlyTheReleaseAtZeroTearsDown) {
  TestSystem system;
  ASSERT_EQ(system.Init(3), 1);
  // A nested Init only adds to the count: its 7 is ignored and the three groups of the first Init
  // stay.
  ASSERT_EQ(system.Init(7), 1);
  EXPECT_EQ(system.CountInit, 2);
  EXPECT_EQ(system.Volumes.size(), 3u);

  StderrCapture capture;
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(system.Release(), 1);
  // Counted down to 0, the system still runs.
  EXPECT_EQ(system.InitDone, 1);
  EXPECT_NE(alcGetCurrentContext(), nullptr);
  // Two Inits take three Releases to undo: the count goes from 2 to 1, then to 0, and the call
  // that finds it at 0 tears the system down.
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Beg", "ref = 1", "Beg", "ref = 0", "Beg", "Thread", "End"}));
  EXPECT_EQ(system.InitDone, 0);
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
}

TEST(SoundSystemInit, ReleaseOnAFreshSystemReportsBegAndEnd) {
  TestSystem system;
  StderrCapture capture;
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Beg", "End"}));
}

TEST(SoundSystemInit, NoDeviceFailsWithOpenSoundDevice) {
  olmtest::PointAtNoServer();
  TestSystem system;
  StderrCapture capture;
  EXPECT_EQ(system.Init(2), 0);
  EXPECT_EQ(system.InitDone, 0);
  EXPECT_EQ(system.CountInit, 0);
  EXPECT_TRUE(Contains(ReportTexts(capture.text()), "Open sound device.")) << capture.text();
}

// The real failures below cannot be had from a working device and system,
// so the test's seams over OpenAL and over the platform layer make
// one chosen call fail; each failed start is followed by a working one.
struct FailedStart {
  const char* Name;
  // Lambdas without captures convert to this plain function pointer. It is called right before
  // Init, so that the fault meets a call made by Init.
  void (*Arm)();
  const char* Report;
};

TEST(SoundSystemInit, AFailedStartIsReportedAndTheNextInitWorks) {
  const FailedStart cases[] = {
      // No device at all: neither "Generic Software" nor a default one.
      {"device", [] { olmtest::FailNextALCall(olmtest::ALFault::OpenDevice, 2); }, "Open sound device."},
      {"context", [] { olmtest::FailNextALCall(olmtest::ALFault::CreateContext); }, "Create sound context."},
      {"current", [] { olmtest::FailNextALCall(olmtest::ALFault::MakeContextCurrent); }, "Make sound context current."},
      {"update mutex", [] { olmtest::FailPlatformCall(olmtest::PlatformFault::CreateMutex); },
       "Create mutex for update sound"},
      {"thread", [] { olmtest::FailPlatformCall(olmtest::PlatformFault::CreateThread); },
       "No create thread update active sound."},
  };
  TestSystem system;
  for (const FailedStart& c : cases) {
    c.Arm();
    {
      StderrCapture capture;
      EXPECT_EQ(system.Init(3), 0) << c.Name;
      const Texts texts = ReportTexts(capture.text());
      ASSERT_FALSE(texts.empty()) << c.Name;
      EXPECT_EQ(texts.back(), c.Report) << c.Name;
      EXPECT_EQ(system.InitDone, 0) << c.Name;
    }
    ASSERT_EQ(system.Init(3), 1) << c.Name;
    EXPECT_EQ(system.Volumes.size(), 3u);
    EXPECT_EQ(system.Release(), 1);
    EXPECT_EQ(system.Release(), 1);
  }
}

TEST(SoundSystemInit, TheDestructorTearsDownWhateverTheCount) {
  // Opened before the system exists and read after it is gone, so the destructor's reports are
  // included. No "ref =" text appears although the count was 2: the destructor does not count
  // down. "Thread" appears once, for the one thread that ran.
  StderrCapture capture;
  {
    TestSystem system;
    ASSERT_EQ(system.Init(2), 1);
    ASSERT_EQ(system.Init(2), 1);
  }
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Beg", "End", "Beg", "Thread", "End"}));
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
}

TEST(SoundSystemInit, SearchFoldersSurviveATeardown) {
  TestSystem system;
  ASSERT_EQ(system.AddPath(L"/sounds"), 1);
  ASSERT_EQ(system.Init(2), 1);
  // One Init needs two Releases for a real teardown, the first only bringing the count to 0.
  system.Release();
  system.Release();
  ASSERT_EQ(system.Init(2), 1);
  EXPECT_EQ(system.Pathes, std::vector<std::wstring>{L"/sounds"});
}

TEST(UpdateThread, TheFirstPassRunsAbout200msAfterInit) {
  TestSystem system;
  CSound unbound;  // not loaded: its update asks to leave the list
  ASSERT_EQ(system.Init(2), 1);
  // Taken after Init has returned, when the thread may already have spent part of its 200 ms; the
  // 190 ms checked below allows for that.
  const auto start = Clock::now();
  ASSERT_EQ(system.LockUpdateSound(olmsound::INFINITE), 1);
  ASSERT_EQ(system.AddSoundForUpdate(&unbound), 1);
  ASSERT_EQ(system.AddSoundForUpdate(&unbound), 1);
  // Adding a sound already in the list succeeds but does not enter it twice.
  EXPECT_EQ(system.UpdateSounds.size(), 1u);
  ASSERT_EQ(system.UnlockUpdateSound(), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        // The lock is held just for the look at the list, as the thread can empty it only between
        // polls.
        if (system.LockUpdateSound(olmsound::INFINITE) == 0) return false;
        const bool empty = system.UpdateSounds.empty();
        system.UnlockUpdateSound();
        return empty;
      },
      std::chrono::seconds(3)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
}

TEST(UpdateThread, PassesAreSkippedSilentlyWhileTheUpdateLockIsHeld) {
  TestSystem system;
  CSound first;
  CSound second;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  ASSERT_EQ(system.LockUpdateSound(olmsound::INFINITE), 1);
  system.AddSoundForUpdate(&first);
  // AddSoundForUpdate does not enter a null sound, so the null entry has to be pushed directly.
  // With the two sounds that makes the three entries expected below.
  system.AddSoundForUpdate(nullptr);
  system.UpdateSounds.push_back(nullptr);
  system.AddSoundForUpdate(&second);
  // Only once the update thread has given up on the lock twice does an
  // untouched list show that the passes were skipped.
  olmtest::CountMutexWaits(system.MutexUpdateSound);
  ASSERT_TRUE(WaitFor([] { return olmtest::CountedMutexWaits().TimedOut >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(system.UpdateSounds.size(), 3u);
  ASSERT_EQ(system.UnlockUpdateSound(), 1);
  // One pass removes every entry: the null one and both that leave.
  ASSERT_TRUE(WaitFor(
      [&] {
        system.LockUpdateSound(olmsound::INFINITE);
        const bool empty = system.UpdateSounds.empty();
        system.UnlockUpdateSound();
        return empty;
      },
      std::chrono::seconds(3)));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST(UpdateThread, ReleaseEndsTheThreadWithoutTerminate) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  // The teardown meets the thread inside its loop, past its first pass.
  olmtest::CountMutexWaits(system.MutexUpdateSound);
  ASSERT_TRUE(WaitFor([] { return olmtest::CountedMutexWaits().Taken >= 1; }, std::chrono::seconds(3)));
  // Brings the count to 0 while the thread keeps running. The capture opens after it, so it holds
  // the texts of the real teardown alone.
  system.Release();
  StderrCapture capture;
  system.Release();
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Beg", "Thread", "End"}));
}

namespace {

std::set<pid_t> ThreadsOfThisProcess() {
  std::set<pid_t> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    threads.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return threads;
}

// The processors a thread may run on, in order; nothing once it has ended.
std::optional<std::vector<int>> ProcessorsOf(pid_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(thread, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

// Gives the calling thread back the processors it had.
class AffinityRestore {
 public:
  AffinityRestore() {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
  }
  ~AffinityRestore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  AffinityRestore(const AffinityRestore&) = delete;
  AffinityRestore& operator=(const AffinityRestore&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace

// A game kept off some processors (taskset, a cpuset) keeps the library's
// threads off them too: the update thread binds itself to the first one
// the game may use, never to processor 0 as such.
TEST(UpdateThread, BindsItselfToTheFirstProcessorTheGameMayUse) {
  AffinityRestore restore;
  std::optional<std::vector<int>> usable = ProcessorsOf(0);
  ASSERT_TRUE(usable.has_value());
  if (usable->size() < 2) GTEST_SKIP() << "needs two processors";
  // Without the lowest processor, the first the game may use is another.
  const std::vector<int> allowed(usable->begin() + 1, usable->end());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : allowed) CPU_SET(cpu, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);

  const std::set<pid_t> before = ThreadsOfThisProcess();
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  // Init's threads inherit the game's processors; the update thread alone
  // narrows its own to one.
  std::optional<std::vector<int>> bound;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const pid_t thread : ThreadsOfThisProcess()) {
          const std::optional<std::vector<int>> processors = ProcessorsOf(thread);
          if (before.count(thread) == 0 && processors && processors->size() == 1) bound = processors;
        }
        return bound.has_value();
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(*bound, std::vector<int>{allowed.front()});
  for (const pid_t thread : ThreadsOfThisProcess()) {
    const std::optional<std::vector<int>> processors = ProcessorsOf(thread);
    if (before.count(thread) != 0 || !processors) continue;
    for (const int cpu : *processors) {
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), cpu))
          << "thread " << thread << " may run on processor " << cpu << ", which the game left out";
    }
  }
}

namespace {

// The one thread Init started that runs on a single processor: the update
// thread, once it has bound itself.
pid_t UpdateThreadOf(const std::set<pid_t>& before) {
  pid_t found = 0;
  WaitFor(
      [&] {
        for (const pid_t thread : ThreadsOfThisProcess()) {
          const std::optional<std::vector<int>> processors = ProcessorsOf(thread);
          if (before.count(thread) == 0 && processors && processors->size() == 1) found = thread;
        }
        return found != 0;
      },
      std::chrono::seconds(5));
  return found;
}

}  // namespace

// A game that keeps the first processor busy moves the update thread to
// others, at once or before Init; a set it cannot run on is refused with a
// report and leaves the binding as it was.
TEST(UpdateThread, RunsOnTheProcessorsTheGameGivesIt) {
  std::optional<std::vector<int>> usable = ProcessorsOf(0);
  ASSERT_TRUE(usable.has_value());
  if (usable->size() < 2) GTEST_SKIP() << "needs two processors";
  const int last = usable->back();
  const int both[] = {usable->front(), last};
  {
    const std::set<pid_t> before = ThreadsOfThisProcess();
    TestSystem system;
    ASSERT_EQ(system.Init(2), 1);
    const pid_t update = UpdateThreadOf(before);
    ASSERT_NE(update, 0);
    EXPECT_EQ(ProcessorsOf(update), std::vector<int>{usable->front()});
    ASSERT_EQ(system.SetUpdateThreadProcessors(&last, 1), 1);
    EXPECT_EQ(ProcessorsOf(update), std::vector<int>{last});
    ASSERT_EQ(system.SetUpdateThreadProcessors(both, 2), 1);
    EXPECT_EQ(ProcessorsOf(update), (std::vector<int>{usable->front(), last}));

    // Out of range, not on this machine, or one bad among good ones.
    const int absent = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    struct Case {
      const char* Name;
      std::vector<int> Processors;
      int Count;
      const char* Report;
    };
    const std::string list = std::to_string(last) + ", " + std::to_string(absent);
    const Case cases[] = {
        {"none", {}, 0, "Update thread processors refused: none given."},
        {"negative count", {last}, -1, "Update thread processors refused: none given."},
        {"negative", {-1}, 1, "Update thread processors -1 refused: not all are processors it may run on."},
        {"past the set", {1024}, 1, "Update thread processors 1024 refused: not all are processors it may run on."},
        {"absent among usable", {last, absent}, 2, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      StderrCapture capture;
      EXPECT_EQ(system.SetUpdateThreadProcessors(c.Processors.empty() ? nullptr : c.Processors.data(), c.Count), 0);
      const std::string expected =
          c.Report != nullptr ? c.Report
                              : "Update thread processors " + list + " refused: not all are processors it may run on.";
      EXPECT_EQ(ReportTexts(capture.text()), Texts{expected});
      EXPECT_EQ(ProcessorsOf(update), (std::vector<int>{usable->front(), last}));
    }
  }
  // Chosen before Init, the choice holds from the thread's start.
  const std::set<pid_t> before = ThreadsOfThisProcess();
  TestSystem system;
  ASSERT_EQ(system.SetUpdateThreadProcessors(&last, 1), 1);
  ASSERT_EQ(system.Init(2), 1);
  const pid_t update = UpdateThreadOf(before);
  ASSERT_NE(update, 0);
  // Once started, the thread moves from the first processor to the chosen.
  EXPECT_TRUE(WaitFor([&] { return ProcessorsOf(update) == std::vector<int>{last}; }, std::chrono::seconds(5)))
      << "bound to " << (ProcessorsOf(update) ? ProcessorsOf(update)->front() : -1);
}

TEST(Locks, AThreadThatDoesNotHoldTheSourceLockCannotGiveItBack) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  ASSERT_EQ(system.LockSource(olmsound::INFINITE), 1);
  StderrCapture capture;
  // Ownership belongs to a thread, so the attempt needs a second one. Its unlock fails with a
  // report, its lock gives up silently after 50 ms, and the owner can still unlock afterwards.
  std::thread([&] {
    EXPECT_EQ(system.UnlockSource(), 0);
    EXPECT_EQ(system.LockSource(50ul), 0);
  }).join();
  EXPECT_EQ(ReportTexts(capture.text()), Texts{"ReleaseMutex lock source."});
  EXPECT_EQ(system.UnlockSource(), 1);
}

// Neither lock is recursive: a thread that takes one again while it holds
// it would wait for itself for ever, so the second take is refused at once,
// and the first hold stays whole until its one give-back.
TEST(Locks, ATakeAgainByTheHolderIsRefusedAtOnceAndTheHoldStays) {
  struct Case {
    const char* Name;
    int (TestSystem::*Lock)(unsigned long);
    int (TestSystem::*Unlock)();
    const char* Refused;
  };
  const Case cases[] = {
      {"update", &TestSystem::LockUpdateSound, &TestSystem::UnlockUpdateSound, "ReleaseMutex update sound."},
      {"source", &TestSystem::LockSource, &TestSystem::UnlockSource, "ReleaseMutex lock source."},
  };
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const olmtest::Watchdog watchdog(std::chrono::seconds(20), c.Name);
    ASSERT_EQ((system.*c.Lock)(olmsound::INFINITE), 1);
    StderrCapture capture;
    EXPECT_EQ((system.*c.Lock)(olmsound::INFINITE), 0);
    EXPECT_EQ((system.*c.Lock)(50ul), 0);
    std::thread([&] { EXPECT_EQ((system.*c.Lock)(50ul), 0); }).join();
    EXPECT_EQ((system.*c.Unlock)(), 1);
    std::thread([&] {
      EXPECT_EQ((system.*c.Lock)(olmsound::INFINITE), 1);
      EXPECT_EQ((system.*c.Unlock)(), 1);
    }).join();
    EXPECT_EQ((system.*c.Unlock)(), 0);
    EXPECT_EQ(ReportTexts(capture.text()), Texts{c.Refused});
  }
}

TEST(Locks, LockingOutsideInitReportsTheMissingHandle) {
  TestSystem system;
  StderrCapture capture;
  EXPECT_EQ(system.LockUpdateSound(0ul), 0);
  EXPECT_EQ(system.UnlockUpdateSound(), 0);
  EXPECT_EQ(system.LockSource(0ul), 0);
  EXPECT_EQ(system.UnlockSource(), 0);
  // With no mutex to take, this still returns 1. It and the next call add a single report between
  // them, the fifth below.
  EXPECT_EQ(system.UpdateActiveSound(), 1);
  EXPECT_EQ(system.AddSoundForUpdate(nullptr), 0);
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"Null handle update sound mutex.", "Null handle update sound mutex.", "Null handle lock source mutex.",
                   "Null handle lock source mutex.", "Null handle update sound mutex."}));
}

TEST(CheckedCalls, AFailedCallReportsTheALTextThenItsNameAndClearsTheError) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  system.alSourcePlay(0);
  system.alSourceStop(0);
  EXPECT_EQ(alGetError(), AL_NO_ERROR);
  const auto reports = olmtest::ParseReports(capture.text());
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].Text, "Invalid Name");
  EXPECT_EQ(reports[1].Text, "alSourcePlay");
  EXPECT_EQ(reports[2].Text, "Invalid Name");
  EXPECT_EQ(reports[3].Text, "alSourceStop");
  // Both reports of a call name the library function that made it, not the
  // checker: here the exported member the host called.
  for (const auto& report : reports) {
    EXPECT_NE(report.File.find("HostALCalls.cpp"), std::string::npos) << report.File;
  }
  EXPECT_EQ(reports[0].Line, reports[1].Line);
  EXPECT_EQ(reports[2].Line, reports[3].Line);
  EXPECT_GT(reports[1].Line, 0);
  EXPECT_NE(reports[1].Line, reports[3].Line);
}

TEST(CheckedCalls, AnEarlierPendingErrorIsClearedAndASuccessReportsNothing) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  // A direct OpenAL call, not the checked member. OpenAL keeps an error until it is read, so
  // without clearing it first the next checked call would be blamed for this one.
  alSourcePlay(0);  // leaves AL_INVALID_NAME pending
  StderrCapture capture;
  unsigned int source = 0;
  system.alGenSources(1, &source);
  system.alSourcef(source, AL_GAIN, 0.5f);
  float gain = 0.0f;
  system.alGetSourcef(source, AL_GAIN, &gain);
  int state = 0;
  system.alGetSourcei(source, AL_SOURCE_STATE, &state);
  system.alSourcePause(source);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  EXPECT_EQ(alGetError(), AL_NO_ERROR);
  EXPECT_EQ(gain, 0.5f);
  EXPECT_EQ(state, AL_INITIAL);
  alDeleteSources(1, &source);
}

TEST(CheckedCalls, BufferCallsReachOpenAL) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  unsigned int buffers[2] = {};
  system.alGenBuffers(2, buffers);
  const std::vector<short> pcm(4410, 1000);
  system.alBufferData(buffers[0], AL_FORMAT_MONO16, pcm.data(), static_cast<int>(pcm.size() * 2), 44100);
  system.alBufferData(buffers[1], AL_FORMAT_MONO16, pcm.data(), static_cast<int>(pcm.size() * 2), 44100);
  unsigned int source = 0;
  system.alGenSources(1, &source);
  system.alSourceQueueBuffers(source, 2, buffers);
  int queued = 0;
  system.alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
  // Only a source that played counts its buffers processed once stopped.
  system.alSourcef(source, AL_GAIN, 0.0f);
  system.alSourcePlay(source);
  system.alSourceStop(source);
  unsigned int back[2] = {};
  // OpenAL gives back only processed buffers; stopping the source marks both as processed, and
  // they return in the order queued.
  system.alSourceUnqueueBuffers(source, 2, back);
  // The source goes first, because OpenAL refuses to delete a buffer that a source still uses.
  alDeleteSources(1, &source);
  system.alDeleteBuffers(2, buffers);
  EXPECT_EQ(queued, 2);
  EXPECT_EQ(back[0], buffers[0]);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  // The name is already deleted, so this must fail. Nothing was reported before it, so the capture
  // holds exactly this call's two texts.
  system.alDeleteBuffers(1, buffers);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Invalid Name", "alDeleteBuffers"}));
}
