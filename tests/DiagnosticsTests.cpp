// Reports and the HTML log: the exact texts on the debugger output (standard
// error) and the exact bytes of the log file.

#include <gtest/gtest.h>

#include <OLMSound.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ALInterposer.h"
#include "PlatformSeams.h"
#include "Reports.h"
#include "Rig.h"
#include "StderrCapture.h"

using namespace olmsound;

namespace {

// Opens the file in binary mode so that line endings arrive as stored. A file that cannot be
// opened gives an empty string, so a missing log fails a comparison with text instead of throwing.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a report through its three steps: text into the record, place into the record, then out as
// an error. The place must go in before the last step, because InitErrorSound replaces only the
// text and the entry would otherwise print the place of an earlier report. Passing text as an
// argument of "%s" keeps percent signs in it literal.
void ReportError(const wchar_t* text, const wchar_t* file, int line) {
  InitErrorSound(L"%s", text);
  ErrorSoundAddFileAndLine(file, line);
  AddDebugSoundError();
}

const std::string kHeader =
    "<html><head><title>Log File</title></head><body>\r\n"
    "<font face=\"Arial\" size=\"4\" color=\"#000000\"><b><u>Log File</u></b></font><br>\r\n";

}  // namespace

TEST(DebugLog, EntriesGoToTheDebuggerOutputAndNoFileBeforeLoggingStarts) {
  olmtest::StderrCapture capture;
  ReportError(L"Open sound device.", L"/src/SoundSystem.cpp", 42);
  g_DebugSystemSound.Message(L"hello");
  // The place follows the text on the same line, after two spaces. The captured text has line
  // breaks between entries but none after the last.
  EXPECT_EQ(capture.textWithoutOpenAL(),
            "ERROR: Open sound device.  File: /src/SoundSystem.cpp Line: 42\nINFO: hello");
  EXPECT_EQ(g_DebugSystemSound.Logging, 0);
}

TEST(DebugLog, TheFileHoldsHeaderEntriesAndClosingTextExactly) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  const std::wstring wdir = dir.wstring();
  InitDebugSystemSound(wdir.c_str(), L"log.html");
  // The header can be read back before any entry is made and while logging is still on, so it must
  // reach the file during the init call itself.
  ASSERT_EQ(ReadFile(dir / "log.html"), kHeader);

  olmtest::StderrCapture capture;
  ReportError(L"No find sound file a%sb.wav.", L"/src/x.cpp", 7);
  g_DebugSystemSound.Warning(L"careful %i", 3);
  // Warning fills in its arguments, but a Message text goes out as it stands, so "%s" must survive
  // here.
  g_DebugSystemSound.Message(L"text with %s inside");
  InitErrorSound(L"first");
  ErrorSoundAddFileAndLine(L"/src/w.cpp", 9);
  // Both calls send the same record: the warning with its place, the info with the text alone.
  AddDebugSoundWarning();
  AddDebugSoundInfo();
  g_DebugSystemSound.StopLogging();
  // A second stop must change nothing: the closing text appears once in the expected file.
  g_DebugSystemSound.StopLogging();

  // Line ends differ by level and are compared byte for byte: error and info entries end in
  // "\r\n", while a warning and the place line after it end at "<br>". Info entries carry no
  // "INFO: " prefix in the file, though they do on the debugger output.
  EXPECT_EQ(ReadFile(dir / "log.html"),
            kHeader +
                "<font face=\"Arial\" size=\"2\" color=\"#FF0000\"><b>ERROR: No find sound file a%sb.wav.</font><br>\r\n"
                "<font face=\"Arial\" size=\"2\" color=\"#00FF00\"><b>  File: /src/x.cpp Line: 7</font><br>\r\n"
                "<font face=\"Arial\" size=\"2\" color=\"#E7651A\"><b>WARNING: careful 3</font><br>"
                "<font face=\"Arial\" size=\"2\" color=\"#000000\"><b>text with %s inside</font><br>\r\n"
                "<font face=\"Arial\" size=\"2\" color=\"#E7651A\"><b>WARNING: first</font><br>"
                "<font face=\"Arial\" size=\"2\" color=\"#00FF00\"><b>  File: /src/w.cpp Line: 9</font><br>"
                "<font face=\"Arial\" size=\"2\" color=\"#000000\"><b>first</font><br>\r\n"
                "</body></html>");
  EXPECT_EQ(capture.textWithoutOpenAL(),
            "ERROR: No find sound file a%sb.wav.  File: /src/x.cpp Line: 7\n"
            "WARNING: careful 3\n"
            "INFO: text with %s inside\n"
            "WARNING: first  File: /src/w.cpp Line: 9\n"
            "INFO: first");
  EXPECT_EQ(g_DebugSystemSound.Logging, 0);
}

