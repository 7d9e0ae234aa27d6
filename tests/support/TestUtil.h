#pragma once
// Small helpers the library's tests share: waiting for a condition, holding
// the source lock as the pool's callers must, and reading a source back from
// OpenAL.

#include <AL/al.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rig.h"
#include "SoundGenerator.h"
#include "TestSystem.h"

namespace olmtest {

// A stereo half-scale tone in the test data folder, as Ogg Vorbis or WAV;
// stereo reaches the mix's channels as it is, so its level there is the
// file's. Its path.
inline std::wstring MakeStereoTone(const char* name, double seconds, bool ogg = false) {
  Tone tone;
  tone.channels = 2;
  tone.seconds = seconds;
  tone.level = 0.5;
  const auto path = TestDataDir() / name;
  EXPECT_TRUE(ogg ? WriteOgg(path.string(), tone) : WriteWav(path.string(), tone));
  return path.wstring();
}

// Seconds from `start` until now.
inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// For letting sound play for a time the test measures, never for waiting on
// something to happen: that is WaitFor's.
inline void SleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Polls pred until it holds or the limit passes; true when it held.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

// Holds the source lock, as every caller of the pool must.
class SourceLock {
 public:
  explicit SourceLock(TestSystem& system) : system_(system) { EXPECT_EQ(system_.LockSource(olmsound::INFINITE), 1); }
  ~SourceLock() { system_.UnlockSource(); }
  SourceLock(const SourceLock&) = delete;
  SourceLock& operator=(const SourceLock&) = delete;

 private:
  TestSystem& system_;
};

// Holds a sound's own lock, which comes first in the library's lock order:
// while a test holds it, no update pass serves the sound (the pass waits
// for it, then gives up for that pass), and the test may still take the
// system's locks and call the sound's members.
class SoundHold {
 public:
  explicit SoundHold(olmsound::CSound& sound) : lock_(LockOf(sound)) {}

 private:
  using Mutex = olmsound::detail::CSoundMutex;
  struct Peek : olmsound::CSound {
    static Mutex& Of(olmsound::CSound& sound) { return sound.*(&Peek::SoundLock); }
  };
  static Mutex& LockOf(olmsound::CSound& sound) { return Peek::Of(sound); }
  std::lock_guard<Mutex> lock_;
};

inline float SourceF(ALuint source, ALenum param) {
  float value = -1.0f;
  alGetSourcef(source, param, &value);
  return value;
}

inline std::vector<float> SourceFv(ALuint source, ALenum param) {
  std::vector<float> value(3, -1.0f);
  alGetSourcefv(source, param, value.data());
  return value;
}

inline int SourceI(ALuint source, ALenum param) {
  int value = -1;
  alGetSourcei(source, param, &value);
  return value;
}

}  // namespace olmtest
