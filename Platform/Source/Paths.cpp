/*
 * Gets the working directory as wide text and picks paths apart, treating both slash kinds as
 * separators.
 */
#include "olmplatform/Paths.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

namespace olmplatform {

bool GetCurrentDirectory(wchar_t* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = L'\0';
  std::vector<char> buffer(4096);
  // ERANGE means the buffer was too small, so it doubles from 4096 until the path fits.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  const std::wstring wide = FromUtf8(buffer.data());
  // A path that does not fit is refused, not cut, and out stays empty.
  if (wide.size() + 1 > capacity) return false;
  CopyWide(out, capacity, wide.c_str());
  return true;
}

bool IsPathSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::string ToSystemPath(const wchar_t* path) {
  std::string bytes = ToUtf8(path);
  for (char& c : bytes) {
    if (c == '\\') c = '/';
  }
  return bytes;
}

void SplitExtension(const wchar_t* path, wchar_t* ext, size_t capacity) {
  const wchar_t* dot = nullptr;
  for (const wchar_t* p = path; p != nullptr && *p != L'\0'; ++p) {
    if (IsPathSeparator(*p)) {
      // A dot in a folder name does not count: a.b/c gives an empty extension, a.tar.gz gives .gz.
      dot = nullptr;
    } else if (*p == L'.') {
      dot = p;
    }
  }
  CopyWide(ext, capacity, dot != nullptr ? dot : L"");
}

}  // namespace olmplatform
