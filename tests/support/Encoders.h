#pragma once
// Sound files in the formats the library decodes through libsndfile, made
// from the generator's samples by Debian's command-line tools (sox, flac,
// opusenc, lame: scripts/install-deps.sh installs them), never downloaded.

#include <cstdint>
#include <string>
#include <vector>

#include "SoundGenerator.h"

namespace olmtest {

// kMp3VbrUntagged: variable bit rate with no Xing/Info frame, so nothing
// before the last frame tells the file's length.
enum class Encoding { kFlac, kOpus, kMp3, kWav24, kWav32, kWavFloat, kWavImaAdpcm, kMp3VbrUntagged };

// ".flac", ".opus", ".mp3" or ".wav".
const char* ExtensionOf(Encoding encoding);
// A short name for traces and file names: "flac", "wav24", ...
const char* NameOf(Encoding encoding);
// Whether the format holds that many channels as the library reads it: MP3
// has one or two, and libsndfile reads IMA-ADPCM WAVs of one or two only.
bool Holds(Encoding encoding, int channels);

// Writes samples (1, 2 or 6 channels, WAV's order) to path in encoding, by
// way of a 16-bit WAV that sox writes beside it; false when a tool fails.
bool WriteEncoded(const std::string& path, const Samples& samples, Encoding encoding);

// Ogg's page checksum (CRC-32, polynomial 0x04C11DB7, not reflected), over a
// page whose checksum field is zero.
uint32_t OggCrc(const uint8_t* data, size_t size);

// Sets the granule position (the sample count so far) of the last page of
// an Ogg file's bytes and makes its checksum again, so that the page says
// the stream is that long; false when the bytes hold no page.
bool SetLastOggGranule(std::vector<uint8_t>& bytes, int64_t granule);

}  // namespace olmtest
