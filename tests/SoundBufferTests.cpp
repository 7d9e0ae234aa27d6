// Whole-file sound buffers, reached as the game reaches them: LoadSound
// without streaming (or the registry's AddSoundBuffer) decodes a WAV through
// ALUT or an Ogg Vorbis file through libvorbisfile into one OpenAL buffer,
// whose format and size are read back from OpenAL. Broken files of every
// kind must give their reports and a failure, and nothing may crash.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <AL/alut.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ALInterposer.h"
#include "Encoders.h"
#include "LoopbackSystem.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "VorbisSeam.h"
#include "olmplatform/WideString.h"

namespace fs = std::filesystem;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::Tone;
using Texts = std::vector<std::string>;

namespace {

class TestSound : public olmsound::CSound {
 public:
  using CSound::BufferIndex;
};

struct BufferInfo {
  int Frequency = -1;
  int Channels = -1;
  int Bits = -1;
  int Size = -1;
  bool operator==(const BufferInfo& o) const {
    return Frequency == o.Frequency && Channels == o.Channels && Bits == o.Bits && Size == o.Size;
  }
};

std::ostream& operator<<(std::ostream& out, const BufferInfo& b) {
  return out << "{" << b.Frequency << " Hz, " << b.Channels << " ch, " << b.Bits << " bits, " << b.Size << " bytes}";
}

BufferInfo Expected(const olmtest::Pcm& pcm) {
  return {pcm.rate, pcm.channels, pcm.bits, static_cast<int>(pcm.samples.size()) * pcm.bits / 8};
}

Tone MakeTone(int channels, int rate, double seconds) {
  Tone tone;
  tone.channels = channels;
  tone.rate = rate;
  tone.seconds = seconds;
  return tone;
}

// Rewrites the granule position of the file's last page, the figure
// libvorbisfile takes the stream's length from, with a valid checksum.
bool SetLastGranule(const std::string& path, int64_t granule) {
  auto bytes = olmtest::ReadBytes(path);
  return bytes && olmtest::SetLastOggGranule(*bytes, granule) && olmtest::WriteBytes(path, *bytes);
}

// Offset of the first page after the three Vorbis header packets.
size_t AudioStart(const std::vector<uint8_t>& bytes) {
  int packets = 0;
  size_t at = 0;
  while (at + 27 <= bytes.size() && packets < 3) {
    const size_t segments = bytes[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) {
      body += bytes[at + 27 + i];
      if (bytes[at + 27 + i] < 255) ++packets;
    }
    at += 27 + segments + body;
  }
  return at;
}

// Paths cross to the library as UTF-8 turned wide, whatever the C locale.
std::wstring Wide(const fs::path& path) { return olmplatform::FromUtf8(path.string().c_str()); }

// Reports of long paths are cut to fit the record and the output line, so
// such a report is matched by its beginning.
bool Begins(const std::string& message, const std::string& report) {
  return report.size() >= 100 && message.compare(0, report.size(), report) == 0;
}

// A path below dir whose UTF-8 form is exactly `bytes` long, built of
// three-byte characters so that it stays short in wide characters.
fs::path PathOfBytes(const fs::path& dir, size_t bytes, const std::string& extension) {
  std::string path = dir.string();
  const std::string wide3 = "\xE9\x9F\xB3";  // U+97F3
  while (bytes - path.size() > 250) {
    path += "/";
    for (int i = 0; i < 80; ++i) path += wide3;
  }
  path += "/";
  path += std::string(bytes - path.size() - extension.size(), 'a') + extension;
  return fs::u8path(path);
}

class SoundBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = olmtest::TestDataDir();
    ASSERT_EQ(System.Init(2), 1);
    ASSERT_EQ(System.AddPath(Dir.wstring().c_str()), 1);
  }
  void TearDown() override { olmtest::FailOvReads(0); }

  // The OpenAL buffer the sound is bound to, read back from OpenAL.
  std::optional<BufferInfo> Buffer(int index) {
    unsigned int buffer = 0;
    if (System.GetSoundBufferAL(index, buffer) == 0) return std::nullopt;
    BufferInfo info;
    alGetBufferi(buffer, AL_FREQUENCY, &info.Frequency);
    alGetBufferi(buffer, AL_CHANNELS, &info.Channels);
    alGetBufferi(buffer, AL_BITS, &info.Bits);
    alGetBufferi(buffer, AL_SIZE, &info.Size);
    return info;
  }

  fs::path Dir;
  olmtest::LoopbackSystem System;
};

}  // namespace

