/*
 * Fills the shared record g_ErrorSound and passes it to the log. The text and the place are set
 * first, then one of the AddDebugSound functions is called, since the log writes whatever the
 * record holds at that moment. Filling the record takes no lock here.
 */
#include "ErrorSound.h"

#include <cstdarg>

#include "DebugSystemSound.h"
#include "ErrorSoundFormat.h"
#include "olmplatform/WideFormat.h"

namespace olmsound {

CErrorSound g_ErrorSound;

namespace detail {

void FormatErrorText(CErrorSound& record, const wchar_t* format, va_list args) {
  olmplatform::FormatWideV(record.Text, sizeof record.Text / sizeof record.Text[0], format, args);
}

}  // namespace detail

CErrorSound::CErrorSound() : SourceFile{}, SourceLine(0), Text{} {}

CErrorSound& CErrorSound::operator=(const CErrorSound& other) = default;

void CErrorSound::operator()(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  detail::FormatErrorText(*this, format, args);
  va_end(args);
}

void CErrorSound::AddFileAndLine(const wchar_t* file, int line) {
  olmplatform::CopyWide(SourceFile, sizeof SourceFile / sizeof SourceFile[0], file);
  SourceLine = line;
}

void InitErrorSound(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  detail::FormatErrorText(g_ErrorSound, format, args);
  va_end(args);
}

void ErrorSoundAddFileAndLine(const wchar_t* file, int line) { g_ErrorSound.AddFileAndLine(file, line); }

// Error() takes the report lock, which is not recursive, so this must not be called with that lock
// held.
void AddDebugSoundError() { g_DebugSystemSound.Error(); }

void AddDebugSoundInfo() { g_DebugSystemSound.Info(); }

void AddDebugSoundWarning() { g_DebugSystemSound.Warning(); }

}  // namespace olmsound
