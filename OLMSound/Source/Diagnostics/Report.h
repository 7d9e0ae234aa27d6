#pragma once
// The one way the library reports: message, file and line, emission, held
// together under one lock so reports from the game's threads and the update
// thread never mix their pieces.

#include <AL/al.h>
#include <AL/alc.h>

#include <mutex>

namespace olmsound::detail {

// Trace: printed as an error, as the teardown's steps always were, but
// filtered by the report level as the info it is.
enum class Level { Error, Warning, Info, Trace };

void Report(Level level, const wchar_t* file, int line, const wchar_t* format, ...);
// The implementation's text of an AL error code, as an error report whose
// message is format filled with that text.
void ReportALError(ALenum code, const wchar_t* file, int line, const wchar_t* format = L"%s");
// The same for an ALC error code of a device.
void ReportALCError(ALCdevice* device, ALCenum code, const wchar_t* file, int line);

// Reads the AL error state; on an error reports the AL text and then the
// message. True when there was an error.
bool ReportALFailure(const wchar_t* file, int line, const wchar_t* format, ...);
// Reports an AL error already read: its text, then the message.
void ReportALFailureCode(ALenum code, const wchar_t* file, int line, const wchar_t* format, ...);

// The lowest EReportLevel the log writes to the debugger output and its
// file (DebugSystemSound.cpp); the error record is filled whatever it is.
void SetReportLevel(int level);

// The report lock: one report's three steps, every entry of the log
// (DebugSystemSound.cpp), whether a report or the host writes it, the
// loader's job queue (Loader.cpp) and the update thread's wake (Clock.cpp).
// Nothing is taken or called under it but
// the log's own output, OpenAL's error text and the start of the loader's
// thread.
std::mutex& ReportLock();

// Writes the error record as the log entry of level (a trace as an error
// entry that the report level filters as info); the report lock is held
// (DebugSystemSound.cpp).
void WriteErrorRecordEntry(Level level);

}  // namespace olmsound::detail

#define OLM_REPORT_FILE L"" __FILE__
#define OLM_ERROR(...) ::olmsound::detail::Report(::olmsound::detail::Level::Error, OLM_REPORT_FILE, __LINE__, __VA_ARGS__)
#define OLM_WARNING(...) ::olmsound::detail::Report(::olmsound::detail::Level::Warning, OLM_REPORT_FILE, __LINE__, __VA_ARGS__)
#define OLM_INFO(...) ::olmsound::detail::Report(::olmsound::detail::Level::Info, OLM_REPORT_FILE, __LINE__, __VA_ARGS__)
#define OLM_TRACE(...) ::olmsound::detail::Report(::olmsound::detail::Level::Trace, OLM_REPORT_FILE, __LINE__, __VA_ARGS__)
#define OLM_AL_ERROR(code) ::olmsound::detail::ReportALError((code), OLM_REPORT_FILE, __LINE__)
#define OLM_AL_ERROR_AS(code, format) ::olmsound::detail::ReportALError((code), OLM_REPORT_FILE, __LINE__, (format))
#define OLM_AL_FAILED(...) ::olmsound::detail::ReportALFailure(OLM_REPORT_FILE, __LINE__, __VA_ARGS__)
// A guarded OpenAL call: clear the error state, call, report a failure with
// the message; true when the call failed. The message's arguments are only
// evaluated on failure, so a call that succeeds takes no lock to name its file.
#define OLM_GUARDED(call, ...)                                                        \
  ([&]() -> bool {                                                                    \
    alGetError();                                                                     \
    call;                                                                             \
    const ALenum olmCode = alGetError();                                              \
    if (olmCode == AL_NO_ERROR) return false;                                         \
    ::olmsound::detail::ReportALFailureCode(olmCode, OLM_REPORT_FILE, __LINE__, __VA_ARGS__); \
    return true;                                                                      \
  }())
#define OLM_ALC_ERROR(device, code) ::olmsound::detail::ReportALCError((device), (code), OLM_REPORT_FILE, __LINE__)
