#include "Player.h"

#include <DebugSystemSound.h>
#include <Sound.h>
#include <SoundSystem.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "StateName.h"
#include "olmplatform/WideString.h"

namespace olmplay {

namespace {

using Clock = std::chrono::steady_clock;
using olmsound::CSound;
using olmsound::CSoundSystem;
using olmsound::ESource_State;

// The library's path buffers hold 260 wide characters with the terminator.
constexpr size_t kLibraryMaxPath = 259;
// The main loop looks at the sounds this often; fades move in the library's
// 200 ms update steps, so this is fine enough to see each.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
// Longer than an update pass, within which the end notice follows the end.
constexpr auto kNoticeWait = std::chrono::milliseconds(500);
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
// A fade-out ends at the first update pass at or after its length; allow ten
// passes more before deciding the library will not stop the sound.
constexpr double kStopGraceSeconds = 2.0;

// A loaded sound that holds no source reads as stopped; either way it is
// over for the player.
bool Ended(ESource_State state) {
  return state == olmsound::SOURCE_STOPPED || state == olmsound::SOURCE_NONE ||
         state == olmsound::SOURCE_NOT_LOADED;
}

// M:SS.s, or H:MM:SS.s from an hour on.
std::string FormatTime(double seconds) {
  const long long tenths = std::llround(std::max(0.0, seconds) * 10.0);
  const long long total = tenths / 10;
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", total / 3600, total / 60 % 60, total % 60,
                  tenths % 10);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", total / 60, total % 60, tenths % 10);
  }
  return text;
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// Cuts a UTF-8 line to `columns` characters, so a redrawn line never wraps
// (a wrapped line cannot be redrawn with \r).
std::string FitColumns(const std::string& line, int columns) {
  if (columns <= 0) return line;
  int count = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (count++ == columns) return line.substr(0, i);
  }
  return line;
}

std::wstring WideOrEmpty(const std::string& text) { return WideFromUtf8(text).value_or(std::wstring()); }

