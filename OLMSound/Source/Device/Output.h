#pragma once
// Where a system's device and context come from. By default the output a
// player hears, opened by name; before Init another back end may be put in
// use, such as OpenAL Soft's loopback device, whose mix its owner renders
// itself. One output is in use per process, as one system is initialised at
// a time; the system calls it from Init, the teardown and the update pass.

#include <AL/alc.h>

#include <atomic>

#include "OLMSoundExport.h"

namespace olmsound::detail {

class OLMSOUND_API COutput {
 public:
  virtual ~COutput() = default;
  // Init's device, and the update thread's again after a loss; null when
  // none opens. Called with no lock held: it may wait for a sound server.
  virtual ALCdevice* OpenDevice() = 0;
  virtual ALCcontext* CreateContext(ALCdevice* device) = 0;
  virtual ALCboolean CloseDevice(ALCdevice* device) = 0;
  // False once the device is gone (unplugged, the sound server gone). Only
  // asked of a device that has ALC_EXT_disconnect.
  virtual bool Connected(ALCdevice* device) = 0;
};

// The output device: OLMSOUND_DEVICE when set (empty: the default device),
// else "Generic Software", else the default device.
class OLMSOUND_API CDeviceOutput : public COutput {
 public:
  ALCdevice* OpenDevice() override;
  ALCcontext* CreateContext(ALCdevice* device) override;
  ALCboolean CloseDevice(ALCdevice* device) override;
  bool Connected(ALCdevice* device) override;
};

// OpenAL Soft's loopback device (ALC_SOFT_loopback) at a chosen rate,
// channel layout and sample type (ALC_STEREO_SOFT, ALC_SHORT_SOFT and the
// like): it mixes only when Render asks, exactly the frames asked for.
class OLMSOUND_API CLoopbackOutput : public COutput {
 public:
  CLoopbackOutput(int rate, ALCenum channels, ALCenum type);

  // Null without the extension.
  ALCdevice* OpenDevice() override;
  ALCcontext* CreateContext(ALCdevice* device) override;
  ALCboolean CloseDevice(ALCdevice* device) override;
  bool Connected(ALCdevice* device) override;

  // Mixes `frames` frames of the device opened last and still open into
  // `out`; false, and nothing written, when there is none.
  bool Render(void* out, int frames);

 private:
  int Rate;
  ALCenum Channels;
  ALCenum Type;
  std::atomic<ALCdevice*> Current{nullptr};
};

// The output in use.
COutput& Output();
// Puts `output` in use from the next Init on; nullptr puts the output device
// back. Only while no system is initialised: the system closes its device
// through the output that opened it.
OLMSOUND_API void UseOutput(COutput* output);

}  // namespace olmsound::detail
