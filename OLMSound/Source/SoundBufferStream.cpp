/*
 * Decodes an .ogg file piece by piece into three OpenAL buffers whose names the caller queues on a
 * source. ReadFreeBlock fills a free block and marks it busy; the caller returns it through
 * FreeBuffer once it is off the queue, or frees all after detaching the source. Load just notes
 * the path, and the file is opened by the first read or rewind. Close drops the decoder but keeps
 * the path, the file's length and format, and the buffers, so the stream can be opened again.
 */
#include "SoundBufferStream.h"

#include <AL/al.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <new>

#include "OggFileCallbacks.h"
#include "Report.h"
#include "SoundFileSystem.h"
#include "olmplatform/Paths.h"
#include "olmplatform/WideString.h"

namespace olmsound {

namespace {

enum EFileKind { kNoFile = 0, kWavFile = 1, kOggFile = 2 };

bool HasExtension(const wchar_t* path, const wchar_t* extension) {
  wchar_t ext[olmplatform::kMaxPath];
  olmplatform::SplitExtension(path, ext, olmplatform::kMaxPath);
  // The case of the letters is ignored, so .OGG is accepted like .ogg.
  return olmplatform::CompareNoCase(ext, extension) == 0;
}

}  // namespace

CSoundBufferStream::CSoundBufferStream()
    : TypeFile(kNoFile),
      Blocks{{0, 1}, {0, 1}, {0, 1}},
      VorbisFile(nullptr),
      Callbacks(detail::kFileCallbacks),
      VorbisInfo(nullptr),
      FileFrames(0),
      FileRate(0),
      FileChannels(0) {}

CSoundBufferStream::~CSoundBufferStream() { Close(); }

// Does not open the file, so a missing one shows up at the first read or rewind. A .wav is refused
// with a report, other unknown extensions without one.
int CSoundBufferStream::Load(const wchar_t* path) {
  if (HasExtension(path, L".wav")) {
    Close();
    FileName.clear();
    TypeFile = kNoFile;
    OLM_ERROR(L"Load file %s", path);
    return 0;
  }
  if (!HasExtension(path, L".ogg")) {
    Close();
    FileName.clear();
    return 0;
  }
  if (TypeFile != kOggFile) {
    Close();
    FileName.clear();
  }
  // Length and format describe one file, so a new path clears them; loading the same path again
  // keeps them readable.
  if (FileName != path) {
    FileFrames = 0;
    FileRate = 0;
    FileChannels = 0;
  }
  TypeFile = kOggFile;
  FileName = path;
  return 1;
}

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
  // Allocated at the first open and kept for later ones; nothrow turns a lack of memory into a
  // normal failed open.
  if (Scratch == nullptr) Scratch.reset(new (std::nothrow) char[kBlockBytes]);
  if (Scratch == nullptr) {
    Close();
    OLM_ERROR(L"File %s. No memory for the stream.", path);
    return 0;
  }
  VorbisInfo = ov_info(VorbisFile, -1);
  // ov_pcm_total returns a negative code when the length is unknown, for example if the file
  // cannot seek. It becomes 0 here, and SeekFrame then accepts frame 0 alone.
  FileFrames = std::max<int64_t>(ov_pcm_total(VorbisFile, -1), 0);
  FileRate = static_cast<int>(VorbisInfo->rate);
  FileChannels = VorbisInfo->channels;
  alGetError();
  for (SBlock& block : Blocks) {
    // Buffers left from an earlier open are used again; just the missing ones are generated.
    if (block.BufferAL == 0) {
      alGenBuffers(1, &block.BufferAL);
      if (const ALenum code = alGetError(); code != AL_NO_ERROR) {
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
  if (TypeFile != kOggFile) return RET_READB_ERROR;
  return ReadOggBlock(buffer);
}

E_RET_READB CSoundBufferStream::ReadOggBlock(unsigned int& buffer) {
  // Opens the file on demand, which also covers a read after Close.
  if (VorbisFile == nullptr && LoadOgg(FileName.c_str()) == 0) {
    OLM_ERROR(L"ReadOgg. Load file %s", FileName.c_str());
    return RET_READB_ERROR;
  }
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
  if (buffer == 0) return RET_READB_NO_FREE;

  // Whole frames only: a decoder read shorter than a frame fails.
  const int channels = VorbisInfo != nullptr ? VorbisInfo->channels : 1;
  const unsigned frameBytes = static_cast<unsigned>(channels) * 2;
  // With 12-byte frames, for example, a block of 1000 bytes would be cut to 996, which is 83 whole
  // frames.
  const unsigned blockBytes = kBlockBytes - kBlockBytes % frameBytes;
  char* scratch = Scratch.get();
  unsigned collected = 0;
  // One decoder read usually returns far less than a block, so reads are joined until it is full.
  while (collected < blockBytes) {
    const long got = detail::ReadPcm(*VorbisFile, scratch + collected, static_cast<int>(blockBytes - collected), channels);
    // A last, partly filled block is still delivered as RET_READB_OK; the call after it collects
    // nothing and returns RET_READB_END.
    if (got == 0) break;
    if (got < 0) return RET_READB_ERROR;
    collected += static_cast<unsigned>(got);
  }
  if (collected == 0) return RET_READB_END;

  const ALenum format = detail::PcmFormat(channels);
  const ALsizei rate = VorbisInfo != nullptr ? static_cast<ALsizei>(VorbisInfo->rate) : 0;
  if (OLM_GUARDED(alBufferData(buffer, format, scratch, static_cast<ALsizei>(collected), rate), L"Set buffer data.")) {
    return RET_READB_ERROR;
  }
  // Marked busy after the upload has succeeded, so a failed read or upload leaves the block free.
  block->IsFree = 0;
  return RET_READB_OK;
}

E_RET_READB CSoundBufferStream::ReadWavBlock(unsigned int&) { return RET_READB_ERROR; }

int CSoundBufferStream::GoToBegin() {
  if (TypeFile != kOggFile) return 1;
  if (VorbisFile != nullptr) {
    // The result of the seek is not passed on; UpdateStream notices by itself when a rewind brings
    // no data. A closed stream needs no seek, because opening starts at the first frame.
    ov_pcm_seek(VorbisFile, 0);
    return 1;
  }
  if (LoadOgg(FileName.c_str()) == 0) {
    OLM_ERROR(L"Load file %s", FileName.c_str());
    return 0;
  }
  return 1;
}

int CSoundBufferStream::SeekFrame(int64_t frame) {
  // A frame equal to FileFrames is allowed and means the end. Blocks already queued are not
  // touched, so they are heard before the new place.
  if (VorbisFile == nullptr || frame < 0 || frame > FileFrames) {
    OLM_ERROR(L"Seek sound file %s to frame %lld.", FileName.c_str(), static_cast<long long>(frame));
    return 0;
  }
  if (const int code = ov_pcm_seek(VorbisFile, frame); code != 0) {
    OLM_ERROR(L"Seek sound file %s to frame %lld (%d).", FileName.c_str(), static_cast<long long>(frame), code);
    return 0;
  }
  return 1;
}

int64_t CSoundBufferStream::TellFrame() const {
  // This is where the decoder will read next, which is ahead of what is heard by the blocks still
  // queued.
  return VorbisFile != nullptr ? std::max<int64_t>(ov_pcm_tell(VorbisFile), 0) : 0;
}

int64_t CSoundBufferStream::LengthFrames() const { return FileFrames; }

int CSoundBufferStream::Rate() const { return FileRate; }

int CSoundBufferStream::Channels() const { return FileChannels; }

int CSoundBufferStream::FreeBuffer(unsigned int buffer) {
  for (SBlock& block : Blocks) {
    if (block.BufferAL == buffer) {
      block.IsFree = 1;
      return 1;
    }
  }
  return 0;
}

void CSoundBufferStream::FreeBufferAll() {
  for (SBlock& block : Blocks) block.IsFree = 1;
}

// Needs a current context and buffers that are off their source. Names become 0, which makes the
// next LoadOgg generate new ones.
void CSoundBufferStream::DeleteBuffers() {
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

int CSoundBufferStream::RenewBuffers() {
  for (SBlock& block : Blocks) {
    // The old name is dropped without a delete call, so the caller must be sure it is no longer in
    // use.
    block.BufferAL = 0;
    block.IsFree = 1;
    // A stream not open yet makes its buffers when it opens.
    if (VorbisFile == nullptr) continue;
    if (OLM_GUARDED(alGenBuffers(1, &block.BufferAL), L"File %s. Gen buffers.", FileName.c_str())) return 0;
  }
  return 1;
}

void CSoundBufferStream::Close() {
  // An open decoder state is always cleared, so none of its memory is lost.
  if (VorbisFile != nullptr) ov_clear(VorbisFile);
  VorbisInfo = nullptr;
  delete VorbisFile;
  VorbisFile = nullptr;
  File.Close();
}

// The OpenAL buffers are not deleted here; that is left to DeleteBuffers, which needs a context.
int CSoundBufferStream::Release() {
  Close();
  FileName.clear();
  return 1;
}

}  // namespace olmsound
