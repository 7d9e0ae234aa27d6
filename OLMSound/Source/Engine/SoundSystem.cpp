// CSoundSystem's start-up and teardown. Its other concerns have files of
// their own: Locks.cpp, UpdateThread.cpp, SourcePool.cpp, BufferRegistry.cpp,
// SoundLoading.cpp, FreezeAndVolume.cpp and HostALCalls.cpp.
#include "SoundSystem.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ALScope.h"
#include "CheckedAL.h"
#include "Clock.h"
#include "Listener.h"
#include "Loader.h"
#include "Locks.h"
#include "Output.h"
#include "Report.h"
#include "SoundBuffer.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

constexpr unsigned long kTeardownTimeoutMs = 1000;
constexpr const char* kGenericSoftware = "Generic Software";

// OpenAL's current context belongs to the whole process, so two systems
// would play through one context and the second's teardown would take it
// from the first: only one system is initialised at a time.
std::atomic<CSoundSystem*> g_InitialisedSystem{nullptr};

bool ClaimProcess(CSoundSystem* system) {
  CSoundSystem* expected = nullptr;
  return g_InitialisedSystem.compare_exchange_strong(expected, system, std::memory_order_acq_rel);
}

void GiveUpProcess(CSoundSystem* system) {
  CSoundSystem* expected = system;
  g_InitialisedSystem.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// OLMSOUND_REPORT_LEVEL, for a player or a tester to quiet or open up the
// reports without rebuilding the game.
void ApplyReportLevelFromEnvironment() {
  const char* value = std::getenv("OLMSOUND_REPORT_LEVEL");
  if (value == nullptr) return;
  static constexpr std::pair<const char*, int> kNames[] = {
      {"info", REPORT_INFO}, {"warning", REPORT_WARNING}, {"error", REPORT_ERROR}, {"none", REPORT_NONE}};
  for (const auto& [name, level] : kNames) {
    if (std::strcmp(value, name) == 0) {
      detail::SetReportLevel(level);
      return;
    }
  }
  OLM_WARNING(L"Unknown OLMSOUND_REPORT_LEVEL %s: info, warning, error or none.", olmplatform::FromUtf8(value).c_str());
}

}  // namespace

void CSoundSystem::StopAtExit() {
  CSoundSystem* system = g_InitialisedSystem.load(std::memory_order_acquire);
  if (system == nullptr) return;
  const std::shared_future<void> ended = system->UpdateThreadEnded;
  if (!ended.valid()) return;
  // The process is ending: the pass in progress gets its second to finish,
  // and a thread stuck beyond that ends with the process.
  system->StopThread.store(1, std::memory_order_release);
  detail::Clock().Wake();
  ended.wait_for(std::chrono::milliseconds(kTeardownTimeoutMs));
}

void CSoundSystem::SetReportLevel(int level) {
  if (level < REPORT_INFO || level > REPORT_NONE) {
    OLM_ERROR(L"Unknown report level %d.", level);
    return;
  }
  detail::SetReportLevel(level);
}

CSoundSystem::CSoundSystem()
    : CountInit(0),
      Device(nullptr),
      Context(nullptr),
      Listener(nullptr),
      CountOpenStream(0),
      MutexLockSource(nullptr),
      MutexUpdateSound(nullptr),
      FrozenAll(0),
      InitDone(0),
      StopThread(0),
      SourceMutex(std::make_unique<detail::CSystemMutex>()) {
  Pathes.reserve(10);
}

CSoundSystem::~CSoundSystem() {
  // Whatever the count, nothing may keep running on an object being destroyed.
  CountInit = 0;
  Release();
  // Release refuses inside an end notice, the update thread's own pass: it
  // cannot be joined from there, and a joinable std::thread would end the
  // game as it is destroyed.
  if (ThreadUpdateSound.joinable()) ThreadUpdateSound.detach();
  Pathes.clear();
}

