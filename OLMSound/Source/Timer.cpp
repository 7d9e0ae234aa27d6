#include "Timer.h"

#include "olmplatform/Clock.h"

namespace olmsound {

CTimer::CTimer() { Restart(); }

void CTimer::Restart() {
  const olmplatform::TimeStamp now = olmplatform::Now();
  LastSeconds = now.Seconds;
  LastMilliseconds = now.Milliseconds;
}

double CTimer::Lap() {
  const olmplatform::TimeStamp now = olmplatform::Now();
  // The millisecond factor is the single-precision 0.001 widened to double,
  // so laps match the figures the fades were tuned with.
  const double seconds = static_cast<double>(now.Seconds - LastSeconds) +
                         static_cast<double>(static_cast<int>(now.Milliseconds) - static_cast<int>(LastMilliseconds)) *
                             static_cast<double>(0.001f);
  LastSeconds = now.Seconds;
  LastMilliseconds = now.Milliseconds;
  return seconds < 0.0 ? 0.0 : seconds;
}

}  // namespace olmsound
