#include "OLMFileSystem.h"

#include <sys/types.h>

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
  // Regular files only, opened without waiting: see OpenFile.
  Handle = olmplatform::OpenFile(known.empty() ? path : known.c_str(), "rb");
  return Handle != nullptr;
}

unsigned CFile::Read(void* buffer, unsigned size, unsigned count) {
  if (Handle == nullptr || buffer == nullptr || size == 0 || count == 0) return 0;
  return static_cast<unsigned>(std::fread(buffer, size, count, Handle));
}

bool CFile::Seek(unsigned offset, unsigned origin) {
  // Callers pass backward moves (from the end, or from here) as the
  // unsigned form of a negative offset.
  return Seek64(static_cast<int32_t>(offset), origin);
}

bool CFile::Seek64(long long offset, unsigned origin) {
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
  return ::fseeko(Handle, static_cast<off_t>(offset), whence) == 0;
}

unsigned CFile::Tell() {
  const long long position = Tell64();
  return position < 0 ? 0 : static_cast<unsigned>(position);
}

long long CFile::Tell64() {
  if (Handle == nullptr) return -1;
  return static_cast<long long>(::ftello(Handle));
}

void CFile::Close() {
  if (Handle == nullptr) return;
  std::fclose(Handle);
  Handle = nullptr;
}

}  // namespace olmfile
