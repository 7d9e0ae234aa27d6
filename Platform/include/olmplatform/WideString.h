#pragma once
// Wide texts are wchar_t: UTF-32 where it has 32 bits (Linux), UTF-16 with
// surrogate pairs where it has 16 (Windows). Names cross to the operating
// system as UTF-8.

#include <string>

#include "olmplatform/Export.h"

namespace olmplatform {

// Each sequence that is not UTF-8 (a stray continuation byte, a cut or
// overlong sequence, a surrogate, a value past U+10FFFF) becomes one U+FFFD,
// and so does a lone surrogate on the way to UTF-8.
OLMPLATFORM_API std::string ToUtf8(const wchar_t* text);
OLMPLATFORM_API std::wstring FromUtf8(const char* text);
// The same for each width of unit, whatever wchar_t's is here.
OLMPLATFORM_API std::string Utf8FromUtf16(const char16_t* text);
OLMPLATFORM_API std::string Utf8FromUtf32(const char32_t* text);
OLMPLATFORM_API std::u16string Utf16FromUtf8(const char* text);
OLMPLATFORM_API std::u32string Utf32FromUtf8(const char* text);
// Whether text is UTF-8 throughout: nothing in it would become U+FFFD.
OLMPLATFORM_API bool IsUtf8(const char* text);
// Whole-string comparison without regard to case: <0, 0, >0.
OLMPLATFORM_API int CompareNoCase(const wchar_t* a, const wchar_t* b);

}  // namespace olmplatform
