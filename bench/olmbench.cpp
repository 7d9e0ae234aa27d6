// olmbench: the library's figures beside the raw OpenAL and libvorbisfile
// limits, each comparison measured in one process with the contenders taking
// turns. bench/run.sh calls it; every result is one line on standard output.
//
//   olmbench load FILE PAIRS TAG        LoadSound (whole) against LoadWholeOgg
//                                       (LoadWholeSndFile for FLAC, Opus, MP3)
//   olmbench stream olm|raw|idle N SECONDS FILE
//                                       process CPU while N looping streams play
//   olmbench memory olm|limit FILE WARMFILE
//   olmbench memory olm-second|limit-second FILE WARMFILE SECOND
//                                       resident memory around one whole load
//   olmbench latency FILE ROUNDS        Play to first sound at the sink's monitor

#include <AL/al.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "BenchSystem.h"
#include "RawRing.h"
#include "Recorder.h"

namespace {

using olmbench::BenchSystem;
using olmbench::Wide;

int Usage() {
  std::fprintf(stderr,
               "usage: olmbench load FILE PAIRS TAG\n"
               "       olmbench stream olm|raw|idle N SECONDS FILE\n"
               "       olmbench memory olm|limit FILE WARMFILE\n"
               "       olmbench memory olm-second|limit-second FILE WARMFILE SECOND\n"
               "       olmbench latency FILE ROUNDS\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "olmbench: %s\n", what);
  return 1;
}

// Time of one LoadSound of the whole file; the sound is released after the
// clock stops, which empties the registry entry so the next load decodes.
// Not inlined, so that callgrind counts it on its own.
[[gnu::noinline]] olmbench::Timing TimeLibraryLoad(BenchSystem& system, const std::wstring& path, bool& ok) {
  olmsound::CSound sound;
  const olmbench::Stopwatch watch;
  ok = system.LoadSound(path.c_str(), &sound, 0, 0) == 1 && ok;
  const olmbench::Timing elapsed = watch.Stop();
  sound.Release();
  return elapsed;
}

int RunLoad(const std::string& file, int pairs, const std::string& tag) {
  olmbench::FreshMemoryForLargeBlocks();
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmbench::SleepSeconds(0.5);
  const std::wstring path = Wide(file);
  olmbench::PinThisThread();
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    TimeLibraryLoad(system, path, ok);
    olmbench::TimeLimitLoad(file, ok);
  }
  for (int i = 0; i < pairs && ok; ++i) {
    const olmbench::Timing library = TimeLibraryLoad(system, path, ok);
    const olmbench::Timing limit = olmbench::TimeLimitLoad(file, ok);
    std::printf("load %s olm %.9f %.9f %.9f %.9f %ld %ld\n", tag.c_str(), library.Wall, limit.Wall, library.Cpu,
                limit.Cpu, library.Faults, limit.Faults);
  }
  if (!ok) return Fail("a load failed");
  return 0;
}

// What a source shows of its progress: a source that plays on has its
// current buffer or its offset in it move.
struct Progress {
  ALint State = 0;
  ALint Buffer = 0;
  ALint Offset = 0;
};

Progress ReadProgress(ALuint source) {
  Progress p;
  alGetSourcei(source, AL_SOURCE_STATE, &p.State);
  alGetSourcei(source, AL_BUFFER, &p.Buffer);
  alGetSourcei(source, AL_SAMPLE_OFFSET, &p.Offset);
  return p;
}

// Counts the sources that still play after the window and whose queue moved
// during it and again in a short probe after it.
int CountAdvancing(const std::vector<ALuint>& sources, const std::vector<Progress>& before) {
  std::vector<Progress> after;
  for (ALuint source : sources) after.push_back(ReadProgress(source));
  olmbench::SleepSeconds(0.1);
  int advancing = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Progress probe = ReadProgress(sources[i]);
    const bool moved = after[i].Buffer != before[i].Buffer || after[i].Offset != before[i].Offset;
    const bool moving = probe.Buffer != after[i].Buffer || probe.Offset != after[i].Offset;
    if (after[i].State == AL_PLAYING && probe.State == AL_PLAYING && moved && moving) ++advancing;
  }
  return advancing;
}

