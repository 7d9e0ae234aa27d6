#pragma once
// The libsndfile targets take FLAC, Ogg Opus and MP3 bytes alike: the
// extension a game would have named them by is read from their first bytes,
// so the seeds are plain files and a mutation that keeps the magic stays in
// its format's decoder.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace olmfuzz {

inline const char* SndFileExtension(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "fLaC", 4) == 0) return ".flac";
  if (size >= 4 && std::memcmp(data, "OggS", 4) == 0) return ".opus";
  return ".mp3";
}

}  // namespace olmfuzz
