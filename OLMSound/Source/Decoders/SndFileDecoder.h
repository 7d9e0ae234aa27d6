#pragma once
// FLAC, Ogg Opus, MP3 and the WAV encodings ALUT refuses, decoded through
// libsndfile's virtual I/O (MP3 through libmpg123's reader, once libsndfile
// has said the bytes are MP3), so the bytes come from an olmfile::CFile (the
// host's file system and the search folders) or from the host's memory.

#include <mpg123.h>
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
  // libsndfile reads a FLAC no further than its STREAMINFO's sample count,
  // which may be wrong; the count is read as 0 (unknown) so that the decode
  // goes on to the last frame.
  bool HideFlacCount = false;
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
  // Refused past the end, and, while the end is not known, past the
  // furthest frame decoded: a seek beyond a file's real end can go round
  // for ever in libsndfile.
  [[nodiscard]] bool Seek(int64_t frame);
  int64_t Tell() const { return Position; }
  // The file's length in frames; -1 while it is not known: the headers did
  // not say it (a cut Opus, a FLAC counting 0 samples), or said less than
  // the decode has passed.
  int64_t Frames() const { return Length; }
  // A FLAC's or an Opus's length is the count its headers give, which a
  // cut or damaged file gets wrong either way: checked by a seek to the
  // last sample it counts, which must be the last one the file holds, and
  // unknown (-1) after a failed check. The decoder goes back to where it
  // stood.
  void CheckLength();
  // Frames(), checked, and found where it is not known by decoding to the
  // end and seeking back to where the decoder stood; -1 when that fails.
  int64_t FindLength();
  // Frames() once nothing is left to check of it (CheckLength), else -1.
  int64_t CheckedFrames() const { return LengthUnchecked ? -1 : Length; }
  // A length found before (by an earlier open of the same bytes).
  void KnowLength(int64_t frames);
  int Rate() const { return Info.samplerate; }
  int Channels() const { return Info.channels; }
  // Why the last Open failed, in libsndfile's words or ours.
  const std::wstring& Error() const { return ErrorText; }

 private:
  // sf_readf_float scaled to 16 bits.
  int64_t ReadFloat(int16_t* out, int64_t frames);
  // The same bytes, which libsndfile found to be MP3, opened by libmpg123.
  [[nodiscard]] bool OpenMpeg(SByteSource& source);
  int64_t ReadMpeg(int16_t* out, int64_t frames);
  // The length the headers give, or -1 when they cannot be trusted.
  int64_t HeaderLength(SByteSource& source, int64_t flacCount, int64_t flacAudioStart) const;
  // Whether the frames end at the sample Length gives; the decoder goes
  // back to Position either way (opened again where the seek failed).
  [[nodiscard]] bool LengthIsExact();
  int64_t ReadRaw(int16_t* out, int64_t frames);
  // sf_seek to frame, the end included; true when the decoder stands there.
  [[nodiscard]] bool SeekSndFile(int64_t frame);

  SNDFILE* File = nullptr;
  mpg123_handle* Mpeg = nullptr;
  // What the last Open opened, for opening it again.
  SByteSource* Source = nullptr;
  ESoundFormat Format = ESoundFormat::kUnknown;
  // A length from the headers not checked yet against the frames the file
  // holds.
  bool LengthUnchecked = false;
  SF_INFO Info{};
  bool VorbisOrder = false;
  bool FloatData = false;
  std::vector<float> FloatScratch;
  int64_t Position = 0;
  int64_t Length = -1;
  // The furthest frame decoded.
  int64_t Reached = 0;
  std::wstring ErrorText;
};

}  // namespace olmsound::detail
