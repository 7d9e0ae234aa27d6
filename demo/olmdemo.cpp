// The demo scene: a streamed music bed fades in and loops, effects of
// different priorities compete for a device with few sources, an engine
// drives past from left to right with its pitch sweeping down, the mix
// freezes and thaws, a run of rapid one-shots plays, the effects group is
// turned down, and everything fades out. Each step is printed as it
// happens.
//
//   olmdemo SOUND_FOLDER [EVENTS_FILE]
//   olmdemo --probe      prints the device the library opens; status 1 when none
//
// The folder holds music.ogg, blip-high.wav, blip-low.wav and engine.wav
// (scripts/demo.sh makes them with olmsoundgen). EVENTS_FILE, when given,
// receives one "seconds<TAB>step" line per step, for the picture of the mix.

#include <AL/al.h>
#include <AL/alc.h>
#include <OLMSound.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StateName.h"

namespace {

enum Group { kMusic = 0, kEffects = 1, kMenu = 2 };  // the menu plays on through a freeze

// Few voices, so the effects have to compete for them by priority.
constexpr int kDeviceSources = 6;

using Clock = std::chrono::steady_clock;

class Scene {
 public:
  explicit Scene(const char* eventsPath) : Start(Clock::now()) {
    if (eventsPath != nullptr) Events.open(eventsPath);
  }

  double Now() const { return std::chrono::duration<double>(Clock::now() - Start).count(); }

  void Step(const std::string& text) {
    std::printf("[%5.1f s] %s\n", Now(), text.c_str());
    if (Events) Events << Now() << '\t' << text << '\n';
  }

  void Until(double seconds) const {
    const auto at = Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_until(at);
  }

 private:
  Clock::time_point Start;
  std::ofstream Events;
};

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Limits the device's sources for this process unless the user chose an
// OpenAL Soft configuration already; read at the first OpenAL call.
void LimitDeviceSources() {
  if (std::getenv("ALSOFT_CONF") != nullptr) return;
  const std::string path = "/tmp/olmdemo-alsoft-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(path) << "[general]\nsources = " << kDeviceSources << "\n";
  setenv("ALSOFT_CONF", path.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so the steps interleave with the library's reports on
  // standard error in the order they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && std::string(argv[1]) == "--probe") {
    // The device the library would play on, as Init chooses it.
    olmsound::CSoundSystem system;
    if (system.Init(2) == 0) return 1;
    std::printf("%s\n", system.GetDeviceName().c_str());
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: olmdemo SOUND_FOLDER [EVENTS_FILE]\n");
    return 2;
  }
  LimitDeviceSources();
  Scene scene(argc == 3 ? argv[2] : nullptr);

  olmsound::CSoundSystem system;
  scene.Step("Starting the sound system on \"Generic Software\": music, effects and menu groups");
  if (system.Init(3) == 0) {
    std::printf("No \"Generic Software\" device: see the README for how to give this machine one.\n");
    return 1;
  }
  system.AddPath(Widen(argv[1]).c_str());
  system.SetDistanceModel(olmsound::DISTANCE_LINEAR_CLAMPED);
  system.SetGroupFreezable(kMenu, 0);

  olmsound::CSound music(kMusic);
  olmsound::CSound engine(kEffects, 1);
  olmsound::CSound click(kMenu);
  // Sounds are known by their address, so they live where they are made.
  std::vector<std::unique_ptr<olmsound::CSound>> blips;
  for (int i = 0; i < 8; ++i) blips.push_back(std::make_unique<olmsound::CSound>(kEffects));
  bool loaded = system.LoadSound(L"music.ogg", &music, 1, 0) != 0 && system.LoadSound(L"engine.wav", &engine, 0, 0) != 0 &&
                system.LoadSound("blip-high.wav", &click, 0, 0) != 0;
  for (size_t i = 0; i < blips.size(); ++i) {
    loaded = loaded && system.LoadSound(i % 2 == 0 ? L"blip-low.wav" : L"blip-high.wav", blips[i].get(), 0, 0) != 0;
  }
  if (!loaded) {
    std::printf("A demo sound did not load from %s: run scripts/demo.sh, which makes them.\n", argv[1]);
    return 1;
  }

  scene.Step("Music bed: streamed, looping, priority 10, fading in over 3 s");
  music.PlayLoop(10, 3.0f);  // the most important sound: never loses its voice

  scene.Until(4.0);
  scene.Step("Eight effects at once on a device of " + std::to_string(kDeviceSources) +
             " sources: low priority (20000) and high priority (100) in turn");
  for (size_t i = 0; i < blips.size(); ++i) blips[i]->Play(i % 2 == 0 ? 20000 : 100, 0.0f);
  // A low-priority effect whose voice a high-priority one took reads stopped.
  std::string states = "Effects now (low, high, ...):";
  for (const auto& blip : blips) states += std::string(" ") + olmtools::StateName(blip->IsState());
  scene.Step(states);

  scene.Until(6.0);
  scene.Step("An engine drives past, from the left to the right, over 5 s, its pitch sweeping from 1.3 to 0.8");
  engine.SetReferenceDistance(2.0f);
  engine.SetMaxDistance(30.0f);
  float position[3] = {-12.0f, 0.0f, -2.0f};
  engine.SetPosition(position);
  engine.PlayLoop(500, 0.5f);
  for (int step = 0; step <= 50; ++step) {
    const float along = static_cast<float>(step) / 50.0f;
    position[0] = -12.0f + 24.0f * along;
    engine.SetPosition(position);
    engine.SetPitch(1.3f - 0.5f * along);
    scene.Until(6.0 + 0.1 * step);
  }
  engine.Stop(0.5f);

  scene.Until(12.0);
  scene.Step("Pause menu: the whole mix holds for 2 s while the menu clicks twice");
  system.Frozen();
  scene.Until(12.5);
  click.Play(0.0f);
  scene.Until(13.3);
  click.Play(0.0f);
  scene.Until(14.0);
  scene.Step("Thaw: everything that played goes on");
  system.UnFrozen();

  scene.Until(15.0);
  scene.Step("Effects at full volume");
  for (size_t i = 0; i < 4; ++i) blips[i]->Play(100, 0.0f);
  scene.Until(15.6);
  scene.Step("A run of rapid one-shots: one blip, eight shots 80 ms apart, at most four at a time");
  blips[1]->SetMaxInstances(4);
  for (int shot = 0; shot < 8; ++shot) {
    blips[1]->PlayOneShot(0.8f);
    scene.Until(15.6 + 0.08 * (shot + 1));
  }
  scene.Until(16.5);
  scene.Step("Effects group turned down to 0.2");
  system.SetVolume(kEffects, 0.2f);
  for (size_t i = 4; i < blips.size(); ++i) blips[i]->Play(100, 0.0f);

  scene.Until(18.5);
  scene.Step("Everything fades out over 2 s");
  music.Stop(2.0f);
  for (const auto& blip : blips) blip->Stop(2.0f);
  scene.Until(21.0);

  scene.Step("Releasing the sounds and the system");
  for (const auto& blip : blips) blip->Release();
  engine.Release();
  click.Release();
  music.Release();
  system.Release();
  scene.Step("Done");
  return 0;
}
