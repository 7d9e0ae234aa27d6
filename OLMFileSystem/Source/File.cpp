#include "OLMFileSystem.h"

#include <sys/stat.h>

#include <cstdint>

#include "olmplatform/File.h"

namespace olmfile {

CFile::~CFile() { Close(); }

bool CFile::OpenFS(const wchar_t* path, int /*flags*/, const wchar_t* /*archive*/, int /*mode*/,
                   unsigned long /*share*/) {
  Close();
  if (path == nullptr || *path == L'\0') return false;
  // The file system's own file wins over a same-named file on the plain path.
  const std::wstring known = FileSystem != nullptr ? FileSystem->Resolve(path) : std::wstring();
  Handle = olmplatform::OpenFile(known.empty() ? path : known.c_str(), "rb");
  if (Handle == nullptr) return false;
  // fopen accepts a directory for reading; only its reads would fail, later.
  struct stat info {};
  if (::fstat(::fileno(Handle), &info) != 0 || S_ISDIR(info.st_mode)) {
    Close();
    return false;
  }
  return true;
}

unsigned CFile::Read(void* buffer, unsigned size, unsigned count) {
  if (Handle == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  return static_cast<unsigned>(std::fread(buffer, size, count, Handle));
}

bool CFile::Seek(unsigned offset, unsigned origin) {
  if (Handle == nullptr) return false;
  int whence;
  switch (origin) {
    case 0:
      whence = SEEK_SET;
      break;
    case 1:
      whence = SEEK_CUR;
      break;
    case 2:
      whence = SEEK_END;
      break;
    default:
      return false;
  }
  // Callers pass backward moves (from the end, or from here) as the
  // unsigned form of a negative offset.
  const long signedOffset = static_cast<int32_t>(offset);
  return std::fseek(Handle, signedOffset, whence) == 0;
}

unsigned CFile::Tell() {
  if (Handle == nullptr) return 0;
  const long position = std::ftell(Handle);
  return position < 0 ? 0 : static_cast<unsigned>(position);
}

void CFile::Close() {
  if (Handle == nullptr) return;
  std::fclose(Handle);
  Handle = nullptr;
}

}  // namespace olmfile
