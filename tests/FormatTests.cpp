// The formats decoded through libsndfile (FLAC, Ogg Opus, MP3 and the WAV
// encodings ALUT refuses), heard on the recording of the rig's sink: each at
// its pitch, on its side and for its length, whole and streamed, from a file
// and from memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Encoders.h"
#include "Recorder.h"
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

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

// Says whether the sound was bound to a stream.
class Sound : public CSound {
 public:
  bool Streamed() const { return BufferStream != nullptr; }
};

bool IsWav(Encoding encoding) { return std::string(olmtest::ExtensionOf(encoding)) == ".wav"; }

using Param = std::tuple<Encoding, int>;

class Formats : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { ASSERT_EQ(System.Init(2), 1); }
  void TearDown() override { System.Release(); }

  // Plays sound once and checks what the sink heard.
  void ExpectHeard(CSound& sound, int channels) {
    olmtest::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    ASSERT_EQ(sound.Play(0.0f), 1);
    SleepMs(static_cast<int>(kToneSeconds * 1000) + 500);
    const Recording recording = recorder.stop();
    const Channel side = channels == 1 ? Channel::Left : Channel::Right;
    const std::vector<double> levels = olmtest::LevelsDb(recording, side, kWindowMs);
    double from = -1.0, to = -1.0;
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i] <= kHeardDb) continue;
      if (from < 0.0) from = static_cast<double>(i) * kWindowMs / 1000.0;
      to = static_cast<double>(i + 1) * kWindowMs / 1000.0;
    }
    ASSERT_GE(from, 0.0) << "nothing was heard";
    EXPECT_NEAR(to - from, kToneSeconds, 0.06);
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

  olmtest::TestSystem System;
};

}  // namespace

TEST_P(Formats, EachRateIsHeardAtItsPitchOnItsSideForItsLength) {
  const auto [encoding, channels] = GetParam();
  if (!olmtest::Holds(encoding, channels)) GTEST_SKIP() << "the format holds one or two channels";
  for (const int rate : {22050, 44100, 48000}) {
    const fs::path path = olmtest::TestDataDir() / ("tone" + std::to_string(rate) + olmtest::ExtensionOf(encoding));
    ASSERT_TRUE(olmtest::WriteEncoded(path.string(), OneSidedTone(channels, rate), encoding)) << path;
    const auto bytes = olmtest::ReadBytes(path.string());
    ASSERT_TRUE(bytes);
    std::vector<Source> sources = {Source::kFile};
    // A WAV is decoded whole even when a stream is asked for.
    if (!IsWav(encoding)) sources.push_back(Source::kFileStreamed);
    if (rate == 44100) sources.insert(sources.end(), {Source::kMemory, Source::kMemoryStreamed});
    for (const Source source : sources) {
      SCOPED_TRACE(std::to_string(rate) + " Hz " + NameOf(source));
      Sound sound;
      StderrCapture capture;
      const int stream = source == Source::kFileStreamed || source == Source::kMemoryStreamed ? 1 : 0;
      if (source == Source::kFile || source == Source::kFileStreamed) {
        ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, stream, 0), 1) << capture.text();
      } else {
        ASSERT_EQ(System.LoadSoundFromMemory(path.filename().string().c_str(), bytes->data(), bytes->size(), &sound, stream),
                  1)
            << capture.text();
      }
      EXPECT_EQ(sound.Streamed(), stream == 1 && !IsWav(encoding));
      ExpectHeard(sound, channels);
      sound.Release();
      EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Formats,
                         ::testing::Combine(::testing::Values(Encoding::kFlac, Encoding::kOpus, Encoding::kMp3, Encoding::kWav24,
                                                              Encoding::kWav32, Encoding::kWavFloat, Encoding::kWavImaAdpcm),
                                            ::testing::Values(1, 2, 6)),
                         [](const ::testing::TestParamInfo<Param>& param) {
                           return std::string(olmtest::NameOf(std::get<0>(param.param))) + "_" +
                                  std::to_string(std::get<1>(param.param)) + "ch";
                         });
