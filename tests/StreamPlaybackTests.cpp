// Streamed playback of CSound: filling, refilling, looping by rewind, fades,
// pause and resume, the end of a stream and the hold on its source, judged on
// the loopback device's mix and on OpenAL's own state.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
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
#include "VorbisSeam.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmsound::CSoundBufferStream;
using olmsound::ESource_State;
using olmsound::INFINITE;
using olmtest::Channel;
using olmtest::Recording;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::Since;
using olmtest::TestSystem;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

constexpr double kHeardDb = -40.0;    // a 0.5 tone measures about -9 dB
constexpr double kSilentDb = -60.0;

int Ms(double seconds) { return static_cast<int>(seconds * 1000.0 + 0.5); }

// The sound's stream, which the tests read under the source lock.
class Sound : public CSound {
 public:
  using CSound::CSound;
  using CSound::BufferStream;
};

// The stream's decoder state and block buffers are protected; pointers to
// members formed here read them on any stream object.
struct StreamPeek : CSoundBufferStream {
  static bool IsOpen(const CSoundBufferStream& stream) { return stream.*(&StreamPeek::VorbisFile) != nullptr; }
  static std::array<unsigned, 3> Buffers(const CSoundBufferStream& stream) {
    const auto& blocks = stream.*(&StreamPeek::Blocks);
    return {blocks[0].BufferAL, blocks[1].BufferAL, blocks[2].BufferAL};
  }
};



template <typename Pred>
bool WaitFor(Pred pred, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Seconds during which one channel is heard, in 10 ms windows.
double HeardSeconds(const Recording& recording, Channel channel, double from = 0.0, double to = olmtest::kEnd) {
  const std::vector<double> levels = olmtest::LevelsDb(recording, channel, 10.0);
  double heard = 0.0;
  for (size_t i = 0; i < levels.size(); ++i) {
    const double t = static_cast<double>(i) * 0.01;
    if (t >= from && t < to && levels[i] > kHeardDb) heard += 0.01;
  }
  return heard;
}

// Start of the last 10 ms window in which the channel is heard.
std::optional<double> LastTimeAbove(const Recording& recording, Channel channel, double thresholdDb) {
  const std::vector<double> levels = olmtest::LevelsDb(recording, channel, 10.0);
  for (size_t i = levels.size(); i-- > 0;) {
    if (levels[i] > thresholdDb) return static_cast<double>(i) * 0.01;
  }
  return std::nullopt;
}

olmtest::Samples Concat(olmtest::Samples first, const olmtest::Samples& second) {
  first.data.insert(first.data.end(), second.data.begin(), second.data.end());
  return first;
}

olmtest::Samples Silence(int channels, double seconds) {
  olmtest::Samples silence;
  silence.channels = channels;
  silence.data.assign(static_cast<size_t>(seconds * 44100) * static_cast<size_t>(channels), 0.0f);
  return silence;
}

using olmtest::MonoTone;

// What the pool says about a sound, copied under the source lock.
struct PoolView {
  bool HasRecord = false;
  unsigned Source = 0;
  int Locked = 0;
  ALint State = 0;
  ALint Queued = 0;
  ALint Looping = 0;
  ESource_State LibraryState = olmsound::SOURCE_NONE;
  bool StreamOpen = false;
  std::array<unsigned, 3> StreamBuffers{};
};

class StreamPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    dir = olmtest::TestDataDir();
  }

  std::string File(const std::string& name) const { return (dir / name).string(); }

  void Load(Sound& sound, const std::string& name, int stream = 1) {
    const std::wstring path = (dir / name).wstring();
    ASSERT_EQ(system.LoadSound(path.c_str(), &sound, stream, 0), 1) << name;
  }

  // The stream's own state is read under the sound's lock, as its start
  // and refills change it; withStream false reads only the pool and the
  // source, for a test whose start holds that lock.
  PoolView View(Sound& sound, bool withStream = true) {
    PoolView view;
    std::optional<olmtest::SoundHold> hold;
    if (withStream) hold.emplace(sound);
    system.LockSource(INFINITE);
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Sound != &sound) continue;
      view.HasRecord = true;
      view.Source = record.Source;
      view.Locked = record.Locked;
      alGetSourcei(record.Source, AL_SOURCE_STATE, &view.State);
      alGetSourcei(record.Source, AL_BUFFERS_QUEUED, &view.Queued);
      alGetSourcei(record.Source, AL_LOOPING, &view.Looping);
      break;
    }
    view.LibraryState = system.GetSourceState(&sound);
    if (withStream && sound.BufferStream != nullptr) {
      view.StreamOpen = StreamPeek::IsOpen(*sound.BufferStream);
      view.StreamBuffers = StreamPeek::Buffers(*sound.BufferStream);
    }
    system.UnlockSource();
    return view;
  }

  // Whether the sound is on the update list; nothing when the update lock
  // cannot be had within a second (the update thread is stuck).
  std::optional<bool> OnUpdateList(CSound& sound) {
    if (system.LockUpdateSound(1000) == 0) return std::nullopt;
    bool found = false;
    for (CSound* entry : system.UpdateSounds) found = found || entry == &sound;
    system.UnlockUpdateSound();
    return found;
  }

  // Runs the mix and its passes until pred() holds, for at most `seconds`.
  template <typename Pred>
  bool Await(Pred pred, double seconds) {
    return system.AdvanceUntil(pred, Ms(seconds));
  }

  bool WaitOffUpdateList(CSound& sound, double seconds) {
    return Await([&] { return OnUpdateList(sound) == std::optional<bool>(false); }, seconds);
  }

  bool BuffersLive(const std::array<unsigned, 3>& names) {
    system.LockSource(INFINITE);
    bool any = false;
    for (unsigned name : names) any = any || (name != 0 && alIsBuffer(name) == AL_TRUE);
    system.UnlockSource();
    return any;
  }

  // An ended stream: source stopped and emptied, hold let go, decoder
  // closed, its buffers deleted, off the update list.
  void ExpectEnded(Sound& sound, const char* what) {
    const PoolView view = View(sound);
    EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(false)) << what;
    EXPECT_TRUE(view.HasRecord) << what;
    EXPECT_EQ(view.State, AL_STOPPED) << what;
    EXPECT_EQ(view.Queued, 0) << what;
    EXPECT_EQ(view.Locked, 0) << what;
    EXPECT_FALSE(view.StreamOpen) << what;
    EXPECT_EQ(view.StreamBuffers, (std::array<unsigned, 3>{})) << what;
    EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED) << what;
  }

  olmtest::LoopbackSystem system;
  fs::path dir;
};