TEST(DebugLog, AFolderThatDoesNotExistKeepsLoggingOnAndWritesNothing) {
  const std::filesystem::path dir = olmtest::TestDataDir() / "missing";
  InitDebugSystemSound(dir.wstring().c_str(), L"log.html");
  EXPECT_EQ(g_DebugSystemSound.Logging, 1);
  olmtest::StderrCapture capture;
  g_DebugSystemSound.Message(L"still reported");
  g_DebugSystemSound.StopLogging();
  // Logging goes off only once the closing text is written, which the absent folder prevents.
  EXPECT_EQ(g_DebugSystemSound.Logging, 1);
  EXPECT_EQ(capture.textWithoutOpenAL(), "INFO: still reported");
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Once the folder exists, the next entry makes the file and the log closes.
  std::filesystem::create_directories(dir);
  g_DebugSystemSound.Message(L"now written");
  g_DebugSystemSound.StopLogging();
  EXPECT_EQ(g_DebugSystemSound.Logging, 0);
  // There is no header here: it belongs to the init call, which ran while the folder was absent,
  // and later entries do not make up for it.
  EXPECT_EQ(ReadFile(dir / "log.html"),
            "<font face=\"Arial\" size=\"2\" color=\"#000000\"><b>now written</font><br>\r\n</body></html>");
}

TEST(ErrorRecord, AnInfoAfterAnErrorPrintsOnlyItsTextAndKeepsTheOldPlaceWithoutNewOne) {
  olmtest::StderrCapture capture;
  ReportError(L"one", L"/src/a.cpp", 1);
  // The argument is itself "%s", so the stored text becomes "two %s". If a later step used that
  // text as a format again, it would read an argument that is not there.
  InitErrorSound(L"two %s", L"%s");
  AddDebugSoundError();
  AddDebugSoundInfo();
  EXPECT_EQ(capture.textWithoutOpenAL(),
            "ERROR: one  File: /src/a.cpp Line: 1\nERROR: two %s  File: /src/a.cpp Line: 1\nINFO: two %s");
  EXPECT_EQ(std::wstring(g_ErrorSound.Text), L"two %s");
  EXPECT_EQ(g_ErrorSound.SourceLine, 1);
}

TEST(DebugLog, AnInfoLineCutToItsBufferKeepsItsLineBreak) {
  olmtest::StderrCapture capture;
  g_DebugSystemSound.Message(std::wstring(400, L'i').c_str());
  g_DebugSystemSound.Message(L"next");
  // "INFO: " and 252 letters make 258 characters, and the line break makes 259, the same length to
  // which the error record cuts its text. If the cut took the break as well, "next" would run on
  // in the same line.
  EXPECT_EQ(capture.linesWithoutOpenAL(), (std::vector<std::string>{"INFO: " + std::string(252, 'i'), "INFO: next"}));
}

// A path that does not fit would be cut, or, with a current directory too
// long to read, become "/name" at the root: the log is then written nowhere.
TEST(DebugLog, APathTooLongForTheLogWritesNoFileAnywhere) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  std::filesystem::path deep = dir;
  while (deep.string().size() < 300) deep /= std::string(60, 'd');
  // The path is built from parts of 60 letters because a single folder name may not be longer than
  // 255 bytes on the usual file systems.
  std::filesystem::create_directories(deep);
  // The process id keeps the name apart from files of other runs, since the test looks for it in
  // the root folder and removes it there.
  const std::string name = "olmtest-long-log-" + std::to_string(::getpid()) + ".html";
  const std::wstring wname(name.begin(), name.end());
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(deep);
  {
    // The log gets a bare name, so its path depends on the current directory. The inner block
    // destroys it before that directory is restored.
    CDebugSystemSound log(wname.c_str());
    log.Message(L"entry");
  }
  std::filesystem::current_path(saved);
  EXPECT_FALSE(std::filesystem::exists("/" + name));
  std::filesystem::remove("/" + name);

  // A folder that fits, whose path with the name would not, is not cut.
  const std::filesystem::path fits = dir / std::string(250 - dir.string().size(), 'f');
  // The folder's path comes to 251 characters: dir, a slash and 250 minus dir's length in letters.
  // Another slash and the 20-letter file name make 272. The subtraction is unsigned, so dir itself
  // must be shorter than 250.
  std::filesystem::create_directories(fits);
  InitDebugSystemSound(fits.wstring().c_str(), std::wstring(20, L'n').c_str());
  g_DebugSystemSound.Message(L"entry");
  g_DebugSystemSound.StopLogging();
  // An empty folder also rules out a file under a shortened name, which a check for the full name
  // would miss.
  EXPECT_TRUE(std::filesystem::is_empty(fits));
}

