// The formats decoded through libsndfile (FLAC, Ogg Opus, MP3 and the WAV
// encodings ALUT refuses), heard on the loopback device's mix: each at its
// pitch, on its side and for its length, whole and streamed, from a file and
// from memory.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Encoders.h"
#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"

namespace fs = std::filesystem;
using olmsound::CSound;
using olmtest::Channel;
using olmtest::Encoding;
using olmtest::Recording;
using olmtest::ReportTexts;
using olmtest::StderrCapture;

namespace {

constexpr double kToneSeconds = 0.4;
constexpr double kFrequency = 440.0;
constexpr double kHeardDb = -40.0;
constexpr double kWindowMs = 10.0;

// A half-scale tone on one channel only: the right one of a stereo or 5.1
// file (whose order differs between WAV and Vorbis/Opus, so a wrong order
// moves it to the centre), the only one of a mono file.
olmtest::Samples OneSidedTone(int channels, int rate) {
  olmtest::Samples samples;
  samples.channels = channels;
  samples.rate = rate;
  const auto frames = static_cast<size_t>(kToneSeconds * rate);
  samples.data.assign(frames * static_cast<size_t>(channels), 0.0f);
  const size_t loud = channels == 1 ? 0 : 1;
  for (size_t n = 0; n < frames; ++n) {
    samples.data[n * static_cast<size_t>(channels) + loud] =
        static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * kFrequency * static_cast<double>(n) / rate));
  }
  return samples;
}

// How a case binds its sound.
enum class Source { kFile, kFileStreamed, kMemory, kMemoryStreamed };

const char* NameOf(Source source) {
  switch (source) {
    case Source::kFile:
      return "whole";
    case Source::kFileStreamed:
      return "streamed";
    case Source::kMemory:
      return "whole from memory";
    case Source::kMemoryStreamed:
      return "streamed from memory";
  }
  return "";
}

// Says what the sound was bound to.
class Sound : public CSound {
 public:
  bool Streamed() const { return BufferStream != nullptr; }
  int Buffer() const { return BufferIndex; }
};

// A stream whose buffers go with it.
struct Stream : olmsound::CSoundBufferStream {
  ~Stream() { DeleteBuffers(); }
};

bool IsWav(Encoding encoding) { return std::string(olmtest::ExtensionOf(encoding)) == ".wav"; }

// Plays sound once and checks what the mix holds: the tone at its pitch
// for its length, on its side (an MP3 may begin with its encoder's delay).
void ExpectHeardOnce(olmtest::LoopbackSystem& system, CSound& sound, int channels = 1) {
  ASSERT_EQ(sound.Play(0.0f), 1);
  const Recording recording = system.Advance(static_cast<int>(kToneSeconds * 1000) + 200);
  const Channel side = channels == 1 ? Channel::Left : Channel::Right;
  const std::vector<double> levels = olmtest::LevelsDb(recording, side, kWindowMs);
  double from = -1.0, to = -1.0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] <= kHeardDb) continue;
    if (from < 0.0) from = static_cast<double>(i) * kWindowMs / 1000.0;
    to = static_cast<double>(i + 1) * kWindowMs / 1000.0;
  }
  ASSERT_GE(from, 0.0) << "nothing was heard";
  EXPECT_NEAR(to - from, kToneSeconds, 0.02);
  // A half-scale sine measures -9 dBFS on its own side, -13.5 on each side
  // when OpenAL pans it from mono: no format is louder or softer for its
  // encoding.
  if (channels <= 2) {
    EXPECT_NEAR(olmtest::RmsDb(recording, side, from + 0.05, to - 0.05), channels == 1 ? -13.5 : -9.0, 2.0);
  }
  if (channels > 1) {
    EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, from + 0.05, to - 0.05),
              olmtest::RmsDb(recording, Channel::Right, from + 0.05, to - 0.05) - 10.0)
        << "the right channel was heard on the left";
  }
  // Pitch from the rising crossings through a band around zero, so the
  // quantisation noise of ADPCM and the lossy codecs adds none.
  const auto first = static_cast<size_t>((from + 0.05) * Recording::kRate);
  const auto last = static_cast<size_t>((to - 0.05) * Recording::kRate);
  constexpr int kBand = 1000;
  int crossings = 0;
  bool below = false;
  for (size_t n = first; n < last; ++n) {
    const int v = recording.sample(n, side);
    if (v < -kBand) below = true;
    if (below && v > kBand) {
      ++crossings;
      below = false;
    }
  }
  EXPECT_NEAR(crossings / (static_cast<double>(last - first) / Recording::kRate), kFrequency, 15.0);
}

using Param = std::tuple<Encoding, int>;

class Formats : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { ASSERT_EQ(System.Init(2), 1); }
  void TearDown() override { System.Release(); }

  olmtest::LoopbackSystem System;
};

}  // namespace

