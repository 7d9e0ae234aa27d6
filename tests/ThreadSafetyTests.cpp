// Calls from several game threads at once, as a game makes them: each case
// is a way threads met that once hung or crashed the library, or made a good
// load fail. A hang ends the process through the watchdog; a crash or a data
// race fails under AddressSanitizer or ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OLMFileSystem.h"
#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmtest::TestSystem;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr auto kHangLimit = std::chrono::seconds(20);

std::wstring WriteBeep(const fs::path& path, double frequency = 660.0, double seconds = 0.3) {
  olmtest::Tone tone;
  tone.frequency = frequency;
  tone.seconds = seconds;
  EXPECT_TRUE(path.extension() == ".wav" ? olmtest::WriteWav(path.string(), tone) : olmtest::WriteOgg(path.string(), tone));
  return path.wstring();
}

std::vector<std::string> ErrorTexts(const std::string& text) {
  std::vector<std::string> errors;
  for (const olmtest::ReportLine& report : olmtest::ParseReports(text)) {
    if (report.Level == "ERROR") errors.push_back(report.Text);
  }
  return errors;
}

// Runs each body on its own thread, all of them until the time is up.
void RunTogether(std::chrono::milliseconds length, const std::vector<std::function<void()>>& bodies) {
  const auto end = Clock::now() + length;
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&body, end] {
      while (Clock::now() < end) body();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

class ThreadSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(System.Init(2), 1); }
  void TearDown() override { System.Release(); }

  fs::path Dir = olmtest::TestDataDir();
  TestSystem System;
};

// One thread plays and stops a whole sound while another loads a file named
// ".ogg" that is no Ogg into a recycled registry slot. The failed load used
// to delete its buffer under the registry lock, which waited for the source
// lock, while the player held the source lock and waited for the registry
// lock to name its buffer.
TEST_F(ThreadSafetyTest, AFailedReloadIntoARecycledSlotDoesNotDeadlockAPlayer) {
  const std::wstring beep = WriteBeep(Dir / "beep.wav");
  const std::wstring other = WriteBeep(Dir / "other.wav", 440.0);
  ASSERT_TRUE(olmtest::WriteNotOgg((Dir / "fake.ogg").string()));
  const std::wstring fake = (Dir / "fake.ogg").wstring();
  CSound player;
  CSound loader;
  ASSERT_EQ(System.LoadSound(beep.c_str(), &player, 0, 0), 1);

  olmtest::StderrCapture capture;
  olmtest::Watchdog watchdog(kHangLimit, "a player beside failed reloads");
  RunTogether(std::chrono::milliseconds(1500), {
                                                   [&] {
                                                     player.Play(0.0f);
                                                     player.Stop(0.0f);
                                                   },
                                                   [&] {
                                                     // A good load then a release leaves a slot to recycle.
                                                     System.LoadSound(other.c_str(), &loader, 0, 0);
                                                     loader.Release();
                                                     System.LoadSound(fake.c_str(), &loader, 0, 0);
                                                   },
                                               });
  capture.stop();
  EXPECT_TRUE(olmtest::Contains(ErrorTexts(capture.text()), "No add sound buffer."));
  EXPECT_EQ(player.Play(0.0f), 1);
}

// Release and LoadSound on one sound while other threads play, loop, fade,
// stop and ask it: every member of a CSound may meet every other.
TEST_F(ThreadSafetyTest, ReleaseAndReloadRaceEveryCallOnTheSameSound) {
  olmtest::Tone tune;
  tune.seconds = 2.0;
  const fs::path streamed = Dir / "tune.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(streamed.string(), tune));
  const std::wstring whole = WriteBeep(Dir / "beep.wav");
  CSound sound(1, 1);
  ASSERT_EQ(System.LoadSound(streamed.wstring().c_str(), &sound, 1, 0), 1);

  olmtest::StderrCapture capture;
  olmtest::Watchdog watchdog(kHangLimit, "calls on one sound from four threads");
  std::atomic<int> round{0};
  RunTogether(std::chrono::milliseconds(2000),
              {
                  [&] {
                    sound.PlayLoop(0.0f);
                    sound.Play(0.1f);
                    sound.Stop(0.05f);
                  },
                  [&] {
                    sound.Pause();
                    sound.Play(0.0f);
                    sound.Stop(0.0f);
                    sound.IsState();
                  },
                  [&] {
                    float xyz[3] = {1.0f, 0.0f, -1.0f};
                    sound.SetPosition(xyz);
                    sound.SetVolume(0.5f);
                    sound.SetLoop(1);
                    sound.GetFileName();
                  },
                  [&] {
                    const int n = round++;
                    sound.Release();
                    System.LoadSound(n % 2 == 0 ? streamed.wstring().c_str() : whole.c_str(), &sound, n % 2 == 0, 0);
                  },
              });
  capture.stop();
  sound.Release();
  EXPECT_TRUE(System.UpdateSounds.empty());
  for (const olmsound::SSourceRecord& record : System.Sources) EXPECT_EQ(record.Sound, nullptr);
  EXPECT_EQ(System.CountOpenStream.load(), 0);
}

