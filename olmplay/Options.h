#pragma once
// The command line of olmplay, parsed into the settings the player maps onto
// the library's calls.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olmplay {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;    // no device, a file not found or refused
constexpr int kExitUsage = 2;      // a bad command line
constexpr int kExitForced = 130;   // a second Ctrl-C: stopped without fades

// The highest sound group the command line accepts: the system keeps one
// volume per group up to the highest in use.
constexpr int kMaxGroup = 255;

struct Options {
  std::vector<std::string> files;
  bool stream = false;        // LoadSound(..., stream = 1, ...)
  bool streamAlways = false;  // streamAlways = 1; implies stream
  bool loop = false;          // PlayLoop instead of Play
  float fadeIn = 0.0f;        // seconds, the play fade
  float fadeOut = 0.0f;       // seconds, the stop fade
  float volume = 1.0f;        // CSound::SetVolume
  std::optional<float> pitch;   // CSound::SetPitch
  std::optional<float> start;   // CSound::SetPlayPosition before the play
  int group = 0;              // the sounds' volume group
  std::vector<std::pair<int, float>> groupVolumes;  // in the order given
  std::optional<float> master;                      // CSoundSystem::SetVolume(float)
  std::optional<int> priority;                      // Play(prioritet, fade)
  std::optional<std::array<float, 3>> position;     // positional sounds at X,Y,Z
  std::optional<int> distanceModel;                 // an AL_* distance model
  std::vector<std::string> paths;                   // AddPath, in order
  std::optional<std::string> logDirectory;          // InitDebugSystemSound(dir, name)
  std::optional<std::string> logName;
  std::optional<double> duration;  // seconds before the sounds are stopped
  std::optional<std::string> device;  // OLMSOUND_DEVICE for Init

  // The number of groups Init needs for every group named.
  int GroupCount() const;
};

enum class Action { kPlay, kHelp, kVersion, kListDevices, kError };

struct ParseResult {
  Action action = Action::kError;
  Options options;
  std::string error;  // the whole line for standard error, for kError
  int status = kExitUsage;
};

// argv[0] is the program's name and is not read.
ParseResult ParseArguments(int argc, const char* const* argv);

// The distance model named on the command line ("none", "inverse", ...), or
// nothing for a name that is not one.
std::optional<int> DistanceModelByName(const std::string& name);

std::string HelpText();
// What olmplay says when Init finds no device: how to find or make one.
std::string NoDeviceText();
// The output devices, one a line, or a line saying there are none; false then.
bool ListDevices(std::string& text);
std::string VersionText();

}  // namespace olmplay
