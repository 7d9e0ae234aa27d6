// The global pause of CSoundSystem: Frozen, UnFrozen and IsFrozen, and how
// sounds behave while the system is frozen, judged on the loopback device's
// mix and on OpenAL's source states.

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
#include "TestSystem.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmsound::INFINITE;
using olmtest::Channel;
using olmtest::Recording;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

constexpr double kHeardDb = -40.0;
constexpr double kSilentDb = -60.0;

class FreezeSystem : public olmtest::LoopbackSystem {
 public:
  using CSoundSystem::SetFrozenSound;
  using CSoundSystem::SourceUnFrozen;
};

olmtest::Tone RightOnlyTone(double seconds, double frequency) {
  olmtest::Tone tone = olmtest::LeftOnlyTone(44100, seconds, frequency, 0.0);
  tone.right = olmtest::ChannelTone{frequency, 0.5};
  return tone;
}

// A record of the pool with its source's state, copied under the source lock.
struct RecordView {
  bool Found = false;
  unsigned Source = 0;
  int Frozen = 0;
  int Locked = 0;
  ALint State = 0;
};

class Freeze : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    dir = olmtest::TestDataDir();
    ASSERT_TRUE(olmtest::WriteWav(File("left.wav"), olmtest::LeftOnlyTone(44100, 1.0, 440.0, 0.5)));
    ASSERT_TRUE(olmtest::WriteOgg(File("left.ogg"), olmtest::LeftOnlyTone(44100, 1.0, 440.0, 0.5)));
    ASSERT_TRUE(olmtest::WriteOgg(File("right.ogg"), RightOnlyTone(1.0, 550.0)));
  }

  std::string File(const std::string& name) const { return (dir / name).string(); }

  void Load(CSound& sound, const std::string& name) {
    const std::wstring path = (dir / name).wstring();
    const int stream = name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0 ? 1 : 0;
    ASSERT_EQ(system.LoadSound(path.c_str(), &sound, stream, 0), 1) << name;
  }

  RecordView View(CSound& sound) {
    RecordView view;
    system.LockSource(INFINITE);
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Sound != &sound) continue;
      view.Found = true;
      view.Source = record.Source;
      view.Frozen = record.Frozen;
      view.Locked = record.Locked;
      alGetSourcei(record.Source, AL_SOURCE_STATE, &view.State);
      break;
    }
    system.UnlockSource();
    return view;
  }

  ALint State(CSound& sound) { return View(sound).State; }

  bool OnUpdateList(CSound& sound) {
    system.LockUpdateSound(INFINITE);
    bool found = false;
    for (CSound* entry : system.UpdateSounds) found = found || entry == &sound;
    system.UnlockUpdateSound();
    return found;
  }

  // Deletes a sound's source behind the library's back.
  void InvalidateSource(CSound& sound) {
    const unsigned source = View(sound).Source;
    ASSERT_NE(source, 0u);
    system.LockSource(INFINITE);
    alDeleteSources(1, &source);
    const ALenum error = alGetError();
    system.UnlockSource();
    ASSERT_EQ(error, AL_NO_ERROR);
  }

  FreezeSystem system;
  fs::path dir;
};