TEST_F(SoundBufferTest, EachFormatLoadsWithItsRateChannelsBitsAndLength) {
  struct Case {
    const char* Name;
    int Channels;
    int Rate;
    int Bits;  // 0: Ogg Vorbis
  };
  const Case cases[] = {
      {"m8.wav", 1, 22050, 8},   {"s8.WAV", 2, 11025, 8},       {"m16.Wav", 1, 44100, 16},
      {"s16.wav", 2, 48000, 16}, {"mono.ogg", 1, 44100, 0},     {"stereo.OGG", 2, 22050, 0},
      {"Short.Ogg", 1, 8000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    const Tone tone = MakeTone(c.Channels, c.Rate, 0.3);
    std::optional<olmtest::Pcm> pcm;
    if (c.Bits != 0) {
      ASSERT_TRUE(olmtest::WriteWav(path.string(), tone, c.Bits));
      pcm = olmtest::ReadWav(path.string());
    } else {
      ASSERT_TRUE(olmtest::WriteOgg(path.string(), tone));
      pcm = olmtest::DecodeOgg(path.string());
    }
    ASSERT_TRUE(pcm.has_value());

    StderrCapture capture;
    TestSound sound;
    const std::wstring name = fs::path(c.Name).wstring();
    ASSERT_EQ(System.LoadSound(name.c_str(), &sound, 0, 0), 1);
    ASSERT_GE(sound.BufferIndex, 0);
    EXPECT_EQ(Buffer(sound.BufferIndex), Expected(*pcm));
    EXPECT_EQ(std::wstring(sound.GetFileName()), path.wstring());
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

TEST_F(SoundBufferTest, BrokenFilesGiveTheirReportsAndFailTheLoad) {
  const fs::path good = Dir / "good.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(good.string(), olmtest::MakeMusic(2, 44100, 2.0)));
  const auto bytes = olmtest::ReadBytes(good.string());
  ASSERT_TRUE(bytes.has_value());
  const size_t audio = AudioStart(*bytes);
  ASSERT_GT(audio, 58u);
  const Tone tone = MakeTone(1, 44100, 0.3);

  using Writer = std::function<bool(const std::string&)>;
  auto cut = [&](size_t n) -> Writer {
    return [&good, n](const std::string& p) { return olmtest::WriteTruncatedCopy(good.string(), p, n); };
  };
  auto lie = [&](olmtest::WavLie how) -> Writer {
    return [&tone, how](const std::string& p) { return olmtest::WriteLyingWav(p, tone, how); };
  };
  const Writer wav = [&](const std::string& p) { return olmtest::WriteWav(p, tone); };
  // What comes before the three reports every failed load ends with.
  const Texts oggOpen = {"File %s. ov_open_callbacks."};
  const Texts refused = {};
  auto alut = [](const char* text) { return Texts{text, "File %s. No load wav."}; };
  struct Case {
    const char* Name;
    Writer Write;
    Texts First;
  };
  const Case cases[] = {
      {"empty.ogg", olmtest::WriteEmptyFile, oggOpen},
      {"text.ogg", [](const std::string& p) { return olmtest::WriteNotOgg(p, olmtest::NotOgg::kText); }, oggOpen},
      {"random.ogg", [](const std::string& p) { return olmtest::WriteNotOgg(p, olmtest::NotOgg::kRandomBytes); },
       oggOpen},
      {"wav-behind.ogg", wav, oggOpen},
      {"cut-in-first-page.ogg", cut(20), oggOpen},
      {"cut-after-first-page.ogg", cut(58), oggOpen},
      {"cut-in-headers.ogg", cut((58 + audio) / 2), oggOpen},
      // Longer than one OpenAL buffer can hold, by its last page's length.
      {"too-long.ogg",
       [&](const std::string& p) { return olmtest::WriteOgg(p, tone) && SetLastGranule(p, int64_t{1} << 31); },
       refused},
      {"empty.wav", olmtest::WriteEmptyFile, alut("The sound data was corrupt or truncated")},
      {"text.wav", [](const std::string& p) { return olmtest::WriteNotOgg(p); }, alut("Unsupported file type")},
      {"sizes-past-end.wav", lie(olmtest::WavLie::kSizesPastEnd), alut("The sound data was corrupt or truncated")},
      {"odd-size.wav", lie(olmtest::WavLie::kOddDataSize), {"Invalid Value", "File %s. Invalid buffer data."}},
      {"ogg-behind.wav", [&](const std::string& p) { return olmtest::WriteOgg(p, tone); },
       alut("Unsupported file type")},
      // A file is what its name says or nothing: a WAV named ".mp3" is not
      // played as a WAV.
      {"tone.mp3", wav, {"File %s. Not MP3 data."}},
      {"tone.flac", wav, {"File %s. Not FLAC data."}},
      // No loader reads these: binding a sound to nothing is a failure.
      {"tone", wav, {"Unsupported sound format %s."}},
      {"tone.aiff", wav, {"Unsupported sound format %s."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    ASSERT_TRUE(c.Write(path.string()));
    Texts expected;
    for (const std::string& text : c.First) {
      const size_t at = text.find("%s");
      expected.push_back(at == std::string::npos ? text : text.substr(0, at) + path.string() + text.substr(at + 2));
    }
    expected.insert(expected.end(), {"Load file " + path.string(), "No add sound buffer.", "Add sound buffer."});

    TestSound sound;
    const size_t slots = System.SoundBuffers.size();
    StderrCapture capture;
    EXPECT_EQ(System.LoadSound(path.filename().wstring().c_str(), &sound, 0, 0), 0);
    EXPECT_EQ(ReportTexts(capture.text()), expected);
    EXPECT_EQ(sound.IsInit(), 0);
    EXPECT_EQ(sound.BufferIndex, -1);
    EXPECT_EQ(System.SoundBuffers.size(), slots);
    EXPECT_TRUE(System.UsedBufferIDs.empty());
  }
}

TEST_F(SoundBufferTest, DamagedButReadableFilesLoadWhatTheyHold) {
  const fs::path good = Dir / "good.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(good.string(), olmtest::MakeMusic(2, 44100, 2.0)));
  const auto bytes = olmtest::ReadBytes(good.string());
  ASSERT_TRUE(bytes.has_value());
  const Tone tone = MakeTone(1, 44100, 0.3);
  struct Case {
    const char* Name;
    std::function<bool(const std::string&)> Write;
  };
  auto cut = [&](size_t n) {
    return [&good, n](const std::string& p) { return olmtest::WriteTruncatedCopy(good.string(), p, n); };
  };
  const Case cases[] = {
      // Only complete pages count; the headers alone give an empty buffer.
      {"headers-only.ogg", cut(AudioStart(*bytes))},
      {"cut-in-audio.ogg", cut(bytes->size() / 2)},
      {"last-byte-missing.ogg", cut(bytes->size() - 1)},
      // A header that says no data follows is an empty sound, not an error.
      {"zero-data.wav", [&](const std::string& p) { return olmtest::WriteLyingWav(p, tone, olmtest::WavLie::kZeroDataSize); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    ASSERT_TRUE(c.Write(path.string()));
    size_t expected = 0;
    if (path.extension() == ".ogg") {
      const auto pcm = olmtest::DecodeOgg(path.string());
      ASSERT_TRUE(pcm.has_value());
      expected = pcm->samples.size() * 2;
    }
    ASSERT_LT(expected, 352800u);
    StderrCapture capture;
    TestSound sound;
    ASSERT_EQ(System.LoadSound(path.filename().wstring().c_str(), &sound, 0, 0), 1);
    const auto info = Buffer(sound.BufferIndex);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(static_cast<size_t>(info->Size), expected);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

TEST_F(SoundBufferTest, DecodingStopsAtTheLengthTheFileAnnounces) {
  // The last page claims 1000 samples of the 13230 the file holds: the PCM
  // buffer is sized from the claim and must not be written past.
  const fs::path path = Dir / "short-claim.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), MakeTone(1, 44100, 0.3)));
  ASSERT_TRUE(SetLastGranule(path.string(), 1000));
  const auto decoded = olmtest::DecodeOgg(path.string());
  ASSERT_TRUE(decoded.has_value());
  ASSERT_GT(decoded->samples.size(), 1000u);

  StderrCapture capture;
  const int index = System.AddSoundBuffer(path.wstring().c_str());
  ASSERT_GE(index, 0);
  EXPECT_EQ(Buffer(index), (BufferInfo{44100, 1, 16, 2000}));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(SoundBufferTest, AFifoIsRefusedAtOnceWithoutWaitingForAWriter) {
  const fs::path path = Dir / "pipe.ogg";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A loader whose open waits for a writer would hang here for ever; the
  // watchdog opens the write end after 10 s, which lets such an open go on,
  // and the test fails on the flag it leaves.
  std::atomic<bool> loaded{false};
  std::atomic<bool> unblocked{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loaded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (loaded) return;
    unblocked = true;
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  StderrCapture capture;
  EXPECT_EQ(System.AddSoundBuffer(path.wstring().c_str()), -1);
  loaded = true;
  watchdog.join();
  EXPECT_FALSE(unblocked) << "the load waited for a writer";
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"Open file sound " + path.string() + ". ", "Load file " + path.string(), "No add sound buffer."}));
  EXPECT_TRUE(System.SoundBuffers.empty());
}

TEST_F(SoundBufferTest, ARunOf64FailedDecoderReadsFailsTheLoadAndShorterRunsArePassedOver) {
  const fs::path path = Dir / "tone.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), MakeTone(2, 22050, 0.3)));
  const auto pcm = olmtest::DecodeOgg(path.string());
  ASSERT_TRUE(pcm.has_value());

  StderrCapture capture;
  // A real file cannot make the decoder fail read after read without end.
  olmtest::FailOvReads(63);
  const int loaded = System.AddSoundBuffer(path.wstring().c_str());
  ASSERT_GE(loaded, 0);
  EXPECT_EQ(olmtest::OvReadFailuresLeft(), 0);
  EXPECT_EQ(Buffer(loaded), Expected(*pcm));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

  olmtest::FailOvReads(64);
  EXPECT_EQ(System.AddSoundBuffer(path.wstring().c_str()), -1);
  EXPECT_EQ(olmtest::OvReadFailuresLeft(), 0);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Load file " + path.string(), "No add sound buffer."}));
}

TEST_F(SoundBufferTest, ADecoderErrorOtherThanAHoleEndsTheLoadWithoutAnotherRead) {
  const fs::path path = Dir / "tone.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), MakeTone(2, 22050, 0.3)));
  StderrCapture capture;
  olmtest::AnswerBadLinkOnce();
  EXPECT_EQ(System.AddSoundBuffer(path.wstring().c_str()), -1);
  EXPECT_EQ(olmtest::OvReadsAfterBadLink(), 0) << "the decoder was read again after OV_EBADLINK";
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Load file " + path.string(), "No add sound buffer."}));
}

// Interleaved samples of `channels` channels in Vorbis's order, a half-scale
// 440 Hz tone on channel `loud` only.
olmtest::Samples OneLoudChannel(int channels, int loud, double seconds) {
  olmtest::Samples samples;
  samples.channels = channels;
  const auto frames = static_cast<size_t>(seconds * samples.rate);
  samples.data.assign(frames * static_cast<size_t>(channels), 0.0f);
  for (size_t n = 0; n < frames; ++n) {
    samples.data[n * static_cast<size_t>(channels) + static_cast<size_t>(loud)] =
        static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(n) / samples.rate));
  }
  return samples;
}

TEST_F(SoundBufferTest, SurroundFilesLoadInTheirOwnChannelCountAndOtherCountsAreRefused) {
  for (const int channels : {4, 6, 7, 8}) {
    SCOPED_TRACE(channels);
    const fs::path path = Dir / ("surround" + std::to_string(channels) + ".ogg");
    ASSERT_TRUE(olmtest::WriteOgg(path.string(), OneLoudChannel(channels, 0, 0.3)));
    const auto pcm = olmtest::DecodeOgg(path.string());
    ASSERT_TRUE(pcm.has_value());
    StderrCapture capture;
    const int index = System.AddSoundBuffer(path.wstring().c_str());
    ASSERT_GE(index, 0) << capture.text();
    EXPECT_EQ(Buffer(index), Expected(*pcm));
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
  for (const int channels : {3, 5}) {
    SCOPED_TRACE(channels);
    const fs::path path = Dir / ("odd" + std::to_string(channels) + ".ogg");
    ASSERT_TRUE(olmtest::WriteOgg(path.string(), OneLoudChannel(channels, 0, 0.3)));
    StderrCapture capture;
    EXPECT_EQ(System.AddSoundBuffer(path.wstring().c_str()), -1);
    EXPECT_EQ(ReportTexts(capture.text()),
              (Texts{"File " + path.string() + ". Unsupported number of channels " + std::to_string(channels) + ".",
                     "Load file " + path.string(), "No add sound buffer."}));
  }
}

// One OpenAL buffer has one rate and one channel count, so a chain whose
// links differ would play its later links at the first link's: refused,
// whichever link differs; a chain of one format loads whole.
TEST_F(SoundBufferTest, AChainWhoseLinksDifferInRateOrChannelsIsRefused) {
  struct Case {
    const char* Name;
    std::vector<Tone> Links;
    int Link;  // the first that differs, counted from 1; 0: none does
  };
  const Case cases[] = {
      {"rates.ogg", {MakeTone(1, 44100, 0.5), MakeTone(1, 22050, 0.5)}, 2},
      {"channels.ogg", {MakeTone(2, 44100, 0.5), MakeTone(1, 44100, 0.5)}, 2},
      {"third.ogg", {MakeTone(1, 22050, 0.5), MakeTone(1, 22050, 0.5), MakeTone(2, 22050, 0.5)}, 3},
      {"same.ogg", {MakeTone(2, 22050, 0.5), MakeTone(2, 22050, 0.3)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    std::vector<olmtest::Samples> links;
    for (const Tone& t : c.Links) links.push_back(olmtest::MakeTone(t));
    ASSERT_TRUE(olmtest::WriteChainedOgg(path.string(), links));
    StderrCapture capture;
    const int index = System.AddSoundBuffer(path.wstring().c_str());
    if (c.Link == 0) {
      const auto pcm = olmtest::DecodeOgg(path.string());
      ASSERT_TRUE(pcm.has_value());
      ASSERT_GE(index, 0) << capture.text();
      EXPECT_EQ(Buffer(index), Expected(*pcm));
      EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
      continue;
    }
    EXPECT_EQ(index, -1);
    const Tone& first = c.Links[0];
    const Tone& other = c.Links[static_cast<size_t>(c.Link - 1)];
    EXPECT_EQ(ReportTexts(capture.text()),
              (Texts{"File " + path.string() + ". Link " + std::to_string(c.Link) + " of the chain has " +
                         std::to_string(other.channels) + " channels at " + std::to_string(other.rate) +
                         " Hz, the first link " + std::to_string(first.channels) + " at " + std::to_string(first.rate) +
                         " Hz.",
                     "Load file " + path.string(), "No add sound buffer."}));
  }
}

// A file rewritten on disk while it is decoded would give part of the old
// file and part of the new: the load fails with a report instead, and the
// next load reads the new file whole. The loading thread's first read is
// held while the file is rewritten.
TEST_F(SoundBufferTest, AnOggRewrittenWhileItLoadsIsRefusedWithAReport) {
  const fs::path path = Dir / "changing.ogg";
  const fs::path newer = Dir / "newer.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), MakeTone(1, 22050, 0.5)));
  Tone other = MakeTone(1, 22050, 0.7);
  other.frequency = 660.0;
  ASSERT_TRUE(olmtest::WriteOgg(newer.string(), other));
  const auto newBytes = olmtest::ReadBytes(newer.string());
  const auto newPcm = olmtest::DecodeOgg(newer.string());
  ASSERT_TRUE(newBytes.has_value() && newPcm.has_value());

  StderrCapture capture;
  TestSound sound;
  int loaded = -1;
  std::thread load([&] {
    olmtest::HoldNextOvReadOn(std::this_thread::get_id());
    loaded = System.LoadSound(path.wstring().c_str(), &sound, 0, 0);
  });
  EXPECT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10)));
  EXPECT_TRUE(olmtest::WriteBytes(path.string(), *newBytes));
  olmtest::ReleaseHeldOvRead();
  load.join();
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"File " + path.string() + ". The file changed while it was loaded.", "Load file " + path.string(),
                   "No add sound buffer.", "Add sound buffer."}));

  ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, 0, 0), 1);
  EXPECT_EQ(Buffer(sound.BufferIndex), Expected(*newPcm));
  EXPECT_EQ(sound.Release(), 1);
}

TEST_F(SoundBufferTest, AWavPathMustFitALUTsNameBufferAnOggPathNeedNot) {
  // ALUT takes the name in 500 bytes with the terminator: 499 bytes of
  // UTF-8 fit, 500 do not, and a cut name would open another file or none.
  const Tone tone = MakeTone(1, 22050, 0.3);
  const fs::path fits = PathOfBytes(Dir / "fits", 499, ".wav");
  const fs::path over = PathOfBytes(Dir / "over", 500, ".wav");
  const fs::path ogg = PathOfBytes(Dir / "ogg", 600, ".ogg");
  for (const fs::path& p : {fits, over, ogg}) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(p.extension() == ".ogg" ? olmtest::WriteOgg(p.string(), tone) : olmtest::WriteWav(p.string(), tone));
  }
  ASSERT_EQ(fits.string().size(), 499u);
  ASSERT_EQ(over.string().size(), 500u);

  StderrCapture capture;
  const int index = System.AddSoundBuffer(Wide(fits).c_str());
  ASSERT_GE(index, 0);
  EXPECT_EQ(Buffer(index), (BufferInfo{22050, 1, 16, 6615 * 2}));
  const int oggIndex = System.AddSoundBuffer(Wide(ogg).c_str());
  ASSERT_GE(oggIndex, 0);
  EXPECT_EQ(Buffer(oggIndex)->Channels, 1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

  EXPECT_EQ(System.AddSoundBuffer(Wide(over).c_str()), -1);
  const Texts texts = ReportTexts(capture.text());
  ASSERT_GE(texts.size(), 3u);
  EXPECT_TRUE(Begins("File " + over.string() + ". No load wav.", texts[texts.size() - 3])) << texts[texts.size() - 3];
  EXPECT_TRUE(Begins("Load file " + over.string(), texts[texts.size() - 2])) << texts[texts.size() - 2];
  EXPECT_EQ(texts.back(), "No add sound buffer.");
}

TEST_F(SoundBufferTest, ALongOggLoadedWholeHasItsBufferAndToneWithOrWithoutBufferMapping) {
  // Long enough to be decoded in segments; the right channel quieter and
  // higher, so swapped or misplaced channels would show.
  Tone tone = MakeTone(2, 44100, 12.0);
  tone.right = olmtest::ChannelTone{660.0, 0.25};
  const fs::path path = Dir / "long.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), tone));
  const auto pcm = olmtest::DecodeOgg(path.string());
  ASSERT_TRUE(pcm.has_value());

  // OpenAL Soft here always offers buffer mapping and grants every map, so
  // the fallback's two ways in need the seam: the extension looking absent,
  // and one map refused (the real call, made with no access, which OpenAL
  // refuses with an error of its own).
  enum class Way { kMapped, kNoExtension, kMapRefused };
  for (const Way way : {Way::kMapped, Way::kNoExtension, Way::kMapRefused}) {
    SCOPED_TRACE(static_cast<int>(way));
    olmtest::HideMapBuffer(way == Way::kNoExtension);
    if (way == Way::kMapRefused) olmtest::FailNextALCall(olmtest::ALFault::MapBuffer);
    const int mapsBefore = olmtest::BufferMapsGiven();
    StderrCapture capture;
    TestSound sound;
    ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, 0, 0), 1);
    olmtest::HideMapBuffer(false);
    EXPECT_EQ(olmtest::BufferMapsGiven() - mapsBefore, way == Way::kMapped ? 1 : 0);
    EXPECT_EQ(Buffer(sound.BufferIndex), Expected(*pcm));

    // Heard from 9 s on, in the file's last segment.
    const double start = System.NowSeconds();
    ASSERT_EQ(sound.Play(0.0f), 1);
    {
      olmtest::SourceLock lock(System);
      unsigned int source = 0;
      ASSERT_EQ(System.GetSource(&sound, source), 1);
      alSourcef(source, AL_SEC_OFFSET, 9.0f);
    }
    System.Advance(900);
    const olmtest::Recording heard = System.HeardFrom(start);
    const auto onset = olmtest::FirstTimeAbove(heard, olmtest::Channel::Left, -30.0);
    ASSERT_TRUE(onset.has_value()) << "nothing was heard";
    // Half and quarter scale sines: -9 and -15 dBFS.
    EXPECT_NEAR(olmtest::RmsDb(heard, olmtest::Channel::Left, *onset + 0.05, *onset + 0.4), -9.0, 0.1);
    EXPECT_NEAR(olmtest::RmsDb(heard, olmtest::Channel::Right, *onset + 0.05, *onset + 0.4), -15.0, 0.1);
    EXPECT_EQ(sound.Stop(0.0f), 1);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    EXPECT_EQ(sound.Release(), 1);
  }
}

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutChunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& body) {
  out.insert(out.end(), id, id + 4);
  Put32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

std::vector<uint8_t> FormatChunk(unsigned tag, unsigned channels, uint32_t rate, unsigned bits, size_t extra) {
  std::vector<uint8_t> fmt;
  Put16(fmt, tag);
  Put16(fmt, channels);
  Put32(fmt, rate);
  Put32(fmt, rate * channels * bits / 8);
  Put16(fmt, channels * bits / 8);
  Put16(fmt, bits);
  fmt.resize(fmt.size() + extra, 0);
  return fmt;
}

// Samples no two frames of which are alike, so a misplaced start shows.
std::vector<uint8_t> Ramp(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

std::vector<uint8_t> Riff(const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  Put32(out, static_cast<uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

}  // namespace

// A WAV whose samples ALUT hands over as the file holds them is read
// straight into OpenAL's storage (one copy, ALUT not asked); any other goes
// through ALUT as before. Either way the buffer gets ALUT's very bytes,
// format and rate, from a file and from memory alike.
TEST_F(SoundBufferTest, AWavBufferHoldsALUTsBytesAndAPlainOneIsReadStraightIntoIt) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Chunks;
    bool Plain;
  };
  const auto data = [](size_t bytes) { return Ramp(bytes); };
  std::vector<uint8_t> cued;
  PutChunk(cued, "fmt ", FormatChunk(1, 2, 22050, 16, 2));
  PutChunk(cued, "LIST", {'I', 'N', 'F', 'O'});
  PutChunk(cued, "data", data(4000));
  PutChunk(cued, "cue ", std::vector<uint8_t>(28, 1));
  std::vector<uint8_t> odd;
  PutChunk(odd, "fmt ", FormatChunk(1, 1, 44100, 16, 0));
  PutChunk(odd, "junk", {1, 2, 3});
  PutChunk(odd, "data", data(2000));
  std::vector<uint8_t> twoFormats;
  PutChunk(twoFormats, "fmt ", FormatChunk(1, 1, 8000, 8, 0));
  PutChunk(twoFormats, "fmt ", FormatChunk(1, 2, 11025, 16, 0));
  PutChunk(twoFormats, "data", data(4000));
  const auto simple = [&](unsigned channels, uint32_t rate, unsigned bits, size_t bytes) {
    std::vector<uint8_t> chunks;
    PutChunk(chunks, "fmt ", FormatChunk(1, channels, rate, bits, 0));
    PutChunk(chunks, "data", data(bytes));
    return chunks;
  };
  const Case cases[] = {
      {"mono16", simple(1, 44100, 16, 88200), true},
      {"stereo16", simple(2, 48000, 16, 192000), true},
      {"mono8", simple(1, 8000, 8, 8001), true},
      {"stereo8", simple(2, 11025, 8, 22050), true},
      {"extended header, chunks before and after the data", cued, true},
      {"odd chunk before the data", odd, false},
      {"two format chunks", twoFormats, false},
  };
  olmtest::KeepBufferContents(true);
  for (const Case& c : cases) {
    for (const bool memory : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (memory ? ", from memory" : ", from a file"));
      const std::vector<uint8_t> bytes = Riff(c.Chunks);
      const fs::path path = Dir / "case.wav";
      ASSERT_TRUE(olmtest::WriteBytes(path.string(), bytes));
      ALenum format = 0;
      void* alut = nullptr;
      ALsizei size = 0;
      ALsizei rate = 0;
      ALboolean loop = AL_FALSE;
      std::string name = path.string();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      alutLoadWAVFile(reinterpret_cast<ALbyte*>(name.data()), &format, &alut, &size, &rate, &loop);
      ASSERT_NE(alut, nullptr);
      const std::vector<unsigned char> expected(static_cast<unsigned char*>(alut), static_cast<unsigned char*>(alut) + size);
      alutUnloadWAV(format, alut, size, rate);
#pragma GCC diagnostic pop

      const int alutBefore = olmtest::AlutWavLoads();
      const int mapsBefore = olmtest::BufferMapsGiven();
      StderrCapture capture;
      TestSound sound;
      ASSERT_EQ(memory ? System.LoadSoundFromMemory(L"case.wav", bytes.data(), bytes.size(), &sound, 0)
                       : System.LoadSound(path.wstring().c_str(), &sound, 0, 0),
                1);
      EXPECT_EQ(olmtest::AlutWavLoads() - alutBefore, c.Plain ? 0 : 1);
      EXPECT_EQ(olmtest::BufferMapsGiven() - mapsBefore, c.Plain ? 1 : 0);
      unsigned int buffer = 0;
      ASSERT_EQ(System.GetSoundBufferAL(sound.BufferIndex, buffer), 1);
      EXPECT_TRUE(olmtest::BufferContents(buffer) == expected) << "the buffer's bytes differ from ALUT's";
      const int channels = format == AL_FORMAT_MONO8 || format == AL_FORMAT_MONO16 ? 1 : 2;
      const int bits = format == AL_FORMAT_MONO8 || format == AL_FORMAT_STEREO8 ? 8 : 16;
      EXPECT_EQ(Buffer(sound.BufferIndex), (BufferInfo{rate, channels, bits, size}));
      EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
      EXPECT_EQ(sound.Release(), 1);
    }
  }
  olmtest::KeepBufferContents(false);
}

