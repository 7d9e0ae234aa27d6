// The listener, the master volume and the distance model, read back from
// OpenAL itself and heard on the sound server's recording.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"

using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::TestSystem;

// The variables start at values other than the expected ones, so a query that writes nothing fails
// the test instead of passing by luck.
TEST(Listener, StandsAtTheOriginLookingDownMinusZWithFullGain) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  float gain = 0.0f;
  alGetListenerf(AL_GAIN, &gain);
  float position[3] = {1, 1, 1};
  alGetListenerfv(AL_POSITION, position);
  float velocity[3] = {1, 1, 1};
  alGetListenerfv(AL_VELOCITY, velocity);
  float orientation[6] = {};
  alGetListenerfv(AL_ORIENTATION, orientation);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(std::vector<float>(position, position + 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(std::vector<float>(velocity, velocity + 3), std::vector<float>(3, 0.0f));
  // The first three numbers are the "at" vector, the last three the "up" vector. The extra
  // parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(std::vector<float>(orientation, orientation + 6), (std::vector<float>{0, 0, -1, 0, 1, 0}));
}

TEST(Listener, MasterVolumeIsClampedIntoZeroToOne) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  // One value above the range, one below it and one inside it: 1.5 becomes 1, -2 becomes 0 and
  // 0.25 passes unchanged. These floats are exact in binary, so plain equality will do.
  for (const auto& [volume, expected] : {std::pair{1.5f, 1.0f}, std::pair{-2.0f, 0.0f}, std::pair{0.25f, 0.25f}}) {
    system.SetVolume(volume);
    // No clamped volume can be -1, so a failed read cannot look like a result.
    float gain = -1.0f;
    alGetListenerf(AL_GAIN, &gain);
    EXPECT_EQ(gain, expected) << volume;
  }
  // Clamping is silent: an out-of-range volume is corrected without a report.
  EXPECT_TRUE(ReportTexts(capture.text()).empty());
}

TEST(Listener, BeforeInitVolumeAndDistanceModelDoNothing) {
  TestSystem system;
  StderrCapture capture;
  system.SetVolume(0.5f);
  // The same 12345 is refused with 0 once the system is initialised, so a 1 here shows that the
  // value is not judged before Init.
  EXPECT_EQ(system.SetDistanceModel(12345), 1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty());
  ASSERT_EQ(system.Init(2), 1);
  float gain = 0.0f;
  alGetListenerf(AL_GAIN, &gain);
  // Full gain, not 0.5: a volume set before Init is dropped, not kept and applied later. The
  // default model below shows the same for the distance model.
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_INVERSE_DISTANCE_CLAMPED);
}

TEST(Listener, DistanceModelIsPassedOnAndARejectedOneReported) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  EXPECT_EQ(system.SetDistanceModel(AL_LINEAR_DISTANCE), 1);
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_LINEAR_DISTANCE);
  EXPECT_EQ(system.SetDistanceModel(12345), 0);
  // A refused model must leave the earlier choice standing, not fall back to the default.
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_LINEAR_DISTANCE);
  // The capture spans both calls, so a single report also proves that the accepted model caused
  // none.
  EXPECT_EQ(ReportTexts(capture.text()), std::vector<std::string>{"set model distance."});
}

namespace {

// The RMS level of each channel in dB, so a difference between the two is a ratio of loudness.
struct Side {
  double Left;
  double Right;
};

// Plays a looping mono tone as set up, and measures each side of the mix
// once a new place has been ramped in (one mix chunk, 46 ms).
Side HeardSides(olmtest::LoopbackSystem& system, olmsound::CSound& sound) {
  // In the cases that move during play the sound is already looping, so this second call must
  // succeed on a playing sound too.
  EXPECT_EQ(sound.PlayLoop(0.0f), 1);
  const olmtest::Recording heard = system.Advance(300);
  sound.Stop(0.0f);
  return {olmtest::RmsDb(heard, olmtest::Channel::Left, 0.05), olmtest::RmsDb(heard, olmtest::Channel::Right, 0.05)};
}

}  // namespace

