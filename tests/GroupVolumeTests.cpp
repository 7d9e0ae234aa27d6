// Group volumes, CSoundSystem::SetVolume(int, float): what the listener hears
// of each group, and the gain every source of a group gets from OpenAL.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmsound::INFINITE;
using olmtest::Channel;
using olmtest::Recording;
using olmtest::StderrCapture;
namespace fs = std::filesystem;

namespace {


int Ms(double seconds) { return static_cast<int>(seconds * 1000.0 + 0.5); }

olmtest::Tone RightOnlyTone(double seconds, double frequency) {
  olmtest::Tone tone = olmtest::LeftOnlyTone(44100, seconds, frequency, 0.0);
  tone.right = olmtest::ChannelTone{frequency, 0.5};
  return tone;
}

class GroupVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    dir = olmtest::TestDataDir();
    ASSERT_TRUE(olmtest::WriteWav(File("left.wav"), olmtest::LeftOnlyTone(44100, 1.0, 440.0, 0.5)));
    ASSERT_TRUE(olmtest::WriteWav(File("right.wav"), RightOnlyTone(1.0, 550.0)));
    ASSERT_TRUE(olmtest::WriteOgg(File("left.ogg"), olmtest::LeftOnlyTone(44100, 1.0, 440.0, 0.5)));
  }

  std::string File(const std::string& name) const { return (dir / name).string(); }

  void Load(CSound& sound, const std::string& name) {
    const std::wstring path = (dir / name).wstring();
    const int stream = name.compare(name.size() - 4, 4, ".ogg") == 0 ? 1 : 0;
    ASSERT_EQ(system.LoadSound(path.c_str(), &sound, stream, 0), 1) << name;
  }

  unsigned SourceOf(CSound& sound) {
    unsigned source = 0;
    system.LockSource(INFINITE);
    system.GetSource(&sound, source);
    system.UnlockSource();
    return source;
  }

  // The AL_GAIN of the sound's source; -1 when it has none.
  float Gain(CSound& sound) {
    float gain = -1.0f;
    system.LockSource(INFINITE);
    unsigned source = 0;
    if (system.GetSource(&sound, source) != 0) alGetSourcef(source, AL_GAIN, &gain);
    system.UnlockSource();
    return gain;
  }

  olmtest::LoopbackSystem system;
  fs::path dir;
};

// Non-positional stereo buffers reach the two output channels as they are,
// so group 0 plays on the left and group 1 on the right of the recording.
TEST_F(GroupVolume, HalvingAGroupHalvesWhatIsHeardOfItAndNothingElse) {
  CSound left(0);
  CSound right(1);
  Load(left, "left.wav");
  Load(right, "right.wav");
  const double start = system.NowSeconds();
  ASSERT_EQ(left.PlayLoop(0.0f), 1);
  system.Advance(Ms(0.5));
  const double rightAt = (system.NowSeconds() - start);
  ASSERT_EQ(right.PlayLoop(0.0f), 1);
  system.Advance(Ms(0.8));
  const double changedAt = (system.NowSeconds() - start);
  system.SetVolume(0, 0.5f);
  system.Advance(Ms(0.8));
  const Recording recording = system.HeardFrom(start);
  left.Stop(0.0f);
  right.Stop(0.0f);

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, -40.0);
  ASSERT_TRUE(onset);
  const double rightStart = *onset + rightAt;
  const double changed = *onset + changedAt;
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Right, *onset + 0.05, rightStart - 0.05), -60.0)
      << "the left channel leaks into the right one";
  const double leftBefore = olmtest::RmsDb(recording, Channel::Left, rightStart + 0.1, changed - 0.1);
  const double leftAfter = olmtest::RmsDb(recording, Channel::Left, changed + 0.1, changed + 0.7);
  const double rightBefore = olmtest::RmsDb(recording, Channel::Right, rightStart + 0.1, changed - 0.1);
  const double rightAfter = olmtest::RmsDb(recording, Channel::Right, changed + 0.1, changed + 0.7);
  EXPECT_GT(leftBefore, -15.0);
  EXPECT_GT(rightBefore, -15.0);
  EXPECT_NEAR(leftBefore - leftAfter, 6.02, 0.05) << "group 0 was not halved";
  EXPECT_NEAR(rightAfter, rightBefore, 0.05) << "group 1 changed with group 0";
}