TEST_P(Formats, EachRateIsHeardAtItsPitchOnItsSideForItsLength) {
  const auto [encoding, channels] = GetParam();
  for (const int rate : {22050, 44100, 48000}) {
    const fs::path path = olmtest::TestDataDir() / ("tone" + std::to_string(rate) + olmtest::ExtensionOf(encoding));
    ASSERT_TRUE(olmtest::WriteEncoded(path.string(), OneSidedTone(channels, rate), encoding)) << path;
    const auto bytes = olmtest::ReadBytes(path.string());
    ASSERT_TRUE(bytes);
    for (const Source source : {Source::kFile, Source::kFileStreamed, Source::kMemory, Source::kMemoryStreamed}) {
      // A WAV is decoded whole even when a stream is asked for; memory is
      // tried at one rate.
      const bool fromMemory = source == Source::kMemory || source == Source::kMemoryStreamed;
      if ((source == Source::kFileStreamed && IsWav(encoding)) || (fromMemory && rate != 44100)) continue;
      SCOPED_TRACE(std::to_string(rate) + " Hz " + NameOf(source));
      Sound sound;
      StderrCapture capture;
      const int stream = source == Source::kFileStreamed || source == Source::kMemoryStreamed ? 1 : 0;
      if (!fromMemory) {
        ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, stream, 0), 1) << capture.text();
      } else {
        ASSERT_EQ(System.LoadSoundFromMemory(path.filename().string().c_str(), bytes->data(), bytes->size(), &sound, stream),
                  1)
            << capture.text();
      }
      EXPECT_EQ(sound.Streamed(), stream == 1 && !IsWav(encoding));
      ExpectHeardOnce(System, sound, channels);
      sound.Release();
      EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    }
  }
}

// Every encoding in mono, stereo and 5.1, where it holds that many.
std::vector<Param> FormatCases() {
  std::vector<Param> cases;
  for (const Encoding encoding : {Encoding::kFlac, Encoding::kOpus, Encoding::kMp3, Encoding::kWav24, Encoding::kWav32,
                                  Encoding::kWavFloat, Encoding::kWavImaAdpcm}) {
    for (const int channels : {1, 2, 6}) {
      if (olmtest::Holds(encoding, channels)) cases.emplace_back(encoding, channels);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, Formats, ::testing::ValuesIn(FormatCases()), [](const ::testing::TestParamInfo<Param>& param) {
  return std::string(olmtest::NameOf(std::get<0>(param.param))) + "_" + std::to_string(std::get<1>(param.param)) + "ch";
});

class FormatPlayback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(System.Init(2), 1); }
  void TearDown() override { System.Release(); }
  olmtest::LoopbackSystem System;
};

// The rewind happens in the refill that read the end, so the seam of a
// streamed FLAC is as inaudible as an Ogg's.
TEST_F(FormatPlayback, AStreamedFlacLoopsWithoutAGap) {
  const fs::path path = olmtest::TestDataDir() / "loop.flac";
  olmtest::Samples tone = OneSidedTone(2, 44100);
  for (size_t n = 0; n < tone.data.size(); n += 2) tone.data[n] = tone.data[n + 1];
  ASSERT_TRUE(olmtest::WriteEncoded(path.string(), tone, Encoding::kFlac));
  Sound sound;
  ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, 1, 0), 1);
  StderrCapture capture;
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  const Recording recording = System.Advance(3000);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  sound.Release();

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, kHeardDb);
  ASSERT_TRUE(onset);
  EXPECT_LE(*onset, kWindowMs / 1000.0);
  EXPECT_LT(olmtest::LongestSilence(recording, Channel::Left, -50.0, *onset + 0.02, 3.0), 0.005)
      << "a gap at a rewind";
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, kWindowMs);
  double heard = 0.0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (static_cast<double>(i) * kWindowMs / 1000.0 >= *onset && levels[i] > kHeardDb) heard += kWindowMs / 1000.0;
  }
  EXPECT_GT(heard, 2.98);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// A name is the registry's key for memory: a second load of it shares the