// A positional sound is a place in the world, heard from where the listener
// stands and the way it faces, whether it moved before the play or during
// it; a sound that is not positional stays at the listener, centred and at
// full level however far it goes.
TEST(Listener, ASoundIsHeardFromWhereTheListenerStandsAndFaces) {
  enum class Heard { Left, Right, Centre };
  struct Case {
    const char* Name;
    int Is3D;
    float Listener[3];
    // Three numbers for "at", then three for "up", in the order SetListenerOrientation takes them.
    float AtUp[6];
    float Sound[3];
    bool MoveWhilePlaying;
    Heard Expected;
  };
  // The right-hand side is "at" cross "up". Facing -z with +y up, right is +x, so from x = 3 a
  // sound at 0 lies 3 to the left. Facing +z, right is -x, so a sound at x = 2 is heard on the
  // left.
  const Case cases[] = {
      {"listener to the right of the sound", 1, {3, 0, 0}, {0, 0, -1, 0, 1, 0}, {0, 0, 0}, false, Heard::Left},
      {"moved right while the sound plays", 1, {3, 0, 0}, {0, 0, -1, 0, 1, 0}, {0, 0, 0}, true, Heard::Left},
      {"listener to the left of the sound", 1, {-3, 0, 0}, {0, 0, -1, 0, 1, 0}, {0, 0, 0}, false, Heard::Right},
      {"turned to face +z", 1, {0, 0, 0}, {0, 0, 1, 0, 1, 0}, {2, 0, 0}, true, Heard::Left},
      {"not positional, listener far away", 0, {50, 0, 0}, {0, 0, 1, 0, 1, 0}, {-50, 0, 0}, true, Heard::Centre},
  };
  const std::filesystem::path dir = olmtest::TestDataDir();
  const std::string file = (dir / "mono.wav").string();
  // One channel, because OpenAL places mono buffers in space and plays stereo ones as they are.
  ASSERT_TRUE(olmtest::WriteWav(file, olmtest::Tone{1, 44100, 1.0, 440.0, 0.5, std::nullopt}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new system for each case, so no listener position or facing carries over from the one
    // before.
    olmtest::LoopbackSystem system;
    ASSERT_EQ(system.Init(2), 1);
    olmsound::CSound sound(0, c.Is3D);
    ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1);
    float where[3] = {c.Sound[0], c.Sound[1], c.Sound[2]};
    ASSERT_EQ(sound.SetPosition(where), 1);
    const auto move = [&] {
      EXPECT_EQ(system.SetListenerPosition(c.Listener[0], c.Listener[1], c.Listener[2]), 1);
      EXPECT_EQ(system.SetListenerOrientation(c.AtUp[0], c.AtUp[1], c.AtUp[2], c.AtUp[3], c.AtUp[4], c.AtUp[5]), 1);
    };
    if (c.MoveWhilePlaying) {
      ASSERT_EQ(sound.PlayLoop(0.0f), 1);
      move();
    } else {
      move();
    }
    const Side side = HeardSides(system, sound);
    switch (c.Expected) {
      case Heard::Left:
        // The floor rules out near silence, where a 10 dB gap between the sides would mean
        // nothing.
        EXPECT_GT(side.Left, -40.0);
        EXPECT_GT(side.Left, side.Right + 10.0) << side.Left << " " << side.Right;
        break;
      case Heard::Right:
        EXPECT_GT(side.Right, -40.0);
        EXPECT_GT(side.Right, side.Left + 10.0) << side.Left << " " << side.Right;
        break;
      // A sine of peak 0.5 has an RMS of 0.354, about -9 dB; an equal-power split takes another 3
      // dB from each side.
      case Heard::Centre:
        // A 0.5 sine at full gain, split evenly: about -12 dB each side.
        EXPECT_GT(side.Left, -15.0);
        EXPECT_NEAR(side.Left, side.Right, 0.05);
        break;
    }
    sound.Release();
  }
}

// Refused values leave the listener as it was, in OpenAL too.
TEST(Listener, NonFiniteValuesAndADegenerateOrientationAreRefused) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  // Every vector differs from its default, so a refusal that reset the listener would show up as
  // well as one that let the bad value through.
  ASSERT_EQ(system.SetListenerPosition(1, 2, 3), 1);
  ASSERT_EQ(system.SetListenerVelocity(4, 5, 6), 1);
  ASSERT_EQ(system.SetListenerOrientation(1, 0, 0, 0, 0, 1), 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* Name;
    // The call is stored, not made, so that it runs in the loop under a capture of its own.
    std::function<int()> Call;
    const char* Report;
  };
  // The bad number sits in different components, so a check of the first one alone would not pass.
  // In the parallel case (0, 2, 0) and (0, 1, 0) differ in length but share a direction, which
  // leaves no sideways axis.
  const Case cases[] = {
      {"position NaN", [&] { return system.SetListenerPosition(nan, 0, 0); }, "Listener position not finite."},
      {"position -inf", [&] { return system.SetListenerPosition(0, 0, -inf); }, "Listener position not finite."},
      {"velocity inf", [&] { return system.SetListenerVelocity(0, inf, 0); }, "Listener velocity not finite."},
      {"orientation NaN", [&] { return system.SetListenerOrientation(0, 0, -1, 0, nan, 0); },
       "Listener orientation not finite."},
      {"orientation zero", [&] { return system.SetListenerOrientation(0, 0, 0, 0, 1, 0); },
       "Listener orientation zero or parallel."},
      {"orientation parallel", [&] { return system.SetListenerOrientation(0, 2, 0, 0, 1, 0); },
       "Listener orientation zero or parallel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StderrCapture capture;
    EXPECT_EQ(c.Call(), 0);
    EXPECT_EQ(ReportTexts(capture.text()), std::vector<std::string>{c.Report});
    float position[3] = {};
    float velocity[3] = {};
    float orientation[6] = {};
    alGetListenerfv(AL_POSITION, position);
    alGetListenerfv(AL_VELOCITY, velocity);
    alGetListenerfv(AL_ORIENTATION, orientation);
    EXPECT_EQ(std::vector<float>(position, position + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(velocity, velocity + 3), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(std::vector<float>(orientation, orientation + 6), (std::vector<float>{1, 0, 0, 0, 0, 1}));
    // The system's own answer is checked beside OpenAL's, so the two cannot drift apart after a
    // refusal.
    float x = 0, y = 0, z = 0;
    system.GetListenerPosition(x, y, z);
    EXPECT_EQ((std::vector<float>{x, y, z}), (std::vector<float>{1, 2, 3}));
  }
}
