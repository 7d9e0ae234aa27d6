// olmbench_update: the CPU time of the update thread's work, in process with
// Google Benchmark: one UpdateActiveSound pass over 8, 32, 128 and 256 listed
// sounds (a refilling pass over 1, 32 and 256 streams), one block decoded the
// raw way for comparison, and CreateSource over a pool of 256 sources. The times are the calling thread's CPU time, on a
// thread bound to one processor.
//
// The system's own update thread is ended in every scene, so passes run only
// where a benchmark calls them. Files come from OLMBENCH_MUSIC (60 s stereo
// Ogg Vorbis) and OLMBENCH_SHORT (a short Ogg Vorbis file); bench/run.sh sets
// both.

#include <AL/al.h>
#include <benchmark/benchmark.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "BenchSystem.h"

namespace {

using olmbench::BenchSystem;
using olmbench::Wide;

std::string EnvPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A stream's queue holds 4.5 s of audio at normal speed; at this pitch it
// holds for more than an hour, so no block is played during a measurement
// and the pass finds nothing to refill.
constexpr float kHoldingPitch = 0.001f;
// A fade-in this long is still running at every pass of the run.
constexpr float kEndlessFade = 1.0e6f;

enum class Kind { kFades, kStreams, kMixed, kRefill, kPool, kPoolStopped, kPool255, kBare };

// The sounds and system one family of benchmarks works on. Building one
// takes seconds (every stream waits 20 ms as it starts), so the scene is
// kept while consecutive benchmarks ask for the same one.
struct Scene {
  Kind SceneKind = Kind::kBare;
  int Count = -1;
  std::unique_ptr<BenchSystem> System;
  std::vector<std::unique_ptr<olmsound::CSound>> Sounds;
  std::vector<ALuint> StreamSources;
  std::string Error;

