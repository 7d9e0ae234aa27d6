#pragma once
// What a stream asks of its decoder, block by block: Ogg Vorbis through
// libvorbisfile, the other formats through libsndfile.

#include <vorbis/vorbisfile.h>

#include <cstdint>

#include "SndFileDecoder.h"

namespace olmsound::detail {

class IStreamDecoder {
 public:
  virtual ~IStreamDecoder() = default;
  // Up to bytes bytes of whole 16-bit frames in OpenAL's channel order:
  // bytes read, 0 at the end, negative on a decoder error.
  virtual long Read(char* out, unsigned bytes) = 0;
  virtual bool SeekFrame(int64_t frame) = 0;
  virtual int64_t TellFrame() const = 0;
  // -1 when the decoder cannot tell.
  virtual int64_t LengthFrames() const = 0;
  // LengthFrames(), found by decoding to the end (and back) where the
  // headers do not say it.
  virtual int64_t FindLengthFrames() { return LengthFrames(); }
  // LengthFrames() where nothing is left to check of it, else -1.
  virtual int64_t CheckedLengthFrames() const { return LengthFrames(); }
  virtual int Rate() const = 0;
  virtual int Channels() const = 0;
};

// Over an OggVorbis_File the stream opened and clears itself.
class CVorbisStreamDecoder final : public IStreamDecoder {
 public:
  explicit CVorbisStreamDecoder(OggVorbis_File& file);
  long Read(char* out, unsigned bytes) override;
  bool SeekFrame(int64_t frame) override;
  int64_t TellFrame() const override;
  int64_t LengthFrames() const override;
  int Rate() const override { return RateHz; }
  int Channels() const override { return ChannelCount; }

 private:
  OggVorbis_File& File;
  int RateHz;
  int ChannelCount;
};

// Owns its libsndfile decoder over source, which must outlive it.
class CSndFileStreamDecoder final : public IStreamDecoder {
 public:
  // 1, or 0 with Error() saying why. knownFrames: the length an earlier
  // open of the same bytes found, or -1.
  [[nodiscard]] int Open(SByteSource& source, ESoundFormat format, int64_t knownFrames) {
    const int opened = Decoder.Open(source, format);
    if (opened != 0) Decoder.KnowLength(knownFrames);
    return opened;
  }
  const std::wstring& Error() const { return Decoder.Error(); }
  long Read(char* out, unsigned bytes) override;
  bool SeekFrame(int64_t frame) override { return Decoder.Seek(frame); }
  int64_t TellFrame() const override { return Decoder.Tell(); }
  int64_t LengthFrames() const override { return Decoder.Frames(); }
  int64_t FindLengthFrames() override { return Decoder.FindLength(); }
  int64_t CheckedLengthFrames() const override { return Decoder.CheckedFrames(); }
  int Rate() const override { return Decoder.Rate(); }
  int Channels() const override { return Decoder.Channels(); }

 private:
  CSndFile Decoder;
};

}  // namespace olmsound::detail
