// A minimal game loop on OLMSound: start the system, register a folder, load
// a whole effect and a streamed music track, play them, change volumes,
// freeze and thaw, and release everything.
//
//   game_loop FOLDER EFFECT.wav MUSIC.ogg

#include <OLMSound.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

enum Group { kMusic = 0, kEffects = 1 };

std::wstring Widen(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

void Frame(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: game_loop FOLDER EFFECT.wav MUSIC.ogg\n");
    return 2;
  }
  olmsound::CSoundSystem sound;
  if (sound.Init(2) == 0) {
    std::fprintf(stderr, "game_loop: no \"Generic Software\" sound device\n");
    return 1;
  }
  sound.AddPath(Widen(argv[1]).c_str());

  olmsound::CSound effect(kEffects);
  olmsound::CSound music(kMusic);
  if (sound.LoadSound(Widen(argv[2]).c_str(), &effect, 0, 0) == 0 ||
      sound.LoadSound(Widen(argv[3]).c_str(), &music, 1, 0) == 0) {
    std::fprintf(stderr, "game_loop: a sound did not load\n");
    return 1;
  }

  music.PlayLoop(1.0f);  // fades in over a second, streamed, repeating
  for (int frame = 0; frame < 30; ++frame) {
    if (frame % 10 == 0) effect.Play(500, 0.0f);  // more important than the music
    if (frame == 15) sound.SetVolume(kEffects, 0.5f);
    if (frame == 20) sound.Frozen();
    if (frame == 25) sound.UnFrozen();
    Frame(50);
  }
  sound.SetVolume(0.8f);
  music.Stop(0.5f);
  Frame(700);

  effect.Release();
  music.Release();
  sound.Release();
  std::printf("game_loop: done\n");
  return 0;
}
