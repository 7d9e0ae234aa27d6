#include "Report.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "ErrorSound.h"
#include "ErrorSoundFormat.h"

namespace olmsound {

namespace {

std::mutex g_ReportLock;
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

// The three steps of one report; the report lock is held.
void ReportHeld(detail::Level level, const wchar_t* file, int line, const wchar_t* format, va_list args) {
  detail::FormatErrorText(g_ErrorSound, format, args);
  ErrorSoundAddFileAndLine(file, line);
  detail::WriteErrorRecordEntry(level);
}

void ReportTextHeld(const wchar_t* file, int line, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  ReportHeld(detail::Level::Error, file, line, format, args);
  va_end(args);
}

void ReportALFailureArgs(ALenum code, const wchar_t* file, int line, const wchar_t* format, va_list args) {
  std::lock_guard<std::mutex> lock(g_ReportLock);
  ReportTextHeld(file, line, L"%s", ConvertALText(alGetString(code)));
  ReportHeld(detail::Level::Error, file, line, format, args);
}

}  // namespace

namespace detail {

std::mutex& ReportLock() { return g_ReportLock; }

const wchar_t* GetALErrorText(ALenum code) {
  std::lock_guard<std::mutex> lock(g_ReportLock);
  return ConvertALText(alGetString(code));
}

void Report(Level level, const wchar_t* file, int line, const wchar_t* format, ...) {
  std::lock_guard<std::mutex> lock(g_ReportLock);
  va_list args;
  va_start(args, format);
  ReportHeld(level, file, line, format, args);
  va_end(args);
}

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
  std::lock_guard<std::mutex> lock(g_ReportLock);
  ReportTextHeld(file, line, format, ConvertALText(alGetString(code)));
}

void ReportALCError(ALCdevice* device, ALCenum code, const wchar_t* file, int line) {
  std::lock_guard<std::mutex> lock(g_ReportLock);
  ReportTextHeld(file, line, L"%s", ConvertALText(alcGetString(device, code)));
}

}  // namespace detail
}  // namespace olmsound
