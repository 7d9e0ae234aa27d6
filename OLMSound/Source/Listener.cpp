/*
 * Keeps the OpenAL listener's values in fields and sends them to the current context, so a context
 * must be current before a CListener is constructed.
 */
#include "Listener.h"

#include <AL/al.h>

#include <algorithm>

#include "Report.h"

namespace olmsound {

CListener::CListener()
    : Gain(1.0f), Position{0.0f, 0.0f, 0.0f}, Velocity{0.0f, 0.0f, 0.0f}, Orientation{0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f} {
  // Each read of the error state leaves it clear for the next call.
  alGetError();
  alListenerf(AL_GAIN, Gain);
  OLM_AL_FAILED(L"Set listeren volume.");
  alListenerfv(AL_POSITION, Position);
  OLM_AL_FAILED(L"Set listeren position.");
  alListenerfv(AL_VELOCITY, Velocity);
  OLM_AL_FAILED(L"Set listeren velocity.");
  alListenerfv(AL_ORIENTATION, Orientation);
  OLM_AL_FAILED(L"Set listeren orientation.");
}

int CListener::SetVolume(float volume) {
  // A volume of 1.5 is stored as 1.0 and -0.2 as 0.0; the stored value stays even when the call
  // below fails, and GetVolume then returns it.
  Gain = std::clamp(volume, 0.0f, 1.0f);
  return OLM_GUARDED(alListenerf(AL_GAIN, Gain), L"Set listeren volume.") ? 0 : 1;
}

void CListener::GetPosition(float* xyz) const {
  if (xyz != nullptr) std::copy(Position, Position + 3, xyz);
}

void CListener::GetVelocity(float* xyz) const {
  if (xyz != nullptr) std::copy(Velocity, Velocity + 3, xyz);
}

}  // namespace olmsound
