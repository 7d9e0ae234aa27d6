// OpenAL calls for the host that report their own errors, serialised with
// the library's own under the source lock so that each reads the error its
// own call raised.
#include "ALScope.h"
#include "CheckedAL.h"
#include "SoundSystem.h"

namespace olmsound {

// Inside this class the plain AL name would find the member itself, so the call goes through the
// checked namespace, whose lambda reaches the real function. The file and line defaults are filled
// in here, so a report names this file and not the host's.
void CSoundSystem::alGenSources(int n, unsigned int* sources) {
  CALScope scope(this);
  checked::GenSources(n, sources);
}
void CSoundSystem::alGenBuffers(int n, unsigned int* buffers) {
  CALScope scope(this);
  checked::GenBuffers(n, buffers);
}
void CSoundSystem::alBufferData(unsigned int buffer, int format, const void* data, int size, int freq) {
  CALScope scope(this);
  checked::BufferData(buffer, format, data, size, freq);
}
void CSoundSystem::alSourceQueueBuffers(unsigned int source, int n, const unsigned int* buffers) {
  CALScope scope(this);
  checked::SourceQueueBuffers(source, n, buffers);
}
// The returned code is dropped, and the checker has already cleared the AL error, so the host
// learns of a failure from the report alone.
void CSoundSystem::alGetSourcei(unsigned int source, int param, int* value) {
  CALScope scope(this);
  checked::GetSourcei(source, param, value);
}
void CSoundSystem::alSourcef(unsigned int source, int param, float value) {
  CALScope scope(this);
  checked::Sourcef(source, param, value);
}
void CSoundSystem::alSourcePlay(unsigned int source) {
  CALScope scope(this);
  checked::SourcePlay(source);
}
void CSoundSystem::alSourceUnqueueBuffers(unsigned int source, int n, unsigned int* buffers) {
  CALScope scope(this);
  checked::SourceUnqueueBuffers(source, n, buffers);
}
// AL deletes none of the n buffers if one of them is still attached to a source.
void CSoundSystem::alDeleteBuffers(int n, const unsigned int* buffers) {
  CALScope scope(this);
  checked::DeleteBuffers(n, buffers);
}
void CSoundSystem::alGetSourcef(unsigned int source, int param, float* value) {
  CALScope scope(this);
  checked::GetSourcef(source, param, value);
}
void CSoundSystem::alSourcePause(unsigned int source) {
  CALScope scope(this);
  checked::SourcePause(source);
}
// Stopping marks all the queued buffers as processed: with 3 queued on a playing source, all 3 can
// then be unqueued.
void CSoundSystem::alSourceStop(unsigned int source) {
  CALScope scope(this);
  checked::SourceStop(source);
}

}  // namespace olmsound
