#include "SndFileDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Loader.h"
#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"
#include "RiffListCheck.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound::detail {

namespace {

SByteSource& SourceOf(void* user) { return *static_cast<SByteSource*>(user); }

sf_count_t ByteTell(void* user) {
  SByteSource& source = SourceOf(user);
  return source.File != nullptr ? source.File->Tell64() : source.Position;
}

sf_count_t ByteLength(void* user) {
  SByteSource& source = SourceOf(user);
  if (source.File == nullptr) return source.Size;
  const long long at = source.File->Tell64();
  const long long end = source.File->Seek64(0, SEEK_END) ? source.File->Tell64() : -1;
  if (at >= 0) source.File->Seek64(at, SEEK_SET);
  return end;
}

sf_count_t ByteSeek(sf_count_t offset, int whence, void* user) {
  SByteSource& source = SourceOf(user);
  if (source.File != nullptr) {
    return source.File->Seek64(offset, static_cast<unsigned>(whence)) ? source.File->Tell64() : -1;
  }
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source.Position : source.Size;
  // A damaged size (an RF64 data length near 2^63) may ask for a place no
  // offset can hold: refused, as a file's seek there would be.
  int64_t to = 0;
  if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &to) || to < 0) return -1;
  source.Position = to;
  return to;
}

// STREAMINFO's sample count: the low four bits of byte 21 and bytes 22 to
// 25 of a FLAC file.
constexpr int64_t kFlacCountBegin = 21;
constexpr int64_t kFlacCountEnd = 26;

// The count's bytes as 0 wherever a read of the bytes from at covers them.
void HideCount(unsigned char* bytes, int64_t at, int64_t count) {
  for (int64_t i = std::max(at, kFlacCountBegin); i < std::min(at + count, kFlacCountEnd); ++i) {
    bytes[i - at] = i == kFlacCountBegin ? static_cast<unsigned char>(bytes[i - at] & 0xF0) : 0;
  }
}

sf_count_t ByteRead(void* out, sf_count_t count, void* user) {
  SByteSource& source = SourceOf(user);
  if (count <= 0) return 0;
  const int64_t at = source.HideFlacCount ? ByteTell(user) : 0;
  sf_count_t got = 0;
  if (source.File != nullptr) {
    // CFile counts in unsigned; libsndfile never asks for more at once.
    const auto wanted = static_cast<unsigned>(std::min<sf_count_t>(count, 1 << 30));
    got = source.File->Read(out, 1, wanted);
  } else if (source.Position < source.Size) {
    got = std::min<int64_t>(count, source.Size - source.Position);
    std::memcpy(out, source.Data + source.Position, static_cast<size_t>(got));
    source.Position += got;
  }
  if (source.HideFlacCount && got > 0) HideCount(static_cast<unsigned char*>(out), at, got);
  return got;
}

sf_count_t ByteWrite(const void*, sf_count_t, void*) { return 0; }

SF_VIRTUAL_IO g_Io = {ByteLength, ByteSeek, ByteRead, ByteWrite, ByteTell};

int64_t ReadAt(void* user, int64_t offset, void* out, int64_t count) {
  if (ByteSeek(offset, SEEK_SET, user) != offset) return 0;
  return ByteRead(out, count, user);
}

// Whether libsndfile's open would never return on these bytes; the source
// is left where it was.
bool WouldHangTheOpen(SByteSource& source) {
  const sf_count_t start = ByteTell(&source);
  const bool spins = RiffListsWouldSpin(ReadAt, &source, ByteLength(&source));
  ByteSeek(start, SEEK_SET, &source);
  return spins;
}

// What a FLAC's head says: the sample count of its STREAMINFO, which the
// source then hides from libsndfile (-1, nothing hidden, when the file does
// not begin with one), and where its metadata ends.
struct SFlacHead {
  int64_t Count = -1;
  int64_t AudioStart = 0;
};

SFlacHead TakeFlacHead(SByteSource& source) {
  const sf_count_t start = ByteTell(&source);
  SFlacHead head;
  unsigned char bytes[kFlacCountEnd];
  if (ReadAt(&source, 0, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes) && std::memcmp(bytes, "fLaC", 4) == 0 &&
      (bytes[4] & 0x7F) == 0 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 34) {
    source.HideFlacCount = true;
    head.Count = bytes[21] & 0x0F;
    for (int64_t i = 22; i < kFlacCountEnd; ++i) head.Count = head.Count << 8 | bytes[i];
    // Each block's header: a last-block flag, its type, its 24-bit length.
    int64_t at = 4;
    unsigned char block[4];
    while (ReadAt(&source, at, block, sizeof block) == static_cast<int64_t>(sizeof block)) {
      at += 4 + (static_cast<int64_t>(block[1]) << 16 | static_cast<int64_t>(block[2]) << 8 | block[3]);
      if ((block[0] & 0x80) != 0) break;
    }
    head.AudioStart = at;
  }
  ByteSeek(start, SEEK_SET, &source);
  return head;
}

