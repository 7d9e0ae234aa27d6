/*
 * Gives the benchmarks their clocks, processor binding, memory figures, reference loads and stream
 * watching. Stopwatch differences four counters around a call, and TimeLimitLoad puts one around a
 * whole-file load into an OpenAL buffer. The binding functions work from the processor mask
 * captured before main, so a thread that has since been narrowed does not shrink what others may
 * choose from. WatchStreams samples streams through a callback and takes its own thread's CPU time
 * out of the result.
 */
#include "BenchCommon.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace olmbench {

namespace {

double ClockSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double WallSeconds() { return ClockSeconds(CLOCK_MONOTONIC); }
double ThreadCpuSeconds() { return ClockSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

namespace {

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

}  // namespace

Stopwatch::Stopwatch()
    : Wall(WallSeconds()), Cpu(ThreadCpuSeconds()), Faults(ThreadMinorFaults()), ProcessCpu(ProcessCpuSeconds()) {}

// Call it on the thread that made the watch: the CPU time and fault count belong to the calling
// thread, and differences across two threads would mean nothing.
Timing Stopwatch::Stop() const {
  return Timing{WallSeconds() - Wall, ThreadCpuSeconds() - Cpu, ThreadMinorFaults() - Faults,
                ProcessCpuSeconds() - ProcessCpu};
}

void SleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace {

// BENCH_CPU if set, else the last processor.
long BenchCpu() {
  // Processors count from 0, so with 8 online the default is 7. A BENCH_CPU that is not a number
  // reads as 0, and a negative one is raised to 0.
  long cpu = sysconf(_SC_NPROCESSORS_ONLN) - 1;
  if (const char* chosen = std::getenv("BENCH_CPU"); chosen != nullptr && *chosen != '\0') cpu = std::atol(chosen);
  return cpu < 0 ? 0 : cpu;
}

}  // namespace

int PinThisThread() {
  const long cpu = BenchCpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  // pid 0 is the calling thread alone on Linux.
  if (sched_setaffinity(0, sizeof set, &set) != 0) return -1;
  return static_cast<int>(cpu);
}

namespace {

// The process's mask as it started, before any thread narrowed its own.
const cpu_set_t& StartMask() {
  // Initialised once, on the first call; later calls return the same mask whatever the calling
  // thread is bound to by then.
  static const cpu_set_t mask = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the mask cannot be read, every online processor up to the set's size is taken as
    // usable.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
      const long online = sysconf(_SC_NPROCESSORS_ONLN);
      for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    }
    return set;
  }();
  return mask;
}

// Taken before main, while every thread still has the process's mask.
const bool g_MaskTaken = (StartMask(), true);

}  // namespace

int AvailableProcessors() { return CPU_COUNT(&StartMask()); }

void LeaveBenchCpu() {
  cpu_set_t set = StartMask();
  const long bench = BenchCpu();
  // The only processor of a mask is kept, since the system refuses an empty one. With processors 0
  // to 7 and 7 for the benchmark, 0 to 6 remain.
  if (bench < CPU_SETSIZE && CPU_COUNT(&set) > 1) CPU_CLR(static_cast<int>(bench), &set);
  sched_setaffinity(0, sizeof set, &set);
}

int BindThisThread(int count) {
  // Past this test the mask holds at least count processors, so the loop below always finds
  // enough.
  if (count <= 0 || count > AvailableProcessors()) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  // Walks down from the highest number and skips those outside the mask: count 2 of processors 0
  // to 7 binds to 7 and 6.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < count; --cpu) {
    if (!CPU_ISSET(cpu, &StartMask())) continue;
    CPU_SET(cpu, &set);
    ++taken;
  }
  return sched_setaffinity(0, sizeof set, &set) == 0 ? taken : 0;
}

bool UseContextOnThisThread(ALCcontext* context) {
  using SetThreadContext = ALCboolean(ALC_APIENTRY*)(ALCcontext*);
  // Looked up once and kept for later calls; a missing extension leaves it null, and each call
  // then returns false.
  static const auto set = [] {
    if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context") != ALC_TRUE) return SetThreadContext{};
    return reinterpret_cast<SetThreadContext>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
  }();
  return set != nullptr && set(context) == ALC_TRUE;
}

void FreshMemoryForLargeBlocks() {
  // Setting the threshold also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

long StatusKb(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  const size_t length = std::strlen(field);
  long value = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The colon test stops a field name from matching a longer one that merely begins with it.
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

bool ResetPeakRss() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool written = std::fputs("5", refs) >= 0;
  // The text is buffered, so the kernel may refuse it only when fclose flushes it; hence the
  // result of closing counts too. fclose comes first in the test so that the file is closed even
  // after a failed write.
  return std::fclose(refs) == 0 && written;
}

ALuint LoadWholeOgg(const std::string& path) {
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) < 0) return 0;
  const vorbis_info* info = ov_info(&vf, -1);
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  if (info == nullptr || total <= 0) {
    ov_clear(&vf);
    return 0;
  }
  // Frames times channels times 2 bytes a sample: 60 seconds of stereo at 44100 Hz take 10,584,000
  // bytes.
  const size_t capacity = static_cast<size_t>(total) * static_cast<size_t>(info->channels) * 2;
  auto* pcm = static_cast<char*>(std::malloc(capacity));
  size_t filled = 0;
  while (pcm != nullptr && filled < capacity) {
    // ov_read returns only a small piece per call, so the loop goes on until the buffer is full or
    // the file ends. A negative result, such as for a gap in the data, adds nothing and the next
    // call reads on.
    const long got = ov_read(&vf, pcm + filled, static_cast<int>(capacity - filled), 0, 2, 1, nullptr);
    if (got == 0) break;
    if (got > 0) filled += static_cast<size_t>(got);
  }
  ALuint buffer = 0;
  if (pcm != nullptr) {
    // Clears any earlier error, so that the check below reports only on the calls between.
    alGetError();
    alGenBuffers(1, &buffer);
    // Passes the bytes really decoded, not the capacity, so a file that ends early leaves no
    // uninitialised tail in the buffer. OpenAL copies the data, which lets pcm be freed
    // afterwards.
    alBufferData(buffer, info->channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, pcm, static_cast<ALsizei>(filled),
                 static_cast<ALsizei>(info->rate));
    if (alGetError() != AL_NO_ERROR) {
      alDeleteBuffers(1, &buffer);
      buffer = 0;
    }
  }
  std::free(pcm);
  ov_clear(&vf);
  return buffer;
}

