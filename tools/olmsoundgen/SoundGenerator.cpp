/*
 * Synthesizes test sounds, writes them as WAV or Ogg Vorbis files, intact or deliberately wrong,
 * and decodes such files back to 16-bit samples. Samples carries interleaved floats from the Make
 * functions to the writers, which clip them while encoding. The WAV variants differ in the
 * WavHeader and Encoding they hand to WriteRiff, while Ogg output goes through WriteChainedOgg,
 * which calls EncodeLink for each link. Errors travel as values: a bad layout gives Samples with 0
 * channels, which the writers refuse, and file or format trouble gives false or nullopt.
 */
#include "SoundGenerator.h"

#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace olmtest {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

bool ValidLayout(int channels, int rate) { return (channels == 1 || channels == 2) && rate > 0; }
// Vorbis carries up to 8 channels in its own order (see WriteOgg).
bool ValidOggLayout(int channels, int rate) { return channels >= 1 && channels <= 8 && rate > 0; }

size_t FrameCount(double seconds, int rate) {
  // The negated comparison also catches NaN, which would pass a plain test for seconds < 0.
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return 0;
  // Rounded to the nearest frame: 1.5 s at 44100 gives 66150.
  return static_cast<size_t>(std::llround(seconds * rate));
}

// Deterministic noise: the same seed gives the same file on every machine.
class XorShift {
 public:
  // A zero state would stay zero for good, since shifting and xoring zero gives zero, so seed 0 is
  // replaced.
  explicit XorShift(uint32_t seed) : State(seed != 0 ? seed : 0x9E3779B9u) {}
  uint32_t Next() {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  }
  // Uniform in -1..1.
  double NextSigned() { return Next() / 2147483647.5 - 1.0; }

 private:
  uint32_t State;
};

// Keeps loud samples from wrapping around when they are scaled and cut down to an integer's low
// bytes.
double Clip(float x) { return std::clamp(static_cast<double>(x), -1.0, 1.0); }

// Low byte first, as RIFF stores numbers: 0x1234 becomes 34 12. Higher bits of v are dropped,
// which lets callers pass sign-extended negatives.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put24(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v);
  out.push_back(static_cast<uint8_t>(v >> 16));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v);
  Put16(out, v >> 16);
}

void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Reads two bytes low first without a bounds check; the caller must know that at + 1 is inside the
// vector.
uint32_t Get16(const std::vector<uint8_t>& in, size_t at) { return in[at] | (in[at + 1] << 8); }

uint32_t Get32(const std::vector<uint8_t>& in, size_t at) { return Get16(in, at) | (Get16(in, at + 2) << 16); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Sample encodings a WAV data chunk can hold here.
enum class Encoding { kUnsigned8, kSigned16, kSigned24, kFloat32 };

int BitsOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::kUnsigned8:
      return 8;
    case Encoding::kSigned16:
      return 16;
    case Encoding::kSigned24:
      return 24;
    case Encoding::kFloat32:
      return 32;
  }
  // Reached only by a value outside the enumeration.
  return 0;
}

std::vector<uint8_t> EncodeSamples(const Samples& samples, Encoding encoding) {
  std::vector<uint8_t> out;
  out.reserve(samples.data.size() * static_cast<size_t>(BitsOf(encoding) / 8));
  for (float x : samples.data) {
    const double v = Clip(x);
    switch (encoding) {
      case Encoding::kUnsigned8:
        // 8-bit WAV samples are unsigned with silence at 128, so -1, 0 and 1 become 1, 128 and
        // 255.
        out.push_back(static_cast<uint8_t>(std::lround(v * 127.0) + 128));
        break;
      case Encoding::kSigned16:
        // The scale is symmetric, so -1 becomes -32767 and -32768 does not occur. As uint32_t that
        // is 0xFFFF8001, of which Put16 keeps 01 80, the two's complement form.
        Put16(out, static_cast<uint32_t>(std::lround(v * 32767.0)));
        break;
      case Encoding::kSigned24:
        Put24(out, static_cast<uint32_t>(std::lround(v * 8388607.0)));
        break;
      case Encoding::kFloat32: {
        const float f = static_cast<float>(v);
        uint32_t bits;
        // memcpy takes over the float's bit pattern; a cast would convert the value, and a pointer
        // cast would break the aliasing rules.
        std::memcpy(&bits, &f, sizeof bits);
        Put32(out, bits);
        break;
      }
    }
  }
  return out;
}