TEST_F(Freeze, FreezingTwiceAndThawingOnceResumesEverythingThatPlayed) {
  CSound whole;
  CSound stream;
  Load(whole, "left.wav");
  Load(stream, "right.ogg");
  const double start = system.NowSeconds();
  ASSERT_EQ(whole.PlayLoop(0.0f), 1);
  ASSERT_EQ(stream.PlayLoop(0.0f), 1);
  system.Advance(600);
  const double frozenAt = (system.NowSeconds() - start);
  system.Frozen();
  system.Frozen();
  EXPECT_EQ(system.IsFrozen(), 1);
  EXPECT_EQ(State(whole), AL_PAUSED);
  EXPECT_EQ(State(stream), AL_PAUSED);
  // Longer than the stream's queue: frozen, nothing is used up.
  system.Advance(3500);
  EXPECT_TRUE(OnUpdateList(stream)) << "a frozen stream left the update list";
  const double thawedAt = (system.NowSeconds() - start);
  system.UnFrozen();
  EXPECT_EQ(system.IsFrozen(), 0);
  EXPECT_EQ(State(whole), AL_PLAYING);
  EXPECT_EQ(State(stream), AL_PLAYING);
  EXPECT_EQ(View(whole).Frozen, 0);
  EXPECT_EQ(View(stream).Frozen, 0);
  system.Advance(4000);
  EXPECT_EQ(State(stream), AL_PLAYING) << "the stream was not refilled after the thaw";
  const Recording recording = system.HeardFrom(start);
  whole.Stop(0.0f);
  stream.Stop(0.0f);

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
  ASSERT_TRUE(onset);
  const double frozen = *onset + frozenAt;
  const double thawed = *onset + thawedAt;
  for (Channel channel : {Channel::Left, Channel::Right}) {
    const int side = static_cast<int>(channel);
    const double before = olmtest::RmsDb(recording, channel, *onset + 0.1, frozen - 0.05);
    EXPECT_GT(before, -15.0) << side;
    EXPECT_LT(olmtest::RmsDb(recording, channel, frozen + 0.1, thawed - 0.05), kSilentDb)
        << side << ": heard while frozen";
    EXPECT_NEAR(olmtest::RmsDb(recording, channel, thawed + 0.15, thawed + 3.8), before, 2.0) << side;
    EXPECT_LT(olmtest::LongestSilence(recording, channel, -50.0, thawed + 0.15, thawed + 3.8), 0.03) << side;
  }
}

// What the thaw does with a sound, by what happened to it before and during
// the freeze. Only the sounds that the freeze paused, or that were asked to
// play while it lasted, resume; a pause during the freeze wins.
struct FreezeCase {
  const char* Name;
  bool PausedBefore;
  void (*During)(CSound& sound);
  ALint AfterThaw;
};

TEST_F(Freeze, TheThawResumesWhatTheFreezeHeldAndWhatWasAskedToPlay) {
  const auto nothing = [](CSound&) {};
  const auto play = [](CSound& s) { EXPECT_EQ(s.Play(0.0f), 1); };
  const auto pause = [](CSound& s) { EXPECT_EQ(s.Pause(), 1); };
  const auto playThenPause = [](CSound& s) {
    EXPECT_EQ(s.Play(0.0f), 1);
    EXPECT_EQ(s.Pause(), 1);
  };
  const auto stop = [](CSound& s) { EXPECT_EQ(s.Stop(0.0f), 1); };
  const FreezeCase cases[] = {
      {"playing", false, nothing, AL_PLAYING},
      {"paused before", true, nothing, AL_PAUSED},
      {"paused before, Play during", true, play, AL_PLAYING},
      {"Pause during", false, pause, AL_PAUSED},
      {"paused before, Play then Pause during", true, playThenPause, AL_PAUSED},
      {"Stop during", false, stop, AL_STOPPED},
  };
  for (const char* file : {"left.wav", "left.ogg"}) {
    for (const FreezeCase& c : cases) {
      const std::string name = std::string(file) + ", " + c.Name;
      CSound sound;
      Load(sound, file);
      ASSERT_EQ(sound.PlayLoop(0.0f), 1) << name;
      ASSERT_EQ(sound.WaitForStart(), 1) << name;
      if (c.PausedBefore) {
        ASSERT_EQ(sound.Pause(), 1) << name;
        system.Advance(250);  // a pass sees the paused stream
      }
      system.Frozen();
      c.During(sound);
      if (c.AfterThaw != AL_STOPPED) {
        EXPECT_EQ(State(sound), AL_PAUSED) << name << ": changed while frozen";
      }
      system.UnFrozen();
      EXPECT_EQ(State(sound), c.AfterThaw) << name;
      EXPECT_EQ(View(sound).Frozen, 0) << name;
      sound.Stop(0.0f);
    }
  }
}