// A block of stereo holds about 1.5 s, so ten seconds are seven blocks: each
// of the three buffers is refilled and queued again at least twice, and the
// end falls in the middle of a block.
TEST_F(StreamPlayback, TenSecondsOfStereoMusicPlayWithoutDropoutThenEnd) {
  constexpr double kSeconds = 10.0;
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, kSeconds)));
  Sound music;
  Load(music, "music.ogg");
  StderrCapture capture;
  const double start = system.NowSeconds();
  ASSERT_EQ(music.Play(0.0f), 1);
  ASSERT_EQ(music.WaitForStart(), 1);
  PoolView view = View(music);
  EXPECT_EQ(view.Queued, 3) << "a long stream starts with a full queue";
  EXPECT_EQ(view.Locked, 1);
  EXPECT_TRUE(view.StreamOpen);
  const std::array<unsigned, 3> buffers = view.StreamBuffers;

  system.Advance(Ms(kSeconds - 1.0));
  view = View(music);
  EXPECT_EQ(view.State, AL_PLAYING) << "ran dry before the end";
  EXPECT_EQ(view.Locked, 1);
  EXPECT_EQ(OnUpdateList(music), std::optional<bool>(true));

  ASSERT_TRUE(WaitOffUpdateList(music, 3.0)) << "the stream did not end";
  const double endedAfter = system.NowSeconds() - start;
  system.Advance(300);
  const Recording recording = system.HeardFrom(start);
  // At the first pass after its end.
  EXPECT_GE(endedAfter, kSeconds) << "ended early";
  EXPECT_LE(endedAfter, kSeconds + 0.2) << "ended late";
  ExpectEnded(music, "after its end");
  EXPECT_FALSE(BuffersLive(buffers)) << "the stream's buffers were not deleted";

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
  const std::optional<double> last = LastTimeAbove(recording, Channel::Left, kHeardDb);
  ASSERT_TRUE(onset && last) << "nothing was heard";
  EXPECT_LE(*onset, 0.01) << "heard late";
  EXPECT_NEAR(*last + 0.01 - *onset, kSeconds, 0.02) << "blocks were lost or repeated";
  for (Channel channel : {Channel::Left, Channel::Right}) {
    EXPECT_LT(olmtest::LongestSilence(recording, channel, -50.0, *onset + 0.05, *onset + kSeconds - 0.1), 0.005)
        << "a dropout on channel " << static_cast<int>(channel);
  }
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, *last + 0.1), kSilentDb) << "it went on after its end";
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// Looping never uses OpenAL's looping: the stream is rewound in the same
// refill, so the seam is inaudible, however the loop flag was set.
struct LoopStart {
  const char* Name;
  bool SetLoopWhilePlaying;
};

TEST_F(StreamPlayback, AStreamShorterThanTheQueueLoopsWithoutAGap) {
  ASSERT_TRUE(olmtest::WriteOgg(File("short.ogg"), MonoTone(0.5)));
  for (const LoopStart c : {LoopStart{"PlayLoop", false}, LoopStart{"SetLoop while playing", true}}) {
    Sound sound;
    Load(sound, "short.ogg");
    const double start = system.NowSeconds();
    if (c.SetLoopWhilePlaying) {
      ASSERT_EQ(sound.Play(0.0f), 1) << c.Name;
      ASSERT_EQ(sound.WaitForStart(), 1) << c.Name;
      EXPECT_EQ(View(sound).Queued, 1) << "the whole file fits in one block";
      sound.SetLoop(1);
    } else {
      ASSERT_EQ(sound.PlayLoop(0.0f), 1) << c.Name;
      ASSERT_EQ(sound.WaitForStart(), 1) << c.Name;
    }
    EXPECT_EQ(View(sound).Looping, 0) << c.Name;
    system.Advance(3000);
    const PoolView view = View(sound);
    EXPECT_EQ(view.Looping, 0) << c.Name;
    EXPECT_EQ(view.State, AL_PLAYING) << c.Name;
    EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(true)) << c.Name;
    EXPECT_EQ(sound.IsLoop(), 1) << c.Name;
    const Recording recording = system.HeardFrom(start);
    ASSERT_EQ(sound.Stop(0.0f), 1) << c.Name;
    ExpectEnded(sound, c.Name);

    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset) << c.Name;
    EXPECT_LE(*onset, 0.01) << c.Name;
    EXPECT_LT(olmtest::LongestSilence(recording, Channel::Left, -50.0, *onset + 0.02, 3.0), 0.005)
        << c.Name << ": a gap at a rewind";
    EXPECT_GT(HeardSeconds(recording, Channel::Left, *onset), 2.98) << c.Name;
  }
}

// Stop clears the loop flag, so a fading stream is not rewound again: it
// ends with its fade or with its queued data, whichever ends first.
struct FadeOutCase {
  const char* Name;
  double FileSeconds;
  double EndsAfterStop;  // seconds, as heard
};

TEST_F(StreamPlayback, StopWithAFadeFadesOutLetsGoOfTheSourceAndEnds) {
  const FadeOutCase cases[] = {
      {"the fade ends first", 4.0, 2.0},
      // Three blocks of 0.3 s at most were queued when the fade started.
      {"the data ends first", 0.3, 0.9},
  };
  for (const FadeOutCase& c : cases) {
    ASSERT_TRUE(olmtest::WriteOgg(File("tone.ogg"), MonoTone(c.FileSeconds)));
    Sound sound;
    Load(sound, "tone.ogg");
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.PlayLoop(0.0f), 1) << c.Name;
    ASSERT_EQ(sound.WaitForStart(), 1) << c.Name;
    const double playedAt = 0.0;
    system.Advance(1000);
    const double stopAt = system.NowSeconds() - start;
    ASSERT_EQ(sound.Stop(2.0f), 1) << c.Name;
    EXPECT_EQ(sound.IsLoop(), 0) << c.Name;
    EXPECT_EQ(View(sound).Locked, 0) << c.Name << ": the hold outlived the stop";
    if (c.FileSeconds > 1.0) {
      EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPING) << c.Name;
    }
    ASSERT_TRUE(WaitOffUpdateList(sound, 3.0)) << c.Name;
    const double endedAfterStop = system.NowSeconds() - start - stopAt;
    system.Advance(300);
    const Recording recording = system.HeardFrom(start);
    ExpectEnded(sound, c.Name);
    // At the first pass after the heard end.
    EXPECT_LE(endedAfterStop, c.EndsAfterStop + 0.2) << c.Name;

    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    const std::optional<double> last = LastTimeAbove(recording, Channel::Left, -50.0);
    ASSERT_TRUE(onset && last) << c.Name;
    const double stopHeard = *onset + stopAt - playedAt;
    EXPECT_NEAR(*last - stopHeard, c.EndsAfterStop, 0.2) << c.Name;
    if (c.FileSeconds > 1.0) {
      const double before = olmtest::RmsDb(recording, Channel::Left, stopHeard - 0.5, stopHeard - 0.1);
      const double half = olmtest::RmsDb(recording, Channel::Left, stopHeard + 0.8, stopHeard + 1.2);
      const double late = olmtest::RmsDb(recording, Channel::Left, stopHeard + 1.5, stopHeard + 1.8);
      EXPECT_NEAR(half, before - 6.0, 3.0) << c.Name << ": half way through the fade";
      EXPECT_LT(late, half - 3.0) << c.Name << ": the level did not go on falling";
    }
  }
}

