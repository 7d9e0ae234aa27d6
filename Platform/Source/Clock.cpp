/*
 * Reads the adjustable real-time clock, so later calls can give earlier times; nanoseconds are
 * cut, not rounded.
 */
#include "olmplatform/Clock.h"

#include <time.h>

namespace olmplatform {

TimeStamp Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return TimeStamp{static_cast<int64_t>(now.tv_sec), static_cast<unsigned short>(now.tv_nsec / 1000000)};
}

}  // namespace olmplatform
