// How finely a fade moves: the gains the library sets, with their times on
// its own clock, which the test runs by hand together with the update
// thread, so every fade step and pass falls at an exact time however busy
// the machine is.

#include <AL/al.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ALInterposer.h"
#include "ByHandClock.h"
#include "LoopbackSystem.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "TestSystem.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmtest::GainSet;

using olmtest::MakeStereoTone;

namespace {

constexpr long long kWindowMs = 20;

// The gains set on one source, in order.
std::vector<GainSet> GainsOf(ALuint source) {
  std::vector<GainSet> gains;
  for (const GainSet& set : olmtest::RecordedGains()) {
    if (set.Source == source) gains.push_back(set);
  }
  return gains;
}

// The gain in effect at `atMs`: the last one set by then.
float GainAt(const std::vector<GainSet>& gains, long long atMs, float before) {
  float gain = before;
  for (const GainSet& set : gains) {
    if (set.AtMs > atMs) break;
    gain = set.Gain;
  }
  return gain;
}

std::string Trace(const std::vector<GainSet>& gains, long long fromMs) {
  std::ostringstream out;
  for (const GainSet& set : gains) out << " " << (set.AtMs - fromMs) << ":" << set.Gain;
  return out.str();
}

class FadeSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    clock.emplace();
    // From here the update thread sleeps on the clock.
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(0));
  }
  void TearDown() override { olmtest::RecordGains(false); }

  void Load(CSound& sound, bool stream) {
    const std::wstring file = stream ? MakeStereoTone("fade.ogg", 4.0, true) : MakeStereoTone("fade.wav", 4.0, false);
    ASSERT_EQ(system.LoadSound(file.c_str(), &sound, stream ? 1 : 0, 0), 1);
  }

  // A stream's start waits out its 20 ms settle on the library's clock,
  // moved on here by that much once the start's blocks are queued.
  int Started(CSound& sound, bool stream) {
    if (stream) {
      system.WaitForSettlingStarts();
      if (!olmtest::AdvanceLibraryClock(20)) return 0;
    }
    return sound.WaitForStart();
  }

  ALuint SourceOf(CSound& sound) {
    olmtest::SourceLock lock(system);
    unsigned int source = 0;
    EXPECT_EQ(system.GetSource(&sound, source), 1);
    return source;
  }

  // A fade's gains are read back as set, so nothing need be heard: no sound
  // server a busy machine stalls holds up the update thread's OpenAL calls.
  olmtest::SilentLoopback output;  // in use until the system is gone
  olmtest::TestSystem system;
  std::optional<olmtest::ByHandClock> clock;  // off before the system goes
};

struct FadeCase {
  const char* Name;
  bool Stream;
  bool In;        // a fade-in from Play, else a fade-out from Stop
  float Seconds;  // its length
};

class EveryFade : public FadeSteps, public ::testing::WithParamInterface<FadeCase> {};

}  // namespace

