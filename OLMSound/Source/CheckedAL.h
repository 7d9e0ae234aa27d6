#pragma once
// OpenAL calls that clear the error state first, report a failure as the AL
// text and then the function's name, and give the code they read to the
// library's own callers (AL_NO_ERROR on success).

#include <AL/al.h>

namespace olmsound::checked {

ALenum GenSources(ALsizei n, ALuint* sources);
ALenum GenBuffers(ALsizei n, ALuint* buffers);
ALenum BufferData(ALuint buffer, ALenum format, const void* data, ALsizei size, ALsizei freq);
ALenum SourceQueueBuffers(ALuint source, ALsizei n, const ALuint* buffers);
ALenum GetSourcei(ALuint source, ALenum param, ALint* value);
ALenum Sourcef(ALuint source, ALenum param, ALfloat value);
ALenum SourcePlay(ALuint source);
ALenum SourceUnqueueBuffers(ALuint source, ALsizei n, ALuint* buffers);
ALenum DeleteBuffers(ALsizei n, const ALuint* buffers);
ALenum GetSourcef(ALuint source, ALenum param, ALfloat* value);
ALenum SourcePause(ALuint source);
ALenum SourceStop(ALuint source);

}  // namespace olmsound::checked
