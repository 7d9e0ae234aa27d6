// CSound's playback controls: pitch, length, the play position and seeking,
// the end notice and one-shots, whole and streamed, judged on the loopback
// device's mix and on OpenAL's own state.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ALInterposer.h"
#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmtest::Channel;
using olmtest::Recording;
using olmtest::StderrCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kHeardDb = -40.0;  // a 0.5 tone measures about -9 dB
constexpr double kRate = 44100.0;
// The update thread's period: an end is noticed within one pass of it.
constexpr double kPassSeconds = 0.2;

int Ms(double seconds) { return static_cast<int>(seconds * 1000.0 + 0.5); }

// Frequency of the recorded tone between two times, from its rising zero
// crossings.
double Frequency(const Recording& recording, double from, double to) {
  const auto first = static_cast<size_t>(from * kRate);
  const size_t last = std::min(recording.frames(), static_cast<size_t>(to * kRate));
  int crossings = 0;
  for (size_t i = first + 1; i < last; ++i) {
    if (recording.sample(i - 1, Channel::Left) < 0 && recording.sample(i, Channel::Left) >= 0) ++crossings;
  }
  return last > first ? crossings / (static_cast<double>(last - first) / kRate) : 0.0;
}

// Seconds during which the recording is heard, in 10 ms windows.
double HeardSeconds(const Recording& recording, double from = 0.0) {
  double heard = 0.0;
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 10.0);
  for (size_t i = 0; i < levels.size(); ++i) {
    if (static_cast<double>(i) * 0.01 >= from && levels[i] > kHeardDb) heard += 0.01;
  }
  return heard;
}

// End of the last 10 ms window that is heard.
std::optional<double> LastHeard(const Recording& recording) {
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 10.0);
  for (size_t i = levels.size(); i-- > 0;) {
    if (levels[i] > kHeardDb) return static_cast<double>(i + 1) * 0.01;
  }
  return std::nullopt;
}

// Starts of the attacks: 5 ms windows at least 12 dB above the one 10 ms
// before and heard, at least 30 ms after the previous attack.
std::vector<double> Onsets(const Recording& recording) {
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 5.0);
  std::vector<double> onsets;
  for (size_t i = 2; i < levels.size(); ++i) {
    const double t = static_cast<double>(i) * 0.005;
    if (levels[i] > kHeardDb && levels[i] - levels[i - 2] > 12.0 && (onsets.empty() || t - onsets.back() > 0.03)) {
      onsets.push_back(t);
    }
  }
  return onsets;
}

using olmtest::MonoTone;

// Second k holds a tone of 300 + 100 k Hz.
olmtest::Samples ToneSteps(int seconds) {
  olmtest::Samples steps;
  for (int k = 0; k < seconds; ++k) {
    const olmtest::Samples second = olmtest::MakeTone(MonoTone(1.0, 300.0 + 100.0 * k));
    steps.data.insert(steps.data.end(), second.data.begin(), second.data.end());
  }
  return steps;
}

// A struck note: loud at once, then dying away within a few tens of ms, so
// that each start is heard as an attack of its own.
olmtest::Samples Strike(double seconds) {
  olmtest::Samples strike = olmtest::MakeTone(MonoTone(seconds, 660.0));
  for (size_t i = 0; i < strike.data.size(); ++i) strike.data[i] *= static_cast<float>(std::exp(-(i / kRate) / 0.015));
  return strike;
}

