#pragma once
// Fault switches for tests: the real system never refuses to make a mutex or
// a thread, so tests that need those failure paths arm a switch here. Each
// armed switch fails the next matching call once, then disarms itself.

#include "olmplatform/Export.h"

namespace olmplatform {

enum class Fault { CreateMutex, CreateThread, Count };

OLMPLATFORM_API void ArmFault(Fault fault, int skipCalls = 0);
OLMPLATFORM_API void DisarmAllFaults();
// Consumed by the stand-ins: true when this call is to fail.
OLMPLATFORM_API bool TakeFault(Fault fault);

// The process's real memory figure cannot be steered, so tests of what is
// logged for a given figure set it here; a negative value restores the real one.
OLMPLATFORM_API void OverrideMemoryUsage(long long bytes);
OLMPLATFORM_API long long MemoryUsageOverride();

}  // namespace olmplatform
