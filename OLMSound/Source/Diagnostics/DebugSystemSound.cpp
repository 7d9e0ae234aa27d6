#include "DebugSystemSound.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

#include "ErrorSound.h"
#include "Report.h"
#include "SoundTypes.h"
#include "Utf8Name.h"
#include "olmplatform/DebugOutput.h"
#include "olmplatform/File.h"
#include "olmplatform/Memory.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideFormat.h"

namespace olmsound {

CDebugSystemSound g_DebugSystemSound;

namespace {

constexpr size_t kTextSize = 260;

const wchar_t kHeader[] =
    L"<html><head><title>Log File</title></head><body>\n"
    L"<font face=\"Arial\" size=\"4\" color=\"#000000\"><b><u>Log File</u></b></font><br>\n";
const wchar_t kInfoOpen[] = L"<font face=\"Arial\" size=\"2\" color=\"#000000\"><b>";
const wchar_t kErrorOpen[] = L"<font face=\"Arial\" size=\"2\" color=\"#FF0000\"><b>";
const wchar_t kWarningOpen[] = L"<font face=\"Arial\" size=\"2\" color=\"#E7651A\"><b>";
const wchar_t kPlaceOpen[] = L"<font face=\"Arial\" size=\"2\" color=\"#00FF00\"><b>";
const wchar_t kClose[] = L"</font><br>\n";
const wchar_t kCloseNoBreak[] = L"</font><br>";

// The lowest EReportLevel that reaches the debugger output and the file.
// The filter sits here, where every entry is written, so that the library's
// reports and the host's entries obey it alike while the error record they
// were made from is still filled.
std::atomic<int> g_ReportLevel{REPORT_INFO};

bool Passes(int level) { return level >= g_ReportLevel.load(std::memory_order_relaxed); }

// Every entry is written whole under the report lock, so entries from
// different threads, and the pieces of a report, never interleave.
using CLogGuard = std::lock_guard<std::mutex>;

// Writes the pieces of one entry to the log file, if logging is on and the
// file opens; texts are written as they stand, never taken as formats. The
// report lock is held.
void AppendPieces(const CDebugSystemSound& log, std::initializer_list<const wchar_t*> pieces) {
  if (log.Logging == 0) return;
  std::FILE* file = olmplatform::OpenFile(log.FilePath, "a+");
  if (file == nullptr) return;
  for (const wchar_t* piece : pieces) olmplatform::WriteText(file, piece);
  std::fclose(file);
}

// The entries below are written with the report lock held.
void InfoEntry(const CDebugSystemSound& log, const wchar_t* text) {
  if (!Passes(REPORT_INFO)) return;
  // The line break is kept even when the text is cut to the line's buffer,
  // so the next report starts a line of its own.
  wchar_t line[kTextSize];
  const size_t length = olmplatform::FormatWide(line, kTextSize - 1, L"INFO: %s", text);
  line[length] = L'\n';
  line[length + 1] = L'\0';
  olmplatform::OutputDebugString(line);
  AppendPieces(log, {kInfoOpen, text, kClose});
}

// Error and warning entries differ only in prefix, colour and whether the
// file's line is closed by a line feed.
void MarkedEntry(const CDebugSystemSound& log, int level, const wchar_t* prefixFormat, const wchar_t* open, const wchar_t* close,
                 const wchar_t* text, const CErrorSound* place) {
  if (!Passes(level)) return;
  wchar_t line[kTextSize];
  olmplatform::FormatWide(line, kTextSize, prefixFormat, text);
  olmplatform::OutputDebugString(line);
  if (place == nullptr) {
    olmplatform::OutputDebugString(L"\n");
    AppendPieces(log, {open, line, close});
    return;
  }
  wchar_t placeLine[kTextSize];
  olmplatform::FormatWide(placeLine, kTextSize, L"  File: %s Line: %i", place->SourceFile, place->SourceLine);
  olmplatform::OutputDebugString(placeLine);
  olmplatform::OutputDebugString(L"\n");
  AppendPieces(log, {open, line, close, kPlaceOpen, placeLine, close});
}

// The entry of the error record at level.
void RecordEntry(const CDebugSystemSound& log, detail::Level level) {
  switch (level) {
    case detail::Level::Info:
      InfoEntry(log, g_ErrorSound.Text);
      break;
    case detail::Level::Warning:
      MarkedEntry(log, REPORT_WARNING, L"WARNING: %s", kWarningOpen, kCloseNoBreak, g_ErrorSound.Text, &g_ErrorSound);
      break;
    case detail::Level::Error:
      MarkedEntry(log, REPORT_ERROR, L"ERROR: %s", kErrorOpen, kClose, g_ErrorSound.Text, &g_ErrorSound);
      break;
    case detail::Level::Trace:
      MarkedEntry(log, REPORT_INFO, L"ERROR: %s", kErrorOpen, kClose, g_ErrorSound.Text, &g_ErrorSound);
      break;
  }
}

}  // namespace

CDebugSystemSound::CDebugSystemSound() : FilePath{}, SaveDirectory{}, Logging(0) {
  olmplatform::GetCurrentDirectory(SaveDirectory, kTextSize);
}

CDebugSystemSound::CDebugSystemSound(const wchar_t* name) : CDebugSystemSound() {
  Logging = 1;
  InitHtmlLog(name);
}

CDebugSystemSound::CDebugSystemSound(const char* name) : CDebugSystemSound(detail::CWideName(name).get()) {}

CDebugSystemSound::~CDebugSystemSound() { StopLogging(); }

CDebugSystemSound& CDebugSystemSound::operator=(const CDebugSystemSound& other) = default;

void CDebugSystemSound::SetSaveDirectory(const wchar_t* directory) {
  if (directory == nullptr || std::wcslen(directory) + 1 > kTextSize) {
    SaveDirectory[0] = L'\0';
    return;
  }
  olmplatform::CopyWide(SaveDirectory, kTextSize, directory);
}

void CDebugSystemSound::SetSaveDirectory(const char* directory) { SetSaveDirectory(detail::CWideName(directory).get()); }

void CDebugSystemSound::InitHtmlLog(const char* name) { InitHtmlLog(detail::CWideName(name).get()); }

void CDebugSystemSound::InitLog(const char* name) { InitLog(detail::CWideName(name).get()); }

void CDebugSystemSound::InitHtmlLog(const wchar_t* name) {
  // No folder (the current directory did not fit) or a path that would be
  // cut names another place, "/name" at the root or a shorter folder: the
  // log then goes nowhere rather than there.
  const std::wstring path = std::wstring(SaveDirectory) + L"/" + (name != nullptr ? name : L"");
  if (SaveDirectory[0] == L'\0' || path.size() + 1 > kTextSize) {
    FilePath[0] = L'\0';
    return;
  }
  olmplatform::CopyWide(FilePath, kTextSize, path.c_str());
  CLogGuard lock(detail::ReportLock());
  std::FILE* file = olmplatform::OpenFile(FilePath, "w+");
  if (file == nullptr) return;
  Logging = 1;
  olmplatform::WriteText(file, kHeader);
  std::fclose(file);
}

void CDebugSystemSound::InitLog(const wchar_t* name) {
  Logging = 1;
  InitHtmlLog(name);
}

void CDebugSystemSound::Message(const wchar_t* text) {
  CLogGuard lock(detail::ReportLock());
  InfoEntry(*this, text);
}

void CDebugSystemSound::Message() { Info(); }

void CDebugSystemSound::Info() {
  CLogGuard lock(detail::ReportLock());
  RecordEntry(*this, detail::Level::Info);
}

void CDebugSystemSound::Info(const wchar_t* format, ...) {
  wchar_t text[kTextSize];
  va_list args;
  va_start(args, format);
  olmplatform::FormatWideV(text, kTextSize, format, args);
  va_end(args);
  CLogGuard lock(detail::ReportLock());
  InfoEntry(*this, text);
}

void CDebugSystemSound::Error(const wchar_t* format, ...) {
  wchar_t text[kTextSize];
  va_list args;
  va_start(args, format);
  olmplatform::FormatWideV(text, kTextSize, format, args);
  va_end(args);
  CLogGuard lock(detail::ReportLock());
  MarkedEntry(*this, REPORT_ERROR, L"ERROR: %s", kErrorOpen, kClose, text, nullptr);
}

void CDebugSystemSound::Error() {
  CLogGuard lock(detail::ReportLock());
  RecordEntry(*this, detail::Level::Error);
}

void CDebugSystemSound::Warning(const wchar_t* format, ...) {
  wchar_t text[kTextSize];
  va_list args;
  va_start(args, format);
  olmplatform::FormatWideV(text, kTextSize, format, args);
  va_end(args);
  CLogGuard lock(detail::ReportLock());
  MarkedEntry(*this, REPORT_WARNING, L"WARNING: %s", kWarningOpen, kCloseNoBreak, text, nullptr);
}

void CDebugSystemSound::Warning() {
  CLogGuard lock(detail::ReportLock());
  RecordEntry(*this, detail::Level::Warning);
}

unsigned long long CDebugSystemSound::GetMemoryUsage() { return olmplatform::GetMemoryUsage(); }

void CDebugSystemSound::LogMemoryUsage() {
  const unsigned long long bytes = GetMemoryUsage();
  if (bytes < 1024u) {
    Info(L"<li>Memory Usage: %d Bytes", static_cast<int>(bytes));
  } else if (bytes < 1048576u) {
    Info(L"<li>Memory Usage: %f KB", static_cast<double>(static_cast<float>(bytes / 1024.0)));
  } else if (bytes < 1073741824u) {
    Info(L"<li>Memory Usage: %f MB", static_cast<double>(static_cast<float>(bytes / 1048576.0)));
  } else {
    Info(L"<li>Memory Usage: %f GB", static_cast<double>(static_cast<float>(bytes / 1073741824.0)));
  }
}

void CDebugSystemSound::StopLogging() {
  if (Logging == 0) return;
  CLogGuard lock(detail::ReportLock());
  std::FILE* file = olmplatform::OpenFile(FilePath, "a+");
  if (file == nullptr) return;
  olmplatform::WriteText(file, L"</body></html>");
  std::fclose(file);
  Logging = 0;
}

namespace detail {

void SetReportLevel(int level) { g_ReportLevel.store(level, std::memory_order_relaxed); }

void WriteErrorRecordEntry(Level level) { RecordEntry(g_DebugSystemSound, level); }

}  // namespace detail

void InitDebugSystemSound(const wchar_t* directory, const wchar_t* name) {
  g_DebugSystemSound.SetSaveDirectory(directory);
  g_DebugSystemSound.Logging = 1;
  g_DebugSystemSound.InitHtmlLog(name);
}

void InitDebugSystemSound(const char* directory, const char* name) {
  InitDebugSystemSound(detail::CWideName(directory).get(), detail::CWideName(name).get());
}

}  // namespace olmsound
