// sdlbench: the memory of SDL_mixer 2's whole load (Mix_LoadWAV), in a
// process of its own, the mixer opened at the file's own rate and channels.
// Its whole-file load time is measured beside the other loaders in
// peerbench.
//
//   sdlbench memory FILE WARMFILE

#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchCommon.h"
#include "SdlMixer.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: sdlbench memory FILE WARMFILE\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "sdlbench: %s (%s)\n", what, Mix_GetError());
  return 1;
}

int RunMemory(const std::string& file, const std::string& warmFile) {
  if (!olmbench::OpenMixerFor(file)) return Fail("cannot open the mixer at the file's rate and channels");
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
  olmbench::CloseMixer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "memory") return RunMemory(argv[2], argv[3]);
  return Usage();
}
