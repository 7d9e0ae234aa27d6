// Faults of the machine around the library, which a game's sound must
// survive without taking the game down: the sound server dying under playing
// sounds and coming back, a machine without a "Generic Software" device, and
// the log's folder vanishing while the library writes to it.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ALInterposer.h"
#include "LoopbackSystem.h"
#include "PrivateServer.h"
#include "Recorder.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "VorbisSeam.h"
#include "Watchdog.h"

using olmsound::CSound;
using olmtest::PrivateServer;
using olmtest::StderrCapture;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

using olmtest::Contains;
using olmtest::WaitFor;

namespace {

// Reads the device of the running system, which TestSystem leaves protected.
class DeviceSystem : public olmtest::TestSystem {
 public:
  using CSoundSystem::Device;
};

// Runs work and returns how long it took; a call that does not return within
// the limit is a hang, and a hung call cannot be joined, so the process ends
// with the failure printed.
double Bounded(const char* what, std::chrono::seconds limit, const std::function<void()>& work) {
  const auto start = Clock::now();
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "EnvironmentFaultTests: %s did not return within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A tone on one side only, so a recording tells two sounds apart.
olmtest::Samples SideTone(bool left, double seconds, double frequency) {
  olmtest::Tone tone;
  tone.channels = 2;
  tone.seconds = seconds;
  tone.frequency = frequency;
  tone.level = left ? 0.5 : 0.0;
  tone.right = olmtest::ChannelTone{frequency, left ? 0.0 : 0.5};
  return olmtest::MakeTone(tone);
}

// Whether the captured output holds a report of this level and text.
bool HasReport(const std::string& captured, const char* level, const char* text) {
  for (const olmtest::ReportLine& report : olmtest::ParseReports(captured)) {
    if (report.Level == level && report.Text == text) return true;
  }
  return false;
}

// Whether a report says an OpenAL call met a name it did not know or a
// buffer it could not change: what a stale buffer name comes to.
bool NamesABadBuffer(const std::string& captured) {
  for (const std::string& text : olmtest::ReportTexts(captured)) {
    if (text.find("No valid buffer") != std::string::npos || text.find("No valid sound buffer al") != std::string::npos ||
        text == "Invalid Name" || text == "Invalid Operation") {
      return true;
    }
  }
  return false;
}

// A half-scale tone on one side of a stereo file mixes to about -12 dB on
// that side; the dither of the 16-bit mix leaves silence near -96 dB.
constexpr double kHeardDb = -20.0;
constexpr double kSilentDb = -90.0;

// Whether every 10 ms of the mix holds sound on that side.
::testing::AssertionResult HeardThroughout(const olmtest::Recording& heard, olmtest::Channel side) {
  const std::vector<double> levels = olmtest::LevelsDb(heard, side, 10.0);
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] < kHeardDb) return ::testing::AssertionFailure() << levels[i] << " dB at " << i * 10 << " ms";
  }
  if (levels.empty()) return ::testing::AssertionFailure() << "nothing rendered";
  return ::testing::AssertionSuccess();
}

double SecondsOf(ALuint source) {
  float seconds = -1.0f;
  alGetSourcef(source, AL_SEC_OFFSET, &seconds);
  return seconds;
}

}  // namespace

