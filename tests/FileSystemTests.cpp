// The file-system library against the real disk: a mounted folder made per
// test, temporary copies in a TMPDIR of the test's own. Plain files are read
// where they lie; only a path too long for the sound library's 260-character
// buffers is copied, so the copy tests mount a deep folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "OLMFileSystem.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "olmplatform/WideString.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The tests keep names as UTF-8 and the library takes and returns wide strings; Wide and Narrow
// convert where the two meet.
std::wstring Wide(const std::string& text) { return olmplatform::FromUtf8(text.c_str()); }
std::string Narrow(const wchar_t* text) { return olmplatform::ToUtf8(text); }

// Zero bytes included: a copy that stops at the first one shows.
Bytes Pattern(size_t size, uint8_t seed) {
  // 31 is odd, so a run of 256 bytes holds each value once, zero among them. Another seed shifts
  // the whole run: Pattern(10, 1) starts 1, 32, 63 and Pattern(10, 2) starts 2, 33, 64, so two
  // seeds differ at each position and a mixed-up file cannot match.
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// The iterator holds the folder open while it counts, so its own descriptor is in the result. Each
// call carries the same extra one, which makes two counts comparable but neither exact.
size_t OpenDescriptors() {
  size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++count;
  return count;
}

// Reads from the current position to the end. With an item size of 1 the result of Read is a byte
// count, and since a closed file also reads 0, a failed open comes out here as empty bytes.
Bytes ReadAll(olmfile::CFile& file) {
  Bytes out;
  uint8_t buffer[4096];
  unsigned got;
  while ((got = file.Read(buffer, 1, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + got);
  return out;
}

// The working directory and TMPDIR belong to the whole process, so the fixture records both before
// a test changes them and puts them back afterwards. GoogleTest runs TearDown even after a fatal
// failure in SetUp, so TearDown has to cope with a Root that was never made.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded ahead of the ASSERT below, which may leave SetUp early: TearDown goes back here in
    // either case.
    StartDirectory = fs::current_path();
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An unset
    // TMPDIR leaves the optional empty, so that TearDown unsets it again instead of setting it to
    // an empty text.
    if (tmpdir != nullptr) StartTmpdir = tmpdir;
    const fs::path base = olmtest::TestDataRoot();
    // mkdtemp replaces the six X in place, so this must be a writable string, and Root can take
    // its value only after the call.
    std::string pattern = (base / "filesystem-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    Folder = Root / "mounted";
    Temp = Root / "tmp";
    // Long enough wherever the base lies: 17 characters of the test's folder, 241 for the slash
    // and the d's, and 8 for "/mounted" make 266, past 260 before a file name is added. A single
    // name of 240 still fits the usual limit of 255.
    Deep = Root / std::string(240, 'd') / "mounted";
    fs::create_directories(Folder);
    fs::create_directories(Deep);
    fs::create_directories(Temp);
    // Keeps the file system's temporary folder where the test can watch it.
    ::setenv("TMPDIR", Temp.c_str(), 1);
  }

  void TearDown() override {
    // A test may have moved into Root. Staying there while it is deleted would make current_path()
    // fail in the next SetUp.
    fs::current_path(StartDirectory);
    if (StartTmpdir) {
      ::setenv("TMPDIR", StartTmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. An empty Root,
    // left by a failed mkdtemp, removes nothing.
    fs::remove_all(Root, ignored);
  }

  fs::path Put(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(olmtest::WriteBytes(path.string(), bytes)) << path;
    return path;
  }

  // A hit does more than answer: GetFullPathTempFile then names the file just found, so the tests
  // call this first and read that path straight after.
  bool Find(olmfile::CFileSystem& fileSystem, const std::string& name) {
    return fileSystem.FileExist(Wide(name).c_str(), nullptr, 1, 8, 0);
  }

  fs::path Root, Folder, Temp, Deep, StartDirectory;
  std::optional<std::string> StartTmpdir;
};

// Every name found is a readable file, so none is copied: a copy would cost
// the file's size on disk again for as long as the file system lives.
TEST_F(FileSystemTest, APlainFileIsReadWhereItLiesAndNothingIsCopied) {
  struct Case {
    const char* name;
    const char* path;  // below the mounted folder, as the system names it
  };
  // The third row is asked for with a backslash but lies on disk, and must be reported, with a
  // slash.
  const Case cases[] = {
      {"boom.ogg", "boom.ogg"},
      {"sub/dir/Music.OGG", "sub/dir/Music.OGG"},
      {"sub\\tone.wav", "sub/tone.wav"},
      {"noext", "noext"},
  };
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(Wide(Folder.string()).c_str()));
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Pattern(1000, ++seed);
    const fs::path source = Put(Folder / c.path, bytes);
    ASSERT_TRUE(Find(fileSystem, c.name));
    EXPECT_EQ(Narrow(fileSystem.GetFullPathTempFile()), source.string());
    EXPECT_EQ(olmtest::ReadBytes(Narrow(fileSystem.GetFullPathTempFile())), std::optional<Bytes>(bytes));
  }
  // Checked while the file system still lives: its destruction removes its copies and would hide
  // one made by mistake.
  EXPECT_TRUE(fs::is_empty(Temp));
}

TEST_F(FileSystemTest, CopyKeepsTheNamesExtensionAndItsBytes) {
  struct Case {
    const char* name;
    size_t size;
    const char* extension;
  };
  // The literal with accents is split before "de" because a hex escape takes in each hex digit
  // that follows, and d and e are hex digits. The size 0 row covers an empty file, which must
  // still count as found and be copied.
  const Case cases[] = {
      {"boom.ogg", 1000, ".ogg"},
      {"sub/dir/Music.OGG", 300000, ".OGG"},  // more than one copy buffer
      {"noext", 17, ""},
      {"two.dots.wav", 0, ".wav"},
      {"sub/\xC3\xBCn\xC3\xAF c\xC3\xB4" "de.wav", 5, ".wav"},
      {"folder.d/plain", 3, ""},  // a dot in a folder is no extension
  };
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(Wide(Deep.string()).c_str()));
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Pattern(c.size, ++seed);
    const fs::path source = Put(Deep / c.name, bytes);
    ASSERT_TRUE(Find(fileSystem, c.name));
    // Resolve names the source even when a copy was made; GetFullPathTempFile names the copy.
    EXPECT_EQ(Narrow(fileSystem.Resolve(Wide(c.name).c_str()).c_str()), source.string());
    const fs::path copy = Narrow(fileSystem.GetFullPathTempFile());
    EXPECT_NE(copy, source);
    // A copy lies two levels down, in a folder of the file system's own inside TMPDIR.
    EXPECT_EQ(copy.parent_path().parent_path(), Temp);
    EXPECT_EQ(copy.extension().string(), c.extension);
    EXPECT_EQ(olmtest::ReadBytes(copy.string()), std::optional<Bytes>(bytes));
  }
}

