// Faults of the machine around the library, which a game's sound must
// survive without taking the game down: the sound server dying under playing
// streams, and the log's folder vanishing while the library writes to it.

#include <gtest/gtest.h>

#include <AL/alc.h>
#include <AL/alext.h>
#include <signal.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"

using olmsound::CSound;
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

int Connected(ALCdevice* device) {
  ALCint connected = -1;
  alcGetIntegerv(device, ALC_CONNECTED, 1, &connected);
  return connected;
}

// A sound server of the test's own, made by the rig's script in a folder of
// the test: killing the rig's shared server would break every test after
// this one.
class PrivateServer {
 public:
  explicit PrivateServer(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~PrivateServer() { Script("stop"); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Start() { return Script("start"); }

  // kill -9 of the server process, as a crash would end it; true once it is
  // gone (reaped, or a zombie).
  bool Kill() {
    std::ifstream file(dir_ / "runtime" / "pulse" / "pid");
    long pid = 0;
    if (!(file >> pid) || pid <= 1) return false;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
    return WaitFor([&] { return !Running(pid); }, std::chrono::seconds(5));
  }

  std::string Address() const { return "unix:" + (dir_ / "runtime" / "pulse" / "native").string(); }

 private:
  static bool Running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  bool Script(const char* command) {
    // The test sources sit in tests/, beside scripts/.
    const std::filesystem::path script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts" / "sound-server.sh";
    const std::string line =
        script.string() + " " + command + " " + dir_.string() + " >>" + (dir_.string() + ".log") + " 2>&1";
    return std::system(line.c_str()) == 0;
  }

  std::filesystem::path dir_;
};

}  // namespace

// OpenAL Soft 1.19 marks its PulseAudio device disconnected when the server
// goes (ALC_EXT_disconnect), after which sources read as stopped and every
// call still succeeds; its backend was chosen at the process's first OpenAL
// call and connects afresh for each device, so once the server is back a new
// Init in the same process opens it again.
TEST(SoundServer, DiesUnderStreams) {
  // A short folder name: the server's socket path must fit a sockaddr_un.
  PrivateServer server(olmtest::TestDataDir() / "srv");
  ASSERT_LT(server.Address().size(), sizeof(sockaddr_un::sun_path) + 5) << server.Address();
  ASSERT_TRUE(server.Start());
  // Before the process's first OpenAL call, which picks the backend; the
  // recorder follows PULSE_SERVER too.
  setenv("PULSE_SERVER", server.Address().c_str(), 1);
  unsetenv("OLM_RIG_PULSE_SERVER");

  const std::filesystem::path dir = olmtest::TestDataDir();
  olmtest::Tone tone;
  tone.seconds = 0.6;
  ASSERT_TRUE(olmtest::WriteOgg((dir / "music.ogg").string(), olmtest::MakeMusic(2, 44100, 6.0)));
  ASSERT_TRUE(olmtest::WriteOgg((dir / "loop.ogg").string(), tone));
  ASSERT_TRUE(olmtest::WriteWav((dir / "tone.wav").string(), tone));
  const std::wstring music = (dir / "music.ogg").wstring();
  const std::wstring loop = (dir / "loop.ogg").wstring();
  const std::wstring whole = (dir / "tone.wav").wstring();

  DeviceSystem system;
  ASSERT_EQ(system.Init(2), 1);
  CSound streams[2];
  CSound wave;
  ASSERT_EQ(system.LoadSound(music.c_str(), &streams[0], 1, 0), 1);
  ASSERT_EQ(system.LoadSound(loop.c_str(), &streams[1], 1, 0), 1);
  ASSERT_EQ(system.LoadSound(whole.c_str(), &wave, 0, 0), 1);
  ASSERT_EQ(streams[0].Play(0.0f), 1);
  ASSERT_EQ(streams[1].PlayLoop(0.5f), 1);
  ASSERT_EQ(wave.PlayLoop(0.0f), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(Connected(system.Device), 1);
  ASSERT_EQ(streams[0].IsState(), olmsound::SOURCE_PLAYING);

  StderrCapture capture;
  ASSERT_TRUE(server.Kill());
  EXPECT_TRUE(WaitFor([&] { return Connected(system.Device) == 0; }, std::chrono::seconds(5)))
      << "the device was not marked disconnected";

  // The game goes on calling while the update thread keeps serving the
  // streams; nothing may crash or hang.
  Bounded("playing on a lost device", std::chrono::seconds(10), [&] {
    const auto end = Clock::now() + std::chrono::seconds(1);
    for (int i = 0; Clock::now() < end; ++i) {
      wave.Play(0.0f);
      streams[1].PlayLoop(0.2f);
      streams[0].SetVolume(i % 2 == 0 ? 0.5f : 1.0f);
      system.SetVolume(0, 0.8f);
      if (i % 5 == 0) streams[0].Stop(0.3f);
      if (i % 7 == 0) {
        system.Frozen();
        system.UnFrozen();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // A sound on a lost device stops; a looping stream never ends by itself, so
  // only a whole sound's state says so.
  EXPECT_EQ(wave.IsState(), olmsound::SOURCE_STOPPED);

  const double releaseSeconds = Bounded("Release on a lost device", std::chrono::seconds(10), [&] {
    for (CSound* sound : {&streams[0], &streams[1], &wave}) sound->Release();
    system.Release();
    system.Release();
  });
  EXPECT_LT(releaseSeconds, 3.0);
  EXPECT_EQ(system.InitDone, 0);

  // The library has nothing of its own to report about the loss, since every
  // OpenAL call succeeds on a lost device; a new Init while the server is
  // still down fails and says so.
  EXPECT_EQ(system.Init(2), 0);
  const Texts texts = olmtest::ReportTexts(capture.text());
  EXPECT_TRUE(Contains(texts, "Open sound device.")) << capture.text();
  EXPECT_FALSE(Contains(texts, "Terminate")) << capture.text();
  EXPECT_EQ(capture.text().find("No delete sound File"), std::string::npos) << capture.text();
  // OpenAL Soft reports the lost connection on its own diagnostics.
  EXPECT_NE(capture.text().find("Received context failure"), std::string::npos) << capture.text();
  capture.stop();

  // The server back under the same address: the same process starts again.
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(system.Init(2), 1);
  EXPECT_EQ(Connected(system.Device), 1);
  CSound again;
  ASSERT_EQ(system.LoadSound(music.c_str(), &again, 1, 0), 1);
  olmtest::Recorder recorder;
  ASSERT_TRUE(recorder.start());
  ASSERT_EQ(again.Play(0.0f), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const olmtest::Recording heard = recorder.stop();
  EXPECT_EQ(again.IsState(), olmsound::SOURCE_PLAYING);
  EXPECT_GT(olmtest::RmsDb(heard, olmtest::Channel::Left, 0.3), -40.0) << "nothing heard after the new Init";
  again.Release();
  system.Release();
  system.Release();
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
