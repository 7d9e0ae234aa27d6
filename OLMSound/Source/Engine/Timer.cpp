#include "Timer.h"

#include "Clock.h"

namespace olmsound {

namespace {

struct SStamp {
  int64_t Seconds;
  unsigned short Milliseconds;
};

// Whole milliseconds, as the laps have always been measured.
SStamp Stamp() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(detail::Clock().Now().time_since_epoch()).count();
  return SStamp{static_cast<int64_t>(ms / 1000), static_cast<unsigned short>(ms % 1000)};
}

}  // namespace

CTimer::CTimer() { Restart(); }

void CTimer::Restart() {
  const SStamp now = Stamp();
  LastSeconds = now.Seconds;
  LastMilliseconds = now.Milliseconds;
}

double CTimer::Lap() {
  const SStamp now = Stamp();
  const double seconds = Since(now.Seconds, now.Milliseconds);
  LastSeconds = now.Seconds;
  LastMilliseconds = now.Milliseconds;
  return seconds;
}

double CTimer::Peek() const {
  const SStamp now = Stamp();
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
