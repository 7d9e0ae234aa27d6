#pragma once
// Time in seconds and milliseconds since a fixed moment (the machine's
// start), which steps of the time of day do not move.

#include <cstdint>

#include "olmplatform/Export.h"

namespace olmplatform {

struct TimeStamp {
  int64_t Seconds;
  unsigned short Milliseconds;  // 0 to 999
};

OLMPLATFORM_API TimeStamp Now();

}  // namespace olmplatform
