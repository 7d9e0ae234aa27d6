/*
 * Runs each OpenAL call between two reads of the context's error state, so the code handed back
 * belongs to that call alone. Every wrapper passes its AL function's name and a lambda holding the
 * call to one shared template, which does the clearing, the reading and the reporting. Nothing
 * here takes a lock, so callers sharing a context must keep other threads' AL calls out of the
 * sequence.
 */
#include "CheckedAL.h"

#include <string>

#include "Report.h"
#include "olmplatform/WideString.h"

namespace olmsound::checked {

namespace {

// The lambda captures by reference and runs before this returns, so the wrapper's arguments are
// still alive when it is called.
template <typename Call>
ALenum Checked(const wchar_t* name, const char* file, int line, Call call) {
  // AL keeps the first error until it is read, so a stale one would otherwise be blamed on this
  // call.
  alGetError();
  call();
  // Reading also clears the state, so a later alGetError no longer sees this failure; the returned
  // code is the caller's way to learn of it.
  const ALenum code = alGetError();
  if (code != AL_NO_ERROR) {
    // The path is widened only on failure, so a successful call builds no string.
    const std::wstring caller = olmplatform::FromUtf8(file);
    detail::ReportALError(code, caller.c_str(), line);
    detail::Report(detail::Level::Error, caller.c_str(), line, L"%s", name);
  }
  return code;
}

}  // namespace

ALenum GenSources(ALsizei n, ALuint* sources, const char* file, int line) {
  return Checked(L"alGenSources", file, line, [&] { alGenSources(n, sources); });
}

ALenum GenBuffers(ALsizei n, ALuint* buffers, const char* file, int line) {
  return Checked(L"alGenBuffers", file, line, [&] { alGenBuffers(n, buffers); });
}

ALenum BufferData(ALuint buffer, ALenum format, const void* data, ALsizei size, ALsizei freq, const char* file,
                  int line) {
  return Checked(L"alBufferData", file, line, [&] { alBufferData(buffer, format, data, size, freq); });
}

ALenum SourceQueueBuffers(ALuint source, ALsizei n, const ALuint* buffers, const char* file, int line) {
  return Checked(L"alSourceQueueBuffers", file, line, [&] { alSourceQueueBuffers(source, n, buffers); });
}

ALenum GetSourcei(ALuint source, ALenum param, ALint* value, const char* file, int line) {
  return Checked(L"alGetSourcei", file, line, [&] { alGetSourcei(source, param, value); });
}

ALenum Sourcef(ALuint source, ALenum param, ALfloat value, const char* file, int line) {
  return Checked(L"alSourcef", file, line, [&] { alSourcef(source, param, value); });
}

ALenum SourcePlay(ALuint source, const char* file, int line) {
  return Checked(L"alSourcePlay", file, line, [&] { alSourcePlay(source); });
}

// AL refuses the whole request when n exceeds the buffers already processed, and then leaves the
// names unwritten.
ALenum SourceUnqueueBuffers(ALuint source, ALsizei n, ALuint* buffers, const char* file, int line) {
  return Checked(L"alSourceUnqueueBuffers", file, line, [&] { alSourceUnqueueBuffers(source, n, buffers); });
}

ALenum DeleteBuffers(ALsizei n, const ALuint* buffers, const char* file, int line) {
  return Checked(L"alDeleteBuffers", file, line, [&] { alDeleteBuffers(n, buffers); });
}

ALenum GetSourcef(ALuint source, ALenum param, ALfloat* value, const char* file, int line) {
  return Checked(L"alGetSourcef", file, line, [&] { alGetSourcef(source, param, value); });
}

ALenum SourcePause(ALuint source, const char* file, int line) {
  return Checked(L"alSourcePause", file, line, [&] { alSourcePause(source); });
}

ALenum SourceStop(ALuint source, const char* file, int line) {
  return Checked(L"alSourceStop", file, line, [&] { alSourceStop(source); });
}

}  // namespace olmsound::checked