// A stream paused before the freeze left the update list and let go of its
// source; resumed by the thaw, it must be served again or it runs dry.
TEST_F(Freeze, AStreamResumedByTheThawIsRefilled) {
  CSound stream;
  Load(stream, "left.ogg");
  ASSERT_EQ(stream.PlayLoop(0.0f), 1);
  ASSERT_EQ(stream.Pause(), 1);
  system.Advance(300);
  ASSERT_FALSE(OnUpdateList(stream));
  system.Frozen();
  ASSERT_EQ(stream.Play(0.0f), 1);
  system.UnFrozen();
  ASSERT_EQ(State(stream), AL_PLAYING);
  // Three blocks of the one-second file are queued; past them only refills
  // keep it playing.
  system.Advance(4000);
  EXPECT_TRUE(OnUpdateList(stream)) << "not served by the update thread";
  EXPECT_EQ(View(stream).Locked, 1) << "not holding its source";
  EXPECT_EQ(State(stream), AL_PLAYING) << "the stream ran dry";
  stream.Stop(0.0f);
}

// A fade's clock runs on while the system is frozen, so a fade frozen for
// longer than it had left completes in the first pass after the thaw. A
// click on the right channel, played with the fade, marks the start, since
// the fade itself is not heard before the first pass.
TEST_F(Freeze, AFadeFrozenPastItsEndCompletesRightAfterTheThaw) {
  ASSERT_TRUE(olmtest::WriteWav(File("click.wav"), RightOnlyTone(0.05, 1000.0)));
  for (const char* file : {"left.wav", "left.ogg"}) {
    CSound sound;
    CSound click;
    Load(sound, file);
    Load(click, "click.wav");
    const double start = system.NowSeconds();
    ASSERT_EQ(click.Play(0.0f), 1) << file;
    ASSERT_EQ(sound.PlayLoop(1.0f), 1) << file;
    system.Advance(400);
    const double frozenAt = (system.NowSeconds() - start);
    system.Frozen();
    system.Advance(2000);
    const double thawedAt = (system.NowSeconds() - start);
    system.UnFrozen();
    system.Advance(1500);
    const Recording recording = system.HeardFrom(start);
    sound.Stop(0.0f);

    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Right, kHeardDb);
    ASSERT_TRUE(onset) << file;
    const double frozen = *onset + frozenAt;
    const double thawed = *onset + thawedAt;
    const double full = olmtest::RmsDb(recording, Channel::Left, thawed + 1.0, thawed + 1.4);
    EXPECT_GT(full, -15.0) << file;
    EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, frozen - 0.25, frozen - 0.05), full - 4.0)
        << file << ": the fade-in had not begun";
    EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, frozen + 0.1, thawed - 0.05), kSilentDb) << file;
    EXPECT_NEAR(olmtest::RmsDb(recording, Channel::Left, thawed + 0.3, thawed + 0.6), full, 1.5)
        << file << ": not at full level soon after the thaw";
  }
}

// A source that never played is paused and marked by the freeze; a pause
// leaves it initial, and the thaw does not start it. A whole sound whose
// OpenAL buffer went behind the registry's back keeps such a source.
TEST_F(Freeze, AnInitialSourceIsMarkedButNotStartedByTheThaw) {
  ASSERT_TRUE(olmtest::WriteWav(File("broken.wav"), olmtest::LeftOnlyTone(44100, 1.0, 440.0, 0.5)));
  CSound broken;
  CSound playing;
  Load(broken, "broken.wav");
  Load(playing, "left.wav");
  {
    unsigned int buffer = 0;
    ASSERT_EQ(system.GetSoundBufferAL(system.FindSoundBuffer((dir / "broken.wav").wstring().c_str()), buffer), 1);
    alDeleteBuffers(1, &buffer);
    StderrCapture quiet;  // the failed play reports
    ASSERT_EQ(broken.Play(0.0f), 0);
  }
  ASSERT_EQ(State(broken), AL_INITIAL) << "the failed play kept no unplayed source";
  ASSERT_EQ(playing.PlayLoop(0.0f), 1);

  system.Frozen();
  EXPECT_EQ(View(broken).Frozen, 1);
  EXPECT_EQ(State(broken), AL_INITIAL);
  EXPECT_EQ(View(playing).Frozen, 1);
  system.UnFrozen();
  EXPECT_EQ(View(broken).Frozen, 0);
  EXPECT_EQ(State(broken), AL_INITIAL);
  EXPECT_EQ(State(playing), AL_PLAYING);
  playing.Stop(0.0f);
}

