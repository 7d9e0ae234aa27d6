/*
 * Works out a sound file's playing time from its headers, without decoding audio. FileSeconds
 * reads the first 12 bytes and picks a path by them: WavSeconds goes on with the same open stream,
 * while OggSeconds opens the file again by name through libvorbisfile. Whatever cannot be read or
 * makes no sense ends as an empty result, not as an error.
 */
#include "FileLength.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace olmplay {

namespace {

uint32_t Little32(const unsigned char* p) {
  // Each byte is widened before its shift; a plain int would overflow when p[3] is 0x80 or more.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Walks the RIFF chunks for "fmt " and "data". A data size that claims more
// than the file holds is cut to what is there, as loaders do.
std::optional<double> WavSeconds(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(12);
  uint32_t rate = 0;
  uint32_t frameBytes = 0;
  std::streamoff at = 12;
  while (at + 8 <= size) {
    unsigned char header[8];
    if (!file.read(reinterpret_cast<char*>(header), 8)) return std::nullopt;
    const uint32_t chunkSize = Little32(header + 4);
    const std::streamoff body = at + 8;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (chunkSize < 16 || !file.read(reinterpret_cast<char*>(fmt), 16)) return std::nullopt;
      rate = Little32(fmt + 4);
      frameBytes = Little16(fmt + 12);
    } else if (std::memcmp(header, "data", 4) == 0) {
      // The length needs the format, so "fmt " must come before "data"; this also keeps the
      // divisions below from dividing by zero.
      if (rate == 0 || frameBytes == 0) return std::nullopt;
      const std::streamoff bytes = std::min<std::streamoff>(chunkSize, size - body);
      // Whole frames only: 176402 bytes at 4 a frame are 44100 frames, 1 second at 44100 Hz.
      return static_cast<double>(bytes / frameBytes) / rate;
    }
    // Chunks start at even offsets: a 5-byte body at 20 puts the next header at 26.
    at = body + chunkSize + (chunkSize & 1);
    file.seekg(at);
  }
  return std::nullopt;
}

std::optional<double> OggSeconds(const std::string& path) {
  OggVorbis_File vf;
  if (ov_fopen(path.c_str(), &vf) != 0) return std::nullopt;
  const double seconds = ov_time_total(&vf, -1);
  ov_clear(&vf);
  if (seconds < 0.0) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<double> FileSeconds(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char magic[12];
  if (!file.read(reinterpret_cast<char*>(magic), sizeof magic)) return std::nullopt;
  if (std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WAVE", 4) == 0) return WavSeconds(file);
  if (std::memcmp(magic, "OggS", 4) == 0) {
    file.close();
    return OggSeconds(path);
  }
  return std::nullopt;
}

}  // namespace olmplay