int RunStream(const std::string& kind, int count, double seconds, const std::string& file) {
  std::unique_ptr<BenchSystem> system;
  std::unique_ptr<olmbench::AlDevice> device;
  std::unique_ptr<olmbench::RawRing> ring;
  std::vector<std::unique_ptr<olmsound::CSound>> sounds;
  std::vector<ALuint> sources;

  if (kind == "olm" || kind == "idle") {
    system = std::make_unique<BenchSystem>();
    if (system->Init(2) != 1) return Fail("Init failed");
  } else if (kind == "raw") {
    device = std::make_unique<olmbench::AlDevice>();
    if (!device->Ok()) return Fail("no Generic Software device");
  } else {
    return Usage();
  }
  // The device renders from here on; what follows is the streams' own cost.
  olmbench::SleepSeconds(1.0);

  if (kind == "olm") {
    const std::wstring path = Wide(file);
    for (int i = 0; i < count; ++i) {
      sounds.push_back(std::make_unique<olmsound::CSound>());
      if (system->LoadSound(path.c_str(), sounds.back().get(), 1, 0) != 1) return Fail("LoadSound failed");
      if (sounds.back()->PlayLoop(0.0f) != 1) return Fail("PlayLoop failed");
    }
    system->LockSource(olmsound::INFINITE);
    for (auto& sound : sounds) {
      unsigned int source = 0;
      if (system->GetSource(sound.get(), source) == 1) sources.push_back(source);
    }
    system->UnlockSource();
  } else if (kind == "raw") {
    ring = std::make_unique<olmbench::RawRing>(file, count);
    if (!ring->Start()) return Fail("raw ring did not start");
    for (const auto& stream : ring->Streams()) sources.push_back(stream->Source());
  }
  olmbench::SleepSeconds(0.5);

  std::vector<Progress> before;
  for (ALuint source : sources) before.push_back(ReadProgress(source));
  const double cpu0 = olmbench::ProcessCpuSeconds();
  const double wall0 = olmbench::WallSeconds();
  olmbench::SleepSeconds(seconds);
  const double cpu1 = olmbench::ProcessCpuSeconds();
  const double wall1 = olmbench::WallSeconds();

  int advancing = CountAdvancing(sources, before);
  if (kind == "olm") {
    // The library's own view must agree: still playing, not stopping.
    int playing = 0;
    for (auto& sound : sounds) playing += sound->IsState() == olmsound::SOURCE_PLAYING ? 1 : 0;
    if (playing < advancing) advancing = playing;
  }
  const int underruns = ring ? ring->Underruns() : 0;
  std::printf("stream %d %s %.6f %.6f %d %d\n", kind == "idle" ? 0 : count, kind.c_str(), cpu1 - cpu0, wall1 - wall0,
              advancing, underruns);
  sounds.clear();
  return 0;
}

// Loads a whole file with the library (into `sound`) or the limit (into
// `buffer`); false on failure.
bool LoadWhole(bool library, BenchSystem& system, const std::string& file, olmsound::CSound& sound, ALuint& buffer) {
  if (library) return system.LoadSound(Wide(file).c_str(), &sound, 0, 0) == 1;
  buffer = olmbench::LoadWholeOgg(file);
  return buffer != 0;
}

// kind: olm or limit, one load of FILE; olm-second or limit-second, a load
// of SECOND (another file of the same size) after FILE was loaded and kept,
// which is where the allocator shows what it kept of the first load.
int RunMemory(const std::string& kind, const std::string& file, const std::string& warmFile, const std::string& second) {
  const bool library = kind == "olm" || kind == "olm-second";
  const bool later = kind == "olm-second" || kind == "limit-second";
  if (!library && kind != "limit" && kind != "limit-second") return Usage();
  if (later && second.empty()) return Usage();
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmbench::SleepSeconds(0.3);
  olmsound::CSound warm;
  olmsound::CSound first;
  olmsound::CSound sound;
  ALuint warmBuffer = 0;
  ALuint firstBuffer = 0;
  ALuint buffer = 0;
  // A first small load brings in the decoder's code and tables, which are
  // not the file's memory.
  if (!LoadWhole(library, system, warmFile, warm, warmBuffer)) return Fail("warm-up load failed");
  warm.Release();
  alDeleteBuffers(1, &warmBuffer);
  if (later && !LoadWhole(library, system, file, first, firstBuffer)) return Fail("first load failed");
  olmbench::SleepSeconds(0.2);
  if (!olmbench::ResetPeakRss()) return Fail("cannot reset VmHWM");
  const std::string& measured = later ? second : file;
  const long before = olmbench::StatusKb("VmRSS");
  if (!LoadWhole(library, system, measured, sound, buffer)) return Fail("load failed");
  const long after = olmbench::StatusKb("VmRSS");
  olmbench::SleepSeconds(0.5);
  const long steady = olmbench::StatusKb("VmRSS");
  const long peak = olmbench::StatusKb("VmHWM");
  std::printf("memory %s %ld %ld %ld %ld %zu\n", kind.c_str(), before, peak, after, steady,
              olmbench::OggPcmBytes(measured));
  sound.Release();
  first.Release();
  if (buffer != 0) alDeleteBuffers(1, &buffer);
  if (firstBuffer != 0) alDeleteBuffers(1, &firstBuffer);
  return 0;
}

