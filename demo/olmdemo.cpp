// The demo: starts the sound system on the "Generic Software" device, sets
// the master volume and stops, saying what it does at each step.

#include <OLMSound.h>

#include <cstdio>

int main() {
  // Line by line, so the steps interleave with the library's reports on
  // standard error in the order they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  olmsound::CSoundSystem system;
  std::printf("Starting the sound system on \"Generic Software\" with 3 groups...\n");
  if (system.Init(3) == 0) {
    std::printf("No \"Generic Software\" device: see the README for how to give this machine one.\n");
    return 1;
  }
  std::printf("Started. Setting the master volume to 0.5.\n");
  system.SetVolume(0.5f);
  std::printf("Stopping the sound system.\n");
  system.Release();
  system.Release();
  std::printf("Done.\n");
  return 0;
}
