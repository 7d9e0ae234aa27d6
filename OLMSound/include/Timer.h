#pragma once

#include <cstdint>

namespace olmsound {

// Lap timer over a clock that never steps, at millisecond resolution.
// Internal: sounds hold one by value to measure the time between two fade
// steps.
class CTimer {
 public:
  CTimer();
  void Restart();
  // Seconds since the last Restart or Lap, never negative.
  double Lap();

 private:
  int64_t LastSeconds;
  unsigned short LastMilliseconds;
};

}  // namespace olmsound