// A stream paused during its fade-out (a pause menu: freeze, pause, thaw)
// and played again with a fade-in runs both fades: it rises from silence no
// faster than the fade-in, never jumping to the fade-out's level, and the
// fade-out still ends it.
TEST_F(StreamPlayback, AFadeInDuringAFadeOutAdvancesBothFades) {
  ASSERT_TRUE(olmtest::WriteOgg(File("tone.ogg"), MonoTone(8.0)));
  Sound sound;
  Load(sound, "tone.ogg");
  ASSERT_EQ(sound.Play(0.0f), 1);
  ASSERT_EQ(sound.WaitForStart(), 1);
  // No pass sees the pause before the play resumes it.
  ASSERT_EQ(sound.Stop(2.0f), 1);
  system.Frozen();
  ASSERT_EQ(sound.Pause(), 1);
  system.UnFrozen();
  ASSERT_EQ(View(sound).State, AL_PAUSED);
  const double played = system.NowSeconds();
  ASSERT_EQ(sound.Play(1.0f), 1);
  ASSERT_EQ(sound.WaitForStart(), 1);
  const unsigned source = View(sound).Source;
  float loudest = 0.0f;
  std::string tooLoud;  // the first gain above the fade-in's, if any
  const bool ended = Await(
      [&] {
        system.LockSource(INFINITE);
        const float gain = olmtest::SourceF(source, AL_GAIN);
        system.UnlockSource();
        const double since = system.NowSeconds() - played;
        loudest = std::max(loudest, gain);
        if (tooLoud.empty() && gain > since / 1.0 + 0.01) {
          tooLoud = "gain " + std::to_string(gain) + " at " + std::to_string(since) + " s";
        }
        return OnUpdateList(sound) == std::optional<bool>(false);
      },
      6.0);
  ASSERT_TRUE(ended) << "the fade-out did not end the stream";
  EXPECT_TRUE(tooLoud.empty()) << tooLoud;
  EXPECT_GT(loudest, 0.1f) << "the fade-in was never heard";
  ExpectEnded(sound, "after both fades");
}

TEST_F(StreamPlayback, PlayAfterPauseResumesWhereTheStreamStood) {
  // Two seconds of tone, then two of silence: a rewind would be heard.
  ASSERT_TRUE(olmtest::WriteOgg(File("tone-then-silence.ogg"),
                                Concat(olmtest::MakeTone(MonoTone(2.0)), Silence(1, 2.0))));
  Sound sound;
  Load(sound, "tone-then-silence.ogg");
  const double start = system.NowSeconds();
  ASSERT_EQ(sound.Play(0.0f), 1);
  ASSERT_EQ(sound.WaitForStart(), 1);
  const double playedAt = 0.0;
  system.Advance(1000);
  const double pausedAt = system.NowSeconds() - start;
  ASSERT_EQ(sound.Pause(), 1);
  system.Advance(1000);
  PoolView view = View(sound);
  EXPECT_EQ(view.State, AL_PAUSED);
  EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(false)) << "an update pass keeps a paused stream";
  EXPECT_EQ(view.Locked, 0);
  EXPECT_TRUE(view.StreamOpen) << "a paused stream must stay open to resume";
  const double resumedAt = system.NowSeconds() - start;
  ASSERT_EQ(sound.Play(0.0f), 1);
  ASSERT_EQ(sound.WaitForStart(), 1);
  view = View(sound);
  EXPECT_EQ(view.State, AL_PLAYING);
  EXPECT_EQ(view.Locked, 1);
  EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(true));
  // What is left: one second of tone and two of silence.
  ASSERT_TRUE(WaitOffUpdateList(sound, 4.0)) << "the resumed stream did not end";
  EXPECT_NEAR(system.NowSeconds() - start - resumedAt, 3.0, 0.2);
  const Recording recording = system.HeardFrom(start);
  ExpectEnded(sound, "after its end");

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
  ASSERT_TRUE(onset);
  const double pausedHeard = *onset + pausedAt - playedAt;
  const double resumedHeard = *onset + resumedAt - playedAt;
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, pausedHeard + 0.1, resumedHeard - 0.05), kSilentDb)
      << "heard while paused";
  // A window each where it paused and resumed.
  EXPECT_NEAR(HeardSeconds(recording, Channel::Left), 2.0, 0.03) << "the tone was not heard exactly once";
  EXPECT_NEAR(HeardSeconds(recording, Channel::Left, resumedHeard - 0.05, resumedHeard + 1.5), 1.0, 0.02)
      << "the rest of the tone did not follow the resume";
}

// A stream that was stopped or has ended plays from the start of its file.
TEST_F(StreamPlayback, PlayAfterStopOrEndStartsFromTheBeginning) {
  ASSERT_TRUE(olmtest::WriteOgg(File("blip.ogg"), Concat(olmtest::MakeTone(MonoTone(0.6)), Silence(1, 0.9))));
  for (const bool stopFirst : {true, false}) {
    const char* name = stopFirst ? "stopped in its silence" : "ended";
    Sound sound;
    Load(sound, "blip.ogg");
    const double start = system.NowSeconds();
    ASSERT_EQ(sound.Play(0.0f), 1) << name;
    ASSERT_EQ(sound.WaitForStart(), 1) << name;
    if (stopFirst) {
      system.Advance(1000);
      ASSERT_EQ(sound.Stop(0.0f), 1) << name;
    } else {
      ASSERT_TRUE(WaitOffUpdateList(sound, 2.5)) << name;
    }
    ExpectEnded(sound, name);
    system.Advance(200);
    const double againAt = system.NowSeconds() - start;
    ASSERT_EQ(sound.Play(0.0f), 1) << name;
    ASSERT_EQ(sound.WaitForStart(), 1) << name;
    EXPECT_TRUE(View(sound).StreamOpen) << name;
    system.Advance(1000);
    const Recording recording = system.HeardFrom(start);
    sound.Stop(0.0f);

    const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
    ASSERT_TRUE(onset) << name;
    const std::optional<double> again =
        olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb, 5.0, *onset + againAt - 0.1);
    ASSERT_TRUE(again) << name << ": the second play was not heard";
    EXPECT_NEAR(*again - *onset, againAt, 0.01) << name;
    EXPECT_NEAR(HeardSeconds(recording, Channel::Left, *again), 0.6, 0.02) << name;
  }
}

