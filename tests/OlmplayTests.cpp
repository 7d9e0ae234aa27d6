// olmplay, the command-line player: its argument parsing, and the real
// binary run as a child process against the rig's sound server (bad input,
// playback heard on the recording, --duration, Ctrl-C, the terminal line).

#include <gtest/gtest.h>

#include <AL/al.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "Recorder.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "TestUtil.h"

// Checks olmplay at two levels. The argument tests call ParseArguments inside this process and
// compare the whole result with an expected one, so they need neither sound nor files. The other
// tests start the binary, wait for it and judge its exit status and its captured output. Playback
// tests also start a Recorder before the child, stop it after the child has ended, and measure
// levels and times in what it caught. Runs in one test share a folder and the same capture files,
// so a run must be waited for before the next is started.
extern char** environ;

namespace {

using olmplay::Action;
using olmplay::Options;
using olmplay::ParseArguments;
using olmplay::ParseResult;
using olmtest::Channel;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

using olmtest::Since;

// Takes the arguments by value because it puts the program name in front. The pointers are
// collected only after that insertion, which can move the strings. No null closes argv here, so
// the count alone marks its end.
ParseResult Parse(Strings args) {
  args.insert(args.begin(), "olmplay");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseArguments(static_cast<int>(argv.size()), argv.data());
}

// Labels a case in failure messages. Arguments are not quoted, so an empty one shows only as a
// doubled space.
std::string Joined(const Strings& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

Strings Lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// olmplay's own lines of standard error, without the library's reports.
Strings OwnLines(const std::string& err) {
  // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
  // same idiom is used below wherever the rest of a line is left open.
  Strings own;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("olmplay: ", 0) == 0) own.push_back(line);
  }
  return own;
}

