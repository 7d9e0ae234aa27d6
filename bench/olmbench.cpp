// olmbench: the library's figures beside the raw OpenAL and libvorbisfile
// limits, each comparison measured in one process with the contenders taking
// turns. bench/run.sh calls it; every result is one line on standard output.
//
//   olmbench load FILE PAIRS TAG        LoadSound (whole) against LoadWholeOgg
//                                       (LoadWholeSndFile for FLAC, Opus, MP3)
//   olmbench parallel FILE TURNS        LoadSound bound to 1, 2, 4 and 8
//                                       processors against the limit on one
//   olmbench stream olm|raw|idle N SECONDS FILE
//                                       process CPU while N looping streams play
//   olmbench memory olm|olm-one|limit FILE WARMFILE
//   olmbench memory olm-second|limit-second FILE WARMFILE SECOND
//                                       resident memory around one whole load
//   olmbench stall FILE WHOLEFILE STARTS
//                                       another thread's calls while streams start
//   olmbench latency FILE ROUNDS        Play to first sound at the sink's monitor
//   olmbench registry FILE DIR LOADS    LoadSound with 0, 500 and 2000 other
//                                       buffers registered (small WAVs in DIR)

#include <AL/al.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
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
               "       olmbench parallel FILE TURNS\n"
               "       olmbench stream olm|raw|idle N SECONDS FILE\n"
               "       olmbench memory olm|olm-one|limit FILE WARMFILE\n"
               "       olmbench memory olm-second|limit-second FILE WARMFILE SECOND\n"
               "       olmbench stall FILE WHOLEFILE STARTS\n"
               "       olmbench latency FILE ROUNDS\n"
               "       olmbench registry FILE DIR LOADS\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "olmbench: %s\n", what);
  return 1;
}

// A 16-bit mono WAV of `frames` frames of a tone, so that every registered
// buffer is a file of its own.
bool WriteSmallWav(const std::string& path, int frames) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const auto le32 = [out](uint32_t v) {
    for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xff), out);
  };
  const auto le16 = [out](uint32_t v) {
    std::fputc(static_cast<int>(v & 0xff), out);
    std::fputc(static_cast<int>((v >> 8) & 0xff), out);
  };
  const auto data = static_cast<uint32_t>(frames) * 2;
  std::fputs("RIFF", out);
  le32(36 + data);
  std::fputs("WAVEfmt ", out);
  le32(16);
  le16(1);
  le16(1);
  le32(22050);
  le32(44100);
  le16(2);
  le16(16);
  std::fputs("data", out);
  le32(data);
  for (int i = 0; i < frames; ++i) le16(static_cast<uint32_t>((i % 50) * 600));
  return std::fclose(out) == 0;
}

// LoadSound and Release of FILE while 0, then 500, then 2000 other files'
// buffers are registered (they stay loaded as the count grows): a load that
// decodes (the file is not registered) and one that shares (its buffer is).
// Thread CPU and wall seconds per load and release.
int RunRegistry(const std::string& file, const std::string& dir, int loads) {
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmbench::SleepSeconds(0.5);
  olmbench::PinThisThread();
  const std::wstring path = Wide(file);
  std::vector<std::unique_ptr<olmsound::CSound>> registered;
  bool ok = true;
  for (const int count : {0, 500, 2000}) {
    while (ok && static_cast<int>(registered.size()) < count) {
      const std::string name = dir + "/registered" + std::to_string(registered.size()) + ".wav";
      auto sound = std::make_unique<olmsound::CSound>();
      ok = WriteSmallWav(name, 64) && system.LoadSound(Wide(name).c_str(), sound.get(), 0, 0) == 1;
      registered.push_back(std::move(sound));
    }
    olmsound::CSound kept;
    ok = ok && system.LoadSound(path.c_str(), &kept, 0, 0) == 1;
    for (int i = 0; i < loads && ok; ++i) {
      const olmbench::Timing shared = olmbench::TimeLibraryLoad(system, path, ok);
      std::printf("registry %d shared %.9f %.9f\n", count, shared.Cpu, shared.Wall);
    }
    kept.Release();
    for (int i = 0; i < 2 && ok; ++i) olmbench::TimeLibraryLoad(system, path, ok);
    for (int i = 0; i < loads && ok; ++i) {
      const olmbench::Timing fresh = olmbench::TimeLibraryLoad(system, path, ok);
      std::printf("registry %d new %.9f %.9f\n", count, fresh.Cpu, fresh.Wall);
    }
  }
  for (auto& sound : registered) sound->Release();
  if (!ok) return Fail("a load failed");
  return 0;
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
    olmbench::TimeLibraryLoad(system, path, ok);
    olmbench::TimeLimitLoad(file, ok);
  }
  for (int i = 0; i < pairs && ok; ++i) {
    const olmbench::Timing library = olmbench::TimeLibraryLoad(system, path, ok);
    const olmbench::Timing limit = olmbench::TimeLimitLoad(file, ok);
    std::printf("load %s olm %.9f %.9f %.9f %.9f %ld %ld\n", tag.c_str(), library.Wall, limit.Wall, library.Cpu,
                limit.Cpu, library.Faults, limit.Faults);
  }
  if (!ok) return Fail("a load failed");
  return 0;
}