class PlaybackControls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    dir = olmtest::TestDataDir();
  }

  std::wstring Wav(const std::string& name, const olmtest::Samples& samples) {
    const auto path = dir / name;
    EXPECT_TRUE(olmtest::WriteWav(path.string(), samples));
    return path.wstring();
  }
  std::wstring Ogg(const std::string& name, const olmtest::Samples& samples) {
    const auto path = dir / name;
    EXPECT_TRUE(olmtest::WriteOgg(path.string(), samples));
    return path.wstring();
  }
  // The file as a whole WAV, or streamed as an Ogg.
  void Load(CSound& sound, const std::string& stem, const olmtest::Samples& samples, bool stream) {
    const std::wstring path = stream ? Ogg(stem + ".ogg", samples) : Wav(stem + ".wav", samples);
    ASSERT_EQ(system.LoadSound(path.c_str(), &sound, stream ? 1 : 0, 0), 1);
  }

  // The start order of the sound's one-shots that are playing.
  std::vector<unsigned long long> PlayingShots(CSound& sound) {
    olmtest::SourceLock lock(system);
    std::vector<unsigned long long> shots;
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Sound == &sound && record.Instance != 0 && olmtest::SourceI(record.Source, AL_SOURCE_STATE) == AL_PLAYING) {
        shots.push_back(record.Serial);
      }
    }
    std::sort(shots.begin(), shots.end());
    return shots;
  }

  olmtest::LoopbackSystem system;
  std::filesystem::path dir;
};

struct Kind {
  const char* name;
  bool stream;
  int is3D;
};
const Kind kKinds[] = {{"whole", false, 0}, {"streamed", true, 0}, {"positional", false, 1}};

// The positional case is the one whose source used to be set back to pitch
// 1 when it was placed.
TEST_F(PlaybackControls, PitchTwoDoublesTheHeardFrequencyAndHalvesTheHeardLength) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CSound sound(0, kind.is3D);
    Load(sound, std::string("pitch-") + kind.name, olmtest::MakeTone(MonoTone(1.0)), kind.stream);
    ASSERT_EQ(sound.SetPitch(2.0f), 1);
    EXPECT_EQ(sound.GetPitch(), 2.0f);
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.Play(0.0f), 1);
    system.Advance(Ms(0.9));
    const Recording recording = system.HeardFrom(start);
    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset.has_value());
    EXPECT_NEAR(HeardSeconds(recording), 0.5, 0.05);
    EXPECT_NEAR(Frequency(recording, *onset + 0.05, *onset + 0.45), 880.0, 20.0);
    sound.Release();
  }
}

TEST_F(PlaybackControls, GetLengthGivesTheFilesSecondsWholeAndStreamed) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    CSound sound;
    EXPECT_EQ(sound.GetLength(), 0.0f);
    Load(sound, "length", olmtest::MakeTone(MonoTone(2.5)), stream);
    EXPECT_NEAR(sound.GetLength(), 2.5f, 0.001f);
  }
}

// Every second of the file holds its own tone, so the recording tells which
// second is heard.
TEST_F(PlaybackControls, SetPlayPositionFiveOnAStreamPlaysTheToneOfSecondFiveAtOnce) {
  CSound sound;
  Load(sound, "steps", ToneSteps(8), true);
  const double start = system.NowSeconds();
  ASSERT_EQ(sound.Play(0.0f), 1);
  system.Advance(Ms(0.5));
  const double seekAt = (system.NowSeconds() - start);
  ASSERT_EQ(sound.SetPlayPosition(5.0f), 1);
  const double seekDone = (system.NowSeconds() - start);
  system.Advance(Ms(0.6));
  const Recording recording = system.HeardFrom(start);

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
  ASSERT_TRUE(onset.has_value());
  EXPECT_NEAR(Frequency(recording, *onset + 0.02, seekAt), 300.0, 10.0);
  EXPECT_NEAR(Frequency(recording, seekDone + 0.02, seekDone + 0.5), 800.0, 10.0);
  // The stream goes on from there at once (its first block's decode takes a
  // few milliseconds), not at the next pass.
  const double gap = olmtest::LongestSilence(recording, Channel::Left, -50.0, *onset + 0.02, seekDone + 0.5);
  EXPECT_LT(gap, 0.005);
}

TEST_F(PlaybackControls, AStoppedSoundStartsWhereSetPlayPositionPutIt) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    CSound sound;
    Load(sound, "steps", ToneSteps(6), stream);
    ASSERT_EQ(sound.SetPlayPosition(3.0f), 1);
    EXPECT_EQ(sound.GetPlayPosition(), 0.0f);  // stopped
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.Play(0.0f), 1);
    system.Advance(Ms(0.6));
    const Recording recording = system.HeardFrom(start);
    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset.has_value());
    EXPECT_NEAR(Frequency(recording, *onset + 0.02, *onset + 0.4), 600.0, 10.0);
    sound.Release();
  }
}