bool Has(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A file that cannot be opened reads as an empty string, so callers see missing output and empty
// output alike.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Arguments

// Every field of the parsed options, so a case also shows that an option
// changed nothing but its own setting.
void ExpectSameOptions(const Options& got, const Options& want, const std::string& name) {
  // The case name is streamed into each check because they all sit in one helper, whose line
  // numbers alone would not tell which case failed.
  EXPECT_EQ(got.files, want.files) << name;
  EXPECT_EQ(got.stream, want.stream) << name;
  EXPECT_EQ(got.streamAlways, want.streamAlways) << name;
  EXPECT_EQ(got.loop, want.loop) << name;
  // The fades and the volume are compared within float rounding, since cases use values such as
  // 0.7 that binary cannot hold exactly. The pitch, start and duration below are compared exactly,
  // so their cases need values such as 0.5 or 1.25.
  EXPECT_FLOAT_EQ(got.fadeIn, want.fadeIn) << name;
  EXPECT_FLOAT_EQ(got.fadeOut, want.fadeOut) << name;
  EXPECT_FLOAT_EQ(got.volume, want.volume) << name;
  EXPECT_EQ(got.group, want.group) << name;
  EXPECT_EQ(got.groupVolumes, want.groupVolumes) << name;
  EXPECT_EQ(got.master, want.master) << name;
  EXPECT_EQ(got.priority, want.priority) << name;
  EXPECT_EQ(got.position, want.position) << name;
  EXPECT_EQ(got.distanceModel, want.distanceModel) << name;
  EXPECT_EQ(got.paths, want.paths) << name;
  EXPECT_EQ(got.logDirectory, want.logDirectory) << name;
  EXPECT_EQ(got.logName, want.logName) << name;
  EXPECT_EQ(got.duration, want.duration) << name;
  EXPECT_EQ(got.pitch, want.pitch) << name;
  EXPECT_EQ(got.start, want.start) << name;
  EXPECT_EQ(got.GroupCount(), want.GroupCount()) << name;
}

struct OptionCase {
  Strings args;  // "a.wav" is added at the end
  // Applied to default options that already name a.wav, so it states only the difference the
  // arguments should make. A case that expects other files replaces the whole list.
  std::function<void(Options&)> effect;
};

TEST(OlmplayArguments, EachOptionSetsItsOwnSetting) {
  // The cases also fix the syntax. A value may follow as the next argument or after '=', so
  // "--group-volume=4=0" splits at its first '=' and leaves 4=0 as the value. A value may start
  // with '+' or '-'. A repeated --volume keeps the last one, while --path and --group-volume
  // collect theirs in the order given.
  const OptionCase cases[] = {
      {{}, [](Options&) {}},
      {{"--stream"}, [](Options& o) { o.stream = true; }},
      {{"--stream-always"}, [](Options& o) { o.stream = o.streamAlways = true; }},
      {{"--loop"}, [](Options& o) { o.loop = true; }},
      {{"--fade-in", "1.5"}, [](Options& o) { o.fadeIn = 1.5f; }},
      {{"--fade-out=0.25"}, [](Options& o) { o.fadeOut = 0.25f; }},
      {{"--volume", "+0.5"}, [](Options& o) { o.volume = 0.5f; }},
      {{"--volume", "0"}, [](Options& o) { o.volume = 0.0f; }},
      {{"--group", "3"}, [](Options& o) { o.group = 3; }},
      {{"--group-volume", "1=0.5", "--group-volume=4=0"},
       [](Options& o) { o.groupVolumes = {{1, 0.5f}, {4, 0.0f}}; }},
      {{"--master", "1"}, [](Options& o) { o.master = 1.0f; }},
      {{"--priority", "-3"}, [](Options& o) { o.priority = -3; }},
      {{"--position", "1,-2,3.5"}, [](Options& o) { o.position = std::array<float, 3>{1.0f, -2.0f, 3.5f}; }},
      {{"--distance-model", "none"}, [](Options& o) { o.distanceModel = AL_NONE; }},
      {{"--distance-model", "inverse"}, [](Options& o) { o.distanceModel = AL_INVERSE_DISTANCE; }},
      {{"--distance-model", "inverse-clamped"}, [](Options& o) { o.distanceModel = AL_INVERSE_DISTANCE_CLAMPED; }},
      {{"--distance-model", "linear"}, [](Options& o) { o.distanceModel = AL_LINEAR_DISTANCE; }},
      {{"--distance-model", "linear-clamped"}, [](Options& o) { o.distanceModel = AL_LINEAR_DISTANCE_CLAMPED; }},
      {{"--distance-model", "exponent"}, [](Options& o) { o.distanceModel = AL_EXPONENT_DISTANCE; }},
      {{"--distance-model", "exponent-clamped"},
       [](Options& o) { o.distanceModel = AL_EXPONENT_DISTANCE_CLAMPED; }},
      {{"--path", "b", "--path", "a"}, [](Options& o) { o.paths = {"b", "a"}; }},
      {{"--log", "logs/run.html"}, [](Options& o) { o.logDirectory = "logs", o.logName = "run.html"; }},
      {{"--log", "run.html"}, [](Options& o) { o.logDirectory = ".", o.logName = "run.html"; }},
      {{"--log", "/run.html"}, [](Options& o) { o.logDirectory = "/", o.logName = "run.html"; }},
      {{"--duration", "2"}, [](Options& o) { o.duration = 2.0; }},
      {{"--pitch", "0.5"}, [](Options& o) { o.pitch = 0.5f; }},
      {{"--start", "1.25"}, [](Options& o) { o.start = 1.25f; }},
      {{"--volume", "0.2", "--volume", "0.7"}, [](Options& o) { o.volume = 0.7f; }},
      // After "--" and alone, a dash is a file name.
      {{"b.wav", "--", "--loop", "-"}, [](Options& o) { o.files = {"b.wav", "--loop", "-", "a.wav"}; }},
  };
  for (const OptionCase& c : cases) {
    Strings args = c.args;
    args.push_back("a.wav");
    const ParseResult result = Parse(args);
    const std::string name = Joined(args);
    // A case that does not parse ends the test here, since comparing its options would only add
    // noise.
    ASSERT_EQ(result.action, Action::kPlay) << name << ": " << result.error;
    EXPECT_EQ(result.status, olmplay::kExitOk) << name;
    Options want;
    want.files = {"a.wav"};
    c.effect(want);
    ExpectSameOptions(result.options, want, name);
  }
}

// The count is one more than the highest group named by either option, as groups are numbered from
// 0. With no option it is 1, for group 0 alone; --group 1 with a volume for group 6 gives 7.
TEST(OlmplayArguments, GroupsCoverEveryGroupNamed) {
  EXPECT_EQ(Parse({"a.wav"}).options.GroupCount(), 1);
  EXPECT_EQ(Parse({"--group", "3", "a.wav"}).options.GroupCount(), 4);
  EXPECT_EQ(Parse({"--group", "1", "--group-volume", "6=0.5", "a.wav"}).options.GroupCount(), 7);
}

TEST(OlmplayArguments, HelpAndVersionNeedNoFiles) {
  EXPECT_EQ(Parse({"--help"}).action, Action::kHelp);
  EXPECT_EQ(Parse({"-h", "a.wav"}).action, Action::kHelp);
  EXPECT_EQ(Parse({"--version"}).action, Action::kVersion);
  EXPECT_EQ(Parse({"--version"}).status, olmplay::kExitOk);
}

struct ErrorCase {
  Strings args;
  // The complete text, prefix included, because the test compares it for equality.
  const char* error;
};

TEST(OlmplayArguments, BadArgumentsGiveOneLineAndStatusTwo) {
  // The cases pin down which complaint wins. Text that is no number is refused before any range
  // check, and "nan" and "inf" count as no number. 1.5 is not a whole number for --group, while
  // 256 is one but out of range. In a compound value only the bad part is quoted, as 'a' from
  // 1,a,2.
  const ErrorCase cases[] = {
      {{}, "olmplay: no files to play (see olmplay --help)"},
      {{"--loop"}, "olmplay: no files to play (see olmplay --help)"},
      {{"--volume", "abc", "a.wav"}, "olmplay: --volume: 'abc' is not a number"},
      {{"--volume", "0.5x", "a.wav"}, "olmplay: --volume: '0.5x' is not a number"},
      {{"--volume", "", "a.wav"}, "olmplay: --volume: '' is not a number"},
      {{"--volume", "1.5", "a.wav"}, "olmplay: --volume: '1.5' is not between 0 and 1"},
      {{"--master=-0.1", "a.wav"}, "olmplay: --master: '-0.1' is not between 0 and 1"},
      {{"--fade-in", "-1", "a.wav"}, "olmplay: --fade-in: '-1' is below 0"},
      {{"--fade-out", "nan", "a.wav"}, "olmplay: --fade-out: 'nan' is not a number"},
      {{"--fade-out", "inf", "a.wav"}, "olmplay: --fade-out: 'inf' is not a number"},
      {{"--duration", "0", "a.wav"}, "olmplay: --duration: '0' is not above 0"},
      {{"--duration", "1s", "a.wav"}, "olmplay: --duration: '1s' is not a number"},
      {{"--pitch", "0", "a.wav"}, "olmplay: --pitch: '0' is not above 0"},
      {{"--pitch", "nan", "a.wav"}, "olmplay: --pitch: 'nan' is not a number"},
      {{"--start", "-1", "a.wav"}, "olmplay: --start: '-1' is below 0"},
      {{"--group", "1.5", "a.wav"}, "olmplay: --group: '1.5' is not a whole number"},
      {{"--group", "256", "a.wav"}, "olmplay: --group: '256' is not between 0 and 255"},
      {{"--group", "-1", "a.wav"}, "olmplay: --group: '-1' is not between 0 and 255"},
      {{"--priority", "99999999999", "a.wav"},
       "olmplay: --priority: '99999999999' is not between -2147483648 and 2147483647"},
      {{"--group-volume", "2", "a.wav"}, "olmplay: --group-volume: '2' is not N=V (group=volume)"},
      {{"--group-volume", "2=x", "a.wav"}, "olmplay: --group-volume: 'x' is not a number"},
      {{"--group-volume", "x=1", "a.wav"}, "olmplay: --group-volume: 'x' is not a whole number"},
      {{"--position", "1,2", "a.wav"}, "olmplay: --position: '1,2' is not three numbers X,Y,Z"},
      {{"--position", "1,2,3,4", "a.wav"}, "olmplay: --position: '1,2,3,4' is not three numbers X,Y,Z"},
      {{"--position", "1,a,2", "a.wav"}, "olmplay: --position: 'a' is not a number"},
      {{"--distance-model", "square", "a.wav"},
       "olmplay: --distance-model: 'square' is not one of none, inverse, inverse-clamped, linear, linear-clamped, "
       "exponent, exponent-clamped"},
      {{"--log", "logs/", "a.wav"}, "olmplay: --log: 'logs/' names no file (give DIR/NAME)"},
      {{"--path", "", "a.wav"}, "olmplay: --path: the folder is empty"},
      {{"--loop=yes", "a.wav"}, "olmplay: --loop takes no value"},
      {{"--bogus", "a.wav"}, "olmplay: unknown option '--bogus' (see olmplay --help)"},
      {{"--bogus=1", "a.wav"}, "olmplay: unknown option '--bogus' (see olmplay --help)"},
      {{"a.wav", "--volume"}, "olmplay: --volume needs a value"},
      // The first fault is the one reported.
      {{"--volume", "x", "--group", "y", "a.wav"}, "olmplay: --volume: 'x' is not a number"},
  };
  for (const ErrorCase& c : cases) {
    const ParseResult result = Parse(c.args);
    const std::string name = Joined(c.args);
    EXPECT_EQ(result.action, Action::kError) << name;
    EXPECT_EQ(result.error, c.error) << name;
    EXPECT_EQ(result.status, olmplay::kExitUsage) << name;
  }
}

// ---------------------------------------------------------------------------
// The real binary as a child process

struct Child {
  // Stays -1 when the child could not be started; Wait then returns without waiting for anything.
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

struct Finished {
  bool exited = false;  // false: killed by a signal, or still running at the limit
  // Set only after a normal exit. Otherwise it stays -1, which no exit status can equal, so a
  // check of the status alone also fails for a killed child.
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0.0;  // from the start of the wait
};

// The environment of this test, with `overrides` ("NAME=value") in place of
// the variables they name.
std::vector<std::string> Environment(const Strings& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : overrides) {
      // Compares the name together with its '=', so PULSE_SERVER= matches on 13 characters and a
      // longer name with the same beginning is kept. Each override must contain '=': without one,
      // npos + 1 is 0 and the empty prefix would match every entry.
      replaced = replaced || entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into the strings of `texts`, which must outlive them and stay unchanged. The
// closing null is what exec needs to find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts olmplay with `args` in `cwd`, standard output and error to files
// (no pipe to fill up and block it). Signals are reset, so a test runner
// that ignores SIGINT does not pass that on.
Child Spawn(const Strings& args, const fs::path& cwd, const Strings& envOverrides = {}, const char* tag = "run") {
  Child child;
  // `cwd` has to be an absolute path. The child opens these files after changing into it, so a
  // relative path would be looked up from inside that folder, while the parent reads it from its
  // own.
  child.out = cwd / (std::string(tag) + ".out");
  child.err = cwd / (std::string(tag) + ".err");
  std::vector<std::string> argv{OLMPLAY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Environment(envOverrides);
  // Taken only once both lists are complete, since adding a string could move the others and leave
  // stale pointers. `argv` and `env` stay alive until posix_spawn has returned.
  std::vector<char*> argvp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, so the folder is changed before the
  // opens that follow.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Truncation matters because runs in one folder reuse the same names: without it, the tail of a
  // longer earlier output would remain behind a shorter one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t reset;
  sigemptyset(&reset);
  sigaddset(&reset, SIGINT);
  sigaddset(&reset, SIGTERM);
  // An empty mask unblocks every signal in the child. A blocked SIGINT would otherwise stay
  // blocked across exec and never reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  // The mask and the default set take effect only when their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = posix_spawn(&child.pid, OLMPLAY_BINARY, &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno. The pid is put back to
  // -1 because its content is unspecified after a failure, and Wait relies on the negative value.
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << OLMPLAY_BINARY << ": " << std::strerror(error);
    child.pid = -1;
  }
  return child;
}

// Waits for the child to end, killing it past `limitSeconds`.
Finished Wait(const Child& child, double limitSeconds) {
  Finished finished;
  const Clock::time_point start = Clock::now();
  int status = 0;
  bool ended = child.pid < 0;
  while (!ended) {
    // With WNOHANG the call returns 0 while the child still runs and its pid once it has ended and
    // been reaped.
    const pid_t got = waitpid(child.pid, &status, WNOHANG);
    if (got == child.pid) {
      ended = true;
      finished.exited = WIFEXITED(status);
      if (finished.exited) finished.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) ADD_FAILURE() << "olmplay died of signal " << WTERMSIG(status);
      break;
    }
    if (Since(start) > limitSeconds) {
      ADD_FAILURE() << "olmplay still ran after " << limitSeconds << " s; killed";
      kill(child.pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie. The
      // status is not decoded, so `exited` stays false and `status` stays -1.
      waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Counted from the call of Wait, not from the spawn. A test that sends a signal and then waits
  // therefore reads the time since the signal, to within about one 5 ms poll.
  finished.seconds = Since(start);
  // Read after the child has ended, so both files are complete, and copied into strings before
  // another run truncates them.
  finished.out = ReadText(child.out);
  finished.err = ReadText(child.err);
  return finished;
}

Finished RunOlmplay(const Strings& args, const fs::path& cwd, const Strings& envOverrides = {},
                    double limitSeconds = 20.0) {
  return Wait(Spawn(args, cwd, envOverrides), limitSeconds);
}

// Waits until the child's standard output holds `text`.
bool WaitForOutput(const Child& child, const std::string& text, double limitSeconds) {
  const Clock::time_point start = Clock::now();
  // Reads the whole file again on each turn, so a text that arrives in several writes is still
  // found. The child itself is not watched: if it ends early, the loop runs on to its limit and
  // returns false.
  while (ReadText(child.out).find(text) == std::string::npos) {
    if (Since(start) > limitSeconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A half-scale sine measures -9 dBFS on the recording.
constexpr double kHalfScaleDb = -9.0;
// Half scale is 20*log10(0.5) = -6 dB and a sine's RMS lies 3 dB under its peak, hence -9. With 2
// dB either way, full gain covers -11 to -7 and half volume -17 to -13, so the two cannot be
// confused.
constexpr double kLevelToleranceDb = 2.0;
// Lies 51 dB below the tone and also below the -50 dB at which a tone counts as heard.
constexpr double kSilentDb = -60.0;

// Every case names a file under the test's folder; fixtures made per test.
void MakeTone(const fs::path& path, int channels, double seconds) {
  // A 440 Hz sine at amplitude 0.5, the half scale that kHalfScaleDb expects. A failed ASSERT
  // returns only from this helper: the failure is recorded, but the calling test goes on.
  ASSERT_TRUE(olmtest::WriteWav(path, olmtest::Tone{channels, 44100, seconds, 440.0, 0.5, std::nullopt}));
}

// --list-devices names the rig's device; --device plays on a named one, and
// a name no device has fails as a missing device does.
TEST(OlmplayCommand, DevicesAreListedAndOneIsPickedByName) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 1, 0.2);
  const Finished listed = RunOlmplay({"--list-devices"}, dir);
  EXPECT_EQ(listed.status, 0);
  // The whole output is compared, so the rig must offer exactly this one device.
  EXPECT_EQ(listed.out, "Generic Software\n");
  const Finished named = RunOlmplay({"--device", "Generic Software", "tone.wav"}, dir);
  EXPECT_EQ(named.status, 0) << named.err;
  const Finished missing = RunOlmplay({"--device", "No Such Device", "tone.wav"}, dir);
  EXPECT_EQ(missing.status, 1);
  // Searched for, not compared whole, since the library may write its own reports to the same
  // stream.
  EXPECT_NE(missing.err.find("olmplay: no sound output device could be opened"), std::string::npos) << missing.err;
}

TEST(OlmplayCommand, HelpAndVersionGoToStandardOutput) {
  const fs::path dir = olmtest::TestDataDir();
  const Finished help = RunOlmplay({"--help"}, dir);
  EXPECT_TRUE(help.exited);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: olmplay [options] FILE...\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("standard error"), std::string::npos) << "help says where reports go";
  // Help is no error, so standard error has to stay empty.
  EXPECT_EQ(help.err, "");

  const Finished version = RunOlmplay({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("olmplay ") + OLMPLAY_VERSION + "\n");
}

struct BadRun {
  // Used only to label failures.
  const char* name;
  Strings args;
  int status;
  // A std::string and not a plain literal, because one case builds its line from the absolute path
  // of the missing file.
  std::string line;  // olmplay's one line on standard error
  // No device opened or system made: nothing but that line on stderr.
  bool aloneOnStderr;
};

TEST(OlmplayCommand, BadInputGetsOneLineAndItsExitStatus) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 1, 0.3);
  ASSERT_TRUE(olmtest::WriteNotOgg(dir / "text.ogg"));
  // A folder with a sound file's name shows that the player looks at what the path is and not just
  // at its ending.
  fs::create_directories(dir / "folder.wav");
  // Stays empty, so the search through --path has a real folder to look in and still finds
  // nothing.
  fs::create_directories(dir / "sounds");
  const std::string missing = (dir / "missing.wav").string();
  const BadRun runs[] = {
      {"no files", {}, 2, "olmplay: no files to play (see olmplay --help)", true},
      {"unknown option", {"--shuffle", "tone.wav"}, 2, "olmplay: unknown option '--shuffle' (see olmplay --help)",
       true},
      {"malformed number", {"--volume", "abc", "tone.wav"}, 2, "olmplay: --volume: 'abc' is not a number", true},
      {"missing file", {missing}, 1, "olmplay: " + missing + ": no such file", true},
      {"missing in the folders too", {"--path", "sounds", "missing.wav"}, 1,
       "olmplay: missing.wav: no such file (nor in the --path folders)", true},
      {"a folder", {"folder.wav"}, 1, "olmplay: folder.wav: is a folder", true},
      {"log folder missing", {"--log", "nowhere/log.html", "tone.wav"}, 1, "olmplay: --log: no folder 'nowhere'",
       true},
      // Found, but refused by the library: its own reports come first.
      {"not Ogg", {"text.ogg"}, 1, "olmplay: cannot load text.ogg", false},
      // A stream only names its file at the load; the play opens it.
      {"not Ogg, streamed", {"--stream", "text.ogg"}, 1, "olmplay: cannot play text.ogg", false},
      {"streamed WAV", {"--stream-always", "tone.wav"}, 1, "olmplay: cannot load tone.wav", false},
      // One bad file of several plays none.
      {"one bad of two", {"tone.wav", "text.ogg"}, 1, "olmplay: cannot load text.ogg", false},
  };
  for (const BadRun& run : runs) {
    const Finished f = RunOlmplay(run.args, dir);
    EXPECT_TRUE(f.exited) << run.name;
    EXPECT_EQ(f.status, run.status) << run.name;
    // Compares the complete list of olmplay's own lines, so a second complaint fails as surely as
    // a wrong one.
    EXPECT_EQ(OwnLines(f.err), Strings{run.line}) << run.name << "\n" << f.err;
    if (run.aloneOnStderr) {
      EXPECT_EQ(f.err, run.line + "\n") << run.name;
    }
    // A started file would print its "playing" line here. In the case of one bad file among two,
    // the empty output shows that the good file, though first, was never begun.
    EXPECT_EQ(f.out, "") << run.name << ": nothing played";
  }
}

TEST(OlmplayCommand, NoDeviceSaysHowToFindOneAndTheLogSeesTheFailure) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 1, 0.3);
  // The folder must exist beforehand, as --log refuses a missing one, and the run would then end
  // before it tried any device.
  fs::create_directories(dir / "logs");
  const Finished f =
      RunOlmplay({"--log", "logs/play.html", "tone.wav"}, dir, {"PULSE_SERVER=unix:" + (dir / "no-server").string()});
  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 1);
  const Strings own = OwnLines(f.err);
  ASSERT_FALSE(own.empty()) << f.err;
  // Only the first of olmplay's lines is fixed; the advice may follow in further lines, which are
  // searched for piece by piece.
  EXPECT_EQ(own[0], "olmplay: no sound output device could be opened");
  EXPECT_NE(f.err.find("olmplay --list-devices"), std::string::npos) << f.err;
  // One recipe, the README's, for a machine with or without PulseAudio.
  for (const char* line : {"~/.config/alsoft.conf", "[general]", "drivers = alsa", "[alsa]",
                           "custom-devices = Generic Software=default"}) {
    EXPECT_NE(f.err.find(line), std::string::npos) << line << "\n" << f.err;
  }
  // The log was started before Init, so it holds Init's failure.
  const std::string log = ReadText(dir / "logs" / "play.html");
  EXPECT_NE(log.find("<title>Log File</title>"), std::string::npos) << log;
  EXPECT_NE(log.find("Open sound device."), std::string::npos) << log;
}

// The tone's level on both channels over its steady middle, where it was
// first heard; fails when it was never heard.
struct Heard {
  // Seconds from the start of the recording, not from the start of the player.
  double onset = 0.0;
  double leftDb = olmtest::kSilenceDb;
  double rightDb = olmtest::kSilenceDb;
};

// Finds the tone by its first moment above -50 dB on either channel, so the time the player needs
// to start up does not matter.
std::optional<Heard> Listen(const olmtest::Recording& recording, double seconds) {
  std::optional<double> left = olmtest::FirstTimeAbove(recording, Channel::Left, -50.0);
  std::optional<double> right = olmtest::FirstTimeAbove(recording, Channel::Right, -50.0);
  if (!left && !right) return std::nullopt;
  Heard heard;
  // The side that was never heard counts as kEnd, so the minimum picks the other one. This needs
  // kEnd to sort after any real time.
  heard.onset = std::min(left.value_or(olmtest::kEnd), right.value_or(olmtest::kEnd));
  // Leaves out 50 ms at both ends, so that the edges of the tone do not pull the level down: a 0.5
  // s tone is measured from 0.05 to 0.45 s after its onset. `seconds` must be above 0.1, or
  // nothing remains to measure.
  heard.leftDb = olmtest::RmsDb(recording, Channel::Left, heard.onset + 0.05, heard.onset + seconds - 0.05);
  heard.rightDb = olmtest::RmsDb(recording, Channel::Right, heard.onset + 0.05, heard.onset + seconds - 0.05);
  return heard;
}

TEST(OlmplayPlayback, PlaysAFileToItsEndAndIsHeard) {
  const fs::path dir = olmtest::TestDataDir();
  fs::create_directories(dir / "sounds");
  MakeTone(dir / "sounds" / "tone.wav", 2, 0.5);

  // Started before the player, so that the onset falls inside the recording.
  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  // Found through --path, as a game finds its sounds.
  const Finished f = RunOlmplay({"--path", "sounds", "tone.wav"}, dir);
  // Keeps recording for a while after the player has ended; the check for silence after the tone
  // needs that stretch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const olmtest::Recording recording = recorder.stop();

  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(OwnLines(f.err), Strings{}) << f.err;
  // Not a terminal: a line at the start and one at the end, nothing between.
  const Strings lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  EXPECT_EQ(lines[0], "tone.wav: playing, 0:00.5 long");
  // The tenths are left open because the end is noticed a little after the sound stops; the prefix
  // still demands less than one second.
  EXPECT_EQ(lines[1].rfind("tone.wav: ended after 0:00.", 0), 0u) << lines[1];
  // The library's normal shut-down trace: the system was released.
  const Strings reports = olmtest::ReportTexts(f.err);
  EXPECT_TRUE(Has(reports, "Thread") && Has(reports, "End")) << f.err;

  const std::optional<Heard> heard = Listen(recording, 0.5);
  ASSERT_TRUE(heard) << "the tone was not heard";
  EXPECT_NEAR(heard->leftDb, kHalfScaleDb, kLevelToleranceDb);
  EXPECT_NEAR(heard->rightDb, kHalfScaleDb, kLevelToleranceDb);
  // The tone ends 0.5 s after its onset, which leaves 0.1 s of margin before silence is required.
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, heard->onset + 0.6), kSilentDb) << "played on past its end";
}