// When no first block comes out of the file, the start fails, closes the
// stream and deletes its buffers; nothing is left playing, held or updated.
struct UnreadableStream {
  const char* Name;
  bool (*Make)(const std::string& path);
  bool Loop;
  Texts Reports;
};

TEST_F(StreamPlayback, AStreamWithoutAFirstBlockFailsToPlayAndIsClosed) {
  const auto noSamples = [](const std::string& path) { return olmtest::WriteOgg(path, Silence(2, 0.0)); };
  const auto notOgg = [](const std::string& path) { return olmtest::WriteNotOgg(path); };
  const auto cutInItsHeaders = [](const std::string& path) {
    return olmtest::WriteOgg(path + ".full", MonoTone(0.5)) && olmtest::WriteTruncatedCopy(path + ".full", path, 60);
  };
  const Texts openFails = {"Open callbacks sound file ogg.", "Load file %s", "Go to begin file."};
  const UnreadableStream cases[] = {
      {"no samples", noSamples, false, {"No sound data. File %s."}},
      {"no samples, looping", noSamples, true, {"No sound data. File %s."}},
      {"not Ogg", notOgg, false, openFails},
      {"cut in its headers", cutInItsHeaders, true, openFails},
  };
  for (const UnreadableStream& c : cases) {
    const std::string path = File("unreadable.ogg");
    ASSERT_TRUE(c.Make(path)) << c.Name;
    Sound sound;
    Load(sound, "unreadable.ogg");
    StderrCapture capture;
    // The file is opened and read after Play has answered: the start
    // fails then, with the reports a play that waited for it gave.
    EXPECT_EQ(c.Loop ? sound.PlayLoop(0.0f) : sound.Play(0.0f), 1) << c.Name;
    EXPECT_EQ(sound.WaitForStart(), 0) << c.Name;
    Texts reports = ReportTexts(capture.text());
    for (std::string& text : reports) {
      if (text.rfind("Load file ", 0) == 0) text = "Load file %s";
      if (text.rfind("No sound data. File ", 0) == 0) text = "No sound data. File %s.";
    }
    EXPECT_EQ(reports, c.Reports) << c.Name << "\n" << capture.text();
    const PoolView view = View(sound);
    EXPECT_FALSE(view.HasRecord) << c.Name << ": the voice was not given back";
    EXPECT_FALSE(view.StreamOpen) << c.Name;
    EXPECT_EQ(view.StreamBuffers, (std::array<unsigned, 3>{})) << c.Name;
    EXPECT_EQ(view.Locked, 0) << c.Name;
    EXPECT_NE(view.State, AL_PLAYING) << c.Name;
    EXPECT_EQ(view.Queued, 0) << c.Name;
    EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(false)) << c.Name;
  }
}

// While a stream holds its source, a source that ran dry counts as playing
// and the pool does not hand it to another sound as a stopped one.
TEST_F(StreamPlayback, AHeldStreamThatRanDryIsPlayingAndKeepsItsSource) {
  ASSERT_TRUE(olmtest::WriteOgg(File("short.ogg"), MonoTone(0.3)));
  ASSERT_TRUE(olmtest::WriteWav(File("other.wav"), MonoTone(0.3)));
  Sound stream;
  Sound other;
  Load(stream, "short.ogg");
  Load(other, "other.wav", 0);
  ASSERT_EQ(stream.Play(0.0f), 1);
  ASSERT_EQ(stream.WaitForStart(), 1);
  {
    // With the passes stalled nothing ends it.
    system.Stall(700);
    const PoolView dry = View(stream);
    EXPECT_EQ(dry.State, AL_STOPPED) << "the queue did not run dry";
    EXPECT_EQ(dry.Locked, 1);
    EXPECT_EQ(dry.LibraryState, olmsound::SOURCE_PLAYING);
    EXPECT_EQ(stream.IsState(), olmsound::SOURCE_PLAYING);
    EXPECT_EQ(other.Play(0.0f), 1);
    const PoolView afterOther = View(stream);
    EXPECT_TRUE(afterOther.HasRecord) << "the held source was taken over";
    EXPECT_EQ(afterOther.Source, dry.Source);
    EXPECT_NE(View(other).Source, dry.Source);
  }

  ASSERT_TRUE(WaitOffUpdateList(stream, 1.0)) << "the stream did not end once served";
  ExpectEnded(stream, "once served");
}

// A looping stream whose rewind yields no data must not spin on the update
// thread for ever but end once its queue is played: a file that loses its
// samples on disk while it plays. (A pipe, which the decoder would open as
// an unseekable stream, no longer opens at all.)
enum class NoRewind { kEmptied, kCutToItsHeaders };

TEST_F(StreamPlayback, ALoopingStreamWhoseRewindYieldsNothingEnds) {
  ASSERT_TRUE(olmtest::WriteOgg(File("empty.ogg"), Silence(1, 0.0)));
  const auto headerBytes = fs::file_size(File("empty.ogg"));
  for (const NoRewind how : {NoRewind::kEmptied, NoRewind::kCutToItsHeaders}) {
    const char* name = how == NoRewind::kEmptied ? "emptied" : "cut to its headers";
    const std::string path = File("tone.ogg");
    ASSERT_TRUE(olmtest::WriteOgg(path, MonoTone(0.5)));
    Sound sound;
    Load(sound, "tone.ogg");

    const double start = system.NowSeconds();
    StderrCapture capture;
    const int played = sound.PlayLoop(0.0f);
    ASSERT_EQ(sound.WaitForStart(), 1) << name;
    if (how == NoRewind::kEmptied) fs::resize_file(path, 0);
    if (how == NoRewind::kCutToItsHeaders) fs::resize_file(path, headerBytes);
    ASSERT_EQ(played, 1) << name;
    ASSERT_TRUE(WaitOffUpdateList(sound, 3.0)) << name << ": the update pass is stuck or keeps the stream";
    const Recording recording = system.HeardFrom(start);
    capture.stop();
    ExpectEnded(sound, name);
    EXPECT_EQ(system.LockUpdateSound(500), 1) << name << ": the update lock is still held";
    system.UnlockUpdateSound();
    EXPECT_NEAR(HeardSeconds(recording, Channel::Left), 0.5, 0.02) << name << ": not heard exactly once";
    for (const std::string& text : ReportTexts(capture.text())) ADD_FAILURE() << name << " reported: " << text;
    sound.Release();
    fs::remove(path);
  }
}

