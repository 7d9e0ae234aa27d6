#pragma once
// OpenAL calls that clear the error state first, report a failure as the AL
// text and then the function's name, and give the code they read to the
// library's own callers (AL_NO_ERROR on success). The file and line default
// to the caller's, so a failure names the library code that made the call,
// not this checker.

#include <AL/al.h>

namespace olmsound::checked {

#define OLM_CALL_SITE const char* file = __builtin_FILE(), int line = __builtin_LINE()

ALenum GenSources(ALsizei n, ALuint* sources, OLM_CALL_SITE);
ALenum GenBuffers(ALsizei n, ALuint* buffers, OLM_CALL_SITE);
ALenum BufferData(ALuint buffer, ALenum format, const void* data, ALsizei size, ALsizei freq, OLM_CALL_SITE);
ALenum SourceQueueBuffers(ALuint source, ALsizei n, const ALuint* buffers, OLM_CALL_SITE);
ALenum GetSourcei(ALuint source, ALenum param, ALint* value, OLM_CALL_SITE);
ALenum Sourcef(ALuint source, ALenum param, ALfloat value, OLM_CALL_SITE);
ALenum SourcePlay(ALuint source, OLM_CALL_SITE);
ALenum SourceUnqueueBuffers(ALuint source, ALsizei n, ALuint* buffers, OLM_CALL_SITE);
ALenum DeleteBuffers(ALsizei n, const ALuint* buffers, OLM_CALL_SITE);
ALenum GetSourcef(ALuint source, ALenum param, ALfloat* value, OLM_CALL_SITE);
ALenum SourcePause(ALuint source, OLM_CALL_SITE);
ALenum SourceStop(ALuint source, OLM_CALL_SITE);

#undef OLM_CALL_SITE

}  // namespace olmsound::checked
