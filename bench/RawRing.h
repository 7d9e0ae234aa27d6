#pragma once
// The streaming the library is measured against, written straight on OpenAL
// and libvorbisfile with nothing in between: per stream a decoder and three
// buffers of 262144 bytes queued on one source, and one thread that every
// 200 ms takes the played buffers back, decodes into them and queues them
// again, rewinding at the end of the file. The same shape as the library's
// streams, without its locks, pool and reports.

#include <AL/al.h>
#include <AL/alc.h>
#include <vorbis/vorbisfile.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace olmbench {

// The "Generic Software" device with a current context, opened as the
// library opens it.
class AlDevice {
 public:
  AlDevice();
  ~AlDevice();
  AlDevice(const AlDevice&) = delete;
  AlDevice& operator=(const AlDevice&) = delete;
  bool Ok() const { return Context != nullptr; }

 private:
  ALCdevice* Device = nullptr;
  ALCcontext* Context = nullptr;
};

class RawStream {
 public:
  static constexpr int kBlocks = 3;
  static constexpr int kBlockBytes = 262144;

  explicit RawStream(std::string path) : Path(std::move(path)) {}
  ~RawStream();
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // Opens the file, makes the source (once) and the three buffers, decodes
  // the first blocks into the queue and plays.
  bool Start(bool loop);
  // Takes back the played buffers and refills them; restarts a source that
  // ran dry. Returns the blocks decoded.
  int Refill(std::vector<char>& scratch);
  // Stops, empties the queue, deletes the buffers and closes the file.
  void Stop();

  ALuint Source() const { return SourceName; }
  int Underruns() const { return UnderrunCount; }

 private:
  // Decodes one block into `buffer`; false at the end of a file that does not loop.
  bool DecodeInto(ALuint buffer, std::vector<char>& scratch);

  std::string Path;
  OggVorbis_File Vorbis{};
  bool Open = false;
  bool Loop = false;
  int Channels = 0;
  long Rate = 0;
  ALuint SourceName = 0;
  ALuint Buffers[kBlocks] = {0, 0, 0};
  int UnderrunCount = 0;
};

// N looping streams of one file and the one refill thread.
class RawRing {
 public:
  RawRing(const std::string& path, int count);
  ~RawRing();
  RawRing(const RawRing&) = delete;
  RawRing& operator=(const RawRing&) = delete;

  bool Start();
  void Stop();
  const std::vector<std::unique_ptr<RawStream>>& Streams() const { return List; }
  // The streams Start got playing (all of them when it succeeded).
  int Started() const { return StartedCount; }
  int Underruns() const;

 private:
  std::vector<std::unique_ptr<RawStream>> List;
  int StartedCount = 0;
  std::mutex Guard;
  std::atomic<bool> Stopping{false};
  std::thread Refiller;
};

}  // namespace olmbench