TEST(ErrorRecord, ALongMessageIsCutToItsField) {
  const std::wstring longText(400, L'm');
  InitErrorSound(L"%s", longText.c_str());
  EXPECT_EQ(std::wstring(g_ErrorSound.Text), std::wstring(259, L'm'));
  ErrorSoundAddFileAndLine(longText.c_str(), 5);
  EXPECT_EQ(std::wstring(g_ErrorSound.SourceFile).size(), 259u);
}

struct MemoryCase {
  long long Bytes;
  const char* Expected;
};

TEST(DebugLog, MemoryUsageIsLoggedInAFittingUnit) {
  const MemoryCase cases[] = {{1023, "INFO: <li>Memory Usage: 1023 Bytes\n"},
                              {1024, "INFO: <li>Memory Usage: 1.000000 KB\n"},
                              {1048575, "INFO: <li>Memory Usage: 1023.999023 KB\n"},
                              {1048576, "INFO: <li>Memory Usage: 1.000000 MB\n"},
                              {3221225472LL, "INFO: <li>Memory Usage: 3.000000 GB\n"},
                              // Past 32 bits, where a figure that wrapped would read 512 MB.
                              {4831838208LL, "INFO: <li>Memory Usage: 4.500000 GB\n"}};
  for (const MemoryCase& c : cases) {
    olmtest::OverrideMemoryUsage(c.Bytes);
    EXPECT_EQ(static_cast<long long>(g_DebugSystemSound.GetMemoryUsage()), c.Bytes);
    olmtest::StderrCapture capture;
    g_DebugSystemSound.LogMemoryUsage();
    EXPECT_EQ(capture.text(), c.Expected) << c.Bytes;
  }
  olmtest::OverrideMemoryUsage(-1);
}

TEST(DebugLog, RealMemoryUsageCountsModulesAndHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep the heap figures to themselves";
#endif
  // The library itself, libc and OpenAL Soft are mapped, so the figure is
  // at least a megabyte, and a large allocation raises it.
  const unsigned long before = g_DebugSystemSound.GetMemoryUsage();
  EXPECT_GT(before, 1048576ul);
  std::string block(8 * 1048576, 'x');
  // The second reading may fall 64 KB short of the full 8 MB, which leaves room for other heap
  // changes between the two readings.
  EXPECT_GE(g_DebugSystemSound.GetMemoryUsage(), before + 8 * 1048576ul - 65536);
  // Using the block after the reading keeps the allocation needed until then.
  EXPECT_EQ(block[100], 'x');
}

TEST(DebugLog, RealMemoryUsagePassesFourGigabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep the heap figures to themselves";
#endif
  // Five gigabytes never touched: the system maps them without giving the
  // memory, and the heap counts them as in use.
  constexpr unsigned long long kBig = 5ull << 30;
  const unsigned long long before = g_DebugSystemSound.GetMemoryUsage();
  void* volatile block = std::malloc(kBig);
  if (block == nullptr) GTEST_SKIP() << "the system refused to map 5 GB";
  const unsigned long long during = g_DebugSystemSound.GetMemoryUsage();
  std::free(block);
  EXPECT_GE(during, before + kBig);
}

struct ALTextCase {
  const char* Bytes;
  const char* Expected;  // as it reaches the debugger output (UTF-8)
};

