/*
 * Plays a long sound in pieces: Load or LoadMemory merely notes the name and format, and the
 * decoder opens at the first read, seek or rewind. ReadFreeBlock then decodes PCM into Scratch,
 * hands it to the OpenAL buffer of a free block and marks the block taken, until FreeBuffer or
 * FreeBufferAll gives it back. Decoding runs without the OpenAL lock, which is taken for the
 * buffer calls alone. A device rebuild can therefore happen between two steps, so code about to
 * use the buffer names first compares BlocksDevice with the system's count of rebuilds.
 */
#include "SoundBufferStream.h"

#include <AL/al.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "ALScope.h"
#include "OggFileCallbacks.h"
#include "Report.h"
#include "SndFileDecoder.h"
#include "StreamDecoder.h"
#include "SoundFileSystem.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

// Kept in TypeFile; it picks the loader that opens the stream later, and Close reads it to know
// whether a length is worth keeping.
enum EFileKind { kNoFile = 0, kWavFile = 1, kOggFile = 2, kSndFile = 3 };

}  // namespace

// Opens nothing. A block of {0, 1} has no OpenAL buffer yet and is free; FoundFrames of -1 is a
// length not known.
CSoundBufferStream::CSoundBufferStream(CSoundSystem* system)
    : System(system),
      TypeFile(kNoFile),
      Blocks{{0, 1}, {0, 1}, {0, 1}},
      BlocksDevice(0),
      VorbisFile(nullptr),
      Callbacks(detail::kFileCallbacks),
      VorbisInfo(nullptr),
      Format(static_cast<int>(detail::ESoundFormat::kUnknown)),
      FoundFrames(-1),
      MemoryData(nullptr),
      MemoryBytes(0) {}

// Close ends the decoder and the file but leaves the OpenAL buffers alone; DeleteBuffers is the
// call that deletes those.
CSoundBufferStream::~CSoundBufferStream() { Close(); }

// Success means that the format can be streamed, not that the file exists: a missing file shows
// when the stream is opened.
int CSoundBufferStream::Load(const wchar_t* path) {
  const detail::ESoundFormat format = detail::SoundFormatOf(path);
  // WAV is ruled out by name here, so it ends as kNoFile and is refused below.
  const int kind = format == detail::ESoundFormat::kOgg ? kOggFile
                   : detail::IsSndFileFormat(format) && format != detail::ESoundFormat::kWav ? kSndFile
                                                                                              : kNoFile;
  // Only an Ogg stream keeps its open decoder for the next Ogg name, as it
  // always has; anything else (memory named before included) is closed.
  if (kind != kOggFile || TypeFile != kOggFile) {
    Close();
    FileName.clear();
    MemoryData = nullptr;
    MemoryBytes = 0;
  }
  // Reset after Close, which may just have stored the length of the previous stream there.
  FoundFrames = -1;
  if (kind == kNoFile) {
    TypeFile = kNoFile;
    if (format == detail::ESoundFormat::kWav) {
      OLM_ERROR(L"Load file %s", path);
    } else {
      OLM_ERROR(L"Unsupported sound format %s.", path);
    }
    return 0;
  }
  TypeFile = kind;
  Format = static_cast<int>(format);
  FileName = path;
  return 1;
}

// Keeps the pointer, not a copy: the bytes must outlive every open of this stream, until Release
// or another load replaces them.
int CSoundBufferStream::LoadMemory(const wchar_t* name, const void* data, size_t bytes) {
  // Runs while TypeFile still tells the old stream's kind, which Close depends on.
  Close();
  FileName.clear();
  MemoryData = nullptr;
  MemoryBytes = 0;
  FoundFrames = -1;
  TypeFile = kNoFile;
  const detail::ESoundFormat format = detail::SoundFormatOf(name);
  if (format == detail::ESoundFormat::kOgg) {
    OLM_ERROR(L"Unsupported sound format %s. Ogg Vorbis loads from files only.", name);
    return 0;
  }
  // Null data is refused because LoadSndFile takes a null MemoryData to mean that FileName is a
  // path to open.
  if (!detail::IsSndFileFormat(format) || format == detail::ESoundFormat::kWav || data == nullptr) {
    OLM_ERROR(L"Unsupported sound format %s.", name);
    return 0;
  }
  TypeFile = kSndFile;
  Format = static_cast<int>(format);
  FileName = name;
  MemoryData = data;
  MemoryBytes = bytes;
  return 1;
}

