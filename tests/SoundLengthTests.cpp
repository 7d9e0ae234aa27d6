// Sounds whose files do not say their length, or say it wrong: an Opus with
// bytes after its last page, cut inside one, or whose last page counts far
// more samples than it holds; a FLAC whose STREAMINFO counts 0 samples
// (unknown, which the format allows), 1, half of them, or more than the cut
// file holds; a variable bit rate MP3 with no Xing frame, two MP3s joined
// end to end; a FLAC that ends after its header. Each plays what the file
// holds, whole or streamed, its length is the audio's, and a seek past that
// end is refused while the stream plays on.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Encoders.h"
#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "Watchdog.h"

namespace fs = std::filesystem;
using olmsound::CSound;
using olmtest::Channel;
using olmtest::Encoding;
using olmtest::Recording;
using olmtest::ReportTexts;
using olmtest::StderrCapture;

namespace {

constexpr double kSeconds = 1.2;
constexpr double kHeardDb = -40.0;

olmtest::Samples Tone(double seconds, double frequency, int rate) {
  olmtest::Tone tone = olmtest::MonoTone(seconds, frequency);
  tone.rate = rate;
  return olmtest::MakeTone(tone);
}

std::optional<std::vector<uint8_t>> Encode(const fs::path& path, const olmtest::Samples& samples, Encoding encoding) {
  if (!olmtest::WriteEncoded(path.string(), samples, encoding)) return std::nullopt;
  return olmtest::ReadBytes(path.string());
}

bool Append(std::vector<uint8_t>& bytes, size_t count, uint8_t value) {
  bytes.insert(bytes.end(), count, value);
  return true;
}

// STREAMINFO's 36-bit sample count: the low four bits of byte 21 and bytes
// 22 to 25 of the file.
void SetFlacSamples(std::vector<uint8_t>& bytes, uint64_t samples) {
  bytes[21] = static_cast<uint8_t>((bytes[21] & 0xF0) | ((samples >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<uint8_t>(samples >> (24 - 8 * i));
}

// Where a FLAC's first audio frame begins: after its last metadata block.
size_t FlacAudioStart(const std::vector<uint8_t>& bytes) {
  size_t at = 4;
  while (at + 4 <= bytes.size()) {
    const bool last = (bytes[at] & 0x80) != 0;
    at += 4 + (static_cast<size_t>(bytes[at + 1]) << 16 | static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
    if (last) break;
  }
  return at;
}

// A fixture and what its file really holds.
struct Fixture {
  const char* Name;
  const char* File;
  // Writes the file; false when a tool fails.
  std::function<bool(const fs::path&)> Write;
  // The audio's length, and how far the decoded length may stray from it
  // (the lossy encoders pad their last frame).
  double Seconds;
  double Tolerance;
};

bool OpusWithATail(const fs::path& path) {
  auto bytes = Encode(path, Tone(kSeconds, 440.0, 48000), Encoding::kOpus);
  return bytes && Append(*bytes, 4000, 0) && olmtest::WriteBytes(path.string(), *bytes);
}

// Cut inside a page two thirds in, then bytes that are no page.
bool OpusCutInAPage(const fs::path& path) {
  auto bytes = Encode(path, Tone(3 * kSeconds / 2, 440.0, 48000), Encoding::kOpus);
  if (!bytes) return false;
  bytes->resize(bytes->size() * 2 / 3 + 17);
  return Append(*bytes, 3000, 0x5A) && olmtest::WriteBytes(path.string(), *bytes);
}

// Its last page counts a day of samples.
bool OpusClaimingADay(const fs::path& path) {
  auto bytes = Encode(path, Tone(kSeconds, 440.0, 48000), Encoding::kOpus);
  return bytes && olmtest::SetLastOggGranule(*bytes, int64_t{48000} * 86400) && olmtest::WriteBytes(path.string(), *bytes);
}

template <uint64_t kClaimed>
bool FlacClaiming(const fs::path& path) {
  auto bytes = Encode(path, Tone(kSeconds, 440.0, 44100), Encoding::kFlac);
  if (!bytes || bytes->size() < 42) return false;
  SetFlacSamples(*bytes, kClaimed);
  return olmtest::WriteBytes(path.string(), *bytes);
}

// Its STREAMINFO counts every sample, but the file ends two thirds into
// its frames.
bool FlacCutInItsFrames(const fs::path& path) {
  auto bytes = Encode(path, Tone(3 * kSeconds / 2, 440.0, 44100), Encoding::kFlac);
  if (!bytes) return false;
  const size_t audio = FlacAudioStart(*bytes);
  bytes->resize(audio + (bytes->size() - audio) * 2 / 3);
  return olmtest::WriteBytes(path.string(), *bytes);
}

bool UntaggedVbrMp3(const fs::path& path) {
  // A sweep, so that the first frame's bit rate is far from the average.
  olmtest::Samples sweep = Tone(kSeconds, 440.0, 44100);
  for (size_t n = 0; n < sweep.data.size(); ++n) {
    const double t = static_cast<double>(n) / 44100.0;
    sweep.data[n] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * (200.0 * t + 2000.0 * t * t)));
  }
  return olmtest::WriteEncoded(path.string(), sweep, Encoding::kMp3VbrUntagged);
}

// Two MP3s one after the other, as cat joins them: the first one's Info
// frame counts its own frames only.
bool JoinedMp3s(const fs::path& path) {
  const fs::path second = path.string() + ".second.mp3";
  auto bytes = Encode(path, Tone(kSeconds / 2, 440.0, 44100), Encoding::kMp3);
  const auto tail = Encode(second, Tone(kSeconds / 2, 880.0, 44100), Encoding::kMp3);
  fs::remove(second);
  if (!bytes || !tail) return false;
  bytes->insert(bytes->end(), tail->begin(), tail->end());
  return olmtest::WriteBytes(path.string(), *bytes);
}

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.Name; }

const Fixture kFixtures[] = {
    {"OpusWithBytesAfterItsLastPage", "tail.opus", OpusWithATail, kSeconds, 0.002},
    // Two thirds of the bytes hold about two thirds of the audio.
    {"OpusCutInAPage", "cut.opus", OpusCutInAPage, kSeconds, 0.25},
    // Its last page no longer says where the encoder's padding begins, so
    // the padding of the last packet plays too.
    {"OpusClaimingADay", "day.opus", OpusClaimingADay, kSeconds, 0.02},
    {"FlacCountingNoSamples", "zero.flac", FlacClaiming<0>, kSeconds, 0.0001},
    {"FlacCountingOneSample", "one.flac", FlacClaiming<1>, kSeconds, 0.0001},
    // Half the samples: fewer bytes than that many take uncompressed, so
    // nothing but the decode tells.
    {"FlacCountingHalfItsSamples", "half.flac", FlacClaiming<26460>, kSeconds, 0.0001},
    {"FlacCutInItsFrames", "cut.flac", FlacCutInItsFrames, kSeconds, 0.25},
    {"VbrMp3WithNoXingFrame", "vbr.mp3", UntaggedVbrMp3, kSeconds, 0.06},
    {"TwoMp3sJoined", "joined.mp3", JoinedMp3s, kSeconds, 0.1},
};

class SoundLength : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    ASSERT_EQ(System.Init(2), 1);
    Path = olmtest::TestDataDir() / GetParam().File;
    ASSERT_TRUE(GetParam().Write(Path)) << Path;
  }
  void TearDown() override { System.Release(); }