// A lost device (here the loopback device dropped on demand, as a server
// that dies drops OpenAL Soft's) is noticed by the next pass; calls still
// succeed on it, but nothing is heard. The library refuses to claim that
// plays succeed, and once a device opens again resumes every sound as it
// was: looping sounds play on from the offset the last pass saw, a paused
// one waits for Play, and so does a stream started after the last pass
// before each loss. Three cycles, so that a leak of a cycle shows under
// AddressSanitizer.
TEST(DeviceLoss, LostAndBackTheSoundsPlayOnAsTheyWere) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "left.wav").string(), SideTone(true, 20.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 660.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound whole;
  CSound stream;
  CSound paused;
  CSound late;
  ASSERT_EQ(system.LoadSound((dir / "left.wav").wstring().c_str(), &whole, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &stream, 1, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &late, 1, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &paused, 0, 0), 1);
  ASSERT_EQ(whole.PlayLoop(0.0f), 1);
  ASSERT_EQ(stream.PlayLoop(0.0f), 1);
  ASSERT_EQ(stream.WaitForStart(), 1);
  ASSERT_EQ(paused.Play(0.0f), 1);
  ASSERT_EQ(paused.Pause(), 1);
  // The listener's place must come back with the device too (the sounds
  // here are not positional, so it changes nothing heard).
  ASSERT_EQ(system.SetListenerPosition(2.0f, 0.0f, -1.0f), 1);

  const auto wholeSource = [&] {
    olmtest::SourceLock lock(system);
    unsigned int source = 0;
    return system.GetSource(&whole, source) != 0 ? source : 0u;
  };
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    system.Advance(600);
    const double before = SecondsOf(wholeSource());

    StderrCapture capture;
    late.Stop(0.0f);
    EXPECT_EQ(late.PlayLoop(0.0f) == 1 ? late.WaitForStart() : 0, 1);
    ASSERT_TRUE(system.LoseDevice()) << "the loss was not noticed";
    // Nothing is heard now, so nothing may claim to play; the states say
    // what each sound will do once sound is back.
    Bounded("calls on a lost device", std::chrono::seconds(10), [&] {
      EXPECT_EQ(whole.Play(0.0f), 0);
      EXPECT_EQ(paused.Play(0.0f), 0);
      EXPECT_EQ(whole.SetVolume(1.0f), 1);
      EXPECT_EQ(whole.IsState(), olmsound::SOURCE_PLAYING);
      EXPECT_EQ(stream.IsState(), olmsound::SOURCE_PLAYING);
      EXPECT_EQ(late.IsState(), olmsound::SOURCE_PLAYING);
      EXPECT_EQ(paused.IsState(), olmsound::SOURCE_PAUSED);
    });
    capture.stop();
    EXPECT_TRUE(HasReport(capture.text(), "WARNING", "Sound device lost.")) << capture.text();
    EXPECT_TRUE(HasReport(capture.text(), "ERROR", "Sound device lost.")) << capture.text();

    const int lostAt = system.NowMs();
    ASSERT_TRUE(system.RecoverDevice()) << "the device did not come back";
    EXPECT_LE(system.NowMs() - lostAt, 1200) << "the device was not tried again within about a second";
    const double after = SecondsOf(wholeSource());
    float listener[3] = {0.0f, 0.0f, 0.0f};
    alGetListenerfv(AL_POSITION, listener);
    EXPECT_EQ(std::vector<float>(listener, listener + 3), (std::vector<float>{2.0f, 0.0f, -1.0f}));
    // From where the last pass before the loss saw it.
    EXPECT_NEAR(after, before, 0.001);

    const olmtest::Recording heard = system.Advance(1000);
    EXPECT_TRUE(HeardThroughout(heard, olmtest::Channel::Left)) << "the looping sounds are not heard";
    EXPECT_LT(olmtest::RmsDb(heard, olmtest::Channel::Right), kSilentDb) << "the paused sound was heard";
    EXPECT_EQ(paused.IsState(), olmsound::SOURCE_PAUSED);
    EXPECT_EQ(late.IsState(), olmsound::SOURCE_PLAYING);
  }

  // The paused one resumes at Play.
  ASSERT_EQ(paused.Play(0.0f), 1);
  const olmtest::Recording heard = system.Advance(800);
  EXPECT_TRUE(HeardThroughout(heard, olmtest::Channel::Right)) << "the paused sound did not resume";

  // Released while the device is lost, everything goes at once.
  ASSERT_TRUE(system.LoseDevice());
  StderrCapture capture;
  const double releaseSeconds = Bounded("Release on a lost device", std::chrono::seconds(10), [&] {
    for (CSound* sound : {&whole, &stream, &paused, &late}) sound->Release();
    system.Release();
    system.Release();
  });
  capture.stop();
  EXPECT_LT(releaseSeconds, 1.0);
  EXPECT_EQ(system.InitDone, 0);
  EXPECT_FALSE(Contains(olmtest::ReportTexts(capture.text()), "Terminate")) << capture.text();
  EXPECT_EQ(capture.text().find("No delete sound File"), std::string::npos) << capture.text();
}

// A one-shot is made again on the device that comes back, as a shot (at its
// own volume, never looping) and not as its sound's own voice; the sound's
// pitch comes back with it.
TEST(SoundServer, LostAndBackAOneShotPlaysOnWithItsPitch) {
  PrivateServer server;
  ASSERT_TRUE(server.StartForThisProcess());
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));

  DeviceSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound;
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &sound, 0, 0), 1);
  ASSERT_EQ(sound.SetPitch(2.0f), 1);
  ASSERT_EQ(sound.PlayOneShot(1.0f), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(server.Kill());
  ASSERT_TRUE(WaitFor([&] { return system.IsDeviceLost() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitFor([&] { return system.IsDeviceLost() == 0; }, std::chrono::seconds(10)));

  {
    olmtest::SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 1u);
    const olmsound::SSourceRecord& shot = system.Sources[0];
    EXPECT_EQ(shot.Instance, 1);
    EXPECT_EQ(olmtest::SourceI(shot.Source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(olmtest::SourceI(shot.Source, AL_LOOPING), 0);
    EXPECT_EQ(olmtest::SourceF(shot.Source, AL_PITCH), 2.0f);
  }
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_STOPPED);
  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const olmtest::Recording heard = recorder.stop();
  EXPECT_GT(olmtest::RmsDb(heard, olmtest::Channel::Right, 0.2), -40.0) << "the shot is not heard";
  sound.Release();
  system.Release();
}

// A stream's start runs with the system's locks given back, so the update
// pass notices a loss meanwhile; the device is not rebuilt under the start
// (whose decode fills buffers of the old one), and the start, finding its
// device lost, fails as a play begun on a lost device does. Once it has, the
// device comes back and the stream plays again at its next Play. The seam
// holds the start inside its first decode, which no real file does.
TEST(DeviceLoss, AStreamStartingWhenTheDeviceIsLostFailsAndTheDeviceComesBackAfterIt) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 660.0)));
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound stream;
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &stream, 1, 0), 1);

  StderrCapture capture;
  // The passes go on while the start is held.
  system.WaitForStarts(false);
  olmtest::HoldNextOvRead();
  std::future<int> played = std::async(std::launch::async, [&] { return stream.Play(0.0f); });
  ASSERT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10))) << "the start never decoded";
  const bool noticed = system.LoseDevice();
  // The device is back at once, so every try to open one after about a
  // second would succeed: none may rebuild while the start runs.
  const bool rebuiltUnderTheStart = noticed && system.RecoverDevice();
  olmtest::ReleaseHeldOvRead();
  ASSERT_EQ(played.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the start did not end";
  EXPECT_TRUE(noticed) << "the loss was not noticed during the start";
  EXPECT_FALSE(rebuiltUnderTheStart);
  // Play answered before the start decoded; the start is what fails.
  EXPECT_EQ(played.get(), 1);
  EXPECT_EQ(stream.WaitForStart(), 0);
  capture.stop();
  EXPECT_TRUE(HasReport(capture.text(), "ERROR", "Sound device lost.")) << capture.text();
  system.WaitForStarts(true);

  ASSERT_TRUE(system.RecoverDevice()) << "the device did not come back";
  EXPECT_EQ(stream.IsState(), olmsound::SOURCE_STOPPED);
  ASSERT_EQ(stream.Play(0.0f), 1);
  EXPECT_TRUE(HeardThroughout(system.Advance(800), olmtest::Channel::Left)) << "the stream is not heard";
  stream.Release();
  system.Release();
}

