#pragma once
// SDL_mixer opened at a file's own rate and channel count, so that
// Mix_LoadWAV keeps the decoded samples as they are: converting them to
// another device format (resampling a 22.05 kHz file, up-mixing a mono one)
// would be work the other loaders do not do.

#include <SDL.h>
#include <SDL_mixer.h>

#include <string>

#include "BenchCommon.h"

namespace olmbench {

inline bool OpenMixerFor(const std::string& file) {
  int rate = 0;
  int channels = 0;
  if (!SoundFormat(file, rate, channels)) return false;
  if (SDL_Init(SDL_INIT_AUDIO) != 0) return false;
  Mix_Init(MIX_INIT_OGG);
  // No changes allowed: SDL converts for the device behind the mixer, and
  // the mixer's format is exactly the file's.
  if (Mix_OpenAudioDevice(rate, AUDIO_S16SYS, channels, 1024, nullptr, 0) != 0) return false;
  int openRate = 0;
  Uint16 openFormat = 0;
  int openChannels = 0;
  return Mix_QuerySpec(&openRate, &openFormat, &openChannels) != 0 && openRate == rate && openChannels == channels &&
         openFormat == AUDIO_S16SYS;
}

inline void CloseMixer() {
  Mix_CloseAudio();
  Mix_Quit();
  SDL_Quit();
}

}  // namespace olmbench
