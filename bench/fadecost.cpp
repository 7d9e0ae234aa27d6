// fadecost: the update thread's own CPU time per second of play, with no
// sound and with 64 whole sounds whose fade-in runs the whole time, read
// from the kernel's count for that thread (/proc/self/task/TID/schedstat).
// Needs a sound server (bench/run.sh starts one; PULSE_SERVER names it).

#include <OLMSound.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A 1 s mono 16-bit sine, written by hand so the bench needs no generator.
bool WriteTone(const std::string& path) {
  constexpr int kRate = 44100;
  std::vector<int16_t> samples(kRate);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i / 50 % 2 == 0) ? 8000 : -8000);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return static_cast<bool>(out);
}

std::set<int> Threads() {
  std::set<int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(std::atoi(entry.path().filename().c_str()));
  }
  return threads;
}

// The thread Init started that runs on one processor: the update thread.
int UpdateThread(const std::set<int>& before) {
  for (int tries = 0; tries < 500; ++tries) {
    for (const int thread : Threads()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (before.count(thread) == 0 && sched_getaffinity(thread, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1) {
        return thread;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Nanoseconds the thread has run.
long long RunNs(int thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string tone = (std::filesystem::temp_directory_path() / "fadecost.wav").string();
  if (!WriteTone(tone)) return 1;
  std::printf("| fading sounds | update thread CPU (µs per s) |\n|---|---|\n");
  for (const int count : {0, 1, 64}) {
    const std::set<int> before = Threads();
    olmsound::CSoundSystem system;
    if (system.Init(2) != 1) return 1;
    const int update = UpdateThread(before);
    if (update == 0) return 1;
    std::vector<std::unique_ptr<olmsound::CSound>> sounds;
    for (int i = 0; i < count; ++i) {
      sounds.push_back(std::make_unique<olmsound::CSound>());
      if (system.LoadSound(tone.c_str(), sounds.back().get(), 0, 0) != 1) return 1;
      // A fade-in this long runs through the whole measurement.
      if (sounds.back()->PlayLoop(1.0e6f) != 1) return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long start = RunNs(update);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long end = RunNs(update);
    std::printf("| %d | %.0f |\n", count, static_cast<double>(end - start) / 1000.0 / seconds);
    sounds.clear();
    system.Release();
  }
  return 0;
}
