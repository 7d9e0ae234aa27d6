#pragma once
// Files opened by wide names (their UTF-8 form), shared with other readers
// and writers as Linux files always are.

#include <cstddef>
#include <cstdio>
#include <string>

#include "olmplatform/Export.h"

namespace olmplatform {

// mode as for fopen ("r", "w" or "a", with "b" and "+"); nullptr when the
// file does not open or is not a regular file (a folder, FIFO, device or
// socket). Never waits on what path names: a FIFO without a writer fails at
// once. Any thread.
OLMPLATFORM_API std::FILE* OpenFile(const wchar_t* path, const char* mode);
// Writes text as UTF-8 in text mode: each line feed becomes CR LF.
OLMPLATFORM_API void WriteText(std::FILE* file, const wchar_t* text);

// A file in memory only, holding a copy of some bytes, with a path that
// OpenFile and readers that take only a name open like any other file: so
// bytes in memory can be read exactly as a file of them is. Gone with the
// object. Any thread.
class OLMPLATFORM_API CMemoryFile {
 public:
  CMemoryFile(const void* data, size_t bytes);
  ~CMemoryFile();
  CMemoryFile(const CMemoryFile&) = delete;
  CMemoryFile& operator=(const CMemoryFile&) = delete;

  // Empty when the file could not be made (no memory).
  const std::wstring& Path() const { return Name; }

 private:
  int Descriptor = -1;
  std::wstring Name;
};

}  // namespace olmplatform
