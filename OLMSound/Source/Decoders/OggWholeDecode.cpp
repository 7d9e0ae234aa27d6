#include "OggWholeDecode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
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

// The split lanes a whole load keeps room for, per decoding thread: enough
// to even out the threads' ends, and bounded whatever length the headers
// claim (a damaged file can claim months of sound). Once the room
// is used up, a thread whose lane is done stops and the others finish.
constexpr int64_t kSplitsPerLane = 64;

// The frames still to decode, lane by lane: each lane is decoded in order,
// piece by piece, by one thread. A thread whose lane is done splits the lane
// with the most left and takes its back half, so a processor slower than
// the others (a busy or a virtual machine) holds up the load by a short
// piece at most, not by a whole segment. No lock: a lane's pieces taken and
// its end are one atomic word, so a take and a split never both get a
// piece; the taken count only grows and the end only shrinks.
class CLanes {
 public:
  CLanes(int64_t frames, int count, int64_t leastSplit)
      : LeastSplit(leastSplit),
        Capacity(RoomFor(frames, count, leastSplit)),
        Slots(std::make_unique<SLane[]>(Capacity)),
        Used(static_cast<size_t>(count)) {
    for (int k = 0; k < count; ++k) {
      SLane& lane = Slots[static_cast<size_t>(k)];
      lane.Start = frames * k / count;
      lane.Limit = frames * (k + 1) / count;
      lane.State.store(Pack(0, PiecesOf(lane.Limit - lane.Start)), std::memory_order_relaxed);
    }
  }

  // The next piece of the lane: its first frame and its length, 0 when the
  // lane is done.
  int64_t Take(size_t index, int64_t& first) {
    SLane& lane = Slots[index];
    uint64_t state = lane.State.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t taken = Taken(state);
      if (taken >= End(state)) return 0;
      if (lane.State.compare_exchange_weak(state, Pack(taken + 1, End(state)), std::memory_order_acq_rel)) {
        first = lane.Start + static_cast<int64_t>(taken) * kPieceFrames;
        return std::min(kPieceFrames, lane.Limit - first);
      }
    }
  }

  // Gives the back half of the lane with the most left to a lane of its
  // own, named in index; false when no lane has enough left to be worth the
  // seek.
  bool Split(size_t& index) {
    size_t slot = Capacity;  // reserved at the first try, kept for the next
    for (;;) {
      size_t most = 0;
      uint64_t mostState = 0;
      int64_t mostLeft = 0;
      const size_t used = std::min(Used.load(std::memory_order_acquire), Capacity);
      for (size_t k = 0; k < used; ++k) {
        const uint64_t state = Slots[k].State.load(std::memory_order_acquire);
        const int64_t left = Left(Slots[k], state);
        if (left > mostLeft) {
          most = k;
          mostState = state;
          mostLeft = left;
        }
      }
      if (mostLeft < 2 * LeastSplit) return false;
      if (slot == Capacity) {
        slot = Used.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= Capacity) return false;
      }
      const SLane& split = Slots[most];
      const uint32_t taken = Taken(mostState);
      const uint32_t end = End(mostState);
      const uint32_t middle = taken + (end - taken) / 2;
      // Not yet seen by any other thread: its state still reads empty.
      SLane& back = Slots[slot];
      back.Start = split.Start + static_cast<int64_t>(middle) * kPieceFrames;
      back.Limit = std::min(split.Start + static_cast<int64_t>(end) * kPieceFrames, split.Limit);
      if (Slots[most].State.compare_exchange_strong(mostState, Pack(taken, middle), std::memory_order_acq_rel)) {
        back.State.store(Pack(0, end - middle), std::memory_order_release);
        index = slot;
        return true;
      }
    }
  }

 private:
  // The lanes the load starts with, and room for its splits.
  static size_t RoomFor(int64_t frames, int count, int64_t leastSplit) {
    const int64_t splits = std::min(frames / std::max<int64_t>(leastSplit, 1), kSplitsPerLane * count);
    return static_cast<size_t>(count) + static_cast<size_t>(splits) + 1;
  }

  struct SLane {
    int64_t Start = 0;
    int64_t Limit = 0;
    // Pieces taken in the high half, the lane's end in pieces in the low.
    std::atomic<uint64_t> State{0};
  };

  static uint64_t Pack(uint32_t taken, uint32_t end) { return (static_cast<uint64_t>(taken) << 32) | end; }
  static uint32_t Taken(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
  static uint32_t End(uint64_t state) { return static_cast<uint32_t>(state); }
  static uint32_t PiecesOf(int64_t frames) { return static_cast<uint32_t>((frames + kPieceFrames - 1) / kPieceFrames); }
  // The frames of lane still to take in state.
  static int64_t Left(const SLane& lane, uint64_t state) {
    if (Taken(state) >= End(state)) return 0;
    const int64_t end = std::min(lane.Start + static_cast<int64_t>(End(state)) * kPieceFrames, lane.Limit);
    return end - (lane.Start + static_cast<int64_t>(Taken(state)) * kPieceFrames);
  }

  const int64_t LeastSplit;
  // A split's lane for every second of the file and more; past them a
  // thread whose lane is done just stops, and the other lanes' threads
  // finish what is left.
  const size_t Capacity;
  std::unique_ptr<SLane[]> Slots;
  std::atomic<size_t> Used;
};