// Sounds started less than one pass before the loss: no pass saw them play,
// yet while the device is lost they say they play, and they resume with the
// device like the others: a stream, a whole sound and a one-shot of it.
// Stopped and played again, the stream plays on buffers of the new device.
// The device goes after the plays and before the next pass, which no real
// timing can place.
TEST(DeviceLoss, SoundsStartedJustBeforeTheLossResumeOnTheNewDevice) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 660.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound stream;
  CSound whole;
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &stream, 1, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &whole, 0, 0), 1);

  StderrCapture capture;
  system.Advance(100);
  const int streamed = stream.PlayLoop(0.0f) == 1 ? stream.WaitForStart() : 0;
  EXPECT_EQ(streamed + whole.PlayLoop(0.0f) + whole.PlayOneShot(0.5f), 3);
  ASSERT_TRUE(system.LoseDevice()) << "the device was not lost";
  EXPECT_EQ(stream.IsState(), olmsound::SOURCE_PLAYING) << "the stream does not say it plays on";
  EXPECT_EQ(whole.IsState(), olmsound::SOURCE_PLAYING) << "the whole sound does not say it plays on";
  ASSERT_TRUE(system.RecoverDevice()) << "the device did not come back";
  EXPECT_EQ(stream.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_EQ(whole.IsState(), olmsound::SOURCE_PLAYING);
  {
    olmtest::SourceLock lock(system);
    int shots = 0;
    for (const olmsound::SSourceRecord& record : system.Sources) {
      if (record.Instance != 0 && olmtest::SourceI(record.Source, AL_SOURCE_STATE) == AL_PLAYING) ++shots;
    }
    EXPECT_EQ(shots, 1) << "the one-shot did not resume";
  }
  const olmtest::Recording resumed = system.Advance(800);
  EXPECT_TRUE(HeardThroughout(resumed, olmtest::Channel::Left)) << "the stream did not resume";
  EXPECT_TRUE(HeardThroughout(resumed, olmtest::Channel::Right)) << "the whole sound did not resume";

  EXPECT_EQ(stream.Stop(0.0f), 1);
  EXPECT_EQ(whole.Stop(0.0f), 1);
  EXPECT_EQ(stream.PlayLoop(0.0f), 1);
  EXPECT_EQ(stream.WaitForStart(), 1);
  EXPECT_TRUE(HeardThroughout(system.Advance(800), olmtest::Channel::Left)) << "the stream did not play again";
  stream.Release();
  whole.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

// A whole sound moved less than one pass before the loss resumes from where
// it was moved to, not from the offset the last pass saw.
TEST(DeviceLoss, AWholeSoundMovedJustBeforeTheLossResumesWhereItWasMoved) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound whole;
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &whole, 0, 0), 1);
  ASSERT_EQ(whole.Play(0.0f), 1);
  // A pass sees it play near its start.
  system.Advance(300);

  StderrCapture capture;
  EXPECT_EQ(whole.SetPlayPosition(15.0f), 1);
  ASSERT_TRUE(system.LoseDevice()) << "the device was not lost";
  ASSERT_TRUE(system.RecoverDevice()) << "the device did not come back";
  EXPECT_EQ(whole.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_NEAR(whole.GetPlayPosition(), 15.0f, 0.001f) << "it resumed from the offset the last pass saw";
  whole.Release();
  system.Release();
}