// --start seeks before the play and --pitch doubles the rate: of a 1 s tone
// from 0.5 s on, a quarter of a second is heard. The length comes from the
// library, and the end line says the end notice came.
TEST(OlmplayPlayback, PitchAndStartReachThePlayAndTheEndNoticeIsShown) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 1, 1.0);
  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  const Finished f = RunOlmplay({"--pitch", "2", "--start", "0.5", "tone.wav"}, dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const olmtest::Recording recording = recorder.stop();
  EXPECT_EQ(f.status, 0) << f.err;
  const Strings lines = Lines(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  // The length shown is that of the file, 1 s, whatever part of it is played and however fast.
  EXPECT_EQ(lines[0], "tone.wav: playing, 0:01.0 long");
  EXPECT_EQ(lines[1].rfind("tone.wav: ended after 0:00.", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("(end notice)"), std::string::npos) << lines[1];
  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, -50.0);
  ASSERT_TRUE(onset.has_value());
  // The expected sound lasts (1.0 - 0.5) / 2 = 0.25 s. If either option were lost, it would last
  // 0.5 s and still be heard at 0.3 s, so this one check covers both.
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, *onset + 0.3), kSilentDb) << "more than a quarter second heard";

  // The file is 1 s long, so a start at 2 s lies past its end and must be refused, not played as
  // silence.
  const Finished past = RunOlmplay({"--start", "2", "tone.wav"}, dir);
  EXPECT_EQ(past.status, olmplay::kExitFailure);
  EXPECT_EQ(OwnLines(past.err), Strings{"olmplay: --start: tone.wav is not 2 s long"}) << past.err;
}

