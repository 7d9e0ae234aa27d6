// CSound: its states, the gates of its setters and what of its properties
// reaches its OpenAL source, the play and stop state machine as OpenAL sees
// it, its release, and the system's teardown while sounds fade. The source
// is read back from OpenAL under the system's source lock, so the update
// thread cannot change it between two reads.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "PlatformSeams.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "LoopbackSystem.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmsound::ESource_State;
using olmsound::INFINITE;
using olmsound::SOURCE_NONE;
using olmsound::SOURCE_NOT_LOADED;
using olmsound::SOURCE_PAUSED;
using olmsound::SOURCE_PLAYING;
using olmsound::SOURCE_STOPPED;
using olmsound::SOURCE_STOPPING;
using olmtest::ParseReports;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::TestSystem;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
using Vec = std::vector<float>;

// The pool and the update list know a sound by its address.
static_assert(!std::is_copy_constructible_v<CSound> && !std::is_copy_assignable_v<CSound>);
static_assert(!std::is_move_constructible_v<CSound> && !std::is_move_assignable_v<CSound>);

using olmtest::SourceF;
using olmtest::SourceFv;
using olmtest::SourceI;
using olmtest::SourceLock;
using olmtest::WaitFor;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Exposes what an unloaded sound stores, where nothing else can show it.
class ProbeSound : public CSound {
 public:
  using CSound::CSound;
  using CSound::Prioritet;
};

Vec PositionOf(CSound& sound) {
  Vec xyz(3, -1.0f);
  sound.GetPosition(xyz.data());
  return xyz;
}

Vec VelocityOf(CSound& sound) {
  Vec xyz(3, -1.0f);
  sound.GetVelocity(xyz.data());
  return xyz;
}

std::wstring MakeWav(const char* name, double seconds) {
  olmtest::Tone tone;
  tone.seconds = seconds;
  tone.level = 0.3;
  const auto path = olmtest::TestDataDir() / name;
  EXPECT_TRUE(olmtest::WriteWav(path.string(), tone));
  return path.wstring();
}

std::wstring MakeOgg(const char* name, double seconds) {
  olmtest::Tone tone;
  tone.seconds = seconds;
  tone.level = 0.3;
  const auto path = olmtest::TestDataDir() / name;
  EXPECT_TRUE(olmtest::WriteOgg(path.string(), tone));
  return path.wstring();
}

class SoundTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(system.Init(3), 1);
    shortTone = MakeWav("short.wav", 0.1);
    longTone = MakeWav("long.wav", 8.0);
  }

  void Load(CSound& sound, const std::wstring& file, int stream = 0) {
    ASSERT_EQ(system.LoadSound(file.c_str(), &sound, stream, 0), 1);
  }

  void PlayToEnd(CSound& sound) {
    Load(sound, shortTone);
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_TRUE(system.AdvanceUntil([&] { return sound.IsState() == SOURCE_STOPPED; }, 3000));
  }

  ALuint SourceOf(CSound& sound) {
    SourceLock lock(system);
    unsigned int source = 0;
    return system.GetSource(&sound, source) != 0 ? source : 0;
  }

  bool OnUpdateList(CSound& sound) {
    EXPECT_EQ(system.LockUpdateSound(INFINITE), 1);
    const bool found = std::find(system.UpdateSounds.begin(), system.UpdateSounds.end(), &sound) !=
                       system.UpdateSounds.end();
    system.UnlockUpdateSound();
    return found;
  }

  const olmsound::SSourceRecord* RecordOf(CSound& sound) {
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Sound == &sound) return &record;
    }
    return nullptr;
  }

  olmtest::LoopbackSystem system;
  std::wstring shortTone;
  std::wstring longTone;
};

}  // namespace

// ---------------------------------------------------------------------------
// States

TEST_F(SoundTest, IsStateFollowsTheSoundThroughItsLife) {
  CSound sound;
  EXPECT_EQ(sound.IsState(), SOURCE_NOT_LOADED);
  Load(sound, longTone);
  EXPECT_EQ(sound.IsState(), SOURCE_STOPPED);  // loaded, no source yet
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_PLAYING);
  ASSERT_EQ(sound.Pause(), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_PAUSED);
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_PLAYING);
  ASSERT_EQ(sound.Stop(2.0f), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_STOPPING);
  ASSERT_EQ(sound.Stop(0.0f), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_STOPPED);
  ASSERT_EQ(sound.Release(), 1);
  EXPECT_EQ(sound.IsState(), SOURCE_NOT_LOADED);
}

// ---------------------------------------------------------------------------
// Setters and their gates