struct SWorker {
  explicit SWorker(olmfile::CFileSystem* fileSystem) : File(fileSystem) {}
  olmfile::CFile File;
  SOggView View;
  size_t Lane = 0;
  // Of File's first bytes, once its decode is done (none when it decoded
  // nothing): opened by name, it may be another file than the one the load
  // opened, replaced in between.
  std::optional<uint64_t> Digest;
};

// A further thread's decode: its own lane, then the halves it splits off;
// any trouble is told to every thread through trouble.
void DecodeLanes(SWorker& worker, CLanes& lanes, char* out, int channels, int64_t end, std::atomic<bool>& trouble) {
  OggVorbis_File vf;
  if (OpenOgg(worker.File, worker.View, vf, kFileCallbacks, true) < 0) {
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
    // this decoder, placed by the pages' positions, cannot know of; a
    // position that is not where the frames read put the decoder would
    // place the frames after it wrongly.
    if (got != static_cast<long long>(bytes) || hole || ov_pcm_tell(&vf) != first + frames) {
      trouble.store(true);
      break;
    }
  }
  // Before ov_clear, which closes the file.
  worker.Digest = DigestOf(worker.File, end);
  ov_clear(&vf);
}

// Follows each link's packets as the decode from the start does and checks
// every page's granule position against the frames they make: the first
// audio packet of a link makes none, each later one a quarter of its own
// block and of the one before.
class CPositionCheck {
 public:
  CPositionCheck() { Begin(); }
  ~CPositionCheck() { End(); }
  CPositionCheck(const CPositionCheck&) = delete;
  CPositionCheck& operator=(const CPositionCheck&) = delete;

