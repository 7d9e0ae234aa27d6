#pragma once
// A whole Ogg Vorbis file decoded into one block of PCM. A long file is cut
// into segments of frames, each decoded on a thread of its own by a decoder
// of its own that seeks to the segment's first frame: the same bytes as one
// decode from the start, in a fraction of the time.

#include <vorbis/vorbisfile.h>

#include <cstddef>
#include <cstdint>

namespace olmfile {
class CFile;
class CFileSystem;
}

namespace olmsound::detail {

// The most segments one load decodes at once: past this the load's page
// faults and file reads set the pace more than further processors do, and
// a game keeps processors of its own busy.
constexpr int kMaxDecodeSegments = 8;
// The least audio a segment holds. Each further segment costs an open, a
// seek and a thread; at this length they stay a few hundredths of its
// decode, so the processor time of the load barely grows.
constexpr int kMinSegmentSeconds = 4;

// How many segments the whole of vf (open, `frames` frames long) is decoded
// in by a thread that may run on `processors` processors: 1, the decode from
// the start alone, for a short file, one processor, a file that cannot seek,
// or a chain whose links differ in channels or rate.
int WholeOggSegments(OggVorbis_File& vf, int64_t frames, int processors);

// What one walk over the Ogg pages of a file finds.
struct SPageWalk {
  // DigestOf the bytes walked.
  uint64_t Digest = 0;
  // Every granule position is the frame at which the page's last packet
  // ends, counted as the decode from the start counts frames, so a seek by
  // those positions lands where that decode stands.
  bool PositionsHold = false;
};

// Reads the first `end` bytes of file (where a decoder's view of it ends)
// with nothing decoded, and puts its position back where it stood. Takes no
// lock; blocks for the reads.
SPageWalk WalkPages(olmfile::CFile& file, int64_t end);
// A digest of the first `end` bytes of file: the same for the same bytes,
// all but never the same for two different files. Puts the position back;
// takes no lock; blocks for the reads.
uint64_t DigestOf(olmfile::CFile& file, int64_t end);

// DecodeWholeOgg's results other than a count of bytes.
constexpr long long kDecodeFailed = -1;
constexpr long long kFileChanged = -2;

// Decodes vf, open over the first `end` bytes of file (the file at path)
// and not read yet, into out, which holds `bytes`: the file's frames of
// `channels` 16-bit samples. `opened` is DigestOf(file, end) as vf was
// opened. The frames are cut into `segments` segments; the calling thread
// decodes the first with vf, and every other one is decoded on a thread of
// its own, with a decoder of its own over another file of path opened
// through fileSystem (null: the disk) on the calling thread. A further
// thread done with its segment takes over the back half of what is left of
// the longest one, so the threads finish together however fast each runs.
// Any trouble (a granule position that does not hold, a file that does not
// open, a seek or read that fails, a decoder that stands elsewhere than the
// frames it read put it, a hole, an early end, a thread that does not
// start) lets vf go on from where it stands, so the result is always that
// of one decode from the start: the bytes decoded (fewer than bytes when
// the file ends early), kDecodeFailed when a read of vf failed, or
// kFileChanged when a further thread's file, or file itself once the decode
// is done, is not the one opened. Takes no lock of the library's; blocks
// for the decode.
long long DecodeWholeOgg(olmfile::CFileSystem* fileSystem, const wchar_t* path, olmfile::CFile& file, int64_t end,
                         uint64_t opened, OggVorbis_File& vf, char* out, size_t bytes, int channels, int segments);

}  // namespace olmsound::detail
