// olmbench_calls: what a game thread waits for. Times a stream's Play
// (Stop, a random pause of up to 30 ms, Play; STARTS times), and, on
// another thread pinned to a processor of its own, calls on other sounds in
// a tight loop: IsState, SetVolume and SetPosition of a playing positional
// sound, then Stop and Play of an effect. The calls are timed while the
// stream starts, then while STREAMS looping streams play and refill on the
// library's own update thread for SECONDS.
//
//   olmbench_calls MUSIC.ogg EFFECT.wav [STARTS [STREAMS [SECONDS]]]
//
// Lines printed (milliseconds):
//   calls play <count> <median> <p99> <longest>
//   calls <phase> <call> <count> <p99> <longest> <over 1 ms> <over 2 ms>
// and, as a game feels it, the longest call of each 60 Hz frame:
//   calls <phase> frame <frames> <p99> <longest> <over 1 ms> <over 2 ms>
// A sound server must be reachable (bench/run.sh starts one; PULSE_SERVER).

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

namespace {

using olmbench::BenchSystem;
using olmbench::Durations;
using olmbench::Wide;

// One row of the report: calls, p99 and longest in ms, calls over 1 and 2 ms.
void Print(const Durations& times, const char* phase, const char* call) {
  std::printf("calls %s %s %llu %.3f %.3f %llu %llu\n", phase, call, static_cast<unsigned long long>(times.Calls()),
              times.Quantile(0.99) * 1e3, times.LongestSeconds() * 1e3,
              static_cast<unsigned long long>(times.Over(0.001)), static_cast<unsigned long long>(times.Over(0.002)));
}

enum Phase { kStarts, kStreaming, kPhases, kDone = kPhases };
enum Call { kIsState, kSetVolume, kSetPosition, kStop, kPlay, kCalls };
constexpr double kFrameSeconds = 1.0 / 60.0;
const char* const kPhaseNames[kPhases] = {"starts", "streaming"};
const char* const kCallNames[kCalls] = {"IsState", "SetVolume", "SetPosition", "Stop", "Play"};

int Fail(const char* what) {
  std::fprintf(stderr, "olmbench_calls: %s\n", what);
  return 1;
}

template <typename F>
double Timed(Durations& into, F call) {
  const double start = olmbench::WallSeconds();
  call();
  const double took = olmbench::WallSeconds() - start;
  into.Add(took);
  return took;
}

// True once every listed sound's source plays: a stream's start may finish
// after its Play has answered.
bool AllPlaying(BenchSystem& system, const std::vector<std::unique_ptr<olmsound::CSound>>& sounds) {
  for (int tries = 0; tries < 3000; ++tries) {
    size_t playing = 0;
    system.LockSource(olmsound::INFINITE);
    for (const auto& sound : sounds) {
      unsigned int source = 0;
      ALint state = 0;
      if (system.GetSource(sound.get(), source) != 0) alGetSourcei(source, AL_SOURCE_STATE, &state);
      if (state == AL_PLAYING) ++playing;
    }
    system.UnlockSource();
    if (playing == sounds.size()) return true;
    olmbench::SleepSeconds(0.01);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: olmbench_calls MUSIC.ogg EFFECT.wav [STARTS [STREAMS [SECONDS]]]\n");
    return 2;
  }
  const std::string music = argv[1];
  const std::string effectFile = argv[2];
  const int starts = argc > 3 ? std::atoi(argv[3]) : 100;
  const int streamCount = argc > 4 ? std::atoi(argv[4]) : 128;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 10.0;

  // The device's mixer and the library's threads stay off the caller's
  // processor.
  olmbench::LeaveBenchCpu();
  BenchSystem system;
  if (system.Init(2) != 1) return Fail("Init failed");
  olmsound::CSound stream;
  olmsound::CSound target(0, 1);
  olmsound::CSound effect;
  if (system.LoadSound(Wide(music).c_str(), &stream, 1, 0) != 1) return Fail("stream load failed");
  if (system.LoadSound(Wide(effectFile).c_str(), &target, 0, 0) != 1) return Fail("target load failed");
  if (system.LoadSound(Wide(effectFile).c_str(), &effect, 0, 0) != 1) return Fail("effect load failed");
  if (target.PlayLoop(0.0f) != 1 || effect.Play(0.0f) != 1) return Fail("the whole sounds did not play");

  std::atomic<int> phase{kStarts};
  std::atomic<bool> calling{false};
  Durations calls[kPhases][kCalls];
  Durations frames[kPhases];
  std::thread caller([&] {
    olmbench::PinThisThread();
    float volume = 0.5f;
    float place[3] = {1.0f, 0.0f, -1.0f};
    // The frame under way: when it began, and its longest call so far.
    double frameStart = -1.0;
    double frameWorst = 0.0;
    int framePhase = kStarts;
    for (int now = phase.load(std::memory_order_acquire); now != kDone; now = phase.load(std::memory_order_acquire)) {
      if (!calling.load(std::memory_order_acquire)) {
        frameStart = -1.0;
        std::this_thread::yield();
        continue;
      }
      const double looped = olmbench::WallSeconds();
      if (frameStart < 0.0 || framePhase != now) {
        frameStart = looped;
        frameWorst = 0.0;
        framePhase = now;
      } else if (looped - frameStart >= kFrameSeconds) {
        frames[now].Add(frameWorst);
        frameStart = looped;
        frameWorst = 0.0;
      }
      Durations* into = calls[now];
      double worst = Timed(into[kIsState], [&] { target.IsState(); });
      volume = volume == 0.5f ? 0.6f : 0.5f;
      worst = std::max(worst, Timed(into[kSetVolume], [&] { target.SetVolume(volume); }));
      place[0] = -place[0];
      worst = std::max(worst, Timed(into[kSetPosition], [&] { target.SetPosition(place); }));
      worst = std::max(worst, Timed(into[kStop], [&] { effect.Stop(0.0f); }));
      worst = std::max(worst, Timed(into[kPlay], [&] { effect.Play(0.0f); }));
      frameWorst = std::max(frameWorst, worst);
    }
  });

  // Stream starts, each met by the caller's calls at a different moment.
  olmbench::SleepSeconds(0.5);
  calling.store(true, std::memory_order_release);
  std::vector<double> plays;
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> pause(0.0, 0.03);
  bool ok = true;
  for (int i = 0; i < starts; ++i) {
    ok = stream.Stop(0.0f) == 1 && ok;
    olmbench::SleepSeconds(pause(random));
    const double start = olmbench::WallSeconds();
    ok = stream.Play(0.0f) == 1 && ok;
    plays.push_back(olmbench::WallSeconds() - start);
    olmbench::SleepSeconds(0.05);
  }
  calling.store(false, std::memory_order_release);
  stream.Stop(0.0f);
  if (!ok) return Fail("a stream's Stop or Play failed");

  // Steady streaming: every stream loops and refills on the update thread.
  std::vector<std::unique_ptr<olmsound::CSound>> streams;
  for (int i = 0; i < streamCount; ++i) {
    auto sound = std::make_unique<olmsound::CSound>();
    if (system.LoadSound(Wide(music).c_str(), sound.get(), 1, 0) != 1) return Fail("a stream's load failed");
    if (sound->PlayLoop(0.0f) != 1) return Fail("a stream's PlayLoop failed");
    streams.push_back(std::move(sound));
  }
  if (!AllPlaying(system, streams)) return Fail("the streams did not all start");
  // Past the first refills, which all come due together.
  olmbench::SleepSeconds(2.0);
  phase.store(kStreaming, std::memory_order_release);
  calling.store(true, std::memory_order_release);
  olmbench::SleepSeconds(seconds);
  const bool stillPlaying = AllPlaying(system, streams);
  phase.store(kDone, std::memory_order_release);
  caller.join();
  if (!stillPlaying) return Fail("a stream stopped while streaming");

  std::sort(plays.begin(), plays.end());
  const auto at = [&](double p) { return plays[std::min(plays.size() - 1, static_cast<size_t>(p * plays.size()))]; };
  std::printf("calls play %zu %.3f %.3f %.3f\n", plays.size(), at(0.5) * 1e3, at(0.99) * 1e3, plays.back() * 1e3);
  for (int p = 0; p < kPhases; ++p) {
    for (int c = 0; c < kCalls; ++c) Print(calls[p][c], kPhaseNames[p], kCallNames[c]);
    Print(frames[p], kPhaseNames[p], "frame");
  }
  for (auto& sound : streams) sound->Release();
  stream.Release();
  target.Release();
  effect.Release();
  system.Release();
  return 0;
}
