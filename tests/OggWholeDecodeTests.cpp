// The whole-file Ogg decode in segments: whatever the file and however many
// segments, the bytes are those of one decode from the start, and any
// trouble in a segment leaves the decode from the start to finish the job.
// The decode is internal to the library, whose symbols are hidden, so this
// executable builds it in (tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Encoders.h"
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
    if (Opened) Digest = olmsound::detail::DigestOf(File, View.End);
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
  uint64_t Digest = 0;
};

// The file decoded whole in `segments` segments, the extra decoders opened
// on workerPath (the file's own path unless given); nullopt when it does not
// open or a read fails.
std::optional<std::vector<char>> Decode(const fs::path& path, int segments, const fs::path& workerPath = {},
                                        const std::function<void()>& opened = {}) {
  OpenFile open(path);
  if (!open.Opened) return std::nullopt;
  if (opened) opened();
  const int channels = ov_info(&open.Vf, -1)->channels;
  std::vector<char> out(static_cast<size_t>(ov_pcm_total(&open.Vf, -1)) * static_cast<size_t>(channels) * 2);
  const fs::path& workers = workerPath.empty() ? path : workerPath;
  const long long got =
      DecodeWholeOgg(nullptr, workers.wstring().c_str(), open.File, open.View.End, open.Digest, open.Vf, out.data(),
                     out.size(), channels, segments);
  if (got < 0) return std::nullopt;
  out.resize(static_cast<size_t>(got));
  return out;
}