TEST(SoundUnloaded, OperationsReportOrStoreAsTheirGatesSay) {
  struct Case {
    const char* Name;
    std::function<int(ProbeSound&)> Call;
    int Result;
    Texts Reports;
  };
  float xyz[3] = {1.0f, 2.0f, 3.0f};
  const Case cases[] = {
      {"SetPosition", [&](ProbeSound& s) { return s.SetPosition(xyz); }, 0, {"Lock source"}},
      {"SetVelocity", [&](ProbeSound& s) { return s.SetVelocity(xyz); }, 0, {"Lock source"}},
      {"SetMaxDistance", [](ProbeSound& s) { return s.SetMaxDistance(5.0f); }, 0, {"Lock source"}},
      {"SetReferenceDistance", [](ProbeSound& s) { return s.SetReferenceDistance(5.0f); }, 0, {"Lock source"}},
      {"SetVolume", [](ProbeSound& s) { return s.SetVolume(0.5f); }, 1, {}},
      {"SetLoop", [](ProbeSound& s) { return s.SetLoop(1), 1; }, 1, {}},
      {"Pause", [](ProbeSound& s) { return s.Pause(); }, 0, {"No init sound"}},
      {"Play", [](ProbeSound& s) { return s.Play(0.0f); }, 0, {"No init sound"}},
      {"Stop", [](ProbeSound& s) { return s.Stop(1.0f); }, 1, {}},
      {"IsState", [](ProbeSound& s) { return static_cast<int>(s.IsState()); }, SOURCE_NOT_LOADED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ProbeSound sound(0, 1);
    StderrCapture capture;
    EXPECT_EQ(c.Call(sound), c.Result);
    EXPECT_EQ(ReportTexts(capture.text()), c.Reports);
    // Nothing was stored.
    EXPECT_EQ(PositionOf(sound), Vec(3, 0.0f));
    EXPECT_EQ(VelocityOf(sound), Vec(3, 0.0f));
    EXPECT_EQ(sound.GetMaxDistance(), 0.0f);
    EXPECT_EQ(sound.GetReferenceDistance(), 0.0f);
    EXPECT_EQ(sound.GetVolume(), 1.0f);
    EXPECT_EQ(sound.IsLoop(), 0);
    EXPECT_EQ(sound.IsInit(), 0);
    EXPECT_STREQ(sound.GetFileName(), L"");
  }
  ProbeSound sound;
  sound.SetPrioritet(42);
  EXPECT_EQ(sound.Prioritet, 42);
}

TEST_F(SoundTest, SetVolumeClampsAndReachesAStoppedSourceOnlyAtTheNextPlay) {
  const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.25f, 0.0f}, {0.4f, 0.4f}};
  system.SetVolume(0, 0.5f);
  CSound sound;
  PlayToEnd(sound);
  const ALuint source = SourceOf(sound);
  for (const auto& [volume, stored] : cases) {
    SCOPED_TRACE(volume);
    const float before = SourceF(source, AL_GAIN);
    StderrCapture capture;
    EXPECT_EQ(sound.SetVolume(volume), 1);
    EXPECT_EQ(sound.GetVolume(), stored);
    EXPECT_EQ(SourceF(source, AL_GAIN), before);
    ASSERT_EQ(sound.Play(0.0f), 1);
    EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), 0.5f * stored);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    ASSERT_TRUE(system.AdvanceUntil([&] { return sound.IsState() == SOURCE_STOPPED; }, 3000));
  }
}

TEST_F(SoundTest, SetVolumeOnAPlayingSoundSetsGroupVolumeTimesVolume) {
  system.SetVolume(1, 0.5f);
  CSound sound(1);
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(0.0f), 1);
  const ALuint source = SourceOf(sound);
  EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), 0.5f);
  EXPECT_EQ(sound.SetVolume(0.6f), 1);
  EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), 0.3f);
}