// What a RIFF WAV's header says; sizes left unset are the honest ones.
struct WavHeader {
  uint16_t formatTag = kFormatPcm;
  bool extensible = false;  // wrap the format in WAVE_FORMAT_EXTENSIBLE
  std::optional<uint32_t> riffSize;
  std::optional<uint32_t> dataSize;
};

// The one RIFF writer: every WAV, honest or not, comes out of here.
bool WriteRiff(const std::string& path, const Samples& samples, Encoding encoding, const WavHeader& header) {
  if (!ValidLayout(samples.channels, samples.rate)) return false;
  const std::vector<uint8_t> data = EncodeSamples(samples, encoding);
  const auto channels = static_cast<uint16_t>(samples.channels);
  const auto bits = static_cast<uint16_t>(BitsOf(encoding));
  // Bytes in one frame across all channels: 16-bit stereo gives 2 * 16 / 8 = 4, and the byte rate
  // below is this times the sample rate.
  const auto blockAlign = static_cast<uint16_t>(channels * bits / 8);

  std::vector<uint8_t> fmt;
  Put16(fmt, header.extensible ? kFormatExtensible : header.formatTag);
  Put16(fmt, channels);
  Put32(fmt, static_cast<uint32_t>(samples.rate));
  Put32(fmt, static_cast<uint32_t>(samples.rate) * blockAlign);
  Put16(fmt, blockAlign);
  Put16(fmt, bits);
  if (header.extensible) {
    // 2 + 4 + 2 + 14 bytes follow this field, so the fmt chunk grows from 16 to 16 + 2 + 22 = 40
    // bytes.
    Put16(fmt, 22);                          // size of the extension below
    Put16(fmt, bits);                        // valid bits per sample
    Put32(fmt, channels == 1 ? 0x4 : 0x3);   // front centre, or front left and right
    Put16(fmt, header.formatTag);            // sub-format GUID: tag, then the fixed tail
    static const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), kGuidTail, kGuidTail + sizeof kGuidTail);
  }

  const size_t pad = data.size() % 2;  // chunks are word-aligned
  // The RIFF size leaves out its own tag and size field, 8 bytes. One second of 16-bit mono at
  // 8000 Hz has 16000 data bytes, giving 4 + 8 + 16 + 8 + 16000 = 16036 in a file of 16044.
  const size_t honestRiff = 4 + 8 + fmt.size() + 8 + data.size() + pad;
  std::vector<uint8_t> file;
  PutTag(file, "RIFF");
  Put32(file, header.riffSize.value_or(static_cast<uint32_t>(honestRiff)));
  PutTag(file, "WAVE");
  PutTag(file, "fmt ");
  Put32(file, static_cast<uint32_t>(fmt.size()));
  file.insert(file.end(), fmt.begin(), fmt.end());
  PutTag(file, "data");
  // The chunk's own size leaves out the pad byte, though the RIFF size counts it: a single 24-bit
  // mono sample says 3 here and takes 4 bytes in the file.
  Put32(file, header.dataSize.value_or(static_cast<uint32_t>(data.size())));
  file.insert(file.end(), data.begin(), data.end());
  if (pad != 0) file.push_back(0);
  return WriteBytes(path, file);
}

// A short write of either part counts as failure and stops the encoder loops that call this.
bool WritePage(std::FILE* out, const ogg_page& page) {
  return std::fwrite(page.header, 1, static_cast<size_t>(page.header_len), out) ==
             static_cast<size_t>(page.header_len) &&
         std::fwrite(page.body, 1, static_cast<size_t>(page.body_len), out) == static_cast<size_t>(page.body_len);
}

