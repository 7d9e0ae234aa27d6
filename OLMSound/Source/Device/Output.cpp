/*
 * Opens, uses and closes the OpenAL device through one process-wide output, held in an atomic
 * pointer. Output() hands out that object and UseOutput swaps it. A device must go back to the
 * object that opened it, as the loopback output remembers its device for Render. The loopback
 * output's OpenDevice publishes the device, Render picks it up, and CloseDevice withdraws it.
 */
#include "Output.h"

#include <AL/alext.h>

#include <cstdlib>

namespace olmsound::detail {

namespace {

constexpr const char* kGenericSoftware = "Generic Software";

CDeviceOutput g_DeviceOutput;
// Never null: UseOutput turns nullptr into &g_DeviceOutput, so Output() dereferences it without a
// check.
std::atomic<COutput*> g_Output{&g_DeviceOutput};

}  // namespace

ALCdevice* CDeviceOutput::OpenDevice() {
  if (const char* chosen = std::getenv("OLMSOUND_DEVICE"); chosen != nullptr) {
    // A name that does not open gives null, with no fallback to the devices below.
    return alcOpenDevice(*chosen != '\0' ? chosen : nullptr);
  }
  if (ALCdevice* device = alcOpenDevice(kGenericSoftware); device != nullptr) return device;
  // Only a configured back end offers that name on Linux: elsewhere the
  // system's default output stands for it.
  return alcOpenDevice(nullptr);
}

ALCcontext* CDeviceOutput::CreateContext(ALCdevice* device) { return alcCreateContext(device, nullptr); }

ALCboolean CDeviceOutput::CloseDevice(ALCdevice* device) { return alcCloseDevice(device); }

bool CDeviceOutput::Connected(ALCdevice* device) {
  // Starts as connected, so a query that fails and writes nothing does not count as a lost device.
  ALCint connected = 1;
  alcGetIntegerv(device, ALC_CONNECTED, 1, &connected);
  return connected != 0;
}

CLoopbackOutput::CLoopbackOutput(int rate, ALCenum channels, ALCenum type)
    : Rate(rate), Channels(channels), Type(type) {}

ALCdevice* CLoopbackOutput::OpenDevice() {
  if (alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback") != ALC_TRUE) return nullptr;
  const auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  if (open == nullptr) return nullptr;
  ALCdevice* device = open(nullptr);
  if (device != nullptr) Current.store(device, std::memory_order_release);
  return device;
}

ALCcontext* CLoopbackOutput::CreateContext(ALCdevice* device) {
  // A loopback context needs the format its mix is rendered in.
  const ALCint attributes[] = {ALC_FREQUENCY, Rate, ALC_FORMAT_CHANNELS_SOFT, Channels, ALC_FORMAT_TYPE_SOFT, Type, 0};
  return alcCreateContext(device, attributes);
}

ALCboolean CLoopbackOutput::CloseDevice(ALCdevice* device) {
  ALCdevice* expected = device;
  // Only the device published last is withdrawn: closing an older one leaves a newer one in
  // Current. This comes before the close, so a Render that starts later finds no device.
  Current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  return alcCloseDevice(device);
}

bool CLoopbackOutput::Connected(ALCdevice*) { return true; }

bool CLoopbackOutput::Render(void* out, int frames) {
  ALCdevice* device = Current.load(std::memory_order_acquire);
  if (device == nullptr) return false;
  static const auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(device, "alcRenderSamplesSOFT"));
  if (render == nullptr) return false;
  render(device, out, frames);
  return true;
}

COutput& Output() { return *g_Output.load(std::memory_order_acquire); }

void UseOutput(COutput* output) {
  g_Output.store(output != nullptr ? output : &g_DeviceOutput, std::memory_order_release);
}

}  // namespace olmsound::detail