// first buffer without reading its bytes again (here overwritten), a file
// of the same name is another buffer, and the buffer lives until its last
// sound goes.
TEST_F(FormatPlayback, SoundsFromMemoryOfTheSameNameShareOneBuffer) {
  const fs::path path = olmtest::TestDataDir() / "shot.flac";
  ASSERT_TRUE(olmtest::WriteEncoded(path.string(), OneSidedTone(1, 44100), Encoding::kFlac));
  auto bytes = olmtest::ReadBytes(path.string());
  ASSERT_TRUE(bytes);
  StderrCapture capture;
  Sound first, second, fromFile;
  ASSERT_EQ(System.LoadSoundFromMemory(L"shot.flac", bytes->data(), bytes->size(), &first, 0), 1);
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  ASSERT_EQ(System.LoadSoundFromMemory("shot.flac", bytes->data(), bytes->size(), &second, 0), 1);
  EXPECT_EQ(second.Buffer(), first.Buffer());
  ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &fromFile, 0, 0), 1);
  EXPECT_NE(fromFile.Buffer(), first.Buffer());
  fromFile.Release();

  first.Release();
  EXPECT_EQ(System.UsedBufferIDs, std::vector<int>{second.Buffer()});
  ExpectHeardOnce(System, second);
  second.Release();
  EXPECT_TRUE(System.UsedBufferIDs.empty());
  // The zeroed bytes are now what the name holds: no FLAC at all.
  Sound third;
  EXPECT_EQ(System.LoadSoundFromMemory(L"shot.flac", bytes->data(), bytes->size(), &third, 0), 0);
  EXPECT_EQ(ReportTexts(capture.text()),
            (std::vector<std::string>{"File shot.flac. Damaged or not FLAC data.", "Load file shot.flac", "No add sound buffer.",
                                      "Add sound buffer."}));
}

// Seek, position and length in frames, the same through either decoder.
TEST_F(FormatPlayback, StreamsSeekAndTellTheirPositionAndLengthInFrames) {
  struct Case {
    const char* Name;
    bool Vorbis;
    Encoding Codec;
  };
  for (const Case c : {Case{"tone.ogg", true, Encoding::kFlac}, Case{"tone.flac", false, Encoding::kFlac},
                       Case{"tone.opus", false, Encoding::kOpus}, Case{"tone.mp3", false, Encoding::kMp3}}) {
    SCOPED_TRACE(c.Name);
    const fs::path path = olmtest::TestDataDir() / c.Name;
    const olmtest::Samples tone = OneSidedTone(2, 48000);
    ASSERT_TRUE(c.Vorbis ? olmtest::WriteOgg(path.string(), tone) : olmtest::WriteEncoded(path.string(), tone, c.Codec));
    Stream stream;
    ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
    EXPECT_EQ(stream.LengthFrames(), -1) << "not open yet";
    EXPECT_EQ(stream.Rate(), 0);
    ASSERT_EQ(stream.SeekFrame(4800), 1);
    EXPECT_EQ(stream.Rate(), 48000);
    EXPECT_EQ(stream.Channels(), 2);
    // Lossy encoders pad a little; the length is the tone's, near enough.
    EXPECT_NEAR(static_cast<double>(stream.LengthFrames()), static_cast<double>(tone.Frames()), 0.01 * 48000);
    EXPECT_EQ(stream.TellFrame(), 4800);
    unsigned int buffer = 0;
    ASSERT_EQ(stream.ReadFreeBlock(buffer), olmsound::RET_READB_OK);
    EXPECT_EQ(stream.TellFrame(), stream.LengthFrames()) << "the rest fits in one block";
    EXPECT_EQ(stream.SeekFrame(stream.LengthFrames() + 1), 0);
    EXPECT_EQ(stream.SeekFrame(-1), 0);
    ASSERT_EQ(stream.SeekFrame(0), 1);
    EXPECT_EQ(stream.TellFrame(), 0);
  }
}

// From memory only libsndfile's formats load: an Ogg Vorbis or an unknown
// name is refused with its report, whole or streamed.
TEST_F(FormatPlayback, MemoryLoadsOfOtherFormatsAreRefusedWithTheirReports) {
  const fs::path path = olmtest::TestDataDir() / "tone.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), OneSidedTone(1, 44100)));
  const auto bytes = olmtest::ReadBytes(path.string());
  ASSERT_TRUE(bytes);
  using Texts = std::vector<std::string>;
  struct Case {
    const char* Name;
    int Stream;
    Texts Reports;
  };
  const Case cases[] = {
      {"tone.ogg", 0,
       {"Unsupported sound format tone.ogg. Ogg Vorbis loads from files only.", "Load file tone.ogg", "No add sound buffer.",
        "Add sound buffer."}},
      {"tone.ogg", 1,
       {"Unsupported sound format tone.ogg. Ogg Vorbis loads from files only.", "No load sound file tone.ogg."}},
      {"tone.aiff", 0, {"Unsupported sound format tone.aiff.", "Load file tone.aiff", "No add sound buffer.", "Add sound buffer."}},
      {"tone.aiff", 1, {"Unsupported sound format tone.aiff.", "No load sound file tone.aiff."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + (c.Stream != 0 ? " streamed" : " whole"));
    Sound sound;
    StderrCapture capture;
    EXPECT_EQ(System.LoadSoundFromMemory(c.Name, bytes->data(), bytes->size(), &sound, c.Stream), 0);
    EXPECT_EQ(ReportTexts(capture.text()), c.Reports);
    EXPECT_EQ(sound.IsInit(), 0);
  }
}