// ALUT keeps one error state for the process: a load on one thread read the
// error of a refused WAV on another, and good files failed.
TEST_F(ThreadSafetyTest, GoodWavLoadsSucceedBesideRefusedOnes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  olmtest::Tone tone;
  const fs::path refused = Dir / "float.wav";
  ASSERT_TRUE(olmtest::WriteUnsupportedWav(refused.string(), tone, olmtest::WavFormat::kFloat32));
  std::vector<std::wstring> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(WriteBeep(Dir / ("tone" + std::to_string(t) + ".wav"), 300.0 + 50 * t));
  std::atomic<int> failed{0};
  olmtest::StderrCapture capture;
  olmtest::Watchdog watchdog(kHangLimit, "WAV loads on eight threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CSound sound;
      for (int i = 0; i < kRounds; ++i) {
        // Odd threads load the refused file between their good loads.
        if (t % 2 == 1) System.LoadSound(refused.wstring().c_str(), &sound, 0, 0);
        if (System.LoadSound(files[static_cast<size_t>(t)].c_str(), &sound, 0, 0) != 1) ++failed;
        sound.Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  capture.stop();
  EXPECT_EQ(failed.load(), 0);
}

// Sounds of one file share one buffer, also when they are loaded at the same
// moment on different threads.
TEST_F(ThreadSafetyTest, OneFileLoadedOnEightThreadsAtOnceMakesOneBuffer) {
  constexpr int kThreads = 8;
  const std::wstring file = WriteBeep(Dir / "shared.ogg", 520.0, 1.0);
  olmtest::Watchdog watchdog(kHangLimit, "one file from eight threads");
  for (int round = 0; round < 20; ++round) {
    std::vector<CSound> sounds(kThreads);
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (System.LoadSound(file.c_str(), &sounds[static_cast<size_t>(t)], 0, 0) != 1) ++failed;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failed.load(), 0);
    ASSERT_EQ(System.UsedBufferIDs.size(), 1u) << "round " << round;
    // Counted once per sound: the last release, and only it, frees it.
    for (CSound& sound : sounds) {
      ASSERT_EQ(System.UsedBufferIDs.size(), 1u);
      sound.Release();
    }
    ASSERT_TRUE(System.UsedBufferIDs.empty());
  }
}

// Loads through the host's file system ask it in two steps; two threads must
// not swap each other's temporary copies.
TEST_F(ThreadSafetyTest, LoadsThroughTheFileSystemKeepTheirOwnFiles) {
  const fs::path mounted = Dir / "mounted";
  fs::create_directories(mounted);
  WriteBeep(mounted / "a.wav");
  WriteBeep(mounted / "b.ogg");
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(mounted.wstring().c_str()));
  olmsound::SetSoundGlobalFileSystem(&fileSystem);
  std::atomic<int> wrong{0};
  const auto load = [&](const wchar_t* name, const wchar_t* extension) {
    return [&, name, extension] {
      CSound sound;
      if (System.LoadSound(name, &sound, 0, 0) == 1 && fs::path(sound.GetFileName()).extension() != extension) ++wrong;
      sound.Release();
    };
  };
  {
    olmtest::Watchdog watchdog(kHangLimit, "loads through one file system");
    RunTogether(std::chrono::milliseconds(1000), {load(L"a.wav", L".wav"), load(L"b.ogg", L".ogg")});
  }
  olmsound::ClearSoundGlobalFileSystem();
  EXPECT_EQ(wrong.load(), 0);
}

