/*
 * Keeps its own copy of the listener's state beside OpenAL's, so that reading it back makes no
 * OpenAL call. The vector setters send first and store only what OpenAL took, while the volume is
 * stored before it is sent. The constructor already calls OpenAL, so its values reach the listener
 * only with a context current.
 */
#include "Listener.h"

#include <AL/al.h>

#include <algorithm>

#include "Report.h"

namespace olmsound {

namespace {

constexpr float kStartPosition[3] = {0.0f, 0.0f, 0.0f};
constexpr float kStartOrientation[6] = {0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f};

}  // namespace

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
  // Stored whether or not the call below succeeds: 1.5 is kept and sent as 1.0, and stays the
  // stored volume after an error.
  Gain = std::clamp(volume, 0.0f, 1.0f);
  return OLM_GUARDED(alListenerf(AL_GAIN, Gain), L"Set listeren volume.") ? 0 : 1;
}

int CListener::SetPosition(const float* xyz) {
  if (OLM_GUARDED(alListenerfv(AL_POSITION, xyz), L"Set listeren position.")) return 0;
  std::copy(xyz, xyz + 3, Position);
  return 1;
}

int CListener::SetVelocity(const float* xyz) {
  if (OLM_GUARDED(alListenerfv(AL_VELOCITY, xyz), L"Set listeren velocity.")) return 0;
  std::copy(xyz, xyz + 3, Velocity);
  return 1;
}

int CListener::SetOrientation(const float* atUp) {
  if (OLM_GUARDED(alListenerfv(AL_ORIENTATION, atUp), L"Set listeren orientation.")) return 0;
  std::copy(atUp, atUp + 6, Orientation);
  return 1;
}

void CListener::GetPosition(float* xyz) const {
  if (xyz != nullptr) std::copy(Position, Position + 3, xyz);
}

void CListener::GetVelocity(float* xyz) const {
  if (xyz != nullptr) std::copy(Velocity, Velocity + 3, xyz);
}

void CListener::GetOrientation(float* atUp) const {
  if (atUp != nullptr) std::copy(Orientation, Orientation + 6, atUp);
}

bool CListener::AtStart() const {
  // Compares exactly, so a listener moved away and set back to the same floats counts as at its
  // start again. The zero vector serves for the velocity too, and the gain plays no part.
  return std::equal(Position, Position + 3, kStartPosition) && std::equal(Velocity, Velocity + 3, kStartPosition) &&
         std::equal(Orientation, Orientation + 6, kStartOrientation);
}

}  // namespace olmsound