// Opens from memory or from a file, whichever the last load named. The closing comes first, so no
// decoder opened on Source is left when Source is overwritten.
int CSoundBufferStream::LoadSndFile() {
  Close();
  const wchar_t* path = FileName.c_str();
  if (Source == nullptr) Source = std::make_unique<detail::SByteSource>();
  *Source = detail::SByteSource{};
  if (MemoryData != nullptr) {
    Source->Data = static_cast<const unsigned char*>(MemoryData);
    Source->Size = static_cast<int64_t>(MemoryBytes);
  } else {
    // Set at each open, so a file system installed since the last one is the one used.
    File.SetFileSystem(g_SoundGlobalFileSystem);
    if (!File.OpenFS(path, 0, nullptr, 1, 8)) {
      OLM_ERROR(L"Open sound file.");
      return 0;
    }
    Source->File = &File;
  }
  auto decoder = std::make_unique<detail::CSndFileStreamDecoder>();
  // FoundFrames passes on the length an earlier decode of this same sound established, or -1.
  if (decoder->Open(*Source, static_cast<detail::ESoundFormat>(Format), FoundFrames) == 0) {
    OLM_ERROR(L"File %s. %s.", path, decoder->Error().c_str());
    File.Close();
    return 0;
  }
  Decoder = std::move(decoder);
  if (PrepareBlocks(path) == 0) {
    Close();
    return 0;
  }
  return 1;
}

int CSoundBufferStream::PrepareBlocks(const wchar_t* path) {
  // Scratch survives Close, so a reopened stream allocates nothing here. The nothrow form turns a
  // lack of memory into a reported failure.
  if (Scratch == nullptr) Scratch.reset(new (std::nothrow) char[kBlockBytes]);
  if (Scratch == nullptr) {
    OLM_ERROR(L"File %s. No memory for the stream.", path);
    return 0;
  }
  CALScope scope(LockOwner());
  ForgetGoneBuffers();
  return GenBlockBuffers(path);
}

// Makes only the missing buffers, so a call after a partial failure carries on from there. The
// OpenAL lock must be held.
int CSoundBufferStream::GenBlockBuffers(const wchar_t* path) {
  for (SBlock& block : Blocks) {
    if (block.BufferAL == 0 && OLM_GUARDED(alGenBuffers(1, &block.BufferAL), L"File %s. Gen buffers.", path)) return 0;
    block.IsFree = 1;
  }
  return 1;
}

// Drops the names without deleting them, as they went with the lost device. With BlocksDevice 0
// and DeviceRebuilds 1, the first call empties the blocks and returns true; the next finds 1 and 1
// and returns false. Callers hold the OpenAL lock, so the count cannot be compared halfway through
// a switch.
bool CSoundBufferStream::ForgetGoneBuffers() {
  if (System == nullptr || BlocksDevice == System->DeviceRebuilds) return false;
  BlocksDevice = System->DeviceRebuilds;
  for (SBlock& block : Blocks) block = SBlock{0, 1};
  return true;
}