// Freeze and thaw each erase a record whose source is gone, marked or not.
TEST_F(Freeze, FrozenAndUnFrozenEraseARecordWithoutAValidSource) {
  CSound first;
  CSound paused;  // never marked: the freeze passes over a paused source
  CSound last;
  Load(first, "left.wav");
  Load(paused, "left.wav");
  Load(last, "left.wav");
  ASSERT_EQ(first.PlayLoop(0.0f), 1);
  ASSERT_EQ(paused.PlayLoop(0.0f), 1);
  ASSERT_EQ(paused.Pause(), 1);
  ASSERT_EQ(last.PlayLoop(0.0f), 1);
  ASSERT_EQ(system.Sources.size(), 3u);

  InvalidateSource(first);
  {
    StderrCapture capture;
    system.Frozen();
    EXPECT_EQ(ReportTexts(capture.text()), Texts{"No valid source."});
  }
  EXPECT_FALSE(View(first).Found);
  EXPECT_EQ(View(paused).Frozen, 0);
  EXPECT_EQ(View(last).Frozen, 1);
  EXPECT_EQ(State(last), AL_PAUSED);
  EXPECT_EQ(system.Sources.size(), 2u);

  InvalidateSource(paused);
  {
    StderrCapture capture;
    system.UnFrozen();
    EXPECT_EQ(ReportTexts(capture.text()), Texts{"No valid source."});
  }
  EXPECT_FALSE(View(paused).Found);
  EXPECT_EQ(State(last), AL_PLAYING);
  EXPECT_EQ(system.Sources.size(), 1u);
  last.Stop(0.0f);
}

TEST_F(Freeze, SourceUnFrozenSaysWhetherTheSoundHasARecord) {
  CSound unplayed;
  CSound played;
  Load(unplayed, "left.wav");
  Load(played, "left.wav");
  ASSERT_EQ(played.PlayLoop(0.0f), 1);
  system.Frozen();
  system.LockSource(INFINITE);
  EXPECT_EQ(system.SourceUnFrozen(&unplayed), 0);
  EXPECT_EQ(system.SourceUnFrozen(&played), 1);
  system.UnlockSource();
  EXPECT_EQ(View(played).Frozen, 0);
  system.UnFrozen();
  EXPECT_EQ(State(played), AL_PAUSED) << "the cleared mark still resumed it";
  played.Stop(0.0f);
}

// Without a running system the five operations do nothing and say nothing.
TEST(FreezeWithoutSystem, NothingHappensBeforeInitOrAfterTheTeardown) {
  for (const bool tornDown : {false, true}) {
    FreezeSystem system;
    if (tornDown) {
      ASSERT_EQ(system.Init(2), 1);
      system.Release();
      system.Release();
      ASSERT_EQ(system.InitDone, 0);
    }
    CSound sound;
    StderrCapture capture;
    system.Frozen();
    EXPECT_EQ(system.IsFrozen(), 0) << tornDown;
    system.SetFrozenSound(&sound);
    EXPECT_EQ(system.SourceUnFrozen(&sound), 0) << tornDown;
    system.UnFrozen();
    EXPECT_EQ(system.IsFrozen(), 0) << tornDown;
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << tornDown << "\n" << capture.text();
  }
}

