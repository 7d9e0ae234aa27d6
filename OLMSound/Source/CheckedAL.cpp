/*
 * Every wrapper passes its OpenAL call as a lambda to one template, which runs it between two
 * reads of the error state. That state belongs to the current context, so another thread's OpenAL
 * call in between could blur whose error is returned.
 */
#include "CheckedAL.h"

#include "Report.h"

namespace olmsound::checked {

namespace {

template <typename Call>
ALenum Checked(const wchar_t* name, int line, Call call) {
  // Reading clears the state; an error left by an earlier unchecked call would otherwise be blamed
  // on this one.
  alGetError();
  call();
  const ALenum code = alGetError();
  if (code != AL_NO_ERROR) {
    detail::ReportALError(code, OLM_REPORT_FILE, line);
    detail::Report(detail::Level::Error, OLM_REPORT_FILE, line, L"%s", name);
  }
  return code;
}

}  // namespace

// __LINE__ expands here, so a report gives the wrapper's line, not its caller's.
ALenum GenSources(ALsizei n, ALuint* sources) {
  return Checked(L"alGenSources", __LINE__, [&] { alGenSources(n, sources); });
}

ALenum GenBuffers(ALsizei n, ALuint* buffers) {
  return Checked(L"alGenBuffers", __LINE__, [&] { alGenBuffers(n, buffers); });
}

ALenum BufferData(ALuint buffer, ALenum format, const void* data, ALsizei size, ALsizei freq) {
  return Checked(L"alBufferData", __LINE__, [&] { alBufferData(buffer, format, data, size, freq); });
}

ALenum SourceQueueBuffers(ALuint source, ALsizei n, const ALuint* buffers) {
  return Checked(L"alSourceQueueBuffers", __LINE__, [&] { alSourceQueueBuffers(source, n, buffers); });
}

// A failed query leaves value untouched, so it means something only with AL_NO_ERROR.
ALenum GetSourcei(ALuint source, ALenum param, ALint* value) {
  return Checked(L"alGetSourcei", __LINE__, [&] { alGetSourcei(source, param, value); });
}

ALenum Sourcef(ALuint source, ALenum param, ALfloat value) {
  return Checked(L"alSourcef", __LINE__, [&] { alSourcef(source, param, value); });
}

ALenum SourcePlay(ALuint source) {
  return Checked(L"alSourcePlay", __LINE__, [&] { alSourcePlay(source); });
}

// Asking for more buffers than have been processed fails with AL_INVALID_VALUE.
ALenum SourceUnqueueBuffers(ALuint source, ALsizei n, ALuint* buffers) {
  return Checked(L"alSourceUnqueueBuffers", __LINE__, [&] { alSourceUnqueueBuffers(source, n, buffers); });
}

// A buffer still attached to a source cannot be deleted.
ALenum DeleteBuffers(ALsizei n, const ALuint* buffers) {
  return Checked(L"alDeleteBuffers", __LINE__, [&] { alDeleteBuffers(n, buffers); });
}

ALenum GetSourcef(ALuint source, ALenum param, ALfloat* value) {
  return Checked(L"alGetSourcef", __LINE__, [&] { alGetSourcef(source, param, value); });
}

ALenum SourcePause(ALuint source) {
  return Checked(L"alSourcePause", __LINE__, [&] { alSourcePause(source); });
}

ALenum SourceStop(ALuint source) {
  return Checked(L"alSourceStop", __LINE__, [&] { alSourceStop(source); });
}

}  // namespace olmsound::checked
