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
  const double seconds = Since(now.Seconds, now.Milliseconds);
  LastSeconds = now.Seconds;
  LastMilliseconds = now.Milliseconds;
  return seconds;
}

double CTimer::Peek() const {
  const olmplatform::TimeStamp now = olmplatform::Now();
  return Since(now.Seconds, now.Milliseconds);
}

double CTimer::Since(int64_t seconds, unsigned short milliseconds) const {
  // The millisecond factor is the single-precision 0.001 widened to double,
  // so laps match the figures the fades were tuned with.
  const double since = static_cast<double>(seconds - LastSeconds) +
                       static_cast<double>(static_cast<int>(milliseconds) - static_cast<int>(LastMilliseconds)) *
                           static_cast<double>(0.001f);
  return since < 0.0 ? 0.0 : since;
}

}  // namespace olmsound