// The gain moves at least every 20 ms along the fade's line, so no window
// differs from the one before by more than the fade covers in 20 ms, and
// no step by more than 2 % of full scale; every gain set, those of the
// 200 ms passes among them, lies on that line; and a fade-out is silent
// (below 2 %) before its source stops.
TEST_P(EveryFade, MovesAlongItsLineInStepsOfAtMost20Ms) {
  const FadeCase c = GetParam();
  CSound sound;
  Load(sound, c.Stream);
  if (!c.In) {
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_EQ(Started(sound, c.Stream), 1);
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(300));
  }
  olmtest::RecordGains(true);
  ASSERT_EQ(c.In ? sound.Play(c.Seconds) : sound.Stop(c.Seconds), 1);
  ASSERT_EQ(Started(sound, c.Stream && c.In), 1);
  // A fade-in begins when the play does, after a stream's settle.
  const long long startMs = olmtest::LibraryClockMs();
  const ALuint source = SourceOf(sound);
  const auto lengthMs = static_cast<long long>(c.Seconds * 1000.0f);
  ASSERT_TRUE(olmtest::AdvanceLibraryClock(lengthMs + 400));
  const std::vector<GainSet> gains = GainsOf(source);
  const std::string trace = Trace(gains, startMs);

  const auto line = [&](long long atMs) {
    const double done = std::clamp(static_cast<double>(atMs - startMs) / static_cast<double>(lengthMs), 0.0, 1.0);
    return c.In ? done : 1.0 - done;
  };
  ASSERT_FALSE(gains.empty());
  for (const GainSet& set : gains) {
    EXPECT_NEAR(set.Gain, line(set.AtMs), 0.002) << "at " << (set.AtMs - startMs) << " ms:" << trace;
  }
  const double slope = static_cast<double>(kWindowMs) / static_cast<double>(lengthMs);
  float previous = GainAt(gains, startMs, c.In ? 0.0f : 1.0f);
  double largest = 0.0;
  for (long long at = startMs + kWindowMs; at <= startMs + lengthMs + 200; at += kWindowMs) {
    const float now = GainAt(gains, at, previous);
    largest = std::max(largest, static_cast<double>(std::fabs(now - previous)));
    previous = now;
  }
  EXPECT_LE(largest, slope + 0.002) << trace;
  // Nor does any one step move the gain by more than 2 % of full scale.
  for (size_t i = 1; i < gains.size(); ++i) {
    EXPECT_LE(std::fabs(gains[i].Gain - gains[i - 1].Gain), 0.02f + 0.002f)
        << "at " << (gains[i].AtMs - startMs) << " ms:" << trace;
  }
  if (c.In) {
    EXPECT_EQ(gains.back().Gain, 1.0f) << trace;
    EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  } else {
    // Heard no longer than the fade: silent from its end, stopped by the
    // pass after it.
    EXPECT_LE(gains.back().Gain, 0.02f) << "cut at the stop:" << trace;
    EXPECT_LE(GainAt(gains, startMs + lengthMs + kWindowMs, 1.0f), 0.02f) << trace;
    EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED);
  }
}

INSTANTIATE_TEST_SUITE_P(FadeSteps, EveryFade,
                         ::testing::Values(FadeCase{"WholeFadeIn2s", false, true, 2.0f},
                                           FadeCase{"StreamFadeIn2s", true, true, 2.0f},
                                           FadeCase{"WholeFadeOutHalfSecond", false, false, 0.5f},
                                           FadeCase{"StreamFadeOutHalfSecond", true, false, 0.5f}),
                         [](const ::testing::TestParamInfo<FadeCase>& param) { return std::string(param.param.Name); });

// A fade that stands still (the sound paused, or frozen) is left where it
// stood: nothing moves its gain until it plays again.
TEST_F(FadeSteps, APausedOrFrozenFadeKeepsItsGain) {
  for (const bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "frozen" : "paused");
    CSound sound;
    Load(sound, false);
    ASSERT_EQ(sound.Play(2.0f), 1);
    ASSERT_EQ(sound.WaitForStart(), 1);
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(510));
    const ALuint source = SourceOf(sound);
    if (freeze) {
      system.Frozen();
    } else {
      ASSERT_EQ(sound.Pause(), 1);
    }
    olmtest::RecordGains(true);
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(600));
    EXPECT_EQ(Trace(GainsOf(source), 0), "");
    if (freeze) system.UnFrozen();
    ASSERT_EQ(sound.Stop(0.0f), 1);
  }
}

// With nothing fading the update thread wakes for its passes only, and
// sets no gain: a stream that plays without a fade costs its refills alone.
TEST_F(FadeSteps, NothingFadingMeansNoStepsBetweenPasses) {
  CSound sound;
  Load(sound, true);
  ASSERT_EQ(sound.Play(0.0f), 1);
  ASSERT_EQ(Started(sound, true), 1);
  ASSERT_TRUE(olmtest::AdvanceLibraryClock(300));
  olmtest::RecordGains(true);
  const unsigned long long sleepsBefore = olmtest::UpdateThreadSleeps();
  ASSERT_TRUE(olmtest::AdvanceLibraryClock(2000));
  EXPECT_EQ(Trace(olmtest::RecordedGains(), 0), "");
  // Ten passes in 2 s, and one sleep before each.
  EXPECT_LE(olmtest::UpdateThreadSleeps() - sleepsBefore, 11u);
}

