// The listener, the master volume and the distance model, read back from
// OpenAL itself.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <string>
#include <vector>

#include "Reports.h"
#include "StderrCapture.h"
#include "TestSystem.h"

using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::TestSystem;

TEST(Listener, StandsAtTheOriginLookingDownMinusZWithFullGain) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  float gain = 0.0f;
  alGetListenerf(AL_GAIN, &gain);
  float position[3] = {1, 1, 1};
  alGetListenerfv(AL_POSITION, position);
  float velocity[3] = {1, 1, 1};
  alGetListenerfv(AL_VELOCITY, velocity);
  float orientation[6] = {};
  alGetListenerfv(AL_ORIENTATION, orientation);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(std::vector<float>(position, position + 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(std::vector<float>(velocity, velocity + 3), std::vector<float>(3, 0.0f));
  EXPECT_EQ(std::vector<float>(orientation, orientation + 6), (std::vector<float>{0, 0, -1, 0, 1, 0}));
}

TEST(Listener, MasterVolumeIsClampedIntoZeroToOne) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  for (const auto& [volume, expected] : {std::pair{1.5f, 1.0f}, std::pair{-2.0f, 0.0f}, std::pair{0.25f, 0.25f}}) {
    system.SetVolume(volume);
    float gain = -1.0f;
    alGetListenerf(AL_GAIN, &gain);
    EXPECT_EQ(gain, expected) << volume;
  }
  EXPECT_TRUE(ReportTexts(capture.text()).empty());
}

TEST(Listener, BeforeInitVolumeAndDistanceModelDoNothing) {
  TestSystem system;
  StderrCapture capture;
  system.SetVolume(0.5f);
  EXPECT_EQ(system.SetDistanceModel(12345), 1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty());
  ASSERT_EQ(system.Init(2), 1);
  float gain = 0.0f;
  alGetListenerf(AL_GAIN, &gain);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_INVERSE_DISTANCE_CLAMPED);
}

TEST(Listener, DistanceModelIsPassedOnAndARejectedOneReported) {
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  EXPECT_EQ(system.SetDistanceModel(AL_LINEAR_DISTANCE), 1);
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_LINEAR_DISTANCE);
  EXPECT_EQ(system.SetDistanceModel(12345), 0);
  EXPECT_EQ(alGetInteger(AL_DISTANCE_MODEL), AL_LINEAR_DISTANCE);
  EXPECT_EQ(ReportTexts(capture.text()), std::vector<std::string>{"set model distance."});
}