// A volume that is not a number is refused with a report, whether the
// sound's, its group's or the master's; the stored volume and what the
// playing source gets stay as they were, and so does the gain of the next
// play, fade or not.
TEST_F(SoundTest, ANaNVolumeIsRefusedAndNothingHeardChanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  system.SetVolume(0, 0.5f);
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.SetVolume(0.8f), 1);
  struct Case {
    const char* Name;
    std::function<int()> Call;  // the call's result; 1 for the calls that give none
    const char* Report;
  };
  const Case cases[] = {
      {"the sound's", [&] { return sound.SetVolume(nan); }, "Volume nan refused: not a number. File "},
      {"the group's", [&] { return system.SetVolume(0, nan), 1; }, "Volume nan of group 0 refused: not a number."},
      {"the master's", [&] { return system.SetVolume(nan), 1; }, "Master volume nan refused: not a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(sound.Play(0.0f), 1);
    const ALuint source = SourceOf(sound);
    StderrCapture capture;
    const int result = c.Call();
    capture.stop();
    if (std::string(c.Name) == "the sound's") {
      EXPECT_EQ(result, 0);
    }
    const Texts texts = ReportTexts(capture.text());
    ASSERT_EQ(texts.size(), 1u) << capture.text();
    EXPECT_EQ(texts[0].rfind(c.Report, 0), 0u) << texts[0];
    EXPECT_EQ(sound.GetVolume(), 0.8f);
    {
      SourceLock lock(system);
      EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), 0.4f);
      float master = -1.0f;
      alGetListenerf(AL_GAIN, &master);
      EXPECT_EQ(master, 1.0f);
    }
    // Played anew, at once and with a fade-in, the gain is what it was.
    ASSERT_EQ(sound.Stop(0.0f), 1);
    ASSERT_EQ(sound.Play(0.0f), 1);
    EXPECT_FLOAT_EQ(SourceF(SourceOf(sound), AL_GAIN), 0.4f);
    ASSERT_EQ(sound.Stop(0.0f), 1);
    ASSERT_EQ(sound.Play(0.4f), 1);
    ASSERT_TRUE(system.AdvanceUntil([&] { return !OnUpdateList(sound); }, 3000));
    EXPECT_FLOAT_EQ(SourceF(SourceOf(sound), AL_GAIN), 0.4f);
    ASSERT_EQ(sound.Stop(0.0f), 1);
  }
}

// During a fade the new volume is only stored; the fade's next step scales
// by it.
TEST_F(SoundTest, SetVolumeDuringAFadeIsOnlyStoredUntilTheNextStep) {
  struct Case {
    const char* Name;
    bool FadeIn;
  };
  for (const Case c : {Case{"fade-in", true}, Case{"fade-out", false}}) {
    SCOPED_TRACE(c.Name);
    CSound sound;
    Load(sound, longTone);
    const double started = system.NowSeconds();
    if (c.FadeIn) {
      ASSERT_EQ(sound.Play(5.0f), 1);
    } else {
      ASSERT_EQ(sound.Play(0.0f), 1);
      ASSERT_EQ(sound.Stop(5.0f), 1);
    }
    const ALuint source = SourceOf(sound);
    float before = 0.0f;
    // No fade step comes in between: the test runs the passes and steps.
    const auto gainNow = [&] {
      SourceLock lock(system);
      return SourceF(source, AL_GAIN);
    };
    before = gainNow();
    EXPECT_EQ(sound.SetVolume(0.2f), 1);
    EXPECT_EQ(gainNow(), before);
    // A fade step has run once the gain moves.
    ASSERT_TRUE(system.AdvanceUntil(
        [&] {
          SourceLock lock(system);
          return SourceF(source, AL_GAIN) != before;
        },
        3000));
    SourceLock lock(system);
    const double elapsed = system.NowSeconds() - started;
    const float gain = SourceF(source, AL_GAIN);
    if (c.FadeIn) {
      EXPECT_GT(gain, 0.0f);
      EXPECT_LE(gain, 0.2 * elapsed / 5.0 + 1e-4);
    } else {
      EXPECT_LE(gain, 0.2f + 1e-4f);
      EXPECT_GE(gain, 0.2 * (1.0 - elapsed / 5.0) - 1e-4);
    }
  }
}

TEST_F(SoundTest, APlayingSoundIsPlacedAtItsOwnPlaceOnlyWhenPositional) {
  for (const int is3D : {0, 1}) {
    SCOPED_TRACE(is3D);
    CSound sound(0, is3D);
    Load(sound, longTone);
    ASSERT_EQ(sound.Play(0.0f), 1);
    const ALuint source = SourceOf(sound);
    float position[3] = {1.0f, 2.0f, 3.0f};
    float velocity[3] = {-4.0f, 5.0f, -6.0f};
    StderrCapture capture;
    EXPECT_EQ(sound.SetPosition(position), 1);
    EXPECT_EQ(sound.SetVelocity(velocity), 1);
    EXPECT_EQ(sound.SetPosition(nullptr), 1);  // keeps what is stored
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    EXPECT_EQ(PositionOf(sound), Vec(position, position + 3));
    EXPECT_EQ(VelocityOf(sound), Vec(velocity, velocity + 3));
    // Anything else stands where the listener is, and moves with it.
    EXPECT_EQ(SourceFv(source, AL_POSITION), is3D ? Vec(position, position + 3) : Vec(3, 0.0f));
    EXPECT_EQ(SourceFv(source, AL_VELOCITY), is3D ? Vec(velocity, velocity + 3) : Vec(3, 0.0f));
  }
}

