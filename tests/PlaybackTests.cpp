// What a whole-buffer sound sounds like: its length, its fades, its loop,
// pause and resume, and the volumes, measured on the loopback device's mix.
// The test runs the passes itself, at every 200 ms of its clock, so a fade's
// steps fall at known times.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSystem.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmtest::Channel;
using olmtest::Recording;
using olmtest::RmsDb;

using olmtest::MakeStereoTone;

namespace {

// A half-scale sine measures -9 dBFS; anything below -40 dB is not the tone.
constexpr double kFullDb = -9.0;
constexpr double kHeardDb = -40.0;
constexpr double kSilentDb = -60.0;
constexpr double kWindowMs = 10.0;

// The levels of the left channel in 50 ms steps, for failure messages.
std::string Trace(const Recording& recording) {
  std::ostringstream out;
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 50.0);
  for (size_t i = 0; i < levels.size(); ++i) {
    out << (i % 10 == 0 ? "\n" : " ") << static_cast<int>(levels[i]);
  }
  return out.str();
}

// Start and end, in seconds, of the part of the recording where the tone
// is heard (first and last window above kHeardDb), and the time above it.
struct Heard {
  double From = -1.0;
  double To = -1.0;
  double Total = 0.0;
};

Heard HeardSpan(const Recording& recording, double fromSeconds = 0.0) {
  Heard heard;
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, kWindowMs);
  for (size_t i = 0; i < levels.size(); ++i) {
    const double at = static_cast<double>(i) * kWindowMs / 1000.0;
    if (at < fromSeconds || levels[i] <= kHeardDb) continue;
    if (heard.From < 0.0) heard.From = at;
    heard.To = at + kWindowMs / 1000.0;
    heard.Total += kWindowMs / 1000.0;
  }
  return heard;
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(system.Init(2), 1); }

  void Load(CSound& sound, const std::wstring& file) { ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1); }

  // Marks the start of what a test judges; Now() then gives the seconds
  // since, on that time line, and Mix() what was mixed since.
  void StartRecording() { started = system.NowSeconds(); }
  double Now() const { return system.NowSeconds() - started; }
  Recording Mix() const { return system.HeardFrom(started); }
  void SleepMs(int ms) { system.Advance(ms); }

  olmtest::LoopbackSystem system;
  double started = 0.0;
};

}  // namespace

TEST_F(Playback, AWholeFileIsHeardAtFullGainForItsLengthThenSilence) {
  struct Case {
    const char* Name;
    bool Ogg;
  };
  for (const Case c : {Case{"tone.wav", false}, Case{"tone.ogg", true}}) {
    SCOPED_TRACE(c.Name);
    CSound sound;
    Load(sound, MakeStereoTone(c.Name, 0.5, c.Ogg));
    StartRecording();
    ASSERT_EQ(sound.Play(0.0f), 1);
    SleepMs(1000);
    const Recording recording = Mix();

    const Heard heard = HeardSpan(recording);
    ASSERT_GE(heard.From, 0.0) << "nothing was heard" << Trace(recording);
    EXPECT_LT(heard.From, 0.3) << Trace(recording);
    EXPECT_NEAR(heard.To - heard.From, 0.5, 0.06) << Trace(recording);
    for (const Channel channel : {Channel::Left, Channel::Right}) {
      EXPECT_NEAR(RmsDb(recording, channel, heard.From + 0.05, heard.From + 0.45), kFullDb, 2.0) << Trace(recording);
    }
    EXPECT_LT(RmsDb(recording, Channel::Left, heard.From + 0.6), kSilentDb) << Trace(recording);
  }
}

TEST_F(Playback, AFadeInRisesFromSilenceToFullGainWithoutAudibleSteps) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 3.5));
  StartRecording();
  ASSERT_EQ(sound.Play(2.0f), 1);
  SleepMs(3000);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  // The gain starts at 0 and rises a hundredth every 20 ms.
  EXPECT_LT(RmsDb(recording, Channel::Left, 0.0, 0.15), -25.0) << trace;
  const double early = RmsDb(recording, Channel::Left, 0.4, 0.6);
  const double late = RmsDb(recording, Channel::Left, 1.7, 1.9);
  // Around 0.5 s the gain is about a quarter (-21 dB), give or take the
  // recording's latency.
  EXPECT_GT(early, kFullDb - 27.0) << trace;
  EXPECT_LT(early, kFullDb - 10.0) << trace;
  EXPECT_GT(late - early, 6.0) << trace;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, 2.4, 2.9), kFullDb, 2.0) << trace;

  // The gain follows the fade's line: at each pass (every 200 ms) it stands
  // where the pass sets it, a tenth more each time, full from the pass at 2 s
  // on. Judged over the 20 ms before the pass, which the last step between
  // passes set to within a hundredth, and OpenAL's ramp to a new gain.
  for (int pass = 2; pass <= 11; ++pass) {
    const double at = 0.2 * pass;
    EXPECT_NEAR(RmsDb(recording, Channel::Left, at - 0.02, at),
                kFullDb + 20.0 * std::log10(std::min(1.0, 0.1 * pass - 0.01)), 0.5)
        << "before the pass at " << at << " s" << trace;
  }

  // No plateaus and jumps: from one 20 ms window to the next the level
  // rises by well under what a 200 ms step gives (2.5 dB at 0.4 s).
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 20.0);
  for (size_t i = 15; i + 1 < levels.size() && i < 105; ++i) {  // 0.3 s to 2.1 s
    EXPECT_LT(levels[i + 1] - levels[i], 1.5) << "at " << (static_cast<double>(i) * 0.02) << " s" << trace;
  }
}

