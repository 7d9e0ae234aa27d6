#pragma once
// Path rules of the Linux build: folders join with '/', a path that begins
// with '/' is absolute.

#include <cstddef>

#include "olmplatform/Export.h"

namespace olmplatform {

constexpr size_t kMaxPath = 260;  // characters, terminator included
constexpr wchar_t kPathSeparator = L'/';

// The current directory; false (and out empty) when it does not fit.
OLMPLATFORM_API bool GetCurrentDirectory(wchar_t* out, size_t capacity);
OLMPLATFORM_API bool IsPathSeparator(wchar_t c);
// Writes the extension of path's last component, dot included ("" if none).
OLMPLATFORM_API void SplitExtension(const wchar_t* path, wchar_t* ext, size_t capacity);

}  // namespace olmplatform
