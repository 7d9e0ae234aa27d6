#pragma once
// Records what the rig's sound server plays, from the monitor of the
// "Generic Software" sink, and measures it.
//
// Recordings are 16-bit, 44100 Hz, two interleaved channels (left, right).
// The sink is the process's own: the tests' main gave it a server of its
// own (TakeRigSlot in Rig.h), so only this process's playback is heard.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace olmtest {

enum class Channel { Left = 0, Right = 1 };

struct Recording {
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 2;

  std::vector<int16_t> samples;  // interleaved: left, right, left, ...

  size_t frames() const { return samples.size() / kChannels; }
  double seconds() const { return static_cast<double>(frames()) / kRate; }
  int16_t sample(size_t frame, Channel channel) const {
    return samples[frame * kChannels + static_cast<size_t>(channel)];
  }
};

// Records for `seconds` and returns exactly that many frames; blocks. Fails
// the current test (and returns what it has) if the server cannot be reached.
Recording Record(double seconds);

// Records in the background from start() to stop().
class Recorder {
 public:
  Recorder();
  // Stops a recording still running and drops it.
  ~Recorder();

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Connects and returns once the monitor delivers sound, so anything played
  // after it returns is in the recording. Returns false and fails the current
  // test if the server cannot be reached.
  bool start();

  // Ends the recording and returns it. The last few milliseconds before the
  // call (the monitor's ~20 ms latency) may be missing: leave a margin.
  Recording stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Levels are in dBFS of RMS, full scale being 32768: a full-scale sine
// measures about -3 dB. Silence measures kSilenceDb rather than minus
// infinity, so levels can be compared and printed.
constexpr double kSilenceDb = -120.0;
constexpr double kEnd = std::numeric_limits<double>::infinity();

double ToDb(double rms);

// RMS level of one channel between two times in seconds (clamped to the
// recording).
double RmsDb(const Recording& recording, Channel channel, double fromSeconds = 0.0, double toSeconds = kEnd);

// RMS levels of one channel over consecutive windows of `windowMs`; window i
// starts at i * windowMs. A partial window at the end is left out.
std::vector<double> LevelsDb(const Recording& recording, Channel channel, double windowMs);

// Largest absolute sample of one channel between two times (0 to 32768).
int Peak(const Recording& recording, Channel channel, double fromSeconds = 0.0, double toSeconds = kEnd);

// Start, in seconds, of the first window of `windowMs` from `fromSeconds` on
// whose level exceeds `thresholdDb`; nothing if the level never does.
std::optional<double> FirstTimeAbove(const Recording& recording, Channel channel, double thresholdDb,
                                     double windowMs = 5.0, double fromSeconds = 0.0);

// Longest run, in seconds, of consecutive samples of one channel whose size
// stays at or below `thresholdDb` of full scale, between two times. Judged
// per sample, so a tone's zero crossings count as silence for well under a
// millisecond, while a real gap shows at its full length.
double LongestSilence(const Recording& recording, Channel channel, double thresholdDb, double fromSeconds = 0.0,
                      double toSeconds = kEnd);

}  // namespace olmtest
