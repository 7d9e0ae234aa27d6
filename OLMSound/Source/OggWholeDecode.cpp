#include "OggWholeDecode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"

namespace olmsound::detail {

namespace {

// Reads vf into out until `bytes` are in, the file ends or a read fails:
// the bytes read, or -1 when a read failed.
long long ReadInto(OggVorbis_File& vf, char* out, size_t bytes, int channels, bool* passedHole) {
  size_t done = 0;
  while (done < bytes) {
    const auto length = static_cast<int>(std::min<size_t>(bytes - done, INT_MAX));
    const long got = ReadPcm(vf, out + done, length, channels, passedHole);
    if (got == 0) break;
    if (got < 0) return -1;
    done += static_cast<size_t>(got);
  }
  return static_cast<long long>(done);
}

// Frames taken from a lane at a time: short, so a lane can be split close
// behind the thread decoding it.
constexpr int64_t kPieceFrames = 8192;

// The frames still to decode, lane by lane: each lane is decoded in order,
// from Next to End, by one thread. A thread whose lane is done splits the
// lane with the most left and takes its back half, so a processor slower
// than the others (a busy or a virtual machine) holds up the load by a
// short piece at most, not by a whole segment. Its lock is a leaf: nothing
// is taken under it.
class CLanes {
 public:
  CLanes(int64_t frames, int count, int64_t leastSplit) : LeastSplit(leastSplit) {
    for (int k = 0; k < count; ++k) Lanes.push_back(SLane{frames * k / count, frames * (k + 1) / count});
  }

  // The next piece of the lane: its first frame and its length, 0 when the
  // lane is done.
  int64_t Take(size_t lane, int64_t& first) {
    std::lock_guard<std::mutex> guard(Lock);
    SLane& taken = Lanes[lane];
    first = taken.Next;
    const int64_t frames = std::min(kPieceFrames, taken.End - taken.Next);
    taken.Next += frames;
    return frames;
  }

  // Gives the back half of the lane with the most left to a lane of its
  // own, named in lane; false when no lane has enough left to be worth the
  // seek.
  bool Split(size_t& lane) {
    std::lock_guard<std::mutex> guard(Lock);
    size_t most = 0;
    for (size_t k = 1; k < Lanes.size(); ++k) {
      if (Lanes[k].End - Lanes[k].Next > Lanes[most].End - Lanes[most].Next) most = k;
    }
    const int64_t left = Lanes[most].End - Lanes[most].Next;
    if (left < 2 * LeastSplit) return false;
    const int64_t middle = Lanes[most].Next + left / 2;
    Lanes.push_back(SLane{middle, Lanes[most].End});
    Lanes[most].End = middle;
    lane = Lanes.size() - 1;
    return true;
  }

