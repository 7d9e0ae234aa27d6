/*
 * Captures the sound server's monitor as 16-bit stereo and measures levels, peaks, onsets and gaps
 * in the result. Record reads on the calling thread, while Recorder runs the same chunked reads on
 * a thread of its own between start and stop. The two threads meet through an atomic stop flag, a
 * condition variable for the first chunk, and the join, after which the samples may be read. The
 * measuring functions work on a finished Recording, turning times in seconds into frame indexes
 * first.
 */
#include "Recorder.h"

#include "Rig.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace olmtest {
namespace {

constexpr const char* kMonitor = "olm_generic.monitor";
constexpr size_t kBytesPerFrame = sizeof(int16_t) * Recording::kChannels;
// Reads of 10 ms let stop() return promptly.
constexpr size_t kChunkFrames = Recording::kRate / 100;

struct SimpleDeleter {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using Stream = std::unique_ptr<pa_simple, SimpleDeleter>;

// A record stream on the monitor. The 20 ms fragment keeps the server from
// delivering the monitor in long bursts, which would blur when things start.
Stream Connect(std::string& error) {
  const std::string server = RigPulseServer();
  if (server.empty()) {
    error = "PULSE_SERVER is not set: run the tests through ctest, which starts the sound server";
    return nullptr;
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, Recording::kRate, Recording::kChannels};
  pa_buffer_attr attributes{};
  // The value -1 leaves a limit to the server's default; for recording, fragsize is the one that
  // matters. It comes to 882 frames of 4 bytes, or 3528 bytes.
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(Recording::kRate / 50 * kBytesPerFrame);
  int code = 0;
  Stream stream(pa_simple_new(server.c_str(), "olmtest", PA_STREAM_RECORD, kMonitor, "recorder", &spec, nullptr,
                              &attributes, &code));
  if (!stream) error = "cannot record " + std::string(kMonitor) + " at " + server + ": " + pa_strerror(code);
  return stream;
}

// Appends `frames` frames to `samples`; false (with `error` set) on failure.
bool ReadFrames(pa_simple* stream, std::vector<int16_t>& samples, size_t frames, std::string& error) {
  const size_t old = samples.size();
  // The vector grows first so the read can write straight into it. The read blocks until the whole
  // request is filled, and on failure the vector shrinks back, so frames() never counts samples
  // that did not arrive.
  samples.resize(old + frames * Recording::kChannels);
  int code = 0;
  if (pa_simple_read(stream, samples.data() + old, frames * kBytesPerFrame, &code) < 0) {
    samples.resize(old);
    error = std::string("reading the monitor failed: ") + pa_strerror(code);
    return false;
  }
  return true;
}

// Window bounds in frames for a span in seconds, clamped to the recording.
std::pair<size_t, size_t> Span(const Recording& recording, double fromSeconds, double toSeconds) {
  const double total = static_cast<double>(recording.frames());
  const double from = std::clamp(fromSeconds * Recording::kRate, 0.0, total);
  // Using the clamped start as the lower bound turns a reversed span into an empty one, and the
  // infinite kEnd becomes the recording's length.
  const double to = std::clamp(toSeconds * Recording::kRate, from, total);
  return {static_cast<size_t>(from), static_cast<size_t>(to)};
}

double RmsDbFrames(const Recording& recording, Channel channel, size_t from, size_t to) {
  // An empty window counts as silence, which also avoids dividing by zero below.
  if (to <= from) return kSilenceDb;
  double sum = 0.0;
  for (size_t frame = from; frame < to; ++frame) {
    const double value = recording.sample(frame, channel);
    sum += value * value;
  }
  return ToDb(std::sqrt(sum / static_cast<double>(to - from)));
}

size_t WindowFrames(double windowMs) {
  // At least one frame, because callers step by this amount and a zero step would loop forever.
  // The default 5 ms gives 220.5 frames, rounded to 221.
  return std::max<size_t>(1, static_cast<size_t>(std::lround(windowMs * Recording::kRate / 1000.0)));
}

}  // namespace

Recording Record(double seconds) {
  Recording recording;
  std::string error;
  Stream stream = Connect(error);
  // Half a second is 22050 frames, read as 50 chunks of 441; when the length is no multiple of 441
  // the last chunk is shorter. A negative length counts as zero.
  size_t left = static_cast<size_t>(std::lround(std::max(0.0, seconds) * Recording::kRate));
  while (stream && left > 0) {
    const size_t frames = std::min(left, kChunkFrames);
    if (!ReadFrames(stream.get(), recording.samples, frames, error)) break;
    left -= frames;
  }
  if (!error.empty()) ADD_FAILURE() << "Record: " << error;
  return recording;
}

// Lives on the heap so that its address stays the same while the owning pointer moves from start's
// local variable to the member; the thread holds a plain pointer to it. It may be freed only after
// the thread has been joined.
struct Recorder::State {
  Stream stream;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable delivered;
  bool firstChunk = false;  // guarded by mutex
  bool finished = false;    // guarded by mutex
  Recording recording;      // written by the thread only, read after join
  std::string error;        // likewise
};

Recorder::Recorder() = default;

Recorder::~Recorder() {
  // Destroying a std::thread that is still joinable terminates the process, so the join must come
  // before the state goes.
  if (state_ && state_->thread.joinable()) {
    state_->stopping.store(true, std::memory_order_release);
    state_->thread.join();
  }
}

bool Recorder::start() {
  if (state_) {
    ADD_FAILURE() << "Recorder::start: already recording";
    return false;
  }
  auto state = std::make_unique<State>();
  std::string error;
  state->stream = Connect(error);
  if (!state->stream) {
    ADD_FAILURE() << "Recorder::start: " << error;
    return false;
  }
  State* shared = state.get();
  state->thread = std::thread([shared] {
    while (!shared->stopping.load(std::memory_order_acquire)) {
      // The read happens outside the lock, so start can wait on the mutex while a chunk is still
      // arriving.
      if (!ReadFrames(shared->stream.get(), shared->recording.samples, kChunkFrames, shared->error)) break;
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->firstChunk) {
        shared->firstChunk = true;
        shared->delivered.notify_all();
      }
    }
    // Reached after a failed read as well as after a stop request, so start wakes at once on an
    // error and does not sit out its timeout.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->delivered.notify_all();
  });
  state_ = std::move(state);
  bool delivering = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is checked before sleeping, so a chunk that arrived before this wait began is
    // not missed.
    if (!state_->delivered.wait_for(lock, std::chrono::seconds(3),
                                    [this] { return state_->firstChunk || state_->finished; })) {
      ADD_FAILURE() << "Recorder::start: the monitor delivered nothing within 3 s";
      return false;
    }
    delivering = state_->firstChunk;
  }
  // The thread ended without a single chunk. Joining first makes its error text readable here, and
  // dropping the state allows another start. If a read fails after the first chunk, start still
  // succeeds and stop reports the error.
  if (!delivering) {
    state_->thread.join();
    ADD_FAILURE() << "Recorder::start: " << state_->error;
    state_.reset();
    return false;
  }
  return true;
}

