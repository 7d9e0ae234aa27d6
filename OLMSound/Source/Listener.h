#pragma once

namespace olmsound {

// The OpenAL listener: its gain is the master volume; it stands at the
// origin, looking along -z with +y up, and never moves.
class CListener {
 public:
  CListener();
  // Clamps to 0..1 and sends it as the listener's gain; 0 on an AL error.
  int SetVolume(float volume);
  float GetVolume() const { return Gain; }
  void GetPosition(float* xyz) const;
  void GetVelocity(float* xyz) const;

 private:
  float Gain;
  float Position[3];
  float Velocity[3];
  float Orientation[6];
};

}  // namespace olmsound