// A failed checked call reports the implementation's text first; alGetString
// is steered to show how its bytes are read.
// A host's entries and the library's reports from other threads share one
// lock: no entry lands between a report's text and its place, and a host
// entry of the error record reads it whole.
TEST(DebugLog, EntriesFromManyThreadsNeverInterleave) {
  InitErrorSound(L"Unknown report level 7.");
  ErrorSoundAddFileAndLine(L"/src/host.cpp", 1);
  olmtest::StderrCapture capture;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) CSoundSystem::SetReportLevel(7);
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) g_DebugSystemSound.Error(L"host entry");
  });
  threads.emplace_back([] {
    for (int i = 0; i < kRounds; ++i) AddDebugSoundError();
  });
  for (std::thread& thread : threads) thread.join();
  capture.stop();
  int reports = 0;
  for (const std::string& line : capture.linesWithoutOpenAL()) {
    if (line == "ERROR: host entry") continue;
    ASSERT_EQ(line.rfind("ERROR: Unknown report level 7.  File: ", 0), 0u) << line;
    ASSERT_NE(line.find(" Line: "), std::string::npos) << line;
    ++reports;
  }
  EXPECT_EQ(reports, 2 * kRounds);
}

// A failed checked call reports the implementation's text first; alGetString
// is steered to show how its bytes are read.
TEST(ALErrorText, TheImplementationsTextIsReadAsShortUtf8) {
  olmtest::TestDataDir();
  olmsound::CSoundSystem system;
  ASSERT_EQ(system.Init(2), 1);
  // A null text leaves the implementation's own answer in place. The last two cases end inside a
  // character: E2 82 lacks its third byte and C3 its second, so the unfinished bytes are dropped
  // and only "ab" and "x" remain.
  const ALTextCase cases[] = {{nullptr, "Invalid Name"},
                              {"Plain ASCII", "Plain ASCII"},
                              {"caf\xC3\xA9", "caf\xC3\xA9"},
                              {"ab\xE2\x82", "ab"},
                              {"x\xC3", "x"}};
  for (const ALTextCase& c : cases) {
    olmtest::OverrideALErrorText(c.Bytes);
    olmtest::StderrCapture capture;
    // Source 0 is not a valid name, so the call fails and produces the two reports, the
    // implementation's text and then the name of the call.
    system.alSourcePlay(0);
    const auto texts = olmtest::ReportTexts(capture.text());
    ASSERT_EQ(texts.size(), 2u) << capture.text();
    EXPECT_EQ(texts[0], c.Expected);
    EXPECT_EQ(texts[1], "alSourcePlay");
  }
  olmtest::OverrideALErrorText(nullptr);
}

namespace {

// One entry of each level, through the host's calls and the log's own.
void ReportOneOfEach() {
  InitErrorSound(L"an info");
  AddDebugSoundInfo();
  g_DebugSystemSound.Message(L"a message");
  InitErrorSound(L"a warning");
  ErrorSoundAddFileAndLine(L"/src/w.cpp", 2);
  AddDebugSoundWarning();
  g_DebugSystemSound.Warning(L"another warning");
  ReportError(L"an error", L"/src/e.cpp", 3);
  g_DebugSystemSound.Error(L"another error");
}

}  // namespace

// The level filters what reaches the debugger output and the log file alike;
// the error record is filled whatever it is.
TEST(ReportLevel, EntriesBelowTheLevelReachNeitherTheOutputNorTheLog) {
  struct Case {
    int Level;
    const char* Output;
  };
  const Case cases[] = {
      {REPORT_INFO,
       "INFO: an info\nINFO: a message\nWARNING: a warning  File: /src/w.cpp Line: 2\nWARNING: another warning\n"
       "ERROR: an error  File: /src/e.cpp Line: 3\nERROR: another error"},
      {REPORT_WARNING,
       "WARNING: a warning  File: /src/w.cpp Line: 2\nWARNING: another warning\n"
       "ERROR: an error  File: /src/e.cpp Line: 3\nERROR: another error"},
      {REPORT_ERROR, "ERROR: an error  File: /src/e.cpp Line: 3\nERROR: another error"},
      {REPORT_NONE, ""},
  };
  const std::filesystem::path dir = olmtest::TestDataDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Level);
    // Each round starts the same file afresh; entries left from a lower level would break the
    // searches below.
    InitDebugSystemSound(dir.string().c_str(), "level.html");
    CSoundSystem::SetReportLevel(c.Level);
    olmtest::StderrCapture capture;
    ReportOneOfEach();
    // The capture ends before the level is put back and the log closed, so it holds only what was
    // reported under the level being tested.
    capture.stop();
    CSoundSystem::SetReportLevel(REPORT_INFO);
    g_DebugSystemSound.StopLogging();
    EXPECT_EQ(capture.textWithoutOpenAL(), c.Output);
    const std::string log = ReadFile(dir / "level.html");
    // The level constants rise from info to none, so an entry is expected when the level set is
    // not above its own. The searched texts do not occur inside the "another ..." entries.
    EXPECT_EQ(log.find("an info") != std::string::npos, c.Level <= REPORT_INFO) << log;
    EXPECT_EQ(log.find("a warning") != std::string::npos, c.Level <= REPORT_WARNING) << log;
    EXPECT_EQ(log.find("an error") != std::string::npos, c.Level <= REPORT_ERROR) << log;
    EXPECT_EQ(std::wstring(g_ErrorSound.Text), L"an error");
    EXPECT_EQ(g_ErrorSound.SourceLine, 3);
  }
}

