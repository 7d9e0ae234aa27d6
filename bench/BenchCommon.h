#pragma once
// Helpers every benchmark program shares: clocks, pinning, the kernel's
// memory counters, and the reference loader the whole-file loads are
// measured against.
//
// Programs print one result per line on standard output, words separated by
// blanks, the first word naming the figure; bench/run.sh collects the lines
// and benchreport turns them into tables.

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace olmbench {

// Seconds on the steady clock, the calling thread's CPU clock and the
// process's CPU clock (all of its threads).
double WallSeconds();
double ThreadCpuSeconds();
double ProcessCpuSeconds();

void SleepSeconds(double seconds);

// One measured call: steady-clock seconds, the calling thread's CPU seconds
// (which a busy machine's other processes do not inflate), its minor page
// faults (a count, steady from run to run), and the process's CPU seconds
// (every thread's, for work the call hands to other threads).
struct Timing {
  double Wall = 0.0;
  double Cpu = 0.0;
  long Faults = 0;
  double ProcessCpu = 0.0;
};

// Started when made; Stop gives what passed since on the calling thread.
class Stopwatch {
 public:
  Stopwatch();
  Timing Stop() const;

 private:
  double Wall;
  double Cpu;
  long Faults;
  double ProcessCpu;
};

// Binds the calling thread (only it: threads it starts later inherit the
// binding) to one processor: BENCH_CPU if set, else the last one. Call it
// after the audio device has started its own threads, so those stay free.
// Returns the processor, or -1 when the binding was refused.
int PinThisThread();
// Lets the calling thread run on every processor but the benchmark's, so
// that threads it starts (an audio device's mixer) never share the pinned
// thread's processor, whose caches they would take.
void LeaveBenchCpu();
// The processors the process may run on (its mask when it started).
int AvailableProcessors();
// Binds the calling thread to the last `count` processors of the process's
// mask (the last one is PinThisThread's default). Returns the count bound,
// 0 when `count` exceeds the mask or the binding was refused.
int BindThisThread(int count);

// Makes `context` current on the calling thread alone (null: back to the
// process-wide one), where two OpenAL users share a process. False without
// ALC_EXT_thread_local_context.
bool UseContextOnThisThread(ALCcontext* context);

// Makes every allocation of 64 KiB or more a fresh mapping that its free
// returns at once. Left alone, glibc raises that threshold after the first
// large free and keeps later large blocks on its heap, so whether a load
// pays for touching new memory (5000 page faults for the 60-second file,
// some 15% of its time) would depend on what the contender before it freed.
// With it, every load starts as a game's first load of a file does.
void FreshMemoryForLargeBlocks();

// A field of /proc/self/status in kB (VmRSS, VmHWM); -1 when missing.
long StatusKb(const char* field);
// Sets VmHWM back to the present VmRSS, so a following peak is the peak of
// what comes next. False where the kernel does not allow it.
bool ResetPeakRss();

// The fastest way to a whole file in one OpenAL buffer through libvorbisfile:
// ov_fopen, a buffer sized from ov_pcm_total, ov_read straight into it, one
// alBufferData. Returns the new buffer's name, 0 on failure. Needs a current
// OpenAL context; the caller deletes the buffer.
ALuint LoadWholeOgg(const std::string& path);

// The same limit through libsndfile, for FLAC, Ogg Opus and MP3: sf_open,
// a buffer sized from its frame count, sf_readf_short straight into it, one
// alBufferData.
ALuint LoadWholeSndFile(const std::string& path);

// One limit load on the clock (LoadWholeOgg for ".ogg", else
// LoadWholeSndFile), its buffer's deletion included, as every loader's free
// is on the clock. ok turns false when the load fails.
Timing TimeLimitLoad(const std::string& path, bool& ok);

// The PCM byte count of the whole file (16-bit samples), 0 on failure.
size_t OggPcmBytes(const std::string& path);
// The file's sample rate and channel count; false on failure.
bool OggFormat(const std::string& path, int& rate, int& channels);
// The same for any file: libvorbisfile's answer for ".ogg", libsndfile's for
// the rest (WAV, FLAC, ...).
bool SoundFormat(const std::string& path, int& rate, int& channels);

// What a stream shows of its progress at one moment: whether it plays, and
// its position as one number that changes whenever it plays on.
struct StreamSample {
  bool Playing = false;
  long long Position = 0;
};
struct StreamWindow {
  double Cpu = 0.0;   // process CPU seconds, less the watching thread's own
  double Wall = 0.0;  // seconds
  int Advancing = 0;  // streams that played on through the whole window
};
// Watches `count` streams for `seconds`, sampling each every quarter of a
// second. A stream advances when it plays at every sample and its position
// differs between every two consecutive ones. Positions repeat (a queue
// that has moved by whole blocks, a loop that has wrapped), so only samples
// closer together than the shortest repeat can tell a moving stream from a
// stuck one; a quarter second is far below a 262144-byte block.
StreamWindow WatchStreams(size_t count, double seconds, const std::function<StreamSample(size_t)>& sample);

// Call durations of one kind: a count for each whole microsecond up to
// 100 ms (longer ones in the last), and the longest exactly, so that a long
// run of millions of calls keeps its percentiles in little memory.
class Durations {
 public:
  void Add(double seconds) {
    ++Count;
    Longest = std::max(Longest, seconds);
    const auto bin = static_cast<size_t>(std::max(0.0, seconds) * 1e6);
    ++Bins[std::min(bin, Bins.size() - 1)];
  }
  // The upper edge of the bin the p-quantile falls in.
  double Quantile(double p) const {
    const auto wanted = static_cast<std::uint64_t>(p * static_cast<double>(Count));
    std::uint64_t seen = 0;
    for (size_t bin = 0; bin < Bins.size(); ++bin) {
      seen += Bins[bin];
      if (seen > wanted) return static_cast<double>(bin + 1) * 1e-6;
    }
    return Longest;
  }
  // The calls that took longer than `seconds` (to the microsecond).
  std::uint64_t Over(double seconds) const {
    std::uint64_t over = 0;
    for (size_t bin = static_cast<size_t>(seconds * 1e6); bin < Bins.size(); ++bin) over += Bins[bin];
    return over;
  }
  std::uint64_t Calls() const { return Count; }
  double LongestSeconds() const { return Longest; }

 private:
  std::vector<std::uint32_t> Bins = std::vector<std::uint32_t>(100001);
  std::uint64_t Count = 0;
  double Longest = 0.0;
};

}  // namespace olmbench
