// sdlbench: SDL_mixer 2's Mix_LoadWAV beside the raw OpenAL and
// libvorbisfile limit measured in the same process. SDL_mixer decodes the
// file and converts it to the format of the device it opened (16-bit stereo
// at 44.1 kHz here), so a mono 22.05 kHz file costs it a conversion too.
//
//   sdlbench load FILE PAIRS TAG
//   sdlbench memory FILE WARMFILE

#include <AL/al.h>
#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchCommon.h"
#include "RawRing.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sdlbench load FILE PAIRS TAG\n"
               "       sdlbench memory FILE WARMFILE\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "sdlbench: %s (%s)\n", what, Mix_GetError());
  return 1;
}

bool OpenMixer() {
  if (SDL_Init(SDL_INIT_AUDIO) != 0) return false;
  Mix_Init(MIX_INIT_OGG);
  return Mix_OpenAudio(44100, MIX_DEFAULT_FORMAT, 2, 1024) == 0;
}

void CloseMixer() {
  Mix_CloseAudio();
  Mix_Quit();
  SDL_Quit();
}

// Not inlined, so that callgrind counts it on its own.
[[gnu::noinline]] olmbench::Timing TimeSdlLoad(const std::string& path, bool& ok) {
  const olmbench::Stopwatch watch;
  Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
  const olmbench::Timing elapsed = watch.Stop();
  ok = chunk != nullptr && ok;
  Mix_FreeChunk(chunk);
  return elapsed;
}

int RunLoad(const std::string& file, int pairs, const std::string& tag) {
  olmbench::FreshMemoryForLargeBlocks();
  if (!OpenMixer()) return Fail("cannot open the mixer");
  int status = 0;
  {
    // The limit needs an OpenAL context; SDL_mixer plays through SDL.
    olmbench::AlDevice device;
    if (!device.Ok()) return Fail("no Generic Software device");
    olmbench::SleepSeconds(0.5);
    olmbench::PinThisThread();
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
      TimeSdlLoad(file, ok);
      olmbench::TimeLimitLoad(file, ok);
    }
    for (int i = 0; i < pairs && ok; ++i) {
      const olmbench::Timing sdl = TimeSdlLoad(file, ok);
      const olmbench::Timing limit = olmbench::TimeLimitLoad(file, ok);
      std::printf("load %s sdl %.9f %.9f %.9f %.9f %ld %ld\n", tag.c_str(), sdl.Wall, limit.Wall, sdl.Cpu,
                limit.Cpu, sdl.Faults, limit.Faults);
    }
    if (!ok) status = Fail("a load failed");
  }
  CloseMixer();
  return status;
}

int RunMemory(const std::string& file, const std::string& warmFile) {
  if (!OpenMixer()) return Fail("cannot open the mixer");
  // The first load brings in the decoder's code and tables.
  Mix_FreeChunk(Mix_LoadWAV(warmFile.c_str()));
  olmbench::SleepSeconds(0.3);
  if (!olmbench::ResetPeakRss()) return Fail("cannot reset VmHWM");
  const long before = olmbench::StatusKb("VmRSS");
  Mix_Chunk* chunk = Mix_LoadWAV(file.c_str());
  if (chunk == nullptr) return Fail("load failed");
  const long after = olmbench::StatusKb("VmRSS");
  olmbench::SleepSeconds(0.5);
  const long steady = olmbench::StatusKb("VmRSS");
  const long peak = olmbench::StatusKb("VmHWM");
  std::printf("memory sdl %ld %ld %ld %ld %zu\n", before, peak, after, steady, olmbench::OggPcmBytes(file));
  Mix_FreeChunk(chunk);
  CloseMixer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "load" && argc == 5) return RunLoad(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "memory" && argc == 4) return RunMemory(argv[2], argv[3]);
  return Usage();
}
