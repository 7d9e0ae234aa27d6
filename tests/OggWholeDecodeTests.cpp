// The whole-file Ogg decode in segments: whatever the file and however many
// segments, the bytes are those of one decode from the start, and any
// trouble in a segment leaves the decode from the start to finish the job.
// The decode is internal to the library, whose symbols are hidden, so this
// executable builds it in (tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"
#include "OggWholeDecode.h"
#include "Rig.h"
#include "SoundBufferStream.h"
#include "SoundGenerator.h"
#include "VorbisSeam.h"

namespace fs = std::filesystem;
using olmsound::detail::DecodeWholeOgg;
using olmsound::detail::WholeOggSegments;

namespace {

// Music of exactly `frames` frames, so a length can be prime; past stereo,
// each channel is mono music of its own.
olmtest::Samples Music(int channels, int rate, size_t frames, uint32_t seed = 1) {
  const double seconds = static_cast<double>(frames) / rate + 0.1;
  olmtest::Samples samples = olmtest::MakeMusic(std::min(channels, 2), rate, seconds, seed);
  if (channels > 2) {
    samples.channels = channels;
    samples.data.assign(frames * static_cast<size_t>(channels), 0.0f);
    for (int c = 0; c < channels; ++c) {
      const olmtest::Samples mono = olmtest::MakeMusic(1, rate, seconds, seed + static_cast<uint32_t>(c));
      for (size_t f = 0; f < frames; ++f) samples.data[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono.data[f];
    }
  }
  samples.data.resize(frames * static_cast<size_t>(channels));
  return samples;
}

// An open decoder over the file at path, as the library opens one.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) {
    Opened = File.OpenFS(path.wstring().c_str(), 0, nullptr, 1, 8) &&
             olmsound::detail::OpenOgg(File, View, Vf, olmsound::detail::kFileCallbacks) == 0;
  }
  ~OpenFile() {
    if (Opened) ov_clear(&Vf);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool Opened = false;
  olmfile::CFile File;
  olmsound::SOggView View;
  OggVorbis_File Vf;
};

// The file decoded whole in `segments` segments, the extra decoders opened
// on workerPath (the file's own path unless given); nullopt when it does not
// open or a read fails.
std::optional<std::vector<char>> Decode(const fs::path& path, int segments, const fs::path& workerPath = {}) {
  OpenFile open(path);
  if (!open.Opened) return std::nullopt;
  const int channels = ov_info(&open.Vf, -1)->channels;
  std::vector<char> out(static_cast<size_t>(ov_pcm_total(&open.Vf, -1)) * static_cast<size_t>(channels) * 2);
  const fs::path& workers = workerPath.empty() ? path : workerPath;
  const long long got =
      DecodeWholeOgg(nullptr, workers.wstring().c_str(), open.Vf, out.data(), out.size(), channels, segments);
  if (got < 0) return std::nullopt;
  out.resize(static_cast<size_t>(got));
  return out;
}

class OggWholeDecode : public ::testing::Test {
 protected:
  void TearDown() override { olmtest::FailOvReads(0); }
  fs::path Dir = olmtest::TestDataDir();
};

}  // namespace

