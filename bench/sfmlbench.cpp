// sfmlbench: the same figures for SFML 2.5's audio module, each beside the
// raw OpenAL and libvorbisfile limit measured in the same process, so that
// bench/run.sh can set SFML against the library through the common limit.
//
//   sfmlbench load FILE PAIRS TAG       sf::SoundBuffer::loadFromFile
//   sfmlbench stream N SECONDS FILE     process CPU while N looping sf::Music play
//   sfmlbench memory FILE WARMFILE      resident memory around one whole load

#include <AL/al.h>
#include <SFML/Audio.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchCommon.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sfmlbench load FILE PAIRS TAG\n"
               "       sfmlbench stream N SECONDS FILE\n"
               "       sfmlbench memory FILE WARMFILE\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "sfmlbench: %s\n", what);
  return 1;
}

// SFML closes its device when its last audio object goes; one kept for the
// whole run holds the device (and its current context) open, as in a game.
sf::SoundBuffer& Keeper() {
  static sf::SoundBuffer keeper;
  return keeper;
}

// Not inlined, so that callgrind counts it on its own.
[[gnu::noinline]] olmbench::Timing TimeSfmlLoad(const std::string& path, bool& ok) {
  const olmbench::Stopwatch watch;
  auto* buffer = new sf::SoundBuffer;
  ok = buffer->loadFromFile(path) && ok;
  const olmbench::Timing elapsed = watch.Stop();
  delete buffer;
  return elapsed;
}

int RunLoad(const std::string& file, int pairs, const std::string& tag) {
  olmbench::FreshMemoryForLargeBlocks();
  Keeper();
  olmbench::SleepSeconds(0.5);
  olmbench::PinThisThread();
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    TimeSfmlLoad(file, ok);
    olmbench::TimeLimitLoad(file, ok);
  }
  for (int i = 0; i < pairs && ok; ++i) {
    const olmbench::Timing sfml = TimeSfmlLoad(file, ok);
    const olmbench::Timing limit = olmbench::TimeLimitLoad(file, ok);
    std::printf("load %s sfml %.9f %.9f %.9f %.9f %ld %ld\n", tag.c_str(), sfml.Wall, limit.Wall, sfml.Cpu,
                limit.Cpu, sfml.Faults, limit.Faults);
  }
  return ok ? 0 : Fail("a load failed");
}

int RunStream(int count, double seconds, const std::string& file) {
  Keeper();
  olmbench::SleepSeconds(1.0);
  std::vector<std::unique_ptr<sf::Music>> music;
  for (int i = 0; i < count; ++i) {
    music.push_back(std::make_unique<sf::Music>());
    if (!music.back()->openFromFile(file)) return Fail("openFromFile failed");
    music.back()->setLoop(true);
    music.back()->play();
  }
  olmbench::SleepSeconds(0.5);
  std::vector<sf::Time> before;
  for (auto& m : music) before.push_back(m->getPlayingOffset());
  const double cpu0 = olmbench::ProcessCpuSeconds();
  const double wall0 = olmbench::WallSeconds();
  olmbench::SleepSeconds(seconds);
  const double cpu1 = olmbench::ProcessCpuSeconds();
  const double wall1 = olmbench::WallSeconds();
  std::vector<sf::Time> after;
  for (auto& m : music) after.push_back(m->getPlayingOffset());
  olmbench::SleepSeconds(0.1);
  int advancing = 0;
  for (size_t i = 0; i < music.size(); ++i) {
    const sf::Time probe = music[i]->getPlayingOffset();
    if (music[i]->getStatus() == sf::SoundSource::Playing && after[i] != before[i] && probe != after[i]) ++advancing;
  }
  std::printf("stream %d sfml %.6f %.6f %d 0\n", count, cpu1 - cpu0, wall1 - wall0, advancing);
  return 0;
}

int RunMemory(const std::string& file, const std::string& warmFile) {
  // The first load brings in the decoder's code and tables.
  if (!Keeper().loadFromFile(warmFile)) return Fail("warm-up load failed");
  olmbench::SleepSeconds(0.3);
  if (!olmbench::ResetPeakRss()) return Fail("cannot reset VmHWM");
  const long before = olmbench::StatusKb("VmRSS");
  sf::SoundBuffer buffer;
  if (!buffer.loadFromFile(file)) return Fail("load failed");
  const long after = olmbench::StatusKb("VmRSS");
  olmbench::SleepSeconds(0.5);
  const long steady = olmbench::StatusKb("VmRSS");
  const long peak = olmbench::StatusKb("VmHWM");
  std::printf("memory sfml %ld %ld %ld %ld %zu\n", before, peak, after, steady, olmbench::OggPcmBytes(file));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "load" && argc == 5) return RunLoad(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "stream" && argc == 5) return RunStream(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
  if (mode == "memory" && argc == 4) return RunMemory(argv[2], argv[3]);
  return Usage();
}
