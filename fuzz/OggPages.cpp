#include "OggPages.h"

#include <array>
#include <cstring>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace olmfuzz {

namespace {

// Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

uint32_t OggCrc(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

constexpr size_t kHeaderBytes = 27;  // up to and including the segment count
constexpr size_t kCrcOffset = 22;

}  // namespace

void FixOggChecksums(uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + kHeaderBytes <= size) {
    if (std::memcmp(data + at, "OggS", 4) != 0) {
      ++at;
      continue;
    }
    const size_t segments = data[at + 26];
    const size_t header = kHeaderBytes + segments;
    if (at + header > size) return;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += data[at + kHeaderBytes + i];
    if (at + header + body > size) return;
    std::memset(data + at + kCrcOffset, 0, 4);
    const uint32_t crc = OggCrc(data + at, header + body);
    for (int i = 0; i < 4; ++i) data[at + kCrcOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
    at += header + body;
  }
}

namespace {

// The end of the first `pages` whole pages; 0 when there are fewer. The
// identification header fills the first page and the comment and setup
// headers the second in every file the encoder writes.
size_t PagesEnd(const uint8_t* data, size_t size, int pages) {
  size_t at = 0;
  for (int page = 0; page < pages; ++page) {
    if (at + kHeaderBytes > size || std::memcmp(data + at, "OggS", 4) != 0) return 0;
    const size_t segments = data[at + 26];
    if (at + kHeaderBytes + segments > size) return 0;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += data[at + kHeaderBytes + i];
    at += kHeaderBytes + segments + body;
    if (at > size) return 0;
  }
  return at;
}

// libFuzzer's mutation of data[begin, end) alone, which may grow or shrink;
// the bytes after it move along. Returns the new size.
size_t MutateSpan(uint8_t* data, size_t size, size_t maxSize, size_t begin, size_t end) {
  const std::vector<uint8_t> tail(data + end, data + size);
  std::vector<uint8_t> span(data + begin, data + end);
  span.resize(maxSize - begin - tail.size());
  const size_t length = LLVMFuzzerMutate(span.data(), end - begin, span.size());
  std::memcpy(data + begin, span.data(), length);
  if (!tail.empty()) std::memcpy(data + begin + length, tail.data(), tail.size());
  return begin + length + tail.size();
}

}  // namespace

size_t MutateOgg(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  const size_t idEnd = PagesEnd(data, size, 1);
  const size_t headersEnd = PagesEnd(data, size, 2);
  // Out of 32 mutants: 4 with broken checksums, 1 changed anywhere, 4 in
  // the first page only, the rest behind whole headers. libvorbis 1.3.7
  // divides by zero while decoding after almost any change to a setup
  // header (xiph/vorbis#124), which would otherwise end most runs before
  // the audio is ever reached; so the setup header is changed rarely.
  const unsigned way = seed % 32;
  if (way < 4) {
    // Broken checksums: the pages are dropped and the reader resyncs.
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  if (way == 4) {
    size = LLVMFuzzerMutate(data, size, maxSize);
  } else if (way < 9) {
    // Channels, rate and block sizes: what the loaders take from the file.
    size = idEnd > 0 ? MutateSpan(data, size, maxSize, 0, idEnd) : LLVMFuzzerMutate(data, size, maxSize);
  } else {
    size = headersEnd > 0 && headersEnd < size ? MutateSpan(data, size, maxSize, headersEnd, size)
                                               : LLVMFuzzerMutate(data, size, maxSize);
  }
  FixOggChecksums(data, size);
  return size;
}

}  // namespace olmfuzz