// A Stop while a fade runs goes on from the gain the steps have set since
// the last pass: the fade-out neither jumps down to that pass's level nor,
// for a second Stop during a fade-out, back up.
TEST_F(FadeSteps, AStopDuringAFadeGoesOnFromTheGainHeard) {
  struct Case {
    const char* Name;
    bool Stream;
    float FadeIn;  // the play's; 0 for a Stop during a fade-out
  };
  for (const Case& c : {Case{"whole, during a fade-in", false, 2.0f}, Case{"stream, during a fade-in", true, 2.0f},
                        Case{"whole, during a fade-out", false, 0.0f}, Case{"stream, during a fade-out", true, 0.0f}}) {
    SCOPED_TRACE(c.Name);
    CSound sound;
    Load(sound, c.Stream);
    ASSERT_EQ(sound.Play(c.FadeIn), 1);
    ASSERT_EQ(Started(sound, c.Stream), 1);
    if (c.FadeIn == 0.0f) {
      ASSERT_EQ(sound.Stop(2.0f), 1);
    }
    // Past a pass, and steps since it.
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(1130));
    const ALuint source = SourceOf(sound);
    olmtest::RecordGains(true);
    const float heard = olmtest::SourceF(source, AL_GAIN);
    ASSERT_GT(heard, 0.2f);
    ASSERT_LT(heard, 0.8f);
    const long long stopMs = olmtest::LibraryClockMs();
    ASSERT_EQ(sound.Stop(1.0f), 1);
    ASSERT_TRUE(olmtest::AdvanceLibraryClock(400));
    const std::vector<GainSet> gains = GainsOf(source);
    const std::string trace = Trace(gains, stopMs);
    ASSERT_FALSE(gains.empty());
    // The Stop catches the fade up to its own time, which may lie up to a
    // step (20 ms, a hundredth of this fade) past the last step heard.
    float previous = heard;
    float rise = 0.011f;
    for (const GainSet& set : gains) {
      EXPECT_LE(set.Gain, previous + rise) << "rose at " << (set.AtMs - stopMs) << " ms:" << trace;
      rise = 0.001f;
      EXPECT_GE(set.Gain, previous - 0.021f) << "fell at " << (set.AtMs - stopMs) << " ms:" << trace;
      previous = set.Gain;
    }
    ASSERT_EQ(sound.Stop(0.0f), 1);
  }
}

// A stream's start waits its 20 ms settle on the library's clock: while
// that clock stands still the stream does not play, however long it waits,
// and it plays once the clock is moved past the settle.
TEST_F(FadeSteps, AStreamsSettleWaitsOnTheLibrarysClock) {
  CSound sound;
  Load(sound, true);
  ASSERT_EQ(sound.Play(0.0f), 1);
  system.WaitForSettlingStarts();
  const ALuint source = SourceOf(sound);
  const auto playing = [&] {
    olmtest::SourceLock lock(system);
    return olmtest::SourceI(source, AL_SOURCE_STATE) == AL_PLAYING;
  };
  EXPECT_FALSE(olmtest::WaitFor(playing, std::chrono::milliseconds(300))) << "it played with the clock standing";
  ASSERT_TRUE(olmtest::AdvanceLibraryClock(19));
  EXPECT_FALSE(olmtest::WaitFor(playing, std::chrono::milliseconds(100))) << "it played before its settle";
  ASSERT_TRUE(olmtest::AdvanceLibraryClock(1));
  ASSERT_EQ(sound.WaitForStart(), 1);
  EXPECT_TRUE(playing());
  ASSERT_EQ(sound.Stop(0.0f), 1);
}
