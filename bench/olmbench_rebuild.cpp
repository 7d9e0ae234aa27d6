// olmbench_rebuild: how long another game thread's calls on sounds wait
// while a lost device is brought back with whole 60 s Oggs loaded. A private
// sound server is killed and started again, as the tests do; a game thread
// meanwhile calls IsState, SetVolume and SetPosition on a looping sound and
// Stop and Play on an effect, one round every half millisecond, and times
// every call. A call counts as made during the rebuild when it began between
// the server's start and 300 ms after the device reads back, which covers
// the pass that feeds the resumed streams.
//
//   olmbench_rebuild FOLDER [COUNT...]      (default counts: 2 6 12 24)
//
// With OLM_BENCH_REBUILD_STREAMS=N, N looping streams of the same file play
// too, and resume on the new device. One line per count on standard output:
//   rebuild COUNT streams N calls CALLS p99_ms P99 max_ms MAX over2ms N back_s SECONDS

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchSystem.h"
#include "Encoders.h"
#include "PrivateServer.h"
#include "SoundGenerator.h"
#include "TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SCall {
  Clock::time_point Begun;
  double Ms;
};

bool MakeFiles(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path first = dir / "music0.ogg";
  if (!std::filesystem::exists(first) &&
      !olmtest::WriteOgg(first.string(), olmtest::MakeMusic(2, 44100, 60.0, 7))) {
    return false;
  }
  // Copies decode as the first does, and each is a buffer of its own.
  for (int i = 1; i < count; ++i) {
    const std::filesystem::path copy = dir / ("music" + std::to_string(i) + ".ogg");
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(first, copy);
  }
  const std::filesystem::path effect = dir / "effect.wav";
  const std::filesystem::path loop = dir / "loop.wav";
  return (std::filesystem::exists(effect) || olmtest::WriteWav(effect.string(), olmtest::MonoTone(0.5, 660.0))) &&
         (std::filesystem::exists(loop) || olmtest::WriteWav(loop.string(), olmtest::MonoTone(5.0, 440.0)));
}

int Run(olmtest::PrivateServer& server, const std::filesystem::path& dir, int count, int streams) {
  olmbench::BenchSystem system;
  if (system.Init(2) != 1) return 1;
  std::vector<olmsound::CSound> music(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring path = olmbench::Wide((dir / ("music" + std::to_string(i) + ".ogg")).string());
    if (system.LoadSound(path.c_str(), &music[static_cast<size_t>(i)], 0, 0) != 1) return 1;
  }
  std::vector<olmsound::CSound> streamed(static_cast<size_t>(streams));
  for (olmsound::CSound& sound : streamed) {
    const std::wstring path = olmbench::Wide((dir / "music0.ogg").string());
    if (system.LoadSound(path.c_str(), &sound, 1, 0) != 1 || sound.PlayLoop(0.0f) != 1) return 1;
  }
  olmsound::CSound loop;
  olmsound::CSound effect;
  if (system.LoadSound(olmbench::Wide((dir / "loop.wav").string()).c_str(), &loop, 0, 0) != 1 ||
      system.LoadSound(olmbench::Wide((dir / "effect.wav").string()).c_str(), &effect, 0, 0) != 1 ||
      loop.PlayLoop(0.0f) != 1) {
    return 1;
  }
  // A pass must have seen the loop play for it to come back playing.
  olmbench::SleepSeconds(0.5);

  std::atomic<bool> running{true};
  std::vector<SCall> calls;
  calls.reserve(1 << 20);
  std::thread game([&] {
    float place[3] = {0.0f, 0.0f, 0.0f};
    const auto timed = [&](auto&& call) {
      const Clock::time_point begun = Clock::now();
      call();
      calls.push_back({begun, std::chrono::duration<double, std::milli>(Clock::now() - begun).count()});
    };
    while (running.load(std::memory_order_relaxed)) {
      timed([&] { loop.IsState(); });
      timed([&] { loop.SetVolume(0.9f); });
      timed([&] { loop.SetPosition(place); });
      timed([&] { effect.Stop(0.0f); });
      timed([&] { effect.Play(0.0f); });
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  bool ok = server.Kill() && olmtest::WaitFor([&] { return system.IsDeviceLost() == 1; }, std::chrono::seconds(5));
  const Clock::time_point started = Clock::now();
  ok = ok && server.Start() &&
       olmtest::WaitFor([&] { return system.IsDeviceLost() == 0; }, std::chrono::seconds(30));
  const Clock::time_point back = Clock::now();
  const Clock::time_point windowEnd = back + std::chrono::milliseconds(300);
  olmbench::SleepSeconds(0.4);
  running.store(false);
  game.join();
  if (!ok) return 1;

  std::vector<double> during;
  for (const SCall& call : calls) {
    if (call.Begun >= started && call.Begun <= windowEnd) during.push_back(call.Ms);
  }
  std::sort(during.begin(), during.end());
  const double p99 = during.empty() ? 0.0 : during[std::min(during.size() - 1, during.size() * 99 / 100)];
  const double longest = during.empty() ? 0.0 : during.back();
  const auto over = std::count_if(during.begin(), during.end(), [](double ms) { return ms > 2.0; });
  std::printf("rebuild %d streams %d calls %zu p99_ms %.3f max_ms %.3f over2ms %ld back_s %.3f\n", count, streams,
              during.size(), p99, longest, static_cast<long>(over),
              std::chrono::duration<double>(back - started).count());
  std::fflush(stdout);
  for (olmsound::CSound& sound : streamed) sound.Release();
  for (olmsound::CSound& sound : music) sound.Release();
  loop.Release();
  effect.Release();
  system.Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: olmbench_rebuild FOLDER [COUNT...]\n");
    return 2;
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {2, 6, 12, 24};
  const std::filesystem::path dir = argv[1];
  if (!MakeFiles(dir, *std::max_element(counts.begin(), counts.end()))) {
    std::fprintf(stderr, "olmbench_rebuild: the sound files could not be made\n");
    return 1;
  }
  // The refused plays while the device is lost would fill the log.
  olmsound::CSoundSystem::SetReportLevel(olmsound::REPORT_NONE);
  olmtest::PrivateServer server;
  if (!server.StartForThisProcess()) {
    std::fprintf(stderr, "olmbench_rebuild: no private sound server\n");
    return 1;
  }
  const char* streams = std::getenv("OLM_BENCH_REBUILD_STREAMS");
  for (const int count : counts) {
    if (Run(server, dir, count, streams != nullptr ? std::atoi(streams) : 0) != 0) {
      std::fprintf(stderr, "olmbench_rebuild: the run with %d files failed\n", count);
      return 1;
    }
  }
  return 0;
}