// Returns with VorbisFile and Decoder both set or both null; ReadOggBlock relies on it, testing
// the one and using the other.
int CSoundBufferStream::LoadOgg(const wchar_t* path) {
  if (VorbisFile != nullptr) Close();
  VorbisFile = new OggVorbis_File();
  File.SetFileSystem(g_SoundGlobalFileSystem);
  if (!File.OpenFS(path, 0, nullptr, 1, 8)) {
    delete VorbisFile;
    VorbisFile = nullptr;
    OLM_ERROR(L"Open sound file.");
    return 0;
  }
  if (detail::OpenOgg(File, View, *VorbisFile, Callbacks) < 0) {
    delete VorbisFile;
    VorbisFile = nullptr;
    OLM_ERROR(L"Open callbacks sound file ogg.");
    return 0;
  }
  const vorbis_info* info = ov_info(VorbisFile, -1);
  if (const int channels = info != nullptr ? info->channels : 0; !detail::IsPlayableChannelCount(channels)) {
    Close();
    OLM_ERROR(L"File %s. Unsupported number of channels %d.", path, channels);
    return 0;
  }
  // FillBlock gives a whole block one format and one rate, and a block may run across a link, so a
  // link unlike the first cannot be played.
  if (const int link = detail::FirstLinkUnlikeTheFirst(*VorbisFile); link >= 0) {
    const vorbis_info* other = ov_info(VorbisFile, link);
    const vorbis_info* first = ov_info(VorbisFile, 0);
    // Reported before Close, since both infos belong to the decoder state it clears. Links count
    // from 1 here: index 1 is reported as link 2.
    OLM_ERROR(L"File %s. Link %d of the chain has %d channels at %ld Hz, the first link %d at %ld Hz.", path, link + 1,
              other->channels, other->rate, first->channels, first->rate);
    Close();
    return 0;
  }
  if (Scratch == nullptr) Scratch.reset(new (std::nothrow) char[kBlockBytes]);
  if (Scratch == nullptr) {
    Close();
    OLM_ERROR(L"File %s. No memory for the stream.", path);
    return 0;
  }
  VorbisInfo = ov_info(VorbisFile, -1);
  Decoder = std::make_unique<detail::CVorbisStreamDecoder>(*VorbisFile);
  CALScope scope(LockOwner());
  ForgetGoneBuffers();
  alGetError();
  for (SBlock& block : Blocks) {
    if (block.BufferAL == 0) {
      alGenBuffers(1, &block.BufferAL);
      if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
        // The decoder was built on *VorbisFile, so it goes first. The error code is already saved,
        // because reading it cleared it in OpenAL.
        Decoder.reset();
        ov_clear(VorbisFile);
        VorbisInfo = nullptr;
        delete VorbisFile;
        VorbisFile = nullptr;
        OLM_AL_ERROR_AS(code, L"%s.");
        OLM_ERROR(L"File %s. Gen buffers.", path);
        return 0;
      }
    }
    block.IsFree = 1;
  }
  TypeFile = kOggFile;
  return 1;
}

int CSoundBufferStream::LoadWav(const wchar_t*) {
  TypeFile = kNoFile;
  return 0;
}

E_RET_READB CSoundBufferStream::ReadFreeBlock(unsigned int& buffer) {
  if (TypeFile == kSndFile) {
    if (EnsureOpen() == 0) return RET_READB_ERROR;
    return FillBlock(buffer);
  }
  if (TypeFile != kOggFile) return RET_READB_ERROR;
  return ReadOggBlock(buffer);
}

// A set Decoder is the sign of an open stream for either kind; one with no kind fails and is
// reported.
int CSoundBufferStream::EnsureOpen() {
  if (Decoder != nullptr) return 1;
  const int opened = TypeFile == kOggFile ? LoadOgg(FileName.c_str()) : TypeFile == kSndFile ? LoadSndFile() : 0;
  if (opened == 0) OLM_ERROR(L"ReadOgg. Load file %s", FileName.c_str());
  return opened;
}

E_RET_READB CSoundBufferStream::ReadOggBlock(unsigned int& buffer) {
  if (VorbisFile == nullptr && LoadOgg(FileName.c_str()) == 0) {
    OLM_ERROR(L"ReadOgg. Load file %s", FileName.c_str());
    return RET_READB_ERROR;
  }
  return FillBlock(buffer);
}