 private:
  struct SLane {
    int64_t Next;
    int64_t End;
  };
  std::mutex Lock;
  std::vector<SLane> Lanes;
  const int64_t LeastSplit;
};

struct SWorker {
  explicit SWorker(olmfile::CFileSystem* fileSystem) : File(fileSystem) {}
  olmfile::CFile File;
  SOggView View;
  size_t Lane = 0;
};

// A further thread's decode: its own lane, then the halves it splits off;
// any trouble is told to every thread through trouble.
void DecodeLanes(SWorker& worker, CLanes& lanes, char* out, int channels, std::atomic<bool>& trouble) {
  OggVorbis_File vf;
  if (OpenOgg(worker.File, worker.View, vf, kFileCallbacks) < 0) {
    trouble.store(true);
    return;
  }
  const size_t frameBytes = static_cast<size_t>(channels) * 2;
  size_t lane = worker.Lane;
  bool placed = false;  // vf stands at the lane's next frame
  while (!trouble.load(std::memory_order_relaxed)) {
    int64_t first = 0;
    const int64_t frames = lanes.Take(lane, first);
    if (frames == 0) {
      if (!lanes.Split(lane)) break;
      placed = false;
      continue;
    }
    if (!placed && (ov_pcm_seek(&vf, first) != 0 || ov_pcm_tell(&vf) != first)) {
      trouble.store(true);
      break;
    }
    placed = true;
    bool hole = false;
    const size_t bytes = static_cast<size_t>(frames) * frameBytes;
    const long long got = ReadInto(vf, out + static_cast<size_t>(first) * frameBytes, bytes, channels, &hole);
    // A hole shifts every later frame of the decode from the start, which
    // this decoder, placed by the pages' positions, cannot know of.
    if (got != static_cast<long long>(bytes) || hole) {
      trouble.store(true);
      break;
    }
  }
  ov_clear(&vf);
}

}  // namespace

int WholeOggSegments(OggVorbis_File& vf, int64_t frames, int processors) {
  const vorbis_info* first = ov_info(&vf, 0);
  if (first == nullptr || first->rate <= 0 || ov_seekable(&vf) == 0) return 1;
  if (FirstLinkUnlikeTheFirst(vf) >= 0) return 1;
  const int64_t longEnough = frames / (static_cast<int64_t>(kMinSegmentSeconds) * first->rate);
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(processors, longEnough), 1, kMaxDecodeSegments));
}

long long DecodeWholeOgg(olmfile::CFileSystem* fileSystem, const wchar_t* path, OggVorbis_File& vf, char* out,
                         size_t bytes, int channels, int segments) {
  const size_t frameBytes = static_cast<size_t>(channels) * 2;
  const auto frames = static_cast<int64_t>(bytes / frameBytes);
  if (segments <= 1 || frames == 0) return ReadInto(vf, out, bytes, channels, nullptr);
  const vorbis_info* info = ov_info(&vf, 0);
  // A split half holds at least a second, so the seek it costs stays small
  // beside its decode.
  CLanes lanes(frames, segments, info != nullptr ? info->rate : frames);

  std::atomic<bool> trouble{false};
  std::vector<std::unique_ptr<SWorker>> workers;
  std::vector<std::thread> threads;
  bool started = true;
  try {
    workers.reserve(static_cast<size_t>(segments - 1));
    for (int k = 1; k < segments && started; ++k) {
      auto worker = std::make_unique<SWorker>(fileSystem);
      worker->Lane = static_cast<size_t>(k);
      started = worker->File.OpenFS(path, 0, nullptr, 1, 8);
      workers.push_back(std::move(worker));
    }
    threads.reserve(workers.size());
    for (size_t k = 0; k < workers.size() && started; ++k) {
      threads.emplace_back(DecodeLanes, std::ref(*workers[k]), std::ref(lanes), out, channels, std::ref(trouble));
    }
  } catch (const std::exception&) {
    started = false;
  }
  // A lane without its thread would stay undone.
  if (!started) trouble.store(true);

  // The first lane is read with vf, from the start and never split off by
  // this thread, so vf stays the decode from the start: on any trouble it
  // goes on from where it stands over what the other threads wrote.
  size_t done = 0;
  bool failed = false;
  while (!trouble.load(std::memory_order_relaxed)) {
    int64_t first = 0;
    const int64_t piece = lanes.Take(0, first);
    if (piece == 0) break;
    const size_t want = static_cast<size_t>(piece) * frameBytes;
    bool hole = false;
    const long long got = ReadInto(vf, out + done, want, channels, &hole);
    if (got < 0) {
      failed = true;
      trouble.store(true);
      break;
    }
    done += static_cast<size_t>(got);
    if (got != static_cast<long long>(want) || hole) trouble.store(true);
  }
  for (std::thread& thread : threads) thread.join();
  if (failed) return -1;
  if (!trouble.load()) return static_cast<long long>(bytes);
  const long long rest = ReadInto(vf, out + done, bytes - done, channels, nullptr);
  return rest < 0 ? -1 : static_cast<long long>(done) + rest;
}

}  // namespace olmsound::detail
