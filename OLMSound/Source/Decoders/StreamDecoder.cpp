/*
 * Adapts two decoders to the one block-by-block interface, turning frame counts and library error
 * codes into its bytes and -1.
 */
#include "StreamDecoder.h"

#include "OggFileCallbacks.h"

namespace olmsound::detail {

CVorbisStreamDecoder::CVorbisStreamDecoder(OggVorbis_File& file) : File(file), RateHz(0), ChannelCount(1) {
  if (const vorbis_info* info = ov_info(&File, -1); info != nullptr) {
    // If ov_info gives null, the rate stays 0 and the channel count 1.
    RateHz = static_cast<int>(info->rate);
    ChannelCount = info->channels;
  }
}

long CVorbisStreamDecoder::Read(char* out, unsigned bytes) { return ReadPcm(File, out, static_cast<int>(bytes), ChannelCount); }

bool CVorbisStreamDecoder::SeekFrame(int64_t frame) { return ov_pcm_seek(&File, frame) == 0; }

int64_t CVorbisStreamDecoder::TellFrame() const { return ov_pcm_tell(&File); }

int64_t CVorbisStreamDecoder::LengthFrames() const {
  const ogg_int64_t total = ov_pcm_total(&File, -1);
  // Folds libvorbisfile's negative codes, such as the one for an unseekable file, into -1.
  return total < 0 ? -1 : total;
}

long CSndFileStreamDecoder::Read(char* out, unsigned bytes) {
  const int channels = Decoder.Channels();
  // Whole frames at 2 bytes a sample: 4096 stereo bytes ask for 1024 frames.
  const int64_t got = Decoder.Read(reinterpret_cast<int16_t*>(out), bytes / (static_cast<unsigned>(channels) * 2));
  return got < 0 ? -1 : static_cast<long>(got * channels * 2);
}

}  // namespace olmsound::detail