// A stream whose file was opened before the loss (its length asked) holds
// buffers with no voice to make again. A whole load after the recovery gets
// its buffer from the new device, whose names start again where the old
// device's did; the stream's next play must fill buffers of its own, not
// that one, nor delete it: neither once the load is done, nor while it
// decodes into the buffer's mapped storage (held there by the decoder's
// seam, as no real decode lasts long enough to play a stream meanwhile).
class StreamBesideANewLoad : public ::testing::TestWithParam<bool> {};

TEST_P(StreamBesideANewLoad, AStreamOpenedBeforeTheLossLeavesTheNewDevicesBuffersAlone) {
  const bool duringTheLoad = GetParam();
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 660.0)));
  ASSERT_TRUE(olmtest::WriteOgg((dir / "right.ogg").string(), SideTone(false, 2.0, 550.0)));
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound stream;
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &stream, 1, 0), 1);
  EXPECT_NEAR(stream.GetLength(), 3.0f, 0.01f);
  ASSERT_TRUE(system.LoseDevice());
  ASSERT_TRUE(system.RecoverDevice());

  StderrCapture capture;
  CSound whole;
  int loaded = -1;
  int played = -1;
  if (duringTheLoad) {
    olmtest::HoldNextOvRead();
    std::thread loader([&] { loaded = system.LoadSound((dir / "right.ogg").wstring().c_str(), &whole, 0, 0); });
    const bool held = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
    if (held) played = stream.Play(0.0f);
    olmtest::ReleaseHeldOvRead();
    loader.join();
    ASSERT_TRUE(held) << "the load was not held";
  } else {
    loaded = system.LoadSound((dir / "right.ogg").wstring().c_str(), &whole, 0, 0);
    played = stream.Play(0.0f);
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(played, 1);
  EXPECT_EQ(whole.Play(0.0f), 1);
  const olmtest::Recording heard = system.Advance(800);
  EXPECT_NEAR(whole.GetLength(), 2.0f, 0.01f) << "the stream wrote into the whole sound's buffer";
  EXPECT_TRUE(HeardThroughout(heard, olmtest::Channel::Left)) << "the stream is not heard";
  EXPECT_TRUE(HeardThroughout(heard, olmtest::Channel::Right)) << "the whole sound is not heard";
  stream.Release();
  whole.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(DeviceLoss, StreamBesideANewLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& when) {
                           return when.param ? "WhileTheLoadDecodes" : "AfterTheLoad";
                         });