struct LevelRun {
  const char* name;
  Strings args;
  double gainDb;  // expected, relative to the tone at full gain
};

// Each volume option must reach the mix: the sound's own volume, its group's
// and the master volume multiply.
TEST(OlmplayPlayback, VolumeOptionsReachTheMix) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 2, 0.5);
  // A factor v changes the level by 20*log10(v). 0.5 gives -6 dB, and group and master together
  // give 0.5 * 0.5 = 0.25, or -12 dB. The last case turns group 0 down by 20 dB while the sound is
  // in group 1, so its level must not move.
  const LevelRun runs[] = {
      {"volume", {"--volume", "0.5"}, -6.0},
      {"group and master", {"--group", "2", "--group-volume", "2=0.5", "--master", "0.5"}, -12.0},
      {"another group's volume", {"--group", "1", "--group-volume", "0=0.1"}, 0.0},
  };
  for (const LevelRun& run : runs) {
    // A new recorder for each run, so that Listen cannot take the tone of an earlier run for this
    // one.
    olmtest::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    Strings args = run.args;
    args.push_back("tone.wav");
    const Finished f = RunOlmplay(args, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const olmtest::Recording recording = recorder.stop();
    EXPECT_EQ(f.status, 0) << run.name << "\n" << f.err;
    const std::optional<Heard> heard = Listen(recording, 0.5);
    ASSERT_TRUE(heard) << run.name << ": not heard";
    EXPECT_NEAR(heard->leftDb, kHalfScaleDb + run.gainDb, kLevelToleranceDb) << run.name;
    EXPECT_NEAR(heard->rightDb, kHalfScaleDb + run.gainDb, kLevelToleranceDb) << run.name;
  }
}

