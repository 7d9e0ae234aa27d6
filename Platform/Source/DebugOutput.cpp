/*
 * Converts the text to UTF-8 and writes it straight to the standard error descriptor, looping
 * because one write may take only part of the bytes.
 */
#include "olmplatform/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "olmplatform/WideString.h"

namespace olmplatform {

void OutputDebugString(const wchar_t* text) {
  if (text == nullptr) return;
  const std::string bytes = ToUtf8(text);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Other errors drop the rest silently.
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace olmplatform