// The rebuild holds the update and source locks while it places each sound
// again. A positional sound whose place OpenAL refuses (not a number) is
// reported there with its file's name, while a game thread inside a call of
// that sound holds the sound's own lock and waits for the source lock: the
// report must not wait for the sound's lock. The watchdog ends a deadlock.
TEST(DeviceLoss, TheRebuildNamesASoundWithoutWaitingForTheSoundsOwnLock) {
  const std::filesystem::path path = olmtest::TestDataDir() / "right.wav";
  ASSERT_TRUE(olmtest::WriteWav(path.string(), SideTone(false, 20.0, 550.0)));
  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound(0, 1);
  ASSERT_EQ(system.LoadSound(path.wstring().c_str(), &sound, 0, 0), 1);
  ASSERT_EQ(sound.PlayLoop(0.0f), 1);
  float nowhere[3] = {std::nanf(""), 0.0f, 0.0f};
  sound.SetPosition(nowhere);
  // Once a pass has seen it play, it is made again whatever else is mended.
  system.AdvanceToNextPass();
  {
    olmtest::SourceLock lock(system);
    ASSERT_TRUE(system.Sources.size() == 1 && system.Sources[0].LastState == AL_PLAYING);
  }

  // Made before the capture, so that a hang is told on the real standard error.
  olmtest::Watchdog watchdog(std::chrono::seconds(40), "a rebuild while a game thread asks a sound's state");
  StderrCapture capture;
  std::atomic<bool> asking{true};
  {
    std::thread asker([&] {
      while (asking.load()) {
        sound.IsState();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool recovered = system.LoseDevice() && system.RecoverDevice();
    asking.store(false);
    asker.join();
    EXPECT_TRUE(recovered) << "the device did not come back";
  }
  capture.stop();
  const std::string name(path.string());
  EXPECT_TRUE(HasReport(capture.text(), "ERROR", ("Set source AL_POSITION. File " + name + ".").c_str()))
      << capture.text();
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  sound.Release();
  system.Release();
}

// Where no device is called "Generic Software" (a desktop's ordinary sound
// card), Init opens the default output and says which; OLMSOUND_DEVICE names
// another, or (empty) the default.
TEST(SoundServer, WithoutGenericSoftwareTheDefaultOrTheNamedDeviceIsOpened) {
  PrivateServer server("Desk Speakers");
  ASSERT_TRUE(server.StartForThisProcess());
  struct Case {
    const char* Variable;  // OLMSOUND_DEVICE, or null for unset
    int Init;
    const char* Report;  // what Init says
  };
  const Case cases[] = {
      {nullptr, 1, "Open sound device Desk Speakers."},
      {"", 1, "Open sound device Desk Speakers."},
      {"Desk Speakers", 1, "Open sound device Desk Speakers."},
      {"No Such Device", 0, "Open sound device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Variable != nullptr ? c.Variable : "(unset)");
    if (c.Variable != nullptr) {
      setenv("OLMSOUND_DEVICE", c.Variable, 1);
    } else {
      unsetenv("OLMSOUND_DEVICE");
    }
    olmtest::TestSystem system;
    EXPECT_EQ(system.GetDeviceName(), "");
    StderrCapture capture;
    EXPECT_EQ(system.Init(2), c.Init);
    capture.stop();
    EXPECT_TRUE(Contains(olmtest::ReportTexts(capture.text()), c.Report)) << capture.text();
    EXPECT_EQ(system.GetDeviceName(), c.Init == 1 ? "Desk Speakers" : "");
  }
  unsetenv("OLMSOUND_DEVICE");
  EXPECT_TRUE(Contains(olmsound::CSoundSystem::ListOutputDevices(), "Desk Speakers"));
}

// The log's folder removed while the library logs to it: every entry still
// reaches the debugger output, and the library does not bring the folder or
// its file back.
TEST(DebugLog, TheFolderRemovedWhileLoggingLeavesTheDebuggerOutput) {
  const std::filesystem::path dir = olmtest::TestDataDir() / "logs";
  std::filesystem::create_directories(dir);
  olmsound::InitDebugSystemSound(dir.wstring().c_str(), L"sound.html");
  ASSERT_TRUE(std::filesystem::exists(dir / "sound.html"));

  olmtest::TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound;
  StderrCapture capture;
  EXPECT_EQ(system.LoadSound(L"before.wav", &sound, 0, 0), 0);
  std::ifstream file(dir / "sound.html");
  const std::string logged((std::istreambuf_iterator<char>(file)), {});
  file.close();

  std::filesystem::remove_all(dir);
  EXPECT_EQ(system.LoadSound(L"after.wav", &sound, 0, 0), 0);
  // Reports from a thread other than the one that started the log, too.
  std::thread([&] { EXPECT_EQ(sound.Pause(), 0); }).join();
  olmsound::g_DebugSystemSound.StopLogging();
  system.Release();
  system.Release();
  capture.stop();

  EXPECT_NE(logged.find("ERROR: No find sound file before.wav."), std::string::npos) << logged;
  const Texts texts = olmtest::ReportTexts(capture.text());
  const Texts wanted = {"No find sound file before.wav.", "No find sound file after.wav.", "No init sound", "Beg",
                        "End"};
  for (const std::string& text : wanted) EXPECT_TRUE(Contains(texts, text)) << text << "\n" << capture.text();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The closing text could not be written, so logging stays on.
  EXPECT_EQ(olmsound::g_DebugSystemSound.Logging, 1);
}

// Closing the old device frees the storage a whole load may be decoding
// into (OpenAL's mapped buffer), so the rebuild after a loss waits for such
// a load to end, and then runs at once. A real decode is over before a test
// could lose the device under it: the decoder's seam holds the load in a
// read. The passes run on a thread of their own, which the rebuild holds.
TEST(DeviceLoss, TheRebuildWaitsForALoadDecodingIntoAMappedBuffer) {
  const std::filesystem::path path = olmtest::TestDataDir() / "left.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(path.string(), SideTone(true, 10.0, 440.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sound;
  int loaded = -1;
  olmtest::HoldNextOvRead();
  std::thread loader([&] { loaded = system.LoadSound(path.wstring().c_str(), &sound, 0, 0); });
  bool held = olmtest::WaitForHeldOvRead(std::chrono::seconds(10)) && system.LoseDevice();
  std::atomic<bool> recovered{false};
  std::atomic<bool> returned{false};
  std::optional<std::thread> passes;
  bool waitedForTheLoad = false;
  if (held) {
    passes.emplace([&] {
      recovered = system.RecoverDevice();
      returned = true;
    });
    // Two reopen periods with a device to open pass in a few milliseconds
    // of rendering; a second of the load held is far beyond them.
    waitedForTheLoad = !WaitFor([&] { return returned.load(); }, std::chrono::seconds(1));
    EXPECT_EQ(system.IsDeviceLost(), 1) << "the device was rebuilt under a mapped buffer";
  }
  olmtest::ReleaseHeldOvRead();
  loader.join();
  {
    const olmtest::Watchdog watchdog(std::chrono::seconds(30), "the rebuild after the held load");
    if (passes) passes->join();
  }
  ASSERT_TRUE(held) << "the load was not held, or the device not lost";
  EXPECT_TRUE(waitedForTheLoad) << "the rebuild did not wait for the load";
  EXPECT_EQ(loaded, 1);

  // Once the load is over, the rebuild runs and makes its buffer again.
  ASSERT_TRUE(recovered.load());
  ASSERT_EQ(sound.Play(0.0f), 1);
  EXPECT_TRUE(HeardThroughout(system.Advance(600), olmtest::Channel::Left)) << "the loaded sound is not heard";
  sound.Release();
  system.Release();
}

namespace {

// The first 600 ms of mix once play() has started a sound; a play that
// fails is a test failure and gives silence.
olmtest::Recording Hear(olmtest::LoopbackSystem& system, const std::function<int()>& play) {
  EXPECT_EQ(play(), 1);
  return system.Advance(600);
}

// Brings the lost device back with the passes on a thread of their own, and
// runs `during` while the rebuild is held in its first decode: while the
// device is lost nothing else decodes Ogg, so the next read is the
// rebuild's. Fails when the rebuild never decoded (`during` is then not
// run) or the device did not come back.
::testing::AssertionResult RecoverWithTheDecodeHeld(olmtest::LoopbackSystem& system,
                                                    const std::function<void()>& during) {
  olmtest::HoldNextOvRead();
  bool recovered = false;
  std::thread passes([&] { recovered = system.RecoverDevice(); });
  const bool held = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  if (held) during();
  olmtest::ReleaseHeldOvRead();
  passes.join();
  if (!held) return ::testing::AssertionFailure() << "the rebuild did not decode";
  if (!recovered) return ::testing::AssertionFailure() << "the device did not come back";
  return ::testing::AssertionSuccess();
}

// Whether a recording holds the one side's tone and nothing on the other.
::testing::AssertionResult OnlyOnSide(const olmtest::Recording& heard, olmtest::Channel side) {
  const olmtest::Channel other = side == olmtest::Channel::Left ? olmtest::Channel::Right : olmtest::Channel::Left;
  const double wanted = olmtest::RmsDb(heard, side);
  // Past the first mix update, in which a sound stopped just before fades out.
  const double unwanted = olmtest::RmsDb(heard, other, 0.02);
  if (HeardThroughout(heard, side) && unwanted < kSilentDb) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the wanted side at " << wanted << " dB, the other at " << unwanted << " dB";
}


}  // namespace

// A whole sound loaded from memory is made again on the new device, as file
// sounds are: it plays its own audio (not the file sound's whose buffer took
// its old name there), its one-shots play, and its release deletes its own
// buffer alone. Nothing at the releases names a buffer the device lacks.
TEST(DeviceLoss, LostAndBackASoundFromMemoryPlaysItsOwnAudio) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "left.wav").string(), SideTone(true, 5.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 5.0, 550.0)));
  const std::optional<std::vector<uint8_t>> bytes = olmtest::ReadBytes((dir / "left.wav").string());
  ASSERT_TRUE(bytes.has_value());

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound memory;
  CSound file;
  // The memory sound's buffer first, so that on the new device the file's
  // buffer is made under the name the memory sound had.
  ASSERT_EQ(system.LoadSoundFromMemory(L"packed/left.wav", bytes->data(), bytes->size(), &memory, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &file, 0, 0), 1);
  // Two losses: what the sound keeps must serve every rebuild, not the
  // first alone.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(system.LoseDevice());
    ASSERT_TRUE(system.RecoverDevice());
  }

  StderrCapture capture;
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return memory.Play(0.0f); }), olmtest::Channel::Left));
  EXPECT_EQ(memory.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return memory.PlayOneShot(1.0f); }), olmtest::Channel::Left));
  memory.Release();
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return file.Play(0.0f); }), olmtest::Channel::Right));
  file.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