int CSoundSystem::Init(int n) {
  if (CountInit > 0) {
    ++CountInit;
    return 1;
  }
  // Before the first report, so that Init's own teardown obeys it too.
  ApplyReportLevelFromEnvironment();
  if (Release() == 0) return 0;
  if (!ClaimProcess(this)) {
    OLM_ERROR(L"Another sound system is initialised.");
    return 0;
  }
  // A game that exits without releasing its system would leave the update
  // thread calling OpenAL while OpenAL's own exit handler closes the device
  // under it; handlers registered later run first, so this one stops the
  // thread before OpenAL goes.
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(&CSoundSystem::StopAtExit); });
  Volumes.assign(static_cast<size_t>(std::max(n, 2)), 1.0f);
  Freezable = std::vector<std::atomic<int>>(Volumes.size());
  for (std::atomic<int>& freezes : Freezable) freezes.store(1, std::memory_order_relaxed);

  alGetError();
  Device = detail::Output().OpenDevice();
  if (Device == nullptr || alcGetError(Device) != ALC_NO_ERROR) {
    OLM_ERROR(L"Open sound device.");
    // Nothing of OpenAL's is held yet, so another system may start.
    if (Device == nullptr) GiveUpProcess(this);
    return 0;
  }
  DeviceName = NameOf(Device);
  if (DeviceName != kGenericSoftware) OLM_INFO(L"Open sound device %s.", olmplatform::FromUtf8(DeviceName.c_str()).c_str());
  CanNoticeLoss = alcIsExtensionPresent(Device, "ALC_EXT_disconnect") == ALC_TRUE;
  DeviceLost.store(0, std::memory_order_release);
  DistanceModel = AL_INVERSE_DISTANCE_CLAMPED;
  Context = detail::Output().CreateContext(Device);
  if (Context == nullptr) {
    OLM_ERROR(L"Create sound context.");
    return 0;
  }
  alGetError();
  alcGetError(Device);
  alcMakeContextCurrent(Context);
  if (alcGetError(Device) != ALC_NO_ERROR) {
    OLM_ERROR(L"Make sound context current.");
    return 0;
  }
  Sources.reserve(30);
  UpdateSounds.reserve(10);
  Listener = new CListener();

  MutexUpdateSound = detail::CreateSystemMutex();
  if (MutexUpdateSound == nullptr) {
    OLM_ERROR(L"Create mutex for update sound");
    return 0;
  }
  MutexLockSource = SourceMutex.get();
  StopThread.store(0, std::memory_order_relaxed);
  std::promise<void> ended;
  UpdateThreadEnded = ended.get_future().share();
  try {
    ThreadUpdateSound = std::thread([this, ended = std::move(ended)]() mutable {
      UpdateThreadProc();
      ended.set_value();
    });
  } catch (const std::system_error&) {
    UpdateThreadEnded = std::shared_future<void>();
    OLM_ERROR(L"No create thread update active sound.");
    return 0;
  }
  InitDone = 1;
  CountInit = 1;
  return 1;
}

std::string CSoundSystem::NameOf(ALCdevice* device) {
  // OpenAL Soft 1.19 gives an open device's own name only through the
  // enumeration of all devices; the plain specifier reads "OpenAL Soft".
  const bool all = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT") == ALC_TRUE;
  const ALCchar* name = alcGetString(device, all ? ALC_ALL_DEVICES_SPECIFIER : ALC_DEVICE_SPECIFIER);
  return name != nullptr ? name : "";
}

std::string CSoundSystem::GetDeviceName() {
  // Silent before Init: the name is simply empty then.
  CALScope scope(this);
  return DeviceName;
}

std::vector<std::string> CSoundSystem::ListOutputDevices() {
  const bool all = alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT") == ALC_TRUE;
  const ALCchar* list = alcGetString(nullptr, all ? ALC_ALL_DEVICES_SPECIFIER : ALC_DEVICE_SPECIFIER);
  std::vector<std::string> names;
  // A list of names, each ended by a zero, the whole by a second zero.
  for (const ALCchar* name = list; name != nullptr && *name != '\0'; name += names.back().size() + 1) {
    names.emplace_back(name);
  }
  return names;
}

int CSoundSystem::Release() {
  OLM_TRACE(L"Beg");
  if (CountInit != 0) {
    --CountInit;
    OLM_TRACE(L"ref = %i", CountInit);
    return 1;
  }
  if (InOwnEndNotice()) {
    // The teardown waits for the update thread to end, and this is that
    // thread, inside its pass.
    OLM_ERROR(L"Release refused: called from an end notice.");
    return 0;
  }
  Teardown();
  OLM_TRACE(L"End");
  return 1;
}

