#include "ALInterposer.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <dlfcn.h>

#include <atomic>

namespace olmtest {

namespace {

std::atomic<int> g_FailOpenDevice{0};
std::atomic<bool> g_FailCreateContext{false};
std::atomic<bool> g_FailMakeCurrent{false};
std::atomic<bool> g_PendingAlcError{false};
std::atomic<const char*> g_ErrorText{nullptr};

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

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
  }
}

void OverrideALErrorText(const char* bytes) { g_ErrorText = bytes; }

}  // namespace olmtest

using olmtest::g_ErrorText;
using olmtest::g_FailCreateContext;
using olmtest::g_FailMakeCurrent;
using olmtest::g_FailOpenDevice;
using olmtest::g_PendingAlcError;

// Default visibility puts the definitions in the executable's dynamic symbol
// table, where the sound library's calls find them before OpenAL's.
#define OLM_INTERPOSE __attribute__((visibility("default")))

extern "C" {

OLM_INTERPOSE ALCdevice* ALC_APIENTRY alcOpenDevice(const ALCchar* name) {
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
  const ALCenum code = real(device);
  return g_PendingAlcError.exchange(false) ? ALC_INVALID_CONTEXT : code;
}

OLM_INTERPOSE const ALchar* AL_APIENTRY alGetString(ALenum param) {
  const char* text = g_ErrorText.load();
  if (text != nullptr && param >= AL_INVALID_NAME && param <= AL_OUT_OF_MEMORY) return text;
  static const auto real = olmtest::Real<const ALchar* (*)(ALenum)>("alGetString");
  return real(param);
}

}  // extern "C"