Recording Recorder::stop() {
  if (!state_) {
    ADD_FAILURE() << "Recorder::stop: not recording";
    return {};
  }
  state_->stopping.store(true, std::memory_order_release);
  // The thread looks at the flag between chunks, so the join waits for the read in progress,
  // normally about 10 ms. Only after it may the recording and the error be touched.
  state_->thread.join();
  if (!state_->error.empty()) ADD_FAILURE() << "Recorder: " << state_->error;
  Recording recording = std::move(state_->recording);
  state_.reset();
  return recording;
}

double ToDb(double rms) {
  if (rms <= 0.0) return kSilenceDb;
  // An RMS of 32768 gives 0 dB and 3276.8 gives -20 dB; anything quieter than the floor is raised
  // to kSilenceDb.
  return std::max(kSilenceDb, 20.0 * std::log10(rms / 32768.0));
}

double RmsDb(const Recording& recording, Channel channel, double fromSeconds, double toSeconds) {
  const auto [from, to] = Span(recording, fromSeconds, toSeconds);
  return RmsDbFrames(recording, channel, from, to);
}

std::vector<double> LevelsDb(const Recording& recording, Channel channel, double windowMs) {
  const size_t window = WindowFrames(windowMs);
  std::vector<double> levels;
  // For 1000 frames and a 10 ms window of 441, windows start at 0 and 441, and the last 118 frames
  // are dropped.
  for (size_t from = 0; from + window <= recording.frames(); from += window) {
    levels.push_back(RmsDbFrames(recording, channel, from, from + window));
  }
  return levels;
}

int Peak(const Recording& recording, Channel channel, double fromSeconds, double toSeconds) {
  const auto [from, to] = Span(recording, fromSeconds, toSeconds);
  int peak = 0;
  for (size_t frame = from; frame < to; ++frame) {
    // As an int, the sample -32768 has the absolute value 32768, which int16_t cannot hold.
    peak = std::max(peak, std::abs(static_cast<int>(recording.sample(frame, channel))));
  }
  return peak;
}

std::optional<double> FirstTimeAbove(const Recording& recording, Channel channel, double thresholdDb,
                                     double windowMs, double fromSeconds) {
  const size_t window = WindowFrames(windowMs);
  // Windows are laid end to end from fromSeconds, so the answer is no finer than one window. The
  // time returned counts from the start of the recording, not from fromSeconds.
  for (size_t from = Span(recording, fromSeconds, kEnd).first; from + window <= recording.frames();
       from += window) {
    if (RmsDbFrames(recording, channel, from, from + window) > thresholdDb) {
      return static_cast<double>(from) / Recording::kRate;
    }
  }
  return std::nullopt;
}

double LongestSilence(const Recording& recording, Channel channel, double thresholdDb, double fromSeconds,
                      double toSeconds) {
  const auto [from, to] = Span(recording, fromSeconds, toSeconds);
  // The threshold becomes a sample size once, outside the loop: -20 dB gives 3276.8, so a sample
  // of 3276 is silent and 3277 ends the run.
  const double limit = 32768.0 * std::pow(10.0, thresholdDb / 20.0);
  size_t longest = 0;
  size_t run = 0;
  for (size_t frame = from; frame < to; ++frame) {
    if (std::abs(static_cast<double>(recording.sample(frame, channel))) <= limit) {
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  return static_cast<double>(longest) / Recording::kRate;
}

}  // namespace olmtest