// The block stays free until OpenAL has taken its data, so an end or an error on the way takes no
// block out of use.
E_RET_READB CSoundBufferStream::FillBlock(unsigned int& buffer) {
  buffer = 0;
  SBlock* block = nullptr;
  for (SBlock& candidate : Blocks) {
    if (candidate.IsFree != 0) {
      block = &candidate;
      break;
    }
  }
  if (block == nullptr) return RET_READB_NO_FREE;
  buffer = block->BufferAL;
  // A free block without a buffer, as DeleteBuffers leaves it while the decoder is open, counts as
  // none free until RenewBuffers.
  if (buffer == 0) return RET_READB_NO_FREE;

  // Whole frames only: a decoder read shorter than a frame fails.
  const int channels = Decoder->Channels();
  const unsigned frameBytes = static_cast<unsigned>(channels) * 2;
  // Samples are 16 bits. Six channels make a frame of 12 bytes, so a block of 1000 bytes would be
  // cut by 1000 % 12 = 4 to 996, or 83 frames.
  const unsigned blockBytes = kBlockBytes - kBlockBytes % frameBytes;
  char* scratch = Scratch.get();
  unsigned collected = 0;
  // A read may return less than asked. At the end of the sound the short last block is still
  // handed out, and the following call, collecting nothing, reports the end.
  while (collected < blockBytes) {
    const long got = Decoder->Read(scratch + collected, blockBytes - collected);
    if (got == 0) break;
    if (got < 0) return RET_READB_ERROR;
    collected += static_cast<unsigned>(got);
  }
  if (collected == 0) {
    if (TypeFile != kSndFile || Decoder->TellFrame() != 0) return RET_READB_END;
    // Headers and no sound: a stream of it would end without a sound or a word.
    OLM_ERROR(L"File %s. The file ends before its sound data.", FileName.c_str());
    return RET_READB_ERROR;
  }

  const ALenum format = detail::PcmFormat(channels);
  const auto rate = static_cast<ALsizei>(Decoder->Rate());
  // The decode above needs no lock; only OpenAL's copy of the block does.
  CALScope scope(LockOwner());
  // The device was rebuilt during the decode: the PCM is still good, but the name in buffer is
  // not, so it is read again from the same block.
  if (ForgetGoneBuffers()) {
    if (GenBlockBuffers(FileName.c_str()) == 0) return RET_READB_ERROR;
    buffer = block->BufferAL;
  }
  if (OLM_GUARDED(alBufferData(buffer, format, scratch, static_cast<ALsizei>(collected), rate), L"Set buffer data.")) {
    return RET_READB_ERROR;
  }
  block->IsFree = 0;
  return RET_READB_OK;
}

E_RET_READB CSoundBufferStream::ReadWavBlock(unsigned int&) { return RET_READB_ERROR; }

// A stream not yet open is opened, which already puts it at frame 0; one with no kind has nothing
// to rewind and succeeds.
int CSoundBufferStream::GoToBegin() {
  if (TypeFile != kOggFile && TypeFile != kSndFile) return 1;
  if (Decoder != nullptr) {
    // A rewind that fails shows at the next read, which then ends the stream.
    static_cast<void>(Decoder->SeekFrame(0));
    return 1;
  }
  const int opened = TypeFile == kOggFile ? LoadOgg(FileName.c_str()) : LoadSndFile();
  if (opened == 0) {
    OLM_ERROR(L"Load file %s", FileName.c_str());
    return 0;
  }
  return 1;
}

int CSoundBufferStream::SeekFrame(int64_t frame) {
  if (TypeFile != kOggFile && TypeFile != kSndFile) return 0;
  if (EnsureOpen() == 0) return 0;
  const int64_t length = FindLengthFrames();
  // The length itself is a valid target: of 1000 frames, 1000 passes and 1001 does not. With the
  // length unknown (-1), only negative frames are refused here.
  if (frame < 0 || (length >= 0 && frame > length)) return 0;
  return Decoder->SeekFrame(frame) ? 1 : 0;
}

