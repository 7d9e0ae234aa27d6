// The generated fixtures, checked by the readers the sound library itself
// uses (libvorbisfile, ALUT) and by measuring the tone in what they decode,
// so a fault in the generator cannot hide behind a matching fault in its own
// reader.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "Rig.h"
#include "SoundGenerator.h"

namespace {

namespace fs = std::filesystem;
using olmtest::Pcm;
using olmtest::Tone;

// Takes one channel out of the interleaved samples: channel 1 of stereo is samples 1, 3, 5 and so
// on. Dividing by 32768 gives the scale tone levels use, where 1 is full scale. pcm.channels is
// the step, so it must be at least 1.
std::vector<double> Channel(const Pcm& pcm, int channel) {
  std::vector<double> out;
  for (size_t i = static_cast<size_t>(channel); i < pcm.samples.size(); i += static_cast<size_t>(pcm.channels)) {
    out.push_back(pcm.samples[i] / 32768.0);
  }
  return out;
}

double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

double Peak(const std::vector<double>& x) {
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// From the first to the last rising zero crossing, interpolated between
// samples; 0 when there are fewer than two.
double Frequency(const std::vector<double>& x, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    // Strict on one side only, so a sample of exactly 0 ends one crossing and does not start
    // another.
    if (x[i - 1] < 0 && x[i] >= 0) {
      // A straight line between the two samples meets zero at this fraction of the step: from -0.1
      // to 0.3 it is -0.1 / -0.4 = 0.25. The divisor is never 0, as only the first sample is
      // negative.
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  // n crossings enclose n - 1 periods: three of them, at 10, 60 and 110 with a rate of 22050, give
  // 2 * 22050 / 100 = 441 Hz.
  return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

// What one channel should hold; level 0 means silence.
struct Expected {
  double frequency;
  double level;
};

void ExpectTone(const Pcm& pcm, int channel, Expected expected) {
  SCOPED_TRACE("channel " + std::to_string(channel));
  const std::vector<double> x = Channel(pcm, channel);
  // Silence has no frequency to measure, so its peak is bounded instead; 0.01 is about 328 steps
  // of 16 bits, which leaves room for coding noise.
  if (expected.level == 0) {
    EXPECT_LT(Peak(x), 0.01);
    return;
  }
  // The tolerances scale with the expected values: 440 Hz may be off by 4.4 Hz, and a sine of
  // level 0.5 must have an RMS of 0.354 within 0.025.
  EXPECT_NEAR(Frequency(x, pcm.rate), expected.frequency, expected.frequency * 0.01);
  EXPECT_NEAR(Rms(x), expected.level / std::sqrt(2.0), expected.level * 0.05);
}

// Gives one entry per channel for mono and stereo, so the result can be indexed by channel. A
// stereo tone with no right part of its own is expected to carry the left tone on both sides.
std::vector<Expected> ExpectedChannels(const Tone& tone) {
  std::vector<Expected> out{{tone.frequency, tone.level}};
  if (tone.channels == 2) {
    out.push_back(tone.right ? Expected{tone.right->frequency, tone.right->level} : out.front());
  }
  return out;
}

Tone MakeToneSpec(int channels, int rate, double seconds, double frequency, double level) {
  Tone tone;
  tone.channels = channels;
  tone.rate = rate;
  tone.seconds = seconds;
  tone.frequency = frequency;
  tone.level = level;
  return tone;
}

Tone WithRight(Tone tone, double frequency, double level) {
  tone.right = olmtest::ChannelTone{frequency, level};
  return tone;
}

// Owns a new folder and deletes it with its contents at the end of the scope, also when an ASSERT
// returns early. Do not copy it: the first copy destroyed would delete the folder for both.
class TempFolder {
 public:
  TempFolder() {
    const fs::path base = olmtest::TestDataRoot();
    // mkdtemp replaces the X's in place, hence a writable string that afterwards holds the real
    // name. If it fails, Path stays empty and the destructor has nothing to remove.
    std::string pattern = (base / "generator-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) Path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!Path.empty()) fs::remove_all(Path, ignored);
  }
  std::string operator/(const std::string& name) const { return (Path / name).string(); }

  fs::path Path;
};

struct OggCase {
  // Also the last part of the test's name, so it must be unique in the suite and use only letters,
  // digits and underscores.
  const char* label;
  Tone tone;
  float quality;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of OggCase.
// Without it, failures would print the parameter as raw bytes.
void PrintTo(const OggCase& c, std::ostream* out) { *out << c.label; }

class GeneratedOgg : public ::testing::TestWithParam<OggCase> {};

TEST_P(GeneratedOgg, DecodesToTheToneAtItsLengthAndFormat) {
  const OggCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "tone.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path, c.tone, c.quality));

  OggVorbis_File file;
  ASSERT_EQ(ov_fopen(path.c_str(), &file), 0);
  // An EXPECT, so that a wrong count does not skip the ov_clear that closes the file.
  EXPECT_EQ(ov_streams(&file), 1);
  ov_clear(&file);

  const std::optional<Pcm> pcm = olmtest::DecodeOgg(path);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, c.tone.channels);
  EXPECT_EQ(pcm->rate, c.tone.rate);
  EXPECT_NEAR(static_cast<double>(pcm->Frames()) / c.tone.rate, c.tone.seconds, 0.003);
  const std::vector<Expected> channels = ExpectedChannels(c.tone);
  for (int ch = 0; ch < pcm->channels; ++ch) ExpectTone(*pcm, ch, channels[static_cast<size_t>(ch)]);
}

// The last case uses -0.1, the lowest quality libvorbis accepts. The lambda names each test by its
// label; otherwise they would be numbered.
INSTANTIATE_TEST_SUITE_P(
    Tones, GeneratedOgg,
    ::testing::Values(OggCase{"Mono22050", MakeToneSpec(1, 22050, 0.5, 440, 0.5), 0.4f},
                      OggCase{"StereoTwoTones", WithRight(MakeToneSpec(2, 44100, 0.3, 660, 0.5), 330, 0.25), 0.4f},
                      OggCase{"LeftOnly48000", olmtest::LeftOnlyTone(48000, 0.3, 1000, 0.7), 0.4f},
                      OggCase{"LowestQuality8000", MakeToneSpec(1, 8000, 0.4, 300, 0.5), -0.1f}),
    [](const ::testing::TestParamInfo<OggCase>& param) { return std::string(param.param.label); });

// A chained file is one complete Ogg stream after another. In the second case channels and rate
// stay the same across the join, so a reader cannot rely on a format change to notice it.
TEST(GeneratedChainedOgg, HasTwoLinksEachWithItsOwnFormatAndLength) {
  struct Case {
    const char* label;
    Tone first, second;
  };
  const Case cases[] = {
      {"mono 22050 then stereo 44100", MakeToneSpec(1, 22050, 0.3, 440, 0.5), MakeToneSpec(2, 44100, 0.4, 880, 0.5)},
      {"same format", MakeToneSpec(2, 44100, 0.2, 440, 0.5), MakeToneSpec(2, 44100, 0.25, 660, 0.3)},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = folder / "chained.ogg";
    ASSERT_TRUE(olmtest::WriteChainedOgg(path, {olmtest::MakeTone(c.first), olmtest::MakeTone(c.second)}));

    OggVorbis_File file;
    ASSERT_EQ(ov_fopen(path.c_str(), &file), 0);
    ASSERT_EQ(ov_streams(&file), 2);
    // Ogg tells streams apart by serial number, so links that shared one could be taken for a
    // single stream.
    EXPECT_NE(ov_serialnumber(&file, 0), ov_serialnumber(&file, 1));
    const Tone* tones[2] = {&c.first, &c.second};
    for (int link = 0; link < 2; ++link) {
      const vorbis_info* info = ov_info(&file, link);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->channels, tones[link]->channels);
      EXPECT_EQ(info->rate, tones[link]->rate);
      EXPECT_NEAR(static_cast<double>(ov_pcm_total(&file, link)) / info->rate, tones[link]->seconds, 0.003);
    }
    // Closed before the next case writes over the same path.
    ov_clear(&file);

    const std::optional<std::vector<Pcm>> links = olmtest::DecodeOggLinks(path);
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 2u);
    for (int link = 0; link < 2; ++link) {
      const Pcm& pcm = (*links)[static_cast<size_t>(link)];
      EXPECT_NEAR(static_cast<double>(pcm.Frames()) / pcm.rate, tones[link]->seconds, 0.003);
      for (int ch = 0; ch < pcm.channels; ++ch) ExpectTone(pcm, ch, ExpectedChannels(*tones[link])[static_cast<size_t>(ch)]);
    }
  }
}

TEST(GeneratedMusic, DecodesUnclippedAndRepeatsForItsSeed) {
  TempFolder folder;
  ASSERT_TRUE(olmtest::WriteOgg(folder / "a.ogg", olmtest::MakeMusic(2, 44100, 2.0, 7)));
  ASSERT_TRUE(olmtest::WriteOgg(folder / "b.ogg", olmtest::MakeMusic(2, 44100, 2.0, 7)));
  ASSERT_TRUE(olmtest::WriteOgg(folder / "c.ogg", olmtest::MakeMusic(2, 44100, 2.0, 8)));
  // Whole files are compared, so for one seed the Ogg headers and serial number must repeat as
  // well as the audio. If none of the files could be read, the results would all compare equal and
  // the second check would fail.
  EXPECT_EQ(olmtest::ReadBytes(folder / "a.ogg"), olmtest::ReadBytes(folder / "b.ogg"));
  EXPECT_NE(olmtest::ReadBytes(folder / "a.ogg"), olmtest::ReadBytes(folder / "c.ogg"));

  const std::optional<Pcm> pcm = olmtest::DecodeOgg(folder / "a.ogg");
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->channels, 2);
  EXPECT_NEAR(static_cast<double>(pcm->Frames()) / pcm->rate, 2.0, 0.003);
  const std::vector<double> left = Channel(*pcm, 0), right = Channel(*pcm, 1);
  for (const std::vector<double>* x : {&left, &right}) {
    EXPECT_LT(Peak(*x), 0.9);
    EXPECT_GT(Rms(*x), 0.05);
  }
  EXPECT_GT(std::fabs(Rms(left) - Rms(right)), 0.005) << "the channels should differ";
}

struct WavCase {
  const char* label;
  Tone tone;
  int bits;
};

void PrintTo(const WavCase& c, std::ostream* out) { *out << c.label; }

class GeneratedWav : public ::testing::TestWithParam<WavCase> {};

TEST_P(GeneratedWav, ReadsBackAsTheToneInACanonicalFile) {
  const WavCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "tone.wav";
  ASSERT_TRUE(olmtest::WriteWav(path, c.tone, c.bits));

  const std::optional<Pcm> pcm = olmtest::ReadWav(path);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, c.tone.channels);
  EXPECT_EQ(pcm->rate, c.tone.rate);
  EXPECT_EQ(pcm->bits, c.bits);
  // No tolerance here, unlike for Ogg. A length between two frames rounds up at the half: 0.1 s at
  // 11025 is 1102.5, so 1103 frames.
  const auto frames = static_cast<size_t>(std::llround(c.tone.seconds * c.tone.rate));
  EXPECT_EQ(pcm->Frames(), frames);
  const size_t dataBytes = frames * static_cast<size_t>(c.tone.channels * c.bits / 8);
  // RIFF pads a chunk to an even length. The mono 8-bit case has 1103 data bytes and one pad byte
  // after the 44-byte header, 1148 in all.
  EXPECT_EQ(fs::file_size(path), 44 + dataBytes + dataBytes % 2);
  const std::vector<Expected> channels = ExpectedChannels(c.tone);
  for (int ch = 0; ch < pcm->channels; ++ch) {
    ExpectTone(*pcm, ch, channels[static_cast<size_t>(ch)]);
    if (channels[static_cast<size_t>(ch)].level > 0) {
      // PCM keeps the peak closely, so it can be checked besides the RMS. The 0.01 has to stay
      // above one 8-bit step, which is 1/128 or about 0.008.
      EXPECT_NEAR(Peak(Channel(*pcm, ch)), channels[static_cast<size_t>(ch)].level, 0.01);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tones, GeneratedWav,
    ::testing::Values(WavCase{"Mono8BitOddLength", MakeToneSpec(1, 11025, 0.1, 440, 0.5), 8},
                      WavCase{"Stereo16TwoTones", WithRight(MakeToneSpec(2, 44100, 0.3, 440, 0.5), 880, 0.2), 16},
                      WavCase{"Mono16FullScale", MakeToneSpec(1, 48000, 0.3, 440, 1.0), 16},
                      WavCase{"Stereo8LeftOnly", olmtest::LeftOnlyTone(22050, 0.3, 500, 0.8), 8}),
    [](const ::testing::TestParamInfo<WavCase>& param) { return std::string(param.param.label); });

// Low byte first: 0x10 0x27 0x00 0x00 is 10000. The top byte is cast before its shift because 0x80
// or more, shifted by 24, does not fit a signed int. The caller must ensure that at + 3 is inside
// b.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(GeneratedLyingWav, HeaderSizesLieTheWayAsked) {
  TempFolder folder;
  const Tone tone = MakeToneSpec(1, 22050, 0.1, 440, 0.5);
  const size_t honestData = static_cast<size_t>(std::llround(0.1 * 22050)) * 2;
  struct Case {
    const char* label;
    olmtest::WavLie lie;
  };
  for (const Case& c : {Case{"past end", olmtest::WavLie::kSizesPastEnd}, Case{"odd", olmtest::WavLie::kOddDataSize},
                        Case{"zero", olmtest::WavLie::kZeroDataSize}}) {
    SCOPED_TRACE(c.label);
    const std::string path = folder / "lying.wav";
    ASSERT_TRUE(olmtest::WriteLyingWav(path, tone, c.lie));
    const std::optional<std::vector<uint8_t>> bytes = olmtest::ReadBytes(path);
    ASSERT_TRUE(bytes);
    // An ASSERT, because the reads at offsets 4 and 40 below rely on this size.
    ASSERT_EQ(bytes->size(), 44 + honestData) << "the samples are all there";
    const uint32_t riff = Le32(*bytes, 4), data = Le32(*bytes, 40);
    switch (c.lie) {
      case olmtest::WavLie::kSizesPastEnd:
        // The RIFF size leaves out the first 8 bytes of the file: an honest header would say 4446
        // here, for 4454 bytes, and the two sides would be equal.
        EXPECT_GT(riff + 8, bytes->size());
        EXPECT_GT(data, honestData);
        break;
      case olmtest::WavLie::kOddDataSize:
        EXPECT_EQ(data % 2, 1u);
        EXPECT_LT(data, honestData);
        break;
      case olmtest::WavLie::kZeroDataSize:
        EXPECT_EQ(data, 0u);
        break;
    }
  }
}

// ALUT is the whole-file WAV loader the sound library uses; it is loaded
// here at run time as the tests do not link it. Its loader insists on a
// current context but plays nothing, so OpenAL's silent null device does.
class Alut {
 public:
  // The driver has to be chosen before alutInit opens a device. The setting stays in the
  // environment after this object is gone.
  Alut() {
    ::setenv("ALSOFT_DRIVERS", "null", 1);
    Library = ::dlopen("libalut.so.0", RTLD_NOW);
    if (Library == nullptr) return;
    Init = reinterpret_cast<InitFn>(::dlsym(Library, "alutInit"));
    Exit = reinterpret_cast<ExitFn>(::dlsym(Library, "alutExit"));
    Load = reinterpret_cast<LoadFn>(::dlsym(Library, "alutLoadMemoryFromFile"));
    // The && chain stops at the first missing function, so Init is never called through a null
    // pointer. alutInit returns 0 when it fails.
    Ready = Init != nullptr && Exit != nullptr && Load != nullptr && Init(nullptr, nullptr) != 0;
  }
  // alutExit is code in the library, so it must run before dlclose. A library that loaded but did
  // not become Ready is still closed.
  ~Alut() {
    if (Ready) Exit();
    if (Library != nullptr) ::dlclose(Library);
  }

  struct Loaded {
    bool ok;
    int format;
    int size;
    float frequency;
  };
  // Call it only when Ready, as Load may be null otherwise. The caller owns the buffer ALUT
  // returns, and free accepts the null of a refused file.
  Loaded LoadFile(const std::string& path) const {
    Loaded out{false, 0, 0, 0};
    void* data = Load(path.c_str(), &out.format, &out.size, &out.frequency);
    out.ok = data != nullptr;
    std::free(data);
    return out;
  }

  bool Ready = false;

 private:
  using InitFn = char (*)(int*, char**);
  using ExitFn = char (*)();
  using LoadFn = void* (*)(const char*, int*, int*, float*);
  void* Library = nullptr;
  InitFn Init = nullptr;
  ExitFn Exit = nullptr;
  LoadFn Load = nullptr;
};

TEST(GeneratedWavForAlut, PcmLoadsAndTheUnsupportedFormatsAreRefused) {
  Alut alut;
  ASSERT_TRUE(alut.Ready) << ::dlerror();
  TempFolder folder;
  const Tone tone = MakeToneSpec(2, 32000, 0.2, 440, 0.5);

  // The plain PCM file comes first as a control: without it, the refusals below could come from a
  // loader that refuses everything.
  ASSERT_TRUE(olmtest::WriteWav(folder / "pcm.wav", tone, 16));
  const Alut::Loaded pcm = alut.LoadFile(folder / "pcm.wav");
  ASSERT_TRUE(pcm.ok);
  EXPECT_EQ(pcm.format, 0x1103);  // AL_FORMAT_STEREO16
  // 0.2 s at 32000 is 6400 frames, each of two 16-bit samples.
  EXPECT_EQ(pcm.size, 6400 * 4);
  EXPECT_EQ(pcm.frequency, 32000.0f);

  for (olmtest::WavFormat format :
       {olmtest::WavFormat::kExtensible, olmtest::WavFormat::kFloat32, olmtest::WavFormat::kPcm24}) {
    SCOPED_TRACE(static_cast<int>(format));
    ASSERT_TRUE(olmtest::WriteUnsupportedWav(folder / "odd.wav", tone, format));
    EXPECT_FALSE(alut.LoadFile(folder / "odd.wav").ok);
  }
}

TEST(GeneratedBrokenFiles, TruncatedCopyIsThePrefixOfTheGivenSize) {
  TempFolder folder;
  const std::string source = folder / "tone.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(source, MakeToneSpec(1, 22050, 0.3, 440, 0.5)));
  const std::vector<uint8_t> whole = *olmtest::ReadBytes(source);
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{100}, whole.size() - 1}) {
    SCOPED_TRACE(bytes);
    const std::string cut = folder / ("cut" + std::to_string(bytes) + ".ogg");
    ASSERT_TRUE(olmtest::WriteTruncatedCopy(source, cut, bytes));
    EXPECT_EQ(olmtest::ReadBytes(cut), std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(bytes)));
  }
  // Asking for more bytes than the source has must fail and leave no target file behind.
  EXPECT_FALSE(olmtest::WriteTruncatedCopy(source, folder / "long.ogg", whole.size() + 1));
  EXPECT_FALSE(fs::exists(folder / "long.ogg"));
}