TEST_F(OggWholeDecode, SegmentsGiveTheBytesOfTheDecodeFromTheStart) {
  struct Case {
    const char* Name;
    std::vector<olmtest::Samples> Links;  // one: a plain file; more: a chain
  };
  // Prime lengths, so no segment boundary falls on a page or a block; a
  // file shorter than some of its segment counts' pages; surround, whose
  // channels are put in OpenAL's order segment by segment.
  const Case cases[] = {
      {"stereo.ogg", {Music(2, 44100, 100003)}},
      {"mono.ogg", {Music(1, 22050, 60013)}},
      {"chain.ogg", {Music(2, 44100, 30011, 1), Music(2, 44100, 25013, 2), Music(2, 44100, 7919, 3)}},
      {"tiny.ogg", {Music(2, 44100, 997)}},
      {"surround.ogg", {Music(6, 48000, 40009)}},
  };
  const int segmentCounts[] = {2, 3, 4, 7, 8, 16, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    ASSERT_TRUE(c.Links.size() == 1 ? olmtest::WriteOgg(path.string(), c.Links[0])
                                    : olmtest::WriteChainedOgg(path.string(), c.Links));
    const auto whole = Decode(path, 1);
    ASSERT_TRUE(whole.has_value());
    size_t frames = 0;
    for (const olmtest::Samples& link : c.Links) frames += link.Frames();
    ASSERT_EQ(whole->size(), frames * static_cast<size_t>(c.Links[0].channels) * 2);
    for (const int segments : segmentCounts) {
      SCOPED_TRACE(std::to_string(segments) + " segments");
      const auto parts = Decode(path, segments);
      ASSERT_TRUE(parts.has_value());
      ASSERT_EQ(parts->size(), whole->size());
      EXPECT_TRUE(*parts == *whole) << "the segments' bytes differ from the decode from the start";
    }
  }
}

TEST_F(OggWholeDecode, TroubleInASegmentLeavesTheDecodeFromTheStartToFinish) {
  const fs::path path = Dir / "music.ogg";
  const fs::path shorter = Dir / "shorter.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), Music(2, 44100, 88211)));
  ASSERT_TRUE(olmtest::WriteOgg(shorter.string(), Music(2, 44100, 20011)));
  const auto whole = Decode(path, 1);
  ASSERT_TRUE(whole.has_value());

  // Over another file of the same length the further decoders' bytes show,
  // so the identity above is theirs, not a fall back to the first decoder.
  const fs::path other = Dir / "other.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(other.string(), Music(2, 44100, 88211, 7)));
  const auto otherWhole = Decode(other, 1);
  const auto mixed = Decode(path, 2, other);
  ASSERT_TRUE(otherWhole.has_value() && mixed.has_value());
  const size_t half = whole->size() / 2 / 4 * 4;
  EXPECT_TRUE(std::equal(mixed->begin(), mixed->begin() + static_cast<long>(half), whole->begin()));
  EXPECT_TRUE(std::equal(mixed->begin() + static_cast<long>(half), mixed->end(), otherWhole->begin() + static_cast<long>(half)));

  // The further decoders' file does not open.
  EXPECT_EQ(Decode(path, 4, Dir / "missing.ogg"), whole);
  // It is shorter: their seeks fail, or their segments end early.
  EXPECT_EQ(Decode(path, 4, shorter), whole);
  // A hole, in whichever segment meets it first: a real file cannot put one
  // where a test wants it, so the decoder's seam answers OV_HOLE.
  for (const int holes : {1, 3}) {
    olmtest::FailOvReads(holes);
    EXPECT_EQ(Decode(path, 4), whole) << holes << " holes";
    EXPECT_EQ(olmtest::OvReadFailuresLeft(), 0);
  }
  // A run of holes the decode from the start gives up at fails the decode,
  // as it fails that one. The holes are put on the loading thread, whose
  // decoder reads from the start: shared with the other threads, some would
  // fall to them (which only go back to that decoder) as the timing goes.
  olmtest::FailOvReads(olmsound::detail::kMaxConsecutiveReadErrors);
  EXPECT_EQ(Decode(path, 1), std::nullopt);
  olmtest::FailOvReadsOn(olmsound::detail::kMaxConsecutiveReadErrors, std::this_thread::get_id());
  EXPECT_EQ(Decode(path, 4), std::nullopt);
}

