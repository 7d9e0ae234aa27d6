// CSoundBufferStream against the real libvorbisfile and OpenAL Soft: which
// files it records, the three blocks it fills and gives back, block sizes and
// formats read back from OpenAL, rewinding, and broken files.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "VorbisSeam.h"

namespace fs = std::filesystem;
using olmsound::CSoundBufferStream;
using olmsound::E_RET_READB;
using olmsound::RET_READB_END;
using olmsound::RET_READB_ERROR;
using olmsound::RET_READB_NO_FREE;
using olmsound::RET_READB_OK;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::Tone;
using Texts = std::vector<std::string>;

namespace {

// Holds 131072 samples of 16 bits, so 3 s of mono at 44100 Hz (264600 bytes) takes one full block
// and a rest of 2456 bytes. Many tests below tell the position in the file from that difference in
// size.
constexpr int kBlock = 262144;

// The stream deletes its AL buffers only when told; do it while the context
// of the test's system still exists.
struct Stream : CSoundBufferStream {
  ~Stream() { DeleteBuffers(); }
};

// The -1 defaults are values no real buffer reports, so a query that OpenAL rejects, which writes
// nothing, cannot pass for a match.
struct BlockInfo {
  int Size = -1;
  int Channels = -1;
  int Bits = -1;
  int Frequency = -1;
};

// Asks OpenAL rather than the stream, so the tests compare what was really uploaded. Needs a
// current context and a live buffer name.
BlockInfo Info(ALuint buffer) {
  BlockInfo info;
  alGetBufferi(buffer, AL_SIZE, &info.Size);
  alGetBufferi(buffer, AL_CHANNELS, &info.Channels);
  alGetBufferi(buffer, AL_BITS, &info.Bits);
  alGetBufferi(buffer, AL_FREQUENCY, &info.Frequency);
  return info;
}

int SizeOf(ALuint buffer) { return Info(buffer).Size; }

// Reads block after block, giving each back at once, until a read is not OK.
std::vector<BlockInfo> Drain(CSoundBufferStream& stream, E_RET_READB& last) {
  std::vector<BlockInfo> blocks;
  // The bound turns a stream that never ends into a failed test instead of a hang: `last` is then
  // still RET_READB_OK, which is neither the end nor an error.
  for (int i = 0; i < 1000; ++i) {
    ALuint buffer = 0;
    last = stream.ReadFreeBlock(buffer);
    if (last != RET_READB_OK) break;
    // The format has to be read before the next ReadFreeBlock, which may fill this same buffer
    // again.
    blocks.push_back(Info(buffer));
    // With each block returned at once, at most one of the three is taken by this loop, so a file
    // of many blocks drains without running into RET_READB_NO_FREE.
    stream.FreeBuffer(buffer);
  }
  return blocks;
}

std::vector<int> Sizes(const std::vector<BlockInfo>& blocks) {
  std::vector<int> sizes;
  for (const BlockInfo& b : blocks) sizes.push_back(b.Size);
  return sizes;
}

// How a file of `bytes` decoded bytes splits into blocks.
std::vector<int> Split(size_t bytes) {
  std::vector<int> sizes;
  // 264600 bytes give {262144, 2456}. An exact multiple such as 524288 gives two full blocks and
  // no empty third, and 0 bytes give an empty list.
  for (size_t at = 0; at < bytes; at += kBlock) sizes.push_back(static_cast<int>(std::min<size_t>(kBlock, bytes - at)));
  return sizes;
}

// The expected length comes from a separate decode of the same file, at two bytes per 16-bit
// sample. A failed decode is noted with EXPECT, because ASSERT cannot be used in a function that
// returns a value, and then counts as 0 bytes.
size_t DecodedBytes(const fs::path& path) {
  const auto pcm = olmtest::DecodeOgg(path.string());
  EXPECT_TRUE(pcm.has_value()) << path;
  return pcm ? pcm->samples.size() * 2 : 0;
}

// Wide strings convert to fs::path on the way in, so this also turns a std::wstring path into the
// narrow form the reports use.
std::string Narrow(const fs::path& path) { return path.string(); }

// Offset of the first page after the three Vorbis header packets, walking
// the pages by their headers (a lacing value below 255 ends a packet).
size_t AudioStart(const std::vector<uint8_t>& bytes) {
  // A page is a 27-byte header whose last byte counts the lacing values, then those values, then
  // the body. The first page holds only the 30-byte identification packet, so it ends at 27 + 1 +
  // 30 = 58. The walk expects whole pages, and audio starts on a fresh page, so the result is a
  // page border.
  int packets = 0;
  size_t at = 0;
  while (at + 27 <= bytes.size() && packets < 3) {
    const size_t segments = bytes[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) {
      const uint8_t lacing = bytes[at + 27 + i];
      body += lacing;
      // A packet of 600 bytes is laced 255, 255, 90 and one of 510 bytes 255, 255, 0, so exactly
      // one value below 255 closes each packet. A packet that runs on into the next page is not
      // counted until its last value is met there.
      if (lacing < 255) ++packets;
    }
    at += 27 + segments + body;
  }
  return at;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = olmtest::TestDataDir();
    // The streams create and fill OpenAL buffers, which takes the context of a started system. A
    // fatal failure here keeps the test body from running.
    ASSERT_EQ(System.Init(2), 1);
  }
  // The failure count lives outside the fixture, so one left over by a test that stopped early
  // would otherwise hit the decoder reads of the next test.
  void TearDown() override { olmtest::FailOvReads(0); }