TEST_F(SoundTest, APositionStoredWhileStoppedReachesTheSourceAtTheNextPlay) {
  CSound sound(0, 1);
  PlayToEnd(sound);
  const ALuint source = SourceOf(sound);
  float position[3] = {4.0f, 5.0f, 6.0f};
  float velocity[3] = {1.0f, 0.0f, -1.0f};
  EXPECT_EQ(sound.SetPosition(position), 1);
  EXPECT_EQ(sound.SetVelocity(velocity), 1);
  EXPECT_EQ(SourceFv(source, AL_POSITION), Vec(3, 0.0f));
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(SourceFv(source, AL_POSITION), Vec(position, position + 3));
  EXPECT_EQ(SourceFv(source, AL_VELOCITY), Vec(velocity, velocity + 3));
  EXPECT_EQ(SourceI(source, AL_SOURCE_RELATIVE), AL_TRUE);
}

// Distances reach a positional sound's source at once while it plays, and
// at its next play when it is stopped; a sound that is not positional keeps
// its source's.
TEST_F(SoundTest, DistancesReachAPositionalSoundsSourceAsItPlaysOrAtItsNextPlay) {
  struct Case {
    const char* Name;
    int Is3D;
    bool Playing;
    bool Applied;
  };
  const Case cases[] = {
      {"positional, playing", 1, true, true},
      {"positional, stopped", 1, false, true},
      {"not positional, playing", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSound sound(0, c.Is3D);
    if (c.Playing) {
      Load(sound, longTone);
      ASSERT_EQ(sound.Play(0.0f), 1);
    } else {
      PlayToEnd(sound);
    }
    const ALuint source = SourceOf(sound);
    StderrCapture capture;
    EXPECT_EQ(sound.SetMaxDistance(50.0f), 1);
    EXPECT_EQ(sound.SetReferenceDistance(5.0f), 1);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    EXPECT_EQ(sound.GetMaxDistance(), 50.0f);
    EXPECT_EQ(sound.GetReferenceDistance(), 5.0f);
    if (!c.Playing) {
      ASSERT_EQ(sound.Play(0.0f), 1);
      EXPECT_EQ(SourceOf(sound), source);
    }
    EXPECT_EQ(SourceF(source, AL_MAX_DISTANCE), c.Applied ? 50.0f : FLT_MAX);
    EXPECT_EQ(SourceF(source, AL_REFERENCE_DISTANCE), c.Applied ? 5.0f : 1.0f);
  }
}

TEST_F(SoundTest, SetLoopReachesAPlayingSourceExceptDuringAFadeOutAndNeverAStream) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(0.0f), 1);
  const ALuint source = SourceOf(sound);
  sound.SetLoop(1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_TRUE);
  sound.SetLoop(0);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_FALSE);

  ASSERT_EQ(sound.Stop(5.0f), 1);
  sound.SetLoop(1);
  EXPECT_EQ(sound.IsLoop(), 1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_FALSE);

  // Stored while stopped, applied by the next play, which keeps the flag.
  ASSERT_EQ(sound.Stop(0.0f), 1);
  sound.SetLoop(1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_FALSE);
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_TRUE);

  // A stream repeats by rewinding, never by OpenAL's looping.
  CSound streamed;
  Load(streamed, MakeOgg("streamed.ogg", 3.0), 1);
  ASSERT_EQ(streamed.Play(0.0f), 1);
  const ALuint streamSource = SourceOf(streamed);
  streamed.SetLoop(1);
  EXPECT_EQ(streamed.IsLoop(), 1);
  EXPECT_EQ(SourceI(streamSource, AL_LOOPING), AL_FALSE);
}

// Kept for the thaw: the sound's settings are stored during the freeze and
// reach the paused source at once, so that it resumes with them.
TEST_F(SoundTest, WhileFrozenVolumeLoopPriorityAndPlacesAreStoredForTheThaw) {
  CSound sound(0, 1);
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(300, 0.0f), 1);
  const ALuint source = SourceOf(sound);
  system.Frozen();
  ASSERT_EQ(system.IsFrozen(), 1);
  StderrCapture capture;
  EXPECT_EQ(sound.SetVolume(0.3f), 1);
  sound.SetLoop(1);
  sound.SetPrioritet(42);
  EXPECT_EQ(sound.PlayLoop(0.0f), 1);
  float position[3] = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(sound.SetPosition(position), 1);
  EXPECT_EQ(sound.SetMaxDistance(9.0f), 1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

  EXPECT_EQ(sound.GetVolume(), 0.3f);
  EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), 0.3f);
  EXPECT_EQ(sound.IsLoop(), 1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_TRUE);
  {
    SourceLock lock(system);
    ASSERT_NE(RecordOf(sound), nullptr);
    EXPECT_EQ(RecordOf(sound)->Prioritet, 42);
  }
  EXPECT_EQ(PositionOf(sound), Vec(position, position + 3));
  EXPECT_EQ(SourceFv(source, AL_POSITION), Vec(position, position + 3));
  EXPECT_EQ(sound.GetMaxDistance(), 9.0f);
  EXPECT_EQ(SourceF(source, AL_MAX_DISTANCE), 9.0f);
  EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_PAUSED);
  system.UnFrozen();
  EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_PLAYING);
}

