/*
 * Makes encoded sound files by handing samples to command-line tools, and rewrites the length an
 * Ogg file claims. WriteEncoded clips the floats to 16-bit PCM in a raw file beside the target.
 * From there sox writes the WAV encodings directly, while FLAC, Opus and MP3 go through a second,
 * 16-bit WAV that their own encoder reads. SetLastOggGranule works on bytes already in memory and
 * relies on OggCrc to make the changed page valid again.
 */
#include "Encoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace olmtest {

namespace {

// Succeeds only on exit status 0, so a tool that is not installed counts as a failure too; its
// messages are discarded.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }


}  // namespace

const char* ExtensionOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::kFlac:
      return ".flac";
    case Encoding::kOpus:
      return ".opus";
    case Encoding::kMp3:
    case Encoding::kMp3VbrUntagged:
      return ".mp3";
    default:
      return ".wav";
  }
}

const char* NameOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::kFlac:
      return "flac";
    case Encoding::kOpus:
      return "opus";
    case Encoding::kMp3:
      return "mp3";
    case Encoding::kWav24:
      return "wav24";
    case Encoding::kWav32:
      return "wav32";
    case Encoding::kWavFloat:
      return "wavfloat";
    case Encoding::kWavImaAdpcm:
      return "wavima";
    case Encoding::kMp3VbrUntagged:
      return "mp3vbr";
  }
  return "";
}

bool Holds(Encoding encoding, int channels) {
  return (encoding != Encoding::kMp3 && encoding != Encoding::kMp3VbrUntagged && encoding != Encoding::kWavImaAdpcm) ||
         channels <= 2;
}

bool WriteEncoded(const std::string& path, const Samples& samples, Encoding encoding) {
  if (samples.channels < 1 || samples.rate <= 0) return false;
  const std::string raw = path + ".raw";
  const std::string wav = path + ".16.wav";
  std::vector<int16_t> pcm;
  pcm.reserve(samples.data.size());
  for (const float v : samples.data) {
    // Clipped first, since a float beyond the int16_t range has no defined conversion: 1.5 becomes
    // 32767, -1.5 becomes -32767, and 0.5 is cut to 16383.
    const float clipped = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    pcm.push_back(static_cast<int16_t>(clipped * 32767.0f));
  }
  std::FILE* out = std::fopen(raw.c_str(), "wb");
  if (out == nullptr) return false;
  // No samples is a file of its headers only; fwrite takes no null data.
  const bool written = pcm.empty() || std::fwrite(pcm.data(), 2, pcm.size(), out) == pcm.size();
  std::fclose(out);
  // Raw data has no header, so sox must be told the rate, sample type and channel count.
  const std::string input = "sox -t raw -r " + std::to_string(samples.rate) + " -e signed -b 16 -c " +
                            std::to_string(samples.channels) + " " + Quoted(raw) + " ";
  // A short write skips every tool through the && chains, yet still reaches the removal of the
  // temporary files below.
  bool ok = written;
  switch (encoding) {
    case Encoding::kFlac:
      ok = ok && Run(input + Quoted(wav)) && Run("flac -s -f -o " + Quoted(path) + " " + Quoted(wav));
      break;
    case Encoding::kOpus:
      ok = ok && Run(input + Quoted(wav)) && Run("opusenc --quiet " + Quoted(wav) + " " + Quoted(path));
      break;
    case Encoding::kMp3:
      ok = ok && Run(input + Quoted(wav)) && Run("lame --quiet " + Quoted(wav) + " " + Quoted(path));
      break;
    case Encoding::kMp3VbrUntagged:
      ok = ok && Run(input + Quoted(wav)) && Run("lame --quiet -V 2 -t " + Quoted(wav) + " " + Quoted(path));
      break;
    case Encoding::kWav24:
      ok = ok && Run(input + "-b 24 " + Quoted(path));
      break;
    case Encoding::kWav32:
      ok = ok && Run(input + "-e signed -b 32 " + Quoted(path));
      break;
    case Encoding::kWavFloat:
      ok = ok && Run(input + "-e floating-point -b 32 " + Quoted(path));
      break;
    case Encoding::kWavImaAdpcm:
      ok = ok && Run(input + "-e ima-adpcm " + Quoted(path));
      break;
  }
  // The WAV encodings never make the second file; with an error code, a failed removal neither
  // throws nor changes the result.
  std::error_code ignored;
  std::filesystem::remove(raw, ignored);
  std::filesystem::remove(wav, ignored);
  return ok;
}

}  // namespace olmtest

namespace olmtest {

// Starts from zero, highest bit first, with no final inversion: the single byte 0x01 gives
// 0x04C11DB7.
uint32_t OggCrc(const uint8_t* data, size_t size) {
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

bool SetLastOggGranule(std::vector<uint8_t>& bytes, int64_t granule) {
  // Each page: "OggS", version, flags, granule (8 bytes, little-endian),
  // serial, sequence, checksum, the segment count and the segment sizes.
  size_t last = bytes.size();
  size_t lastSize = 0;
  for (size_t at = 0; at + 27 <= bytes.size() && bytes[at] == 'O' && bytes[at + 1] == 'g';) {
    const size_t segments = bytes[at + 26];
    // Header, size table, then the sizes' sum: two segments of 255 and 10 bytes give 27 + 2 + 265
    // = 294.
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) size += bytes[at + 27 + i];
    // A page cut short is not counted, so the last whole one is changed.
    if (at + size > bytes.size()) break;
    last = at;
    lastSize = size;
    at += size;
  }
  if (last == bytes.size()) return false;
  for (int i = 0; i < 8; ++i) bytes[last + 6 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(granule) >> (8 * i));
  // The checksum is taken with its own field zero, and after the granule is in place.
  for (size_t i = 22; i < 26; ++i) bytes[last + i] = 0;
  const uint32_t crc = OggCrc(bytes.data() + last, lastSize);
  for (int i = 0; i < 4; ++i) bytes[last + 22 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  return true;
}

}  // namespace olmtest