// A positional (mono) sound is placed where --position says and attenuated
// by the --distance-model; the levels are compared between runs, since how
// loud a centred mono source is depends on OpenAL's panning.
TEST(OlmplayPlayback, PositionAndDistanceModelPlaceTheSound) {
  const fs::path dir = olmtest::TestDataDir();
  // One channel, because OpenAL places only mono sources in space; a stereo file would ignore the
  // position.
  MakeTone(dir / "mono.wav", 1, 0.5);
  // Gives no value when the recorder did not start or nothing was heard. A failed status is only
  // an EXPECT here, since ASSERT cannot be used in a function that returns a value.
  auto play = [&](const Strings& options) -> std::optional<Heard> {
    olmtest::Recorder recorder;
    if (!recorder.start()) return std::nullopt;
    Strings args = options;
    args.push_back("mono.wav");
    const Finished f = RunOlmplay(args, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const olmtest::Recording recording = recorder.stop();
    EXPECT_EQ(f.status, 0) << Joined(options) << "\n" << f.err;
    return Listen(recording, 0.5);
  };
  const std::optional<Heard> ahead = play({"--position", "0,0,-10", "--distance-model", "none"});
  // Expected about 20 dB under the run before it, near -30 dB, which is still above the -50 dB
  // that Listen needs to find an onset.
  const std::optional<Heard> far = play({"--position", "0,0,-10", "--distance-model", "inverse"});
  // With the model "none" the distance of 10 costs no level, so only the panning can make the
  // channels differ.
  const std::optional<Heard> right = play({"--position", "10,0,0", "--distance-model", "none"});
  ASSERT_TRUE(ahead && far && right) << "not heard";
  EXPECT_NEAR(ahead->leftDb, ahead->rightDb, 1.0) << "straight ahead sounds centred";
  // Inverse distance with the reference distance 1: 1/10 of the gain at 10.
  EXPECT_NEAR(far->leftDb, ahead->leftDb - 20.0, 3.0);
  EXPECT_GT(right->rightDb, right->leftDb + 6.0) << "a sound on the right is louder on the right";
}

TEST(OlmplayPlayback, DurationStopsALoopingStreamWithTheFadeOut) {
  const fs::path dir = olmtest::TestDataDir();
  // The file is much shorter than the 1.2 s played, so the stream has to rewind at 0.4 and 0.8 s,
  // both inside the window measured below.
  ASSERT_TRUE(olmtest::WriteOgg(dir / "tone.ogg", olmtest::Tone{2, 44100, 0.4, 440.0, 0.5, std::nullopt}));

  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  const Finished f = RunOlmplay({"--stream", "--loop", "--duration", "1.2", "--fade-out", "0.4", "tone.ogg"}, dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const olmtest::Recording recording = recorder.stop();

  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("stopping after 1.2 s with a 0.4 s fade-out"), std::string::npos) << f.out;
  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, -50.0);
  ASSERT_TRUE(onset) << "not heard";
  // Looped past the file's own 0.4 s, without a gap at the rewinds.
  EXPECT_NEAR(olmtest::RmsDb(recording, Channel::Left, *onset + 0.1, *onset + 1.1), kHalfScaleDb, 3.0);
  // A gap at a rewind could be too short to lower the average level much, so the longest stretch
  // under -40 dB is checked separately and must stay below 20 ms.
  EXPECT_LT(olmtest::LongestSilence(recording, Channel::Left, -40.0, *onset + 0.1, *onset + 1.1), 0.02);
  // Stopped at 1.2 s; the fade ends within a couple of update periods after 1.6 s.
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, *onset + 2.1), kSilentDb) << "still heard after the fade";
}

