#pragma once
// libogg drops every page whose checksum does not match, so almost every
// mutation of an Ogg file would only ever reach the page-resync code. The Ogg
// targets' mutator fixes the checksums of some mutants, so the changed bytes
// reach the Vorbis headers and audio packets behind them.

#include <cstddef>
#include <cstdint>

namespace olmfuzz {

// Rewrites the CRC of every whole page found in data ("OggS" and its
// segment table and body within size); bytes between pages are left alone.
void FixOggChecksums(uint8_t* data, size_t size);

// The mutator of both Ogg targets, libFuzzer's own mutation applied four
// ways: anywhere with the checksums left broken; anywhere, the first page
// only, or behind the two header pages (most often), each with the
// checksums fixed.
size_t MutateOgg(uint8_t* data, size_t size, size_t maxSize, unsigned seed);

}  // namespace olmfuzz
