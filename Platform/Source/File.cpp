#include "olmplatform/File.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "olmplatform/WideString.h"

namespace olmplatform {

std::FILE* OpenFile(const wchar_t* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::FILE* file = std::fopen(ToUtf8(path).c_str(), mode);
  // Linux opens a folder for reading; a folder is never a file the library
  // can read, and the Windows runtime refuses it too.
  struct stat info {};
  if (file != nullptr && (::fstat(::fileno(file), &info) != 0 || S_ISDIR(info.st_mode))) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  return file;
}

void WriteText(std::FILE* file, const wchar_t* text) {
  if (file == nullptr) return;
  std::string bytes;
  for (char c : ToUtf8(text)) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file);
}

}  // namespace olmplatform