// Where OpenAL maps no storage (the extension absent, or the map refused:
// the seam, since OpenAL Soft here grants every map), a plain WAV loads
// through ALUT with the same bytes.
TEST_F(SoundBufferTest, APlainWavLoadsThroughALUTWhereOpenALMapsNoStorage) {
  std::vector<uint8_t> chunks;
  PutChunk(chunks, "fmt ", FormatChunk(1, 2, 44100, 16, 0));
  const std::vector<uint8_t> samples = Ramp(17640);
  PutChunk(chunks, "data", samples);
  const fs::path path = Dir / "plain.wav";
  ASSERT_TRUE(olmtest::WriteBytes(path.string(), Riff(chunks)));
  olmtest::KeepBufferContents(true);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "map refused" : "no extension");
    olmtest::HideMapBuffer(!refused);
    if (refused) olmtest::FailNextALCall(olmtest::ALFault::MapBuffer);
    const int alutBefore = olmtest::AlutWavLoads();
    StderrCapture capture;
    TestSound sound;
    ASSERT_EQ(System.LoadSound(path.wstring().c_str(), &sound, 0, 0), 1);
    olmtest::HideMapBuffer(false);
    EXPECT_EQ(olmtest::AlutWavLoads() - alutBefore, 1);
    unsigned int buffer = 0;
    ASSERT_EQ(System.GetSoundBufferAL(sound.BufferIndex, buffer), 1);
    EXPECT_TRUE(olmtest::BufferContents(buffer) == std::vector<unsigned char>(samples.begin(), samples.end()));
    EXPECT_EQ(Buffer(sound.BufferIndex), (BufferInfo{44100, 2, 16, static_cast<int>(samples.size())}));
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    EXPECT_EQ(sound.Release(), 1);
  }
  olmtest::KeepBufferContents(false);
}
