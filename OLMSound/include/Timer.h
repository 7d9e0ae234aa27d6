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
  // What Lap would give now, without starting a new lap.
  double Peek() const;

 private:
  // Seconds from the last lap's start to the given time, never negative.
  double Since(int64_t seconds, unsigned short milliseconds) const;
  int64_t LastSeconds;
  unsigned short LastMilliseconds;
};

}  // namespace olmsound
