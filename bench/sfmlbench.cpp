// sfmlbench: SFML 2.5's audio module on its own, in a process of its own:
// the cost of its streams and the memory of its whole load. Its whole-file
// load time is measured beside the other loaders in peerbench.
//
//   sfmlbench stream N SECONDS FILE     process CPU while N looping sf::Music play
//   sfmlbench memory FILE WARMFILE      resident memory around one whole load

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
               "usage: sfmlbench stream N SECONDS FILE\n"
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

int RunStream(int count, double seconds, const std::string& file) {
  Keeper();
  olmbench::SleepSeconds(1.0);
  std::vector<std::unique_ptr<sf::Music>> music;
  for (int i = 0; i < count; ++i) {
    music.push_back(std::make_unique<sf::Music>());
    if (!music.back()->openFromFile(file)) return Fail("openFromFile failed");
    music.back()->setLoop(true);
    music.back()->play();
    // A source the device could not give leaves the music stopped.
    if (music.back()->getStatus() != sf::SoundSource::Playing) {
      std::printf("stream-unstarted %d sfml %d\n", count, i);
      return 0;
    }
  }
  olmbench::SleepSeconds(0.5);
  const olmbench::StreamWindow window = olmbench::WatchStreams(music.size(), seconds, [&](size_t i) {
    return olmbench::StreamSample{music[i]->getStatus() == sf::SoundSource::Playing,
                                  music[i]->getPlayingOffset().asMicroseconds()};
  });
  std::printf("stream %d sfml %.6f %.6f %d 0\n", count, window.Cpu, window.Wall, window.Advancing);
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
  if (mode == "stream" && argc == 5) return RunStream(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
  if (mode == "memory" && argc == 4) return RunMemory(argv[2], argv[3]);
  return Usage();
}
