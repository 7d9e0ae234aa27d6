#include "olmplatform/WideFormat.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

namespace olmplatform {

namespace {

// A result longer than this many characters is not formatted at all; the
// library's texts are a few hundred.
constexpr size_t kLongestResult = size_t{1} << 20;

bool IsOneOf(wchar_t c, const wchar_t* set) { return c != L'\0' && std::wcschr(set, c) != nullptr; }

// The format as the C library's wide printf takes it: %s and %c read wide
// (%ls, %lc), a conversion it does not know is shown as written, never
// guessed at, and a lone '%' at the end prints nothing.
std::wstring StandardFormat(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == L'%') {
      out += L"%%";
      continue;
    }
    const wchar_t* spec = p;
    while (IsOneOf(*p, L"-+ #0")) ++p;
    if (*p == L'*') {
      ++p;
    } else {
      while (*p >= L'0' && *p <= L'9') ++p;
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') ++p;
      }
    }
    const wchar_t* length = p;
    while (IsOneOf(*p, L"lzh")) ++p;
    const wchar_t conversion = *p;
    if (conversion == L'\0') {
      --p;
    } else if (conversion == L's' || conversion == L'c') {
      out += L'%';
      out.append(spec, length);
      out += L'l';
      out += conversion;
    } else if (IsOneOf(conversion, L"diuxXofFeEgGp")) {
      out += L'%';
      out.append(spec, p + 1);
    } else {
      out += L"%%";
      out += conversion;
    }
  }
  return out;
}

}  // namespace

size_t FormatWideV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = L'\0';
  if (format == nullptr) return 0;
  const std::wstring standard = StandardFormat(format);
  // vswprintf fails, rather than cuts, a result that does not fit, so it is
  // formatted whole and then cut.
  std::vector<wchar_t> whole(std::max<size_t>(capacity, 512));
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    const int written = std::vswprintf(whole.data(), whole.size(), standard.c_str(), copy);
    va_end(copy);
    if (written >= 0) return CopyWide(out, capacity, whole.data());
    if (whole.size() >= kLongestResult) return 0;
    whole.resize(whole.size() * 2);
  }
}

size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t written = FormatWideV(out, capacity, format, args);
  va_end(args);
  return written;
}

size_t CopyWide(wchar_t* out, size_t capacity, const wchar_t* text) {
  if (out == nullptr || capacity == 0) return 0;
  const std::wstring_view view = text != nullptr ? text : L"(null)";
  const size_t length = std::min(view.size(), capacity - 1);
  std::copy_n(view.data(), length, out);
  out[length] = L'\0';
  return length;
}

}  // namespace olmplatform
