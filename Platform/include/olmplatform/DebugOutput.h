#pragma once
// Debugger output: each text goes to standard error as UTF-8, unbuffered and
// unchanged, where Linux libraries put their diagnostics.

#include "olmplatform/Export.h"

namespace olmplatform {

OLMPLATFORM_API void OutputDebugString(const wchar_t* text);

}  // namespace olmplatform