// The position is sampled while recording, then compared with the place of
// the file the recording holds at that moment: heard since the onset, modulo
// the length for a loop.
TEST_F(PlaybackControls, GetPlayPositionTracksTheRecordingThroughALoopsWrap) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    CSound sound;
    // Longer than a stream's block (about 3 s of mono), so the queue turns
    // over as well as wrapping.
    Load(sound, "loop", olmtest::MakeTone(MonoTone(3.5)), stream);
    const double length = sound.GetLength();
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.PlayLoop(0.0f), 1);
    std::vector<std::pair<double, double>> samples;  // (time since start, position)
    while ((system.NowSeconds() - start) < 4.6) {
      system.Advance(Ms(0.1));
      const double t = (system.NowSeconds() - start);
      samples.emplace_back(t, sound.GetPlayPosition());
    }
    const Recording recording = system.HeardFrom(start);
    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset.has_value());
    bool wrapped = false;
    for (const auto& [t, position] : samples) {
      const double heard = std::fmod(t - *onset, length);
      double off = std::fabs(position - heard);
      off = std::min(off, length - off);  // either side of the wrap
      EXPECT_LT(off, 0.1) << "at " << t << " s: position " << position << ", heard " << heard;
      wrapped = wrapped || (t - *onset > length + 0.2 && position < 1.0);
    }
    EXPECT_TRUE(wrapped);
    sound.Release();
  }
}

// What a notice saw, and its one replay.
struct NoticeLog {
  std::atomic<int> calls{0};
  std::atomic<int> replays{0};
  std::atomic<double> firstAt{0.0};
  std::atomic<double> secondAt{0.0};
  const olmtest::LoopbackSystem* system = nullptr;
  double start = 0.0;
};

void ReplayOnce(CSound* sound, void* user) {
  auto* log = static_cast<NoticeLog*>(user);
  const int call = ++log->calls;
  (call == 1 ? log->firstAt : log->secondAt).store(log->system->NowSeconds() - log->start);
  // Called with no lock held: the sound may be played again from here.
  if (call == 1 && sound->Play(0.0f) == 1) ++log->replays;
}

TEST_F(PlaybackControls, TheEndNoticeComesWithinOnePassOfTheHeardEndAndMayPlayAgain) {
  olmtest::Watchdog watchdog(std::chrono::seconds(60), "end notice");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    CSound sound;
    Load(sound, "end", olmtest::MakeTone(MonoTone(0.5)), stream);
    NoticeLog log;
    sound.SetOnEnd(&ReplayOnce, &log);
    const double start = system.NowSeconds();
    log.system = &system;
    log.start = start;
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_TRUE(system.AdvanceUntil([&] { return log.calls.load() == 2; }, 5000));
    system.Advance(Ms(0.1));
    const Recording recording = system.HeardFrom(start);
    EXPECT_EQ(log.replays.load(), 1);
    // Two plays heard, the second right after the first notice.
    EXPECT_NEAR(HeardSeconds(recording), 1.0, 0.06);
    const std::optional<double> lastHeard = LastHeard(recording);
    ASSERT_TRUE(lastHeard.has_value());
    // The recording and the clock start together within the monitor's
    // latency; a pass may also start a little late on a busy machine.
    EXPECT_GT(log.secondAt.load(), *lastHeard - 0.05);
    EXPECT_LT(log.secondAt.load(), *lastHeard + kPassSeconds + 0.1);
    EXPECT_EQ(log.calls.load(), 2);
    sound.Release();
  }
}

void Count(CSound*, void* user) { ++*static_cast<std::atomic<int>*>(user); }