// A whole load that decodes while the device comes back fills a buffer of
// the new device, not the buffer of another sound that took its name there,
// and it succeeds. The decoder's seam holds the load inside its decode
// while the device is rebuilt, which a real decode is over too soon for.
TEST(DeviceLoss, AWholeLoadDecodingWhileTheDeviceComesBackFillsABufferOfTheNewDevice) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "gone.wav").string(), SideTone(false, 0.3, 330.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 5.0, 550.0)));
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 440.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound gone;
  CSound right;
  CSound left;
  // The first buffer's name is free on the old device when the load makes
  // its own, and the right sound's buffer gets it on the new one.
  ASSERT_EQ(system.LoadSound((dir / "gone.wav").wstring().c_str(), &gone, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &right, 0, 0), 1);
  gone.Release();
  ASSERT_TRUE(system.LoseDevice());

  int loaded = -1;
  olmtest::HoldNextOvRead();
  std::thread loader([&] { loaded = system.LoadSound((dir / "left.ogg").wstring().c_str(), &left, 0, 0); });
  const bool held = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  const bool back = held && system.RecoverDevice();
  olmtest::ReleaseHeldOvRead();
  loader.join();
  ASSERT_TRUE(held) << "the load was not held";
  ASSERT_TRUE(back) << "the device did not come back during the load";
  EXPECT_EQ(loaded, 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return right.Play(0.0f); }), olmtest::Channel::Right));
  EXPECT_EQ(right.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return left.Play(0.0f); }), olmtest::Channel::Left));
  left.Release();
  right.Release();
  system.Release();
}