// Every source held by a sound of the group, playing, paused or streamed,
// gets the sound's Volume times the clamped group volume at once; a sound
// of the group that plays later starts at that gain too.
TEST_F(GroupVolume, EverySourceOfTheGroupGetsItsVolumeTimesTheGroupVolume) {
  CSound playing(0);
  CSound paused(0);
  CSound stream(0);
  CSound other(1);
  Load(playing, "left.wav");
  Load(paused, "left.wav");
  Load(stream, "left.ogg");
  Load(other, "right.wav");
  ASSERT_EQ(playing.SetVolume(0.8f), 1);
  ASSERT_EQ(paused.SetVolume(0.5f), 1);
  ASSERT_EQ(stream.SetVolume(0.6f), 1);
  ASSERT_EQ(other.SetVolume(0.7f), 1);
  for (CSound* sound : {&playing, &paused, &stream, &other}) ASSERT_EQ(sound->PlayLoop(0.0f), 1);
  ASSERT_EQ(paused.Pause(), 1);

  system.SetVolume(0, 0.5f);
  EXPECT_FLOAT_EQ(Gain(playing), 0.4f);
  EXPECT_FLOAT_EQ(Gain(paused), 0.25f);
  EXPECT_FLOAT_EQ(Gain(stream), 0.3f);
  EXPECT_FLOAT_EQ(Gain(other), 0.7f) << "another group's source was touched";

  struct Clamp {
    float Set;
    float Stored;
  };
  for (const Clamp c : {Clamp{1.7f, 1.0f}, Clamp{-0.3f, 0.0f}, Clamp{0.25f, 0.25f}}) {
    system.SetVolume(1, c.Set);
    EXPECT_FLOAT_EQ(Gain(other), 0.7f * c.Stored) << c.Set;
    CSound later(1);
    Load(later, "right.wav");
    ASSERT_EQ(later.SetVolume(0.8f), 1);
    ASSERT_EQ(later.Play(0.0f), 1);
    EXPECT_FLOAT_EQ(Gain(later), 0.8f * c.Stored) << c.Set;
    EXPECT_FLOAT_EQ(Gain(playing), 0.4f) << c.Set;
  }
  for (CSound* sound : {&playing, &paused, &stream, &other}) sound->Stop(0.0f);
}

// A group that does not exist changes nothing: nothing is stored, no source
// is touched, nothing is reported. During a freeze the group's volume is
// kept, as at any time, and reaches its paused sources for the thaw; the
// other group is not touched.
struct GroupCase {
  const char* Name;
  int Group;
  bool Frozen;
  float First;   // the group-0 sound's gain afterwards
  float Second;  // the group-1 sound's (own volume 0.5)
};

