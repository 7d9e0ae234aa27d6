#pragma once

#include "OLMSoundExport.h"

namespace olmsound {

// One report: message text and the source file and line that made it.
class OLMSOUND_API CErrorSound {
 public:
  CErrorSound();
  CErrorSound& operator=(const CErrorSound& other);
  // Formats a wide printf-style message (%s takes a wide string) into Text,
  // cut to 259 characters. File and line stay.
  void operator()(const wchar_t* format, ...);
  void AddFileAndLine(const wchar_t* file, int line);

  wchar_t SourceFile[260];
  int SourceLine;
  wchar_t Text[260];
};

// The record every report of the library goes through. Each report, from
// any thread, overwrites it: read it on the thread of the failing call
// while no other thread may report.
OLMSOUND_API extern CErrorSound g_ErrorSound;

// The three steps of a report, for a host that reports through the same
// record: set the message, add file and line, emit at one level. The
// library keeps other threads' reports out across its own three steps, so
// its reports never mix; these three calls do not, so a host that reports
// from a thread while the library may report from another can see their
// pieces mixed. Any thread; the emitting step waits for the one report or
// entry another thread is writing, and for nothing else.
OLMSOUND_API void InitErrorSound(const wchar_t* format, ...);
OLMSOUND_API void ErrorSoundAddFileAndLine(const wchar_t* file, int line);
OLMSOUND_API void AddDebugSoundError();
OLMSOUND_API void AddDebugSoundInfo();
OLMSOUND_API void AddDebugSoundWarning();

}  // namespace olmsound