// A streamed sound records its copy's path and opens it again at every
// start, so no copy may vanish while the file system lives.
TEST_F(FileSystemTest, EachNameKeepsItsCopyUntilTheFileChanges) {
  Put(Deep / "a.ogg", Pattern(100, 1));
  Put(Deep / "b.wav", Pattern(200, 2));
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(Wide(Deep.string()).c_str()));

  ASSERT_TRUE(Find(fileSystem, "a.ogg"));
  const fs::path first = Narrow(fileSystem.GetFullPathTempFile());
  ASSERT_TRUE(Find(fileSystem, "b.wav"));
  const fs::path second = Narrow(fileSystem.GetFullPathTempFile());
  EXPECT_NE(first, second);
  EXPECT_EQ(olmtest::ReadBytes(first.string()), std::optional<Bytes>(Pattern(100, 1)));
  EXPECT_EQ(olmtest::ReadBytes(second.string()), std::optional<Bytes>(Pattern(200, 2)));

  // A miss leaves the last copy named.
  EXPECT_FALSE(Find(fileSystem, "missing.ogg"));
  EXPECT_EQ(fs::path(Narrow(fileSystem.GetFullPathTempFile())), second);

  // The file is unchanged since its first lookup, so the same copy is named again although b.wav
  // was asked for in between.
  ASSERT_TRUE(Find(fileSystem, "a.ogg"));
  EXPECT_EQ(fs::path(Narrow(fileSystem.GetFullPathTempFile())), first);

  // A changed file gets a new copy; the old one stays for whoever holds it.
  Put(Deep / "a.ogg", Pattern(150, 3));
  // The rewrite changed the size too, from 100 to 150 bytes, so a rewrite of equal length is not
  // covered here.
  ASSERT_TRUE(Find(fileSystem, "a.ogg"));
  const fs::path third = Narrow(fileSystem.GetFullPathTempFile());
  EXPECT_NE(third, first);
  EXPECT_EQ(olmtest::ReadBytes(third.string()), std::optional<Bytes>(Pattern(150, 3)));
  EXPECT_TRUE(fs::exists(first));
  const fs::path own = third.parent_path();
  // Two copies of a.ogg and one of b.wav: the repeated lookup of the unchanged a.ogg added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 3);
}

