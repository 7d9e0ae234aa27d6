#include "olmplatform/Clock.h"

#include <time.h>

namespace olmplatform {

TimeStamp Now() {
  timespec now{};
  // Never the wall clock: a correction of the time of day would end a fade
  // at once or hold it for the length of the step.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TimeStamp{static_cast<int64_t>(now.tv_sec), static_cast<unsigned short>(now.tv_nsec / 1000000)};
}

}  // namespace olmplatform