// libmpg123 reads the source through the same functions as libsndfile.
mpg123_ssize_t MpegRead(void* user, void* out, size_t bytes) {
  const sf_count_t got = ByteRead(out, static_cast<sf_count_t>(bytes), user);
  return got < 0 ? -1 : static_cast<mpg123_ssize_t>(got);
}

off_t MpegSeek(void* user, off_t offset, int whence) { return static_cast<off_t>(ByteSeek(offset, whence, user)); }

void InitMpeg() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Whether what libsndfile found is what the name says.
bool IsFormat(const SF_INFO& info, ESoundFormat format) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  switch (format) {
    case ESoundFormat::kWav:
      return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    case ESoundFormat::kFlac:
      return major == SF_FORMAT_FLAC;
    case ESoundFormat::kOpus:
      return major == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
    case ESoundFormat::kMp3:
      return major == SF_FORMAT_MPEG;
    default:
      return false;
  }
}

const wchar_t* FormatName(ESoundFormat format) {
  switch (format) {
    case ESoundFormat::kWav:
      return L"WAV";
    case ESoundFormat::kFlac:
      return L"FLAC";
    case ESoundFormat::kOpus:
      return L"Ogg Opus";
    case ESoundFormat::kMp3:
      return L"MP3";
    default:
      return L"sound";
  }
}

}  // namespace

ESoundFormat SoundFormatOf(const wchar_t* name) {
  wchar_t ext[olmplatform::kMaxPath];
  olmplatform::SplitExtension(name, ext, olmplatform::kMaxPath);
  struct SName {
    const wchar_t* Extension;
    ESoundFormat Format;
  };
  static const SName kNames[] = {{L".wav", ESoundFormat::kWav},   {L".ogg", ESoundFormat::kOgg},
                                 {L".flac", ESoundFormat::kFlac}, {L".opus", ESoundFormat::kOpus},
                                 {L".mp3", ESoundFormat::kMp3}};
  for (const SName& entry : kNames) {
    if (olmplatform::CompareNoCase(ext, entry.Extension) == 0) return entry.Format;
  }
  return ESoundFormat::kUnknown;
}

bool IsSndFileFormat(ESoundFormat format) {
  return format == ESoundFormat::kWav || format == ESoundFormat::kFlac || format == ESoundFormat::kOpus ||
         format == ESoundFormat::kMp3;
}

int CSndFile::Open(SByteSource& source, ESoundFormat format) {
  Close();
  ErrorText.clear();
  Info = SF_INFO{};
  source.HideFlacCount = false;
  const SFlacHead flac = format == ESoundFormat::kFlac ? TakeFlacHead(source) : SFlacHead{};
  if (!WouldHangTheOpen(source)) {
    // libsndfile keeps a failed open's error in one variable for the whole
    // process, which two opens failing at once would both write.
    RunOnLoader([&] { File = sf_open_virtual(&g_Io, SFM_READ, &Info, &source); });
  }
  // libsndfile's own texts name the wrong cause for some formats (a bad MP3
  // "does not exist"), so the report says what is known.
  if (File == nullptr) {
    ErrorText = std::wstring(L"Damaged or not ") + FormatName(format) + L" data";
    return 0;
  }
  if (!IsFormat(Info, format)) {
    ErrorText = std::wstring(L"Not ") + FormatName(format) + L" data";
  } else if (!IsPlayableChannelCount(Info.channels)) {
    ErrorText = L"Unsupported number of channels " + std::to_wstring(Info.channels);
  } else if (Info.samplerate <= 0 || Info.frames < 0) {
    ErrorText = L"No rate or length";
  } else if (format == ESoundFormat::kMp3 && !OpenMpeg(source)) {
    ErrorText = L"Damaged or not MP3 data";
  }
  if (!ErrorText.empty()) {
    Close();
    return 0;
  }
  if (Mpeg == nullptr) Length = HeaderLength(source, flac.Count, flac.AudioStart);
  // A FLAC's count or an Opus's last granule may be wrong either way (a cut
  // FLAC keeps the whole's), which libsndfile's open cannot tell.
  LengthUnchecked = (flac.Count >= 0 || format == ESoundFormat::kOpus) && Length > 0;
  Source = &source;
  Format = format;
  // Opus keeps Vorbis's channel order; WAV and FLAC already have OpenAL's.
  VorbisOrder = format == ESoundFormat::kOpus;
  // libsndfile reads float samples as integers unscaled (silence), and its
  // own scaling first reads the whole file for its peak and normalises to
  // it; float and double files are read as floats and scaled here instead.
  const int encoding = Info.format & SF_FORMAT_SUBMASK;
  FloatData = encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
  Position = 0;
  Reached = 0;
  return 1;
}

