#include "OggFileCallbacks.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OLMFileSystem.h"

namespace olmsound::detail {

namespace {

// How far back from its end a file is searched for its last Ogg page. Past
// the last page libvorbisfile's own search runs in quadratic time (64 MiB
// of zeros: 13 s); this linear search over the same 64 MiB takes a few
// hundredths of a second.
constexpr int64_t kPageSearchBytes = 64 << 20;
// What an open may read when no page was found near the end: far more than
// any well-formed file needs to open, far less than a long search costs.
constexpr int64_t kOpenReadBudget = 64 << 20;
constexpr int64_t kNoBudget = -1;

constexpr size_t kPageHeaderBytes = 27;
constexpr size_t kMaxPageBytes = kPageHeaderBytes + 255 + 255 * 255;

olmfile::CFile& FileOf(void* source) { return *static_cast<SOggView*>(source)->File; }

size_t ReadView(void* ptr, size_t size, size_t count, void* source) {
  SOggView& view = *static_cast<SOggView*>(source);
  if (size == 0 || count == 0) return 0;
  const long long at = view.File->Tell64();
  if (at < 0) return 0;
  uint64_t wanted = static_cast<uint64_t>(size) * count;
  if (at >= view.End) return 0;
  wanted = std::min<uint64_t>(wanted, static_cast<uint64_t>(view.End - at));
  if (view.Budget != kNoBudget) {
    if (view.Budget <= 0) {
      // libvorbisfile takes a read that returns nothing with errno set as a
      // read error and gives up the open.
      errno = EIO;
      return 0;
    }
    wanted = std::min<uint64_t>(wanted, static_cast<uint64_t>(view.Budget));
  }
  const size_t items = static_cast<size_t>(wanted / size);
  if (items == 0) return 0;
  const size_t got = view.File->Read(ptr, static_cast<unsigned>(size), static_cast<unsigned>(items));
  // What was asked, not what came: a search that reads past a file cut
  // meanwhile gets nothing read after read and must still run out.
  if (view.Budget != kNoBudget) view.Budget -= static_cast<int64_t>(items * size);
  return got;
}

int SeekView(void* source, int64_t offset, int origin) {
  SOggView& view = *static_cast<SOggView*>(source);
  // The view ends where the last page ends, not where the file does. An end
  // that is not known is the largest offset, past which nothing is sought.
  if (origin == SEEK_END) {
    int64_t to = 0;
    if (__builtin_add_overflow(view.End, offset, &to)) return -1;
    return view.File->Seek64(to, 0) ? 0 : -1;
  }
  return view.File->Seek64(offset, static_cast<unsigned>(origin)) ? 0 : -1;
}

int CloseView(void* source) {
  FileOf(source).Close();
  return 0;
}

long TellView(void* source) { return static_cast<long>(FileOf(source).Tell64()); }

uint32_t OggCrc(const uint8_t* data, size_t size) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// The end of the page that starts at `at`, when a whole page with a good
// checksum starts there and ends by `fileEnd`; -1 otherwise.
int64_t PageEnd(olmfile::CFile& file, int64_t at, int64_t fileEnd, std::vector<uint8_t>& page) {
  page.resize(kMaxPageBytes);
  const int64_t available = std::min<int64_t>(fileEnd - at, static_cast<int64_t>(kMaxPageBytes));
  if (available < static_cast<int64_t>(kPageHeaderBytes) || !file.Seek64(at, 0)) return -1;
  const size_t got = file.Read(page.data(), 1, static_cast<unsigned>(available));
  if (got < kPageHeaderBytes || page[4] != 0) return -1;
  const size_t segments = page[26];
  if (got < kPageHeaderBytes + segments) return -1;
  size_t size = kPageHeaderBytes + segments;
  for (size_t i = 0; i < segments; ++i) size += page[kPageHeaderBytes + i];
  if (size > got) return -1;
  uint32_t stored;
  std::memcpy(&stored, page.data() + 22, 4);
  std::memset(page.data() + 22, 0, 4);
  if (OggCrc(page.data(), size) != stored) return -1;
  return at + static_cast<int64_t>(size);
}

// The end of the last whole page among the last kPageSearchBytes of the
// file, searched backwards; -1 when there is none there.
int64_t LastPageEnd(olmfile::CFile& file, int64_t fileEnd) {
  constexpr int64_t kChunk = 64 << 10;
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunk) + 3);
  std::vector<uint8_t> page;
  const int64_t floor = std::max<int64_t>(0, fileEnd - kPageSearchBytes);
  for (int64_t end = fileEnd; end > floor;) {
    const int64_t begin = std::max(floor, end - kChunk);
    // Three bytes past the chunk, so a mark across two chunks is found.
    const int64_t stop = std::min(fileEnd, end + 3);
    if (!file.Seek64(begin, 0)) return -1;
    const size_t got = file.Read(chunk.data(), 1, static_cast<unsigned>(stop - begin));
    for (size_t i = got >= 4 ? got - 4 + 1 : 0; i-- > 0;) {
      if (std::memcmp(chunk.data() + i, "OggS", 4) != 0) continue;
      const int64_t pageEnd = PageEnd(file, begin + static_cast<int64_t>(i), fileEnd, page);
      if (pageEnd >= 0) return pageEnd;
    }
    end = begin;
  }
  return -1;
}

}  // namespace