// Release of a streamed sound while the system runs deletes the stream's
// three OpenAL buffers, whatever the sound was doing.
TEST_F(StreamPlayback, ReleaseDeletesTheStreamsBuffers) {
  ASSERT_TRUE(olmtest::WriteOgg(File("long.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  for (const char* state : {"playing", "paused", "fading out"}) {
    Sound sound;
    Load(sound, "long.ogg");
    ASSERT_EQ(sound.PlayLoop(0.0f), 1) << state;
    ASSERT_EQ(sound.WaitForStart(), 1) << state;
    system.Advance(300);
    if (std::string(state) == "paused") {
      ASSERT_EQ(sound.Pause(), 1);
    }
    if (std::string(state) == "fading out") {
      ASSERT_EQ(sound.Stop(2.0f), 1);
    }
    const PoolView before = View(sound);
    ASSERT_TRUE(BuffersLive(before.StreamBuffers)) << state;
    for (unsigned name : before.StreamBuffers) EXPECT_NE(name, 0u) << state;

    StderrCapture capture;
    EXPECT_EQ(sound.Release(), 1) << state;
    EXPECT_FALSE(BuffersLive(before.StreamBuffers)) << state << ": a stream buffer leaked";
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << state << "\n" << capture.text();
    EXPECT_EQ(system.InitDone, 1);
    EXPECT_EQ(OnUpdateList(sound), std::optional<bool>(false)) << state;
    ALint queued = -1;
    system.LockSource(INFINITE);
    alGetSourcei(before.Source, AL_BUFFERS_QUEUED, &queued);
    system.UnlockSource();
    EXPECT_EQ(queued, 0) << state;
  }
}

// Game threads start, stop, pause and play streams and a whole sound while
// the update passes refill them, back to back for a second; run under
// ThreadSanitizer this must report nothing, and nothing may lock up.
TEST_F(StreamPlayback, GameThreadsAndTheUpdateThreadShareStreamsSafely) {
  ASSERT_TRUE(olmtest::WriteOgg(File("half.ogg"), MonoTone(0.5, 330.0)));
  ASSERT_TRUE(olmtest::WriteOgg(File("long.ogg"), olmtest::MakeMusic(2, 44100, 8.0)));
  ASSERT_TRUE(olmtest::WriteWav(File("blip.wav"), MonoTone(0.2, 660.0)));
  constexpr int kThreads = 4;
  std::vector<Sound> streams(kThreads * 2);
  for (size_t i = 0; i < streams.size(); ++i) Load(streams[i], i % 2 == 0 ? "half.ogg" : "long.ogg");
  Sound shared;
  Load(shared, "blip.wav", 0);

  StderrCapture capture;
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      Sound* own[2] = {&streams[static_cast<size_t>(t) * 2], &streams[static_cast<size_t>(t) * 2 + 1]};
      while (!stop.load()) {
        Sound& sound = *own[random() % 2];
        switch (random() % 8) {
          case 0: sound.Play(0.0f); break;
          case 1: sound.PlayLoop(0.3f); break;
          case 2: sound.Pause(); break;
          case 3: sound.Stop(0.0f); break;
          case 4: sound.Stop(0.2f); break;
          case 5: sound.SetVolume(0.5f + 0.1f * static_cast<float>(random() % 5)); break;
          case 6: shared.Play(10000, 0.0f); break;
          default: sound.IsState(); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      }
    }));
  }
  for (const auto end = Clock::now() + std::chrono::seconds(1); Clock::now() < end;) system.AdvanceToNextPass();
  stop.store(true);
  for (std::future<void>& worker : workers) {
    if (worker.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::fprintf(stderr, "a game thread is locked up\n");
      std::_Exit(1);  // joining would hang the suite
    }
  }
  for (Sound& sound : streams) EXPECT_EQ(sound.Release(), 1);
  EXPECT_EQ(shared.Release(), 1);
  // One Init: the first Release counts it down, the second tears down.
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(system.InitDone, 0);
  for (const std::string& text : ReportTexts(capture.text())) {
    EXPECT_EQ(text.find("No delete sound"), std::string::npos) << text;
    EXPECT_EQ(text.find("No all release"), std::string::npos) << text;
  }
}

}  // namespace

// A looping stream whose update passes stall for longer than its queue lasts
// (a hitch, a debugger break) finds its source stopped; it must be heard
// again from where its decoder stood, not stay silent while every pass
// decodes its whole queue anew. The queue of three 256 KiB blocks of 96 kHz
// stereo lasts about 2 s.
TEST_F(StreamPlayback, ALoopingStreamWhoseQueueRanDryDuringAStallIsHeardAgain) {
  olmtest::Tone tone;
  tone.channels = 2;
  tone.rate = 96000;
  tone.seconds = 3.0;
  ASSERT_TRUE(olmtest::WriteOgg(File("loop.ogg"), tone));
  Sound stream;
  Load(stream, "loop.ogg");
  ASSERT_EQ(stream.PlayLoop(0.0f), 1);
  ASSERT_EQ(stream.WaitForStart(), 1);
  bool ranDry = false;
  for (int stalled = 0; stalled < 6000 && !ranDry; stalled += 10) {
    system.Stall(10);
    ranDry = View(stream).State == AL_STOPPED;
  }
  ASSERT_TRUE(ranDry) << "the queue did not run dry";

  const double start = system.NowSeconds();
  system.Advance(1500);
  const PoolView resumed = View(stream);
  const Recording heard = system.HeardFrom(start);
  EXPECT_EQ(resumed.State, AL_PLAYING);
  EXPECT_EQ(resumed.Queued, 3);
  // Within two passes it plays again, and goes on playing.
  EXPECT_GT(olmtest::RmsDb(heard, Channel::Left, 0.6, 1.4), kHeardDb);
  EXPECT_EQ(stream.IsState(), olmsound::SOURCE_PLAYING);
  stream.Stop(0.0f);
}

// A stream's start held in its first decode: no real file decodes slowly
// on demand, so the seam stops the start's first decode until Release.
class HeldStart {
 public:
  HeldStart(CSound& sound, int prioritet) {
    olmtest::HoldNextOvRead();
    thread_ = std::thread([this, &sound, prioritet] { result_ = sound.Play(prioritet, 0.0f); });
    entered_ = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  }
  ~HeldStart() { Release(); }
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;

  bool Entered() const { return entered_; }
  // Lets the start go on; the Play's result.
  int Release() {
    olmtest::ReleaseHeldOvRead();
    if (thread_.joinable()) thread_.join();
    return result_.load();
  }

 private:
  std::thread thread_;
  std::atomic<int> result_{-1};
  bool entered_ = false;
};