// The rebuild decodes each buffer again; a sound that loads the same file
// meanwhile counts on that buffer too, so once the first sound is released
// the second still plays its file, even after another file's load takes
// the slot a wrongly freed buffer would leave. The seam holds the rebuild's
// decode.
TEST(DeviceLoss, ALoadOfTheSameFileDuringTheRebuildKeepsItsBuffer) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 5.0, 550.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound first;
  CSound second;
  CSound other;
  const std::wstring left = (dir / "left.ogg").wstring();
  ASSERT_EQ(system.LoadSound(left.c_str(), &first, 0, 0), 1);
  ASSERT_TRUE(system.LoseDevice());
  int loaded = -1;
  ASSERT_TRUE(RecoverWithTheDecodeHeld(system, [&] {
    Bounded("a load during the rebuild", std::chrono::seconds(10),
            [&] { loaded = system.LoadSound(left.c_str(), &second, 0, 0); });
  }));
  EXPECT_EQ(loaded, 1);

  first.Release();
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &other, 0, 0), 1);
  StderrCapture capture;
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return second.Play(0.0f); }), olmtest::Channel::Left));
  second.Release();
  other.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

// After a recovery every whole buffer is one of the new device: the
// releases of whole sounds, played or never played, from files or from
// memory, find their buffers and delete them, and the teardown finds none
// left. (Three sounds share a file and a name in memory, so that a lost
// count or a name dropped twice would show.)
TEST(DeviceLoss, AfterARecoveryEveryReleaseFindsItsBuffer) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteWav((dir / "a.wav").string(), SideTone(true, 2.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "b.wav").string(), SideTone(false, 2.0, 550.0)));
  ASSERT_TRUE(olmtest::WriteOgg((dir / "c.ogg").string(), SideTone(true, 3.0, 660.0)));
  const std::optional<std::vector<uint8_t>> bytes = olmtest::ReadBytes((dir / "b.wav").string());
  ASSERT_TRUE(bytes.has_value());

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound sounds[6];
  ASSERT_EQ(system.LoadSound((dir / "a.wav").wstring().c_str(), &sounds[0], 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "a.wav").wstring().c_str(), &sounds[1], 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "a.wav").wstring().c_str(), &sounds[2], 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "c.ogg").wstring().c_str(), &sounds[3], 0, 0), 1);
  ASSERT_EQ(system.LoadSoundFromMemory(L"b.wav", bytes->data(), bytes->size(), &sounds[4], 0), 1);
  ASSERT_EQ(system.LoadSoundFromMemory(L"b.wav", bytes->data(), bytes->size(), &sounds[5], 0), 1);
  ASSERT_EQ(sounds[0].PlayLoop(0.0f), 1);
  ASSERT_EQ(sounds[4].PlayLoop(0.0f), 1);
  ASSERT_TRUE(system.LoseDevice());
  ASSERT_TRUE(system.RecoverDevice());

  StderrCapture capture;
  for (CSound& sound : sounds) sound.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
  EXPECT_EQ(capture.text().find("No delete sound File"), std::string::npos) << capture.text();
}

// While the rebuild decodes a whole file again, game threads go on: calls on
// a looping sound, a stopped effect's Stop and Play, and a load of a file the
// rebuild did not know all return while the decode is held. The device reads
// lost until every buffer is made again, so Play refuses as during the loss;
// once back, the looping sound plays on at the volume set meanwhile, each
// sound plays its own file, the one loaded during the rebuild included.
TEST(DeviceLoss, TheRebuildsDecodeHoldsUpNoCallOfAGameThread) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "effect.wav").string(), SideTone(false, 2.0, 660.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "late.wav").string(), SideTone(true, 5.0, 330.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound music;
  CSound loop;
  CSound effect;
  CSound late;
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &music, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &loop, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "effect.wav").wstring().c_str(), &effect, 0, 0), 1);
  ASSERT_EQ(loop.PlayLoop(0.0f), 1);
  system.AdvanceToNextPass();
  ASSERT_TRUE(system.LoseDevice());

  olmtest::Watchdog watchdog(std::chrono::seconds(60), "calls of a game thread during a held rebuild");
  struct SCalls {
    olmsound::ESource_State State = olmsound::SOURCE_NONE;
    int Volume = -1;
    int Position = -1;
    int Stop = -1;
    int Play = -1;
    int Load = -1;
    int Lost = -1;
  } calls;
  std::future<void> game;
  bool returned = false;
  const ::testing::AssertionResult recovered = RecoverWithTheDecodeHeld(system, [&] {
    game = std::async(std::launch::async, [&] {
      calls.State = loop.IsState();
      calls.Volume = loop.SetVolume(0.5f);
      float place[3] = {1.0f, 0.0f, 0.0f};
      calls.Position = loop.SetPosition(place);
      calls.Stop = effect.Stop(0.0f);
      calls.Play = effect.Play(0.0f);
      calls.Load = system.LoadSound((dir / "late.wav").wstring().c_str(), &late, 0, 0);
      calls.Lost = system.IsDeviceLost();
    });
    returned = game.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  if (game.valid()) game.get();
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(returned) << "a game thread's calls waited for the rebuild's decode";
  if (returned) {
    EXPECT_EQ(calls.State, olmsound::SOURCE_PLAYING);
    EXPECT_EQ(calls.Volume, 1);
    EXPECT_EQ(calls.Position, 1);
    EXPECT_EQ(calls.Stop, 1);
    EXPECT_EQ(calls.Play, 0);
    EXPECT_EQ(calls.Load, 1);
    EXPECT_EQ(calls.Lost, 1);
  }

  EXPECT_EQ(loop.IsState(), olmsound::SOURCE_PLAYING);
  {
    olmtest::SourceLock lock(system);
    unsigned int source = 0;
    ASSERT_EQ(system.GetSource(&loop, source), 1);
    EXPECT_FLOAT_EQ(olmtest::SourceF(source, AL_GAIN), 0.5f);
  }
  EXPECT_EQ(effect.IsState(), olmsound::SOURCE_STOPPED);
  StderrCapture capture;
  // The resumed loop's source starts on the new device with OpenAL's own
  // short ramp from silence.
  system.Advance(100);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return loop.IsState() == olmsound::SOURCE_PLAYING ? 1 : 0; }),
                         olmtest::Channel::Right));
  EXPECT_EQ(loop.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return music.Play(0.0f); }), olmtest::Channel::Left));
  EXPECT_EQ(music.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return effect.Play(0.0f); }), olmtest::Channel::Right));
  EXPECT_EQ(effect.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return late.Play(0.0f); }), olmtest::Channel::Left));
  for (CSound* sound : {&music, &loop, &effect, &late}) sound->Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

