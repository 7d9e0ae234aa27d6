#pragma once
// A thin seam over OpenAL for the failure paths the real library never
// takes on a working device (a context that is not created, a device that
// is missing once and then back, an OpenAL without buffer mapping or one
// that refuses a map). The test executable defines these OpenAL
// functions itself, so the sound library's calls reach them first; each
// forwards to the real function unless a failure was armed for it.

#include <vector>

namespace olmtest {

enum class ALFault {
  OpenDevice,          // alcOpenDevice returns null, `times` times
  CreateContext,       // alcCreateContext returns null once
  MakeContextCurrent,  // alcMakeContextCurrent fails once (ALC error state set)
  MapBuffer,           // alMapBufferSOFT (as alGetProcAddress gives it) is refused once
};

// The next call (or the next `times` calls, for OpenDevice) of the kind fails.
void FailNextALCall(ALFault fault, int times = 1);

// While set, alGetString of an AL error code returns these bytes instead of
// the implementation's text; nullptr restores the real texts.
void OverrideALErrorText(const char* bytes);

// While set, AL_SOFTX_map_buffer looks absent: alIsExtensionPresent denies
// it and alGetProcAddress gives null for its three calls.
void HideMapBuffer(bool hidden);
// How many buffer maps gave a mapping since the process started.
int BufferMapsGiven();

// While set, the bytes each buffer is filled with are kept (those of
// alBufferData, or those written through a mapping, when it ends), so a
// test can read what a load gave OpenAL: OpenAL has no way to read a
// buffer back.
void KeepBufferContents(bool keep);
// The bytes kept for the buffer, empty when none were.
std::vector<unsigned char> BufferContents(unsigned int buffer);

// How many WAV loads ALUT made (alutLoadWAVFile) since the process started.
int AlutWavLoads();
// While set, ALC_EXT_thread_local_context looks absent: alcGetProcAddress
// gives null for alcSetThreadContext, which OpenAL Soft always offers.
void HideThreadContexts(bool hidden);
// One alSourcef(source, AL_GAIN, gain), at the library's clock's time.
struct GainSet {
  long long AtMs;
  unsigned Source;
  float Gain;
};
// While on, every gain set on a source is kept; turning it on forgets the
// ones kept before.
void RecordGains(bool on);
std::vector<GainSet> RecordedGains();

// The OpenAL calls a source setter may make (alGetError, alIsSource,
// alGetSourcei, alSourcef, alSourcefv, alSourcei) that this thread made
// since it last started counting: what one call of the library costs.
void StartCountingALCalls();
int ALCallsCounted();

}  // namespace olmtest