TEST_F(SoundTest, PausePausesAPlayingSoundAndNothingElse) {
  struct Case {
    const char* Name;
    std::function<void(SoundTest&, CSound&)> Prepare;
    int ALState;  // 0: the sound holds no source
    ESource_State State;
  };
  const Case cases[] = {
      {"playing", [](SoundTest& t, CSound& s) { t.Load(s, t.longTone), s.Play(0.0f); }, AL_PAUSED, SOURCE_PAUSED},
      {"fading out", [](SoundTest& t, CSound& s) { t.Load(s, t.longTone), s.Play(0.0f), s.Stop(3.0f); }, AL_PLAYING,
       SOURCE_STOPPING},
      {"stopped", [](SoundTest& t, CSound& s) { t.PlayToEnd(s); }, AL_STOPPED, SOURCE_STOPPED},
      {"never played", [](SoundTest& t, CSound& s) { t.Load(s, t.longTone); }, 0, SOURCE_STOPPED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSound sound;
    c.Prepare(*this, sound);
    StderrCapture capture;
    EXPECT_EQ(sound.Pause(), 1);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    const ALuint source = SourceOf(sound);
    EXPECT_EQ(source == 0 ? 0 : SourceI(source, AL_SOURCE_STATE), c.ALState);
    EXPECT_EQ(sound.IsState(), c.State);
  }
}

// A sound paused by hand while the system is frozen stays paused when the
// system thaws; the others frozen with it play on.
TEST_F(SoundTest, PauseWhileFrozenKeepsTheSoundPausedAfterTheThaw) {
  CSound paused;
  CSound other;
  Load(paused, longTone);
  Load(other, longTone);
  ASSERT_EQ(paused.Play(0.0f), 1);
  ASSERT_EQ(other.Play(0.0f), 1);
  system.Frozen();
  EXPECT_EQ(paused.Pause(), 1);
  system.UnFrozen();
  EXPECT_EQ(SourceI(SourceOf(paused), AL_SOURCE_STATE), AL_PAUSED);
  EXPECT_EQ(SourceI(SourceOf(other), AL_SOURCE_STATE), AL_PLAYING);
}

TEST_F(SoundTest, GetFileNameIsThePathOfAWholeFileSoundOnly) {
  CSound whole;
  Load(whole, longTone);
  EXPECT_EQ(std::wstring(whole.GetFileName()), longTone);
  CSound streamed;
  Load(streamed, MakeOgg("streamed.ogg", 0.5), 1);
  EXPECT_STREQ(streamed.GetFileName(), L"");
  whole.Release();
  EXPECT_STREQ(whole.GetFileName(), L"");
}

// ---------------------------------------------------------------------------
// Play and stop, as the source sees them

TEST_F(SoundTest, PlayOnAPlayingSoundOnlyChangesItsPriority) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(0.0f), 1);
  const ALuint source = SourceOf(sound);
  ASSERT_TRUE(system.AdvanceUntil([&] { return SourceF(source, AL_SEC_OFFSET) > 0.1f; }, 3000));
  const float offset = SourceF(source, AL_SEC_OFFSET);
  EXPECT_EQ(sound.Play(42, 2.0f), 1);
  EXPECT_FALSE(OnUpdateList(sound));
  SourceLock lock(system);
  EXPECT_GE(SourceF(source, AL_SEC_OFFSET), offset);  // not restarted
  EXPECT_EQ(SourceF(source, AL_GAIN), 1.0f);          // no fade-in
  ASSERT_NE(RecordOf(sound), nullptr);
  EXPECT_EQ(RecordOf(sound)->Prioritet, 42);
}

// Paused during its fade-in and played again before an update pass has seen
// the pause, a sound goes on from the gain the fade-in had reached.
TEST_F(SoundTest, APausedFadeInResumesFromTheGainItReached) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(2.0f), 1);
  const ALuint source = SourceOf(sound);
  ASSERT_TRUE(system.AdvanceUntil([&] { return SourceF(source, AL_GAIN) > 0.0f; }, 3000));
  {
    // No pass or fade step comes in between: the test runs them. The gain
    // reached is the one at the pause.
    ASSERT_EQ(sound.Pause(), 1);
    const float reached = SourceF(source, AL_GAIN);
    EXPECT_GT(reached, 0.0f);
    EXPECT_LT(reached, 1.0f);
    ASSERT_EQ(sound.Play(0.0f), 1);
    EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), reached);
    EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_TRUE(OnUpdateList(sound));
  }
  ASSERT_TRUE(system.AdvanceUntil([&] { return !OnUpdateList(sound); }, 3000));
  EXPECT_EQ(SourceF(source, AL_GAIN), 1.0f);
}