TEST_F(FileSystemTest, DestroyingTheFileSystemRemovesItsCopyAndFolder) {
  Put(Deep / "a.ogg", Pattern(100, 1));
  Put(Deep / "b.wav", Pattern(100, 2));
  // Declared outside the block so that the paths outlive the file system that made the copies.
  fs::path copy;
  fs::path other;
  {
    olmfile::CFileSystem fileSystem;
    ASSERT_TRUE(fileSystem.Mount(Wide(Deep.string()).c_str()));
    ASSERT_TRUE(Find(fileSystem, "a.ogg"));
    copy = Narrow(fileSystem.GetFullPathTempFile());
    ASSERT_TRUE(Find(fileSystem, "b.wav"));
    other = Narrow(fileSystem.GetFullPathTempFile());
    // Without this the checks after the block would also pass if no copy had ever been made.
    ASSERT_TRUE(fs::exists(copy));
  }
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  {
    // Never asked for a name: nothing to leave behind either.
    olmfile::CFileSystem fileSystem;
    ASSERT_TRUE(fileSystem.Mount(Wide(Deep.string()).c_str()));
  }
  EXPECT_TRUE(fs::is_empty(Temp));
}

TEST_F(FileSystemTest, NamesOutsideTheFolderOrNotFilesAreUnknown) {
  Put(Folder / "inside.ogg", Pattern(10, 1));
  // This file really exists, so the names below that climb to it must fail for leaving the folder,
  // not for want of a file.
  Put(Root / "outside.ogg", Pattern(10, 2));
  fs::create_directories(Folder / "sub");
  olmfile::CFileSystem fileSystem;
  EXPECT_FALSE(Find(fileSystem, "inside.ogg")) << "nothing mounted yet";
  ASSERT_TRUE(fileSystem.Mount(Wide(Folder.string()).c_str()));
  ASSERT_TRUE(Find(fileSystem, "inside.ogg"));
  // The mounted path is short here, so despite the variable's name this is the path of inside.ogg
  // itself. Each refused name below must leave it unchanged.
  const std::wstring copy = fileSystem.GetFullPathTempFile();

  const std::string names[] = {
      "",
      "missing.ogg",
      "sub",
      "sub/..",
      "../outside.ogg",
      "sub/../../outside.ogg",
      (Folder / "inside.ogg").string(),  // absolute, even though beneath the folder
      "/inside.ogg",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Find(fileSystem, name));
    EXPECT_EQ(fileSystem.Resolve(Wide(name).c_str()), L"");
    EXPECT_EQ(fileSystem.GetFullPathTempFile(), copy);
  }
  EXPECT_FALSE(fileSystem.FileExist(nullptr, nullptr, 1, 8, 0));
  EXPECT_EQ(fileSystem.Resolve(nullptr), L"");
  EXPECT_TRUE(fs::exists(Narrow(copy.c_str())));
}

TEST_F(FileSystemTest, RelativeMountSurvivesAChangeOfDirectory) {
  Put(Folder / "inside.ogg", Pattern(10, 1));
  // From here the relative name "mounted" means Folder.
  fs::current_path(Root);
  olmfile::CFileSystem fileSystem;
  EXPECT_FALSE(fileSystem.Mount(L"missing"));
  EXPECT_FALSE(fileSystem.Mount(L"mounted/inside.ogg"));
  ASSERT_TRUE(fileSystem.Mount(L"mounted/"));
  const fs::path mounted = Narrow(fileSystem.GetAppDirectory());
  EXPECT_TRUE(mounted.is_absolute());
  // equivalent compares what the paths lead to, not their spelling, so the trailing slash given to
  // Mount does not matter.
  EXPECT_TRUE(fs::equivalent(mounted, Folder));
  // "mounted" leads nowhere useful from the root directory, so the lookup works only if Mount
  // stored an absolute path.
  fs::current_path("/");
  EXPECT_TRUE(Find(fileSystem, "inside.ogg"));
}