// The library sizes its decoding from the loading thread's processors, so
// each load runs with the thread bound to that many; the limit decodes on
// one. Every count and the limit take turns, the first of each turn
// rotating. Times are wall and process CPU seconds: the work of every
// thread the load uses.
int RunParallel(const std::string& file, int turns) {
  olmbench::FreshMemoryForLargeBlocks();
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmbench::SleepSeconds(0.5);
  const std::wstring path = Wide(file);
  const int available = olmbench::AvailableProcessors();
  std::vector<int> counts;
  for (int count : {1, 2, 4, 8}) {
    if (count <= available) {
      counts.push_back(count);
    } else {
      std::printf("parallel %d skipped %d\n", count, available);
    }
  }
  bool ok = true;
  // Loader 0 is the limit, loader i the library on counts[i - 1] processors.
  const size_t loaders = counts.size() + 1;
  const auto load = [&](size_t loader) {
    if (loader == 0) {
      ok = olmbench::PinThisThread() >= 0 && ok;
      return olmbench::TimeLimitLoad(file, ok);
    }
    ok = olmbench::BindThisThread(counts[loader - 1]) == counts[loader - 1] && ok;
    return olmbench::TimeLibraryLoad(system, path, ok);
  };
  for (size_t loader = 0; loader < loaders; ++loader) load(loader);
  std::vector<olmbench::Timing> times(loaders);
  for (int turn = 0; turn < turns && ok; ++turn) {
    for (size_t k = 0; k < loaders; ++k) {
      const size_t loader = (k + static_cast<size_t>(turn)) % loaders;
      times[loader] = load(loader);
    }
    for (size_t i = 1; i < loaders; ++i) {
      std::printf("parallel %d %.9f %.9f %.9f %.9f\n", counts[i - 1], times[i].Wall, times[i].ProcessCpu, times[0].Wall,
                  times[0].ProcessCpu);
    }
  }
  if (!ok) return Fail("a load or a binding failed");
  return 0;
}

