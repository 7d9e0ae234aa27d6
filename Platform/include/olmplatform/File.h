#pragma once
// Files opened by wide names (their UTF-8 form), shared with other readers
// and writers as Linux files always are.

#include <cstdio>

#include "olmplatform/Export.h"

namespace olmplatform {

// mode as for fopen ("r", "w" or "a", with "b" and "+"); nullptr when the
// file does not open or is not a regular file (a folder, FIFO, device or
// socket). Never waits on what path names: a FIFO without a writer fails at
// once. Any thread.
OLMPLATFORM_API std::FILE* OpenFile(const wchar_t* path, const char* mode);
// Writes text as UTF-8 in text mode: each line feed becomes CR LF.
OLMPLATFORM_API void WriteText(std::FILE* file, const wchar_t* text);

}  // namespace olmplatform
