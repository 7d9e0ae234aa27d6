// The check made before libsndfile opens a RIFF file: it must say "would
// hang" exactly where libsndfile's own open goes round for ever in a LIST or
// INFO chunk, and nowhere else. Each layout is tried on the check, on
// libsndfile itself in a child process that is given a few seconds, and
// through LoadSound, which must refuse the hanging ones with a report and
// load the rest. The check is internal to the library, whose symbols are
// hidden, so this executable builds it in (tests/CMakeLists.txt).

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "Reports.h"
#include "RiffListCheck.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "Watchdog.h"
#include "olmplatform/WideString.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Little-endian RIFF, or big-endian RIFX.
struct CWriter {
  bool Big = false;
  Bytes Out;

  CWriter& Id(const char* id) {
    Out.insert(Out.end(), id, id + 4);
    return *this;
  }
  CWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(v >> (Big ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  CWriter& U16(uint16_t v) {
    Out.push_back(static_cast<uint8_t>(Big ? v >> 8 : v));
    Out.push_back(static_cast<uint8_t>(Big ? v : v >> 8));
    return *this;
  }
  CWriter& Raw(const Bytes& b) {
    Out.insert(Out.end(), b.begin(), b.end());
    return *this;
  }
  CWriter& Text(const std::string& t) {
    Out.insert(Out.end(), t.begin(), t.end());
    return *this;
  }
  // A chunk of `id` around the bytes `body` writes.
  template <typename F>
  CWriter& Chunk(const char* id, F body) {
    CWriter inner{Big, {}};
    body(inner);
    Id(id).U32(static_cast<uint32_t>(inner.Out.size())).Raw(inner.Out);
    if (inner.Out.size() % 2 != 0) Out.push_back(0);
    return *this;
  }
  // The format of 0.1 s of mono 24-bit PCM at 8 kHz, which ALUT leaves to
  // libsndfile.
  CWriter& Format() {
    return Chunk("fmt ", [](CWriter& c) { c.U16(1).U16(1).U32(8000).U32(24000).U16(3).U16(24); });
  }
  CWriter& Data(uint32_t bytes = 2400) {
    return Chunk("data", [bytes](CWriter& c) { c.Raw(Bytes(bytes, 0)); });
  }
};

// A WAVE file: RIFF (or RIFX, or RF64, whose sizes are in its ds64 chunk)
// around the chunks `body` writes.
template <typename F>
Bytes Wave(const std::string& riff, F body) {
  const bool big = riff == "RIFX";
  CWriter chunks{big, {}};
  body(chunks);
  CWriter file{big, {}};
  file.Id(riff.c_str()).U32(riff == "RF64" ? UINT32_MAX : static_cast<uint32_t>(chunks.Out.size() + 4)).Id("WAVE");
  file.Raw(chunks.Out);
  return file.Out;
}

// The sub-chunk size that sends libsndfile back over the 8 bytes it has just
// read, so it reads them again, for ever.
constexpr uint32_t kBackEight = 0xFFFFFFF8u;

struct Layout {
  const char* Name;
  Bytes File;
  bool Hangs;
  // Whether LoadSound loads it: a file that does not hang may still be
  // refused for what else is wrong with it.
  bool Loads;
};

// A WAVE file with a chunk `id` after its data, of the bytes `body` writes.
template <typename F>
Bytes AfterData(const std::string& riff, const char* id, F body) {
  return Wave(riff, [id, &body](CWriter& w) { w.Format().Data().Chunk(id, body); });
}

// An INFO list of an unknown sub-chunk that wraps the count.
void Wrapping(CWriter& l) { l.Id("INFO").Id("zzzz").U32(kBackEight); }

// A cue chunk of `points` points whose stated size falls `missing` bytes short
// of them: libsndfile reads every point, then steps back to the stated end.
void Cue(CWriter& w, uint32_t points, uint32_t missing) {
  const uint32_t size = 4 + 24 * points - missing;
  w.Id("cue ").U32(size).U32(points);
  for (uint32_t i = 4; i < size; ++i) w.Out.push_back(static_cast<uint8_t>(0x40 + i % 26));
}

// A cue chunk before or after the data, then a list that wraps the count.
Bytes CueAndWrappingList(const std::string& riff, uint32_t points, uint32_t missing, bool beforeData) {
  return Wave(riff, [=](CWriter& w) {
    w.Format();
    if (beforeData) Cue(w, points, missing);
    w.Data();
    if (!beforeData) Cue(w, points, missing);
    w.Chunk("LIST", Wrapping);
  });
}

std::vector<Layout> Layouts() {
  const Bytes ordinary = Wave("RIFF", [](CWriter& w) {
    w.Format().Data().Chunk("LIST", [](CWriter& l) {
      l.Id("INFO").Id("ISFT").U32(6).Text("olmtst").Id("INAM").U32(5).Text("tone").Raw({0, 0});
      l.Id("zzzz").U32(4).Text("abcd");
    });
    w.Chunk("LIST", [](CWriter& l) { l.Id("adtl").Id("labl").U32(8).U32(1).Text("cue1"); });
  });
  // RF64 does not pad its chunks and reads the data's length from ds64.
  const Bytes rf64 = Wave("RF64", [](CWriter& w) {
    w.Chunk("ds64", [](CWriter& d) { d.U32(0).U32(0).U32(2400).U32(0).U32(800).U32(0).U32(0); });
    w.Format().Id("data").U32(UINT32_MAX).Raw(Bytes(2400, 0)).Chunk("LIST", Wrapping);
  });
  // A second format chunk is not stepped over: its bytes are read as chunks.
  const Bytes secondFormat = Wave("RIFF", [](CWriter& w) {
    w.Format().Chunk("fmt ", [](CWriter& f) { f.Chunk("LIST", Wrapping); });
    w.Data();
  });
  // A data size past the end ends the walk at the end of the file.
  const Bytes dataPastTheEnd = Wave("RIFF", [](CWriter& w) {
    w.Format().Id("data").U32(0x7FFFFFF0u).Raw(Bytes(2400, 0)).Chunk("LIST", Wrapping);
  });
  return {
      {"ordinary metadata after the data", ordinary, false, true},
      {"an unknown sub-chunk that wraps the count", AfterData("RIFF", "LIST", Wrapping), true, false},
      {"the same in big-endian RIFX", AfterData("RIFX", "LIST", Wrapping), true, false},
      {"after the data of an RF64 file", rf64, true, false},
      {"an INFO chunk at the top",
       AfterData("RIFF", "INFO", [](CWriter& l) { l.Id("ISFT").U32(2).Text("ab").Id("zzzz").U32(kBackEight); }),
       true, false},
      {"a size too big that does not wrap",
       AfterData("RIFF", "LIST", [](CWriter& l) { l.Id("INFO").Id("zzzz").U32(0x7FFFFFF0u); }), false, true},
      {"after a string",
       AfterData("RIFF", "LIST",
                 [](CWriter& l) { l.Id("INFO").Id("ISFT").U32(6).Text("olmtst").Id("zzzz").U32(kBackEight); }),
       true, false},
      {"after a label",
       AfterData("RIFF", "LIST",
                 [](CWriter& l) { l.Id("adtl").Id("labl").U32(8).U32(1).Text("cue1").Id("zzzz").U32(kBackEight); }),
       true, false},
      // Its exif walk gives up on a field of 4096 bytes or more without
      // stepping over it, and reads on from the field's first bytes.
      {"after an exif field it gives up on",
       AfterData("RIFF", "LIST", [](CWriter& l) { l.Id("exif").Id("eucm").U32(5000).Id("zzzz").U32(kBackEight); }),
       true, false},
      {"inside a second format chunk", secondFormat, true, false},
      {"after an odd data chunk and its pad byte",
       Wave("RIFF", [](CWriter& w) { w.Format().Data(2401).Chunk("LIST", Wrapping); }), true, false},
      {"behind a data size past the end", dataPastTheEnd, false, false},
      // A wrapped count steps back by what it fell short of 2^32. Four
      // bytes back it reads the size as an id and stops; sixteen back over a
      // sub-chunk of eight it comes round to the same size again.
      {"a wrap four bytes back",
       AfterData("RIFF", "LIST", [](CWriter& l) { l.Id("INFO").Id("zzzz").U32(0xFFFFFFFCu).Text("bcdc"); }), false,
       true},
      {"a wrap four bytes back after a string",
       AfterData("RIFF", "LIST",
                 [](CWriter& l) { l.Id("INFO").Id("ISFT").U32(4).Text("olmt").Id("zzzz").U32(0xFFFFFFFCu).Text("bcdc"); }),
       false, true},
      {"a wrap back over a sub-chunk to itself",
       AfterData("RIFF", "LIST",
                 [](CWriter& l) { l.Id("INFO").Id("ISFT").U32(0).Id("zzzz").U32(0xFFFFFFF0u).Id("yyyy").U32(4).Text("abcd"); }),
       true, false},
      // The points a cue chunk runs past its size by are left in libsndfile's
      // cache while its file position is past them: reads come from the
      // cache first, but where it asks the file for its position (the data's
      // offset, the end of the file, a list's length) it is that far ahead.
      {"a cue chunk of its points' size before the data", CueAndWrappingList("RIFF", 2, 0, true), true, false},
      {"cue points eight bytes past the size before the data", CueAndWrappingList("RIFF", 1, 8, true), true, false},
      {"cue points ten bytes past the size before the data", CueAndWrappingList("RIFF", 1, 10, true), false, true},
      {"two cue points past the size before the data", CueAndWrappingList("RIFF", 2, 30, true), false, true},
      {"seven cue points past the size before the data", CueAndWrappingList("RIFF", 7, 168, true), false, true},
      {"cue points twelve bytes past the size after the data", CueAndWrappingList("RIFF", 1, 12, false), true, false},
      {"cue points sixteen bytes past the size after the data", CueAndWrappingList("RIFF", 1, 16, false), false,
       true},
      {"seven cue points past the size after the data", CueAndWrappingList("RIFF", 7, 100, false), false, true},
      // Reading a cue point switches libsndfile to little-endian sizes for
      // the rest of the file, so a big-endian size that wraps no longer does.
      {"a cue point in big-endian RIFX", CueAndWrappingList("RIFX", 1, 0, false), false, false},
      // So does a cart chunk it reads, which a big-endian size that did not
      // wrap now does.
      {"after a cart chunk in big-endian RIFX",
       Wave("RIFX",
            [](CWriter& w) {
              w.Format().Data().Chunk("cart", [](CWriter& c) { c.Raw(Bytes(2048, 0)); });
              w.Chunk("LIST", [](CWriter& l) { l.Id("INFO").Id("zzzz").Raw({0xF8, 0xFF, 0xFF, 0xFF}); });
            }),
       true, false},
      // An acid chunk's 24 bytes are read, then it steps back to its size,
      // as a cue chunk does; a smpl chunk never steps back.
      {"an acid chunk shorter than its fields before the data",
       Wave("RIFF",
            [](CWriter& w) {
              w.Format().Chunk("acid", [](CWriter& a) { a.U32(1).U32(0); }).Data().Chunk("LIST", Wrapping);
            }),
       false, true},
      {"a smpl chunk shorter than its fields after the data",
       Wave("RIFF",
            [](CWriter& w) {
              w.Format().Data().Chunk("smpl", [](CWriter& c) { c.Raw(Bytes(28, 0)); }).Chunk("LIST", Wrapping);
            }),
       false, true},
  };
}

int64_t ReadAt(void* user, int64_t offset, void* out, int64_t count) {
  const Bytes& file = *static_cast<const Bytes*>(user);
  if (offset < 0 || offset >= static_cast<int64_t>(file.size())) return 0;
  const int64_t got = std::min<int64_t>(count, static_cast<int64_t>(file.size()) - offset);
  std::memcpy(out, file.data() + offset, static_cast<size_t>(got));
  return got;
}

bool Check(Bytes file) { return olmsound::detail::RiffListsWouldSpin(ReadAt, &file, static_cast<int64_t>(file.size())); }

// Whether libsndfile's own open of `file` spins: it runs in a child, ended
// once it has spent a quarter of a second of processor time (an open of
// these few bytes takes microseconds, and a busy machine delays it without
// charging it), or by an alarm if it hangs without spinning.
bool SndFileHangs(const Bytes& file) {
  const fs::path path = olmtest::TestDataDir() / "sndfile-open.wav";
  if (!olmtest::WriteBytes(path.string(), file)) {
    ADD_FAILURE() << "could not write " << path;
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    SF_INFO info{};
    const itimerval cpu{{0, 0}, {0, 250000}};
    ::setitimer(ITIMER_PROF, &cpu, nullptr);
    ::alarm(30);
    SNDFILE* opened = sf_open(path.c_str(), SFM_READ, &info);
    if (opened != nullptr) sf_close(opened);
    std::_Exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "could not run libsndfile in a child";
    return false;
  }
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGALRM);
}

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.Name; }