TEST_F(GroupVolume, AMissingGroupChangesNothingAndAFrozenGroupKeepsItsVolume) {
  const GroupCase cases[] = {
      {"group -1", -1, false, 1.0f, 0.5f},
      {"group 2 of 2", 2, false, 1.0f, 0.5f},
      {"group 0 frozen", 0, true, 0.3f, 0.5f},
      {"group 1 frozen", 1, true, 1.0f, 0.15f},
  };
  for (const GroupCase& c : cases) {
    CSound first(0);
    CSound second(1);
    Load(first, "left.wav");
    Load(second, "right.wav");
    ASSERT_EQ(first.PlayLoop(0.0f), 1) << c.Name;
    ASSERT_EQ(second.SetVolume(0.5f), 1) << c.Name;
    ASSERT_EQ(second.PlayLoop(0.0f), 1) << c.Name;
    if (c.Frozen) system.Frozen();
    {
      StderrCapture capture;
      system.SetVolume(c.Group, 0.3f);
      EXPECT_TRUE(olmtest::ReportTexts(capture.text()).empty()) << c.Name << "\n" << capture.text();
    }
    if (c.Frozen) system.UnFrozen();
    EXPECT_FLOAT_EQ(Gain(first), c.First) << c.Name;
    EXPECT_FLOAT_EQ(Gain(second), c.Second) << c.Name;
    first.Stop(0.0f);
    second.Stop(0.0f);
    // Played again, both start from the group volumes they were left with.
    ASSERT_EQ(first.Play(0.0f), 1) << c.Name;
    ASSERT_EQ(second.Play(0.0f), 1) << c.Name;
    EXPECT_FLOAT_EQ(Gain(first), c.First) << c.Name;
    EXPECT_FLOAT_EQ(Gain(second), c.Second) << c.Name;
    first.Stop(0.0f);
    second.Stop(0.0f);
    system.SetVolume(0, 1.0f);
    system.SetVolume(1, 1.0f);
  }
}

TEST_F(GroupVolume, ASourceThatIsGoneIsSkippedWithAnInfoAndStaysInThePool) {
  CSound lost(0);
  CSound kept(0);
  Load(lost, "left.wav");
  Load(kept, "left.wav");
  ASSERT_EQ(lost.PlayLoop(0.0f), 1);
  ASSERT_EQ(kept.SetVolume(0.6f), 1);
  ASSERT_EQ(kept.PlayLoop(0.0f), 1);
  const unsigned source = SourceOf(lost);
  system.LockSource(INFINITE);
  alDeleteSources(1, &source);  // behind the library's back
  ASSERT_EQ(alGetError(), AL_NO_ERROR);
  system.UnlockSource();

  StderrCapture capture;
  system.SetVolume(0, 0.5f);
  const std::vector<olmtest::ReportLine> reports = olmtest::ParseReports(capture.text());
  ASSERT_EQ(reports.size(), 1u) << capture.text();
  EXPECT_EQ(reports[0].Level, "INFO");
  EXPECT_EQ(reports[0].Text, "No valid source");
  EXPECT_EQ(system.Sources.size(), 2u) << "the record was dropped";
  EXPECT_FLOAT_EQ(Gain(kept), 0.3f) << "the walk stopped at the lost source";
  capture.stop();
  kept.Stop(0.0f);
}

// A group volume set during a fade-in keeps the fade where it stands, with
// no jump to the sound's full gain; the fade's next step goes on with the
// new volume.
TEST_F(GroupVolume, AGroupVolumeSetDuringAFadeGoesOnFromWhereTheFadeStands) {
  for (const char* file : {"left.wav", "left.ogg"}) {
    CSound sound(0);
    Load(sound, file);
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.PlayLoop(1.5f), 1) << file;
    system.Advance(Ms(0.5));
    const float before = Gain(sound);
    system.SetVolume(0, 0.8f);
    EXPECT_FLOAT_EQ(Gain(sound), before) << file << ": the fade jumped";
    // The next step puts it at the part of the fade gone by, times 0.8.
    system.Advance(Ms(0.02));
    EXPECT_NEAR(Gain(sound), 0.8 * (system.NowSeconds() - start) / 1.5, 0.001) << file << ": the fade lost its place";
    system.AdvanceToNextPass();
    EXPECT_NEAR(Gain(sound), 0.8 * (system.NowSeconds() - start) / 1.5, 0.001) << file;
    system.Advance(Ms(2.1 - (system.NowSeconds() - start)));
    EXPECT_FLOAT_EQ(Gain(sound), 0.8f) << file << ": the fade did not end at the new full gain";
    sound.Stop(0.0f);
    system.SetVolume(0, 1.0f);
  }
}

}  // namespace