// The offsets of the pages of a file that holds whole pages only.
std::vector<size_t> PageOffsets(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> pages;
  for (size_t at = 0; at + 27 <= bytes.size();) {
    pages.push_back(at);
    const size_t segments = bytes[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += bytes[at + 27 + i];
    at += 27 + segments + body;
  }
  return pages;
}

// Rewrites the granule positions of the audio pages [first, first + count)
// (counted from the first page after the two header pages) as change(old),
// each page's checksum made good again; false when the file has fewer.
template <typename Change>
bool RewriteGranules(const fs::path& path, size_t first, size_t count, Change change) {
  auto bytes = olmtest::ReadBytes(path.string());
  if (!bytes) return false;
  const std::vector<size_t> pages = PageOffsets(*bytes);
  if (pages.size() < 2 + first + count) return false;
  for (size_t k = 2 + first; k < 2 + first + count; ++k) {
    uint8_t* page = bytes->data() + pages[k];
    const size_t size = (k + 1 < pages.size() ? pages[k + 1] : bytes->size()) - pages[k];
    int64_t granule;
    std::memcpy(&granule, page + 6, 8);
    granule = change(granule);
    std::memcpy(page + 6, &granule, 8);
    std::memset(page + 22, 0, 4);
    const uint32_t crc = olmtest::OggCrc(page, size);
    std::memcpy(page + 22, &crc, 4);
  }
  return olmtest::WriteBytes(path.string(), *bytes);
}

size_t AudioPages(const fs::path& path) {
  const auto bytes = olmtest::ReadBytes(path.string());
  return bytes ? PageOffsets(*bytes).size() - 2 : 0;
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
    // The encoder's positions hold, so these files are decoded in segments.
    OpenFile open(path);
    ASSERT_TRUE(open.Opened);
    EXPECT_TRUE(olmsound::detail::WalkPages(open.File, open.View.End).PositionsHold);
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

// The further decoders are placed by the pages' granule positions, and the
// decode from the start never reads them: wrong positions over a run of
// pages would put a segment's frames where they do not belong. Every case
// is a file whose pages' positions were rewritten, checksums made good.
TEST_F(OggWholeDecode, WrongGranulePositionsStillGiveTheDecodeFromTheStart) {
  const int rate = 8000;  // long files that encode quickly
  const fs::path made = Dir / "made.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(made.string(), Music(1, rate, 24 * rate + 7)));
  const size_t pages = AudioPages(made);
  ASSERT_GE(pages, 12u);
  struct Case {
    const char* Name;
    size_t First;
    size_t Count;
    int64_t Shift;  // 0: the positions are unset (-1) instead
  };
  const Case cases[] = {
      {"run ahead", pages / 4, pages / 3, 3000},
      {"run behind", pages / 4, pages / 3, -3000},
      {"run from the first audio page", 0, pages / 2, 5000},
      {"run to the end", pages / 2, pages - pages / 2, 2000},
      {"run over all but the last page", 0, pages - 1, 3000},
      {"one page", pages / 2, 1, 40000},
      {"positions unset", pages / 5, pages / 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / "granules.ogg";
    fs::copy_file(made, path, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(RewriteGranules(path, c.First, c.Count,
                                [&](int64_t granule) { return c.Shift == 0 ? -1 : granule + c.Shift; }));
    const auto whole = Decode(path, 1);
    ASSERT_TRUE(whole.has_value());
    for (const int segments : {2, 3, 4, 8}) {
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

  // The calling thread decodes half at most, so the identity above is the
  // further decoder's too, not a fall back to the first decoder.
  olmtest::CountOvReadBytesOn(std::this_thread::get_id());
  EXPECT_TRUE(Decode(path, 2) == whole);
  EXPECT_LE(olmtest::OvReadBytesCounted(), static_cast<long long>(whole->size() / 2));
  olmtest::CountOvReadBytesOn(std::thread::id());

  // The further decoders' file does not open.
  EXPECT_EQ(Decode(path, 4, Dir / "missing.ogg"), whole);
  // It is another file: the load fails rather than mix the two.
  EXPECT_EQ(Decode(path, 4, shorter), std::nullopt);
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

// Every decoder of the load reads the one file the load opened: a file
// replaced on disk once the load has opened it, or rewritten in place while
// it decodes, fails the load rather than giving part of the old file and
// part of the new. Replaced, the file the load holds open stays the old one,
// which a decode from the start alone reads whole.
TEST_F(OggWholeDecode, AFileThatChangesDuringTheLoadFailsIt) {
  const int rate = 8000;  // long files that encode quickly
  const fs::path path = Dir / "music.ogg";
  const fs::path older = Dir / "older.ogg";
  const fs::path newer = Dir / "newer.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(older.string(), Music(1, rate, 24 * rate)));
  ASSERT_TRUE(olmtest::WriteOgg(newer.string(), Music(1, rate, 24 * rate, 7)));
  const auto oldWhole = Decode(older, 1);
  ASSERT_TRUE(oldWhole.has_value());
  const auto replace = [&] { fs::copy_file(older, path, fs::copy_options::overwrite_existing); };

  const auto replaced = [&](int segments) {
    replace();
    return Decode(path, segments, {}, [&] {
      const fs::path next = Dir / "next.ogg";
      fs::copy_file(newer, next, fs::copy_options::overwrite_existing);
      fs::rename(next, path);
    });
  };
  EXPECT_TRUE(replaced(1) == oldWhole);
  EXPECT_FALSE(replaced(4).has_value());

  // Rewritten in place while the loading thread's first read is held.
  for (const int segments : {1, 4}) {
    SCOPED_TRACE(std::to_string(segments) + " segments");
    replace();
    std::optional<std::vector<char>> parts = std::vector<char>{};
    // Armed before the decode starts, so the wait below sees this hold and
    // not the one before it.
    std::promise<void> armed;
    std::thread decode([&, start = armed.get_future()] {
      start.wait();
      parts = Decode(path, segments);
    });
    olmtest::HoldNextOvReadOn(decode.get_id());
    armed.set_value();
    EXPECT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10)));
    ASSERT_TRUE(olmtest::WriteBytes(path.string(), *olmtest::ReadBytes(newer.string())));
    olmtest::ReleaseHeldOvRead();
    decode.join();
    EXPECT_FALSE(parts.has_value());
  }
}

// A thread that falls behind leaves the rest of its segment to the others,
// which split it between them as they finish theirs; the bytes stay those
// of the decode from the start. The calling thread's first read is held, so
// that the others finish first whatever the machine's speed.
TEST_F(OggWholeDecode, TheOtherThreadsTakeOverTheSegmentOfAThreadThatFallsBehind) {
  const int rate = 8000;  // long files that encode quickly
  const size_t frames = 24 * rate;
  const fs::path path = Dir / "long.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), Music(1, rate, frames)));
  const auto whole = Decode(path, 1);
  ASSERT_TRUE(whole.has_value());

  std::optional<std::vector<char>> parts;
  long long own = 0;  // the bytes the held thread decoded
  std::thread decode([&] {
    olmtest::CountOvReadBytesOn(std::this_thread::get_id());
    olmtest::HoldNextOvReadOn(std::this_thread::get_id());
    parts = Decode(path, 3);
    own = olmtest::OvReadBytesCounted();
    olmtest::CountOvReadBytesOn(std::thread::id());
  });
  EXPECT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10)));
  // Long enough for two decoders to finish a third of a small file each
  // and split the held one's, even on a slow machine.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  olmtest::ReleaseHeldOvRead();
  decode.join();
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(*parts == *whole) << "the split segments' bytes differ from the decode from the start";
  // Most of the held thread's third was decoded by the other two.
  EXPECT_LT(own, static_cast<long long>(frames / 3 / 2 * 2));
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