TEST_F(FileSystemTest, FileOpensThroughItsFileSystemBeforeThePlainPath) {
  const fs::path work = Root / "work";
  Put(Folder / "both.bin", Pattern(50, 1));
  Put(work / "both.bin", Pattern(60, 2));
  Put(work / "plain-only.bin", Pattern(70, 3));
  Put(Folder / "mounted-only.bin", Pattern(80, 4));
  fs::create_directories(Folder / "sub");
  // Makes a bare name such as both.bin mean the one in work when it is opened as a plain path.
  fs::current_path(work);
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(Wide(Folder.string()).c_str()));

  struct Case {
    bool bound;
    std::string path;
    std::optional<Bytes> expected;
  };
  // both.bin tells the two routes apart by size and seed: 50 bytes from the mounted folder, 60
  // from the working directory. The absolute path is a name the file system refuses, so even the
  // bound file opens it as a plain path.
  const Case cases[] = {
      {true, "both.bin", Pattern(50, 1)},
      {false, "both.bin", Pattern(60, 2)},
      {true, "plain-only.bin", Pattern(70, 3)},  // unknown to the file system
      {true, (Folder / "mounted-only.bin").string(), Pattern(80, 4)},
      {false, "mounted-only.bin", std::nullopt},
      {true, "missing.bin", std::nullopt},
      {true, "sub", std::nullopt},
      {false, Folder.string(), std::nullopt},
  };
  // One file for every case: each open must first let go of the last one.
  olmfile::CFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.bound ? " (bound)" : " (unbound)"));
    file.SetFileSystem(c.bound ? &fileSystem : nullptr);
    EXPECT_EQ(file.OpenFS(Wide(c.path).c_str(), 0, nullptr, 1, 8), c.expected.has_value());
    // Also run after a failed open, where it must give nothing: bytes here would mean that the
    // previous case's file was still open.
    EXPECT_EQ(ReadAll(file), c.expected.value_or(Bytes{}));
  }
  olmfile::CFile bound(&fileSystem);
  ASSERT_TRUE(bound.OpenFS(L"both.bin", 0, nullptr, 1, 8));
  EXPECT_EQ(ReadAll(bound), Pattern(50, 1));
}

TEST_F(FileSystemTest, FileSeeksTellsAndReadsWholeItemsUpToTheEnd) {
  const fs::path path = Put(Folder / "ten.bin", Pattern(10, 0));
  const Bytes bytes = Pattern(10, 0);
  olmfile::CFile file;
  ASSERT_TRUE(file.OpenFS(Wide(path.string()).c_str(), 0, nullptr, 1, 8));
  uint8_t buffer[16] = {};
  EXPECT_EQ(file.Tell(), 0u);

  EXPECT_TRUE(file.Seek(0, 2));
  EXPECT_EQ(file.Tell(), 10u);
  EXPECT_EQ(file.Read(buffer, 1, 4), 0u);

  // The offset is unsigned but has to act as signed: -4 arrives as 4294967292 and must still give
  // 10 - 4 = 6.
  EXPECT_TRUE(file.Seek(static_cast<unsigned>(-4), 2));
  EXPECT_EQ(file.Tell(), 6u);
  EXPECT_EQ(file.Read(buffer, 2, 10), 2u);  // four bytes left: two whole items
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(bytes.begin() + 6, bytes.end()));

  EXPECT_TRUE(file.Seek(3, 0));
  EXPECT_TRUE(file.Seek(static_cast<unsigned>(-1), 1));
  EXPECT_EQ(file.Tell(), 2u);
  EXPECT_TRUE(file.Seek(5, 1));
  EXPECT_EQ(file.Tell(), 7u);
  EXPECT_EQ(file.Read(buffer, 2, 5), 1u);  // three bytes left: one whole item
  EXPECT_EQ(buffer[0], bytes[7]);

  // Before the start of the file, so refused; the next line tries an origin other than 0 (start),
  // 1 (current) and 2 (end).
  EXPECT_FALSE(file.Seek(static_cast<unsigned>(-1), 0));
  EXPECT_FALSE(file.Seek(0, 3));
}

// A 5 GiB file (a hole, no disk) reaches past 32 bits: a seek there must
// not wrap to 1 GiB.
TEST_F(FileSystemTest, FileSeeksAndTellsPast4GiB) {
  const fs::path path = Folder / "huge.bin";
  // 5368709120, which cut to 32 bits leaves 1073741824, the 1 GiB of a wrapped seek. The LL is
  // needed because the shift would overflow an int.
  constexpr long long kAt = 5LL << 30;
  Put(path, {});
  fs::resize_file(path, kAt);
  {
    // Append mode puts the byte at offset kAt, after the hole, so the size becomes kAt + 1 and one
    // byte back from the end is kAt again.
    std::FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::fputc(0x5A, out);
    std::fclose(out);
  }
  olmfile::CFile file;
  ASSERT_TRUE(file.OpenFS(Wide(path.string()).c_str(), 0, nullptr, 1, 8));
  EXPECT_TRUE(file.Seek64(kAt, 0));
  EXPECT_EQ(file.Tell64(), kAt);
  uint8_t byte = 0;
  EXPECT_EQ(file.Read(&byte, 1, 1), 1u);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_TRUE(file.Seek64(-1, 2));
  EXPECT_EQ(file.Tell64(), kAt);
  EXPECT_TRUE(file.Seek64(-kAt, 1));
  EXPECT_EQ(file.Tell64(), 0);
  file.Close();
  // Tell64 can report a closed file as -1; the unsigned Tell gives 0 for it, the same as at the
  // start of a file.
  EXPECT_EQ(file.Tell64(), -1);
  fs::remove(path);
}