// Stopped with a 1 s fade-out when its 2 s fade-in is half done, the sound
// falls from about half its full gain to silence within about 0.5 s.
TEST_F(Playback, StopHalfwayThroughAFadeInFallsFromHalfGainToSilence) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 5.0));
  StartRecording();
  ASSERT_EQ(sound.Play(2.0f), 1);
  SleepMs(1000);
  const double stopAt = Now();
  ASSERT_EQ(sound.Stop(1.0f), 1);
  SleepMs(1500);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  const double half = kFullDb - 6.0;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, stopAt - 0.15, stopAt), half, 3.0) << trace;
  // The fade-out starts from the gain reached, never from the full gain.
  for (const double level : olmtest::LevelsDb(recording, Channel::Left, 50.0)) {
    EXPECT_LT(level, half + 2.5) << trace;
  }
  EXPECT_GT(RmsDb(recording, Channel::Left, stopAt + 0.05, stopAt + 0.2), kHeardDb) << "cut at once" << trace;
  EXPECT_LT(RmsDb(recording, Channel::Left, stopAt + 0.5 + 0.45), kSilentDb) << trace;
}

TEST_F(Playback, ALoopRepeatsAShortToneWithoutGaps) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 0.3));
  StartRecording();
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  SleepMs(1500);
  const double stopAt = Now();
  ASSERT_EQ(sound.Stop(0.0f), 1);
  SleepMs(300);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  const Heard heard = HeardSpan(recording);
  ASSERT_GE(heard.From, 0.0) << "nothing was heard" << trace;
  EXPECT_LT(olmtest::LongestSilence(recording, Channel::Left, kHeardDb, heard.From + 0.02, heard.From + 1.3), 0.005)
      << trace;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, heard.From + 0.02, heard.From + 1.3), kFullDb, 2.0) << trace;
  EXPECT_LT(RmsDb(recording, Channel::Left, stopAt + 0.15), kSilentDb) << trace;
}

TEST_F(Playback, PauseHoldsAndPlayResumesWhereItPaused) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 1.0));
  StartRecording();
  ASSERT_EQ(sound.Play(0.0f), 1);
  SleepMs(400);
  const double pausedAt = Now();
  ASSERT_EQ(sound.Pause(), 1);
  SleepMs(600);
  const double resumedAt = Now();
  ASSERT_EQ(sound.Play(0.0f), 1);
  SleepMs(1000);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  EXPECT_LT(RmsDb(recording, Channel::Left, pausedAt + 0.1, resumedAt), kSilentDb) << trace;
  // The rest of the file follows the pause: 0.6 s of it, 1 s in all.
  const Heard after = HeardSpan(recording, resumedAt);
  EXPECT_NEAR(after.To - after.From, 0.6, 0.1) << trace;
  EXPECT_NEAR(HeardSpan(recording).Total, 1.0, 0.1) << trace;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, after.From + 0.05, after.To - 0.05), kFullDb, 2.0) << trace;
}

// A new volume during a fade-in is taken up by the fade's next step and is
// where the fade ends.
TEST_F(Playback, SetVolumeDuringAFadeTakesEffectAtTheNextStep) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 4.5));
  StartRecording();
  ASSERT_EQ(sound.Play(3.0f), 1);
  SleepMs(1000);
  const double changedAt = Now();
  ASSERT_EQ(sound.SetVolume(0.25f), 1);
  SleepMs(3000);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  const double before = RmsDb(recording, Channel::Left, changedAt - 0.2, changedAt);
  const double after = RmsDb(recording, Channel::Left, changedAt + 0.45, changedAt + 0.6);
  // About a third of full gain before; a quarter of about half after.
  EXPECT_GT(before - after, 4.0) << trace;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, changedAt + 2.4, changedAt + 2.9), kFullDb - 12.0, 2.0) << trace;
}

