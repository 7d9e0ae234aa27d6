#pragma once

#include <cstddef>

#include "OLMSoundExport.h"

namespace olmsound {

// The log: every entry at or above the report level
// (CSoundSystem::SetReportLevel) goes to the debugger output (standard error
// on Linux) and, while logging is on, to an HTML file written as UTF-8.
//
// Threads: the entries (Message, Info, Error, Warning, LogMemoryUsage) from
// any thread at any time, an end notice included. Entries from different
// threads, and the library's reports, never interleave: an entry waits for
// the one report or entry another thread is writing (the log's write to
// standard error and the file), and for nothing else. Starting,
// moving or stopping the log (InitDebugSystemSound, SetSaveDirectory,
// InitHtmlLog, InitLog, StopLogging, assignment) changes the path and the
// flag that every entry reads unguarded: do it on one thread while no
// other thread reports, typically before the sound system starts and after
// it is released.
class OLMSOUND_API CDebugSystemSound {
 public:
  // SaveDirectory is the current directory; logging off.
  CDebugSystemSound();
  // Logging on, then InitHtmlLog(name).
  explicit CDebugSystemSound(const wchar_t* name);
  // The same for a UTF-8 name. Beside each UTF-8 overload, a null name goes
  // to the wide member, as before there were two.
  explicit CDebugSystemSound(const char* name);
  explicit CDebugSystemSound(std::nullptr_t) : CDebugSystemSound(static_cast<const wchar_t*>(nullptr)) {}
  // Writes the closing text if logging is on.
  ~CDebugSystemSound();
  CDebugSystemSound& operator=(const CDebugSystemSound& other);

  // Takes effect at the next InitHtmlLog. A directory that does not fit 259
  // characters is not kept (a cut one would name another place).
  void SetSaveDirectory(const wchar_t* directory);
  void SetSaveDirectory(const char* directory);  // UTF-8
  void SetSaveDirectory(std::nullptr_t) { SetSaveDirectory(static_cast<const wchar_t*>(nullptr)); }
  // Makes SaveDirectory/name afresh with its header; logging on if it opened.
  // With no SaveDirectory, or a path past 259 characters, no file is written.
  void InitHtmlLog(const wchar_t* name);
  void InitHtmlLog(const char* name);  // UTF-8
  void InitHtmlLog(std::nullptr_t) { InitHtmlLog(static_cast<const wchar_t*>(nullptr)); }
  // Logging on, then InitHtmlLog(name).
  void InitLog(const wchar_t* name);
  void InitLog(const char* name);  // UTF-8
  void InitLog(std::nullptr_t) { InitLog(static_cast<const wchar_t*>(nullptr)); }

  void Message(const wchar_t* text);
  void Message();
  void Info();
  void Info(const wchar_t* format, ...);
  void Error(const wchar_t* format, ...);
  void Error();
  void Warning(const wchar_t* format, ...);
  void Warning();

  // Bytes in use: loaded modules plus the malloc heap, in 64 bits.
  unsigned long long GetMemoryUsage();
  void LogMemoryUsage();
  // Writes "</body></html>" and turns logging off, if the file opens.
  void StopLogging();

  wchar_t FilePath[260];
  wchar_t SaveDirectory[260];
  int Logging;
};

OLMSOUND_API extern CDebugSystemSound g_DebugSystemSound;

// Starts the library's own HTML log: directory/name.
OLMSOUND_API void InitDebugSystemSound(const wchar_t* directory, const wchar_t* name);
// The same for a UTF-8 directory and name.
OLMSOUND_API void InitDebugSystemSound(const char* directory, const char* name);
inline void InitDebugSystemSound(std::nullptr_t, std::nullptr_t) {
  InitDebugSystemSound(static_cast<const wchar_t*>(nullptr), static_cast<const wchar_t*>(nullptr));
}

}  // namespace olmsound
