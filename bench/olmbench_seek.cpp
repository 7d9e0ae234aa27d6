// olmbench_seek: what a game thread waits for while another moves a playing
// stream. Times SetPlayPosition of a playing looping stream (SEEKS times, to
// a random place, with a random pause of up to 20 ms between), while a
// thread pinned to a processor of its own calls IsState and SetVolume of a
// playing whole sound in a tight loop, each call timed.
//
//   olmbench_seek MUSIC.ogg EFFECT.wav [SEEKS]
//
// Lines printed (milliseconds):
//   seek move <count> <median> <p99> <longest>
//   seek calls <count> <p99> <longest> <over 1 ms> <over 2 ms>
// A sound server must be reachable (bench/run.sh starts one; PULSE_SERVER).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "BenchCommon.h"
#include "BenchSystem.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "olmbench_seek: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olmbench_seek MUSIC.ogg EFFECT.wav [SEEKS]\n");
    return 2;
  }
  const int seeks = argc > 3 ? std::atoi(argv[3]) : 200;

  // The device's mixer and the library's threads stay off the caller's
  // processor.
  olmbench::LeaveBenchCpu();
  olmbench::BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmsound::CSound music;
  olmsound::CSound target(0, 1);
  if (system.LoadSound(olmbench::Wide(argv[1]).c_str(), &music, 1, 0) != 1) return Fail("stream load failed");
  if (system.LoadSound(olmbench::Wide(argv[2]).c_str(), &target, 0, 0) != 1) return Fail("whole load failed");
  if (music.PlayLoop(0.0f) != 1 || music.WaitForStart() != 1 || target.PlayLoop(0.0f) != 1) {
    return Fail("the sounds did not play");
  }
  const float length = music.GetLength();
  if (length < 2.0f) return Fail("the stream is shorter than 2 s");

  std::atomic<bool> done{false};
  olmbench::Durations calls;
  std::thread caller([&] {
    olmbench::PinThisThread();
    float volume = 0.5f;
    while (!done.load(std::memory_order_relaxed)) {
      double start = olmbench::WallSeconds();
      target.IsState();
      calls.Add(olmbench::WallSeconds() - start);
      volume = volume > 0.6f ? 0.5f : volume + 0.01f;
      start = olmbench::WallSeconds();
      target.SetVolume(volume);
      calls.Add(olmbench::WallSeconds() - start);
    }
  });

  std::mt19937 random(22);
  std::uniform_real_distribution<float> place(0.0f, length - 1.0f);
  std::uniform_real_distribution<double> pause(0.0, 0.02);
  olmbench::Durations moves;
  int failed = 0;
  for (int i = 0; i < seeks; ++i) {
    olmbench::SleepSeconds(pause(random));
    const float to = place(random);
    const double start = olmbench::WallSeconds();
    if (music.SetPlayPosition(to) != 1) ++failed;
    moves.Add(olmbench::WallSeconds() - start);
  }
  done.store(true);
  caller.join();
  music.Stop(0.0f);
  target.Stop(0.0f);
  if (failed != 0) return Fail("a seek failed");

  std::printf("seek move %llu %.3f %.3f %.3f\n", static_cast<unsigned long long>(moves.Calls()),
              moves.Quantile(0.5) * 1e3, moves.Quantile(0.99) * 1e3, moves.LongestSeconds() * 1e3);
  std::printf("seek calls %llu %.3f %.3f %llu %llu\n", static_cast<unsigned long long>(calls.Calls()),
              calls.Quantile(0.99) * 1e3, calls.LongestSeconds() * 1e3,
              static_cast<unsigned long long>(calls.Over(0.001)), static_cast<unsigned long long>(calls.Over(0.002)));
  return 0;
}