TEST_F(Playback, PlayOnAFadingOutSoundRestartsItFromTheStart) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 1.0));
  StartRecording();
  ASSERT_EQ(sound.Play(0.0f), 1);
  SleepMs(600);
  ASSERT_EQ(sound.Stop(2.0f), 1);
  SleepMs(100);
  const double restartedAt = Now();
  ASSERT_EQ(sound.Play(0.0f), 1);
  SleepMs(1400);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  // The whole second, at full gain, follows the restart.
  const Heard after = HeardSpan(recording, restartedAt);
  EXPECT_NEAR(after.To - restartedAt, 1.0, 0.1) << trace;
  EXPECT_NEAR(RmsDb(recording, Channel::Left, restartedAt + 0.1, restartedAt + 0.9), kFullDb, 2.0) << trace;
}

TEST_F(Playback, HalfTheMasterVolumeLowersTheLevelBySixDecibels) {
  CSound sound;
  Load(sound, MakeStereoTone("tone.wav", 2.0));
  StartRecording();
  ASSERT_EQ(sound.Play(0.0f), 1);
  SleepMs(800);
  const double changedAt = Now();
  system.SetVolume(0.5f);
  SleepMs(800);
  const Recording recording = Mix();
  const std::string trace = Trace(recording);

  const double full = RmsDb(recording, Channel::Left, 0.2, changedAt - 0.05);
  const double halved = RmsDb(recording, Channel::Left, changedAt + 0.15, changedAt + 0.7);
  EXPECT_NEAR(full, kFullDb, 2.0) << trace;
  EXPECT_NEAR(full - halved, 6.0, 1.0) << trace;
}

// A 5.1 file whose front-left channel alone holds a 0.5 s 440 Hz tone, and
// a 7.1 file with it on front-right: the stereo sink hears OpenAL's
// down-mix, so the tone must come from its own side at its own pitch and
// length, whole and streamed. Read as stereo, the 5.1 file played three
// times as long at a third of the pitch.
TEST_F(Playback, SurroundChannelsAreHeardOnTheirOwnSideAtTheirOwnPitch) {
  struct Case {
    int Channels;
    int Loud;  // in Vorbis's order
    Channel Side;
  };
  for (const Case c : {Case{6, 0, Channel::Left}, Case{8, 2, Channel::Right}}) {
    for (const int stream : {0, 1}) {
      SCOPED_TRACE(std::to_string(c.Channels) + (stream != 0 ? " channels streamed" : " channels whole"));
      olmtest::Samples samples;
      samples.channels = c.Channels;
      const size_t frames = samples.rate / 2;
      samples.data.assign(frames * static_cast<size_t>(c.Channels), 0.0f);
      for (size_t n = 0; n < frames; ++n) {
        samples.data[n * static_cast<size_t>(c.Channels) + static_cast<size_t>(c.Loud)] =
            static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(n) / samples.rate));
      }
      const auto path = olmtest::TestDataDir() / ("surround" + std::to_string(c.Channels) + ".ogg");
      ASSERT_TRUE(olmtest::WriteOgg(path.string(), samples));
      CSound sound;
      ASSERT_EQ(system.LoadSound(path.wstring().c_str(), &sound, stream, 0), 1);
      StartRecording();
      ASSERT_EQ(sound.Play(0.0f), 1);
      SleepMs(1200);
      const Recording recording = Mix();
      sound.Release();

      const Channel other = c.Side == Channel::Left ? Channel::Right : Channel::Left;
      const std::vector<double> levels = olmtest::LevelsDb(recording, c.Side, kWindowMs);
      double from = -1.0, to = -1.0;
      for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] <= kHeardDb) continue;
        if (from < 0.0) from = static_cast<double>(i) * kWindowMs / 1000.0;
        to = static_cast<double>(i + 1) * kWindowMs / 1000.0;
      }
      ASSERT_GE(from, 0.0) << "nothing was heard on its side";
      EXPECT_NEAR(to - from, 0.5, 0.06);
      EXPECT_LT(RmsDb(recording, other, from + 0.05, from + 0.45), RmsDb(recording, c.Side, from + 0.05, from + 0.45) - 10.0);
      // Pitch from the rising zero crossings in the middle of the tone.
      const auto first = static_cast<size_t>((from + 0.1) * Recording::kRate);
      const auto last = static_cast<size_t>((from + 0.4) * Recording::kRate);
      int crossings = 0;
      for (size_t n = first + 1; n < last; ++n) {
        if (recording.sample(n - 1, c.Side) < 0 && recording.sample(n, c.Side) >= 0) ++crossings;
      }
      EXPECT_NEAR(crossings / 0.3, 440.0, 15.0);
    }
  }
}
