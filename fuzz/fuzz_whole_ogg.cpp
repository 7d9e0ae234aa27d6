// Whole-file loading of Ogg bytes: LoadSound without streaming, which decodes
// the file through libvorbisfile into one shared OpenAL buffer.

#include "Harness.h"
#include "OggPages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  olmfuzz::Start();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  return olmfuzz::MutateOgg(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring& path = olmfuzz::WriteInput(data, size, ".ogg");
  olmsound::CSound sound;
  const int loaded = olmfuzz::System().LoadSound(path.c_str(), &sound, 0, 0);
  if (loaded != 0 && loaded != 1) olmfuzz::Fail("LoadSound returned neither 0 nor 1");
  if (loaded == 1 && sound.IsInit() != 1) olmfuzz::Fail("a loaded sound is not bound");
  sound.Release();
  return 0;
}
