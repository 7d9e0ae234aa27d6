// What becomes of the game's sounds when their system is torn down, by its
// destructor, a Release at zero or an Init that starts afresh, and a Release
// asked for from an end notice on the update thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::TestSystem;
using olmtest::WaitFor;
using Texts = std::vector<std::string>;

namespace {

// A tone as a whole WAV or as an Ogg to stream, in the test's own folder.
std::wstring ToneFile(const std::string& stem, double seconds, bool stream) {
  const std::filesystem::path path = olmtest::TestDataDir() / (stem + (stream ? ".ogg" : ".wav"));
  const olmtest::Tone tone = olmtest::MonoTone(seconds);
  EXPECT_TRUE(stream ? olmtest::WriteOgg(path.string(), tone) : olmtest::WriteWav(path.string(), tone));
  return path.wstring();
}

const char* KindName(bool stream) { return stream ? "streamed" : "whole"; }

// What a sound whose system is gone or torn down answers: not loaded, and
// every play refused as for a sound never loaded.
void ExpectNotLoaded(CSound& sound) {
  StderrCapture capture;
  EXPECT_EQ(sound.IsInit(), 0);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_NOT_LOADED);
  EXPECT_EQ(sound.GetLength(), 0.0f);
  EXPECT_EQ(sound.Play(0.0f), 0);
  EXPECT_EQ(sound.PlayOneShot(1.0f), 0);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"No init sound", "No init sound"}));
}

// Its Release then has nothing to give back, and says nothing.
void ExpectQuietRelease(CSound& sound) {
  StderrCapture capture;
  EXPECT_EQ(sound.Release(), 1);
  EXPECT_EQ(ReportTexts(capture.text()), Texts{});
}

}  // namespace

// The sound is declared first, so it is destroyed after the system: its
// destructor and every call before it must not reach the freed system.
TEST(SystemLifetime, ASoundOutlivingItsSystemIsNotLoadedAndTouchesNothingOfIt) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(KindName(stream));
    CSound sound;
    {
      auto system = std::make_unique<TestSystem>();
      ASSERT_EQ(system->Init(2), 1);
      const std::wstring file = ToneFile("outlives", 1.0, stream);
      ASSERT_EQ(system->LoadSound(file.c_str(), &sound, stream ? 1 : 0, 0), 1);
      ASSERT_EQ(sound.Play(0.0f), 1);
      system.reset();
    }
    ExpectNotLoaded(sound);
    ExpectQuietRelease(sound);
  }
}

struct Teardown {
  const char* Name;
  void (*Run)(TestSystem& system);
};

// Each way a running system is torn down while sounds are still bound, and
// the system started again after it: the sounds of before hold nothing of
// the new registry, and the new sounds' buffers stay their own.
TEST(SystemLifetime, ATeardownUnbindsEverySoundSoTheNextInitsBuffersStayTheirOwn) {
  const Teardown teardowns[] = {
      {"Release at zero", [](TestSystem& system) {
         system.Release();
         system.Release();
       }},
      {"Init after the count reached zero", [](TestSystem& system) {
         system.Release();
         ASSERT_EQ(system.Init(2), 1);
       }},
  };
  for (const Teardown& teardown : teardowns) {
    SCOPED_TRACE(teardown.Name);
    TestSystem system;
    ASSERT_EQ(system.Init(2), 1);
    CSound oldWhole;
    CSound oldStream;
    const std::wstring oldWav = ToneFile("old", 1.0, false);
    const std::wstring oldOgg = ToneFile("old", 1.0, true);
    ASSERT_EQ(system.LoadSound(oldWav.c_str(), &oldWhole, 0, 0), 1);
    ASSERT_EQ(system.LoadSound(oldOgg.c_str(), &oldStream, 1, 0), 1);
    ASSERT_EQ(oldWhole.Play(0.0f), 1);

    teardown.Run(system);
    EXPECT_EQ(system.CountOpenStream.load(), 0);
    if (system.InitDone == 0) {
      // Torn down and not started again: nothing to play on.
      ExpectNotLoaded(oldWhole);
      ExpectNotLoaded(oldStream);
      ASSERT_EQ(system.Init(2), 1);
    }

    // The new system's first buffer takes the registry index the old sound had.
    CSound fresh;
    const std::wstring freshWav = ToneFile("fresh", 0.5, false);
    ASSERT_EQ(system.LoadSound(freshWav.c_str(), &fresh, 0, 0), 1);
    ExpectNotLoaded(oldWhole);
    ExpectNotLoaded(oldStream);
    ExpectQuietRelease(oldWhole);
    ExpectQuietRelease(oldStream);
    EXPECT_NEAR(fresh.GetLength(), 0.5f, 0.001f);
    EXPECT_EQ(fresh.Play(0.0f), 1);
    EXPECT_EQ(fresh.IsState(), olmsound::SOURCE_PLAYING);
    EXPECT_EQ(system.CountOpenStream.load(), 0);
  }
}

namespace {

struct NoticeCalls {
  TestSystem* System = nullptr;
  std::atomic<int> Released{-1};
  std::atomic<int> Inited{-1};
};

void ReleaseAndInitAgain(CSound*, void* user) {
  auto* calls = static_cast<NoticeCalls*>(user);
  calls->Released.store(calls->System->Release());
  calls->Inited.store(calls->System->Init(2));
}

}  // namespace

// A teardown from the update thread would wait for that thread to end
// itself: refused with a report, and the system goes on.
TEST(SystemLifetime, ATeardownFromAnEndNoticeIsRefusedAndTheSystemGoesOn) {
  olmtest::Watchdog watchdog(std::chrono::seconds(60), "teardown from an end notice");
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound;
  const std::wstring file = ToneFile("notice", 0.2, false);
  ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1);
  // Counted down to zero, still running: the next Release tears down.
  ASSERT_EQ(system.Release(), 1);
  NoticeCalls calls;
  calls.System = &system;
  sound.SetOnEnd(&ReleaseAndInitAgain, &calls);
  {
    StderrCapture capture;
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_TRUE(WaitFor([&] { return calls.Inited.load() != -1; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls.Released.load(), 0);
    EXPECT_EQ(calls.Inited.load(), 0);
    const Texts refused{"Beg", "Release refused: called from an end notice."};
    Texts twice = refused;
    twice.insert(twice.end(), refused.begin(), refused.end());
    EXPECT_EQ(ReportTexts(capture.text()), twice);
  }
  EXPECT_EQ(system.InitDone, 1);
  sound.SetOnEnd(nullptr, nullptr);
  EXPECT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);

  // From the game's thread the teardown runs whole, with no thread left to kill.
  sound.Release();
  StderrCapture capture;
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Beg", "Thread", "End"}));
}