TEST(OlmplayInterrupt, CtrlCFadesOutAndExitsCleanly) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 2, 0.5);

  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  // Taken right after the recorder starts, so that times on this clock can be used as positions in
  // the recording. The two starts do not coincide exactly, which is why the windows below keep
  // some distance from the signal.
  const Clock::time_point recordStart = Clock::now();
  const Child child = Spawn({"--loop", "--fade-out", "0.5", "tone.wav"}, dir);
  ASSERT_GT(child.pid, 0);
  // The signal may go out only once the player reports that it plays; an earlier one could reach
  // it before there is anything to fade.
  ASSERT_TRUE(WaitForOutput(child, "tone.wav: playing", 10.0)) << ReadText(child.err);
  // Gives the level check before the signal enough tone, as its window reaches back 0.4 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double signalAt = Since(recordStart);
  kill(child.pid, SIGINT);
  const Finished f = Wait(child, 10.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const olmtest::Recording recording = recorder.stop();

  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << f.err;
  // Counted from just after the signal: 0.5 s of fade, with the rest allowed for shutting down.
  EXPECT_LT(f.seconds, 2.5) << "exits once the fade is done";
  EXPECT_NE(f.out.find("stopping with a 0.5 s fade-out (Ctrl-C again quits at once)"), std::string::npos) << f.out;
  EXPECT_EQ(OwnLines(f.err), Strings{}) << f.err;
  const Strings reports = olmtest::ReportTexts(f.err);
  EXPECT_TRUE(Has(reports, "Thread") && Has(reports, "End")) << "the system was released\n" << f.err;

  EXPECT_NEAR(olmtest::RmsDb(recording, Channel::Left, signalAt - 0.4, signalAt - 0.05), kHalfScaleDb,
              kLevelToleranceDb)
      << "playing before the signal";
  // Faded, not cut: still well heard for the first update period after it.
  EXPECT_GT(olmtest::RmsDb(recording, Channel::Left, signalAt + 0.02, signalAt + 0.12), kHalfScaleDb - 10.0);
  // The fade ends 0.5 s after the signal, so another 0.5 s is left for delays on the way to the
  // recording.
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, signalAt + 1.0), kSilentDb) << "did not fall to silence";
}

