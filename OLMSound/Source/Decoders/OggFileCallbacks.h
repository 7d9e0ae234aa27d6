#pragma once
// libvorbisfile reads every Ogg file through these four functions over a
// view of an olmfile::CFile, so the host's file system serves the decoders
// too, and the helpers both decoders share: the open that the decoder's
// search cannot stall, the reads it may retry, the channel layouts.

#include <AL/al.h>
#include <vorbis/vorbisfile.h>

#include "SoundBufferStream.h"

namespace olmsound::detail {

// The callbacks' data source is an SOggView.
extern const SOggCallbacks kFileCallbacks;

inline ov_callbacks ToVorbisCallbacks(const SOggCallbacks& callbacks) {
  return ov_callbacks{callbacks.Read, callbacks.Seek, callbacks.Close, callbacks.Tell};
}

// Consecutive holes after which a file counts as broken: a few holes in a
// damaged file are passed over, a file that only has holes ends.
constexpr int kMaxConsecutiveReadErrors = 64;

// ov_open_callbacks with callbacks over view, which it binds to the open
// file and ends after the file's last Ogg page, then the check that every
// link's decoder can be set up. 0 on success; after a negative result vf
// needs no ov_clear. view must live as long as vf. bounded limits what the
// open reads even where the file's last page was found: for a further open
// of a file that may change meanwhile, whose pages libvorbisfile's backward
// search can go round for ever without finding.
[[nodiscard]] int OpenOgg(olmfile::CFile& file, SOggView& view, OggVorbis_File& vf, const SOggCallbacks& callbacks,
                          bool bounded = false);

// The first link of vf (counted from 0) whose channel count or rate is not
// the first link's; -1 when all agree. One OpenAL buffer, and one source's
// queue, holds one rate and one channel count, so such a chain would play
// its later links at the first link's rate and layout.
int FirstLinkUnlikeTheFirst(OggVorbis_File& vf);

// ov_read for 16-bit little-endian signed PCM in OpenAL's channel order:
// bytes read, 0 at the end, negative when the read failed. Holes are passed
// over up to a run of kMaxConsecutiveReadErrors; any other error ends the
// read at once, because libvorbis may leave a half-built decoder behind
// that a further read or seek divides by zero in. passedHole, when given,
// is set once a hole was passed over.
long ReadPcm(OggVorbis_File& vf, char* out, int length, int channels, bool* passedHole = nullptr);

// Puts 16-bit frames in Vorbis's surround order (also Opus's) into OpenAL's;
// mono, stereo and quad are the same in both.
void ReorderVorbisChannels(char* pcm, size_t bytes, int channels);

// 1, 2, 4, 6, 7 or 8: the counts OpenAL Soft has a buffer format for.
bool IsPlayableChannelCount(int channels);
// The 16-bit buffer format for a playable count; 0 for any other, or when
// the current context offers none. Needs a current context.
ALenum PcmFormat(int channels);

}  // namespace olmsound::detail
