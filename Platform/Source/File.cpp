#include "olmplatform/File.h"

#include <string>

#include "olmplatform/WideString.h"

namespace olmplatform {

std::FILE* OpenFile(const wchar_t* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(ToUtf8(path).c_str(), mode);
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