// The one Vorbis encoder loop: a complete logical stream (headers, audio,
// end-of-stream page) appended to out.
bool EncodeLink(std::FILE* out, const Samples& samples, float quality, int serial) {
  // The quality test is negated so that NaN is refused too.
  if (!ValidOggLayout(samples.channels, samples.rate) || !(quality >= -0.1f && quality <= 1.0f)) return false;
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, samples.channels, samples.rate, quality) != 0) {
    // libvorbis wants the info cleared even when the encoder setup fails.
    vorbis_info_clear(&info);
    return false;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_comment_add_tag(&comment, "ENCODER", "olmtest sound generator");
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);

  ogg_packet identification, comments, codebooks;
  // A Vorbis stream opens with these three header packets in this order; a decoder cannot start
  // without them.
  vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &codebooks);
  bool ok = true;
  ogg_page page;
  // Audio must start on a fresh page.
  while (ok && ogg_stream_flush(&stream, &page) != 0) ok = WritePage(out, page);

  const size_t frames = samples.Frames();
  const auto channels = static_cast<size_t>(samples.channels);
  constexpr size_t kChunk = 1024;
  size_t done = 0;
  bool ended = false;
  bool firstAudioPacket = true;
  while (ok && !ended) {
    if (done < frames) {
      const size_t count = std::min(kChunk, frames - done);
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(count));
      for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < channels; ++c) {
          // Samples are interleaved but libvorbis takes one array per channel: frame 2 of channel
          // 1 in stereo comes from data[2 * 2 + 1]. Channels keep their given order, so beyond
          // stereo the caller must supply Vorbis order.
          buffer[c][i] = static_cast<float>(Clip(samples.data[(done + i) * channels + c]));
        }
      }
      vorbis_analysis_wrote(&dsp, static_cast<int>(count));
      done += count;
    } else {
      // Writing 0 samples tells libvorbis the input is over. The drain loop below still runs after
      // it and collects the last packets, the final one marked as end of stream. Samples without
      // frames come here on the first pass.
      vorbis_analysis_wrote(&dsp, 0);
      ended = true;
    }
    // One chunk may complete no block or several, so the encoder is drained until it asks for more
    // input.
    while (ok && vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      // Packets are fetched through the bitrate manager, so each analyzed block is handed to it
      // before any can be flushed.
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (ok && vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
        ogg_stream_packetin(&stream, &packet);
        // The first audio packet gets a page of its own: libvorbisfile
        // skips a link whose audio all sits on one page when it opens a
        // chained file, and short fixtures would otherwise be such links.
        if (firstAudioPacket) {
          firstAudioPacket = false;
          while (ok && ogg_stream_flush(&stream, &page) != 0) ok = WritePage(out, page);
        }
        while (ok && ogg_stream_pageout(&stream, &page) != 0) ok = WritePage(out, page);
      }
    }
  }
  while (ok && ogg_stream_flush(&stream, &page) != 0) ok = WritePage(out, page);

  // Runs on failure too, since a failed write merely ends the loops. The info goes last because
  // the block and the dsp state refer to it; packets and pages point into storage owned by the
  // others and need no clearing.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return ok;
}

}  // namespace

Samples MakeTone(const Tone& tone) {
  Samples out;
  if (!ValidLayout(tone.channels, tone.rate)) {
    // Zero channels fails the layout check of both file writers, so a bad tone shows up as a
    // failed write.
    out.channels = 0;
    return out;
  }
  out.channels = tone.channels;
  out.rate = tone.rate;
  const ChannelTone left{tone.frequency, tone.level};
  // Without a right part, a stereo tone has the same sine in both channels; mono uses the first
  // entry alone.
  const ChannelTone parts[2] = {left, tone.right.value_or(left)};
  const size_t frames = FrameCount(tone.seconds, tone.rate);
  out.data.resize(frames * static_cast<size_t>(tone.channels));
  for (size_t n = 0; n < frames; ++n) {
    for (int c = 0; c < tone.channels; ++c) {
      const ChannelTone& part = parts[c];
      out.data[n * static_cast<size_t>(tone.channels) + static_cast<size_t>(c)] =
          static_cast<float>(part.level * std::sin(kTwoPi * part.frequency * static_cast<double>(n) / tone.rate));
    }
  }
  return out;
}

Tone MonoTone(double seconds, double frequency) {
  Tone tone;
  tone.seconds = seconds;
  tone.frequency = frequency;
  return tone;
}

