// Many game threads on one sound system at once while its update thread
// runs: random plays, loops, stops, fades, pauses, property changes,
// releases and reloads, freezes, thaws and volumes on a shared set of whole
// (WAV, and Ogg decoded whole) and streamed (Ogg) sounds. A run passes when
// ThreadSanitizer stays silent, no thread stalls, nothing crashes, every
// report has a cause in the storm, the mix is still heard afterwards, and at
// the end every sound is released, nothing in the system still names a
// released sound, the teardown finds no buffer still referenced, and
// LeakSanitizer (in the AddressSanitizer build) finds nothing lost.
//
// A third storm runs on the loopback system, whose device one more thread
// drops and brings back while the game threads go on, with sounds whole
// from files and from memory and streamed: they load, play and reload
// across each rebuild and must play their own audio and keep their counts.
// That thread runs the update passes itself, so each loss comes just after
// it started a stream of its own and one of the shared sounds and before any
// pass saw those plays; both must say they play while the device is lost,
// and the stream must still play once it is back.
//
// Full run, 8 threads of 10000 operations each. It takes over a minute, and
// ctest ends a test at 120 s, so the time bound is raised from 60 s to 100 s:
//   cd build && OLM_STRESS_OPS=10000 OLM_STRESS_SECONDS=100 ctest -R '^Stress\.' --output-on-failure
// Knobs: OLM_STRESS_THREADS (8), OLM_STRESS_OPS a thread (1000 when unset,
// so that a ThreadSanitizer run stays well under a minute),
// OLM_STRESS_SECONDS (60: the threads stop early once it has passed),
// OLM_STRESS_SEED (the base of the per-thread seeds; the seeds are printed on
// failure, and a seed gives its thread the same operations again, though not
// the same interleaving), OLM_STRESS_LOSSES (4: how often the device-loss
// storm loses its device).
//
// Every call may meet every other on one sound: the sound's own lock keeps
// its members apart, Release and LoadSound into it included. Reloads pick
// their file at random, so several threads load one file at once (one
// buffer must come of it) and WAVs load on several threads at once through
// ALUT; some reloads pick a file named ".ogg" that is no Ogg, whose failed
// load empties a recycled registry slot while other threads play. Some
// load a stream with no samples and play it: each such play fails, and
// must give its voice back, or the pool runs dry of sources for good.
// Seeks and length queries fall on files whose headers do not give their
// length (a cut Opus, a FLAC counting no samples), whose end is found by a
// decode while other threads play, seek and reload the same sound.
//
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Encoders.h"
#include "LoopbackSystem.h"
#include "Recorder.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"

using olmsound::CSound;
using olmsound::ESource_State;
using olmtest::TestSystem;
using Clock = std::chrono::steady_clock;

