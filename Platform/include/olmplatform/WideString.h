#pragma once
// Wide texts are wchar_t (32 bits on Linux); names cross to the operating
// system as UTF-8.

#include <string>

#include "olmplatform/Export.h"

namespace olmplatform {

OLMPLATFORM_API std::string ToUtf8(const wchar_t* text);
// Bytes that are not valid UTF-8 become U+FFFD.
OLMPLATFORM_API std::wstring FromUtf8(const char* text);
// Whole-string comparison without regard to case: <0, 0, >0.
OLMPLATFORM_API int CompareNoCase(const wchar_t* a, const wchar_t* b);

}  // namespace olmplatform
