#pragma once
// Sound files for the tests, made on the spot: PCM WAVs, Ogg Vorbis files
// (single and chained), and files broken in the ways loaders meet in the
// wild. Every writer takes a UTF-8 path and returns false when the file could
// not be written or the request makes no sense (bad channel count, rate,
// bits or quality); it never throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace olmtest {

// Interleaved samples in -1..1 (values outside are clipped when written).
struct Samples {
  int channels = 1;
  int rate = 44100;
  std::vector<float> data;

  size_t Frames() const { return channels > 0 ? data.size() / static_cast<size_t>(channels) : 0; }
};

struct ChannelTone {
  double frequency = 440.0;  // Hz
  double level = 0.5;        // peak amplitude, 0..1; 0 leaves the channel silent
};

// A sine tone that starts at phase 0 on every channel.
struct Tone {
  int channels = 1;  // 1 or 2
  int rate = 44100;
  double seconds = 0.3;
  double frequency = 440.0;  // the only channel, or the left one
  double level = 0.5;
  // Stereo only: the right channel's own tone; unset, it plays the left's.
  std::optional<ChannelTone> right;
};

Samples MakeTone(const Tone& tone);
// The tone on the left channel only, the right one silent.
Tone LeftOnlyTone(int rate, double seconds, double frequency, double level);
// A mono tone at 44100 Hz.
Tone MonoTone(double seconds, double frequency = 440.0);
// "Music-like" content: a few summed tones whose loudness drifts slowly,
// plus low noise; the same seed gives the same samples. Peaks stay below 0.8.
Samples MakeMusic(int channels, int rate, double seconds, uint32_t seed = 1);

// PCM WAV, bits 8 (unsigned) or 16 (signed); 1 or 2 channels, rate > 0.
bool WriteWav(const std::string& path, const Samples& samples, int bits = 16);
bool WriteWav(const std::string& path, const Tone& tone, int bits = 16);

// Ogg Vorbis at a VBR quality in -0.1..1; 1 to 8 channels, interleaved in
// Vorbis's order (5.1: front-left, centre, front-right, rear-left,
// rear-right, LFE).
bool WriteOgg(const std::string& path, const Samples& samples, float quality = 0.4f);
bool WriteOgg(const std::string& path, const Tone& tone, float quality = 0.4f);
// One file of several complete logical streams, one after the other, each
// with its own serial number and format.
bool WriteChainedOgg(const std::string& path, const std::vector<Samples>& links, float quality = 0.4f);

// The first bytes of in, written to out; false when in is shorter.
bool WriteTruncatedCopy(const std::string& in, const std::string& out, size_t bytes);
bool WriteEmptyFile(const std::string& path);
enum class NotOgg { kText, kRandomBytes };
// Something that is not Ogg at all, for a file named ".ogg": 4 KiB either way.
bool WriteNotOgg(const std::string& path, NotOgg kind = NotOgg::kText);

// How a 16-bit PCM WAV's header lies about the tone's data after it.
enum class WavLie {
  kSizesPastEnd,  // RIFF and data sizes claim 64 KiB more than the file holds
  kOddDataSize,   // data size one byte short: half a sample (the rest is its pad byte)
  kZeroDataSize,  // data size 0 with the samples still there
};
bool WriteLyingWav(const std::string& path, const Tone& tone, WavLie lie);

// Well-formed WAVs that the ALUT loader does not take.
enum class WavFormat {
  kExtensible,  // WAVE_FORMAT_EXTENSIBLE around 16-bit PCM
  kFloat32,     // WAVE_FORMAT_IEEE_FLOAT
  kPcm24,       // 24-bit PCM
};
bool WriteUnsupportedWav(const std::string& path, const Tone& tone, WavFormat format);

// Decoded audio: interleaved signed 16-bit samples.
struct Pcm {
  int channels = 0;
  int rate = 0;
  int bits = 16;  // of the file; 8-bit data is widened as (u - 128) << 8
  std::vector<int16_t> samples;

  size_t Frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Every logical stream of an Ogg Vorbis file in order, through libvorbisfile
// (ov_fopen, ov_read 16-bit little-endian signed); nullopt when it does not
// open or a read fails.
std::optional<std::vector<Pcm>> DecodeOggLinks(const std::string& path);
// The whole file as one block; nullopt also when its links differ in format.
std::optional<Pcm> DecodeOgg(const std::string& path);
// A PCM WAV (8 or 16 bits) whose chunk sizes agree with the file; nullopt
// for anything else.
std::optional<Pcm> ReadWav(const std::string& path);

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path);

}  // namespace olmtest
