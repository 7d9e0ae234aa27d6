#pragma once
// Bytes the process uses: the sizes of its loaded modules (file-backed
// executable mappings) plus the bytes in use in the malloc heap. Wraps at 32
// bits.

#include <cstdint>

#include "olmplatform/Export.h"

namespace olmplatform {

OLMPLATFORM_API uint32_t GetMemoryUsage();

}  // namespace olmplatform