// The recording's time of the moment Recorder::start returned: the monitor
// hands over 20 ms fragments, and start returns on the first one.
constexpr double kRecordingAnchor = 0.020;
constexpr double kSoundThresholdDb = -50.0;

int RunLatency(const std::string& file, int rounds) {
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  const std::wstring path = Wide(file);
  olmsound::CSound whole;
  olmsound::CSound stream;
  if (system.LoadSound(path.c_str(), &whole, 0, 0) != 1) return Fail("whole load failed");
  if (system.LoadSound(path.c_str(), &stream, 1, 0) != 1) return Fail("stream load failed");
  ALuint rawBuffer = olmbench::LoadWholeOgg(file);
  ALuint rawSource = 0;
  alGenSources(1, &rawSource);
  alSourcei(rawSource, AL_BUFFER, static_cast<ALint>(rawBuffer));
  olmbench::RawStream rawStream(file);

  struct Contender {
    const char* Name;
    bool (*Play)(void*);
    void (*Stop)(void*);
    void* Object;
  };
  const Contender contenders[] = {
      {"olm_whole", [](void* s) { return static_cast<olmsound::CSound*>(s)->Play(0.0f) == 1; },
       [](void* s) { static_cast<olmsound::CSound*>(s)->Stop(0.0f); }, &whole},
      {"raw_whole",
       [](void* s) {
         alSourcePlay(*static_cast<ALuint*>(s));
         return alGetError() == AL_NO_ERROR;
       },
       [](void* s) { alSourceStop(*static_cast<ALuint*>(s)); }, &rawSource},
      {"olm_stream", [](void* s) { return static_cast<olmsound::CSound*>(s)->Play(0.0f) == 1; },
       [](void* s) { static_cast<olmsound::CSound*>(s)->Stop(0.0f); }, &stream},
      {"raw_stream", [](void* s) { return static_cast<olmbench::RawStream*>(s)->Start(false); },
       [](void* s) { static_cast<olmbench::RawStream*>(s)->Stop(); }, &rawStream},
  };

  olmbench::SleepSeconds(1.0);
  olmtest::Recorder recorder;
  if (!recorder.start()) return Fail("cannot record the monitor");
  const double origin = olmbench::WallSeconds();
  olmbench::SleepSeconds(0.5);
  struct Event {
    const char* Name;
    double Start;  // seconds after origin
    double Call;   // how long Play took
  };
  std::vector<Event> events;
  bool ok = true;
  // The device mixes in periods of some 20 ms, and a start waits for the
  // next one; at fixed spacing each contender would always meet the period
  // at the same phase. A random pause before each start spreads the phases.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> phase(0.0, 0.05);
  for (int round = 0; round < rounds; ++round) {
    for (const Contender& c : contenders) {
      olmbench::SleepSeconds(phase(random));
      const double start = olmbench::WallSeconds();
      ok = c.Play(c.Object) && ok;
      const double call = olmbench::WallSeconds() - start;
      events.push_back({c.Name, start - origin, call});
      olmbench::SleepSeconds(0.45);
      c.Stop(c.Object);
      olmbench::SleepSeconds(0.4);
    }
  }
  const olmtest::Recording recording = recorder.stop();
  if (!ok) return Fail("a play failed");
  for (const Event& e : events) {
    const double at = e.Start + kRecordingAnchor;
    const auto heard =
        olmtest::FirstTimeAbove(recording, olmtest::Channel::Left, kSoundThresholdDb, 1.0, at);
    if (!heard || *heard > at + 0.4) {
      std::printf("latency %s nan %.9f\n", e.Name, e.Call);
      continue;
    }
    std::printf("latency %s %.6f %.9f\n", e.Name, *heard - at, e.Call);
  }
  alDeleteSources(1, &rawSource);
  alDeleteBuffers(1, &rawBuffer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "load" && argc == 5) return RunLoad(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "stream" && argc == 6) return RunStream(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
  if (mode == "memory" && (argc == 5 || argc == 6)) return RunMemory(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  if (mode == "latency" && argc == 4) return RunLatency(argv[2], std::atoi(argv[3]));
  return Usage();
}