// The environment sets the level when a system starts, and the library's
// own reports obey it as the host's entries do; a value it does not know
// is reported and leaves the level alone.
TEST(ReportLevel, TheEnvironmentSetsItAtStartUpAndTheLibrarysReportsObeyIt) {
  setenv("OLMSOUND_REPORT_LEVEL", "error", 1);
  {
    CSoundSystem system;
    ASSERT_EQ(system.Init(2), 1);
    olmtest::StderrCapture capture;
    EXPECT_EQ(system.AddPath(L""), 0);  // an error
    CSoundSystem::SetReportLevel(7);    // an error, and nothing changes
    g_DebugSystemSound.Info(L"an info");
    AddDebugSoundWarning();
    EXPECT_EQ(olmtest::ReportTexts(capture.text()),
              (std::vector<std::string>{"AddPath. Invalid path sound.", "Unknown report level 7."}));
  }
  setenv("OLMSOUND_REPORT_LEVEL", "loud", 1);
  olmtest::StderrCapture unknown;
  CSoundSystem::SetReportLevel(REPORT_INFO);
  CSoundSystem second;
  ASSERT_EQ(second.Init(2), 1);
  g_DebugSystemSound.Info(L"still heard");
  // The variable is read before Init's own teardown of what was there, so
  // that the teardown's trace obeys it too.
  EXPECT_EQ(olmtest::ReportTexts(unknown.text()),
            (std::vector<std::string>{"Unknown OLMSOUND_REPORT_LEVEL loud: info, warning, error or none.", "Beg", "End",
                                      "still heard"}));
  unsetenv("OLMSOUND_REPORT_LEVEL");
}

// The teardown's trace is printed as errors at the info level, as always,
// but the level filters it as the info it is: a clean start and stop is
// silent for a game that asked for errors only or for nothing.
TEST(ReportLevel, TheTeardownsTraceIsFilteredAsInfo) {
  struct Case {
    const char* Environment;  // null: unset
    int Level;
    std::vector<std::string> Heard;
  };
  const Case cases[] = {
      // Init's teardown of nothing; Release only counts down; the
      // destructor's Release tears down.
      {nullptr, REPORT_INFO, {"Beg", "End", "Beg", "ref = 0", "Beg", "Thread", "End"}},
      {nullptr, REPORT_WARNING, {}},
      {nullptr, REPORT_ERROR, {}},
      {"error", REPORT_INFO, {}},
      {"none", REPORT_INFO, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Environment != nullptr ? c.Environment : "unset") + " " + std::to_string(c.Level));
    if (c.Environment != nullptr) {
      setenv("OLMSOUND_REPORT_LEVEL", c.Environment, 1);
    } else {
      unsetenv("OLMSOUND_REPORT_LEVEL");
    }
    CSoundSystem::SetReportLevel(c.Level);
    olmtest::StderrCapture capture;
    {
      CSoundSystem system;
      ASSERT_EQ(system.Init(2), 1);
      EXPECT_EQ(system.Release(), 1);
    }
    capture.stop();
    CSoundSystem::SetReportLevel(REPORT_INFO);
    const auto reports = olmtest::ParseReports(capture.text());
    std::vector<std::string> heard;
    for (const auto& report : reports) {
      heard.push_back(report.Text);
      EXPECT_EQ(report.Level, "ERROR") << report.Text;
      EXPECT_FALSE(report.File.empty()) << report.Text;
    }
    EXPECT_EQ(heard, c.Heard);
  }
  unsetenv("OLMSOUND_REPORT_LEVEL");
}