// Stop ends a play (at once or after its fade); a loop's wrap, a pause and
// Release do not.
TEST_F(PlaybackControls, TheEndNoticeComesOnceForStopAndNeverForALoopPauseOrRelease) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    CSound sound;
    Load(sound, "stops", olmtest::MakeTone(MonoTone(0.4)), stream);
    std::atomic<int> calls{0};
    sound.SetOnEnd(&Count, &calls);

    ASSERT_EQ(sound.PlayLoop(0.0f), 1);
    system.Advance(Ms(1.0));  // two wraps
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(sound.Pause(), 1);
    system.Advance(Ms(2 * kPassSeconds));
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(sound.Stop(0.0f), 1);
    EXPECT_TRUE(system.AdvanceUntil([&] { return calls.load() == 1; }, 1000));

    ASSERT_EQ(sound.PlayLoop(0.0f), 1);
    ASSERT_EQ(sound.Stop(0.3f), 1);
    EXPECT_TRUE(system.AdvanceUntil([&] { return calls.load() == 2; }, 2000));

    ASSERT_EQ(sound.Play(0.0f), 1);
    sound.Release();
    system.Advance(Ms(3 * kPassSeconds));
    EXPECT_EQ(calls.load(), 2);
  }
}

TEST_F(PlaybackControls, TwoOneShotsAHundredMillisecondsApartAreTwoAttacks) {
  CSound sound;
  Load(sound, "strike", Strike(0.3), false);
  const double start = system.NowSeconds();
  // Silence first, so that the first attack rises from it.
  system.Advance(20);
  ASSERT_EQ(sound.PlayOneShot(1.0f), 1);
  system.Advance(Ms(0.1));
  ASSERT_EQ(sound.PlayOneShot(1.0f), 1);
  system.Advance(Ms(0.5));
  const Recording recording = system.HeardFrom(start);
  const std::vector<double> onsets = Onsets(recording);
  ASSERT_EQ(onsets.size(), 2u) << testing::PrintToString(onsets) << " levels "
                               << testing::PrintToString(olmtest::LevelsDb(recording, Channel::Left, 5.0));
  EXPECT_NEAR(onsets[0], 0.02, 0.005);
  EXPECT_NEAR(onsets[1] - onsets[0], 0.1, 0.005);
  // The shots' voices went back to the pool: the sound itself has none and
  // reads as stopped.
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED);
  EXPECT_TRUE(PlayingShots(sound).empty());
}

TEST_F(PlaybackControls, AtTheCapTheOldestOneShotIsCut) {
  CSound sound;
  Load(sound, "long", olmtest::MakeTone(MonoTone(2.0)), false);
  ASSERT_EQ(sound.SetMaxInstances(2), 1);
  ASSERT_EQ(sound.PlayOneShot(0.3f), 1);
  const std::vector<unsigned long long> first = PlayingShots(sound);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(sound.PlayOneShot(0.3f), 1);
  ASSERT_EQ(PlayingShots(sound).size(), 2u);
  ASSERT_EQ(sound.PlayOneShot(0.3f), 1);
  const std::vector<unsigned long long> expected{first[0] + 1, first[0] + 2};
  EXPECT_EQ(PlayingShots(sound), expected);
  // The sound's own play takes a voice of its own beside its shots.
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_EQ(PlayingShots(sound).size(), 2u);
}

// A one-shot is a sound like any other to the freeze, the group volume and
// Release.
TEST_F(PlaybackControls, OneShotsFollowTheFreezeTheGroupVolumeAndRelease) {
  CSound sound(1);
  Load(sound, "shot", olmtest::MakeTone(MonoTone(3.0)), false);
  const double start = system.NowSeconds();
  ASSERT_EQ(sound.PlayOneShot(1.0f), 1);
  system.Advance(Ms(0.3));
  system.Frozen();
  const double frozenAt = (system.NowSeconds() - start);
  system.Advance(Ms(0.4));
  system.UnFrozen();
  const double thawedAt = (system.NowSeconds() - start);
  system.Advance(Ms(0.3));
  system.SetVolume(1, 0.0f);
  const double mutedAt = (system.NowSeconds() - start);
  system.Advance(Ms(0.3));
  system.SetVolume(1, 1.0f);
  const double unmutedAt = (system.NowSeconds() - start);
  system.Advance(Ms(0.3));
  sound.Release();
  const double releasedAt = (system.NowSeconds() - start);
  system.Advance(Ms(0.4));
  const Recording recording = system.HeardFrom(start);
  // Each call is judged from a while after it: the device's latency and the
  // recording's clock (over 100 ms once under ThreadSanitizer with every
  // processor running tests).
  constexpr double kHeardWithin = 0.15;
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Left, kHeardWithin, frozenAt), kHeardDb);
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, frozenAt + kHeardWithin, thawedAt), -60.0);
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Left, thawedAt + kHeardWithin, mutedAt), kHeardDb);
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, mutedAt + kHeardWithin, unmutedAt), -60.0);
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Left, unmutedAt + kHeardWithin, releasedAt), kHeardDb);
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, releasedAt + kHeardWithin), -60.0);
}