  // Returns the wide path that Load takes. A failed write is only recorded, and the test then goes
  // on with a path that may have no file behind it.
  std::wstring Ogg(const std::string& name, const Tone& tone) {
    const fs::path path = Dir / name;
    EXPECT_TRUE(olmtest::WriteOgg(path.string(), tone)) << path;
    return path.wstring();
  }

  // The channel count stays at Tone's default, which the sizes below take as one: 3.0 s at 44100
  // Hz is 132300 samples, or 264600 bytes. Tests that need stereo set it afterwards.
  static Tone Mono(double seconds, int rate = 44100) {
    Tone tone;
    tone.seconds = seconds;
    tone.rate = rate;
    return tone;
  }

  fs::path Dir;
  // As a fixture member it outlives the streams, which are locals of the test bodies.
  olmtest::TestSystem System;
};

}  // namespace

TEST_F(StreamTest, ReadsTakeTheFreeBlocksInOrderAndFreeBufferGivesOneBack) {
  // 5 s of stereo: three full blocks and a fourth of 95568 bytes.
  Tone tone = Mono(5.0);
  tone.channels = 2;
  const std::wstring path = Ogg("stereo.ogg", tone);
  Stream stream;
  ASSERT_EQ(stream.Load(path.c_str()), 1);
  EXPECT_EQ(stream.GetFileName(), path);

  StderrCapture capture;
  ALuint b[3] = {};
  for (ALuint& buffer : b) {
    ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
    EXPECT_EQ(alIsBuffer(buffer), AL_TRUE);
    EXPECT_EQ(SizeOf(buffer), kBlock);
  }
  EXPECT_EQ(std::set<ALuint>(b, b + 3).size(), 3u);
  ALuint none = 12345;
  // There is still data in the file, so this answer is about the blocks alone: the caller holds
  // all three.
  EXPECT_EQ(stream.ReadFreeBlock(none), RET_READB_NO_FREE);

  // Names that are not one of the three change nothing.
  EXPECT_EQ(stream.FreeBuffer(0), 0);
  // AL names are not zero, so the sum of the three differs from each of them.
  EXPECT_EQ(stream.FreeBuffer(b[0] + b[1] + b[2]), 0);
  EXPECT_EQ(stream.ReadFreeBlock(none), RET_READB_NO_FREE);

  // Giving back the middle block shows that the read picks whichever block is free, not the one
  // that follows the last it handed out.
  EXPECT_EQ(stream.FreeBuffer(b[1]), 1);
  ALuint again = 0;
  ASSERT_EQ(stream.ReadFreeBlock(again), RET_READB_OK);
  EXPECT_EQ(again, b[1]);
  EXPECT_EQ(SizeOf(again), 882000 - 3 * kBlock);

  // At the end the free block stays free and the name is still given.
  EXPECT_EQ(stream.FreeBuffer(b[2]), 1);
  ALuint end = 0;
  EXPECT_EQ(stream.ReadFreeBlock(end), RET_READB_END);
  // RET_READB_END writes a buffer name although nothing was filled, so a caller must go by the
  // result and not by the name.
  EXPECT_EQ(end, b[2]);
  stream.FreeBufferAll();
  EXPECT_EQ(stream.ReadFreeBlock(end), RET_READB_END);
  // With all three free the search starts at the first block again, although the last call named
  // the third. Repeating the read at the end changes nothing.
  EXPECT_EQ(end, b[0]);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(StreamTest, BlocksCarryTheFilesFormatAndAddUpToItsDecodedLength) {
  struct Case {
    const char* Name;
    int Channels;
    int Rate;
    std::function<bool(const fs::path&)> Write;
  };
  // The inner lambda captures by value because it is called only after this one has returned and
  // its parameters are gone.
  auto tone = [](int channels, int rate, double seconds) {
    return [=](const fs::path& p) {
      Tone t = Mono(seconds, rate);
      t.channels = channels;
      return olmtest::WriteOgg(p.string(), t);
    };
  };
  const Case cases[] = {
      // 264600 bytes: one full mono block of 131072 samples and a rest.
      {"mono.ogg", 1, 44100, tone(1, 44100, 3.0)},
      {"stereo.ogg", 2, 22050, tone(2, 22050, 2.0)},
      {"SHORT.OGG", 1, 8000, tone(1, 8000, 0.3)},
      {"Mixed.Ogg", 2, 48000, tone(2, 48000, 0.3)},
      // Two links of one format: the decoder crosses into the second.
      {"chained.ogg", 1, 44100,
       [](const fs::path& p) {
         // The first link decodes to 176400 bytes, so the first block has to take 85744 more from
         // the second link to be full. The remaining 46556 bytes make the second block.
         return olmtest::WriteChainedOgg(p.string(), {olmtest::MakeTone(Mono(2.0)), olmtest::MakeTone(Mono(1.5))});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    ASSERT_TRUE(c.Write(path));
    // A new stream for each case, so neither the open file nor the blocks of the case before can
    // carry over.
    Stream stream;
    StderrCapture capture;
    ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
    E_RET_READB last = RET_READB_OK;
    const std::vector<BlockInfo> blocks = Drain(stream, last);
    EXPECT_EQ(last, RET_READB_END);
    EXPECT_EQ(Sizes(blocks), Split(DecodedBytes(path)));
    for (const BlockInfo& b : blocks) {
      EXPECT_EQ(b.Channels, c.Channels);
      EXPECT_EQ(b.Bits, 16);
      EXPECT_EQ(b.Frequency, c.Rate);
    }
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

// The size of the next block shows where the decoder stands: 262144 bytes mean the start of the
// long file, 2456 mean that its first block has already been read.
TEST_F(StreamTest, GoToBeginRestartsAtTheFirstSample) {
  const std::wstring longer = Ogg("long.ogg", Mono(3.0));
  const std::wstring shorter = Ogg("short.ogg", Mono(0.3));
  StderrCapture capture;
  {
    Stream stream;
    // Before the first read it opens the file.
    ASSERT_EQ(stream.Load(longer.c_str()), 1);
    EXPECT_EQ(stream.GoToBegin(), 1);
    ALuint first = 0;
    ASSERT_EQ(stream.ReadFreeBlock(first), RET_READB_OK);
    // Mid-file: without the rewind the next block would be the short rest.
    EXPECT_EQ(stream.GoToBegin(), 1);
    // Returns the block taken before the rewind, so the drain starts with all three free.
    stream.FreeBufferAll();
    E_RET_READB last = RET_READB_OK;
    EXPECT_EQ(Sizes(Drain(stream, last)), (std::vector<int>{kBlock, 264600 - kBlock}));
    EXPECT_EQ(last, RET_READB_END);
    // The end does not rewind by itself.
    EXPECT_EQ(Sizes(Drain(stream, last)), std::vector<int>{});
    EXPECT_EQ(stream.GoToBegin(), 1);
    EXPECT_EQ(Sizes(Drain(stream, last)), (std::vector<int>{kBlock, 264600 - kBlock}));
  }
  {
    // This file fits in one block, so the first read already uses it up. Only a real rewind can
    // produce the same block again, since a stream left at its end yields none.
    Stream stream;
    ASSERT_EQ(stream.Load(shorter.c_str()), 1);
    E_RET_READB last = RET_READB_OK;
    const std::vector<int> whole = Sizes(Drain(stream, last));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(whole[0]), DecodedBytes(Dir / "short.ogg"));
    EXPECT_EQ(stream.GoToBegin(), 1);
    EXPECT_EQ(Sizes(Drain(stream, last)), whole);
  }
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// Only tone.ogg exists on disk. A .wav name is a known kind whose load fails, hence its different
// report, while the others are refused by their extension. In tone.ogg.bak the last extension
// decides, not the .ogg within.
TEST_F(StreamTest, OnlyStreamableFormatsAreRecordedAndOthersAreRefusedWithTheirReport) {
  const std::wstring ogg = Ogg("tone.ogg", Mono(0.3));
  struct Case {
    const wchar_t* Path;
    Texts Reports;
  };
  const std::wstring dir = Dir.wstring() + L"/";
  const std::string unsupported = "Unsupported sound format " + Narrow(Dir) + "/";
  const Case cases[] = {
      {L"tone.wav", {"Load file " + Narrow(Dir) + "/tone.wav"}},
      {L"TONE.WAV", {"Load file " + Narrow(Dir) + "/TONE.WAV"}},
      {L"tone.aiff", {unsupported + "tone.aiff."}},
      {L"tone", {unsupported + "tone."}},
      {L"tone.ogg.bak", {unsupported + "tone.ogg.bak."}},
  };
  for (const Case& c : cases) {
    const std::wstring path = dir + c.Path;
    SCOPED_TRACE(Narrow(path));
    Stream stream;
    // A refused name also ends the Ogg stream that was open and forgets its kind.
    ASSERT_EQ(stream.Load(ogg.c_str()), 1);
    ALuint opened = 0;
    ASSERT_EQ(stream.ReadFreeBlock(opened), RET_READB_OK);
    stream.FreeBufferAll();
    StderrCapture capture;
    EXPECT_EQ(stream.Load(path.c_str()), 0);
    // The old name is cleared as well, so a later read cannot go back to the Ogg file that was
    // open.
    EXPECT_EQ(stream.GetFileName(), L"");
    EXPECT_EQ(ReportTexts(capture.text()), c.Reports);
    capture.stop();

    StderrCapture quiet;
    ALuint buffer = 777;
    EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_ERROR);
    // Unlike at the end of a file, an error leaves the caller's variable as it was.
    EXPECT_EQ(buffer, 777u);
    // With no kind recorded there is nothing to rewind, and that counts as success. Compare the
    // missing Ogg file in the next test, where the rewind tries to open it and returns 0.
    EXPECT_EQ(stream.GoToBegin(), 1);
    EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_ERROR);
    EXPECT_TRUE(ReportTexts(quiet.text()).empty()) << quiet.text();
  }
}

TEST_F(StreamTest, AMissingFileIsRecordedAndEveryOpenTriesItAgain) {
  const fs::path path = Dir / "later.ogg";
  const std::string name = Narrow(path);
  Stream stream;
  StderrCapture capture;
  // Load goes by the name and does not open an Ogg file, so it succeeds and reports nothing even
  // though the file is not there yet.
  ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty());
  ALuint buffer = 0;
  EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_ERROR);
  EXPECT_EQ(stream.GoToBegin(), 0);
  // Each of the two calls makes its own attempt and leaves its own pair of reports. The "ReadOgg."
  // prefix marks the one that came from the read, the plain "Load file" the one from the rewind.
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"Open sound file.", "ReadOgg. Load file " + name, "Open sound file.", "Load file " + name}));
  capture.stop();

  Ogg("later.ogg", Mono(0.3));
  StderrCapture after;
  // The earlier failures are not remembered: the read opens the file that has since appeared,
  // without another Load.
  ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
  EXPECT_EQ(static_cast<size_t>(SizeOf(buffer)), DecodedBytes(path));
  EXPECT_TRUE(ReportTexts(after.text()).empty()) << after.text();
}