olmbench::StreamSample SampleSource(ALuint source) {
  ALint state = 0;
  ALint buffer = 0;
  ALint offset = 0;
  alGetSourcei(source, AL_SOURCE_STATE, &state);
  alGetSourcei(source, AL_BUFFER, &buffer);
  alGetSourcei(source, AL_SAMPLE_OFFSET, &offset);
  // The queue's current buffer and the offset in the queue, together.
  return {state == AL_PLAYING,
          static_cast<long long>((static_cast<std::uint64_t>(static_cast<ALuint>(buffer)) << 32) | static_cast<ALuint>(offset))};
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
      if (system->LoadSound(path.c_str(), sounds.back().get(), 1, 0) != 1 || sounds.back()->PlayLoop(0.0f) != 1) {
        std::printf("stream-unstarted %d olm %d\n", count, i);
        return 0;
      }
    }
    system->LockSource(olmsound::INFINITE);
    for (auto& sound : sounds) {
      unsigned int source = 0;
      if (system->GetSource(sound.get(), source) == 1) sources.push_back(source);
    }
    system->UnlockSource();
  } else if (kind == "raw") {
    ring = std::make_unique<olmbench::RawRing>(file, count);
    if (!ring->Start()) {
      std::printf("stream-unstarted %d raw %d\n", count, ring->Started());
      return 0;
    }
    for (const auto& stream : ring->Streams()) sources.push_back(stream->Source());
  }
  olmbench::SleepSeconds(0.5);

  const olmbench::StreamWindow window =
      olmbench::WatchStreams(sources.size(), seconds, [&](size_t i) { return SampleSource(sources[i]); });
  int advancing = window.Advancing;
  if (kind == "olm") {
    // The library's own view must agree: still playing, not stopping.
    int playing = 0;
    for (auto& sound : sounds) playing += sound->IsState() == olmsound::SOURCE_PLAYING ? 1 : 0;
    if (playing < advancing) advancing = playing;
  }
  const int underruns = ring ? ring->Underruns() : 0;
  std::printf("stream %d %s %.6f %.6f %d %d\n", kind == "idle" ? 0 : count, kind.c_str(), window.Cpu, window.Wall,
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

// kind: olm or limit, one load of FILE; olm-one, the library's load on one
// processor, so with no decoding threads of its own; olm-second or
// limit-second, a load of SECOND (another file of the same size) after FILE
// was loaded and kept, which is where the allocator shows what it kept of
// the first load.
int RunMemory(const std::string& kind, const std::string& file, const std::string& warmFile, const std::string& second) {
  const bool library = kind == "olm" || kind == "olm-one" || kind == "olm-second";
  const bool later = kind == "olm-second" || kind == "limit-second";
  if (!library && kind != "limit" && kind != "limit-second") return Usage();
  if (later && second.empty()) return Usage();
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmbench::SleepSeconds(0.3);
  // After Init, so the device's threads keep their processors.
  if (kind == "olm-one") olmbench::PinThisThread();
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

// The goal: no call waits longer.
constexpr double kOverSeconds = 0.002;

// One row of the report: calls, longest and p99 in seconds, calls over the goal.
void Print(const olmbench::Durations& times, const char* phase, const char* call) {
  std::printf("stall call %s %s %llu %.9f %.9f %llu\n", phase, call, static_cast<unsigned long long>(times.Calls()),
              times.LongestSeconds(), times.Quantile(0.99), static_cast<unsigned long long>(times.Over(kOverSeconds)));
}

// One thread starts a stream over and over (Stop, then Play) while another
// calls IsState and SetVolume on a playing whole sound in a tight loop,
// timing each call. The calls are timed first for a while with no stream
// starting, the floor a busy machine sets; then each call counts as begun
// during a Play or between them.
int RunStall(const std::string& file, const std::string& wholeFile, int starts) {
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmsound::CSound stream;
  olmsound::CSound whole;
  if (system.LoadSound(Wide(file).c_str(), &stream, 1, 0) != 1) return Fail("stream load failed");
  if (system.LoadSound(Wide(wholeFile).c_str(), &whole, 0, 0) != 1) return Fail("whole load failed");
  if (whole.PlayLoop(0.0f) != 1) return Fail("PlayLoop failed");
  olmbench::SleepSeconds(1.0);

  enum Phase { kIdle, kBetween, kInPlay, kDone };
  std::atomic<int> phase{kIdle};
  olmbench::Durations isState[3];
  olmbench::Durations setVolume[3];
  std::thread caller([&] {
    // A processor of its own, so the machine's other work seldom preempts
    // a call and passes that off as waiting.
    olmbench::PinThisThread();
    float volume = 0.5f;
    for (int now = phase.load(std::memory_order_acquire); now != kDone; now = phase.load(std::memory_order_acquire)) {
      double start = olmbench::WallSeconds();
      whole.IsState();
      double end = olmbench::WallSeconds();
      isState[now].Add(end - start);
      volume = volume == 0.5f ? 0.6f : 0.5f;
      start = end;
      whole.SetVolume(volume);
      end = olmbench::WallSeconds();
      setVolume[now].Add(end - start);
    }
  });
  olmbench::SleepSeconds(2.0);
  phase.store(kBetween, std::memory_order_release);
  bool ok = true;
  std::vector<double> plays;
  // A random pause before each start, so the starts meet the update
  // thread's passes at every phase.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pause(0.0, 0.03);
  for (int i = 0; i < starts; ++i) {
    ok = stream.Stop(0.0f) == 1 && ok;
    olmbench::SleepSeconds(pause(random));
    phase.store(kInPlay, std::memory_order_release);
    const double start = olmbench::WallSeconds();
    ok = stream.Play(0.0f) == 1 && ok;
    plays.push_back(olmbench::WallSeconds() - start);
    phase.store(kBetween, std::memory_order_release);
    olmbench::SleepSeconds(0.05);
  }
  phase.store(kDone, std::memory_order_release);
  caller.join();
  if (!ok) return Fail("a Stop or Play failed");
  for (double play : plays) std::printf("stall play %.9f\n", play);
  Print(isState[kIdle], "idle", "IsState");
  Print(setVolume[kIdle], "idle", "SetVolume");
  Print(isState[kBetween], "between", "IsState");
  Print(setVolume[kBetween], "between", "SetVolume");
  Print(isState[kInPlay], "play", "IsState");
  Print(setVolume[kInPlay], "play", "SetVolume");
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
  if (mode == "parallel" && argc == 4) return RunParallel(argv[2], std::atoi(argv[3]));
  if (mode == "stall" && argc == 5) return RunStall(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "stream" && argc == 6) return RunStream(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
  if (mode == "memory" && (argc == 5 || argc == 6)) return RunMemory(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  if (mode == "latency" && argc == 4) return RunLatency(argv[2], std::atoi(argv[3]));
  if (mode == "registry" && argc == 5) return RunRegistry(argv[2], argv[3], std::atoi(argv[4]));
  return Usage();
}
