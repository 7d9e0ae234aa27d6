// The rig itself: the private sound server, the recorder on its monitor, and
// the stderr capture. If these fail, every test that listens is meaningless.

#include "Recorder.h"
#include "Rig.h"
#include "StderrCapture.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using olmtest::Channel;

constexpr const char* kDevice = "Generic Software";

TEST(Rig, GenericSoftwareDeviceOpens) {
  ALCdevice* device = alcOpenDevice(kDevice);
  ASSERT_NE(device, nullptr) << "no \"" << kDevice << "\" device at " << olmtest::RigPulseServer();
  EXPECT_EQ(alcCloseDevice(device), ALC_TRUE);
}

TEST(Rig, RecorderHearsSilenceWhileNothingPlays) {
  const olmtest::Recording recording = olmtest::Record(1.0);
  EXPECT_EQ(recording.frames(), static_cast<size_t>(olmtest::Recording::kRate));
  // The sink only ever mixes the rig's silent stream here.
  EXPECT_LE(olmtest::Peak(recording, Channel::Left), 2);
  EXPECT_LE(olmtest::Peak(recording, Channel::Right), 2);
}

TEST(Rig, ToneInTheLeftChannelIsHeardOnTheLeftOnly) {
  ALCdevice* device = alcOpenDevice(kDevice);
  ASSERT_NE(device, nullptr);
  ALCcontext* context = alcCreateContext(device, nullptr);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(alcMakeContextCurrent(context), ALC_TRUE);

  // 0.5 s of 440 Hz at half scale on the left, nothing on the right.
  constexpr int kRate = 44100;
  constexpr double kToneSeconds = 0.5;
  std::vector<int16_t> samples(static_cast<size_t>(kRate * kToneSeconds) * 2, 0);
  for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
    samples[frame * 2] = static_cast<int16_t>(16384.0 * std::sin(2.0 * M_PI * 440.0 * frame / kRate));
  }
  ALuint buffer = 0;
  ALuint source = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_STEREO16, samples.data(), static_cast<ALsizei>(samples.size() * sizeof(int16_t)),
               kRate);
  alGenSources(1, &source);
  alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
  ASSERT_EQ(alGetError(), AL_NO_ERROR);

  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  const auto started = std::chrono::steady_clock::now();
  alSourcePlay(source);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double recordedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const olmtest::Recording recording = recorder.stop();

  alDeleteSources(1, &source);
  alDeleteBuffers(1, &buffer);
  alcMakeContextCurrent(nullptr);
  alcDestroyContext(context);
  alcCloseDevice(device);

  // The recorder delivers in real time, not in bursts or with gaps.
  EXPECT_NEAR(recording.seconds(), recordedFor, 0.15);

  const std::optional<double> onset = olmtest::FirstTimeAbove(recording, Channel::Left, -40.0);
  ASSERT_TRUE(onset.has_value()) << "the tone was not heard";
  EXPECT_LT(*onset, 0.5) << "playback started late";
  // A half-scale sine measures -9 dBFS.
  EXPECT_NEAR(olmtest::RmsDb(recording, Channel::Left, *onset + 0.05, *onset + 0.45), -9.0, 2.0);
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Right), -60.0);
  EXPECT_LT(olmtest::RmsDb(recording, Channel::Left, *onset + kToneSeconds + 0.05, *onset + kToneSeconds + 0.25),
            -60.0)
      << "the tone went on past its end";
}

TEST(Rig, StderrCaptureSeesAllWritesAndPassesOverOpenALLines) {
  const std::string large(256 * 1024, 'x');  // more than a pipe holds
  olmtest::StderrCapture capture;
  std::fprintf(stderr, "AL lib: (EE) a diagnostic of OpenAL Soft's\n");
  std::thread([] { std::cerr << "a report from another thread\n"; }).join();
  ASSERT_EQ(::write(STDERR_FILENO, large.data(), large.size()), static_cast<ssize_t>(large.size()));
  ASSERT_EQ(::write(STDERR_FILENO, "\n", 1), 1);

  EXPECT_NE(capture.text().find("AL lib: (EE) a diagnostic"), std::string::npos);
  EXPECT_EQ(capture.linesWithoutOpenAL(), (std::vector<std::string>{"a report from another thread", large}));

  capture.stop();
  std::fprintf(stderr, "written after the capture stopped\n");
  EXPECT_EQ(capture.text().find("after the capture stopped"), std::string::npos);
}

// Under ctest the main took a slot: the process talks to that slot's server
// and holds its lock, so no other test process can take the same server.
TEST(Rig, TheProcessHoldsTheSlotOfTheServerItTalksTo) {
  const std::filesystem::path rig = olmtest::RigDir();
  if (rig.empty()) GTEST_SKIP() << "run by hand without the rig's slots";
  const std::string server = olmtest::RigPulseServer();
  ASSERT_EQ(server.rfind("unix:", 0), 0u) << server;
  // The socket is <slot>/runtime/pulse/native.
  const std::filesystem::path slot = std::filesystem::path(server.substr(5)).parent_path().parent_path().parent_path();
  ASSERT_EQ(slot.parent_path(), rig) << server;
  const int fd = ::open((slot / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << slot;
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the slot's lock is free";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
}

TEST(Rig, GenericSoftwareDeviceFailsToOpenWithoutAServer) {
  olmtest::PointAtNoServer();
  ALCdevice* device = alcOpenDevice(kDevice);
  EXPECT_EQ(device, nullptr);
  if (device != nullptr) alcCloseDevice(device);
}

}  // namespace
