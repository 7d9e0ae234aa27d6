// olmbench_sameload: what a game thread waits for while another thread
// loads a long file whole into the same sound. One thread loads the file
// into one sound LOADS times, 10 ms apart (each load releases the last, so
// each decodes again), while a thread pinned to a processor of its own
// calls IsState and SetVolume of that sound, and of a playing whole sound
// beside it, in a tight loop, each call timed. Before the loads the same
// loop runs for 1 s with nothing loading (idle).
//
//   olmbench_sameload MUSIC.ogg EFFECT.wav [LOADS]
//
// Lines printed (milliseconds):
//   sameload load <count> <median> <longest>
//   sameload <idle|same|other> <calls> <p99> <longest> <over 1 ms>
// A sound server must be reachable (bench/run.sh starts one; PULSE_SERVER).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchCommon.h"
#include "BenchSystem.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "olmbench_sameload: %s\n", what);
  return 1;
}

void Print(const char* phase, const olmbench::Durations& calls) {
  std::printf("sameload %s %llu %.3f %.3f %llu\n", phase, static_cast<unsigned long long>(calls.Calls()),
              calls.Quantile(0.99) * 1e3, calls.LongestSeconds() * 1e3,
              static_cast<unsigned long long>(calls.Over(0.001)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olmbench_sameload MUSIC.ogg EFFECT.wav [LOADS]\n");
    return 2;
  }
  const int loads = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::wstring music = olmbench::Wide(argv[1]);

  olmbench::LeaveBenchCpu();
  olmbench::BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmsound::CSound loaded;
  olmsound::CSound other;
  if (system.LoadSound(music.c_str(), &loaded, 0, 0) != 1) return Fail("first load failed");
  if (system.LoadSound(olmbench::Wide(argv[2]).c_str(), &other, 0, 0) != 1) return Fail("whole load failed");
  if (other.PlayLoop(0.0f) != 1) return Fail("the effect did not play");

  // 0: idle, 1: loading, 2: done.
  std::atomic<int> phase{0};
  olmbench::Durations idle;
  olmbench::Durations same;
  olmbench::Durations beside;
  std::thread caller([&] {
    olmbench::PinThisThread();
    float volume = 0.5f;
    for (int now = phase.load(); now != 2; now = phase.load(std::memory_order_relaxed)) {
      volume = volume > 0.6f ? 0.5f : volume + 0.01f;
      double start = olmbench::WallSeconds();
      loaded.IsState();
      double took = olmbench::WallSeconds() - start;
      (now == 0 ? idle : same).Add(took);
      start = olmbench::WallSeconds();
      loaded.SetVolume(volume);
      took = olmbench::WallSeconds() - start;
      (now == 0 ? idle : same).Add(took);
      start = olmbench::WallSeconds();
      other.IsState();
      other.SetVolume(volume);
      took = olmbench::WallSeconds() - start;
      if (now == 1) beside.Add(took);
    }
  });

  olmbench::SleepSeconds(1.0);
  phase.store(1);
  olmbench::Durations loadTimes;
  int failed = 0;
  for (int i = 0; i < loads; ++i) {
    // A pause between loads, as a game's loads have: back to back, the
    // loading thread takes the sound's lock again before the waiting caller
    // wakes, and the caller waits through several loads.
    olmbench::SleepSeconds(0.01);
    const double start = olmbench::WallSeconds();
    if (system.LoadSound(music.c_str(), &loaded, 0, 0) != 1) ++failed;
    loadTimes.Add(olmbench::WallSeconds() - start);
  }
  phase.store(2);
  caller.join();
  other.Stop(0.0f);
  if (failed != 0) return Fail("a load failed");

  std::printf("sameload load %llu %.3f %.3f\n", static_cast<unsigned long long>(loadTimes.Calls()),
              loadTimes.Quantile(0.5) * 1e3, loadTimes.LongestSeconds() * 1e3);
  Print("idle", idle);
  Print("same", same);
  Print("other", beside);
  return 0;
}
