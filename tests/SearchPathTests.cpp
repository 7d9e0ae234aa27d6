// Search folders and file lookup of CSoundSystem: how AddPath stores a
// folder, the order FindFile tries names in, and paths that do not fit the
// 260-character buffers. None of it needs a started system.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "olmplatform/Paths.h"

namespace fs = std::filesystem;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using Texts = std::vector<std::string>;

namespace {

// Records the names this process opens while armed, so a test can see which
// candidates the lookup tried and in what order: FindFile's result alone
// cannot show that a folder was tried twice or that nothing else was tried.
std::mutex g_OpenLock;
bool g_RecordOpens = false;
std::vector<std::string> g_Opened;

void RecordOpen(const char* name) {
  std::lock_guard<std::mutex> lock(g_OpenLock);
  if (g_RecordOpens && name != nullptr) g_Opened.push_back(name);
}

class OpenRecorder {
 public:
  OpenRecorder() {
    std::lock_guard<std::mutex> lock(g_OpenLock);
    g_Opened.clear();
    g_RecordOpens = true;
  }
  ~OpenRecorder() {
    std::lock_guard<std::mutex> lock(g_OpenLock);
    g_RecordOpens = false;
  }
  std::vector<std::string> Opened() const {
    std::lock_guard<std::mutex> lock(g_OpenLock);
    return g_Opened;
  }
};

class PathSystem : public olmtest::TestSystem {
 public:
  using CSoundSystem::GetSizeFile;
};

std::wstring Wide(const fs::path& path) { return path.wstring(); }

// The current directory is process-wide; every test puts it back.
class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Start = fs::current_path();
    // The current directory names the real path; so must the expectations.
    Dir = fs::canonical(olmtest::TestDataDir());
  }
  void TearDown() override { fs::current_path(Start); }

  void Put(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(olmtest::WriteBytes(path.string(), {1, 2, 3})) << path;
  }

  // FindFile with an output buffer filled beforehand, so a call that must
  // leave it alone shows when it wrote.
  std::pair<int, std::wstring> Find(const wchar_t* name) {
    wchar_t out[260];
    std::fill(std::begin(out), std::end(out), L'#');
    out[259] = L'\0';
    const int found = System.FindFile(out, name);
    return {found, out};
  }

  fs::path Start;
  fs::path Dir;
  PathSystem System;
};

const std::wstring kUntouched(259, L'#');

}  // namespace