TEST(OlmplayInterrupt, ASecondSignalQuitsAtOnceAndStillReleases) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 2, 0.5);
  // The fade is made far longer than the time limits below, so that a quick exit can only come
  // from the second signal.
  const Child child = Spawn({"--loop", "--fade-out", "10", "tone.wav"}, dir);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitForOutput(child, "tone.wav: playing", 10.0)) << ReadText(child.err);
  kill(child.pid, SIGINT);
  // The second signal must wait until the first has been acted on; sent together, they might not
  // be seen as two separate requests.
  ASSERT_TRUE(WaitForOutput(child, "stopping with a 10 s fade-out", 5.0)) << ReadText(child.out);
  // SIGTERM counts as a Ctrl-C.
  kill(child.pid, SIGTERM);
  const Finished f = Wait(child, 10.0);

  EXPECT_TRUE(f.exited);
  // A forced exit has its own status, so a caller can tell it from a stop whose fade ran to its
  // end.
  EXPECT_EQ(f.status, olmplay::kExitForced);
  EXPECT_LT(f.seconds, 1.5) << "did not wait for the 10 s fade";
  EXPECT_EQ(OwnLines(f.err), Strings{"olmplay: quitting at once"}) << f.err;
  // Even the quick way out has to pass through the library's shut-down, which leaves these two
  // reports.
  const Strings reports = olmtest::ReportTexts(f.err);
  EXPECT_TRUE(Has(reports, "Thread") && Has(reports, "End")) << "the system was released\n" << f.err;
}

