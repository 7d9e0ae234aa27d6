#pragma once
// Helpers every benchmark program shares: clocks, pinning, the kernel's
// memory counters, and the reference loader the whole-file loads are
// measured against.
//
// Programs print one result per line on standard output, words separated by
// blanks, the first word naming the figure; bench/run.sh collects the lines
// and benchreport turns them into tables.

#include <AL/al.h>

#include <cstddef>
#include <string>

namespace olmbench {

// Seconds on the steady clock, the calling thread's CPU clock and the
// process's CPU clock (all of its threads).
double WallSeconds();
double ThreadCpuSeconds();
double ProcessCpuSeconds();

void SleepSeconds(double seconds);

// One measured call: steady-clock seconds, the calling thread's CPU seconds
// (which a busy machine's other processes do not inflate) and its minor page
// faults (a count, steady from run to run).
struct Timing {
  double Wall = 0.0;
  double Cpu = 0.0;
  long Faults = 0;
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
};

// Binds the calling thread (only it: threads it starts later inherit the
// binding) to one processor: BENCH_CPU if set, else the last one. Call it
// after the audio device has started its own threads, so those stay free.
// Returns the processor, or -1 when the binding was refused.
int PinThisThread();
// Lets the calling thread run on every processor again, so that threads it
// starts (an audio device's mixer) are not bound to the benchmark's one.
void UnpinThisThread();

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
// LoadWholeSndFile); the buffer is deleted after the clock stops. ok turns
// false when the load fails.
Timing TimeLimitLoad(const std::string& path, bool& ok);

// The PCM byte count of the whole file (16-bit samples), 0 on failure.
size_t OggPcmBytes(const std::string& path);

}  // namespace olmbench