bool CSndFile::OpenMpeg(SByteSource& source) {
  // libsndfile takes an MP3's length from its first frame (a Xing frame's
  // count, or the file's size at that frame's bit rate), and reads no
  // further: a variable bit rate file without a Xing frame, or two files
  // joined, would be cut short. libmpg123 scans every frame for the length
  // and decodes to the last one.
  sf_close(File);
  File = nullptr;
  InitMpeg();
  Mpeg = mpg123_new(nullptr, nullptr);
  if (Mpeg == nullptr) return false;
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  mpg123_param(Mpeg, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(Mpeg);
  mpg123_format(Mpeg, Info.samplerate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (ByteSeek(0, SEEK_SET, &source) != 0 || mpg123_replace_reader_handle(Mpeg, MpegRead, MpegSeek, nullptr) != MPG123_OK ||
      mpg123_open_handle(Mpeg, &source) != MPG123_OK || mpg123_getformat(Mpeg, &rate, &channels, &encoding) != MPG123_OK ||
      rate != Info.samplerate || channels != Info.channels) {
    return false;
  }
  // A later frame of another rate or channel count is decoded to this one.
  mpg123_format_none(Mpeg);
  mpg123_format(Mpeg, rate, channels, MPG123_ENC_SIGNED_16);
  mpg123_scan(Mpeg);
  const off_t length = mpg123_length(Mpeg);
  Length = length >= 0 ? static_cast<int64_t>(length) : -1;
  return true;
}

int64_t CSndFile::HeaderLength(SByteSource& source, int64_t flacCount, int64_t flacAudioStart) const {
  if (flacCount < 0) return Info.frames == SF_COUNT_MAX ? -1 : Info.frames;
  if (flacCount == 0) return -1;
  // A FLAC frame is never much larger than its samples uncompressed, so
  // audio of more bytes than its count needs holds more than it says.
  const int encoding = Info.format & SF_FORMAT_SUBMASK;
  const int64_t sampleBytes = encoding == SF_FORMAT_PCM_S8   ? 1
                              : encoding == SF_FORMAT_PCM_16 ? 2
                              : encoding == SF_FORMAT_PCM_24 ? 3
                                                             : 4;
  const int64_t pcmBytes = flacCount * Info.channels * sampleBytes;
  constexpr int64_t kFrameHeaders = 1024;
  return ByteLength(&source) - flacAudioStart > pcmBytes + pcmBytes / 16 + kFrameHeaders ? -1 : flacCount;
}

void CSndFile::Close() {
  if (File != nullptr) sf_close(File);
  File = nullptr;
  if (Mpeg != nullptr) mpg123_delete(Mpeg);
  Mpeg = nullptr;
  Position = 0;
  Reached = 0;
  Length = -1;
  LengthUnchecked = false;
}

int64_t CSndFile::Read(int16_t* out, int64_t frames) {
  if (File == nullptr && Mpeg == nullptr) return -1;
  int64_t got = 0;
  if (Mpeg != nullptr) {
    got = ReadMpeg(out, frames);
  } else {
    got = ReadRaw(out, frames);
    // Damage after some audio ends the file there, as a cut Ogg plays what it
    // holds; damage before any audio is a failure.
    if (got == 0 && Position == 0 && sf_error(File) != SF_ERR_NO_ERROR) return -1;
  }
  if (got < 0) return -1;
  if (VorbisOrder) ReorderVorbisChannels(reinterpret_cast<char*>(out), static_cast<size_t>(got) * static_cast<size_t>(Info.channels) * 2, Info.channels);
  Position += got;
  Reached = std::max(Reached, Position);
  if (got == 0 && frames > 0) {
    // The decode's end is the file's, whatever the headers said.
    Length = Position;
    LengthUnchecked = false;
  } else if (Length >= 0 && Position > Length) {
    // The headers said less than the file holds: unknown until the end.
    Length = -1;
  }
  return got;
}

int64_t CSndFile::ReadRaw(int16_t* out, int64_t frames) {
  return FloatData ? ReadFloat(out, frames) : sf_readf_short(File, out, frames);
}

int64_t CSndFile::ReadMpeg(int16_t* out, int64_t frames) {
  const auto frameBytes = static_cast<size_t>(Info.channels) * 2;
  const size_t wanted = static_cast<size_t>(frames) * frameBytes;
  size_t done = 0;
  while (done < wanted) {
    size_t got = 0;
    const int result = mpg123_read(Mpeg, reinterpret_cast<unsigned char*>(out) + done, wanted - done, &got);
    done += got;
    if (result == MPG123_NEW_FORMAT) continue;
    if (result == MPG123_OK && got > 0) continue;
    // As with libsndfile's formats, damage after some audio ends the file.
    if (result != MPG123_OK && result != MPG123_DONE && done == 0 && Position == 0) return -1;
    break;
  }
  return static_cast<int64_t>(done / frameBytes);
}

int64_t CSndFile::ReadFloat(int16_t* out, int64_t frames) {
  // A few thousand frames at a time, so a whole file needs no second copy.
  constexpr int64_t kChunkFrames = 4096;
  const auto channels = static_cast<size_t>(Info.channels);
  FloatScratch.resize(static_cast<size_t>(kChunkFrames) * channels);
  int64_t done = 0;
  while (done < frames) {
    const sf_count_t got = sf_readf_float(File, FloatScratch.data(), std::min(kChunkFrames, frames - done));
    if (got <= 0) break;
    int16_t* to = out + static_cast<size_t>(done) * channels;
    for (size_t i = 0; i < static_cast<size_t>(got) * channels; ++i) {
      const float v = std::clamp(FloatScratch[i], -1.0f, 1.0f);
      to[i] = static_cast<int16_t>(std::lrint(v * 32767.0f));
    }
    done += got;
  }
  return done;
}

bool CSndFile::Seek(int64_t frame) {
  if ((File == nullptr && Mpeg == nullptr) || frame < 0 || frame > (Length >= 0 ? Length : Reached)) return false;
  const bool moved = Mpeg != nullptr ? mpg123_seek(Mpeg, static_cast<off_t>(frame), SEEK_SET) == static_cast<off_t>(frame)
                                     : SeekSndFile(frame);
  if (!moved) return false;
  Position = frame;
  return true;
}

bool CSndFile::SeekSndFile(int64_t frame) {
  if (frame == 0 || frame != Length) return sf_seek(File, frame, SEEK_SET) == frame;
  // libFLAC does not come back from a seek to the very end of a stream whose
  // count it was not given; the read of the last frame ends there too.
  std::vector<int16_t> last(static_cast<size_t>(Info.channels));
  return sf_seek(File, frame - 1, SEEK_SET) == frame - 1 && ReadRaw(last.data(), 1) == 1;
}

bool CSndFile::LengthIsExact() {
  LengthUnchecked = false;
  const int64_t at = Position;
  // The counted last sample, and none after it.
  std::vector<int16_t> frames(2 * static_cast<size_t>(Info.channels));
  const bool exact = sf_seek(File, Length - 1, SEEK_SET) == Length - 1 && ReadRaw(frames.data(), 2) == 1;
  if (exact ? SeekSndFile(at) : sf_seek(File, at, SEEK_SET) == at) return exact;
  // libFLAC does not come back from a seek past the frames the file holds:
  // the decoder starts again and goes back to where it stood, which it has
  // decoded before.
  const int64_t reached = Reached;
  SByteSource& source = *Source;
  if (ByteSeek(0, SEEK_SET, &source) != 0 || Open(source, Format) == 0 || (at != 0 && !SeekSndFile(at))) {
    Close();
    return false;
  }
  LengthUnchecked = false;
  Position = at;
  Reached = reached;
  return exact;
}

void CSndFile::CheckLength() {
  if (File != nullptr && LengthUnchecked && !LengthIsExact()) Length = -1;
}

int64_t CSndFile::FindLength() {
  CheckLength();
  if (Length >= 0 || (File == nullptr && Mpeg == nullptr)) return Length;
  const int64_t at = Position;
  constexpr int64_t kChunkFrames = 4096;
  std::vector<int16_t> scratch(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(Info.channels));
  int64_t got = 0;
  do {
    got = Read(scratch.data(), kChunkFrames);
  } while (got > 0);
  // A decoder error ends the file where it came, as it ends the play.
  if (Length < 0) Length = Position;
  return Position == at || Seek(at) ? Length : -1;
}

void CSndFile::KnowLength(int64_t frames) {
  if (frames < 0) return;
  Length = frames;
  LengthUnchecked = false;
}

}  // namespace olmsound::detail