namespace {

long EnvironmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

struct Settings {
  int Threads = static_cast<int>(EnvironmentNumber("OLM_STRESS_THREADS", 8));
  long OpsPerThread = EnvironmentNumber("OLM_STRESS_OPS", 1000);
  long Seconds = EnvironmentNumber("OLM_STRESS_SECONDS", 60);
  unsigned long Seed = static_cast<unsigned long>(EnvironmentNumber("OLM_STRESS_SEED", 20240611));
  long Losses = EnvironmentNumber("OLM_STRESS_LOSSES", 4);
};

unsigned long ThreadSeed(const Settings& settings, int thread) {
  return settings.Seed + static_cast<unsigned long>(thread) * 7919ul;
}

constexpr int kGroups = 3;
constexpr auto kStallLimit = std::chrono::seconds(10);

struct SoundFile {
  std::wstring Path;  // for a sound in memory, its name
  int Stream;         // LoadSound's stream argument
  // The file's bytes, for a sound loaded whole from memory; null for a file.
  std::shared_ptr<const std::vector<uint8_t>> Bytes = nullptr;
};

int LoadInto(TestSystem& system, const SoundFile& file, CSound* sound) {
  if (file.Bytes != nullptr) {
    return system.LoadSoundFromMemory(file.Path.c_str(), file.Bytes->data(), file.Bytes->size(), sound, 0);
  }
  return system.LoadSound(file.Path.c_str(), sound, file.Stream, 0);
}

// Files whose headers do not give their length: an Opus cut inside a page
// with bytes after it, and a FLAC whose STREAMINFO counts no samples.
bool WriteUnknownLengths(const std::filesystem::path& dir) {
  const std::string opus = (dir / "cut.opus").string();
  const std::string flac = (dir / "uncounted.flac").string();
  const olmtest::Samples music = olmtest::MakeMusic(1, 48000, 4.0, 7);
  if (!olmtest::WriteEncoded(opus, music, olmtest::Encoding::kOpus) ||
      !olmtest::WriteEncoded(flac, music, olmtest::Encoding::kFlac)) {
    return false;
  }
  auto cut = olmtest::ReadBytes(opus);
  auto uncounted = olmtest::ReadBytes(flac);
  if (!cut || !uncounted || uncounted->size() < 26) return false;
  cut->resize(cut->size() * 2 / 3);
  cut->insert(cut->end(), 2000, 0);
  // STREAMINFO's sample count: the low four bits of byte 21, bytes 22 to 25.
  (*uncounted)[21] &= 0xF0;
  std::fill(uncounted->begin() + 22, uncounted->begin() + 26, 0);
  return olmtest::WriteBytes(opus, *cut) && olmtest::WriteBytes(flac, *uncounted);
}

// Small files: a short tone and a chord read whole through ALUT, an Ogg read
// both whole and streamed, a stream of nearly three blocks (so refills and
// rewinds run) and a stream far shorter than one block.
std::vector<SoundFile> MakeSoundFiles(const std::filesystem::path& dir) {
  olmtest::Tone beep;
  beep.seconds = 0.3;
  beep.frequency = 660.0;
  olmtest::Tone chord;
  chord.channels = 2;
  chord.seconds = 0.6;
  chord.right = olmtest::ChannelTone{550.0, 0.4};
  olmtest::Tone blip;
  blip.seconds = 0.25;
  blip.frequency = 880.0;
  const auto path = [&](const char* name) { return (dir / name).string(); };
  EXPECT_TRUE(olmtest::WriteWav(path("beep.wav"), beep));
  EXPECT_TRUE(olmtest::WriteWav(path("chord.wav"), chord, 8));
  EXPECT_TRUE(olmtest::WriteOgg(path("pad.ogg"), olmtest::MakeMusic(2, 44100, 1.0, 3)));
  EXPECT_TRUE(olmtest::WriteOgg(path("long.ogg"), olmtest::MakeMusic(1, 44100, 8.0, 5)));
  EXPECT_TRUE(olmtest::WriteOgg(path("blip.ogg"), blip));
  EXPECT_TRUE(WriteUnknownLengths(dir));
  const auto wide = [&](const char* name) { return (dir / name).wstring(); };
  return {{wide("beep.wav"), 0},     {wide("chord.wav"), 0},   {wide("pad.ogg"), 0},
          {wide("pad.ogg"), 1},      {wide("long.ogg"), 1},    {wide("blip.ogg"), 1},
          {wide("cut.opus"), 1},     {wide("cut.opus"), 0},    {wide("uncounted.flac"), 1}};
}

// The files above and, for the storm that loses the device, two sounds
// whole from memory (a WAV and a FLAC), each under a name of its own.
std::vector<SoundFile> MakeSoundFilesAndMemorySounds(const std::filesystem::path& dir) {
  std::vector<SoundFile> files = MakeSoundFiles(dir);
  olmtest::Tone shot;
  shot.channels = 2;
  shot.seconds = 0.4;
  shot.frequency = 990.0;
  EXPECT_TRUE(olmtest::WriteEncoded((dir / "shot.flac").string(), olmtest::MakeTone(shot), olmtest::Encoding::kFlac));
  for (const char* name : {"beep.wav", "shot.flac"}) {
    auto bytes = olmtest::ReadBytes((dir / name).string());
    EXPECT_TRUE(bytes.has_value()) << name;
    if (!bytes.has_value()) continue;
    const std::string key = std::string("packed/") + name;
    files.push_back({std::wstring(key.begin(), key.end()), 0,
                     std::make_shared<const std::vector<uint8_t>>(std::move(*bytes))});
  }
  return files;
}

// A file named ".ogg" that is no Ogg: its whole load always fails.
std::wstring MakeFakeOgg(const std::filesystem::path& dir) {
  EXPECT_TRUE(olmtest::WriteNotOgg((dir / "fake.ogg").string()));
  return (dir / "fake.ogg").wstring();
}

// An Ogg Vorbis file with no samples: it loads as a stream, and every play
// of it fails.
std::wstring MakeEmptyOgg(const std::filesystem::path& dir) {
  EXPECT_TRUE(olmtest::WriteOgg((dir / "empty.ogg").string(), olmtest::Samples{}));
  return (dir / "empty.ogg").wstring();
}

struct Slot {
  Slot(int group, int is3D) : Sound(group, is3D) {}
  CSound Sound;
};

// What one game thread is doing, for the stall report.
struct ThreadStatus {
  std::atomic<const char*> Op{"starting"};
  std::atomic<int> Sound{-1};
  std::atomic<long> Done{0};
  std::atomic<long long> SinceMs{0};
  unsigned long Seed = 0;
};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Run;
using Rng = std::mt19937;

struct OpKind {
  const char* Name;
  int Weight;
  bool OnSound;  // works on one sound
  void (*Apply)(Run&, Slot*, Rng&);
};

// A shared failure list: worker threads note what they saw, the test thread
// reports it after the join.
struct Findings {
  std::mutex Lock;
  std::vector<std::string> Items;
  void Add(const std::string& item) {
    std::lock_guard<std::mutex> guard(Lock);
    if (Items.size() < 20) Items.push_back(item);
  }
};

struct Run {
  Run(TestSystem& system, std::vector<SoundFile> files, std::wstring fake, std::wstring empty)
      : System(system), Files(std::move(files)), FakeOgg(std::move(fake)), EmptyOgg(std::move(empty)) {}
  TestSystem& System;
  std::vector<SoundFile> Files;
  std::wstring FakeOgg;
  std::wstring EmptyOgg;
  std::vector<std::unique_ptr<Slot>> Slots;
  Findings Seen;
  std::atomic<long> LoadFailures{0};
};

float Fade(Rng& rng) {
  static const float kFades[] = {0.0f, 0.0f, 0.05f, 0.2f, 0.5f, 1.0f, 1.5f, -0.5f};
  return kFades[rng() % std::size(kFades)];
}

int Priority(Rng& rng) {
  static const int kPriorities[] = {1, 500, 5000, 10000, 10000, 20000};
  return kPriorities[rng() % std::size(kPriorities)];
}

float Unit(Rng& rng) { return std::uniform_real_distribution<float>(-0.2f, 1.2f)(rng); }

void RandomVector(Rng& rng, float* xyz) {
  for (int i = 0; i < 3; ++i) xyz[i] = std::uniform_real_distribution<float>(-20.0f, 20.0f)(rng);
}

void Reload(Run& run, Slot* slot, Rng& rng) {
  slot->Sound.Release();
  const SoundFile& file = run.Files[rng() % run.Files.size()];
  if (LoadInto(run.System, file, &slot->Sound) != 1) {
    ++run.LoadFailures;
    std::string name(file.Path.begin(), file.Path.end());
    run.Seen.Add("LoadSound failed for " + name + " (stream " + std::to_string(file.Stream) + ")");
  }
}

void FailedReload(Run& run, Slot* slot, Rng&) {
  if (run.System.LoadSound(run.FakeOgg.c_str(), &slot->Sound, 0, 0) != 0) {
    run.Seen.Add("a file that is no Ogg loaded");
  }
}

void FailedStreamPlay(Run& run, Slot* slot, Rng& rng) {
  if (run.System.LoadSound(run.EmptyOgg.c_str(), &slot->Sound, 1, 0) != 1) {
    run.Seen.Add("a stream with no samples did not load");
    return;
  }
  // Refused with a report, or nothing done while another thread froze the
  // system: either way what it leaves in the pool is judged at the end.
  slot->Sound.Play(Priority(rng), Fade(rng));
}

void CheckState(Run& run, Slot* slot, Rng&) {
  const ESource_State state = slot->Sound.IsState();
  if (state < olmsound::SOURCE_PLAYING || state > olmsound::SOURCE_STOPPING || state == olmsound::SOURCE_NONE) {
    run.Seen.Add("IsState gave " + std::to_string(state));
  }
}

const OpKind kOps[] = {
    {"Play(fade)", 8, true, [](Run&, Slot* s, Rng& r) { s->Sound.Play(Fade(r)); }},
    {"Play(priority, fade)", 8, true,
     [](Run&, Slot* s, Rng& r) { s->Sound.Play(Priority(r), Fade(r)); }},
    {"PlayLoop(fade)", 5, true, [](Run&, Slot* s, Rng& r) { s->Sound.PlayLoop(Fade(r)); }},
    {"PlayLoop(priority, fade)", 5, true,
     [](Run&, Slot* s, Rng& r) { s->Sound.PlayLoop(Priority(r), Fade(r)); }},
    {"Stop(0)", 6, true, [](Run&, Slot* s, Rng&) { s->Sound.Stop(0.0f); }},
    {"Stop(fade)", 6, true,
     [](Run&, Slot* s, Rng& r) { s->Sound.Stop(std::uniform_real_distribution<float>(0.05f, 1.5f)(r)); }},
    {"Pause", 5, true, [](Run&, Slot* s, Rng&) { s->Sound.Pause(); }},
    {"SetVolume", 6, true, [](Run&, Slot* s, Rng& r) { s->Sound.SetVolume(Unit(r)); }},
    {"SetPosition", 4, true,
     [](Run&, Slot* s, Rng& r) {
       float xyz[3];
       RandomVector(r, xyz);
       s->Sound.SetPosition(xyz);
     }},
    {"SetVelocity", 3, true,
     [](Run&, Slot* s, Rng& r) {
       float xyz[3];
       RandomVector(r, xyz);
       s->Sound.SetVelocity(xyz);
     }},
    {"SetDistances", 3, true,
     [](Run&, Slot* s, Rng& r) {
       s->Sound.SetMaxDistance(std::uniform_real_distribution<float>(10.0f, 100.0f)(r));
       s->Sound.SetReferenceDistance(std::uniform_real_distribution<float>(0.5f, 5.0f)(r));
     }},
    {"SetPrioritet", 4, true, [](Run&, Slot* s, Rng& r) { s->Sound.SetPrioritet(Priority(r)); }},
    {"SetLoop", 4, true, [](Run&, Slot* s, Rng& r) { s->Sound.SetLoop(static_cast<int>(r() % 2)); }},
    // Up to twice the longest file, so that many seeks pass the end.
    {"SetPlayPosition", 5, true,
     [](Run&, Slot* s, Rng& r) { s->Sound.SetPlayPosition(std::uniform_real_distribution<float>(0.0f, 16.0f)(r)); }},
    {"GetLength", 2, true, [](Run&, Slot* s, Rng&) { s->Sound.GetLength(); }},
    {"IsState", 8, true, CheckState},
    {"Release and reload", 4, true, Reload},
    {"Failed reload", 1, true, FailedReload},
    {"Failed stream play", 2, true, FailedStreamPlay},
    {"Release", 1, true, [](Run&, Slot* s, Rng&) { s->Sound.Release(); }},
    {"Frozen", 1, false, [](Run& run, Slot*, Rng&) { run.System.Frozen(); }},
    {"UnFrozen", 2, false, [](Run& run, Slot*, Rng&) { run.System.UnFrozen(); }},
    {"group SetVolume", 3, false,
     [](Run& run, Slot*, Rng& r) { run.System.SetVolume(static_cast<int>(r() % (kGroups + 2)) - 1, Unit(r)); }},
    {"master SetVolume", 2, false, [](Run& run, Slot*, Rng& r) { run.System.SetVolume(Unit(r)); }},
};

const OpKind& PickOp(Rng& rng) {
  static const int total = [] {
    int sum = 0;
    for (const OpKind& op : kOps) sum += op.Weight;
    return sum;
  }();
  int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
  for (const OpKind& op : kOps) {
    if (pick < op.Weight) return op;
    pick -= op.Weight;
  }
  return kOps[0];
}

// Fails the process when no operation of any thread has completed for
// kStallLimit, after printing what each thread was doing. A deadlocked run
// cannot be joined, so ending the process is the only way to fail it; the
// text goes to the standard error saved before the capture.
class Watchdog {
 public:
  Watchdog(std::vector<ThreadStatus>& status, std::atomic<long long>& lastProgress, int savedStderr)
      : status_(status), lastProgress_(lastProgress), fd_(savedStderr), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void Watch() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long long now = NowMs();
      if (now - lastProgress_.load() < std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit).count()) {
        continue;
      }
      dprintf(fd_, "StressTests: no operation completed for %lld s; the game threads are at:\n",
              static_cast<long long>(kStallLimit.count()));
      for (size_t i = 0; i < status_.size(); ++i) {
        const ThreadStatus& s = status_[i];
        dprintf(fd_, "  thread %zu (seed %lu): %s on sound %d for %lld ms, %ld operations done\n", i, s.Seed,
                s.Op.load(), s.Sound.load(), now - s.SinceMs.load(), s.Done.load());
      }
      std::_Exit(EXIT_FAILURE);
    }
  }

  std::vector<ThreadStatus>& status_;
  std::atomic<long long>& lastProgress_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reports whose text names a file are counted by their text up to the path;
