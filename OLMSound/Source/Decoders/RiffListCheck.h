#pragma once
// A check made before libsndfile opens a RIFF, RIFX or RF64 file.
//
// libsndfile (1.2.0, Debian 12) reads the sub-chunks of a LIST or INFO chunk
// with a 32-bit count of the bytes it has read. An unknown sub-chunk whose
// size, added to that count, wraps past 2^32 sends it back over bytes it has
// already read; when that brings it to the same size again, it goes round
// for ever inside sf_open, reading no more bytes, so no read callback can
// stop it: one damaged file would hang the loading thread. The check walks
// the chunks as libsndfile does, and the sub-chunks of each LIST and INFO
// chunk, following each step back, to find such a size first; a step back
// that leads elsewhere ends as libsndfile's walk does and is no refusal.
// libsndfile reads through a cache of what it has read and steps back only
// within it, while it judges some chunks by its file position, which a step
// back leaves ahead (a cue chunk shorter than its points leaves it so): the
// walk keeps the same cache and position, so it reaches the lists libsndfile
// reaches, at the same place, and reads their sizes in the order it does (a
// cue point or a cart chunk turns a RIFX file's to little-endian).

#include <cstdint>

namespace olmsound::detail {

// A RIFF file's 32-bit size, stored least significant byte first.
inline uint32_t ReadLittle32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads up to `count` bytes at `offset` of the file into `out` and returns
// how many it read; the check reads nothing else.
using ReadAtFn = int64_t (*)(void* user, int64_t offset, void* out, int64_t count);

// True when libsndfile would go round for ever in the lists of this file of
// `length` bytes. False for a file that is not RIFF, RIFX or RF64.
bool RiffListsWouldSpin(ReadAtFn read, void* user, int64_t length);

}  // namespace olmsound::detail
