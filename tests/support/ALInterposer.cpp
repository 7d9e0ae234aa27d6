/*
 * Stands between the sound library and OpenAL, ALC and ALUT in a test process: a call lands here
 * first, may be refused, altered, counted or recorded, and otherwise goes on to the real function
 * found by dlsym. Tests set the switches and read the results through the olmtest functions, and
 * the extern "C" definitions consult that shared state when they are called. The switches hold for
 * the whole process and stay until changed, while a requested fault is used up by the call it
 * fails. Kept buffer bytes and recorded gains each have their own mutex, as library threads may
 * write them while a test reads.
 */
#include "ALInterposer.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alut.h>
#include <dlfcn.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Clock.h"

namespace olmtest {

namespace {

// A count of opens still to refuse; the other faults are flags that fail one call.
std::atomic<int> g_FailOpenDevice{0};
std::atomic<bool> g_FailCreateContext{false};
std::atomic<bool> g_FailMakeCurrent{false};
// Set by a refused alcMakeContextCurrent and taken by the next alcGetError, so that the refusal
// has an error code to go with it.
std::atomic<bool> g_PendingAlcError{false};
std::atomic<const char*> g_ErrorText{nullptr};
std::atomic<bool> g_FailMap{false};
std::atomic<bool> g_HideMap{false};
std::atomic<int> g_MapsGiven{0};
std::atomic<bool> g_KeepContents{false};
std::atomic<int> g_AlutLoads{0};

// The kept bytes and the live mappings, by buffer name.
std::mutex g_ContentsLock;
// Entries are replaced but never erased here, so a buffer's last bytes can still be read after the
// buffer is deleted, until its name is filled again.
std::map<ALuint, std::vector<unsigned char>> g_Contents;
std::map<ALuint, std::pair<unsigned char*, size_t>> g_Mappings;

void Keep(ALuint buffer, const void* data, size_t bytes) {
  const auto* from = static_cast<const unsigned char*>(data);
  std::lock_guard<std::mutex> lock(g_ContentsLock);
  // A null data pointer, as when a buffer is filled without samples, keeps an empty vector
  // whatever the size says.
  g_Contents[buffer].assign(from, from + (from != nullptr ? bytes : 0));
}
std::atomic<bool> g_HideThreadContexts{false};
std::atomic<bool> g_RecordGains{false};
std::mutex g_GainGuard;
std::vector<GainSet> g_Gains;  // guarded by g_GainGuard
// One count per thread, so calls made by an update thread do not add to what a test counts on its
// own.
thread_local int t_ALCalls = 0;

template <typename Function>
Function Real(const char* name) {
  // RTLD_NEXT searches the objects after this one. A plain lookup could find the definition in
  // this file again and recurse without end.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void StartCountingALCalls() { t_ALCalls = 0; }
int ALCallsCounted() { return t_ALCalls; }

// Only OpenDevice heeds times; the other faults are armed for a single call, and arming one twice
// before it is used still fails one call.
void FailNextALCall(ALFault fault, int times) {
  switch (fault) {
    case ALFault::OpenDevice:
      g_FailOpenDevice = times;
      break;
    case ALFault::CreateContext:
      g_FailCreateContext = true;
      break;
    case ALFault::MakeContextCurrent:
      g_FailMakeCurrent = true;
      break;
    case ALFault::MapBuffer:
      g_FailMap = true;
      break;
  }
}

void HideMapBuffer(bool hidden) { g_HideMap = hidden; }

// Never set back to zero, so a test compares the values before and after its own step.
int BufferMapsGiven() { return g_MapsGiven.load(); }

void KeepBufferContents(bool keep) { g_KeepContents = keep; }

std::vector<unsigned char> BufferContents(unsigned int buffer) {
  std::lock_guard<std::mutex> lock(g_ContentsLock);
  const auto found = g_Contents.find(buffer);
  return found != g_Contents.end() ? found->second : std::vector<unsigned char>{};
}

int AlutWavLoads() { return g_AlutLoads.load(); }
void HideThreadContexts(bool hidden) { g_HideThreadContexts = hidden; }

// Only the pointer is kept: the bytes must stay alive until another text or null is set. Null
// brings back OpenAL's own texts.
void OverrideALErrorText(const char* bytes) { g_ErrorText = bytes; }

void RecordGains(bool on) {
  std::lock_guard<std::mutex> lock(g_GainGuard);
  // Cleared on starting, not on stopping, so the gains can still be read once recording is off.
  if (on) g_Gains.clear();
  g_RecordGains = on;
}

std::vector<GainSet> RecordedGains() {
  std::lock_guard<std::mutex> lock(g_GainGuard);
  return g_Gains;
}

void KeepGain(ALuint source, ALenum param, ALfloat value) {
  if (param != AL_GAIN || !g_RecordGains) return;
  const long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(olmsound::detail::Clock().Now().time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(g_GainGuard);
  // Asked again under the lock: recording may have stopped since the first check, and after
  // RecordGains(false) returns nothing more may be added.
  if (g_RecordGains) g_Gains.push_back(GainSet{nowMs, source, value});
}

}  // namespace olmtest

using olmtest::g_AlutLoads;
using olmtest::g_ContentsLock;
using olmtest::g_ErrorText;
using olmtest::g_KeepContents;
using olmtest::g_Mappings;
using olmtest::g_FailMap;
using olmtest::g_HideMap;
using olmtest::g_HideThreadContexts;
using olmtest::g_MapsGiven;
using olmtest::g_FailCreateContext;
using olmtest::g_FailMakeCurrent;
using olmtest::g_FailOpenDevice;
using olmtest::g_PendingAlcError;

// Default visibility puts the definitions in the executable's dynamic symbol
// table, where the sound library's calls find them before OpenAL's.
#define OLM_INTERPOSE __attribute__((visibility("default")))

extern "C" {

// The library finds alMapBufferSOFT through alGetProcAddress, not by its
// symbol, so the seam's own is handed out there.
static void* AL_APIENTRY MapBufferSeam(ALuint buffer, ALsizei offset, ALsizei length, unsigned int access) {
  // Taken from the real alGetProcAddress. The one defined below would hand back this very
  // function, or null while mapping is hidden.
  static const auto getProc = olmtest::Real<void* (*)(const ALchar*)>("alGetProcAddress");
  static const auto real = reinterpret_cast<void* (*)(ALuint, ALsizei, ALsizei, unsigned int)>(getProc("alMapBufferSOFT"));
  // A refusal of OpenAL's own: a map with no access is an invalid value.
  if (g_FailMap.exchange(false)) return real(buffer, offset, length, 0);
  void* mapped = real(buffer, offset, length, access);
  if (mapped != nullptr) ++g_MapsGiven;
  if (mapped != nullptr && g_KeepContents) {
    std::lock_guard<std::mutex> lock(g_ContentsLock);
    // Only the address is noted here, as the caller has yet to write its samples; the bytes are
    // copied at unmap.
    g_Mappings[buffer] = {static_cast<unsigned char*>(mapped), static_cast<size_t>(length)};
  }
  return mapped;
}

static void AL_APIENTRY UnmapBufferSeam(ALuint buffer) {
  static const auto getProc = olmtest::Real<void* (*)(const ALchar*)>("alGetProcAddress");
  static const auto real = reinterpret_cast<void (*)(ALuint)>(getProc("alUnmapBufferSOFT"));
  std::pair<unsigned char*, size_t> mapping{nullptr, 0};
  {
    // This block ends before Keep is called, because Keep takes the same mutex, which is not
    // recursive, and would deadlock.
    std::lock_guard<std::mutex> lock(g_ContentsLock);
    const auto found = g_Mappings.find(buffer);
    if (found != g_Mappings.end()) {
      mapping = found->second;
      g_Mappings.erase(found);
    }
  }
  // Copied before the real unmap, after which the mapped memory may no longer be read.
  if (mapping.first != nullptr) olmtest::Keep(buffer, mapping.first, mapping.second);
  real(buffer);
}

OLM_INTERPOSE void AL_APIENTRY alBufferData(ALuint buffer, ALenum format, const ALvoid* data, ALsizei size,
                                            ALsizei frequency) {
  // A negative size would turn into a huge size_t, so it is not kept and goes straight on for
  // OpenAL to refuse.
  if (g_KeepContents && size >= 0) olmtest::Keep(buffer, data, static_cast<size_t>(size));
  static const auto real = olmtest::Real<void (*)(ALuint, ALenum, const ALvoid*, ALsizei, ALsizei)>("alBufferData");
  real(buffer, format, data, size, frequency);
}

// ALUT's WAV reader is deprecated; counted here, it is otherwise untouched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OLM_INTERPOSE void ALUT_APIENTRY alutLoadWAVFile(ALbyte* name, ALenum* format, void** data, ALsizei* size,
                                                 ALsizei* frequency, ALboolean* loop) {
  ++g_AlutLoads;
  static const auto real =
      olmtest::Real<void (*)(ALbyte*, ALenum*, void**, ALsizei*, ALsizei*, ALboolean*)>("alutLoadWAVFile");
  real(name, format, data, size, frequency, loop);
}
#pragma GCC diagnostic pop

OLM_INTERPOSE void AL_APIENTRY alSourcef(ALuint source, ALenum param, ALfloat value) {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<void (*)(ALuint, ALenum, ALfloat)>("alSourcef");
  real(source, param, value);
  olmtest::KeepGain(source, param, value);
}

OLM_INTERPOSE ALenum AL_APIENTRY alGetError() {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<ALenum (*)()>("alGetError");
  return real();
}

OLM_INTERPOSE ALboolean AL_APIENTRY alIsSource(ALuint source) {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<ALboolean (*)(ALuint)>("alIsSource");
  return real(source);
}

// Weak: a suite with a state-read seam of its own (SourcePoolTests) keeps it,
// and its reads go uncounted.
__attribute__((weak)) OLM_INTERPOSE void AL_APIENTRY alGetSourcei(ALuint source, ALenum param, ALint* value) {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<void (*)(ALuint, ALenum, ALint*)>("alGetSourcei");
  real(source, param, value);
}

OLM_INTERPOSE void AL_APIENTRY alSourcefv(ALuint source, ALenum param, const ALfloat* values) {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<void (*)(ALuint, ALenum, const ALfloat*)>("alSourcefv");
  real(source, param, values);
}

OLM_INTERPOSE void AL_APIENTRY alSourcei(ALuint source, ALenum param, ALint value) {
  ++olmtest::t_ALCalls;
  static const auto real = olmtest::Real<void (*)(ALuint, ALenum, ALint)>("alSourcei");
  real(source, param, value);
}

OLM_INTERPOSE ALboolean AL_APIENTRY alIsExtensionPresent(const ALchar* name) {
  // Compared without regard to case, as OpenAL itself matches extension names.
  if (g_HideMap && name != nullptr && strcasecmp(name, "AL_SOFTX_map_buffer") == 0) return AL_FALSE;
  static const auto real = olmtest::Real<ALboolean (*)(const ALchar*)>("alIsExtensionPresent");
  return real(name);
}

OLM_INTERPOSE void* AL_APIENTRY alGetProcAddress(const ALchar* name) {
  static const auto real = olmtest::Real<void* (*)(const ALchar*)>("alGetProcAddress");
  if (name == nullptr) return real(name);
  const bool mapCall = std::strcmp(name, "alBufferStorageSOFT") == 0 || std::strcmp(name, "alMapBufferSOFT") == 0 ||
                       std::strcmp(name, "alUnmapBufferSOFT") == 0;
  if (mapCall && g_HideMap) return nullptr;
  // The seam is given only where OpenAL has the call itself; otherwise the library gets null, as
  // it would without the interposer.
  if (std::strcmp(name, "alMapBufferSOFT") == 0 && real(name) != nullptr) return reinterpret_cast<void*>(&MapBufferSeam);
  if (std::strcmp(name, "alUnmapBufferSOFT") == 0 && real(name) != nullptr) return reinterpret_cast<void*>(&UnmapBufferSeam);
  return real(name);
}

OLM_INTERPOSE void* ALC_APIENTRY alcGetProcAddress(ALCdevice* device, const ALCchar* name) {
  static const auto real = olmtest::Real<void* (*)(ALCdevice*, const ALCchar*)>("alcGetProcAddress");
  if (g_HideThreadContexts && name != nullptr && std::strcmp(name, "alcSetThreadContext") == 0) return nullptr;
  return real(device, name);
}

OLM_INTERPOSE ALCdevice* ALC_APIENTRY alcOpenDevice(const ALCchar* name) {
  // The exchange lets simultaneous opens use up one refusal each. With times at 2, the count goes
  // 2, 1, 0: two opens return null and the third reaches OpenAL. A failed exchange reloads left
  // and tries again.
  for (int left = g_FailOpenDevice.load(); left > 0;) {
    if (g_FailOpenDevice.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  static const auto real = olmtest::Real<ALCdevice* (*)(const ALCchar*)>("alcOpenDevice");
  return real(name);
}

OLM_INTERPOSE ALCcontext* ALC_APIENTRY alcCreateContext(ALCdevice* device, const ALCint* attributes) {
  if (g_FailCreateContext.exchange(false)) return nullptr;
  static const auto real = olmtest::Real<ALCcontext* (*)(ALCdevice*, const ALCint*)>("alcCreateContext");
  return real(device, attributes);
}

OLM_INTERPOSE ALCboolean ALC_APIENTRY alcMakeContextCurrent(ALCcontext* context) {
  if (g_FailMakeCurrent.exchange(false)) {
    g_PendingAlcError = true;
    return ALC_FALSE;
  }
  static const auto real = olmtest::Real<ALCboolean (*)(ALCcontext*)>("alcMakeContextCurrent");
  return real(context);
}

OLM_INTERPOSE ALCenum ALC_APIENTRY alcGetError(ALCdevice* device) {
  static const auto real = olmtest::Real<ALCenum (*)(ALCdevice*)>("alcGetError");
  // Read even when a made-up error is pending, so the device's own error is cleared by this call
  // as usual.
  const ALCenum code = real(device);
  return g_PendingAlcError.exchange(false) ? ALC_INVALID_CONTEXT : code;
}

OLM_INTERPOSE const ALchar* AL_APIENTRY alGetString(ALenum param) {
  const char* text = g_ErrorText.load();
  // The AL error codes run without a gap from AL_INVALID_NAME to AL_OUT_OF_MEMORY. Other strings,
  // such as AL_VENDOR or AL_VERSION, lie outside that range and stay real.
  if (text != nullptr && param >= AL_INVALID_NAME && param <= AL_OUT_OF_MEMORY) return text;
  static const auto real = olmtest::Real<const ALchar* (*)(ALenum)>("alGetString");
  return real(param);
}

}  // extern "C"