bool Opens(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

size_t WideLength(const std::string& text) { return WideOrEmpty(text).size(); }

// Finds a file as the library will: the name itself, then each folder of
// --path in order. Checked here so that a missing file gets olmplay's own
// message and no device is opened for a typo. Returns the error line, or an
// empty text with `found` set.
std::string Locate(const std::string& name, const std::vector<std::string>& folders, std::string& found) {
  if (!WideFromUtf8(name)) return "olmplay: " + name + ": the name is not UTF-8, which the library needs";
  std::vector<std::string> candidates{name};
  for (const std::string& folder : folders) candidates.push_back(folder + "/" + name);
  for (const std::string& candidate : candidates) {
    if (!Opens(candidate)) continue;
    std::error_code error;
    if (std::filesystem::is_directory(candidate, error)) return "olmplay: " + candidate + ": is a folder";
    if (WideLength(candidate) > kLibraryMaxPath) {
      return "olmplay: " + candidate + ": the path is longer than the library's " + std::to_string(kLibraryMaxPath) +
             " characters";
    }
    found = candidate;
    return "";
  }
  return "olmplay: " + name + ": no such file" + (folders.empty() ? "" : " (nor in the --path folders)");
}

struct Track {
  std::string name;     // as given, which the library looks up
  std::string display;  // its file name without folders
  std::optional<double> seconds;
  std::unique_ptr<CSound> sound;
  Clock::time_point started;
  std::optional<double> endedAfter;
  ESource_State state = olmsound::SOURCE_NOT_LOADED;
  // End notices the library has sent and the player has not shown yet.
  std::unique_ptr<std::atomic<int>> notices = std::make_unique<std::atomic<int>>(0);
  bool noticed = false;
  std::optional<Clock::time_point> stoppedAt;
};

// Runs on the library's update thread: the player's loop says it.
void NoteEnd(CSound*, void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

class Session {
 public:
  Session(const Options& opts, const Console& console, const Hooks& hooks)
      : opts_(opts), console_(console), hooks_(hooks) {}

  int Run() {
    for (const std::string& file : opts_.files) {
      Track track;
      track.name = file;
      track.display = BaseName(file);
      std::string path;
      if (const std::string error = Locate(file, opts_.paths, path); !error.empty()) return Fail(error);
      tracks_.push_back(std::move(track));
    }
    if (opts_.logDirectory) {
      std::error_code error;
      if (!std::filesystem::is_directory(*opts_.logDirectory, error)) {
        return Fail("olmplay: --log: no folder '" + *opts_.logDirectory + "'");
      }
      olmsound::InitDebugSystemSound(WideOrEmpty(*opts_.logDirectory).c_str(), WideOrEmpty(*opts_.logName).c_str());
    }
    // Made only now, so a file not found leaves no trace of the library.
    system_ = std::make_unique<CSoundSystem>();
    for (const std::string& folder : opts_.paths) {
      if (system_->AddPath(WideOrEmpty(folder).c_str()) == 0) {
        return Fail("olmplay: --path: the library refused the folder '" + folder + "'");
      }
    }

    if (opts_.device) setenv("OLMSOUND_DEVICE", opts_.device->c_str(), 1);
    if (system_->Init(opts_.GroupCount()) == 0) {
      std::fputs(NoDeviceText().c_str(), console_.err);
      system_->Release();
      return kExitFailure;
    }
    initialised_ = true;
    if (hooks_.started) hooks_.started();

    if (opts_.distanceModel && system_->SetDistanceModel(*opts_.distanceModel) == 0) {
      return Fail("olmplay: --distance-model: the library refused it");
    }
    if (opts_.master) system_->SetVolume(*opts_.master);
    for (const auto& [group, volume] : opts_.groupVolumes) system_->SetVolume(group, volume);

    for (Track& track : tracks_) {
      track.sound = std::make_unique<CSound>(opts_.group, opts_.position ? 1 : 0);
      if (system_->LoadSound(WideOrEmpty(track.name).c_str(), track.sound.get(), opts_.stream ? 1 : 0,
                            opts_.streamAlways ? 1 : 0) == 0) {
        return Fail("olmplay: cannot load " + track.name);
      }
      // LoadSound resets the sound's settings, so they come after it.
      track.sound->SetVolume(opts_.volume);
      if (opts_.position) {
        std::array<float, 3> xyz = *opts_.position;
        track.sound->SetPosition(xyz.data());
      }
      if (const float length = track.sound->GetLength(); length > 0.0f) track.seconds = length;
      if (opts_.pitch && track.sound->SetPitch(*opts_.pitch) == 0) return Fail("olmplay: --pitch: the library refused it");
      if (opts_.start && track.sound->SetPlayPosition(*opts_.start) == 0) {
        return Fail("olmplay: --start: " + track.name + " is not " + FormatSeconds(*opts_.start) + " s long");
      }
      track.sound->SetOnEnd(&NoteEnd, track.notices.get());
    }
    for (Track& track : tracks_) {
      if (Start(*track.sound) == 0) return Fail("olmplay: cannot play " + track.name);
      track.started = Clock::now();
      track.state = olmsound::SOURCE_PLAYING;
      if (!console_.terminal) {
        Say(track.display + ": playing" + (opts_.loop ? " in a loop" : "") +
            (track.seconds ? ", " + FormatTime(*track.seconds) + " long" : ""));
      }
    }
    return Watch();
  }

  ~Session() { Shutdown(); }

 private:
  // Without --priority the sound keeps the library's default priority.
  int Start(CSound& sound) {
    const float fade = opts_.fadeIn;
    const int played = opts_.loop ? (opts_.priority ? sound.PlayLoop(*opts_.priority, fade) : sound.PlayLoop(fade))
                                  : (opts_.priority ? sound.Play(*opts_.priority, fade) : sound.Play(fade));
    // A stream's start finishes after Play answers; a file that turns out
    // unreadable then is a failed play all the same.
    return played == 1 ? sound.WaitForStart() : 0;
  }

  // Waits for every sound to end, stopping them at --duration or on Ctrl-C.
  int Watch() {
    const Clock::time_point begin = Clock::now();
    std::optional<Clock::time_point> stopDeadline;
    Clock::time_point lastDraw;
    for (;;) {
      const int interrupts = hooks_.interrupts ? hooks_.interrupts() : 0;
      if (interrupts >= 2) {
        EndLine();
        std::fprintf(console_.err, "olmplay: quitting at once\n");
        return kExitForced;
      }
      const Clock::time_point now = Clock::now();
      if (!stopDeadline && (interrupts == 1 || (opts_.duration && Seconds(now - begin) >= *opts_.duration))) {
        StopAll(interrupts == 1 ? "stopping" : "stopping after " + FormatSeconds(*opts_.duration) + " s");
        stopDeadline = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(opts_.fadeOut + kStopGraceSeconds));
      }

      bool allEnded = true;
      for (Track& track : tracks_) {
        if (track.endedAfter) continue;
        if (track.notices->exchange(0) > 0) track.noticed = true;
        track.state = track.sound->IsState();
        if (!Ended(track.state)) {
          allEnded = false;
          continue;
        }
        // The notice comes within an update pass of the end; a sound that
        // lost its voice gets none.
        if (!track.stoppedAt) track.stoppedAt = now;
        if (!track.noticed && now - *track.stoppedAt < kNoticeWait) {
          allEnded = false;
          continue;
        }
        track.endedAfter = Seconds(now - track.started);
        if (!console_.terminal) {
          Say(track.display + ": ended after " + FormatTime(*track.endedAfter) + (track.noticed ? " (end notice)" : ""));
        }
      }
      if (console_.terminal && (allEnded || now - lastDraw >= kRedrawPeriod)) {
        Draw();
        lastDraw = now;
      }
      if (allEnded) {
        EndLine();
        return kExitOk;
      }
      if (stopDeadline && now > *stopDeadline) {
        EndLine();
        std::fprintf(console_.err, "olmplay: the library did not stop the sounds within %s s of the fade-out\n",
                     FormatSeconds(kStopGraceSeconds).c_str());
        return kExitFailure;
      }
      std::this_thread::sleep_for(kPollPeriod);
    }
  }

  void StopAll(const std::string& why) {
    std::string line = why;
    if (opts_.fadeOut > 0.0f) line += " with a " + FormatSeconds(opts_.fadeOut) + " s fade-out";
    if (hooks_.interrupts && hooks_.interrupts() > 0) line += " (Ctrl-C again quits at once)";
    EndLine();
    Say(line);
    for (Track& track : tracks_) {
      if (!track.endedAfter) track.sound->Stop(opts_.fadeOut);
    }
  }

  void Draw() {
    std::string line;
    for (const Track& track : tracks_) {
      // The library knows where a playing sound is, pitch and --start included.
      double position = static_cast<double>(track.sound->GetPlayPosition());
      if (track.endedAfter) position = track.seconds ? std::min(*track.endedAfter, *track.seconds) : *track.endedAfter;
      if (!line.empty()) line += " | ";
      line += track.display + " " + olmtools::StateName(track.state) + " " + FormatTime(position) + "/" +
              (track.seconds ? FormatTime(*track.seconds) : std::string("?")) + (track.noticed ? " (end notice)" : "");
    }
    // Erasing to the end of the line clears what a longer line left.
    std::fprintf(console_.out, "\r%s\x1b[K", FitColumns(line, console_.width - 1).c_str());
    std::fflush(console_.out);
    lineOpen_ = true;
  }

  // Closes the progress line, so what follows starts on a line of its own.
  void EndLine() {
    if (!lineOpen_) return;
    std::fputc('\n', console_.out);
    std::fflush(console_.out);
    lineOpen_ = false;
  }

  void Say(const std::string& line) {
    std::fprintf(console_.out, "%s\n", line.c_str());
    std::fflush(console_.out);
  }

  int Fail(const std::string& line) {
    EndLine();
    std::fprintf(console_.err, "%s\n", line.c_str());
    return kExitFailure;
  }

  // The sounds go before the system, as the library needs; one Release
  // counts down the Init, the second tears the system down.
  void Shutdown() {
    EndLine();
    for (Track& track : tracks_) track.sound.reset();
    if (initialised_) {
      initialised_ = false;
      system_->Release();
      system_->Release();
    }
  }

  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  const Options& opts_;
  const Console& console_;
  const Hooks& hooks_;
  std::unique_ptr<CSoundSystem> system_;
  std::vector<Track> tracks_;
  bool initialised_ = false;
  bool lineOpen_ = false;
};

}  // namespace

std::optional<std::wstring> WideFromUtf8(const std::string& text) {
  if (!olmplatform::IsUtf8(text.c_str())) return std::nullopt;
  return olmplatform::FromUtf8(text.c_str());
}

int Run(const Options& opts, const Console& console, const Hooks& hooks) {
  Session session(opts, console, hooks);
  return session.Run();
}

}  // namespace olmplay