// Names written for the Windows build separate folders with '\\'; a FIFO,
// which would block its open, is no file.
TEST_F(FileSystemTest, BackslashesSeparateFoldersAndAFifoIsNoFile) {
  Put(Folder / "sub" / "tone.ogg", Pattern(10, 3));
  Put(Root / "outside.ogg", Pattern(10, 4));
  ASSERT_EQ(::mkfifo((Folder / "fifo.ogg").c_str(), 0600), 0);
  olmfile::CFileSystem fileSystem;
  ASSERT_TRUE(fileSystem.Mount(Wide(Folder.string()).c_str()));
  EXPECT_TRUE(Find(fileSystem, "sub\\tone.ogg"));
  // Resolve joins the name on as it was given, backslash included.
  EXPECT_EQ(fileSystem.Resolve(L"sub\\tone.ogg"), Wide(Folder.string()) + L"/sub\\tone.ogg");
  EXPECT_FALSE(Find(fileSystem, "sub\\..\\..\\outside.ogg"));
  EXPECT_FALSE(Find(fileSystem, "fifo.ogg"));

  olmfile::CFile file(&fileSystem);
  ASSERT_TRUE(file.OpenFS(L"sub\\tone.ogg", 0, nullptr, 1, 8));
  EXPECT_EQ(ReadAll(file), Pattern(10, 3));
  // The absolute name gets past the file system to the plain path, which has to refuse the FIFO as
  // well.
  EXPECT_FALSE(file.OpenFS(Wide((Folder / "fifo.ogg").string()).c_str(), 0, nullptr, 1, 8));

  std::wstring windowsFolder = Wide(Folder.string());
  for (wchar_t& c : windowsFolder) {
    if (c == L'/') c = L'\\';
  }
  olmfile::CFileSystem mountedByBackslashes;
  ASSERT_TRUE(mountedByBackslashes.Mount(windowsFolder.c_str()));
  EXPECT_TRUE(Find(mountedByBackslashes, "sub\\tone.ogg"));
}

TEST_F(FileSystemTest, FileCloseIsHarmlessWhenClosedOrNeverOpened) {
  const fs::path path = Put(Folder / "ten.bin", Pattern(10, 0));
  olmfile::CFile file;
  file.Close();
  file.Close();
  uint8_t buffer[4];
  EXPECT_EQ(file.Read(buffer, 1, 4), 0u);
  EXPECT_FALSE(file.Seek(0, 0));
  EXPECT_EQ(file.Tell(), 0u);

  ASSERT_TRUE(file.OpenFS(Wide(path.string()).c_str(), 0, nullptr, 1, 8));
  EXPECT_EQ(file.Read(buffer, 1, 4), 4u);
  file.Close();
  file.Close();
  EXPECT_EQ(file.Read(buffer, 1, 4), 0u);
  // Reopening starts at the beginning: the whole file comes back although four bytes were read
  // before the close.
  ASSERT_TRUE(file.OpenFS(Wide(path.string()).c_str(), 0, nullptr, 1, 8));
  EXPECT_EQ(ReadAll(file), Pattern(10, 0));
}

TEST_F(FileSystemTest, NothingKeepsADescriptorOpen) {
  Put(Folder / "a.ogg", Pattern(10, 1));
  Put(Folder / "b.ogg", Pattern(10, 2));
  const size_t before = OpenDescriptors();
  {
    olmfile::CFileSystem fileSystem;
    ASSERT_TRUE(fileSystem.Mount(Wide(Folder.string()).c_str()));
    ASSERT_TRUE(Find(fileSystem, "a.ogg"));
    ASSERT_TRUE(Find(fileSystem, "b.ogg"));
    EXPECT_EQ(OpenDescriptors(), before) << "the copies";
    olmfile::CFile file(&fileSystem);
    ASSERT_TRUE(file.OpenFS(L"a.ogg", 0, nullptr, 1, 8));
    ASSERT_TRUE(file.OpenFS(L"b.ogg", 0, nullptr, 1, 8));
    // Two opens on one CFile add a single descriptor, so the second one released a.ogg.
    EXPECT_EQ(OpenDescriptors(), before + 1) << "reopening";
  }
  EXPECT_EQ(OpenDescriptors(), before) << "the file's destructor";
}

}  // namespace