Tone LeftOnlyTone(int rate, double seconds, double frequency, double level) {
  Tone tone;
  tone.channels = 2;
  tone.rate = rate;
  tone.seconds = seconds;
  tone.frequency = frequency;
  tone.level = level;
  // The right channel is present but silent: its level of 0 turns the sine into zeros.
  tone.right = ChannelTone{frequency, 0.0};
  return tone;
}

// The seed affects the noise alone; the chord is the same for every seed. Noise is drawn once per
// channel in each frame, so changing the order of the loops or draws changes the generated files.
Samples MakeMusic(int channels, int rate, double seconds, uint32_t seed) {
  Samples out;
  if (!ValidLayout(channels, rate)) {
    out.channels = 0;
    return out;
  }
  out.channels = channels;
  out.rate = rate;
  // An A minor chord with each voice swelling at its own slow rate and
  // panned apart, so stereo channels differ and the encoder has real work.
  struct Voice {
    double frequency, level, swell, pan;
  };
  static const Voice kVoices[] = {
      {110.0, 0.16, 0.13, 0.5}, {220.0, 0.14, 0.21, 0.3}, {261.63, 0.12, 0.34, 0.7}, {329.63, 0.1, 0.55, 0.2},
      {440.0, 0.08, 0.89, 0.8},
  };
  constexpr double kNoise = 0.02;
  XorShift noise(seed);
  const size_t frames = FrameCount(seconds, rate);
  out.data.resize(frames * static_cast<size_t>(channels));
  for (size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    for (int c = 0; c < channels; ++c) {
      double sum = kNoise * noise.NextSigned();
      for (const Voice& v : kVoices) {
        // The two stereo gains add up to 2, so their mean matches mono's gain of 1: a pan of 0.3
        // gives 1.4 on the left and 0.6 on the right.
        const double gain = channels == 1 ? 1.0 : 2.0 * (c == 0 ? 1.0 - v.pan : v.pan);
        // Moves between 0.2 and 1. With every voice at its peak, the left channel reaches 0.62
        // plus 0.02 of noise, so the music stays clear of clipping.
        const double swell = 0.6 + 0.4 * std::sin(kTwoPi * v.swell * t);
        sum += gain * v.level * swell * std::sin(kTwoPi * v.frequency * t);
      }
      out.data[n * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(sum);
    }
  }
  return out;
}

bool WriteWav(const std::string& path, const Samples& samples, int bits) {
  if (bits != 8 && bits != 16) return false;
  return WriteRiff(path, samples, bits == 8 ? Encoding::kUnsigned8 : Encoding::kSigned16, WavHeader{});
}

bool WriteWav(const std::string& path, const Tone& tone, int bits) { return WriteWav(path, MakeTone(tone), bits); }

bool WriteOgg(const std::string& path, const Samples& samples, float quality) {
  // A plain file is a chain of one link, so both kinds share the cleanup on failure.
  return WriteChainedOgg(path, {samples}, quality);
}

bool WriteOgg(const std::string& path, const Tone& tone, float quality) {
  return WriteOgg(path, MakeTone(tone), quality);
}

bool WriteChainedOgg(const std::string& path, const std::vector<Samples>& links, float quality) {
  // Checked before opening, which would truncate a file already at path.
  if (links.empty()) return false;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  // Fixed serials keep the files byte-for-byte reproducible; they only have
  // to differ between the links of one file.
  for (size_t i = 0; ok && i < links.size(); ++i) ok = EncodeLink(out, links[i], quality, 0x4F4C0001 + static_cast<int>(i));
  // fclose stands first so that it runs even after a failed link; it also reports buffered writes
  // that fail late.
  ok = std::fclose(out) == 0 && ok;
  // A half-written stream is removed, so no broken file stays behind for a test to pick up.
  if (!ok) std::remove(path.c_str());
  return ok;
}

// Keeps the first bytes of the input. Asking for the full size gives an exact copy, and asking for
// more is refused. The input is read completely before the output is opened, so both may be the
// same path.
bool WriteTruncatedCopy(const std::string& in, const std::string& out, size_t bytes) {
  std::optional<std::vector<uint8_t>> data = ReadBytes(in);
  if (!data || data->size() < bytes) return false;
  data->resize(bytes);
  return WriteBytes(out, *data);
}

bool WriteEmptyFile(const std::string& path) { return WriteBytes(path, {}); }

bool WriteNotOgg(const std::string& path, NotOgg kind) {
  constexpr size_t kSize = 4096;
  std::vector<uint8_t> bytes;
  if (kind == NotOgg::kText) {
    static const char kLine[] = "This is plain text behind an Ogg name, not an Ogg Vorbis stream.\n";
    while (bytes.size() < kSize) bytes.insert(bytes.end(), kLine, kLine + sizeof kLine - 1);
    // Cuts the last repetition of the line so that both kinds of file have the same size.
    bytes.resize(kSize);
  } else {
    XorShift random(0xBADF00D);
    bytes.resize(kSize);
    // The fixed seed above makes these bytes the same on every run.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.Next() >> 24);
    bytes[0] = 'X';  // no chance of an Ogg capture pattern at the start
  }
  return WriteBytes(path, bytes);
}

bool WriteLyingWav(const std::string& path, const Tone& tone, WavLie lie) {
  const Samples samples = MakeTone(tone);
  // 2 bytes per sample, matching the 16-bit encoding passed to WriteRiff below.
  const auto honestData = static_cast<uint32_t>(samples.data.size() * 2);
  WavHeader header;
  switch (lie) {
    case WavLie::kSizesPastEnd:
      // The same sum WriteRiff makes for a 16-byte fmt chunk, plus the excess. Both sizes grow
      // together, so the header agrees with itself and is contradicted by the file's length alone.
      header.riffSize = 4 + 8 + 16 + 8 + honestData + 65536;
      header.dataSize = honestData + 65536;
      break;
    case WavLie::kOddDataSize:
      if (honestData == 0) return false;  // nothing to cut half a sample from
      // 4 bytes of samples are announced as 3, so the last sample is cut in half; the file still
      // holds all 4.
      header.dataSize = honestData - 1;
      break;
    case WavLie::kZeroDataSize:
      // An optional holding 0 differs from an unset one, so WriteRiff writes the 0 while the
      // samples still follow.
      header.dataSize = 0;
      break;
  }
  return WriteRiff(path, samples, Encoding::kSigned16, header);
}

bool WriteUnsupportedWav(const std::string& path, const Tone& tone, WavFormat format) {
  WavHeader header;
  Encoding encoding = Encoding::kSigned16;
  switch (format) {
    case WavFormat::kExtensible:
      // The samples stay plain 16-bit PCM, and the sub-format says so; the wrapper is what
      // differs.
      header.extensible = true;
      break;
    case WavFormat::kFloat32:
      header.formatTag = kFormatFloat;
      encoding = Encoding::kFloat32;
      break;
    case WavFormat::kPcm24:
      encoding = Encoding::kSigned24;
      break;
  }
  return WriteRiff(path, MakeTone(tone), encoding, header);
}

std::optional<std::vector<Pcm>> DecodeOggLinks(const std::string& path) {
  OggVorbis_File file;
  // On failure ov_fopen has closed the file itself, so ov_clear is needed only beyond this point.
  if (ov_fopen(path.c_str(), &file) != 0) return std::nullopt;
  // ov_streams can answer a negative error code, which max turns into an empty list.
  std::vector<Pcm> links(static_cast<size_t>(std::max(0L, ov_streams(&file))));
  for (size_t i = 0; i < links.size(); ++i) {
    const vorbis_info* info = ov_info(&file, static_cast<int>(i));
    if (info == nullptr) continue;
    links[i].channels = info->channels;
    links[i].rate = static_cast<int>(info->rate);
  }
  bool ok = true;
  char buffer[4096];
  for (;;) {
    // ov_read sets this to the link its samples came from, which sorts them into the right Pcm.
    int link = 0;
    const long got = ov_read(&file, buffer, sizeof buffer, 0 /* little-endian */, 2, 1 /* signed */, &link);
    if (got == 0) break;
    // Any decode error, even a gap a player could skip, discards the whole result, so a returned
    // Pcm comes from a decode without reported errors. Leaving by break keeps ov_clear on the
    // path.
    if (got < 0 || link < 0 || static_cast<size_t>(link) >= links.size()) {
      ok = false;
      break;
    }
    std::vector<int16_t>& samples = links[static_cast<size_t>(link)].samples;
    for (long i = 0; i + 1 < got; i += 2) {
      // The uint8_t casts stop a negative char from spreading its sign over the other byte: 34 12
      // gives 0x1234.
      samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(buffer[i]) | (static_cast<uint8_t>(buffer[i + 1]) << 8)));
    }
  }
  ov_clear(&file);
  if (!ok) return std::nullopt;
  return links;
}