// A call that cannot finish before the start goes on would wait for the
// held decode; 10 s is far beyond any scheduling delay.
bool FinishesDuring(std::future<bool>& call) { return call.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

// While one thread's stream is inside its start (opened, decoding its first
// blocks), other threads' calls on other sounds go on: a state, a setter, a
// whole sound's play and another stream's whole start. The held stream then
// starts as ever: full queue, held source, playing.
TEST_F(StreamPlayback, OtherSoundsCallsGoOnWhileAStreamStarts) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a stream's held start");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  ASSERT_TRUE(olmtest::WriteOgg(File("other.ogg"), MonoTone(3.0)));
  ASSERT_TRUE(olmtest::WriteWav(File("whole.wav"), MonoTone(3.0)));
  Sound music;
  Sound otherStream;
  Sound whole;
  Load(music, "music.ogg");
  Load(otherStream, "other.ogg");
  Load(whole, "whole.wav", 0);
  ASSERT_EQ(whole.Play(0.0f), 1);
  StderrCapture capture;

  HeldStart start(music, 10000);
  ASSERT_TRUE(start.Entered()) << "the start never decoded";
  std::future<bool> calls = std::async(std::launch::async, [&] {
    return whole.IsState() == olmsound::SOURCE_PLAYING && whole.SetVolume(0.5f) == 1 && whole.Play(0.0f) == 1 &&
           otherStream.Play(0.0f) == 1;
  });
  const bool finished = FinishesDuring(calls);
  const int played = start.Release();
  ASSERT_TRUE(finished) << "another sound's call waited for the start";
  EXPECT_TRUE(calls.get());
  EXPECT_EQ(played, 1);
  EXPECT_EQ(music.WaitForStart(), 1);
  EXPECT_EQ(otherStream.WaitForStart(), 1);
  const PoolView view = View(music);
  EXPECT_EQ(view.Queued, 3);
  EXPECT_EQ(view.Locked, 1);
  EXPECT_EQ(view.State, AL_PLAYING);
  EXPECT_EQ(music.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_EQ(OnUpdateList(music), std::optional<bool>(true));
  EXPECT_EQ(View(otherStream).State, AL_PLAYING);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// A stream's Play answers before its file's first block is decoded: the
// held decode would hold any caller that waits for it. The start then goes
// on in its order: the three blocks are queued while the source waits, and
// it plays once they have had their settle.
TEST_F(StreamPlayback, AStreamsPlayAnswersBeforeItsFirstBlockAndStartsInOrder) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a stream's start held in its first decode");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  Sound music;
  Load(music, "music.ogg");
  StderrCapture capture;
  olmtest::HoldNextOvRead();
  std::future<int> play = std::async(std::launch::async, [&] { return music.Play(0.0f); });
  const bool decoding = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  const bool answered = play.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const PoolView held = View(music, false);
  const auto released = Clock::now();
  olmtest::ReleaseHeldOvRead();
  ASSERT_TRUE(decoding) << "the start never decoded";
  ASSERT_TRUE(answered) << "Play waited for the decode";
  EXPECT_EQ(play.get(), 1);
  EXPECT_TRUE(held.HasRecord) << "Play answered without a voice";
  EXPECT_EQ(held.Queued, 0);
  EXPECT_NE(held.State, AL_PLAYING);

  // Watched until it plays: never playing with less than the whole queue.
  PoolView first;
  ASSERT_TRUE(WaitFor(
      [&] {
        first = View(music);
        return first.State == AL_PLAYING;
      },
      10.0))
      << "the stream never played";
  const double playedAfter = Since(released);
  EXPECT_EQ(first.Queued, 3) << "it played before its blocks were queued";
  EXPECT_GE(playedAfter, 0.02) << "it played without its settle";
  EXPECT_EQ(music.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_EQ(View(music).Locked, 1);
  EXPECT_EQ(OnUpdateList(music), std::optional<bool>(true));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// While the update pass decodes a stream's refill, game threads' calls on
// other sounds go on: a state, setters, and a whole sound's stop and play.
// The refill then completes: the queue is whole again and the stream plays.
TEST_F(StreamPlayback, OtherSoundsCallsGoOnWhileARefillDecodes) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a refill held in its decode");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 8.0)));
  ASSERT_TRUE(olmtest::WriteWav(File("effect.wav"), MonoTone(6.0)));
  Sound music;
  Sound effect(0, 1);
  Load(music, "music.ogg");
  Load(effect, "effect.wav", 0);
  ASSERT_EQ(music.PlayLoop(0.0f), 1);
  ASSERT_EQ(music.WaitForStart(), 1);
  ASSERT_EQ(effect.Play(0.0f), 1);
  StderrCapture capture;

  // The next decode is the pass's, once the first block has played (1.5 s);
  // the passes run on a thread of their own here.
  olmtest::HoldNextOvRead();
  std::thread passes([&] { system.Advance(3000); });
  const bool refilling = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  std::future<bool> calls = std::async(std::launch::async, [&] {
    float place[3] = {1.0f, 0.0f, -1.0f};
    return effect.IsState() == olmsound::SOURCE_PLAYING && effect.SetVolume(0.5f) == 1 &&
           effect.SetPosition(place) == 1 && effect.Stop(0.0f) == 1 && effect.Play(0.0f) == 1;
  });
  const bool finished = FinishesDuring(calls);
  olmtest::ReleaseHeldOvRead();
  passes.join();
  ASSERT_TRUE(refilling) << "no refill decoded";
  ASSERT_TRUE(finished) << "another sound's call waited for a refill's decode";
  EXPECT_TRUE(calls.get());
  EXPECT_TRUE(system.AdvanceUntil(
      [&] {
        const PoolView view = View(music);
        return view.State == AL_PLAYING && view.Queued == 3;
      },
      2000))
      << "the refill did not complete";
  EXPECT_EQ(music.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// Keeps the one start worker at another stream's start, held in its first
// decode, so that a start queued meanwhile waits to begin while the test
// calls on its sound.
class StartsHeld {
 public:
  StartsHeld(olmtest::TestSystem& system, Sound& decoy) : Decoy(decoy) {
    system.LimitStartWorkers(1);
    olmtest::HoldNextOvRead();
    Held = Decoy.Play(0.0f) == 1 && olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  }
  ~StartsHeld() {
    olmtest::ReleaseHeldOvRead();
    Decoy.WaitForStart();
    Decoy.Stop(0.0f);
  }
  StartsHeld(const StartsHeld&) = delete;
  StartsHeld& operator=(const StartsHeld&) = delete;
  explicit operator bool() const { return Held; }

 private:
  Sound& Decoy;
  bool Held = false;
};

// A stream whose start is held in its open or first decode (a slow disk)
// holds up no other stream's start: that one plays meanwhile, and the held
// one starts as ever once its decode goes on.
TEST_F(StreamPlayback, AStartHeldInItsDecodeHoldsUpNoOtherStart) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a start beside a held one");
  ASSERT_TRUE(olmtest::WriteOgg(File("slow.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  ASSERT_TRUE(olmtest::WriteOgg(File("other.ogg"), MonoTone(3.0)));
  Sound slow;
  Sound other;
  Load(slow, "slow.ogg");
  Load(other, "other.ogg");
  StderrCapture capture;
  olmtest::HoldNextOvRead();
  ASSERT_EQ(slow.Play(0.0f), 1);
  const bool held = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  ASSERT_EQ(other.Play(0.0f), 1);
  std::future<int> started = std::async(std::launch::async, [&] { return other.WaitForStart(); });
  const bool otherStarted = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const PoolView otherView = View(other, false);
  olmtest::ReleaseHeldOvRead();
  ASSERT_TRUE(held) << "the slow start never decoded";
  ASSERT_TRUE(otherStarted) << "a start waited for another's decode";
  EXPECT_EQ(started.get(), 1);
  EXPECT_EQ(otherView.State, AL_PLAYING);
  EXPECT_EQ(slow.WaitForStart(), 1);
  const PoolView slowView = View(slow);
  EXPECT_EQ(slowView.State, AL_PLAYING);
  EXPECT_EQ(slowView.Queued, 3);
  slow.Stop(0.0f);
  other.Stop(0.0f);
  capture.stop();
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// A playing or paused stream moved by SetPlayPosition decodes its blocks
// from the new place while game threads' calls on other sounds go on; what
// follows is the new place only, playing or paused as before.
TEST_F(StreamPlayback, OtherSoundsCallsGoOnWhileASeekDecodes) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a seek held in its decode");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 8.0)));
  ASSERT_TRUE(olmtest::WriteWav(File("effect.wav"), MonoTone(6.0)));
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    Sound music;
    Sound effect(0, 1);
    Load(music, "music.ogg");
    Load(effect, "effect.wav", 0);
    ASSERT_EQ(music.Play(0.0f), 1);
    ASSERT_EQ(music.WaitForStart(), 1);
    if (paused) {
      ASSERT_EQ(music.Pause(), 1);
    }
    ASSERT_EQ(effect.Play(0.0f), 1);
    StderrCapture capture;

    // No pass runs here, so the next decode is the seek's.
    olmtest::HoldNextOvRead();
    std::future<int> seek = std::async(std::launch::async, [&] { return music.SetPlayPosition(5.0f); });
    const bool decoding = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
    std::future<bool> calls = std::async(std::launch::async, [&] {
      float place[3] = {1.0f, 0.0f, -1.0f};
      return effect.IsState() == olmsound::SOURCE_PLAYING && effect.SetVolume(0.5f) == 1 &&
             effect.SetPosition(place) == 1 && effect.Stop(0.0f) == 1 && effect.Play(0.0f) == 1;
    });
    const bool finished = FinishesDuring(calls);
    olmtest::ReleaseHeldOvRead();
    ASSERT_TRUE(decoding) << "the seek decoded nothing";
    ASSERT_TRUE(finished) << "another sound's call waited for a seek's decode";
    EXPECT_TRUE(calls.get());
    EXPECT_EQ(seek.get(), 1);
    const PoolView view = View(music);
    EXPECT_EQ(view.State, paused ? AL_PAUSED : AL_PLAYING);
    EXPECT_EQ(view.Queued, 3);
    EXPECT_NEAR(music.GetPlayPosition(), 5.0f, 0.05f);
    EXPECT_EQ(music.IsState(), paused ? olmsound::SOURCE_PAUSED : olmsound::SOURCE_PLAYING);
    music.Stop(0.0f);
    effect.Stop(0.0f);
    capture.stop();
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

// What each call does to a stream whose start is under way: the start
// thread is held at another start across Play and the call, so this one
// waits to begin until both are done.
struct CallDuringStart {
  const char* Name;
  int (*Call)(Sound& sound);
  ESource_State During;  // IsState right after the call
  ALint After;           // the source once the start is over; 0: no voice
  int Notices;           // end notices run by then
};

TEST_F(StreamPlayback, CallsDuringAStreamsStartActOnTheStartAsOnAPlayingStream) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "calls during a stream's start");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  const CallDuringStart cases[] = {
      {"nothing", [](Sound&) { return 1; }, olmsound::SOURCE_PLAYING, AL_PLAYING, 0},
      {"Stop(0)", [](Sound& s) { return s.Stop(0.0f); }, olmsound::SOURCE_STOPPED, 0, 1},
      {"Stop(2)", [](Sound& s) { return s.Stop(2.0f); }, olmsound::SOURCE_STOPPED, 0, 1},
      {"Pause", [](Sound& s) { return s.Pause(); }, olmsound::SOURCE_PAUSED, AL_PAUSED, 0},
      {"Pause, Play", [](Sound& s) { return s.Pause() + s.Play(0.0f) - 1; }, olmsound::SOURCE_PLAYING, AL_PLAYING, 0},
      {"PlayLoop", [](Sound& s) { return s.PlayLoop(5, 0.0f); }, olmsound::SOURCE_PLAYING, AL_PLAYING, 0},
      {"SetPlayPosition(3)", [](Sound& s) { return s.SetPlayPosition(3.0f); }, olmsound::SOURCE_PLAYING, AL_PLAYING, 0},
      {"Release", [](Sound& s) { return s.Release(); }, olmsound::SOURCE_NOT_LOADED, 0, 0},
  };
  for (const CallDuringStart& c : cases) {
    SCOPED_TRACE(c.Name);
    Sound sound;
    Load(sound, "music.ogg");
    std::atomic<int> notices{0};
    sound.SetOnEnd([](CSound*, void* user) { ++*static_cast<std::atomic<int>*>(user); }, &notices);
    Sound decoy;
    Load(decoy, "music.ogg");
    StderrCapture capture;
    {
      const StartsHeld held(system, decoy);
      ASSERT_TRUE(held);
      ASSERT_EQ(sound.Play(0.0f), 1);
      EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
      EXPECT_EQ(c.Call(sound), 1);
      EXPECT_EQ(sound.IsState(), c.During);
      EXPECT_EQ(View(sound).Queued, 0) << "the start began under the caller";
    }
    EXPECT_EQ(sound.WaitForStart(), 1);
    const PoolView view = View(sound);
    EXPECT_EQ(view.HasRecord ? view.State : 0, c.After);
    if (c.After != 0) {
      EXPECT_EQ(view.Queued, 3);
    }
    EXPECT_EQ(sound.IsState(), c.During);
    if (std::string(c.Name) == "PlayLoop") {
      EXPECT_EQ(sound.IsLoop(), 1);
      olmtest::SourceLock lock(system);
      for (const olmsound::SSourceRecord& record : system.Sources) {
        if (record.Sound == &sound && record.Instance == 0) {
          EXPECT_EQ(record.Prioritet, 5);
        }
      }
    }
    if (std::string(c.Name) == "SetPlayPosition(3)") {
      EXPECT_NEAR(sound.GetPlayPosition(), 3.0f, 0.3f);
    }
    if (c.Notices > 0) {
      EXPECT_TRUE(system.AdvanceUntil([&] { return notices.load() == c.Notices; }, 2000))
          << "the end notice did not run";
    }
    sound.Stop(0.0f);
    capture.stop();
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

// A stream paused during its start while a freeze came is the game's pause:
// the thaw leaves it paused, and Play resumes it.
TEST_F(StreamPlayback, AStreamPausedDuringItsStartStaysPausedThroughAThaw) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a paused start through a freeze");
  ASSERT_TRUE(olmtest::WriteOgg(File("music.ogg"), olmtest::MakeMusic(2, 44100, 6.0)));
  Sound sound;
  Load(sound, "music.ogg");
  Sound decoy;
  Load(decoy, "music.ogg");
  {
    const StartsHeld held(system, decoy);
    ASSERT_TRUE(held);
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_EQ(sound.Pause(), 1);
    system.Frozen();
  }
  EXPECT_EQ(sound.WaitForStart(), 1);
  system.UnFrozen();
  EXPECT_EQ(View(sound).State, AL_PAUSED) << "the thaw resumed a stream the game paused";
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PAUSED);
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(View(sound).State, AL_PLAYING);
  sound.Stop(0.0f);
}

// A stream's start still queued or under way when its sound is destroyed,
// or when its system tears down, is let go: nothing is left to run on a
// freed sound or system (ASan's part), and nothing hangs.
TEST(StreamStartLifetime, ASoundOrSystemGoneDuringAStartLetsItGo) {
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a start outlived by its sound or system");
  const fs::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "music.ogg").string(), olmtest::MakeMusic(2, 44100, 4.0)));
  const std::wstring path = (dir / "music.ogg").wstring();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TestSystem system;
    ASSERT_EQ(system.Init(2), 1);
    {
      auto gone = std::make_unique<CSound>();
      ASSERT_EQ(system.LoadSound(path.c_str(), gone.get(), 1, 0), 1);
      ASSERT_EQ(gone->Play(0.0f), 1);
      // Some rounds let the start reach its decode or its wait first.
      if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    }
    CSound kept;
    ASSERT_EQ(system.LoadSound(path.c_str(), &kept, 1, 0), 1);
    ASSERT_EQ(kept.PlayLoop(0.0f), 1);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    EXPECT_EQ(system.Release(), 1);
    EXPECT_EQ(system.Release(), 1);
    EXPECT_EQ(system.InitDone, 0);
    EXPECT_EQ(kept.IsState(), olmsound::SOURCE_NOT_LOADED);
    EXPECT_EQ(kept.WaitForStart(), 1);
  }
}

// Another sound asking for a voice while a stream starts must not get the
// starting stream's: neither by taking it over on a full device (the stream
// being the least important), nor by reusing it as stopped (a stream that
// played to its end keeps its stopped source for the next play).
struct VoiceDuringStart {
  const char* Name;
  int DeviceSources;       // 0: the device's own limit
  bool StreamEndedBefore;  // its record holds a stopped source
  bool WholeLosesItsVoice;
};

class StreamStartVoice : public ::testing::TestWithParam<VoiceDuringStart> {};

TEST_P(StreamStartVoice, AnotherSoundsPlayDoesNotTakeTheStartingStreamsSource) {
  const VoiceDuringStart& c = GetParam();
  olmtest::Watchdog watchdog(std::chrono::seconds(90), "a stream's held start");
  if (c.DeviceSources > 0) olmtest::WriteAlsoftConf(c.DeviceSources);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const fs::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "tone.ogg").string(), MonoTone(c.StreamEndedBefore ? 0.3 : 6.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "whole.wav").string(), MonoTone(6.0)));
  Sound stream;
  CSound whole;
  CSound important;
  ASSERT_EQ(system.LoadSound((dir / "tone.ogg").wstring().c_str(), &stream, 1, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "whole.wav").wstring().c_str(), &whole, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "whole.wav").wstring().c_str(), &important, 0, 0), 1);
  ASSERT_EQ(whole.Play(20000, 0.0f), 1);
  if (c.StreamEndedBefore) {
    ASSERT_EQ(stream.Play(30000, 0.0f), 1);
    ASSERT_EQ(stream.WaitForStart(), 1);
    ASSERT_TRUE(WaitFor([&] { return stream.IsState() == olmsound::SOURCE_STOPPED; }, 5.0)) << "it did not end";
  }
  unsigned int streamSource = 0;
  {
    HeldStart start(stream, 30000);
    ASSERT_TRUE(start.Entered()) << "the start never decoded";
    // Limited, since a start that held the source lock would hold it until
    // released.
    const bool locked = system.LockSource(2000) == 1;
    if (locked) {
      EXPECT_EQ(system.GetSource(&stream, streamSource), 1);
      system.UnlockSource();
    }
    EXPECT_TRUE(locked) << "the start holds the source lock";
    std::future<bool> play = std::async(std::launch::async, [&] { return important.Play(100, 0.0f) == 1; });
    const bool finished = FinishesDuring(play);
    EXPECT_EQ(start.Release(), 1);
    EXPECT_EQ(stream.WaitForStart(), 1);
    ASSERT_TRUE(finished) << "the other play waited for the start";
    EXPECT_TRUE(play.get());
  }
  olmtest::SourceLock lock(system);
  unsigned int source = 0;
  EXPECT_EQ(system.GetSource(&stream, source), 1);
  EXPECT_EQ(source, streamSource) << "the stream's source was taken";
  EXPECT_EQ(olmtest::SourceI(source, AL_SOURCE_STATE), AL_PLAYING);
  EXPECT_EQ(olmtest::SourceI(source, AL_BUFFERS_QUEUED), c.StreamEndedBefore ? 1 : 3);
  EXPECT_EQ(system.GetSourceState(&important), olmsound::SOURCE_PLAYING);
  EXPECT_EQ(system.GetSourceState(&whole), c.WholeLosesItsVoice ? olmsound::SOURCE_NONE : olmsound::SOURCE_PLAYING);
}

INSTANTIATE_TEST_SUITE_P(Pool, StreamStartVoice,
                         ::testing::Values(VoiceDuringStart{"FullDevice", 2, false, true},
                                           VoiceDuringStart{"StoppedSource", 0, true, false}),
                         [](const ::testing::TestParamInfo<VoiceDuringStart>& p) { return p.param.Name; });