// The search folders change while other threads look files up in them.
TEST_F(ThreadSafetyTest, SearchFoldersChangeWhileSoundsAreFoundInThem) {
  const fs::path folder = Dir / "sounds";
  fs::create_directories(folder);
  WriteBeep(folder / "beep.wav");
  olmtest::StderrCapture capture;
  olmtest::Watchdog watchdog(kHangLimit, "folders changing under loads");
  RunTogether(std::chrono::milliseconds(1000), {
                                                   [&] {
                                                     for (int i = 0; i < 20; ++i) System.AddPath(folder.wstring().c_str());
                                                     System.ClearPathes();
                                                   },
                                                   [&] {
                                                     CSound sound;
                                                     System.LoadSound(L"beep.wav", &sound, 0, 0);
                                                   },
                                               });
  capture.stop();
  ASSERT_EQ(System.AddPath(folder.wstring().c_str()), 1);
  CSound sound;
  EXPECT_EQ(System.LoadSound(L"beep.wav", &sound, 0, 0), 1);
}

// OpenAL's current context belongs to the process: a second system would
// take it from the first.
TEST_F(ThreadSafetyTest, ASecondSystemIsRefusedWhileTheFirstRuns) {
  const std::wstring beep = WriteBeep(Dir / "beep.wav");
  CSound looping;
  ASSERT_EQ(System.LoadSound(beep.c_str(), &looping, 0, 0), 1);
  ASSERT_EQ(looping.PlayLoop(0.0f), 1);
  {
    TestSystem second;
    olmtest::StderrCapture capture;
    EXPECT_EQ(second.Init(2), 0);
    capture.stop();
    EXPECT_TRUE(olmtest::Contains(ErrorTexts(capture.text()), "Another sound system is initialised."));
  }
  EXPECT_EQ(looping.IsState(), olmsound::SOURCE_PLAYING);
  CSound later;
  ASSERT_EQ(System.LoadSound(beep.c_str(), &later, 0, 0), 1);
  olmtest::StderrCapture capture;
  EXPECT_EQ(later.Play(0.0f), 1);
  capture.stop();
  EXPECT_TRUE(ErrorTexts(capture.text()).empty()) << capture.text();

  // Once the first is torn down, another may start.
  looping.Release();
  later.Release();
  System.Release();  // counts the Init down
  System.Release();  // tears down
  {
    TestSystem next;  // its destructor tears it down
    EXPECT_EQ(next.Init(2), 1);
  }
  ASSERT_EQ(System.Init(2), 1);
}