TEST(GeneratedBrokenFiles, NonOggFilesAreRefusedByVorbisfile) {
  TempFolder folder;
  ASSERT_TRUE(olmtest::WriteOgg(folder / "tone.ogg", MakeToneSpec(1, 22050, 0.3, 440, 0.5)));
  ASSERT_TRUE(olmtest::WriteTruncatedCopy(folder / "tone.ogg", folder / "one-byte.ogg", 1));
  ASSERT_TRUE(olmtest::WriteEmptyFile(folder / "empty.ogg"));
  ASSERT_TRUE(olmtest::WriteNotOgg(folder / "text.ogg", olmtest::NotOgg::kText));
  ASSERT_TRUE(olmtest::WriteNotOgg(folder / "random.ogg", olmtest::NotOgg::kRandomBytes));
  EXPECT_EQ(fs::file_size(folder / "empty.ogg"), 0u);
  for (const char* name : {"one-byte.ogg", "empty.ogg", "text.ogg", "random.ogg"}) {
    SCOPED_TRACE(name);
    OggVorbis_File file;
    const std::string path = folder / name;
    // ov_fopen also fails for a missing file, so the ASSERTs on writing are what make this a check
    // of the contents. After a failed open there is nothing to clear.
    EXPECT_NE(ov_fopen(path.c_str(), &file), 0);
  }
}

}  // namespace