// However long the pause, and whether or not a pass has seen it, a sound
// paused during its fade-in goes on with the fade from the gain it reached,
// whole or streamed, with Play(0) or Play(f), and also when played during a
// freeze that then thaws.
TEST_F(SoundTest, AFadeInPausedForAnyLengthGoesOnFromTheGainItReached) {
  struct Case {
    const char* Name;
    bool Stream;
    float Fade;
    bool Frozen;
  };
  const Case cases[] = {
      {"whole, Play(0)", false, 0.0f, false},
      {"whole, Play(2)", false, 2.0f, false},
      {"whole, Play(0) while frozen", false, 0.0f, true},
      {"streamed, Play(0)", true, 0.0f, false},
      {"streamed, Play(2)", true, 2.0f, false},
      {"streamed, Play(0) while frozen", true, 0.0f, true},
  };
  const std::wstring longOgg = MakeOgg("long.ogg", 8.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSound sound;
    Load(sound, c.Stream ? longOgg : longTone, c.Stream ? 1 : 0);
    ASSERT_EQ(sound.Play(2.0f), 1);
    ASSERT_EQ(sound.WaitForStart(), 1);
    const ALuint source = SourceOf(sound);
    ASSERT_TRUE(system.AdvanceUntil([&] { return SourceF(source, AL_GAIN) > 0.0f; }, 3000));
    ASSERT_EQ(sound.Pause(), 1);
    // A pass has seen the pause once it took the sound off its list.
    ASSERT_TRUE(system.AdvanceUntil([&] { return !OnUpdateList(sound); }, 2000));
    const float reached = SourceF(source, AL_GAIN);
    EXPECT_GT(reached, 0.0f);
    EXPECT_LT(reached, 1.0f);
    if (c.Frozen) system.Frozen();
    ASSERT_EQ(sound.Play(c.Fade), 1);
    if (c.Frozen) system.UnFrozen();
    EXPECT_FLOAT_EQ(SourceF(source, AL_GAIN), reached);
    EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_TRUE(OnUpdateList(sound));
    // The fade goes on, rising to the full gain.
    ASSERT_TRUE(system.AdvanceUntil([&] { return SourceF(source, AL_GAIN) == 1.0f; }, 4000));
    ASSERT_EQ(sound.Stop(0.0f), 1);
  }
}

// Without the registry's OpenAL buffer there is nothing to attach: play
// fails and the source stays with the sound, never played.
TEST_F(SoundTest, PlayWithoutItsOpenALBufferFailsAndLeavesTheSourceUnplayed) {
  CSound sound;
  Load(sound, shortTone);
  unsigned int buffer = 0;
  ASSERT_EQ(system.GetSoundBufferAL(system.FindSoundBuffer(shortTone.c_str()), buffer), 1);
  alDeleteBuffers(1, &buffer);  // behind the registry's back
  StderrCapture capture;
  EXPECT_EQ(sound.Play(0.0f), 0);
  const Texts texts = ReportTexts(capture.text());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Invalid sound buffer.") << capture.text();
  const ALuint source = SourceOf(sound);
  ASSERT_NE(source, 0u);
  EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_INITIAL);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_INITIAL);
  EXPECT_FALSE(OnUpdateList(sound));
}

TEST_F(SoundTest, StopOnAPausedSoundStopsItAtOnce) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(0.0f), 1);
  ASSERT_EQ(sound.Pause(), 1);
  EXPECT_EQ(sound.Stop(0.5f), 1);
  EXPECT_EQ(SourceI(SourceOf(sound), AL_SOURCE_STATE), AL_STOPPED);
  EXPECT_FALSE(OnUpdateList(sound));
}

TEST_F(SoundTest, ASecondStopKeepsTheLengthOfTheRunningFadeOut) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(0.0f), 1);
  const ALuint source = SourceOf(sound);
  ASSERT_EQ(sound.Stop(1.0f), 1);
  // The second Stop comes while the first fade-out runs.
  ASSERT_TRUE(system.AdvanceUntil([&] { return SourceF(source, AL_GAIN) < 1.0f; }, 3000));
  ASSERT_EQ(sound.Stop(3.0f), 1);
  // A 1 s fade-out ends at the first pass at or after 1 s (the second Stop
  // restarted the timer, losing at most one period); a 3 s one would not.
  EXPECT_TRUE(system.AdvanceUntil([&] { return SourceI(source, AL_SOURCE_STATE) == AL_STOPPED; }, 2000));
  EXPECT_FALSE(OnUpdateList(sound));
}

