#pragma once

namespace olmsound {

// The OpenAL listener: its gain is the master volume; it starts at the
// origin, looking along -z with +y up, and moves only when the game moves
// it. The system's source lock guards it.
class CListener {
 public:
  CListener();
  // Clamps to 0..1 and sends it as the listener's gain; 0 on an AL error.
  int SetVolume(float volume);
  float GetVolume() const { return Gain; }
  // Store and send one vector (six floats for the orientation); 0 on an AL
  // error (reported), the stored value then unchanged.
  int SetPosition(const float* xyz);
  int SetVelocity(const float* xyz);
  int SetOrientation(const float* atUp);
  void GetPosition(float* xyz) const;
  void GetVelocity(float* xyz) const;
  void GetOrientation(float* atUp) const;
  // True while position, velocity and orientation are those it starts with.
  bool AtStart() const;

 private:
  float Gain;
  float Position[3];
  float Velocity[3];
  float Orientation[6];
};

}  // namespace olmsound
