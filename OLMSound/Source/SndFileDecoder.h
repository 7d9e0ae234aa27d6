#pragma once
// FLAC, Ogg Opus, MP3 and the WAV encodings ALUT refuses, decoded through
// libsndfile's virtual I/O, so the bytes come from an olmfile::CFile (the
// host's file system and the search folders) or from the host's memory.

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace olmfile {
class CFile;
}

namespace olmsound::detail {

// What a name's extension (any case) says the file is.
enum class ESoundFormat { kUnknown, kWav, kOgg, kFlac, kOpus, kMp3 };
ESoundFormat SoundFormatOf(const wchar_t* name);
// True for the formats libsndfile decodes for us (WAV included).
bool IsSndFileFormat(ESoundFormat format);

// The bytes a decoder reads: an open file, or a block of memory the host
// keeps alive as long as the decoder.
struct SByteSource {
  olmfile::CFile* File = nullptr;
  const unsigned char* Data = nullptr;
  int64_t Size = 0;
  int64_t Position = 0;
};

// One open libsndfile decoder giving 16-bit frames in OpenAL's channel
// order. Not copyable: it owns its SNDFILE.
class CSndFile {
 public:
  CSndFile() = default;
  ~CSndFile() { Close(); }
  CSndFile(const CSndFile&) = delete;
  CSndFile& operator=(const CSndFile&) = delete;

  // Opens source as format, which the bytes must really be (a WAV named
  // ".mp3" is refused), with a channel count OpenAL plays. source must live
  // as long as the decoder. 1, or 0 with Error saying why.
  [[nodiscard]] int Open(SByteSource& source, ESoundFormat format);
  void Close();
  // Up to frames frames into out: frames read, 0 at the end, -1 on a
  // decoder error.
  int64_t Read(int16_t* out, int64_t frames);
  [[nodiscard]] bool Seek(int64_t frame);
  int64_t Tell() const { return Position; }
  int64_t Frames() const { return Info.frames; }
  int Rate() const { return Info.samplerate; }
  int Channels() const { return Info.channels; }
  // Why the last Open failed, in libsndfile's words or ours.
  const std::wstring& Error() const { return ErrorText; }

 private:
  // sf_readf_float scaled to 16 bits.
  int64_t ReadFloat(int16_t* out, int64_t frames);

  SNDFILE* File = nullptr;
  SF_INFO Info{};
  bool VorbisOrder = false;
  bool FloatData = false;
  std::vector<float> FloatScratch;
  int64_t Position = 0;
  std::wstring ErrorText;
};

}  // namespace olmsound::detail
