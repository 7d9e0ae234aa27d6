// peerbench: the whole-file load of OLMSound, SFML 2.5 and SDL_mixer 2 and
// the limit (a plain ov_read loop and one alBufferData), all in one process
// on one pinned processor, taking turns load by load, the first of each turn
// rotating. Every loader's free is on its clock: the sound's Release, the
// sf::SoundBuffer's destruction, Mix_FreeChunk, the limit's free and
// alDeleteBuffers.
//
//   peerbench load FILE PAIRS TAG
//
// Two OpenAL users share the process. OLMSound makes its context current
// for the whole process and its update thread relies on that; SFML makes its
// own current when its device opens. So SFML opens first and the library
// after it, and SFML's loads run with SFML's context current on the loading
// thread alone (ALC_EXT_thread_local_context), its buffers landing on its
// own device. The limit's buffers land on
// OLMSound's device, a "Generic Software" device as the library opens it.
// SDL_mixer plays through SDL, opened at the file's own rate and channels.

#include <AL/al.h>
#include <AL/alc.h>
#include <SFML/Audio.hpp>
#include <SDL_mixer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchCommon.h"
#include "BenchSystem.h"
#include "SdlMixer.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: peerbench load FILE PAIRS TAG\n");
  return 2;
}

int Fail(const char* what) {
  std::fprintf(stderr, "peerbench: %s\n", what);
  return 1;
}

// Not inlined, so that callgrind counts them on their own.
[[gnu::noinline]] olmbench::Timing TimeSfmlLoad(const std::string& path, bool& ok) {
  const olmbench::Stopwatch watch;
  auto* buffer = new sf::SoundBuffer;
  const bool loaded = buffer->loadFromFile(path);
  delete buffer;
  const olmbench::Timing elapsed = watch.Stop();
  ok = loaded && ok;
  return elapsed;
}

[[gnu::noinline]] olmbench::Timing TimeSdlLoad(const std::string& path, bool& ok) {
  const olmbench::Stopwatch watch;
  Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
  const bool loaded = chunk != nullptr;
  Mix_FreeChunk(chunk);
  const olmbench::Timing elapsed = watch.Stop();
  ok = loaded && ok;
  return elapsed;
}

enum Loader { kOlm, kSfml, kSdl, kLimit, kLoaders };

// The loaders' turns, with every device open and SFML's context made
// current on this thread for SFML's loads alone.
bool LoadInTurns(olmbench::BenchSystem& system, ALCcontext* sfmlContext, const std::string& file, int pairs,
                 const std::string& tag) {
  const std::wstring path = olmbench::Wide(file);
  bool ok = true;
  const auto load = [&](int loader) {
    switch (loader) {
      case kOlm:
        return olmbench::TimeLibraryLoad(system, path, ok);
      case kSfml: {
        ok = olmbench::UseContextOnThisThread(sfmlContext) && ok;
        const olmbench::Timing timing = TimeSfmlLoad(file, ok);
        ok = olmbench::UseContextOnThisThread(nullptr) && ok;
        return timing;
      }
      case kSdl:
        return TimeSdlLoad(file, ok);
      default:
        return olmbench::TimeLimitLoad(file, ok);
    }
  };
  for (int i = 0; i < 2; ++i) {
    for (int loader = 0; loader < kLoaders; ++loader) load(loader);
  }
  olmbench::Timing times[kLoaders];
  const char* const names[] = {"olm", "sfml", "sdl"};
  for (int turn = 0; turn < pairs && ok; ++turn) {
    for (int k = 0; k < kLoaders; ++k) {
      const int loader = (k + turn) % kLoaders;
      times[loader] = load(loader);
    }
    const olmbench::Timing& limit = times[kLimit];
    for (int loader = kOlm; loader < kLimit; ++loader) {
      const olmbench::Timing& t = times[loader];
      std::printf("load %s %s %.9f %.9f %.9f %.9f %ld %ld\n", tag.c_str(), names[loader], t.Wall, limit.Wall, t.Cpu,
                  limit.Cpu, t.Faults, limit.Faults);
    }
  }
  return ok;
}

int RunLoad(const std::string& file, int pairs, const std::string& tag) {
  olmbench::FreshMemoryForLargeBlocks();
  // SFML opens its device with its first audio object; this one keeps it
  // open through the run, as a game's would. The library starts after it,
  // so the process's current context is the library's.
  sf::SoundBuffer keeper;
  ALCcontext* const sfmlContext = alcGetCurrentContext();
  bool ok = false;
  {
    olmbench::BenchSystem system;
    if (system.Init(2) != 1) return Fail("Init failed");
    if (sfmlContext == nullptr || alcGetCurrentContext() == sfmlContext) return Fail("SFML opened no context of its own");
    if (!olmbench::OpenMixerFor(file)) return Fail("cannot open SDL_mixer at the file's rate and channels");
    olmbench::SleepSeconds(0.5);
    olmbench::PinThisThread();
    ok = LoadInTurns(system, sfmlContext, file, pairs, tag);
    olmbench::CloseMixer();
  }
  // SFML's last object closes its device in its own context.
  olmbench::UseContextOnThisThread(sfmlContext);
  return ok ? 0 : Fail("a load or a context switch failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "load") return RunLoad(argv[2], std::atoi(argv[3]), argv[4]);
  return Usage();
}