// On a terminal the progress is one line, redrawn with \r and erased to its
// end, so the tone's name, state and times appear without a line per update.
TEST(OlmplayProgress, OnATerminalOneLineIsRedrawnInPlace) {
  const fs::path dir = olmtest::TestDataDir();
  MakeTone(dir / "tone.wav", 2, 0.5);
  std::vector<std::string> argv{OLMPLAY_BINARY, "tone.wav"};
  // Arguments, environment and paths are all prepared before the fork, because allocating memory
  // in the child of a threaded process could deadlock.
  std::vector<std::string> env = Environment({});
  std::vector<char*> argvp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const std::string errPath = (dir / "pty.err").string();
  winsize size{};
  // Wide enough for the whole progress line, so the texts searched for below are not cut short by
  // the width.
  size.ws_col = 200;
  size.ws_row = 24;

  int master = -1;
  // The child gets a new terminal as its standard input, output and error, and the parent reads
  // from `master` what the child draws. Spawn cannot serve here, as it sends output to files.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Moves standard error from the terminal to a file; reports mixed into the drawing would upset
    // the counts of \r and \n below.
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(OLMPLAY_BINARY, argvp.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffered output copied from
    // the test process, which would otherwise run or appear twice.
    _exit(127);
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    // The output is drained before waitpid, because a child blocked on a full terminal buffer
    // would never end.
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(errPath);

  // By default a terminal turns each \n into \r\n, so each newline brings one \r that is not a
  // redraw. Subtracting the newlines leaves the real redraws: with one newline, at least four \r
  // are needed.
  EXPECT_GE(std::count(out.begin(), out.end(), '\r') - std::count(out.begin(), out.end(), '\n'), 3)
      << "redrawn while it played: " << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line, closed at the end: " << out;
  // ESC [ K erases from the cursor to the end of the line; without it, a shorter text would leave
  // the tail of a longer one standing.
  EXPECT_NE(out.find("\x1b[K"), std::string::npos) << out;
  EXPECT_NE(out.find("tone.wav playing 0:00."), std::string::npos) << out;
  EXPECT_NE(out.find("/0:00.5"), std::string::npos) << out;
  EXPECT_NE(out.find("tone.wav stopped 0:00.5/0:00.5"), std::string::npos) << "the last draw shows it ended: " << out;
  // The plain form has a colon after the name and the redrawn form has none, so this search tells
  // the two apart.
  EXPECT_EQ(out.find("tone.wav: playing"), std::string::npos) << "no plain lines on a terminal";
}

}  // namespace
