#pragma once
// Wall-clock time in seconds and milliseconds.

#include <cstdint>

#include "olmplatform/Export.h"

namespace olmplatform {

struct TimeStamp {
  int64_t Seconds;
  unsigned short Milliseconds;  // 0 to 999
};

OLMPLATFORM_API TimeStamp Now();

}  // namespace olmplatform
