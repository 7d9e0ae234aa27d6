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
  // %5.2f pads 3.14 to five places, hence the two spaces after the comma; %-3s pads on the right.
  FormatWide(out, 260, L"ref = %i, %d%%, %f, %5.2f|%-3s|", 7, -3, 1.0, 3.14159, L"a");
  EXPECT_EQ(std::wstring(out), L"ref = 7, -3%, 1.000000,  3.14|a  |");
}

TEST(WideFormat, ATextIsNeverFormattedTwiceAndALongResultIsCutAt259) {
  wchar_t out[260];
  FormatWide(out, 260, L"%s", L"a%s%n%%b");
  EXPECT_EQ(std::wstring(out), L"a%s%n%%b");
  const std::wstring longText(1000, L'x');
  // A mark in the last cell, so that a missing terminator would show up in the comparison below.
  out[259] = L'?';
  // Uncut, the text would be 1002 characters. The buffer keeps 259 and the terminator, and the
  // count returned is that of the characters kept.
  EXPECT_EQ(FormatWide(out, 260, L"<%s>", longText.c_str()), 259u);
  EXPECT_EQ(std::wstring(out), L"<" + std::wstring(258, L'x'));
}

// The conversions, widths and precisions the library's texts use, and what
// a format the C library would refuse prints instead.
TEST(WideFormat, EachConversionReadsItsArgumentAsTheLibrarysTextsExpect) {
  wchar_t out[64];
  const auto text = [&out](const wchar_t* format, auto... args) {
    FormatWide(out, 64, format, args...);
    return std::wstring(out);
  };
  EXPECT_EQ(text(L"%c|%lc|%hs|%ls", L'\u00e9', L'x', L"h", L"l"), L"\u00e9|x|h|l");
  EXPECT_EQ(text(L"%*d|%-*d|%.*s|%.2s|%5s", 4, 7, 3, 8, 2, L"abc", L"xyz", L"ab"), L"   7|8  |ab|xy|   ab");
  EXPECT_EQ(text(L"%zu %lld %lu %hd %x %X %o %u", size_t{5}, -6LL, 7UL, 8, 255u, 255u, 8u, 9u), L"5 -6 7 8 ff FF 10 9");
  EXPECT_EQ(text(L"%e %g %G %.1f", 1.5, 0.5, 1e20, 2.25), L"1.500000e+00 0.5 1E+20 2.2");
  EXPECT_EQ(text(L"%q%5k|%"), L"%q%k|");
  EXPECT_EQ(text(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)");
  out[0] = L'?';
  EXPECT_EQ(FormatWide(out, 1, L"abc"), 0u);
  EXPECT_EQ(out[0], L'\0');
}

TEST(WideString, NamesCrossToTheSystemAsUtf8) {
  // The name mixes characters of two, three and four UTF-8 bytes.
  const std::wstring name = L"\u0437\u0432\u0443\u043a \u97f3 \U0001F50A.ogg";
  EXPECT_EQ(ToUtf8(name.c_str()), "\xD0\xB7\xD0\xB2\xD1\x83\xD0\xBA \xE9\x9F\xB3 \xF0\x9F\x94\x8A.ogg");
  EXPECT_EQ(FromUtf8(ToUtf8(name.c_str()).c_str()), name);
  EXPECT_EQ(CompareNoCase(L"/Snd/A.WAV", L"/snd/a.wav"), 0);
  EXPECT_NE(CompareNoCase(L"a.wav", L"a.wa"), 0);
}

// UTF-8 to and from both widths of wide text: UTF-32 as wchar_t is here,
// and UTF-16 with surrogate pairs as it is on Windows. Each sequence that is
// not UTF-8 becomes one U+FFFD.
TEST(WideString, Utf8CrossesToAndFromBothWidthsAndBadSequencesBecomeReplacements) {
  struct Case {
    const char* Bytes;
    std::u32string Code;
    std::u16string Units;
    bool RoundTrips;  // the bytes are UTF-8 throughout
  };
  const Case cases[] = {
      {"", U"", u"", true},
      {"a.wav", U"a.wav", u"a.wav", true},
      {"\xC3\xA9t\xC3\xA9", U"\u00e9t\u00e9", u"\u00e9t\u00e9", true},
      {"\xE9\x9F\xB3", U"\u97f3", u"\u97f3", true},
      {"\xF0\x9F\x94\x8A.ogg", U"\U0001F50A.ogg", u"\U0001F50A.ogg", true},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", u"\U0010FFFF", true},
      {"a\x80" "b", U"a\uFFFDb", u"a\uFFFDb", false},            // a stray continuation byte
      {"x\xC3", U"x\uFFFD", u"x\uFFFD", false},               // cut by the end
      {"\xE2\x82y", U"\uFFFDy", u"\uFFFDy", false},          // cut by the next character
      {"\xC0\xAF", U"\uFFFD", u"\uFFFD", false},             // overlong '/'
      {"\xE0\x80\xAF", U"\uFFFD", u"\uFFFD", false},        // overlong '/'
      {"\xED\xA0\xBD", U"\uFFFD", u"\uFFFD", false},        // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD", u"\uFFFD", false},   // past U+10FFFF
      {"\xFF\xFE", U"\uFFFD\uFFFD", u"\uFFFD\uFFFD", false},  // never in UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(Utf32FromUtf8(c.Bytes), c.Code);
    EXPECT_EQ(Utf16FromUtf8(c.Bytes), c.Units);
    EXPECT_EQ(FromUtf8(c.Bytes), std::wstring(c.Code.begin(), c.Code.end()));
    EXPECT_EQ(IsUtf8(c.Bytes), c.RoundTrips);
    if (!c.RoundTrips) continue;
    EXPECT_EQ(Utf8FromUtf32(c.Code.c_str()), c.Bytes);
    EXPECT_EQ(Utf8FromUtf16(c.Units.c_str()), c.Bytes);
  }
  // A surrogate alone, or past U+10FFFF, has no UTF-8.
  EXPECT_EQ(Utf8FromUtf16(u"a\xD83D" u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8FromUtf16(u"\xDD0A"), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8FromUtf32(U"\x110000\xDC00"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(L"\xD83D"), "\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf8(nullptr), L"");
  EXPECT_EQ(ToUtf8(nullptr), "");
}

TEST(Paths, TheExtensionIsThatOfTheLastComponent) {
  wchar_t ext[260];
  // A dot in a folder's name does not count, the last of several dots wins, and a backslash ends a
  // folder just as a slash does.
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
  // The process id keeps test processes running side by side out of each other's folders.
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
  // A plain fopen for reading would accept the device and, with glibc, the folder too.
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
  // Kept because deep grows below; removing it at the end takes the whole chain of folders along.
  const std::filesystem::path top = deep;
  while (deep.string().size() < 300) deep /= std::string(60, 'c');
  std::filesystem::create_directories(deep);
  std::filesystem::current_path(deep);
  // The prefilled letter makes the check for an empty string meaningful.
  wchar_t out[kMaxPath] = L"x";
  EXPECT_FALSE(GetCurrentDirectory(out, kMaxPath));
  EXPECT_EQ(out[0], L'\0');
  // Each added folder brings 61 characters and the loop stops at 300 or more, so a path grown from
  // a short start has at most 360 and fits.
  std::wstring big(400, L'x');
  EXPECT_TRUE(GetCurrentDirectory(big.data(), big.size()));
  EXPECT_EQ(ToUtf8(big.c_str()), deep.string());
  // The current directory belongs to the whole process, so it is put back for later tests before
  // the folders are deleted.
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(top);
}