// A sound from memory released while the rebuild decodes, and its name
// loaded again from other bytes, gets the same registry slot and object:
// once back it plays the new bytes, not those the rebuild read before.
TEST(DeviceLoss, ANameLoadedAgainDuringTheRebuildPlaysItsNewBytes) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "hold.ogg").string(), SideTone(true, 1.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "left.wav").string(), SideTone(true, 5.0, 330.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 5.0, 550.0)));
  const std::optional<std::vector<uint8_t>> left = olmtest::ReadBytes((dir / "left.wav").string());
  const std::optional<std::vector<uint8_t>> right = olmtest::ReadBytes((dir / "right.wav").string());
  ASSERT_TRUE(left.has_value() && right.has_value());

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound hold;
  CSound first;
  CSound again;
  // The Ogg first, so that the rebuild is held before it decodes the bytes.
  ASSERT_EQ(system.LoadSound((dir / "hold.ogg").wstring().c_str(), &hold, 0, 0), 1);
  ASSERT_EQ(system.LoadSoundFromMemory(L"packed.wav", left->data(), left->size(), &first, 0), 1);
  ASSERT_TRUE(system.LoseDevice());

  olmtest::Watchdog watchdog(std::chrono::seconds(60), "a load again during a held rebuild");
  int loaded = -1;
  ASSERT_TRUE(RecoverWithTheDecodeHeld(system, [&] {
    first.Release();
    loaded = system.LoadSoundFromMemory(L"packed.wav", right->data(), right->size(), &again, 0);
  }));
  EXPECT_EQ(loaded, 1);

  StderrCapture capture;
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return again.Play(0.0f); }), olmtest::Channel::Right));
  again.Release();
  hold.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}

// Without thread contexts (an OpenAL that lacks them; the seam hides OpenAL
// Soft's) the rebuild decodes under its locks instead, and comes out the
// same: a loop plays on, each buffer plays its own file, and every release
// finds its buffer.
TEST(DeviceLoss, WithoutThreadContextsTheRebuildStillMakesEveryBufferOnTheNewDevice) {
  const std::filesystem::path dir = olmtest::TestDataDir();
  ASSERT_TRUE(olmtest::WriteOgg((dir / "left.ogg").string(), SideTone(true, 3.0, 440.0)));
  ASSERT_TRUE(olmtest::WriteWav((dir / "right.wav").string(), SideTone(false, 20.0, 550.0)));

  olmtest::LoopbackSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound music;
  CSound loop;
  ASSERT_EQ(system.LoadSound((dir / "left.ogg").wstring().c_str(), &music, 0, 0), 1);
  ASSERT_EQ(system.LoadSound((dir / "right.wav").wstring().c_str(), &loop, 0, 0), 1);
  ASSERT_EQ(loop.PlayLoop(0.0f), 1);
  system.AdvanceToNextPass();
  olmtest::HideThreadContexts(true);
  const bool recovered = system.LoseDevice() && system.RecoverDevice();
  olmtest::HideThreadContexts(false);
  ASSERT_TRUE(recovered);

  StderrCapture capture;
  // The resumed loop's source starts on the new device with OpenAL's own
  // short ramp from silence.
  system.Advance(100);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return loop.IsState() == olmsound::SOURCE_PLAYING ? 1 : 0; }),
                         olmtest::Channel::Right));
  EXPECT_EQ(loop.Stop(0.0f), 1);
  EXPECT_TRUE(OnlyOnSide(Hear(system, [&] { return music.Play(0.0f); }), olmtest::Channel::Left));
  music.Release();
  loop.Release();
  system.Release();
  capture.stop();
  EXPECT_FALSE(NamesABadBuffer(capture.text())) << capture.text();
}
