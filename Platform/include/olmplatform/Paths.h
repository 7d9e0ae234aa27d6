#pragma once
// Path rules of the Linux build: folders join with '/', a path that begins
// with '/' is absolute. A '\\' separates folders too, as on Windows, so
// names written for the Windows build find their files.

#include <cstddef>
#include <string>

#include "olmplatform/Export.h"

namespace olmplatform {

constexpr size_t kMaxPath = 260;  // characters, terminator included
constexpr wchar_t kPathSeparator = L'/';

// The current directory; false (and out empty) when it does not fit.
OLMPLATFORM_API bool GetCurrentDirectory(wchar_t* out, size_t capacity);
// '/' or '\\'.
OLMPLATFORM_API bool IsPathSeparator(wchar_t c);
// path as the system takes it: UTF-8, every separator a '/'.
OLMPLATFORM_API std::string ToSystemPath(const wchar_t* path);
// Writes the extension of path's last component, dot included ("" if none).
OLMPLATFORM_API void SplitExtension(const wchar_t* path, wchar_t* ext, size_t capacity);

}  // namespace olmplatform