// A frozen system keeps the volume, loop flag and priority set meanwhile
// for the thaw, and answers 1 because they are kept; PlayLoop starts
// nothing until the thaw.
TEST_F(Freeze, AFrozenSystemKeepsVolumeLoopAndPriorityButPlayLoopStartsNothing) {
  CSound playing;
  CSound idle;
  Load(playing, "left.wav");
  Load(idle, "left.wav");
  ASSERT_EQ(playing.SetVolume(0.8f), 1);
  ASSERT_EQ(playing.PlayLoop(500, 0.0f), 1);
  const unsigned source = View(playing).Source;
  const auto gain = [&] {
    olmtest::SourceLock lock(system);
    return olmtest::SourceF(source, AL_GAIN);
  };
  const auto looping = [&] {
    ALint value = -1;
    system.LockSource(INFINITE);
    alGetSourcei(source, AL_LOOPING, &value);
    system.UnlockSource();
    return value;
  };
  const auto prioritet = [&] {
    system.LockSource(INFINITE);
    int value = -1;
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Sound == &playing) value = record.Prioritet;
    }
    system.UnlockSource();
    return value;
  };

  system.Frozen();
  EXPECT_EQ(playing.SetVolume(0.3f), 1);
  EXPECT_FLOAT_EQ(playing.GetVolume(), 0.3f);
  playing.SetLoop(0);
  EXPECT_EQ(playing.IsLoop(), 0);
  playing.SetPrioritet(42);
  EXPECT_EQ(prioritet(), 42);
  EXPECT_EQ(State(playing), AL_PAUSED) << "a change resumed the frozen sound";
  EXPECT_EQ(idle.PlayLoop(0.0f), 1);
  EXPECT_EQ(idle.IsLoop(), 0);
  EXPECT_FALSE(View(idle).Found) << "PlayLoop took a source while frozen";
  float where[3] = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(playing.SetPosition(where), 1);
  float got[3] = {};
  playing.GetPosition(got);
  EXPECT_EQ(got[2], 3.0f);
  system.UnFrozen();

  EXPECT_EQ(State(playing), AL_PLAYING);
  EXPECT_FLOAT_EQ(gain(), 0.3f);
  EXPECT_EQ(looping(), AL_FALSE);
  EXPECT_EQ(prioritet(), 42);
  EXPECT_EQ(idle.PlayLoop(0.0f), 1);
  EXPECT_EQ(State(idle), AL_PLAYING);
  playing.Stop(0.0f);
  idle.Stop(0.0f);
}

// A pause menu's volume slider: a sound's or a group's volume set during
// the freeze is what the thaw resumes at, whole or streamed.
struct FrozenVolumeCase {
  const char* Name;
  const char* File;
  void (*Set)(FreezeSystem& system, CSound& sound);
};

TEST_F(Freeze, AVolumeSetDuringTheFreezeIsHeardAtTheThaw) {
  const FrozenVolumeCase cases[] = {
      {"own volume, whole", "left.wav", [](FreezeSystem&, CSound& s) { EXPECT_EQ(s.SetVolume(0.25f), 1); }},
      {"own volume, stream", "left.ogg", [](FreezeSystem&, CSound& s) { EXPECT_EQ(s.SetVolume(0.25f), 1); }},
      {"group volume, whole", "left.wav", [](FreezeSystem& s, CSound&) { s.SetVolume(0, 0.25f); }},
      {"group volume, stream", "left.ogg", [](FreezeSystem& s, CSound&) { s.SetVolume(0, 0.25f); }},
  };
  for (const FrozenVolumeCase& c : cases) {
    CSound sound;
    Load(sound, c.File);
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.PlayLoop(0.0f), 1) << c.Name;
    system.Advance(600);
    const double frozenAt = (system.NowSeconds() - start);
    system.Frozen();
    c.Set(system, sound);
    system.Advance(300);
    const double thawedAt = (system.NowSeconds() - start);
    system.UnFrozen();
    system.Advance(900);
    const Recording recording = system.HeardFrom(start);
    sound.Stop(0.0f);
    system.SetVolume(0, 1.0f);

    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset) << c.Name;
    const double before = olmtest::RmsDb(recording, Channel::Left, *onset + 0.1, *onset + frozenAt - 0.05);
    const double after = olmtest::RmsDb(recording, Channel::Left, *onset + thawedAt + 0.15, *onset + thawedAt + 0.8);
    EXPECT_GT(before, -15.0) << c.Name;
    // A quarter of the gain is 12 dB down.
    EXPECT_NEAR(after, before - 12.04, 1.5) << c.Name << ": the thaw resumed at the old volume";
  }
}

