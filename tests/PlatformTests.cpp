// The platform layer the library is built on: wide formatting where %s is
// wide, wide text, paths and files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "olmplatform/File.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

using namespace olmplatform;

struct FormatCase {
  const wchar_t* Format;
  std::wstring Expected;
};

TEST(WideFormat, PercentSTakesAWideStringAndNumbersFormatAsInC) {
  wchar_t out[260];
  FormatWide(out, 260, L"File %s. No load wav.", L"/snd/\u00e9t\u00e9.wav");
  EXPECT_EQ(std::wstring(out), L"File /snd/\u00e9t\u00e9.wav. No load wav.");
  FormatWide(out, 260, L"ref = %i, %d%%, %f, %5.2f|%-3s|", 7, -3, 1.0, 3.14159, L"a");
  EXPECT_EQ(std::wstring(out), L"ref = 7, -3%, 1.000000,  3.14|a  |");
}

TEST(WideFormat, ATextIsNeverFormattedTwiceAndALongResultIsCutAt259) {
  wchar_t out[260];
  FormatWide(out, 260, L"%s", L"a%s%n%%b");
  EXPECT_EQ(std::wstring(out), L"a%s%n%%b");
  const std::wstring longText(1000, L'x');
  out[259] = L'?';
  EXPECT_EQ(FormatWide(out, 260, L"<%s>", longText.c_str()), 259u);
  EXPECT_EQ(std::wstring(out), L"<" + std::wstring(258, L'x'));
}

TEST(WideString, NamesCrossToTheSystemAsUtf8) {
  const std::wstring name = L"\u0437\u0432\u0443\u043a \u97f3 \U0001F50A.ogg";
  EXPECT_EQ(ToUtf8(name.c_str()), "\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA \xE9\x9F\xB3 \xF0\x9F\x94\x8A.ogg");
  EXPECT_EQ(FromUtf8(ToUtf8(name.c_str()).c_str()), name);
  EXPECT_EQ(CompareNoCase(L"/Snd/A.WAV", L"/snd/a.wav"), 0);
  EXPECT_NE(CompareNoCase(L"a.wav", L"a.wa"), 0);
}

TEST(Paths, TheExtensionIsThatOfTheLastComponent) {
  wchar_t ext[260];
  for (const auto& [path, expected] : {std::pair{L"/a.b/c.OGG", L".OGG"}, std::pair{L"/a.b/c", L""},
                                       std::pair{L"x.tar.wav", L".wav"}, std::pair{L"", L""},
                                       std::pair{L"sfx.d\\shot", L""}, std::pair{L"data\\sfx\\shot.wav", L".wav"}}) {
    SplitExtension(path, ext, 260);
    EXPECT_EQ(std::wstring(ext), expected) << path;
  }
}

TEST(Paths, BackslashesSeparateFoldersOnTheWayToTheSystem) {
  EXPECT_TRUE(IsPathSeparator(L'\\'));
  EXPECT_EQ(ToSystemPath(L"data\\sfx/\u97f3.wav"), "data/sfx/\xE9\x9F\xB3.wav");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("olmplatform-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sfx");
  std::FILE* out = std::fopen((dir / "sfx" / "shot.wav").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  std::wstring name = FromUtf8(dir.c_str()) + L"\\sfx\\shot.wav";
  std::FILE* in = olmplatform::OpenFile(name.c_str(), "rb");
  EXPECT_NE(in, nullptr);
  if (in != nullptr) std::fclose(in);
  std::filesystem::remove_all(dir);
}

// Only regular files open, and without waiting: a FIFO with no writer
// would hold fopen for ever. A device counts as missing too.
TEST(File, OnlyRegularFilesOpenAndNothingWaits) {
  const std::filesystem::path fifo = std::filesystem::temp_directory_path() / ("olmfifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::wstring& path : {FromUtf8(fifo.c_str()), std::wstring(L"/dev/zero"), std::wstring(L"/tmp")}) {
    SCOPED_TRACE(ToUtf8(path.c_str()));
    EXPECT_EQ(olmplatform::OpenFile(path.c_str(), "rb"), nullptr);
  }
  std::filesystem::remove(fifo);
}

// A current directory that does not fit the caller's buffer is reported as
// a failure with nothing written, never as a shorter or empty folder.
TEST(Paths, ACurrentDirectoryTooLongForTheBufferIsAFailure) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::path deep = std::filesystem::temp_directory_path() / ("olmcwd-" + std::to_string(::getpid()));
  const std::filesystem::path top = deep;
  while (deep.string().size() < 300) deep /= std::string(60, 'c');
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  wchar_t out[kMaxPath] = L"x";
  EXPECT_FALSE(GetCurrentDirectory(out, kMaxPath));
  EXPECT_EQ(out[0], L'\0');
  std::wstring big(400, L'x');
  EXPECT_TRUE(GetCurrentDirectory(big.data(), big.size()));
  EXPECT_EQ(ToUtf8(big.c_str()), deep.string());
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(top);
}