int64_t CSoundBufferStream::TellFrame() const { return Decoder != nullptr ? Decoder->TellFrame() : 0; }

// Asks only a decoder already open; FindLengthFrames opens the stream if it must.
int64_t CSoundBufferStream::LengthFrames() const { return Decoder != nullptr ? Decoder->LengthFrames() : -1; }

int64_t CSoundBufferStream::FindLengthFrames() {
  if (EnsureOpen() == 0) return -1;
  const int64_t frames = Decoder->FindLengthFrames();
  if (frames >= 0 && TypeFile == kSndFile) FoundFrames = frames;
  return frames;
}

int CSoundBufferStream::Rate() const { return Decoder != nullptr ? Decoder->Rate() : 0; }

int CSoundBufferStream::Channels() const { return Decoder != nullptr ? Decoder->Channels() : 0; }

// Returns 0 for a name no block holds, such as one from before a device rebuild. OpenAL refuses
// new data for a buffer still queued on a source, so it should be unqueued first.
int CSoundBufferStream::FreeBuffer(unsigned int buffer) {
  for (SBlock& block : Blocks) {
    if (block.BufferAL == buffer) {
      block.IsFree = 1;
      return 1;
    }
  }
  return 0;
}

bool CSoundBufferStream::HasFreeBlock() const {
  return std::any_of(std::begin(Blocks), std::end(Blocks), [](const SBlock& block) { return block.IsFree != 0; });
}

// Changes only the marks; no source is made to let go of a buffer.
void CSoundBufferStream::FreeBufferAll() {
  for (SBlock& block : Blocks) block.IsFree = 1;
}

void CSoundBufferStream::DeleteBuffers() {
  CALScope scope(LockOwner());
  // After a rebuild the old names may belong to other sounds, so they are forgotten rather than
  // deleted.
  if (ForgetGoneBuffers()) return;
  alGetError();
  for (SBlock& block : Blocks) {
    if (block.BufferAL != 0) {
      if (alIsBuffer(block.BufferAL) == AL_FALSE) OLM_ERROR(L"No valid buffer.");
      OLM_GUARDED(alDeleteBuffers(1, &block.BufferAL), L"Delete buffer.");
    }
    block.BufferAL = 0;
    block.IsFree = 1;
  }
}

// Overwrites the names without deleting them, so it is meant for buffers already deleted or lost
// with their device.
int CSoundBufferStream::RenewBuffers() {
  CALScope scope(LockOwner());
  ForgetGoneBuffers();
  for (SBlock& block : Blocks) {
    block.BufferAL = 0;
    block.IsFree = 1;
    // A stream not open yet makes its buffers when it opens.
    if (Decoder == nullptr) continue;
    if (OLM_GUARDED(alGenBuffers(1, &block.BufferAL), L"File %s. Gen buffers.", FileName.c_str())) return 0;
  }
  return 1;
}

void CSoundBufferStream::Close() {
  // What the decode learnt of the length holds for the next open.
  if (TypeFile == kSndFile && Decoder != nullptr && Decoder->CheckedLengthFrames() >= 0) {
    FoundFrames = Decoder->CheckedLengthFrames();
  }
  // An open decoder state is always cleared, so none of its memory is lost.
  Decoder.reset();
  // Follows the reset of Decoder, which reads through VorbisFile; File, which both read from, is
  // closed last.
  if (VorbisFile != nullptr) ov_clear(VorbisFile);
  VorbisInfo = nullptr;
  delete VorbisFile;
  VorbisFile = nullptr;
  File.Close();
}

int CSoundBufferStream::Release() {
  Close();
  // Cleared after Close, which may have just filled it, so the length cannot pass to another
  // sound.
  FoundFrames = -1;
  FileName.clear();
  MemoryData = nullptr;
  MemoryBytes = 0;
  return 1;
}

}  // namespace olmsound