TEST_F(SoundTest, PlayKeepsTheLoopOfPlayLoopAndStopClearsIt) {
  CSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  const ALuint source = SourceOf(sound);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_TRUE);
  ASSERT_EQ(sound.Pause(), 1);
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_TRUE);
  EXPECT_EQ(sound.IsLoop(), 1);
  ASSERT_EQ(sound.Stop(0.0f), 1);
  EXPECT_EQ(sound.IsLoop(), 0);
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(SourceI(source, AL_LOOPING), AL_FALSE);
}

// ---------------------------------------------------------------------------
// Release

// Whatever state the sound is in, its release gives its record back to the
// pool, stopped and without buffer, and leaves other sounds alone.
TEST_F(SoundTest, ReleaseFreesTheSoundsRecordAndResetsTheSound) {
  struct Case {
    const char* Name;
    std::function<void(SoundTest&, CSound&)> Prepare;
    bool HasSource;
  };
  const Case cases[] = {
      {"never played", [](SoundTest&, CSound&) {}, false},
      {"playing", [](SoundTest&, CSound& s) { s.PlayLoop(0.0f); }, true},
      {"paused", [](SoundTest&, CSound& s) { s.Play(0.0f), s.Pause(); }, true},
      {"fading in", [](SoundTest&, CSound& s) { s.Play(3.0f); }, true},
      {"fading out", [](SoundTest&, CSound& s) { s.Play(0.0f), s.Stop(3.0f); }, true},
      {"stopped", [](SoundTest&, CSound& s) { s.Play(0.0f), s.Stop(0.0f); }, true},
  };
  const std::wstring file = MakeWav("released.wav", 3.0);
  CSound bystander;
  Load(bystander, longTone);
  ASSERT_EQ(bystander.Play(0.0f), 1);
  const ALuint bystanderSource = SourceOf(bystander);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSound sound(0, 1);
    Load(sound, file);
    c.Prepare(*this, sound);
    float xyz[3] = {1.0f, 2.0f, 3.0f};
    sound.SetPosition(xyz);
    sound.SetVolume(0.5f);
    const ALuint source = SourceOf(sound);
    ASSERT_EQ(source != 0, c.HasSource);
    const size_t records = system.Sources.size();

    StderrCapture capture;
    EXPECT_EQ(sound.Release(), 1);
    EXPECT_EQ(sound.Release(), 1);  // twice is harmless
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

    EXPECT_EQ(sound.IsInit(), 0);
    EXPECT_EQ(sound.IsState(), SOURCE_NOT_LOADED);
    EXPECT_EQ(sound.GetVolume(), 1.0f);
    EXPECT_EQ(sound.IsLoop(), 0);
    EXPECT_EQ(PositionOf(sound), Vec(3, 0.0f));
    EXPECT_EQ(system.FindSoundBuffer(file.c_str()), -1);  // its only user let go
    EXPECT_FALSE(OnUpdateList(sound));

    SourceLock lock(system);
    EXPECT_EQ(system.Sources.size(), records);
    EXPECT_EQ(RecordOf(sound), nullptr);
    EXPECT_EQ(RecordOf(bystander)->Source, bystanderSource);
    EXPECT_EQ(SourceI(bystanderSource, AL_SOURCE_STATE), AL_PLAYING);
    if (!c.HasSource) continue;
    const auto freed = std::find_if(system.Sources.begin(), system.Sources.end(),
                                    [&](const olmsound::SSourceRecord& r) { return r.Source == source; });
    ASSERT_NE(freed, system.Sources.end());
    EXPECT_EQ(freed->Sound, nullptr);
    EXPECT_EQ(freed->Locked, 0);
    EXPECT_EQ(freed->Prioritet, 1000);
    EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_STOPPED);
    EXPECT_EQ(SourceI(source, AL_BUFFER), 0);
    EXPECT_EQ(SourceI(source, AL_BUFFERS_QUEUED), 0);
  }
}

TEST_F(SoundTest, TheDestructorReleasesAPlayingSound) {
  std::optional<CSound> sound;
  sound.emplace();
  Load(*sound, longTone);
  ASSERT_EQ(sound->Play(2.0f), 1);
  const ALuint source = SourceOf(*sound);
  sound.reset();
  EXPECT_EQ(system.FindSoundBuffer(longTone.c_str()), -1);
  SourceLock lock(system);
  ASSERT_EQ(system.Sources.size(), 1u);
  EXPECT_EQ(system.Sources[0].Sound, nullptr);
  EXPECT_EQ(system.Sources[0].Prioritet, 1000);
  EXPECT_EQ(SourceI(source, AL_SOURCE_STATE), AL_STOPPED);
  EXPECT_TRUE(system.UpdateSounds.empty());
}

