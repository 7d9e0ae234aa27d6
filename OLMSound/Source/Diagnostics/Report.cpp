#include "Report.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "ErrorSound.h"
#include "ErrorSoundFormat.h"

namespace olmsound {

namespace {

std::recursive_mutex g_ReportLock;
std::wstring g_ALErrorText;

// Reads UTF-8 of at most three bytes a character, one unit each, ending early
// at a sequence cut by the terminator.
const wchar_t* ConvertALText(const char* text) {
  g_ALErrorText.clear();
  if (text == nullptr) return g_ALErrorText.c_str();
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned unit;
    if ((p[0] & 0xE0) == 0xE0) {
      if (p[1] == 0 || p[2] == 0) break;
      unit = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else if ((p[0] & 0xC0) == 0xC0) {
      if (p[1] == 0) break;
      unit = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else {
      unit = p[0] & 0x7Fu;
      p += 1;
    }
    if (unit != 0) g_ALErrorText += static_cast<wchar_t>(unit);
  }
  return g_ALErrorText.c_str();
}

void Emit(detail::Level level) {
  switch (level) {
    case detail::Level::Info:
      AddDebugSoundInfo();
      break;
    case detail::Level::Warning:
      AddDebugSoundWarning();
      break;
    case detail::Level::Error:
      AddDebugSoundError();
      break;
    case detail::Level::Trace:
      detail::AddDebugSoundTrace();
      break;
  }
}

}  // namespace

namespace detail {

const wchar_t* GetALErrorText(ALenum code) {
  std::lock_guard<std::recursive_mutex> lock(g_ReportLock);
  return ConvertALText(alGetString(code));
}

void Report(Level level, const wchar_t* file, int line, const wchar_t* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(g_ReportLock);
  va_list args;
  va_start(args, format);
  FormatErrorText(g_ErrorSound, format, args);
  va_end(args);
  ErrorSoundAddFileAndLine(file, line);
  Emit(level);
}

namespace {

void ReportALFailureArgs(ALenum code, const wchar_t* file, int line, const wchar_t* format, va_list args) {
  std::lock_guard<std::recursive_mutex> lock(g_ReportLock);
  ReportALError(code, file, line);
  FormatErrorText(g_ErrorSound, format, args);
  ErrorSoundAddFileAndLine(file, line);
  AddDebugSoundError();
}

}  // namespace

bool ReportALFailure(const wchar_t* file, int line, const wchar_t* format, ...) {
  const ALenum code = alGetError();
  if (code == AL_NO_ERROR) return false;
  va_list args;
  va_start(args, format);
  ReportALFailureArgs(code, file, line, format, args);
  va_end(args);
  return true;
}

void ReportALFailureCode(ALenum code, const wchar_t* file, int line, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  ReportALFailureArgs(code, file, line, format, args);
  va_end(args);
}

void ReportALError(ALenum code, const wchar_t* file, int line, const wchar_t* format) {
  std::lock_guard<std::recursive_mutex> lock(g_ReportLock);
  Report(Level::Error, file, line, format, GetALErrorText(code));
}

void ReportALCError(ALCdevice* device, ALCenum code, const wchar_t* file, int line) {
  std::lock_guard<std::recursive_mutex> lock(g_ReportLock);
  Report(Level::Error, file, line, L"%s", ConvertALText(alcGetString(device, code)));
}

}  // namespace detail
}  // namespace olmsound
