#include "olmplatform/Paths.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "olmplatform/WideFormat.h"
#include "olmplatform/WideString.h"

namespace olmplatform {

bool GetCurrentDirectory(wchar_t* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = L'\0';
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return false;
  // The system's bytes are UTF-8, whatever the locale says.
  const std::wstring wide = FromUtf8(current.c_str());
  if (wide.size() + 1 > capacity) return false;
  CopyWide(out, capacity, wide.c_str());
  return true;
}

bool IsPathSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::string ToSystemPath(const wchar_t* path) {
  std::string bytes = ToUtf8(path);
  std::replace(bytes.begin(), bytes.end(), '\\', '/');
  return bytes;
}

void SplitExtension(const wchar_t* path, wchar_t* ext, size_t capacity) {
  // Both separators count, so std::filesystem's own rule (a name that only
  // begins with a dot has none) is not the one here.
  const std::wstring_view view = path != nullptr ? path : L"";
  const size_t dot = view.find_last_of(L'.');
  const size_t separator = view.find_last_of(L"/\\");
  const bool found = dot != std::wstring_view::npos && (separator == std::wstring_view::npos || dot > separator);
  CopyWide(ext, capacity, found ? path + dot : L"");
}

}  // namespace olmplatform