// A loop flag cleared and a priority set during the freeze hold after the
// thaw: the sound ends at the end of its file, and its voice carries the
// new priority.
TEST_F(Freeze, ALoopAndAPrioritySetDuringTheFreezeHoldAfterTheThaw) {
  ASSERT_TRUE(olmtest::WriteWav(File("short.wav"), olmtest::LeftOnlyTone(44100, 0.4, 440.0, 0.5)));
  ASSERT_TRUE(olmtest::WriteOgg(File("short.ogg"), olmtest::LeftOnlyTone(44100, 0.4, 440.0, 0.5)));
  for (const char* file : {"short.wav", "short.ogg"}) {
    CSound sound;
    Load(sound, file);
    ASSERT_EQ(sound.PlayLoop(500, 0.0f), 1) << file;
    system.Advance(500);  // past its first end: it loops
    system.Frozen();
    sound.SetLoop(0);
    sound.SetPrioritet(42);
    system.UnFrozen();
    {
      system.LockSource(INFINITE);
      int prioritet = -1;
      for (const olmsound::SSourceRecord& record : system.Sources) {
        if (record.Sound == &sound) prioritet = record.Prioritet;
      }
      system.UnlockSource();
      EXPECT_EQ(prioritet, 42) << file;
    }
    EXPECT_TRUE(system.AdvanceUntil([&] { return sound.IsState() == olmsound::SOURCE_STOPPED; }, 3000))
        << file << ": still looping";
    sound.Stop(0.0f);
  }
}

// A fade-out paused by a pause menu (freeze, Pause, thaw) and resumed by
// Play before any pass saw it paused goes on from the gain it had reached,
// and ends; a Stop with a fade meanwhile ends it too.
TEST_F(Freeze, AFadeOutPausedThroughAFreezeAndResumedStillEnds) {
  ASSERT_TRUE(olmtest::WriteWav(File("long.wav"), olmtest::LeftOnlyTone(44100, 4.0, 440.0, 0.5)));
  ASSERT_TRUE(olmtest::WriteOgg(File("long.ogg"), olmtest::LeftOnlyTone(44100, 4.0, 440.0, 0.5)));
  for (const char* file : {"long.wav", "long.ogg"}) {
    for (const bool stopAgain : {false, true}) {
      const std::string name = std::string(file) + (stopAgain ? ", stopped again" : ", left alone");
      CSound sound;
      Load(sound, file);
      ASSERT_EQ(sound.Play(0.0f), 1) << name;
      ASSERT_EQ(sound.WaitForStart(), 1) << name;
      ASSERT_EQ(sound.Stop(1.5f), 1) << name;
      const unsigned source = View(sound).Source;
      const auto gain = [&] {
        olmtest::SourceLock lock(system);
        return olmtest::SourceF(source, AL_GAIN);
      };
      ASSERT_TRUE(system.AdvanceUntil([&] { return gain() < 1.0f; }, 2000)) << name;
      {
        // No pass comes in between the calls: the test runs the passes.
        const float reached = gain();
        system.Frozen();
        ASSERT_EQ(sound.Pause(), 1) << name;
        system.UnFrozen();
        ASSERT_EQ(State(sound), AL_PAUSED) << name;
        ASSERT_EQ(sound.Play(0.0f), 1) << name;
        EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPING) << name;
        EXPECT_LE(gain(), reached) << name << ": the resumed fade-out jumped up";
      }
      if (stopAgain) {
        EXPECT_EQ(sound.Stop(0.3f), 1) << name;
      }
      EXPECT_TRUE(system.AdvanceUntil([&] { return State(sound) == AL_STOPPED; }, 3000))
          << name << ": the fade-out never ended";
      EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED) << name;
      sound.Stop(0.0f);
    }
  }
}

}  // namespace