// a seek past a file's end by its text without the position and the end.
// OpenAL Soft's own line about a lost stream, written from its mixer
// thread, can land inside one of the library's reports; it is cut off.
std::string ReportKey(const olmtest::ReportLine& report) {
  const std::string text = report.Text.substr(0, report.Text.find("AL lib:"));
  if (text.rfind("Play position ", 0) == 0 && text.find(" past the end (") != std::string::npos) {
    return report.Level + ": Play position <seconds> past the end (<end>). File <path>";
  }
  const size_t path = text.find('/');
  return report.Level + ": " + (path == std::string::npos ? text : text.substr(0, path) + "<path>");
}

// How a storm is run.
struct Options {
  // A device limit below the number of sounds (0: OpenAL Soft's 256), so
  // that sounds take sources from each other by priority while other threads
  // play, and failed alGenSources calls raise OpenAL errors.
  int DeviceSources = 0;
  // Lose the device (Settings::Losses times) and get it back during the
  // storm, just after sounds were started.
  bool LoseDevice = false;
};

// Results of one storm, for the figures.
struct StormFigures {
  long Done = 0;
  double Seconds = 0.0;
};

// Game threads go on past their operations while more is set (within the
// time bound).
StormFigures Storm(Run& run, const Settings& settings, int savedStderr, const std::atomic<bool>& more) {
  std::vector<ThreadStatus> status(static_cast<size_t>(settings.Threads));
  for (int t = 0; t < settings.Threads; ++t) status[static_cast<size_t>(t)].Seed = ThreadSeed(settings, t);
  std::atomic<long long> lastProgress{NowMs()};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(settings.Seconds);
  {
    Watchdog watchdog(status, lastProgress, savedStderr);
    std::vector<std::thread> threads;
    for (int t = 0; t < settings.Threads; ++t) {
      ThreadStatus& mine = status[static_cast<size_t>(t)];
      threads.emplace_back([&] {
        Rng rng(static_cast<Rng::result_type>(mine.Seed));
        for (long i = 0; (i < settings.OpsPerThread || more.load()) && Clock::now() < deadline; ++i) {
          const OpKind& op = PickOp(rng);
          const int index = static_cast<int>(rng() % run.Slots.size());
          mine.SinceMs.store(NowMs());
          mine.Sound.store(op.OnSound ? index : -1);
          mine.Op.store(op.Name);
          op.Apply(run, run.Slots[static_cast<size_t>(index)].get(), rng);
          mine.Op.store("between operations");
          mine.Done.fetch_add(1);
          lastProgress.store(NowMs());
        }
        mine.Op.store("finished");
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  StormFigures figures;
  for (const ThreadStatus& s : status) figures.Done += s.Done.load();
  figures.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

std::string SeedList(const Settings& settings) {
  std::ostringstream out;
  for (int t = 0; t < settings.Threads; ++t) {
    out << (t == 0 ? "" : ", ") << ThreadSeed(settings, t);
  }
  return out.str();
}

// Passes as the update thread would run them, with a pause of real time
// between them in which the game threads go on.
void RunPasses(olmtest::LoopbackSystem& system, int passes) {
  for (int i = 0; i < passes; ++i) {
    system.AdvanceToNextPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The loss thread, which runs the update passes: each cycle starts its own
// stream and a shared sound just before the loss, checks both say they play
// while the device is lost, gets the device back and checks the stream
// plays on. Returns the cycles done; runs passes on until `stormOver`.
long LoseTheDevice(Run& run, olmtest::LoopbackSystem& system, CSound& late, long losses, unsigned long seed,
                   const std::atomic<bool>& stormOver, std::atomic<bool>& losing) {
  Rng rng(static_cast<Rng::result_type>(seed));
  long done = 0;
  for (; done < losses; ++done) {
    // The game threads have the device to themselves for a while.
    RunPasses(system, 1 + static_cast<int>(rng() % 4));
    Slot* shared = run.Slots[rng() % run.Slots.size()].get();
    late.Stop(0.0f);
    const int played = late.PlayLoop(0.0f) == 1 ? late.WaitForStart() : 0;
    shared->Sound.PlayLoop(0.0f);
    if (!system.LoseDevice()) {
      run.Seen.Add("the device was not lost at cycle " + std::to_string(done));
      break;
    }
    if (played != 1) run.Seen.Add("the stream did not start before loss " + std::to_string(done));
    if (late.IsState() != olmsound::SOURCE_PLAYING) {
      run.Seen.Add("the stream started before loss " + std::to_string(done) + " does not say it plays");
    }
    // A load decoding into a mapped buffer or a stream's start holds the
    // rebuild off until it is done, so the passes go on for as long as a
    // real device would be waited for.
    system.BringDeviceBack();
    const auto giveUp = Clock::now() + std::chrono::seconds(15);
    while (system.IsDeviceLost() != 0 && Clock::now() < giveUp) RunPasses(system, 1);
    if (system.IsDeviceLost() != 0) {
      run.Seen.Add("the device did not come back at cycle " + std::to_string(done));
      break;
    }
    if (late.IsState() != olmsound::SOURCE_PLAYING) {
      run.Seen.Add("the stream started before loss " + std::to_string(done) + " did not resume");
    }
  }
  losing.store(false);
  while (!stormOver.load()) RunPasses(system, 1);
  return done;
}

// The whole run: files, system, sounds, the storm, then the checks that the
// system came out of it whole.
void StressTheSystem(const Options& options) {
  if (options.DeviceSources > 0) olmtest::WriteAlsoftConf(options.DeviceSources);
  const Settings settings;
  SCOPED_TRACE("OLM_STRESS_SEED=" + std::to_string(settings.Seed) + " (thread seeds " + SeedList(settings) + ")");
  const std::vector<SoundFile> files = options.LoseDevice ? MakeSoundFilesAndMemorySounds(olmtest::TestDataDir())
                                                          : MakeSoundFiles(olmtest::TestDataDir());
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The loss storm's system, whose passes its loss thread runs, is made
  // before any sound: its clock is the one they time their fades on.
  std::optional<olmtest::LoopbackSystem> loopback;
  std::optional<TestSystem> plain;
  if (options.LoseDevice) {
    loopback.emplace();
    // The game threads start streams all the time: the passes go on beside
    // their starts rather than wait for a moment with none.
    loopback->WaitForStarts(false);
  } else {
    plain.emplace();
  }
  TestSystem& system = options.LoseDevice ? static_cast<TestSystem&>(*loopback) : *plain;
  // The loss thread's stream has a group of its own, which the game threads'
  // freezes leave alone, so that its plays always start.
  ASSERT_EQ(system.Init(options.LoseDevice ? kGroups + 1 : kGroups), 1);
  if (options.LoseDevice) {
    ASSERT_EQ(system.SetGroupFreezable(kGroups, 0), 1);
  }
  Run run(system, files, MakeFakeOgg(olmtest::TestDataDir()), MakeEmptyOgg(olmtest::TestDataDir()));
  for (size_t i = 0; i < 2 * files.size(); ++i) {
    run.Slots.push_back(std::make_unique<Slot>(static_cast<int>(i % kGroups), static_cast<int>(i % 2)));
    ASSERT_EQ(LoadInto(system, files[i % files.size()], &run.Slots.back()->Sound), 1);
  }

  // The loss thread's own stream, which only it plays and stops.
  CSound late(kGroups, 0);
  ASSERT_EQ(system.LoadSound(files[4].Path.c_str(), &late, 1, 0), 1);
  // The stall report must reach the real standard error, not the capture.
  const int savedStderr = ::dup(STDERR_FILENO);
  olmtest::StderrCapture capture;
  std::atomic<bool> losing{options.LoseDevice};
  std::atomic<bool> stormOver{false};
  long lossesDone = 0;
  std::thread losses;
  if (options.LoseDevice) {
    losses = std::thread(
        [&] { lossesDone = LoseTheDevice(run, *loopback, late, settings.Losses, settings.Seed, stormOver, losing); });
  }
  const StormFigures figures = Storm(run, settings, savedStderr, losing);
  stormOver.store(true);
  if (losses.joinable()) losses.join();
  ::close(savedStderr);
  late.Release();

  // Back to a plain, audible mix: thawed, full volumes, every sound stopped.
  system.UnFrozen();
  system.SetVolume(1.0f);
  for (int group = 0; group < kGroups; ++group) system.SetVolume(group, 1.0f);
  for (auto& slot : run.Slots) slot->Sound.Stop(0.0f);

  // After all that, a sound still plays and is heard.
  CSound probe;
  ASSERT_EQ(system.LoadSound(files[0].Path.c_str(), &probe, 0, 0), 1);
  olmtest::Recording heard;
  if (options.LoseDevice) {
    EXPECT_EQ(probe.Play(0.0f), 1);
    heard = loopback->Advance(500);
  } else {
    olmtest::Recorder recorder;
    ASSERT_TRUE(recorder.start());
    EXPECT_EQ(probe.Play(0.0f), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    heard = recorder.stop();
  }
  EXPECT_GT(olmtest::RmsDb(heard, olmtest::Channel::Left), -40.0) << "the probe tone was not heard";
  probe.Release();

  for (auto& slot : run.Slots) slot->Sound.Release();
  // Every source of a small pool is free again for sounds of the default
  // priority, however many plays failed on it.
  if (options.DeviceSources > 0) {
    std::vector<CSound> players(static_cast<size_t>(options.DeviceSources));
    for (CSound& player : players) {
      ASSERT_EQ(system.LoadSound(files[0].Path.c_str(), &player, 0, 0), 1);
      EXPECT_EQ(player.PlayLoop(0.0f), 1) << "the pool kept a voice no sound plays on";
    }
  }
  // Nothing may still name a released sound.
  for (const olmsound::SSourceRecord& record : system.Sources) {
    EXPECT_EQ(record.Sound, nullptr) << "source " << record.Source << " still names a released sound";
  }
  EXPECT_TRUE(system.UpdateSounds.empty()) << system.UpdateSounds.size() << " released sounds left on the update list";
  EXPECT_EQ(system.CountOpenStream.load(), 0);
  // The first Release counts the one Init down, the second tears down.
  EXPECT_EQ(system.Release(), 1);
  EXPECT_EQ(system.Release(), 1);
  capture.stop();

  std::map<std::string, long> reports;
  for (const olmtest::ReportLine& report : olmtest::ParseReports(capture.text())) ++reports[ReportKey(report)];
  EXPECT_EQ(reports.count("ERROR: No delete sound File <path>"), 0u)
      << "a released sound's buffer was still referenced at the teardown";
  EXPECT_EQ(reports.count("ERROR: Terminate"), 0u) << "the update thread did not end within the teardown's wait";
  EXPECT_EQ(reports["ERROR: End"], 1);
  EXPECT_EQ(run.LoadFailures.load(), 0);
  for (const std::string& item : run.Seen.Items) ADD_FAILURE() << item;
  // Every report has a cause in the storm: the shut-down's own, calls on a
  // sound that a thread left released, and, with a small pool, sounds that
  // find no source. Anything else is a failure the storm itself caused.
  std::vector<std::string> expected = {"ERROR: Beg", "ERROR: ref = 0", "ERROR: Thread", "ERROR: End",
                                       "ERROR: No init sound", "ERROR: Lock source",
                                       // the failed reloads of the file that is no Ogg
                                       "ERROR: File <path>", "ERROR: Load file <path>", "ERROR: No add sound buffer.",
                                       "ERROR: Add sound buffer.",
                                       // the plays of the stream with no samples
                                       "ERROR: No sound data. File <path>",
                                       // seeks past a file's end
                                       "ERROR: Play position <seconds> past the end (<end>). File <path>"};
  if (options.LoseDevice) {
    // Each loss noticed, the plays refused meanwhile, the device back.
    expected.insert(expected.end(),
                    {"WARNING: Sound device lost.", "ERROR: Sound device lost.", "INFO: Sound device back: Loopback."});
    EXPECT_EQ(lossesDone, settings.Losses);
    EXPECT_EQ(reports["WARNING: Sound device lost."], settings.Losses);
    EXPECT_EQ(reports["INFO: Sound device back: Loopback."], settings.Losses);
  }
  if (options.DeviceSources > 0) {
    expected.insert(expected.end(), {"ERROR: Out of Memory", "ERROR: alGenSources", "INFO: No create new source.",
                                     "INFO: No find free source.", "ERROR: 1 Sound = <path>", "ERROR: 1 Sound = "});
    // A failed alGenSources reports the AL text and its own name, so an AL
    // text without its call was read by some other call.
    EXPECT_EQ(reports["ERROR: Out of Memory"], reports["ERROR: alGenSources"]);
  }
  for (const auto& [key, count] : reports) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), key), expected.end())
        << count << " unexpected reports \"" << key << "\"";
  }

  std::printf("stress: %d threads, %ld operations done (%ld asked) in %.1f s\n", settings.Threads, figures.Done,
              settings.OpsPerThread * settings.Threads, figures.Seconds);
  std::printf("stress: reports seen\n");
  for (const auto& [key, count] : reports) std::printf("  %6ld  %s\n", count, key.c_str());
}

}  // namespace

TEST(Stress, GameThreadsAndTheUpdateThreadShareSounds) { StressTheSystem(Options{}); }

// The same storm on a pool smaller than the set of sounds, whose failed
// alGenSources calls must stay with the calls that made them.
TEST(Stress, UnguardedCallsOnASmallPool) { StressTheSystem(Options{6}); }

// The same storm, with sounds whole from memory too, while the device is
// lost and comes back, each time just after sounds were started.
TEST(Stress, TheDeviceIsLostAndBackWhileGameThreadsPlay) { StressTheSystem(Options{0, true}); }

// OpenAL keeps one error state for a whole context, while the library reads
// it around its listener and buffer calls without the source lock. Here one
// thread asks a full pool for a source again and again, each failed
// alGenSources raising AL_OUT_OF_MEMORY under the source lock, while another
// thread sets the master volume: each error must be read by the call that
// raised it.
TEST(Stress, OpenALErrorsOfThePoolStayWithThePool) {
  olmtest::WriteAlsoftConf(2);
  olmtest::Tone beep;
  const std::filesystem::path file = olmtest::TestDataDir() / "beep.wav";
  ASSERT_TRUE(olmtest::WriteWav(file.string(), beep));
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound holders[2];
  CSound asker;
  for (CSound* sound : {&holders[0], &holders[1], &asker}) {
    ASSERT_EQ(system.LoadSound(file.wstring().c_str(), sound, 0, 0), 1);
  }
  for (CSound& holder : holders) ASSERT_EQ(holder.PlayLoop(0.0f), 1);

  olmtest::StderrCapture capture;
  std::atomic<bool> stop{false};
  std::thread volume([&] {
    for (int i = 0; !stop.load(); ++i) system.SetVolume(i % 2 == 0 ? 0.5f : 1.0f);
  });
  const auto end = Clock::now() + std::chrono::seconds(2);
  long asked = 0;
  while (Clock::now() < end) {
    asker.Play(0.0f);
    ++asked;
  }
  stop.store(true);
  volume.join();
  for (CSound* sound : {&holders[0], &holders[1], &asker}) sound->Release();
  system.Release();
  system.Release();
  capture.stop();

  std::map<std::string, long> reports;
  for (const olmtest::ReportLine& report : olmtest::ParseReports(capture.text())) ++reports[ReportKey(report)];
  EXPECT_EQ(reports["ERROR: Out of Memory"], reports["ERROR: alGenSources"]) << "over " << asked << " plays";
  EXPECT_EQ(reports["ERROR: Set volume listener."], 0) << "the master volume failed on another call's error";
  // Source 0 is no source: calls on it fail with AL_INVALID_NAME.
  EXPECT_EQ(reports["ERROR: Invalid Name"], 0) << "a failed alGenSources was taken for a new source 0";
}