// Default visibility puts these in the executable's dynamic symbol table,
// where the platform library's calls find them before the C library's.
extern "C" __attribute__((visibility("default"))) int open(const char* name, int flags, ...) {
  RecordOpen(name);
  va_list args;
  va_start(args, flags);
  const auto mode = static_cast<mode_t>(va_arg(args, int));
  va_end(args);
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return real(name, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* name, int flags, ...) {
  RecordOpen(name);
  va_list args;
  va_start(args, flags);
  const auto mode = static_cast<mode_t>(va_arg(args, int));
  va_end(args);
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
  return real(name, flags, mode);
}

TEST_F(SearchPathTest, RelativeFoldersJoinTheCurrentDirectoryAndOthersAreKeptAsGiven) {
  const fs::path game = Dir / "game";
  fs::create_directories(game);
  struct Case {
    fs::path Current;
    const wchar_t* Folder;
    std::wstring Stored;
  };
  const Case cases[] = {
      {game, L"sounds", Wide(game) + L"/sounds"},
      {game, L"a/b/", Wide(game) + L"/a/b/"},
      {game, L"../up", Wide(game) + L"/../up"},
      {"/", L"sounds", L"/sounds"},
      {game, L"/snd", L"/snd"},
      {game, L"D:\\snd", L"D:\\snd"},
      {game, L"pak:sounds", L"pak:sounds"},
      // Only '/' roots a folder here; a leading backslash has no drive and
      // so is joined like any relative folder.
      {game, L"\\snd", Wide(game) + L"/\\snd"},
      {"/", L"\\snd", L"/\\snd"},
  };
  StderrCapture capture;
  std::vector<std::wstring> expected;
  for (const Case& c : cases) {
    fs::current_path(c.Current);
    EXPECT_EQ(System.AddPath(c.Folder), 1) << c.Folder;
    expected.push_back(c.Stored);
  }
  EXPECT_EQ(System.Pathes, expected);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(SearchPathTest, NullEmptyAndOverlongFoldersAreRefusedAndTheListIsUnchanged) {
  fs::current_path(Dir);
  const std::wstring current = Wide(fs::current_path());
  // Joined, the folder takes the directory, one separator and the name.
  const size_t room = 259 - current.size() - 1;
  ASSERT_EQ(System.AddPath(L"/first"), 1);
  ASSERT_EQ(System.AddPath(std::wstring(room, L'r').c_str()), 1);
  ASSERT_EQ(System.AddPath((L"/" + std::wstring(258, L'a')).c_str()), 1);
  const std::vector<std::wstring> before = System.Pathes;
  ASSERT_EQ(before[1].size(), 259u);

  StderrCapture capture;
  EXPECT_EQ(System.AddPath(nullptr), 0);
  EXPECT_EQ(System.AddPath(L""), 0);
  EXPECT_EQ(System.AddPath(std::wstring(room + 1, L'r').c_str()), 0);
  EXPECT_EQ(System.AddPath((L"/" + std::wstring(259, L'a')).c_str()), 0);
  EXPECT_EQ(System.AddPath((L"C:" + std::wstring(258, L'a')).c_str()), 0);
  // A current directory longer than a path buffer: the joined folder would
  // be cut to "/name".
  fs::path deep = Dir;
  while (deep.native().size() < 300) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  fs::current_path(deep);
  EXPECT_EQ(System.AddPath(L"sounds"), 0);
  fs::current_path(Dir);
  EXPECT_EQ(System.Pathes, before);
  EXPECT_EQ(ReportTexts(capture.text()), Texts(6, "AddPath. Invalid path sound."));
}

TEST_F(SearchPathTest, TheNameItselfWinsUnchangedThenTheFirstFolderThatHoldsIt) {
  const fs::path first = Dir / "first";
  const fs::path second = Dir / "second";
  Put(Dir / "here.wav");
  Put(first / "here.wav");
  Put(first / "both.ogg");
  Put(second / "both.ogg");
  Put(second / "sub" / "only.ogg");
  fs::create_directories(Dir / "work");
  fs::current_path(Dir);
  ASSERT_EQ(System.AddPath(L"first"), 1);
  ASSERT_EQ(System.AddPath(Wide(second).c_str()), 1);

  StderrCapture capture;
  // Still relative: it resolved against the current directory.
  EXPECT_EQ(Find(L"here.wav"), std::make_pair(1, std::wstring(L"here.wav")));
  EXPECT_EQ(Find(L"./here.wav"), std::make_pair(1, std::wstring(L"./here.wav")));
  EXPECT_EQ(Find(L"both.ogg"), std::make_pair(1, Wide(first) + L"/both.ogg"));
  EXPECT_EQ(Find(L"sub/only.ogg"), std::make_pair(1, Wide(second) + L"/sub/only.ogg"));
  const std::wstring absolute = Wide(second / "both.ogg");
  EXPECT_EQ(Find(absolute.c_str()), std::make_pair(1, absolute));

  // The name is tried against the current directory of the call, the folders
  // against the one they were added in.
  fs::current_path(Dir / "work");
  EXPECT_EQ(Find(L"here.wav"), std::make_pair(1, Wide(first) + L"/here.wav"));
  EXPECT_EQ(Find(L"missing.wav"), std::make_pair(0, kUntouched));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(SearchPathTest, AFolderWithALeadingBackslashIsFoundBelowTheCurrentDirectory) {
  Put(Dir / "game" / "snd" / "shot.wav");
  fs::current_path(Dir / "game");
  ASSERT_EQ(System.AddPath(L"\\snd"), 1);
  fs::current_path(Dir);
  const auto [found, path] = Find(L"shot.wav");
  ASSERT_EQ(found, 1);
  EXPECT_EQ(fs::canonical(olmplatform::ToSystemPath(path.c_str())), Dir / "game" / "snd" / "shot.wav");
}

TEST_F(SearchPathTest, EveryFolderIsTriedInOrderTwiceIfAddedTwiceUntilClearPathes) {
  const std::wstring a = Wide(Dir / "a");
  const std::wstring b = Wide(Dir / "b") + L"/";
  ASSERT_EQ(System.AddPath(a.c_str()), 1);
  ASSERT_EQ(System.AddPath(b.c_str()), 1);
  ASSERT_EQ(System.AddPath(a.c_str()), 1);
  const std::string na = (Dir / "a").string();
  const std::string nb = (Dir / "b").string() + "/";
  {
    OpenRecorder recorder;
    EXPECT_EQ(Find(L"x.ogg"), std::make_pair(0, kUntouched));
    // A folder that ends with a separator still gets one more.
    EXPECT_EQ(recorder.Opened(), (Texts{"x.ogg", na + "/x.ogg", nb + "/x.ogg", na + "/x.ogg"}));
  }
  Put(Dir / "b" / "x.ogg");
  EXPECT_EQ(Find(L"x.ogg"), std::make_pair(1, b + L"/x.ogg"));

  System.ClearPathes();
  EXPECT_TRUE(System.Pathes.empty());
  OpenRecorder recorder;
  EXPECT_EQ(Find(L"x.ogg"), std::make_pair(0, kUntouched));
  EXPECT_EQ(recorder.Opened(), Texts{"x.ogg"});
}

TEST_F(SearchPathTest, ACandidateThatDoesNotFitIsSkippedNeverCut) {
  // Folders below the test's own, padded so that folder + "/" + "tone.wav"
  // is exactly 259 characters (fits) or 260 (does not).
  const std::wstring base = Wide(Dir) + L"/";
  const size_t name = std::wstring(L"/tone.wav").size();
  auto folderOf = [&](size_t total) { return base + std::wstring(total - name - base.size(), L'f'); };
  const std::wstring fits = folderOf(259);
  const std::wstring tooLong = folderOf(260);
  ASSERT_LT(tooLong.size(), 256u + base.size()) << "one component must stay under 256 bytes";
  Put(fs::path(fits) / "tone.wav");
  Put(fs::path(tooLong) / "tone.wav");
  // What a lookup that cut the candidate to 259 characters would open.
  Put(fs::path(tooLong) / "tone.wa");

  ASSERT_EQ(System.AddPath(tooLong.c_str()), 1);
  EXPECT_EQ(Find(L"tone.wav"), std::make_pair(0, kUntouched));
  ASSERT_EQ(System.AddPath(fits.c_str()), 1);
  const auto [found, out] = Find(L"tone.wav");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(out, fits + L"/tone.wav");
  EXPECT_EQ(out.size(), 259u);

  // A name that does not fit is not opened either, though it exists.
  const std::wstring longName = tooLong + L"/tone.wav";
  EXPECT_EQ(Find(longName.c_str()), std::make_pair(0, kUntouched));
}

TEST_F(SearchPathTest, ADirectoryOfTheNameIsNotTheFile) {
  // Windows cannot open a folder for reading, so a lookup there passes over
  // a folder that happens to bear the sound's name; Linux fopen opens it.
  fs::create_directories(Dir / "a" / "x.ogg");
  Put(Dir / "b" / "x.ogg");
  ASSERT_EQ(System.AddPath(Wide(Dir / "a").c_str()), 1);
  ASSERT_EQ(System.AddPath(Wide(Dir / "b").c_str()), 1);
  EXPECT_EQ(Find(L"x.ogg"), std::make_pair(1, Wide(Dir / "b" / "x.ogg")));
}

TEST_F(SearchPathTest, GetSizeFileGivesTheBytesOrZero) {
  ASSERT_TRUE(olmtest::WriteBytes((Dir / "n.bin").string(), std::vector<uint8_t>(1234, 7)));
  ASSERT_TRUE(olmtest::WriteEmptyFile((Dir / "e.bin").string()));
  std::wstring n = Wide(Dir / "n.bin");
  std::wstring e = Wide(Dir / "e.bin");
  std::wstring m = Wide(Dir / "missing.bin");
  EXPECT_EQ(System.GetSizeFile(n.data()), 1234ul);
  EXPECT_EQ(System.GetSizeFile(e.data()), 0ul);
  EXPECT_EQ(System.GetSizeFile(m.data()), 0ul);
}