// Each refusal reports one error and changes nothing.
TEST_F(PlaybackControls, RefusedValuesReportAnErrorAndReturnZero) {
  CSound whole;
  CSound streamed;
  Load(whole, "refuse", olmtest::MakeTone(MonoTone(1.0)), false);
  Load(streamed, "refuse", olmtest::MakeTone(MonoTone(1.0)), true);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"pitch 0", [&] { return whole.SetPitch(0.0f); }},
      {"pitch -1", [&] { return whole.SetPitch(-1.0f); }},
      {"pitch NaN", [&] { return streamed.SetPitch(nan); }},
      {"position -1", [&] { return whole.SetPlayPosition(-1.0f); }},
      {"position NaN", [&] { return streamed.SetPlayPosition(nan); }},
      {"position past the end, whole", [&] { return whole.SetPlayPosition(1.5f); }},
      {"position past the end, streamed", [&] { return streamed.SetPlayPosition(1.5f); }},
      {"position 3e14, whole", [&] { return whole.SetPlayPosition(3e14f); }},
      {"position 1e30, streamed", [&] { return streamed.SetPlayPosition(1e30f); }},
      {"position FLT_MAX, whole", [&] { return whole.SetPlayPosition(FLT_MAX); }},
      {"one-shot at volume NaN", [&] { return whole.PlayOneShot(nan); }},
      {"one-shot of a stream", [&] { return streamed.PlayOneShot(1.0f); }},
      {"no instances", [&] { return whole.SetMaxInstances(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture capture;
    EXPECT_EQ(c.call(), 0);
    const std::vector<olmtest::ReportLine> reports = olmtest::ParseReports(capture.text());
    ASSERT_EQ(reports.size(), 1u) << capture.text();
    EXPECT_EQ(reports[0].Level, "ERROR");
  }
  EXPECT_EQ(whole.GetPitch(), 1.0f);
  EXPECT_EQ(streamed.GetPitch(), 1.0f);
  EXPECT_TRUE(PlayingShots(streamed).empty());
  EXPECT_TRUE(PlayingShots(whole).empty());
  // Nothing was left for the next play: both start at their beginning.
  for (CSound* sound : {&whole, &streamed}) {
    ASSERT_EQ(sound->Play(0.0f), 1);
    EXPECT_LT(sound->GetPlayPosition(), 0.5f);
  }
}

// A position far past the end of a playing sound, too large for any frame
// count, is refused as past the end; the sound plays on where it was.
TEST_F(PlaybackControls, AHugePositionIsRefusedAndThePlayGoesOn) {
  const float positions[] = {3e14f, 1e30f, FLT_MAX};
  for (const bool stream : {false, true}) {
    CSound sound;
    Load(sound, "huge", ToneSteps(8), stream);
    ASSERT_EQ(sound.Play(0.0f), 1);
    for (const float position : positions) {
      SCOPED_TRACE(std::string(stream ? "streamed, " : "whole, ") + std::to_string(position));
      ASSERT_TRUE(system.AdvanceUntil([&] { return sound.GetPlayPosition() > 0.2f; }, 3000));
      const float before = sound.GetPlayPosition();
      StderrCapture capture;
      EXPECT_EQ(sound.SetPlayPosition(position), 0);
      capture.stop();
      const std::vector<std::string> texts = olmtest::ReportTexts(capture.text());
      ASSERT_EQ(texts.size(), 1u) << capture.text();
      EXPECT_NE(texts[0].find("past the end"), std::string::npos) << texts[0];
      EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
      const float after = sound.GetPlayPosition();
      EXPECT_GE(after, before);
      EXPECT_LT(after, before + 1.0f);
    }
  }
}

}  // namespace