// A thread that falls behind leaves the rest of its segment to the others,
// which split it between them as they finish theirs; the bytes stay those
// of the decode from the start. The calling thread's first read is held, so
// that the others finish first whatever the machine's speed.
TEST_F(OggWholeDecode, TheOtherThreadsTakeOverTheSegmentOfAThreadThatFallsBehind) {
  const int rate = 8000;  // long files that encode quickly
  const size_t frames = 24 * rate;
  const fs::path path = Dir / "long.ogg";
  const fs::path other = Dir / "other.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), Music(1, rate, frames)));
  ASSERT_TRUE(olmtest::WriteOgg(other.string(), Music(1, rate, frames, 7)));
  const auto whole = Decode(path, 1);
  const auto otherWhole = Decode(other, 1);
  ASSERT_TRUE(whole.has_value() && otherWhole.has_value());

  // The further threads decode `workers`: the file itself, then another of
  // the same length, whose bytes show where they wrote.
  const auto heldDecode = [&](const fs::path& workers) {
    std::optional<std::vector<char>> parts;
    std::thread decode([&] {
      olmtest::HoldNextOvReadOn(std::this_thread::get_id());
      parts = Decode(path, 3, workers);
    });
    EXPECT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10)));
    // Long enough for two decoders to finish a third of a small file each
    // and split the held one's, even on a slow machine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    olmtest::ReleaseHeldOvRead();
    decode.join();
    return parts;
  };
  const auto parts = heldDecode({});
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(*parts == *whole) << "the split segments' bytes differ from the decode from the start";

  const auto mixed = heldDecode(other);
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), whole->size());
  size_t fromOther = 0;
  const size_t third = frames / 3;
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = f * 2;
    const bool own = std::equal(mixed->begin() + static_cast<long>(at), mixed->begin() + static_cast<long>(at + 2),
                                whole->begin() + static_cast<long>(at));
    const bool theirs = std::equal(mixed->begin() + static_cast<long>(at), mixed->begin() + static_cast<long>(at + 2),
                                   otherWhole->begin() + static_cast<long>(at));
    ASSERT_TRUE(own || theirs) << "frame " << f << " is from neither file";
    if (f < third && theirs && !own) ++fromOther;
  }
  // Most of the held thread's third was decoded by the other two.
  EXPECT_GT(fromOther, third / 2);
}

TEST_F(OggWholeDecode, OnlyALongFileOfOneFormatIsSplitAndNeverBeyondTheProcessorsOrTheCap) {
  const int rate = 8000;  // long files that encode quickly
  const fs::path longFile = Dir / "long.ogg";
  const fs::path shortFile = Dir / "short.ogg";
  const fs::path mixedChain = Dir / "mixed.ogg";
  const fs::path sameChain = Dir / "same.ogg";
  const auto secondsOf = [&](double seconds) { return static_cast<size_t>(seconds * rate); };
  ASSERT_TRUE(olmtest::WriteOgg(longFile.string(), Music(1, rate, secondsOf(41.0))));
  ASSERT_TRUE(olmtest::WriteOgg(shortFile.string(), Music(1, rate, secondsOf(7.9))));
  ASSERT_TRUE(olmtest::WriteChainedOgg(mixedChain.string(), {Music(1, rate, secondsOf(20.0)), Music(1, 11025, secondsOf(20.0))}));
  ASSERT_TRUE(olmtest::WriteChainedOgg(sameChain.string(), {Music(1, rate, secondsOf(10.0)), Music(1, rate, secondsOf(10.0))}));

  struct Case {
    const fs::path* Path;
    int Processors;
    int Segments;
  };
  const Case cases[] = {
      {&longFile, 1, 1},     // one processor
      {&longFile, 2, 2},     //
      {&longFile, 64, 8},    // the cap
      {&shortFile, 64, 1},   // under two segments' worth of audio
      {&sameChain, 64, 5},   // a chain of one format is one file
      {&mixedChain, 64, 1},  // links of two rates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path->filename().string() + " on " + std::to_string(c.Processors) + " processors");
    OpenFile open(*c.Path);
    ASSERT_TRUE(open.Opened);
    EXPECT_EQ(WholeOggSegments(open.Vf, ov_pcm_total(&open.Vf, -1), c.Processors), c.Segments);
  }
}