// A game thread that polls one sound without a pause (waiting for its end,
// or reading its place every frame) holds that sound's lock nearly all the
// time. The update pass must still reach the sound each time round: its
// fade must go on, its stream be refilled and its end be seen.
class Poller {
 public:
  Poller(CSound& sound, int (*poll)(CSound&)) : thread_([this, &sound, poll] {
      while (!stop_.load(std::memory_order_acquire)) seen_.store(poll(sound), std::memory_order_release);
    }) {}
  ~Poller() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // What the last poll gave.
  int Seen() const { return seen_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{-1};
  std::thread thread_;
};

int PollState(CSound& sound) { return sound.IsState(); }
int PollPosition(CSound& sound) { return static_cast<int>(sound.GetPlayPosition() * 1000.0f); }

float GainOf(TestSystem& system, CSound& sound) {
  olmtest::SourceLock lock(system);
  unsigned int source = 0;
  return system.GetSource(&sound, source) != 0 ? olmtest::SourceF(source, AL_GAIN) : -1.0f;
}

struct PolledCase {
  const char* Name;
  const char* File;
  int Stream;
  float FadeIn;
  int (*Poll)(CSound&);
  // What only an update pass brings about.
  bool (*Done)(TestSystem& system, CSound& sound, const Poller& poller);
};

TEST_F(ThreadSafetyTest, ASoundPolledWithoutAPauseIsStillUpdated) {
  olmtest::Watchdog watchdog(kHangLimit, "a sound polled without a pause");
  WriteBeep(Dir / "long.wav", 440.0, 4.0);
  WriteBeep(Dir / "short.ogg", 440.0, 0.4);
  const PolledCase cases[] = {
      {"a fade-in, its place read", "long.wav", 0, 0.6f, PollPosition,
       [](TestSystem& s, CSound& sound, const Poller&) { return GainOf(s, sound) == 1.0f; }},
      {"a fade-in, its state read", "long.wav", 0, 0.6f, PollState,
       [](TestSystem& s, CSound& sound, const Poller&) { return GainOf(s, sound) == 1.0f; }},
      {"a stream's end waited for", "short.ogg", 1, 0.0f, PollState,
       [](TestSystem&, CSound&, const Poller& poller) { return poller.Seen() == olmsound::SOURCE_STOPPED; }},
  };
  for (const PolledCase& c : cases) {
    CSound sound;
    ASSERT_EQ(System.LoadSound((Dir / c.File).wstring().c_str(), &sound, c.Stream, 0), 1) << c.Name;
    ASSERT_EQ(sound.Play(c.FadeIn), 1) << c.Name;
    Poller poller(sound, c.Poll);
    EXPECT_TRUE(olmtest::WaitFor([&] { return c.Done(System, sound, poller); }, std::chrono::seconds(4)))
        << c.Name << ": no pass reached the polled sound";
  }
}

// What is heard of a looping stream whose state is polled: its one-second
// queue must be refilled, or it falls silent while reading as playing. The
// passes run on the test's thread against the poller's, on the loopback mix.
TEST(ThreadSafetyMix, APolledStreamIsRefilled) {
  olmtest::Watchdog watchdog(kHangLimit, "a polled stream");
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const fs::path dir = olmtest::TestDataDir();
  WriteBeep(dir / "loop.ogg", 440.0, 1.0);
  CSound sound;
  ASSERT_EQ(system.LoadSound((dir / "loop.ogg").wstring().c_str(), &sound, 1, 0), 1);
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  olmtest::Recording recording;
  {
    Poller poller(sound, PollState);
    recording = system.Advance(3000);
  }
  sound.Stop(0.0f);
  const auto onset = olmtest::FirstTimeAbove(recording, olmtest::Channel::Left, -40.0);
  ASSERT_TRUE(onset);
  EXPECT_LT(olmtest::LongestSilence(recording, olmtest::Channel::Left, -50.0, *onset + 0.1, 2.9), 0.005)
      << "the polled stream ran dry";
}

// A sound held by another thread for long (a load into it takes a second)
// must not keep the pass from the others: a looping stream beside it is
// refilled all the while.
TEST_F(ThreadSafetyTest, AStreamIsServedWhileAnotherSoundIsHeldForLong) {
  olmtest::Watchdog watchdog(kHangLimit, "a stream beside a held sound");
  WriteBeep(Dir / "loop.ogg", 440.0, 1.0);
  CSound held;
  CSound stream;
  for (CSound* sound : {&held, &stream}) {
    ASSERT_EQ(System.LoadSound((Dir / "loop.ogg").wstring().c_str(), sound, 1, 0), 1);
    ASSERT_EQ(sound->PlayLoop(0.0f), 1);
    ASSERT_EQ(sound->WaitForStart(), 1);
  }
  unsigned int source = 0;
  {
    olmtest::SourceLock lock(System);
    ASSERT_EQ(System.GetSource(&stream, source), 1);
  }
  {
    olmtest::SoundHold hold(held);
    // Past the one second the first fill queued.
    olmtest::SleepSeconds(2.5);
    olmtest::SourceLock lock(System);
    EXPECT_EQ(olmtest::SourceI(source, AL_SOURCE_STATE), AL_PLAYING) << "the stream beside ran dry";
  }
  held.Stop(0.0f);
  stream.Stop(0.0f);
}

// Sounds destroyed while a pass serves the others: the pass copied its list
// before the destroy, and must never touch a sound after its destructor has
// returned (AddressSanitizer sees a touch of the freed sound).
TEST_F(ThreadSafetyTest, ASoundDestroyedDuringAPassIsNotTouchedAfterwards) {
  olmtest::Watchdog watchdog(kHangLimit, "sounds destroyed during passes");
  const std::wstring beep = WriteBeep(Dir / "beep.wav", 440.0, 2.0);
  // Listed sounds whose fade steps make each pass last a while.
  std::vector<CSound> fading(24);
  for (CSound& sound : fading) {
    ASSERT_EQ(System.LoadSound(beep.c_str(), &sound, 0, 0), 1);
    ASSERT_EQ(sound.PlayLoop(60.0f), 1);
  }
  std::atomic<int> played{0};
  RunTogether(std::chrono::milliseconds(2500), std::vector<std::function<void()>>(4, [&] {
                // On the heap, where a freed sound stays poisoned for the sanitizer.
                auto sound = std::make_unique<CSound>();
                if (System.LoadSound(beep.c_str(), sound.get(), 0, 0) == 1 && sound->Play(60.0f) == 1) {
                  played.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
              }));
  EXPECT_GT(played.load(), 0);
  for (CSound& sound : fading) sound.Stop(0.0f);
}

}  // namespace