const SOggCallbacks kFileCallbacks = {ReadView, SeekView, CloseView, TellView};

int OpenOgg(olmfile::CFile& file, SOggView& view, OggVorbis_File& vf, const SOggCallbacks& callbacks, bool bounded) {
  view.File = &file;
  view.End = INT64_MAX;
  view.Budget = bounded ? kOpenReadBudget : kNoBudget;
  const long long size = file.Seek64(0, 2) ? file.Tell64() : -1;
  if (size >= 0) {
    const int64_t lastPage = LastPageEnd(file, size);
    if (lastPage >= 0) {
      view.End = lastPage;
    } else {
      view.End = size;
      view.Budget = kOpenReadBudget;
    }
  }
  if (!file.Seek64(0, 0)) return OV_EREAD;
  const int opened = ov_open_callbacks(&view, &vf, nullptr, 0, ToVorbisCallbacks(callbacks));
  view.Budget = kNoBudget;
  if (opened < 0) return opened;
  // A damaged setup header lets the open succeed and fails only when the
  // decoder is built, leaving half-built codebooks that the next read
  // divides by zero in. Building a private decoder for each link first
  // refuses such a file before any decoding.
  for (int link = 0; link < ov_streams(&vf); ++link) {
    vorbis_info* info = ov_info(&vf, link);
    vorbis_dsp_state dsp;
    if (info == nullptr || vorbis_synthesis_init(&dsp, info) != 0) {
      ov_clear(&vf);
      return OV_EBADHEADER;
    }
    vorbis_dsp_clear(&dsp);
  }
  return 0;
}

int FirstLinkUnlikeTheFirst(OggVorbis_File& vf) {
  const vorbis_info* first = ov_info(&vf, 0);
  for (int link = 1; link < ov_streams(&vf); ++link) {
    const vorbis_info* info = ov_info(&vf, link);
    if (first != nullptr && info != nullptr && (info->channels != first->channels || info->rate != first->rate)) return link;
  }
  return -1;
}

long ReadPcm(OggVorbis_File& vf, char* out, int length, int channels, bool* passedHole) {
  long got = OV_HOLE;
  for (int holes = 0; got == OV_HOLE && holes < kMaxConsecutiveReadErrors; ++holes) {
    got = ov_read(&vf, out, length, 0, 2, 1, nullptr);
    if (got == OV_HOLE && passedHole != nullptr) *passedHole = true;
  }
  if (got > 0) ReorderVorbisChannels(out, static_cast<size_t>(got), channels);
  return got;
}

void ReorderVorbisChannels(char* pcm, size_t bytes, int channels) {
  if (channels < 6 || channels > 8) return;
  // Vorbis orders surround channels front-left, centre, front-right, ...,
  // LFE last; OpenAL wants front-left, front-right, centre, LFE, ...
  static const int kFromVorbis[3][8] = {
      {0, 2, 1, 5, 3, 4},        // 5.1
      {0, 2, 1, 6, 5, 3, 4},     // 6.1: the rear centre before the sides
      {0, 2, 1, 7, 5, 6, 3, 4},  // 7.1: the rears before the sides
  };
  const int* order = kFromVorbis[channels - 6];
  int16_t frame[8];
  const size_t frameBytes = static_cast<size_t>(channels) * 2;
  for (size_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
    std::memcpy(frame, pcm + at, frameBytes);
    for (int c = 0; c < channels; ++c) std::memcpy(pcm + at + c * 2, &frame[order[c]], 2);
  }
}

bool IsPlayableChannelCount(int channels) {
  return channels == 1 || channels == 2 || channels == 4 || (channels >= 6 && channels <= 8);
}

ALenum PcmFormat(int channels) {
  switch (channels) {
    case 1:
      return AL_FORMAT_MONO16;
    case 2:
      return AL_FORMAT_STEREO16;
    case 4:
      return alGetEnumValue("AL_FORMAT_QUAD16");
    case 6:
      return alGetEnumValue("AL_FORMAT_51CHN16");
    case 7:
      return alGetEnumValue("AL_FORMAT_61CHN16");
    case 8:
      return alGetEnumValue("AL_FORMAT_71CHN16");
    default:
      return 0;
  }
}

}  // namespace olmsound::detail