// Joins the links into one run of samples, which makes sense only when they share channel count
// and rate; a mixed chain gives nullopt and needs DecodeOggLinks.
std::optional<Pcm> DecodeOgg(const std::string& path) {
  std::optional<std::vector<Pcm>> links = DecodeOggLinks(path);
  if (!links || links->empty()) return std::nullopt;
  Pcm whole = links->front();
  for (size_t i = 1; i < links->size(); ++i) {
    const Pcm& link = (*links)[i];
    if (link.channels != whole.channels || link.rate != whole.rate) return std::nullopt;
    whole.samples.insert(whole.samples.end(), link.samples.begin(), link.samples.end());
  }
  return whole;
}

std::optional<Pcm> ReadWav(const std::string& path) {
  const std::optional<std::vector<uint8_t>> bytes = ReadBytes(path);
  if (!bytes || bytes->size() < 12 || std::memcmp(bytes->data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes->data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  // The size field does not count the first 8 bytes. A file shorter than it claims is refused,
  // while bytes beyond end are ignored.
  const size_t end = static_cast<size_t>(Get32(*bytes, 4)) + 8;
  if (end > bytes->size()) return std::nullopt;
  Pcm pcm;
  // 0 means that no fmt chunk has been read; the data branch relies on it to refuse data that
  // comes first.
  pcm.bits = 0;
  for (size_t at = 12; at + 8 <= end;) {
    const size_t size = Get32(*bytes, at + 4);
    const size_t body = at + 8;
    // Every read inside the chunk depends on this bound, as the Get functions check nothing.
    if (body + size > end) return std::nullopt;
    if (std::memcmp(bytes->data() + at, "fmt ", 4) == 0) {
      // Float and extensible files carry another tag and are refused, even when the extensible one
      // wraps PCM.
      if (size < 16 || Get16(*bytes, body) != kFormatPcm) return std::nullopt;
      pcm.channels = static_cast<int>(Get16(*bytes, body + 2));
      pcm.rate = static_cast<int>(Get32(*bytes, body + 4));
      pcm.bits = static_cast<int>(Get16(*bytes, body + 14));
      if (pcm.channels < 1 || (pcm.bits != 8 && pcm.bits != 16) ||
          Get16(*bytes, body + 12) != static_cast<uint32_t>(pcm.channels * pcm.bits / 8)) {
        return std::nullopt;
      }
    } else if (std::memcmp(bytes->data() + at, "data", 4) == 0) {
      // Data must be whole frames: for 16-bit stereo, 6 bytes are refused because a frame takes 4.
      // Testing bits first also avoids a remainder by zero.
      if (pcm.bits == 0 || size % static_cast<size_t>(pcm.channels * pcm.bits / 8) != 0) return std::nullopt;
      if (pcm.bits == 8) {
        // Widened to the 16-bit range with silence at 0: 0, 128 and 255 become -32768, 0 and
        // 32512. The bits field still says 8.
        for (size_t i = 0; i < size; ++i) pcm.samples.push_back(static_cast<int16_t>(((*bytes)[body + i] - 128) * 256));
      } else {
        for (size_t i = 0; i < size; i += 2) pcm.samples.push_back(static_cast<int16_t>(Get16(*bytes, body + i)));
      }
      // The first data chunk ends the search; later chunks are not looked at.
      return pcm;
    }
    // Skips unknown chunks with their pad byte, which size leaves out: a chunk of 5 bytes takes up
    // 6.
    at = body + size + size % 2;
  }
  return std::nullopt;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  // An empty vector may have a null data(), so fwrite is skipped; fopen has already made the empty
  // file.
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose comes first so the file is closed even after a short write.
  return std::fclose(out) == 0 && wrote;
}

std::optional<std::vector<uint8_t>> ReadBytes(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t buffer[64 * 1024];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  // fread answers 0 both at the end and on an error, and ferror tells them apart; it must be asked
  // before fclose.
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace olmtest