  olmtest::LoopbackSystem System;
  fs::path Path;
};

// Seconds between the first and the last 10 ms window heard.
double HeardSeconds(const Recording& recording) {
  const std::vector<double> levels = olmtest::LevelsDb(recording, Channel::Left, 10.0);
  double from = -1.0, to = -1.0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] <= kHeardDb) continue;
    if (from < 0.0) from = static_cast<double>(i) * 0.01;
    to = static_cast<double>(i + 1) * 0.01;
  }
  return from < 0.0 ? 0.0 : to - from;
}

// Whole and streamed, the length is the audio's, the same both ways, and
// the whole of it is heard.
TEST_P(SoundLength, TheWholeFileIsHeardForTheLengthItHoldsWholeOrStreamed) {
  const Fixture& fixture = GetParam();
  olmtest::Watchdog watchdog(std::chrono::seconds(60), fixture.Name);
  std::optional<float> wholeLength;
  for (const int stream : {0, 1}) {
    SCOPED_TRACE(stream != 0 ? "streamed" : "whole");
    CSound sound;
    StderrCapture capture;
    ASSERT_EQ(System.LoadSound(Path.wstring().c_str(), &sound, stream, 0), 1) << capture.text();
    const float length = sound.GetLength();
    EXPECT_NEAR(length, fixture.Seconds, fixture.Tolerance);
    if (wholeLength) {
      EXPECT_NEAR(length, *wholeLength, 0.001);
    }
    wholeLength = length;
    const double start = System.NowSeconds();
    ASSERT_EQ(sound.Play(0.0f), 1);
    System.AdvanceUntil([&] { return sound.IsState() == olmsound::SOURCE_STOPPED; },
                        static_cast<int>((length + 5.0f) * 1000.0f));
    const Recording recording = System.HeardFrom(start);
    EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED);
    // A window either side for where the tone starts and ends in them.
    EXPECT_NEAR(HeardSeconds(recording), length, 0.03);
    sound.Release();
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

// A seek far past the end is refused at once, before the length is asked
// for (libsndfile's seek to such a place in an Opus of unknown length never
// returned, holding the update and source locks); the seek the length
// allows lands, one just past it is refused with its report, and none stops
// the stream; before its first play as well.
TEST_P(SoundLength, ASeekPastTheRealEndIsRefusedWhileTheStreamPlaysOn) {
  const Fixture& fixture = GetParam();
  olmtest::Watchdog watchdog(std::chrono::seconds(60), fixture.Name);
  CSound sound;
  ASSERT_EQ(System.LoadSound(Path.wstring().c_str(), &sound, 1, 0), 1);
  const std::string name = Path.string();
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  ASSERT_EQ(sound.WaitForStart(), 1);
  StderrCapture capture;
  const auto refused = [&](float past) {
    SCOPED_TRACE(past);
    EXPECT_EQ(sound.SetPlayPosition(past), 0);
    EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  };
  for (const float past : {1.0e9f, 1.0e6f}) refused(past);
  const float length = sound.GetLength();
  ASSERT_NEAR(length, fixture.Seconds, fixture.Tolerance);
  ASSERT_EQ(sound.SetPlayPosition(length - 0.3f), 1);
  EXPECT_GT(sound.GetPlayPosition(), length - 0.35f);
  for (const float past : {length + 0.05f, length + 1.0f}) refused(past);
  ASSERT_EQ(sound.SetPlayPosition(0.1f), 1);
  EXPECT_LT(sound.GetPlayPosition(), 0.5f);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  const std::vector<std::string> reports = ReportTexts(capture.text());
  ASSERT_EQ(reports.size(), 4u) << capture.text();
  for (const std::string& report : reports) {
    EXPECT_EQ(report.rfind("Play position ", 0), 0u) << report;
    EXPECT_NE(report.find(" past the end ("), std::string::npos) << report;
    EXPECT_NE(report.find("). File " + name + "."), std::string::npos) << report;
  }
  sound.Release();
  capture.stop();

  CSound stopped;
  ASSERT_EQ(System.LoadSound(Path.wstring().c_str(), &stopped, 1, 0), 1);
  StderrCapture stoppedCapture;
  EXPECT_EQ(stopped.SetPlayPosition(1000.0f), 0);
  const std::vector<std::string> stoppedReports = ReportTexts(stoppedCapture.text());
  ASSERT_EQ(stoppedReports.size(), 1u) << stoppedCapture.text();
  EXPECT_EQ(stoppedReports[0].rfind("Play position 1000.000000 past the end (", 0), 0u) << stoppedReports[0];
}

INSTANTIATE_TEST_SUITE_P(, SoundLength, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& param) { return std::string(param.param.Name); });

