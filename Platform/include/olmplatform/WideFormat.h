#pragma once
// printf-style formatting of wide texts where %s takes a wide string, as the
// library's message formats expect: the C library's vswprintf, given the
// format with %s and %c made %ls and %lc (its own %s reads narrow text).
// Conversions: %s %c %d %i %u %x %X %o %f %F %e %E %g %G %p %%, with flags,
// width and precision; length modifiers l, ll, h, z are accepted for
// integers. The result is cut to fit the buffer and always terminated.

#include <cstdarg>
#include <cstddef>

#include "olmplatform/Export.h"

namespace olmplatform {

// Writes at most capacity - 1 characters and a terminator; returns the
// number of characters written (without the terminator).
OLMPLATFORM_API size_t FormatWideV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args);
OLMPLATFORM_API size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, ...);
// Copies text, cut to fit, always terminated. Returns the characters copied.
OLMPLATFORM_API size_t CopyWide(wchar_t* out, size_t capacity, const wchar_t* text);

}  // namespace olmplatform