// A setter on a playing sound reads its source's state once and makes its
// own call, each with the read of its error, and nothing more: the costs
// of finding the source again and clearing an error already clear crept
// in here before.
TEST_F(PlaybackControls, ASetterOnAPlayingSoundMakesFourOpenALCalls) {
  constexpr int kCallsPerSetter = 4;
  CSound sound(0, 1);  // positional, so that the distances reach its source
  const std::wstring path = Wav("setters.wav", olmtest::MakeTone(MonoTone(2.0)));
  ASSERT_EQ(system.LoadSound(path.c_str(), &sound, 0, 0), 1);
  ASSERT_EQ(sound.Play(0.0f), 1);
  float xyz[3] = {1.0f, 0.0f, 0.0f};
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"SetVolume", [&] { return sound.SetVolume(0.5f); }},
      {"SetLoop", [&] { return sound.SetLoop(1), 1; }},
      {"SetPosition", [&] { return sound.SetPosition(xyz); }},
      {"SetVelocity", [&] { return sound.SetVelocity(xyz); }},
      {"SetMaxDistance", [&] { return sound.SetMaxDistance(50.0f); }},
      {"SetReferenceDistance", [&] { return sound.SetReferenceDistance(2.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    olmtest::StartCountingALCalls();
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(olmtest::ALCallsCounted(), kCallsPerSetter);
  }
  // An error an earlier call left unread is neither taken for the state
  // read's nor the setter's own.
  {
    olmtest::SourceLock lock(system);
    alSourcef(0xFFFFFFFFu, AL_GAIN, 1.0f);  // AL_INVALID_NAME, left unread
  }
  StderrCapture capture;
  EXPECT_EQ(sound.SetVolume(0.25f), 1);
  EXPECT_TRUE(olmtest::ParseReports(capture.text()).empty()) << capture.text();
  capture.stop();
  {
    olmtest::SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 1u);
    EXPECT_FLOAT_EQ(olmtest::SourceF(system.Sources[0].Source, AL_GAIN), 0.25f);
  }
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
}

// Distances set while a positional sound does not play reach its source
// when it plays, as its position and velocity do; they used to be kept on
// the sound and never given to OpenAL.
TEST_F(PlaybackControls, DistancesSetWhileAPositionalSoundIsStillReachItsSourceAtPlay) {
  CSound sound(0, 1);
  const std::wstring path = Wav("distances.wav", olmtest::MakeTone(MonoTone(2.0)));
  ASSERT_EQ(system.LoadSound(path.c_str(), &sound, 0, 0), 1);
  auto sourceOf = [&] {
    olmtest::SourceLock lock(system);
    return system.Sources.size() == 1 ? system.Sources[0].Source : 0u;
  };
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"never played", [] {}},
      {"stopped", [&] { ASSERT_EQ(sound.Play(0.0f), 1); ASSERT_EQ(sound.Stop(0.0f), 1); }},
      {"paused", [&] { ASSERT_EQ(sound.Play(0.0f), 1); ASSERT_EQ(sound.Pause(), 1); }},
  };
  float distance = 10.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    distance += 10.0f;
    ASSERT_EQ(sound.SetMaxDistance(distance), 1);
    ASSERT_EQ(sound.SetReferenceDistance(distance / 10.0f), 1);
    ASSERT_EQ(sound.Play(0.0f), 1);
    const ALuint source = sourceOf();
    ASSERT_NE(source, 0u);
    EXPECT_EQ(olmtest::SourceF(source, AL_MAX_DISTANCE), distance);
    EXPECT_EQ(olmtest::SourceF(source, AL_REFERENCE_DISTANCE), distance / 10.0f);
    ASSERT_EQ(sound.Stop(0.0f), 1);
  }
}