// A FLAC that ends after its metadata holds no sound: refused whole, and a
// stream of it fails at its start, each with the report that says so, whether
// its header counts the samples it lost or none.
TEST(SoundLengthCut, AFlacThatEndsBeforeItsSoundIsRefusedWithItsReport) {
  olmtest::TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted" : "not counted");
    const fs::path path = olmtest::TestDataDir() / (counted ? "header-counted.flac" : "header.flac");
    auto bytes = Encode(path, Tone(kSeconds, 440.0, 44100), Encoding::kFlac);
    ASSERT_TRUE(bytes);
    bytes->resize(FlacAudioStart(*bytes));
    if (!counted) SetFlacSamples(*bytes, 0);
    ASSERT_TRUE(olmtest::WriteBytes(path.string(), *bytes));
    const std::string cut = "File " + path.string() + ". The file ends before its sound data.";
    {
      CSound sound;
      StderrCapture capture;
      EXPECT_EQ(system.LoadSound(path.wstring().c_str(), &sound, 0, 0), 0);
      EXPECT_EQ(ReportTexts(capture.text()),
                (std::vector<std::string>{cut, "Load file " + path.string(), "No add sound buffer.", "Add sound buffer."}));
    }
    CSound sound;
    ASSERT_EQ(system.LoadSound(path.wstring().c_str(), &sound, 1, 0), 1);
    StderrCapture capture;
    EXPECT_EQ(sound.Play(0.0f), 1);
    EXPECT_EQ(sound.WaitForStart(), 0);
    const std::vector<std::string> reports = ReportTexts(capture.text());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], cut) << capture.text();
    EXPECT_EQ(sound.GetLength(), 0.0f);
    sound.Release();
  }
  system.Release();
}

}  // namespace
