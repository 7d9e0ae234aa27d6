#pragma once
// Bytes the process uses: the sizes of its loaded modules (file-backed
// executable mappings) plus the bytes in use in the malloc heap, in 64 bits
// so that a game past 4 GB reads its real figure.

#include <cstddef>
#include <cstdint>

#include "olmplatform/Export.h"

namespace olmplatform {

OLMPLATFORM_API uint64_t GetMemoryUsage();

// Zeroed memory straight from the system, returned to it by FreePages, for
// large short-lived blocks that should not stay behind in the heap; nullptr
// when the system refuses.
OLMPLATFORM_API void* AllocatePages(size_t bytes);
OLMPLATFORM_API void FreePages(void* pages, size_t bytes);

}  // namespace olmplatform
