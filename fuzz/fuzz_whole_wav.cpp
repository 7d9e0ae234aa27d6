// Whole-file loading of WAV bytes: LoadSound without streaming, which reads
// the file through ALUT into one shared OpenAL buffer.

#include "Harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  olmfuzz::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring& path = olmfuzz::WriteInput(data, size, ".wav");
  olmsound::CSound sound;
  const int loaded = olmfuzz::System().LoadSound(path.c_str(), &sound, 0, 0);
  if (loaded != 0 && loaded != 1) olmfuzz::Fail("LoadSound returned neither 0 nor 1");
  if (loaded == 1 && sound.IsInit() != 1) olmfuzz::Fail("a loaded sound is not bound");
  // Released at once, so the next input is decoded anew into the same slot.
  sound.Release();
  return 0;
}
