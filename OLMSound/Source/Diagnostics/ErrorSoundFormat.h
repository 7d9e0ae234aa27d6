#pragma once

#include <cstdarg>

#include "ErrorSound.h"

namespace olmsound::detail {

// Formats into the record's Text, cut to fit.
void FormatErrorText(CErrorSound& record, const wchar_t* format, va_list args);

}  // namespace olmsound::detail