  void Page(ogg_page& page) {
    if (!Hold) return;
    if (ogg_page_bos(&page) != 0) {
      End();
      Begin();
      ogg_stream_init(&Stream, ogg_page_serialno(&page));
      Streaming = true;
    } else if (!Streaming || Ended || ogg_page_serialno(&page) != Stream.serialno ||
               ogg_page_pageno(&page) != Pageno + 1) {
      // A page of no link, of a link after its last page, or out of order:
      // a gap, which the decode passes as a hole. Such a page is not given
      // to libogg, whose undoing of a packet cut by a gap can move a
      // negative length in a damaged file.
      Hold = false;
      return;
    }
    Pageno = ogg_page_pageno(&page);
    if (ogg_stream_pagein(&Stream, &page) != 0) {
      Hold = false;
      return;
    }
    bool headerEnded = false;
    bool audioEnded = false;
    ogg_packet packet;
    for (int got; (got = ogg_stream_packetout(&Stream, &packet)) != 0;) {
      // A packet lost to a gap.
      if (got < 0) {
        Hold = false;
        return;
      }
      if (Headers < 3) {
        if (vorbis_synthesis_headerin(&Info, &Comment, &packet) != 0) {
          Hold = false;
          return;
        }
        ++Headers;
        headerEnded = true;
        continue;
      }
      const long block = vorbis_packet_blocksize(&Info, &packet);
      if (block <= 0) {
        Hold = false;
        return;
      }
      if (Previous > 0) Frames += Previous / 4 + block / 4;
      Previous = block;
      audioEnded = true;
    }
    Ended = ogg_page_eos(&page) != 0;
    const int64_t granule = ogg_page_granulepos(&page);
    if (granule == -1) return;
    // A header page's position says nothing of the frames; an audio page
    // with a position must end a packet, where the frames are counted.
    if (!audioEnded) {
      if (Headers == 3 && !headerEnded) Hold = false;
      return;
    }
    // The last page may cut the last block short; any other must say
    // exactly where its last packet ends.
    if (Ended ? granule < 0 || granule > Frames : granule != Frames) Hold = false;
  }

  bool Holds() const { return Hold && Headers == 3; }

 private:
  void Begin() {
    vorbis_info_init(&Info);
    vorbis_comment_init(&Comment);
    Headers = 0;
    Previous = 0;
    Frames = 0;
    Ended = false;
  }
  void End() {
    if (Streaming) ogg_stream_clear(&Stream);
    Streaming = false;
    vorbis_comment_clear(&Comment);
    vorbis_info_clear(&Info);
  }

  ogg_stream_state Stream{};
  bool Streaming = false;
  vorbis_info Info{};
  vorbis_comment Comment{};
  long Pageno = 0;  // of the link's last page
  int Headers = 0;
  long Previous = 0;
  int64_t Frames = 0;
  bool Ended = false;
  bool Hold = true;
};

// A digest of a run of bytes, eight at a time: it needs no strength against
// an adversary, only to tell two files apart at the speed of the reads.
class CDigest {
 public:
  void Add(const unsigned char* bytes, size_t size) {
    Length += size;
    for (; size > 0 && Carried != 0; --size) Carry(*bytes++);
    for (; size >= 8; bytes += 8, size -= 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      Mix(Hash, word);
    }
    for (; size > 0; --size) Carry(*bytes++);
  }
  uint64_t Value() const {
    uint64_t end = Hash;
    Mix(end, Pending ^ (static_cast<uint64_t>(Carried) << 56));
    Mix(end, Length);
    return end;
  }

 private:
  static void Mix(uint64_t& hash, uint64_t word) {
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
    hash ^= hash >> 32;
  }
  void Carry(unsigned char byte) {
    Pending |= static_cast<uint64_t>(byte) << (8 * Carried);
    if (++Carried == 8) {
      Mix(Hash, Pending);
      Pending = 0;
      Carried = 0;
    }
  }

  uint64_t Hash = 0xcbf29ce484222325ull;
  uint64_t Pending = 0;
  int Carried = 0;
  uint64_t Length = 0;
};

constexpr int64_t kWalkChunk = 1 << 16;

// The digest of the first `end` bytes of file; its position is left where
// the reads end.
uint64_t DigestFrom(olmfile::CFile& file, int64_t end) {
  CDigest digest;
  // On the stack, so that a digest cannot fail for memory; small, for a
  // game thread's small stack.
  std::array<unsigned char, 16384> chunk;
  if (!file.Seek64(0, 0)) return digest.Value();
  for (int64_t given = 0; given < end;) {
    const auto want = static_cast<unsigned>(std::min(static_cast<int64_t>(chunk.size()), end - given));
    const unsigned got = file.Read(chunk.data(), 1, want);
    if (got == 0) break;
    digest.Add(chunk.data(), got);
    given += got;
  }
  return digest.Value();
}

}  // namespace