TEST_F(StreamTest, BrokenFilesFailTheFirstReadOrEndWhereTheirDataEnds) {
  const fs::path good = Dir / "good.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(good.string(), olmtest::MakeMusic(2, 44100, 2.0)));
  const auto bytes = olmtest::ReadBytes(good.string());
  ASSERT_TRUE(bytes.has_value());
  const size_t audio = AudioStart(*bytes);
  // Keeps the cut at (58 + audio) / 2 past the first page and short of the audio, so that the file
  // ends inside the remaining headers.
  ASSERT_GT(audio, 58u);
  struct Case {
    const char* Name;
    std::function<bool(const std::string&)> Write;
    // The border is the end of the three headers: a file cut before it cannot be opened, one cut
    // at or after it opens and just ends early.
    bool FailsToOpen;
  };
  // Each returned lambda keeps its own `n`, while `good` may be held by reference because it
  // outlives the cases.
  auto cut = [&](size_t n) { return [&good, n](const std::string& p) { return olmtest::WriteTruncatedCopy(good.string(), p, n); }; };
  const Case cases[] = {
      {"empty.ogg", olmtest::WriteEmptyFile, true},
      {"text.ogg", [](const std::string& p) { return olmtest::WriteNotOgg(p, olmtest::NotOgg::kText); }, true},
      {"random.ogg", [](const std::string& p) { return olmtest::WriteNotOgg(p, olmtest::NotOgg::kRandomBytes); }, true},
      {"cut-in-first-page.ogg", cut(20), true},
      {"cut-after-first-page.ogg", cut(58), true},
      {"cut-in-headers.ogg", cut((58 + audio) / 2), true},
      {"headers-only.ogg", cut(audio), false},
      {"cut-in-audio.ogg", cut(bytes->size() / 2), false},
      {"last-byte-missing.ogg", cut(bytes->size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    ASSERT_TRUE(c.Write(path.string()));
    Stream stream;
    ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
    StderrCapture capture;
    E_RET_READB last = RET_READB_OK;
    const std::vector<int> sizes = Sizes(Drain(stream, last));
    if (c.FailsToOpen) {
      EXPECT_EQ(last, RET_READB_ERROR);
      EXPECT_TRUE(sizes.empty());
      // There is exactly one pair of reports because opening happens in the first read and Drain
      // stops at its error.
      EXPECT_EQ(ReportTexts(capture.text()),
                (Texts{"Open callbacks sound file ogg.", "ReadOgg. Load file " + path.string()}));
    } else {
      EXPECT_EQ(last, RET_READB_END);
      // The expectation is decoded from the cut file itself, not from the good one. With headers
      // only that is 0 bytes, so Split gives no blocks and the first read already answers
      // RET_READB_END.
      EXPECT_EQ(sizes, Split(DecodedBytes(path)));
      EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    }
  }
}

TEST_F(StreamTest, LoadOnAnOpenStreamKeepsTheOpenFileUntilClose) {
  const std::wstring first = Ogg("first.ogg", Mono(3.0));
  const std::wstring second = Ogg("second.ogg", Mono(0.3));
  Stream stream;
  // Closing what never opened is harmless, and twice too.
  stream.Close();
  stream.Close();
  ASSERT_EQ(stream.Load(first.c_str()), 1);
  ALuint buffer = 0;
  ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
  // On an open stream Load replaces only the recorded name. The decoder stays on the first file,
  // so from here the name and the data belong to different files.
  ASSERT_EQ(stream.Load(second.c_str()), 1);
  EXPECT_EQ(stream.GetFileName(), second);
  stream.FreeBufferAll();
  ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
  // These 2456 bytes are the rest of the first file. The second, 0.3 s long, would have given
  // 26460.
  EXPECT_EQ(SizeOf(buffer), 264600 - kBlock);

  // Closed, the next read opens the recorded file from its start.
  stream.Close();
  stream.FreeBufferAll();
  E_RET_READB last = RET_READB_OK;
  EXPECT_EQ(Sizes(Drain(stream, last)), Split(DecodedBytes(Dir / "second.ogg")));

  // Released, it has no file left to open.
  EXPECT_EQ(stream.Release(), 1);
  EXPECT_EQ(stream.GetFileName(), L"");
  StderrCapture capture;
  EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_ERROR);
  // The report names an empty path but still comes from the Ogg read, so Release clears the name
  // and keeps the kind. After a refused Load the same read fails without a report.
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Open sound file.", "ReadOgg. Load file "}));
}

TEST_F(StreamTest, DeletedBuffersAreGoneUntilTheNextOpenMakesNewOnes) {
  // 6.5 s are 573300 bytes: two full blocks and one of 49012, just enough for three reads to hand
  // out all three buffer names.
  const std::wstring path = Ogg("tone.ogg", Mono(6.5));
  Stream stream;
  ASSERT_EQ(stream.Load(path.c_str()), 1);
  ALuint old[3] = {};
  for (ALuint& b : old) ASSERT_EQ(stream.ReadFreeBlock(b), RET_READB_OK);
  StderrCapture capture;
  stream.DeleteBuffers();
  for (ALuint b : old) EXPECT_EQ(alIsBuffer(b), AL_FALSE) << b;
  // Still open, but with no buffer to fill.
  ALuint buffer = 0;
  // The three reads also used up the file, yet the answer is not RET_READB_END: having no buffer
  // is noticed before the end of the data.
  EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_NO_FREE);
  stream.DeleteBuffers();
  // The buffers are made when the file is opened, so the stream must be closed for the next read
  // to create them. That read then starts over, which the full block shows.
  stream.Close();
  ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
  EXPECT_EQ(alIsBuffer(buffer), AL_TRUE);
  EXPECT_EQ(SizeOf(buffer), kBlock);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(StreamTest, ADecoderErrorOtherThanAHoleFailsTheBlockWithoutAnotherRead) {
  const std::wstring path = Ogg("tone.ogg", Mono(3.0));
  Stream stream;
  ASSERT_EQ(stream.Load(path.c_str()), 1);
  // Opens the file before the bad answer is armed, so that the decoding of the block is what meets
  // it.
  ASSERT_EQ(stream.GoToBegin(), 1);
  olmtest::AnswerBadLinkOnce();
  ALuint buffer = 0;
  EXPECT_EQ(stream.ReadFreeBlock(buffer), RET_READB_ERROR);
  EXPECT_EQ(olmtest::OvReadsAfterBadLink(), 0) << "the decoder was read again after OV_EBADLINK";
}

TEST_F(StreamTest, SurroundBlocksHoldWholeFramesAndOtherCountsFailTheFirstRead) {
  struct Case {
    int Channels;
    bool Plays;
  };
  for (const Case c : {Case{4, true}, Case{6, true}, Case{7, true}, Case{8, true}, Case{3, false}, Case{5, false}}) {
    SCOPED_TRACE(c.Channels);
    olmtest::Samples samples = olmtest::MakeMusic(1, 44100, 2.0);
    olmtest::Samples wide;
    wide.channels = c.Channels;
    // Copies each mono sample into every channel, so the number of frames stays the same and only
    // their width grows.
    for (const float v : samples.data) wide.data.insert(wide.data.end(), static_cast<size_t>(c.Channels), v);
    const fs::path path = Dir / ("surround" + std::to_string(c.Channels) + ".ogg");
    ASSERT_TRUE(olmtest::WriteOgg(path.string(), wide));
    Stream stream;
    ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
    StderrCapture capture;
    E_RET_READB last = RET_READB_OK;
    const std::vector<BlockInfo> blocks = Drain(stream, last);
    if (!c.Plays) {
      EXPECT_EQ(last, RET_READB_ERROR);
      EXPECT_TRUE(blocks.empty());
      EXPECT_EQ(ReportTexts(capture.text()),
                (Texts{"File " + path.string() + ". Unsupported number of channels " + std::to_string(c.Channels) + ".",
                       "ReadOgg. Load file " + path.string()}));
      continue;
    }
    EXPECT_EQ(last, RET_READB_END);
    const int frameBytes = c.Channels * 2;
    size_t total = 0;
    for (const BlockInfo& b : blocks) {
      EXPECT_EQ(b.Channels, c.Channels);
      EXPECT_EQ(b.Size % frameBytes, 0);
      // A frame of 6 channels is 12 bytes and 262144 % 12 is 4, so a block holds at most 262140;
      // with 7 channels it is 262136. Frames of 4 and 8 channels divide the block evenly.
      EXPECT_LE(b.Size, kBlock - kBlock % frameBytes);
      total += static_cast<size_t>(b.Size);
    }
    // The bytes a block leaves unused at its end must not cost any sound: the frame that did not
    // fit has to turn up in the next block.
    EXPECT_EQ(total, DecodedBytes(path));
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
}

// One OpenAL queue plays one format, so a chain whose links differ in rate
// or channels would play its later links at the first link's: refused at the
// open, whichever link differs.
TEST_F(StreamTest, AChainWhoseLinksDifferInRateOrChannelsFailsTheFirstRead) {
  struct Case {
    const char* Name;
    std::vector<Tone> Links;
    int Link;  // the first that differs, counted from 1
  };
  Tone stereo = Mono(0.5);
  stereo.channels = 2;
  // The third case has two equal links in front, so comparing only the second link with the first
  // would let it through.
  const Case cases[] = {
      {"rates.ogg", {Mono(0.5), Mono(0.5, 22050)}, 2},
      {"channels.ogg", {stereo, Mono(0.5)}, 2},
      {"third.ogg", {Mono(0.5), Mono(0.5), Mono(0.5, 48000)}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path path = Dir / c.Name;
    std::vector<olmtest::Samples> links;
    for (const Tone& t : c.Links) links.push_back(olmtest::MakeTone(t));
    ASSERT_TRUE(olmtest::WriteChainedOgg(path.string(), links));
    Stream stream;
    ASSERT_EQ(stream.Load(path.wstring().c_str()), 1);
    StderrCapture capture;
    E_RET_READB last = RET_READB_OK;
    EXPECT_TRUE(Drain(stream, last).empty());
    EXPECT_EQ(last, RET_READB_ERROR);
    const Tone& first = c.Links[0];
    const Tone& other = c.Links[static_cast<size_t>(c.Link - 1)];
    // For channels.ogg the first line ends "Link 2 of the chain has 1 channels at 44100 Hz, the
    // first link 2 at 44100 Hz."
    EXPECT_EQ(ReportTexts(capture.text()),
              (Texts{"File " + path.string() + ". Link " + std::to_string(c.Link) + " of the chain has " +
                         std::to_string(other.channels) + " channels at " + std::to_string(other.rate) +
                         " Hz, the first link " + std::to_string(first.channels) + " at " + std::to_string(first.rate) +
                         " Hz.",
                     "ReadOgg. Load file " + path.string()}));
  }
}

// A thread with a 256 KiB stack (what some engines give their workers) can
// fill a block: the block is not decoded on the caller's stack.
TEST_F(StreamTest, AThreadWithASmallStackFillsABlock) {
  const std::wstring path = Ogg("tone.ogg", Mono(3.0));
  Stream stream;
  ASSERT_EQ(stream.Load(path.c_str()), 1);
  // A pthread start routine takes a single pointer, so the stream and the result travel together.
  // The result starts as an error, so a thread that never set it cannot pass.
  struct Job {
    Stream* S;
    E_RET_READB Result;
  } job{&stream, RET_READB_ERROR};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB is exactly the 262144 bytes of one block, so a block-sized local array could not fit
  // beside the frames already on the stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  // A wide guard below the stack, so an overflow faults rather than write
  // into whatever is mapped there.
  ASSERT_EQ(pthread_attr_setguardsize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  Job& j = *static_cast<Job*>(arg);
                  ALuint buffer = 0;
                  // As the first read it also opens the file, so the opening has to manage with
                  // the small stack too.
                  j.Result = j.S->ReadFreeBlock(buffer);
                  return nullptr;
                },
                &job),
            0);
  // The thread uses `job` and `stream`, both locals of this test, so it must be finished before
  // they are looked at or destroyed.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.Result, RET_READB_OK);
}

TEST_F(StreamTest, ARunOf64FailedDecoderReadsFailsTheBlockAndShorterRunsArePassedOver) {
  const std::wstring path = Ogg("tone.ogg", Mono(3.0));
  Stream stream;
  ASSERT_EQ(stream.Load(path.c_str()), 1);
  ASSERT_EQ(stream.GoToBegin(), 1);

  // A real file cannot make the decoder fail read after read without end.
  olmtest::FailOvReads(63);
  ALuint buffer = 0;
  ASSERT_EQ(stream.ReadFreeBlock(buffer), RET_READB_OK);
  // A full block shows that the 63 failed reads cost no data, and the count of 0 below that they
  // really took place.
  EXPECT_EQ(SizeOf(buffer), kBlock);
  EXPECT_EQ(olmtest::OvReadFailuresLeft(), 0);

  olmtest::FailOvReads(64);
  ALuint failed = 0;
  EXPECT_EQ(stream.ReadFreeBlock(failed), RET_READB_ERROR);
  // All 64 failures were used up, so the 63 from the block before did not count towards this run.
  EXPECT_EQ(olmtest::OvReadFailuresLeft(), 0);
  // The block stayed free: the next read fills it with the rest of the file.
  ALuint next = 0;
  ASSERT_EQ(stream.ReadFreeBlock(next), RET_READB_OK);
  EXPECT_EQ(next, failed);
  // The rest is still 2456 bytes, so the failed attempt took nothing from the file.
  EXPECT_EQ(SizeOf(next), 264600 - kBlock);
}