// A pause menu: its group plays on through the freeze while everything else
// holds, its sounds start, change and stop as at any time, and the thaw
// leaves them alone.
TEST_F(Freeze, ANonFreezableGroupPlaysOnThroughTheFreezeAndTheThawLeavesItAlone) {
  ASSERT_TRUE(olmtest::WriteWav(File("click.wav"), RightOnlyTone(0.3, 550.0)));
  ASSERT_TRUE(olmtest::WriteWav(File("menu.wav"), RightOnlyTone(1.0, 660.0)));
  ASSERT_EQ(system.SetGroupFreezable(1, 0), 1);
  CSound music(0);
  CSound click(1);
  CSound menu(1);
  Load(music, "left.ogg");
  Load(click, "click.wav");
  Load(menu, "menu.wav");
  ASSERT_EQ(music.PlayLoop(0.0f), 1);
  ASSERT_EQ(menu.PlayLoop(0.0f), 1);
  system.Advance(300);
  system.Frozen();
  EXPECT_EQ(State(music), AL_PAUSED);
  EXPECT_EQ(State(menu), AL_PLAYING);
  // Quieter during the freeze: a change the frozen groups would ignore.
  EXPECT_EQ(menu.SetVolume(0.5f), 1);
  EXPECT_EQ(menu.GetVolume(), 0.5f);
  EXPECT_EQ(menu.Stop(0.0f), 1);
  const double start = system.NowSeconds();
  system.Advance(500);
  const double clickAt = (system.NowSeconds() - start);
  ASSERT_EQ(click.Play(0.0f), 1);
  ASSERT_EQ(menu.PlayLoop(0.0f), 1);
  EXPECT_EQ(State(click), AL_PLAYING);
  system.Advance(800);
  const double thawedAt = (system.NowSeconds() - start);
  system.UnFrozen();
  EXPECT_EQ(State(menu), AL_PLAYING);
  EXPECT_EQ(State(music), AL_PLAYING);
  EXPECT_EQ(View(menu).Frozen, 0);
  system.Advance(600);
  const Recording recording = system.HeardFrom(start);
  music.Stop(0.0f);
  menu.Stop(0.0f);

  // What played before the recording began still drains from the server
  // for its first tenth of a second or so.
  const double settled = 0.2;
  const double frozenEnd = thawedAt - 0.05;
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, settled, frozenEnd), kSilentDb) << "the music played in the freeze";
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Right, settled, clickAt - 0.05), kSilentDb) << "the stopped menu played";
  const std::optional<double> heard = olmtest::FirstTimeAbove(recording, Channel::Right, kHeardDb, 5.0, clickAt - 0.05);
  ASSERT_TRUE(heard) << "the click was not heard in the freeze";
  EXPECT_LT(*heard, clickAt + 0.15);
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Right, clickAt + 0.35, frozenEnd), kHeardDb) << "the menu stopped";
  EXPECT_LT(olmtest::LongestSilence(recording, Channel::Right, -50.0, clickAt + 0.35, thawedAt + 0.5), 0.03)
      << "the thaw interrupted the menu";
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Left, thawedAt + 0.15), kHeardDb) << "the music did not resume";
}

// Changed during a freeze, a group joins it or leaves it at once; the
// default group freezes as ever.
TEST_F(Freeze, AGroupChangedDuringAFreezeJoinsOrLeavesItAtOnce) {
  CSound sound(1);
  Load(sound, "left.wav");
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  system.Frozen();
  EXPECT_EQ(State(sound), AL_PAUSED);
  ASSERT_EQ(system.SetGroupFreezable(1, 0), 1);
  EXPECT_EQ(State(sound), AL_PLAYING);
  EXPECT_EQ(View(sound).Frozen, 0);
  ASSERT_EQ(system.SetGroupFreezable(1, 1), 1);
  EXPECT_EQ(State(sound), AL_PAUSED);
  system.UnFrozen();
  EXPECT_EQ(State(sound), AL_PLAYING);
  sound.Stop(0.0f);

  StderrCapture capture;
  EXPECT_EQ(system.SetGroupFreezable(2, 0), 0);
  EXPECT_EQ(system.SetGroupFreezable(-1, 0), 0);
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"SetGroupFreezable. No sound group 2.", "SetGroupFreezable. No sound group -1."}));
}