class RiffListCheck : public ::testing::TestWithParam<Layout> {};

}  // namespace

TEST_P(RiffListCheck, SaysHangExactlyWhereLibsndfileHangs) {
  const Layout& layout = GetParam();
  EXPECT_EQ(Check(layout.File), layout.Hangs);
  EXPECT_EQ(SndFileHangs(layout.File), layout.Hangs) << "libsndfile itself does not behave as the layout says";
}

// libsndfile reads any file by its bytes, so a RIFF file named .flac reaches
// it as surely as a .wav that ALUT leaves to it, and RIFX reaches it only so.
TEST_P(RiffListCheck, LoadSoundRefusesTheHangingFilesWithAReportAndLoadsTheRest) {
  const Layout& layout = GetParam();
  olmtest::TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const auto load = [&system, &layout](const char* name, std::vector<std::string>& reports) {
    const fs::path file = olmtest::TestDataDir() / name;
    EXPECT_TRUE(olmtest::WriteBytes(file.string(), layout.File));
    olmtest::Watchdog watchdog(std::chrono::seconds(60), std::string("loading ") + name);
    olmtest::StderrCapture capture;
    olmsound::CSound sound;
    const int loaded = system.LoadSound(olmplatform::FromUtf8(file.string().c_str()).c_str(), &sound, 0, 0);
    reports = olmtest::ReportTexts(capture.text());
    sound.Release();
    return std::pair{loaded, "File " + file.string() + ". "};
  };
  std::vector<std::string> reports;
  const auto [flac, flacFile] = load("list.flac", reports);
  EXPECT_EQ(flac, 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), flacFile + (layout.Hangs ? "Damaged or not FLAC data." : "Not FLAC data."));
  if (layout.Loads) {
    EXPECT_EQ(load("list.wav", reports).first, 1);
    EXPECT_TRUE(reports.empty()) << reports.front();
  }
  system.Release();
}

INSTANTIATE_TEST_SUITE_P(, RiffListCheck, ::testing::ValuesIn(Layouts()), [](const ::testing::TestParamInfo<Layout>& param) {
  std::string name;
  for (const char* c = param.param.Name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});
