#pragma once
// libvorbisfile reads every Ogg file through these four functions over an
// olmfile::CFile, so the host's file system serves the decoders too.

#include <vorbis/vorbisfile.h>

#include "SoundBufferStream.h"

namespace olmsound::detail {

extern const SOggCallbacks kFileCallbacks;

inline ov_callbacks ToVorbisCallbacks(const SOggCallbacks& callbacks) {
  return ov_callbacks{callbacks.Read, callbacks.Seek, callbacks.Close, callbacks.Tell};
}

// Consecutive failed decoder reads after which a file counts as broken: a
// few holes in a damaged file are passed over, a file that only fails ends.
constexpr int kMaxConsecutiveReadErrors = 64;

}  // namespace olmsound::detail