void CSoundSystem::Teardown() {
  if (ThreadUpdateSound.joinable()) {
    OLM_TRACE(L"Thread");
    StopThread.fetch_add(1);
    detail::Clock().Wake();
    // Killing a thread is not safe on Linux; one that outlasts the limit
    // ends after its current pass, and nothing below may be freed under it
    // before then.
    if (UpdateThreadEnded.wait_for(std::chrono::milliseconds(kTeardownTimeoutMs)) != std::future_status::ready) OLM_ERROR(L"Terminate");
    ThreadUpdateSound.join();
    UpdateThreadEnded = std::shared_future<void>();
  }
  FadesRunning.store(false, std::memory_order_relaxed);
  StopThread.store(0, std::memory_order_relaxed);
  // Before the locks close: a start's step takes them.
  StopStarts();

  if (MutexUpdateSound != nullptr) {
    if (detail::CSystemLock update{this, detail::CSystemLock::Which::Update, kTeardownTimeoutMs}; !update) {
      OLM_ERROR(L"No all release mutex update sound");
      // Freeing a mutex another thread holds is undefined; it stays that
      // thread's, and its give-back finds no handle.
      MutexUpdateSound = nullptr;
    }
    delete MutexUpdateSound;
    MutexUpdateSound = nullptr;
  }
  UpdateSounds.clear();
  EndNotices.clear();
  if (MutexLockSource != nullptr) {
    if (detail::CSystemLock source{this, detail::CSystemLock::Which::Source, kTeardownTimeoutMs}; !source) {
      OLM_ERROR(L"No all release mutex lock source");
    }
    MutexLockSource = nullptr;
  }

  for (SSourceRecord& record : Sources) {
    if (alIsSource(record.Source) == AL_TRUE) {
      if (const ALenum code = checked::SourceStop(record.Source); code != AL_NO_ERROR) {
        OLM_AL_ERROR(code);
        OLM_ERROR(L"Stop source.");
      }
      OLM_GUARDED(alSourcei(record.Source, AL_BUFFER, 0), L"Set source null.");
      OLM_GUARDED(alDeleteSources(1, &record.Source), L"Delete source.");
    } else {
      OLM_ERROR(L"No valid source.");
    }
  }
  Sources.clear();
  // With the sources gone, a stream's buffers are free to delete while the
  // context still exists.
  UnbindSounds();

  // The buffers leave the registry under the source lock and are deleted
  // outside that hold, since deleting one takes it on its own.
  std::vector<CSoundBuffer*> buffers;
  {
    detail::CListLock lock(*this);
    buffers.swap(SoundBuffers);
    FreeBufferIDs.clear();
    UsedBufferIDs.clear();
    BufferKeys.clear();
  }
  for (CSoundBuffer* buffer : buffers) {
    if (buffer == nullptr) continue;
    if (buffer->CountRef > 0) OLM_ERROR(L"No delete sound File %s.", buffer->FileName.c_str());
    delete buffer;
  }

  delete Listener;
  Listener = nullptr;

  // With no context current, alGetError reads an error that no call made;
  // these are ALC calls, so the device's ALC error state tells what failed.
  if (Context != nullptr) {
    if (alcMakeContextCurrent(nullptr) == ALC_FALSE) {
      OLM_ALC_ERROR(Device, alcGetError(Device));
      OLM_ERROR(L"Make current context NULL.");
    }
    alcGetError(Device);
    alcDestroyContext(Context);
    if (const ALCenum code = alcGetError(Device); code != ALC_NO_ERROR) {
      OLM_ALC_ERROR(Device, code);
      OLM_ERROR(L"Destroy current context.");
    }
    Context = nullptr;
  }
  if (Device != nullptr) {
    if (detail::Output().CloseDevice(Device) == ALC_FALSE) {
      OLM_ALC_ERROR(nullptr, alcGetError(nullptr));
      OLM_ERROR(L"Close sound device.");
    }
    Device = nullptr;
  }
  FrozenAll.store(0, std::memory_order_relaxed);
  DeviceLost.store(0, std::memory_order_release);
  DeviceName.clear();
  Volumes.clear();
  Freezable.clear();
  InitDone = 0;
  CountInit = 0;
  // One system at a time: its teardown ends the loader thread, which the
  // next load starts again.
  detail::StopLoader();
  GiveUpProcess(this);
}

}  // namespace olmsound
