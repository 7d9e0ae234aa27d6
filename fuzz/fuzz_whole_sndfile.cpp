// Whole-file loading of FLAC, Ogg Opus and MP3 bytes through libsndfile:
// LoadSound from the input's file, then LoadSoundFromMemory from its bytes,
// each decoding into one shared OpenAL buffer.

#include "Harness.h"
#include "SndFileInput.h"

namespace {

void Judge(int loaded, olmsound::CSound& sound) {
  if (loaded != 0 && loaded != 1) olmfuzz::Fail("a load returned neither 0 nor 1");
  if (loaded == 1 && sound.IsInit() != 1) olmfuzz::Fail("a loaded sound is not bound");
  sound.Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  olmfuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* extension = olmfuzz::SndFileExtension(data, size);
  const std::wstring& path = olmfuzz::WriteInput(data, size, extension);
  olmsound::CSound fromFile;
  const int fileLoaded = olmfuzz::System().LoadSound(path.c_str(), &fromFile, 0, 0);
  Judge(fileLoaded, fromFile);
  olmsound::CSound fromMemory;
  const int memoryLoaded = olmfuzz::System().LoadSoundFromMemory((std::string("input") + extension).c_str(), data, size,
                                                                 &fromMemory, 0);
  if (memoryLoaded != fileLoaded) olmfuzz::Fail("the same bytes loaded from a file and from memory differently");
  Judge(memoryLoaded, fromMemory);
  return 0;
}
