/*
 * Turns messages and OpenAL error codes into log entries by way of the shared error record. The
 * functions in detail that report take the report lock, directly or through ReportALFailureArgs,
 * and the Held helpers rely on it. ReportHeld then fills the record and has it written before the
 * next report can overwrite it.
 */
#include "Report.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "ErrorSound.h"
#include "ErrorSoundFormat.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

std::mutex g_ReportLock;
// Guarded by the report lock. ConvertALText returns a pointer into it, good only until its next
// call, so the text is formatted into the record at once.
std::wstring g_ALErrorText;

// Reads OpenAL's UTF-8 text; a last sequence cut by the terminator ends the
// text early rather than leaving a replacement character.
const wchar_t* ConvertALText(const char* text) {
  g_ALErrorText.clear();
  if (text == nullptr) return g_ALErrorText.c_str();
  std::string bytes(text);
  // Ends one past the last lead byte, stepping back over at most three continuation bytes. For a
  // text ending in E2 82, the lead E2 calls for 3 bytes and 2 are there, so both are dropped.
  size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 3 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(bytes[lead - 1]);
    const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (bytes.size() - (lead - 1) < length) bytes.resize(lead - 1);
  }
  g_ALErrorText = olmplatform::FromUtf8(bytes.c_str());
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
  // OpenAL's text goes in as an argument, so a percent sign in it is not read as a format.
  ReportTextHeld(file, line, L"%s", ConvertALText(alGetString(code)));
  ReportHeld(detail::Level::Error, file, line, format, args);
}

}  // namespace

namespace detail {

std::mutex& ReportLock() { return g_ReportLock; }

void Report(Level level, const wchar_t* file, int line, const wchar_t* format, ...) {
  std::lock_guard<std::mutex> lock(g_ReportLock);
  va_list args;
  va_start(args, format);
  ReportHeld(level, file, line, format, args);
  va_end(args);
}

bool ReportALFailure(const wchar_t* file, int line, const wchar_t* format, ...) {
  // Reading the code also clears OpenAL's error state, and without an error no lock is taken.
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
