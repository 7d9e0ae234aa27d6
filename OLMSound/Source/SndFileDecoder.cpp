#include "SndFileDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "OLMFileSystem.h"
#include "OggFileCallbacks.h"
#include "RiffListCheck.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound::detail {

namespace {

SByteSource& SourceOf(void* user) { return *static_cast<SByteSource*>(user); }

sf_count_t Length(void* user) {
  SByteSource& source = SourceOf(user);
  if (source.File == nullptr) return source.Size;
  const long long at = source.File->Tell64();
  const long long end = source.File->Seek64(0, SEEK_END) ? source.File->Tell64() : -1;
  if (at >= 0) source.File->Seek64(at, SEEK_SET);
  return end;
}

sf_count_t Seek(sf_count_t offset, int whence, void* user) {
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

sf_count_t Read(void* out, sf_count_t count, void* user) {
  SByteSource& source = SourceOf(user);
  if (count <= 0) return 0;
  if (source.File != nullptr) {
    // CFile counts in unsigned; libsndfile never asks for more at once.
    const auto wanted = static_cast<unsigned>(std::min<sf_count_t>(count, 1 << 30));
    return source.File->Read(out, 1, wanted);
  }
  if (source.Position >= source.Size) return 0;
  const int64_t got = std::min<int64_t>(count, source.Size - source.Position);
  std::memcpy(out, source.Data + source.Position, static_cast<size_t>(got));
  source.Position += got;
  return got;
}

sf_count_t Write(const void*, sf_count_t, void*) { return 0; }

sf_count_t Tell(void* user) {
  SByteSource& source = SourceOf(user);
  return source.File != nullptr ? source.File->Tell64() : source.Position;
}

SF_VIRTUAL_IO g_Io = {Length, Seek, Read, Write, Tell};

int64_t ReadAt(void* user, int64_t offset, void* out, int64_t count) {
  if (Seek(offset, SEEK_SET, user) != offset) return 0;
  return Read(out, count, user);
}

// Whether libsndfile's open would never return on these bytes; the source
// is left where it was.
bool WouldHangTheOpen(SByteSource& source) {
  const sf_count_t start = Tell(&source);
  const bool spins = RiffListsWouldSpin(ReadAt, &source, Length(&source));
  Seek(start, SEEK_SET, &source);
  return spins;
}

// libsndfile keeps a failed open's error in one variable for the whole
// process, which two opens failing at once would both write. A leaf lock.
std::mutex g_SndFileLock;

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
  if (!WouldHangTheOpen(source)) {
    std::lock_guard<std::mutex> lock(g_SndFileLock);
    File = sf_open_virtual(&g_Io, SFM_READ, &Info, &source);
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
  }
  if (!ErrorText.empty()) {
    Close();
    return 0;
  }
  // Opus keeps Vorbis's channel order; WAV and FLAC already have OpenAL's.
  VorbisOrder = format == ESoundFormat::kOpus;
  // libsndfile reads float samples as integers unscaled (silence), and its
  // own scaling first reads the whole file for its peak and normalises to
  // it; float and double files are read as floats and scaled here instead.
  const int encoding = Info.format & SF_FORMAT_SUBMASK;
  FloatData = encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
  Position = 0;
  return 1;
}

void CSndFile::Close() {
  if (File != nullptr) sf_close(File);
  File = nullptr;
  Position = 0;
}

int64_t CSndFile::Read(int16_t* out, int64_t frames) {
  if (File == nullptr) return -1;
  const sf_count_t got = FloatData ? ReadFloat(out, frames) : sf_readf_short(File, out, frames);
  if (got < 0) return -1;
  // Damage after some audio ends the file there, as a cut Ogg plays what it
  // holds; damage before any audio is a failure.
  if (got == 0 && Position == 0 && sf_error(File) != SF_ERR_NO_ERROR) return -1;
  if (VorbisOrder) ReorderVorbisChannels(reinterpret_cast<char*>(out), static_cast<size_t>(got) * static_cast<size_t>(Info.channels) * 2, Info.channels);
  Position += got;
  return got;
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
  if (File == nullptr || frame < 0 || frame > Info.frames) return false;
  if (sf_seek(File, frame, SEEK_SET) != frame) return false;
  Position = frame;
  return true;
}

}  // namespace olmsound::detail
