#include "OggWholeDecode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"

namespace olmsound::detail {

namespace {

// Reads vf into out until `bytes` are in, the file ends, a read fails or
// stop is set: the bytes read, or -1 when a read failed.
long long ReadInto(OggVorbis_File& vf, char* out, size_t bytes, int channels, bool* passedHole,
                   const std::atomic<bool>* stop) {
  size_t done = 0;
  while (done < bytes) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const auto length = static_cast<int>(std::min<size_t>(bytes - done, INT_MAX));
    const long got = ReadPcm(vf, out + done, length, channels, passedHole);
    if (got == 0) break;
    if (got < 0) return -1;
    done += static_cast<size_t>(got);
  }
  return static_cast<long long>(done);
}

struct SSegment {
  explicit SSegment(olmfile::CFileSystem* fileSystem) : File(fileSystem) {}
  olmfile::CFile File;
  SOggView View;
  int64_t First = 0;
  char* Out = nullptr;
  size_t Bytes = 0;
  // Written by the segment's thread, read after it was joined.
  bool Whole = false;
};

void DecodeSegment(SSegment& segment, int channels, const std::atomic<bool>& stop) {
  OggVorbis_File vf;
  if (OpenOgg(segment.File, segment.View, vf, kFileCallbacks) < 0) return;
  if (ov_pcm_seek(&vf, segment.First) == 0 && ov_pcm_tell(&vf) == segment.First) {
    bool hole = false;
    const long long got = ReadInto(vf, segment.Out, segment.Bytes, channels, &hole, &stop);
    // A hole shifts every later frame of the decode from the start, which
    // this decoder, placed by the pages' positions, cannot know of.
    segment.Whole = got == static_cast<long long>(segment.Bytes) && !hole;
  }
  ov_clear(&vf);
}

}  // namespace

int WholeOggSegments(OggVorbis_File& vf, int64_t frames, int processors) {
  const vorbis_info* first = ov_info(&vf, 0);
  if (first == nullptr || first->rate <= 0 || ov_seekable(&vf) == 0) return 1;
  for (int link = 1; link < ov_streams(&vf); ++link) {
    const vorbis_info* info = ov_info(&vf, link);
    if (info == nullptr || info->channels != first->channels || info->rate != first->rate) return 1;
  }
  const int64_t longEnough = frames / (static_cast<int64_t>(kMinSegmentSeconds) * first->rate);
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(processors, longEnough), 1, kMaxDecodeSegments));
}

long long DecodeWholeOgg(olmfile::CFileSystem* fileSystem, const wchar_t* path, OggVorbis_File& vf, char* out,
                         size_t bytes, int channels, int segments) {
  const size_t frameBytes = static_cast<size_t>(channels) * 2;
  const auto frames = static_cast<int64_t>(bytes / frameBytes);
  if (segments <= 1 || frames == 0) return ReadInto(vf, out, bytes, channels, nullptr, nullptr);
  auto startOf = [&](int segment) { return frames * segment / segments; };

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<SSegment>> parts;
  std::vector<std::thread> threads;
  bool started = true;
  try {
    parts.reserve(static_cast<size_t>(segments - 1));
    for (int k = 1; k < segments && started; ++k) {
      auto part = std::make_unique<SSegment>(fileSystem);
      part->First = startOf(k);
      part->Out = out + static_cast<size_t>(part->First) * frameBytes;
      part->Bytes = static_cast<size_t>(startOf(k + 1) - part->First) * frameBytes;
      started = part->File.OpenFS(path, 0, nullptr, 1, 8);
      parts.push_back(std::move(part));
    }
    threads.reserve(parts.size());
    for (size_t k = 0; k < parts.size() && started; ++k) {
      threads.emplace_back(DecodeSegment, std::ref(*parts[k]), channels, std::cref(stop));
    }
  } catch (const std::exception&) {
    started = false;
  }
  const size_t firstBytes = static_cast<size_t>(startOf(1)) * frameBytes;
  bool hole = false;
  const long long done = started ? ReadInto(vf, out, firstBytes, channels, &hole, nullptr) : 0;
  const bool firstWhole = started && done == static_cast<long long>(firstBytes) && !hole;
  if (!firstWhole) stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  if (done < 0) return -1;
  if (firstWhole && threads.size() == parts.size() &&
      std::all_of(parts.begin(), parts.end(), [](const std::unique_ptr<SSegment>& part) { return part->Whole; })) {
    return static_cast<long long>(bytes);
  }
  // vf has read the start as the decode from the start reads it, and goes
  // on from there over what the segments wrote.
  const long long rest = ReadInto(vf, out + done, bytes - static_cast<size_t>(done), channels, nullptr, nullptr);
  return rest < 0 ? -1 : done + rest;
}

}  // namespace olmsound::detail