ALuint LoadWholeSndFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0;
  const size_t samples = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  auto* pcm = static_cast<short*>(std::malloc(samples * 2));
  // Counts frames, not samples, so the byte size below multiplies by the channels and by 2. A
  // failed allocation gives 0 frames and the function returns 0.
  const sf_count_t got = pcm != nullptr ? sf_readf_short(file, pcm, info.frames) : 0;
  ALuint buffer = 0;
  if (pcm != nullptr && got > 0) {
    alGetError();
    alGenBuffers(1, &buffer);
    alBufferData(buffer, info.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, pcm,
                 static_cast<ALsizei>(got * info.channels * 2), info.samplerate);
    if (alGetError() != AL_NO_ERROR) {
      alDeleteBuffers(1, &buffer);
      buffer = 0;
    }
  }
  std::free(pcm);
  sf_close(file);
  return buffer;
}

// Not inlined, so that callgrind counts it on its own.
[[gnu::noinline]] Timing TimeLimitLoad(const std::string& path, bool& ok) {
  const bool ogg = path.size() >= 4 && path.compare(path.size() - 4, 4, ".ogg") == 0;
  const Stopwatch watch;
  ALuint buffer = ogg ? LoadWholeOgg(path) : LoadWholeSndFile(path);
  const bool loaded = buffer != 0;
  // After a failed load the name is 0, which OpenAL ignores on deletion.
  alDeleteBuffers(1, &buffer);
  const Timing elapsed = watch.Stop();
  // ok is only ever lowered, so one flag set true beforehand can gather the outcome of many loads.
  ok = loaded && ok;
  return elapsed;
}

size_t OggPcmBytes(const std::string& path) {
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) < 0) return 0;
  const vorbis_info* info = ov_info(&vf, -1);
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  const size_t bytes = info != nullptr && total > 0 ? static_cast<size_t>(total) * static_cast<size_t>(info->channels) * 2 : 0;
  ov_clear(&vf);
  return bytes;
}

bool OggFormat(const std::string& path, int& rate, int& channels) {
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) < 0) return false;
  const vorbis_info* info = ov_info(&vf, -1);
  // On failure rate and channels keep the caller's values.
  if (info != nullptr) {
    rate = static_cast<int>(info->rate);
    channels = info->channels;
  }
  ov_clear(&vf);
  return info != nullptr;
}

bool SoundFormat(const std::string& path, int& rate, int& channels) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".ogg") == 0) return OggFormat(path, rate, channels);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  rate = info.samplerate;
  channels = info.channels;
  sf_close(file);
  return true;
}

StreamWindow WatchStreams(size_t count, double seconds, const std::function<StreamSample(size_t)>& sample) {
  constexpr double kInterval = 0.25;
  std::vector<StreamSample> last(count);
  std::vector<bool> advancing(count, true);
  // The clocks are read before the first samples, so the cost of taking those counts in both the
  // process's and this thread's time and cancels out below.
  const double cpu0 = ProcessCpuSeconds();
  const double own0 = ThreadCpuSeconds();
  const double wall0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) last[i] = sample(i);
  // The small subtraction keeps a rounding error from adding a step. 1 second makes 4 steps; 0.6
  // seconds makes 3, at 0.25, 0.5 and 0.6.
  const auto steps = static_cast<int>(std::ceil(seconds / kInterval - 1e-9));
  for (int step = 1; step <= steps; ++step) {
    // Due times are counted from the start, not from the last wake-up, so late wake-ups do not add
    // up.
    const double due = wall0 + std::min(step * kInterval, seconds);
    if (const double now = WallSeconds(); due > now) SleepSeconds(due - now);
    for (size_t i = 0; i < count; ++i) {
      const StreamSample now = sample(i);
      // One failed comparison rules a stream out for the whole window; nothing sets it back to
      // true.
      if (!last[i].Playing || !now.Playing || now.Position == last[i].Position) advancing[i] = false;
      last[i] = now;
    }
  }
  StreamWindow window;
  window.Wall = WallSeconds() - wall0;
  window.Cpu = (ProcessCpuSeconds() - cpu0) - (ThreadCpuSeconds() - own0);
  // The Playing test matters when seconds is 0 or less: no step has run then, and advancing is
  // still true for every stream.
  for (size_t i = 0; i < count; ++i) window.Advancing += last[i].Playing && advancing[i] ? 1 : 0;
  return window;
}

}  // namespace olmbench