  void Clear() {
    Sounds.clear();
    StreamSources.clear();
    System.reset();
  }
};

Scene g_Scene;

ALuint SourceOf(BenchSystem& system, olmsound::CSound* sound) {
  unsigned int source = 0;
  system.LockSource(olmsound::INFINITE);
  system.GetSource(sound, source);
  system.UnlockSource();
  return source;
}

bool AddWhole(Scene& scene, float fade, float volume) {
  auto sound = std::make_unique<olmsound::CSound>();
  if (scene.System->LoadSound(Wide(EnvPath("OLMBENCH_SHORT")).c_str(), sound.get(), 0, 0) != 1) return false;
  sound->SetVolume(volume);
  if (sound->PlayLoop(fade) != 1) return false;
  scene.Sounds.push_back(std::move(sound));
  return true;
}

bool AddStream(Scene& scene, bool holdQueue) {
  auto sound = std::make_unique<olmsound::CSound>();
  if (scene.System->LoadSound(Wide(EnvPath("OLMBENCH_MUSIC")).c_str(), sound.get(), 1, 0) != 1) return false;
  // The start must be over: a pass passes a stream still starting by.
  if (sound->PlayLoop(0.0f) != 1 || sound->WaitForStart() != 1) return false;
  const ALuint source = SourceOf(*scene.System, sound.get());
  if (holdQueue) alSourcef(source, AL_PITCH, kHoldingPitch);
  scene.StreamSources.push_back(source);
  scene.Sounds.push_back(std::move(sound));
  return true;
}

Scene& Build(Kind kind, int count) {
  Scene& scene = g_Scene;
  if (scene.System && scene.SceneKind == kind && scene.Count == count) return scene;
  scene.Clear();
  scene.Error.clear();
  scene.SceneKind = kind;
  scene.Count = count;
  // The device's mixer thread starts here and must not share the
  // benchmark's processor.
  olmbench::LeaveBenchCpu();
  scene.System = std::make_unique<BenchSystem>();
  bool ok = scene.System->Init(2) == 1;
  if (ok) scene.System->StopUpdateThread();
  for (int i = 0; ok && i < count; ++i) {
    switch (kind) {
      case Kind::kFades:
        ok = AddWhole(scene, kEndlessFade, 1.0f);
        break;
      case Kind::kStreams:
        ok = AddStream(scene, true);
        break;
      case Kind::kMixed:
        ok = i % 2 == 0 ? AddWhole(scene, kEndlessFade, 1.0f) : AddStream(scene, true);
        break;
      case Kind::kRefill:
        ok = AddStream(scene, false);
        break;
      case Kind::kPool:
      case Kind::kPoolStopped:
      case Kind::kPool255:
        ok = AddWhole(scene, 0.0f, 0.0f);
        break;
      case Kind::kBare:
        break;
    }
  }
  if (ok && kind == Kind::kPoolStopped) ok = scene.Sounds.back()->Stop(0.0f) == 1;
  if (!ok) {
    scene.Error = "building the scene failed (see standard error)";
    scene.Clear();
  }
  olmbench::PinThisThread();
  return scene;
}

bool Ready(benchmark::State& state, Scene& scene) {
  if (scene.System) return true;
  state.SkipWithError(scene.Error.c_str());
  return false;
}

void UpdatePass(benchmark::State& state, Kind kind) {
  const int count = static_cast<int>(state.range(0));
  Scene& scene = Build(kind, count);
  if (!Ready(state, scene)) return;
  for (auto _ : state) {
    if (kind == Kind::kRefill) {
      // A stopped source counts every queued buffer as processed, so the
      // pass takes all three back and decodes three blocks per stream.
      state.PauseTiming();
      for (ALuint source : scene.StreamSources) alSourceStop(source);
      state.ResumeTiming();
    }
    scene.System->UpdateActiveSound();
  }
  // Every sound must still be listed: a pass that dropped sounds would be
  // measuring less work.
  const auto listed = static_cast<int>(scene.System->UpdateSounds.size());
  if (listed != count) state.SkipWithError("sounds left the update list during the run");
  state.counters["listed"] = listed;
  state.counters["blocks"] = kind == Kind::kRefill ? 3.0 * count : 0.0;
}

// The work one refill block costs without the library: ov_read until 262144
// bytes, one alBufferData.
void DecodeBlock(benchmark::State& state) {
  Scene& scene = Build(Kind::kBare, 0);
  if (!Ready(state, scene)) return;
  OggVorbis_File vf;
  if (ov_fopen(EnvPath("OLMBENCH_MUSIC").c_str(), &vf) < 0) {
    state.SkipWithError("cannot open the music file");
    return;
  }
  const vorbis_info* info = ov_info(&vf, -1);
  const ALenum format = info->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
  const auto rate = static_cast<ALsizei>(info->rate);
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  std::vector<char> scratch(262144);
  for (auto _ : state) {
    int filled = 0;
    while (filled < 262144) {
      const long got = ov_read(&vf, scratch.data() + filled, 262144 - filled, 0, 2, 1, nullptr);
      if (got == 0) ov_pcm_seek(&vf, 0);
      if (got > 0) filled += static_cast<int>(got);
    }
    alBufferData(buffer, format, scratch.data(), filled, rate);
  }
  alDeleteBuffers(1, &buffer);
  ov_clear(&vf);
}

enum class Ask { kOwnAtEnd, kReuseStopped, kNewSource, kTakeOver };

void CreateSource(benchmark::State& state, Ask ask) {
  const Kind kind = ask == Ask::kReuseStopped ? Kind::kPoolStopped : ask == Ask::kNewSource ? Kind::kPool255 : Kind::kPool;
  Scene& scene = Build(kind, kind == Kind::kPool255 ? 255 : 256);
  if (!Ready(state, scene)) return;
  BenchSystem& system = *scene.System;
  olmsound::CSound spare;
  olmsound::CSound* asker = ask == Ask::kOwnAtEnd ? scene.Sounds.back().get() : &spare;
  const int prioritet = ask == Ask::kTakeOver ? 500 : 10000;
  system.LockSource(olmsound::INFINITE);
  for (auto _ : state) {
    unsigned int source = 0;
    if (system.CreateSource(asker, source, prioritet) != 1) {
      state.SkipWithError("CreateSource failed");
      break;
    }
    if (ask == Ask::kOwnAtEnd) continue;
    // Put the pool back as it was, off the clock.
    state.PauseTiming();
    if (ask == Ask::kTakeOver && system.Sources.size() != 256) {
      state.SkipWithError("the device gave a 257th source: nothing was taken over");
      break;
    }
    auto held = std::find_if(system.Sources.begin(), system.Sources.end(),
                             [&](const olmsound::SSourceRecord& r) { return r.Sound == &spare; });
    if (held == system.Sources.end()) {
      state.SkipWithError("the asking sound holds no record");
      break;
    }
    if (ask == Ask::kNewSource) {
      alDeleteSources(1, &held->Source);
      system.Sources.erase(held);
    } else {
      const size_t index = static_cast<size_t>(held - system.Sources.begin());
      held->Sound = scene.Sounds[index].get();
      held->Prioritet = 10000;
      // The fresh source has no buffer: playing it stops it at once, so it
      // is again the stopped source the next call reuses.
      if (ask == Ask::kReuseStopped) alSourcePlay(held->Source);
    }
    state.ResumeTiming();
  }
  system.UnlockSource();
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

benchmark::internal::Benchmark* WithStats(benchmark::internal::Benchmark* b) {
  return b->ComputeStatistics("min", Min)->ComputeStatistics("max", Max)->Unit(benchmark::kMicrosecond);
}

void Register() {
  struct PassKind {
    const char* Name;
    Kind SceneKind;
  };
  const PassKind passes[] = {
      {"UpdatePass/fades", Kind::kFades},
      {"UpdatePass/streams", Kind::kStreams},
      {"UpdatePass/mixed", Kind::kMixed},
  };
  for (const PassKind& p : passes) {
    WithStats(benchmark::RegisterBenchmark(p.Name, UpdatePass, p.SceneKind))->Arg(8)->Arg(32)->Arg(128)->Arg(256);
  }
  WithStats(benchmark::RegisterBenchmark("UpdatePass/refill", UpdatePass, Kind::kRefill))->Arg(1);
  WithStats(benchmark::RegisterBenchmark("UpdatePass/refill", UpdatePass, Kind::kRefill))->Arg(32)->Iterations(6);
  WithStats(benchmark::RegisterBenchmark("UpdatePass/refill", UpdatePass, Kind::kRefill))->Arg(256)->Iterations(2);
  WithStats(benchmark::RegisterBenchmark("DecodeBlock", DecodeBlock));
  struct AskKind {
    const char* Name;
    Ask How;
  };
  const AskKind asks[] = {
      {"CreateSource/own_at_end", Ask::kOwnAtEnd},
      {"CreateSource/reuse_stopped", Ask::kReuseStopped},
      {"CreateSource/new_source", Ask::kNewSource},
      {"CreateSource/take_over", Ask::kTakeOver},
  };
  for (const AskKind& a : asks) WithStats(benchmark::RegisterBenchmark(a.Name, CreateSource, a.How));
}

}  // namespace

int main(int argc, char** argv) {
  if (EnvPath("OLMBENCH_MUSIC").empty() || EnvPath("OLMBENCH_SHORT").empty()) {
    std::fprintf(stderr, "olmbench_update: set OLMBENCH_MUSIC and OLMBENCH_SHORT to Ogg Vorbis files\n");
    return 2;
  }
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_Scene.Clear();
  return 0;
}