SPageWalk WalkPages(olmfile::CFile& file, int64_t end) {
  SPageWalk walk;
  const long long resume = file.Tell64();
  CPositionCheck positions;
  CDigest digest;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int64_t given = 0;  // the bytes given to the sync
  bool read = file.Seek64(0, 0);
  while (read) {
    ogg_page page;
    const long step = ogg_sync_pageseek(&sync, &page);
    if (step > 0) {
      positions.Page(page);
    } else if (step == 0) {
      const auto want = static_cast<long>(std::min(kWalkChunk, end - given));
      char* buffer = want > 0 ? ogg_sync_buffer(&sync, want) : nullptr;
      const unsigned got = buffer != nullptr ? file.Read(buffer, 1, static_cast<unsigned>(want)) : 0;
      digest.Add(reinterpret_cast<const unsigned char*>(buffer), got);
      read = got > 0 && ogg_sync_wrote(&sync, static_cast<long>(got)) == 0;
      given += got;
    }
  }
  ogg_sync_clear(&sync);
  walk.Digest = digest.Value();
  walk.PositionsHold = positions.Holds();
  if (resume >= 0) file.Seek64(resume, 0);
  return walk;
}

uint64_t DigestOf(olmfile::CFile& file, int64_t end) {
  const long long resume = file.Tell64();
  const uint64_t digest = DigestFrom(file, end);
  if (resume >= 0) file.Seek64(resume, 0);
  return digest;
}

int WholeOggSegments(OggVorbis_File& vf, int64_t frames, int processors) {
  const vorbis_info* first = ov_info(&vf, 0);
  if (first == nullptr || first->rate <= 0 || ov_seekable(&vf) == 0) return 1;
  if (FirstLinkUnlikeTheFirst(vf) >= 0) return 1;
  const int64_t longEnough = frames / (static_cast<int64_t>(kMinSegmentSeconds) * first->rate);
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(processors, longEnough), 1, kMaxDecodeSegments));
}

long long DecodeWholeOgg(olmfile::CFileSystem* fileSystem, const wchar_t* path, olmfile::CFile& file, int64_t end,
                         uint64_t opened, OggVorbis_File& vf, char* out, size_t bytes, int channels, int segments) {
  const size_t frameBytes = static_cast<size_t>(channels) * 2;
  const auto frames = static_cast<int64_t>(bytes / frameBytes);
  // Rewritten in place, the file changes under vf as well.
  const auto unchanged = [&] { return DigestOf(file, end) == opened; };
  if (segments <= 1 || frames == 0) {
    const long long got = ReadInto(vf, out, bytes, channels, nullptr);
    return unchanged() ? got : kFileChanged;
  }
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
      threads.emplace_back(DecodeLanes, std::ref(*workers[k]), std::ref(lanes), out, channels, end, std::ref(trouble));
    }
  } catch (const std::exception&) {
    started = false;
  }
  // A lane without its thread would stay undone.
  if (!started) trouble.store(true);

  // The further threads decode meanwhile; their frames count only if the
  // positions they seek by hold.
  const SPageWalk walk = WalkPages(file, end);
  bool changed = walk.Digest != opened;
  if (changed || !walk.PositionsHold) trouble.store(true);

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
  for (size_t k = 0; k < threads.size(); ++k) changed = changed || workers[k]->Digest.value_or(opened) != opened;
  if (changed) return kFileChanged;
  long long result = static_cast<long long>(bytes);
  if (failed) {
    result = kDecodeFailed;
  } else if (trouble.load()) {
    const long long rest = ReadInto(vf, out + done, bytes - done, channels, nullptr);
    result = rest < 0 ? kDecodeFailed : static_cast<long long>(done) + rest;
  }
  return unchanged() ? result : kFileChanged;
}

}  // namespace olmsound::detail