TEST_F(SoundTest, ReleaseDropsARecordWhoseSourceWasDeleted) {
  CSound sound;
  PlayToEnd(sound);
  const ALuint source = SourceOf(sound);
  alDeleteSources(1, &source);
  StderrCapture capture;
  EXPECT_EQ(sound.Release(), 1);
  const auto reports = ParseReports(capture.text());
  ASSERT_EQ(reports.size(), 1u) << capture.text();
  EXPECT_EQ(reports[0].Level, "INFO");
  EXPECT_EQ(reports[0].Text, "No valid source.");
  EXPECT_TRUE(system.Sources.empty());
}

// ---------------------------------------------------------------------------
// Teardown while a pass is slow

// A game thread holds the source lock, so every fading sound's step waits
// its 300 ms in vain and one pass could take 3.6 s. The teardown waits
// 1000 ms for the thread, reports "Terminate", then must wait for the pass
// to end, which it does once the game thread gives the lock back 2.5 s in:
// longer than the 1000 ms the teardown then gives the update lock, so only
// a teardown that waits for the thread itself frees nothing under the pass.
// Fades are timed on a clock that never steps: an hour added to the wall
// clock in the middle of a 2 s fade-in leaves it rising at its own pace. On
// the library's own clock and update thread, which the wall clock could
// reach.
TEST(SoundFade, AFadeKeepsItsPaceWhenTheWallClockSteps) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound;
  ASSERT_EQ(system.LoadSound(MakeWav("long.wav", 8.0).c_str(), &sound, 0, 0), 1);
  ASSERT_EQ(sound.Play(2.0f), 1);
  const ALuint source = [&] {
    SourceLock lock(system);
    unsigned int name = 0;
    return system.GetSource(&sound, name) != 0 ? name : 0u;
  }();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  olmtest::StepWallClock(3600);
  // Two passes see the step; the fade is then about a third of the way up.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  const float gain = [&] {
    SourceLock lock(system);
    return SourceF(source, AL_GAIN);
  }();
  olmtest::StepWallClock(-3600);
  EXPECT_GT(gain, 0.1f);
  EXPECT_LT(gain, 0.9f) << "the fade ended at the step";
}

TEST(SoundTeardown, AReleaseDuringASlowPassReportsTerminateAndWaitsForThePass) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring file = MakeWav("fade.wav", 8.0);
  CSound sounds[12];
  for (CSound& sound : sounds) {
    ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1);
    ASSERT_EQ(sound.Play(10.0f), 1);
  }
  ASSERT_EQ(system.Release(), 1);  // counts the Init down; the next one tears down

  std::atomic<bool> holding{false};
  std::atomic<bool> passRunning{false};
  std::atomic<bool> givenBack{false};
  std::thread game([&] {
    EXPECT_EQ(system.LockSource(INFINITE), 1);
    holding = true;
    EXPECT_TRUE(WaitFor([&] { return passRunning.load(); }, std::chrono::seconds(10)));
    SleepMs(2500);  // the slow pass: longer than the teardown's limits
    givenBack = true;
    EXPECT_EQ(system.UnlockSource(), 1);
  });
  olmtest::CountMutexWaits(system.MutexUpdateSound);
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }, std::chrono::seconds(3)));
  // A pass that took the update lock after the hold began is a slow one; a
  // pass runs while the update thread holds the update lock.
  const int before = olmtest::CountedMutexWaits().Taken;
  ASSERT_TRUE(WaitFor([&] { return olmtest::CountedMutexWaits().Taken > before; }, std::chrono::seconds(3)));
  ASSERT_TRUE(WaitFor(
      [&] {
        if (system.LockUpdateSound(0) == 0) return true;
        system.UnlockUpdateSound();
        return false;
      },
      std::chrono::seconds(2)));
  passRunning = true;

  StderrCapture capture;
  EXPECT_EQ(system.Release(), 1);
  const bool waited = givenBack.load();
  game.join();
  capture.stop();
  EXPECT_TRUE(waited) << "the teardown went on while the pass still ran";
  // The sounds are still bound, so the teardown also reports their shared
  // buffer; what matters here is the order and that both locks were free.
  const Texts texts = ReportTexts(capture.text());
  ASSERT_GE(texts.size(), 4u) << capture.text();
  EXPECT_EQ(Texts(texts.begin(), texts.begin() + 3), (Texts{"Beg", "Thread", "Terminate"})) << capture.text();
  EXPECT_EQ(texts.back(), "End");
  for (const std::string& text : texts) EXPECT_EQ(text.find("No all release mutex"), std::string::npos) << text;
  EXPECT_EQ(system.InitDone, 0);
  EXPECT_EQ(alcGetCurrentContext(), nullptr);
  for (CSound& sound : sounds) EXPECT_EQ(sound.Release(), 1);
}
