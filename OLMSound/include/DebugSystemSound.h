#pragma once

#include "OLMSoundExport.h"

namespace olmsound {

// The log: every entry goes to the debugger output (standard error on
// Linux) and, while logging is on, to an HTML file written as UTF-8.
//
// Threads: the entries (Message, Info, Error, Warning, LogMemoryUsage) from
// any thread at any time; each takes the log lock for the time of one
// append, so appends from different threads never interleave. Starting,
// moving or stopping the log (InitDebugSystemSound, SetSaveDirectory,
// InitHtmlLog, InitLog, StopLogging, assignment) changes the path and the
// flag that every entry reads without a lock: do it on one thread while no
// other thread reports, typically before the sound system starts and after
// it is released.
class OLMSOUND_API CDebugSystemSound {
 public:
  // SaveDirectory is the current directory; logging off.
  CDebugSystemSound();
  // Logging on, then InitHtmlLog(name).
  explicit CDebugSystemSound(const wchar_t* name);
  // Writes the closing text if logging is on.
  ~CDebugSystemSound();
  CDebugSystemSound& operator=(const CDebugSystemSound& other);

  // Takes effect at the next InitHtmlLog. A directory that does not fit 259
  // characters is not kept (a cut one would name another place).
  void SetSaveDirectory(const wchar_t* directory);
  // Makes SaveDirectory/name afresh with its header; logging on if it opened.
  // With no SaveDirectory, or a path past 259 characters, no file is written.
  void InitHtmlLog(const wchar_t* name);
  // Logging on, then InitHtmlLog(name).
  void InitLog(const wchar_t* name);

  void Message(const wchar_t* text);
  void Message();
  void Info();
  void Info(const wchar_t* format, ...);
  void Error(const wchar_t* format, ...);
  void Error();
  void Warning(const wchar_t* format, ...);
  void Warning();

  // Bytes in use: loaded modules plus the malloc heap, wrapping at 32 bits.
  unsigned long GetMemoryUsage();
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

}  // namespace olmsound
